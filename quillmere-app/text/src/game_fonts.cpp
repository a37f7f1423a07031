/*
 * Finds the font face that a game's program names. Discovery sorts the candidate files by folder
 * depth, parses the naming tables of the font files, turns the names into byte keys in several
 * encodings and looks for those keys in the section data of the executables. The hit with the
 * smallest rank wins, and its font file is then read a second time for its bytes. Ranks hold
 * indices into the vectors built along the way, so those vectors must keep their order until the
 * choice is filled in.
 */
#include "quillmere-app/text/src/game_fonts.hpp"

#include <string.h>  // memmem

#include <algorithm>
#include <array>
#include <tuple>

#include "platform/fs/descriptor.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/white_space.hpp"
#include "quillmere-app/files/src/folder_listing.hpp"
#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// --- reading untrusted bytes ---

// Whether `length` bytes at `offset` lie within `total` (no overflow: the subtraction comes first).
bool within(std::uint64_t offset, std::uint64_t length, std::uint64_t total) {
  // With a total of 100, offset 96 and length 4 pass, while offset 98 and length 4 fail because
  // only 2 bytes remain.
  return offset <= total && length <= total - offset;
}
// This reader and the three below index the span without a check of their own, so a caller must
// first make sure that the whole value lies inside it.
std::uint16_t be16(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] << 8 | b[at + 1]); }
std::uint32_t be32(ByteSpan b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}
std::uint16_t le16(ByteSpan b, std::size_t at) { return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8); }
std::uint32_t le32(ByteSpan b, std::size_t at) {
  return std::uint32_t{b[at]} | std::uint32_t{b[at + 1]} << 8 | std::uint32_t{b[at + 2]} << 16 |
         std::uint32_t{b[at + 3]} << 24;
}

std::size_t slash_count(std::string_view path) { return static_cast<std::size_t>(std::ranges::count(path, '/')); }

// Fills `out` from `offset`; false on a seek or read error or a file that ends first.
bool read_exactly_at(int fd, std::uint64_t offset, std::span<std::uint8_t> out) {
  if (!pfs::seek_fd(fd, offset)) return false;
  // A read may give fewer bytes than asked for, so the loop goes on at `done` until the span is
  // full. Zero bytes means that the file ended first.
  for (std::size_t done = 0; done < out.size();) {
    const auto got = pfs::read_fd(fd, out.subspan(done));
    if (!got || *got == 0) return false;
    done += *got;
  }
  return true;
}

std::optional<std::uint64_t> file_size(int fd) {
  auto status = pfs::stat_fd(fd);
  if (!status || status->type != pfs::EntryType::Regular) return std::nullopt;
  return status->size;
}

// A font candidate's whole bytes when it is a regular file of at most 64 MiB.
std::optional<Bytes> read_font_candidate(int fd) {
  const std::optional<std::uint64_t> size = file_size(fd);
  // The size is tested before anything is read, so an oversized file costs no buffer.
  if (!size || *size > kMaxGameFontFileBytes) return std::nullopt;
  return read_file_range(fd, 0, *size);
}

// --- the naming table ---

// The offsets of the faces of a font file, in face order.
std::vector<std::uint32_t> face_offsets(ByteSpan bytes) {
  // A file without the collection tag is a single face that starts at offset 0. In a collection
  // the face count is at byte 8 and the 32-bit offsets start at byte 12, so the offset of face 2
  // is read at byte 20.
  if (bytes.size() < 4 || !std::ranges::equal(bytes.first(4), std::string_view("ttcf"))) return {0};
  if (bytes.size() < 12 || be32(bytes, 8) == 0 || bytes.size() <= 15) return {};
  const std::size_t count = std::min<std::size_t>(be32(bytes, 8), kMaxListedFaces);
  std::vector<std::uint32_t> offsets;
  for (std::size_t i = 0; i < count && within(12 + 4 * i, 4, bytes.size()); ++i) {
    const std::uint32_t offset = be32(bytes, 12 + 4 * i);
    // A bad offset ends the list instead of being skipped, because a position in `offsets` has to
    // stay equal to the face index.
    if (offset >= bytes.size()) break;
    offsets.push_back(offset);
  }
  return offsets;
}

// The offset of the face's "name" table, when its table record lies within the file.
std::optional<std::uint32_t> name_table_offset(ByteSpan bytes, std::uint32_t face) {
  if (!within(face, 6, bytes.size())) return std::nullopt;
  const std::size_t tables = std::min<std::size_t>(be16(bytes, face + 4), kMaxFontTables);
  for (std::size_t i = 0; i < tables; ++i) {
    // The 16-byte table records follow the 12-byte header of the face, so record 2 of a face at
    // offset 0 starts at byte 44.
    const std::uint64_t record = std::uint64_t{face} + 12 + 16 * i;
    if (!within(record, 16, bytes.size())) break;
    // The offset counts from the start of the file, not of the face. It is returned unchecked;
    // `face_names` tests it before reading there.
    if (std::ranges::equal(bytes.subspan(record, 4), std::string_view("name"))) return be32(bytes, record + 8);
  }
  return std::nullopt;
}

// A name record's text as UTF-8: UTF-16BE on the Unicode and Windows platforms (an odd last byte
// ignored, a lone surrogate drops the record), ASCII on the Macintosh one when every byte is ASCII;
// none otherwise.
std::optional<std::string> name_text(std::uint16_t platform, ByteSpan raw) {
  std::string text;
  if (platform == 0 || platform == 3) {
    const std::size_t units = raw.size() / 2;
    for (std::size_t i = 0; i < units; ++i) {
      char32_t c = be16(raw, 2 * i);
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (i + 1 >= units) return std::nullopt;
        const char32_t low = be16(raw, 2 * (i + 1));
        if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
        // Joins the two halves of a surrogate pair: 0xD842 and 0xDFB7 give 0x10000 + 0x10800 +
        // 0x3B7 = 0x20BB7. The extra step of `i` below keeps the low half from being read again as
        // a lone surrogate.
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        ++i;
      } else if (c >= 0xDC00 && c <= 0xDFFF) {
        return std::nullopt;
      }
      platform::text::append_utf8(text, c);
    }
  } else if (platform == 1) {
    if (!std::ranges::all_of(raw, [](std::uint8_t b) { return b < 0x80; })) return std::nullopt;
    text.assign(raw.begin(), raw.end());
  } else {
    return std::nullopt;
  }
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The trailing zeros are gone by now, so white space that stood before them is trimmed too. A
  // name made of nothing else comes out empty, and `face_names` drops it.
  return std::string(platform::text::trim_white_space(text));
}

std::vector<std::string> face_names(ByteSpan bytes, std::uint32_t face) {
  std::vector<std::string> names;
  const std::optional<std::uint32_t> table = name_table_offset(bytes, face);
  if (!table || !within(*table, 6, bytes.size())) return names;
  const std::size_t count = std::min<std::size_t>(be16(bytes, *table + 2), kMaxNameRecords);
  // String offsets in the records count from this storage area, whose own offset counts from the
  // start of the table.
  const std::uint64_t strings = std::uint64_t{*table} + be16(bytes, *table + 4);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t record = std::uint64_t{*table} + 6 + 12 * i;
    if (!within(record, 12, bytes.size())) break;
    const std::uint16_t name_id = be16(bytes, record + 6);
    // Ids 1, 4 and 16 are the family, the full name and the typographic family.
    if (name_id != 1 && name_id != 4 && name_id != 16) continue;
    const std::uint64_t start = strings + be16(bytes, record + 10);
    const std::uint16_t length = be16(bytes, record + 8);
    if (!within(start, length, bytes.size())) continue;  // this record only: the face keeps its others
    std::optional<std::string> text = name_text(be16(bytes, record), bytes.subspan(start, length));
    // The same name often occurs for several platforms and languages. Keeping its first occurrence
    // preserves the table order, which later decides the rank among names.
    if (text && !text->empty() && std::ranges::find(names, *text) == names.end()) names.push_back(std::move(*text));
  }
  return names;
}

// --- executables ---

struct SectionSpan {
  // A position in the file, not the address the section is loaded at.
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

// The sections whose bytes are searched, from the header bytes of a file of `size` bytes.
std::vector<SectionSpan> searched_sections(ByteSpan head, std::uint64_t size) {
  if (head.size() < 64 || head[0] != 'M' || head[1] != 'Z') return {};
  const std::uint32_t pe = le32(head, 60);
  // The 24 bytes are the 4-byte signature and the 20-byte file header. The explicit length of 4
  // keeps the two zero bytes in the comparison.
  if (!within(pe, 24, head.size()) || !std::ranges::equal(head.subspan(pe, 4), std::string_view("PE\0\0", 4)))
    return {};
  const std::size_t count = std::min<std::size_t>(le16(head, pe + 6), kMaxPeSections);
  // The section table follows the optional header, whose size is stored at `pe` + 20. With `pe` at
  // 128 and an optional header of 240 bytes the table starts at 392, and the third section header
  // at 472.
  const std::uint64_t table = std::uint64_t{pe} + 24 + le16(head, pe + 20);
  std::vector<SectionSpan> kept;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t header = table + 40 * i;
    if (!within(header, 40, head.size())) return {};  // a table cut short is no table
    // Seven of the eight bytes of the name field are compared, so the last one may hold anything.
    if (std::ranges::equal(head.subspan(header, 7), std::string_view(".enigma"))) continue;
    const SectionSpan section{.offset = le32(head, header + 20), .size = le32(head, header + 16)};
    // A section that is empty, too large or reaches past the end of the file is left out by
    // itself; the others are still searched.
    if (section.size >= 1 && section.size <= kMaxExecutableSectionBytes && within(section.offset, section.size, size))
      kept.push_back(section);
  }
  return kept;
}

// --- discovery ---

// One name of one face with its keys.
struct NameKeys {
  std::string name;
  std::vector<Bytes> keys;
};
struct FaceKeys {
  // The index of the face in its file. It can differ from the position in `FontEntry::faces`,
  // since faces without a usable name are not listed there.
  std::uint32_t face = 0;
  std::vector<NameKeys> names;
};
struct FontEntry {
  // Index into the sorted candidates, which also hold executables and unreadable files, so it is
  // not the position in `fonts`.
  std::size_t candidate = 0;
  std::vector<FaceKeys> faces;
};

// Where a hit lies in the order of the search; smaller is earlier.
struct HitRank {
  std::size_t font = 0;
  std::size_t face = 0;
  std::size_t name = 0;
  std::size_t exe = 0;
  // The members are compared in the order they are declared, so reordering them changes which font
  // wins. Font 0, face 1, name 0 in executable 5 comes before font 0, face 1, name 1 in executable
  // 0.
  auto operator<=>(const HitRank&) const = default;
};

bool contains(ByteSpan data, const Bytes& key) {
  // Keys come from `face_name_keys`, which drops short ones, so an empty key, which would match
  // any data, does not get here.
  return memmem(data.data(), data.size(), key.data(), key.size()) != nullptr;
}

// The earliest (font, face, name) whose key `data` holds, among those before `limit`.
std::optional<HitRank> first_hit(const std::vector<FontEntry>& fonts, ByteSpan data, std::size_t exe,
                                 const std::optional<HitRank>& limit) {
  for (std::size_t f = 0; f < fonts.size(); ++f)
    for (std::size_t a = 0; a < fonts[f].faces.size(); ++a)
      for (std::size_t n = 0; n < fonts[f].faces[a].names.size(); ++n) {
        const HitRank rank{f, a, n, exe};
        // Ranks rise through these loops, so the first one that is not below the limit ends the
        // search. With a best hit of {1, 0, 0, 0}, executable 1 is searched for the names of font
        // 0 and no further, as {1, 0, 0, 1} is not smaller.
        if (limit && !(rank < *limit)) return std::nullopt;
        for (const Bytes& key : fonts[f].faces[a].names[n].keys)
          if (contains(data, key)) return rank;
      }
  return std::nullopt;
}

}  // namespace

bool is_font_candidate_path(std::string_view relative) {
  // Three slashes still pass: "a/b/c/x.ttf" is within the limit, "a/b/c/d/x.ttf" is not.
  return is_font_file_name(relative) && slash_count(relative) <= kMaxFontFolderDepth;
}

bool is_executable_candidate_path(std::string_view relative) {
  return is_exe_file_name(relative) && slash_count(relative) == 0;
}

void scan_font_candidates(const std::filesystem::path& folder, const std::string& prefix, std::size_t depth,
                          std::vector<std::string>& out) {
  const std::optional<std::vector<FolderEntry>> entries = list_folder_entries(folder);
  if (!entries) return;
  for (const FolderEntry& entry : *entries) {
    // Paths are handled as UTF-8 text, so an entry with any other name is left out, and a folder
    // so named is not entered.
    if (!platform::text::is_valid_utf8(entry.name)) continue;
    const std::string relative = prefix + entry.name;
    // The depth limit matches the slash limit of `is_font_candidate_path`: files listed at depth 3
    // have three slashes when the scan began at depth 0 with an empty prefix.
    if (entry.type == pfs::EntryType::Directory && depth < kMaxFontFolderDepth)
      scan_font_candidates(folder / entry.name, relative + "/", depth + 1, out);
    else if (entry.type == pfs::EntryType::Regular &&
             (is_font_candidate_path(relative) || is_executable_candidate_path(relative)))
      out.push_back(relative);
  }
}

std::vector<Bytes> face_name_keys(std::string_view name) {
  using platform::text::Charset;
  std::vector<Bytes> keys;
  for (const Charset charset : {Charset::ShiftJis, Charset::Gbk, Charset::Big5, Charset::EucKr, Charset::Windows1251}) {
    platform::text::EncodeResult encoded = platform::text::encode(charset, name);
    if (encoded.had_errors) continue;
    // The 0 byte makes the key match only where the string ends, so "Arial" is not found at the
    // start of "Arial Black".
    encoded.bytes.push_back(0);
    // The length includes the 0 byte: "Abc" makes 4 bytes and is dropped, while two double-byte
    // characters make 5 and stay. A plain ASCII name has the same bytes in these encodings and
    // yields one key here.
    if (encoded.bytes.size() < kMinNameKeyBytes || std::ranges::find(keys, encoded.bytes) != keys.end()) continue;
    keys.push_back(std::move(encoded.bytes));
  }
  Bytes utf16 = platform::text::encode(Charset::Utf16Le, name).bytes;
  utf16.insert(utf16.end(), {0, 0});
  // One character of two bytes makes 4 bytes with its terminator and is dropped; two such
  // characters make 6 and are kept.
  if (utf16.size() >= kMinNameKeyBytes) keys.push_back(std::move(utf16));
  return keys;
}

std::vector<FaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes) {
  std::vector<FaceNames> faces;
  const std::vector<std::uint32_t> offsets = face_offsets(bytes);
  for (std::size_t index = 0; index < offsets.size(); ++index) {
    std::vector<std::string> names = face_names(bytes, offsets[index]);
    if (!names.empty()) faces.push_back({static_cast<std::uint32_t>(index), std::move(names)});
  }
  return faces;
}

std::optional<Bytes> read_file_range(int fd, std::uint64_t offset, std::uint64_t length) {
  // Tested before the allocation, since the length may come from a file's own headers.
  if (length > kMaxFileRangeBytes) return std::nullopt;
  Bytes out(static_cast<std::size_t>(length));
  if (!read_exactly_at(fd, offset, out)) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> executable_search_data(int fd) {
  const std::optional<std::uint64_t> size = file_size(fd);
  if (!size) return {};
  // The headers are expected in the first 4096 bytes; a section table that runs past them yields
  // no sections.
  const std::optional<Bytes> head = read_file_range(fd, 0, std::min<std::uint64_t>(*size, 4096));
  if (!head) return {};
  std::vector<SectionSpan> sections = searched_sections(*head, *size);
  std::uint64_t total = 0;
  std::size_t taken = 0;
  // Stops at the first section that would exceed the total, even if a later one would fit: of 30,
  // 30, 10 and 2 MiB the first two are taken.
  for (; taken < sections.size() && total + sections[taken].size <= kMaxExecutableDataBytes; ++taken)
    total += sections[taken].size;
  // Each section is read into its place; one whose read fails is left out.
  Bytes data(static_cast<std::size_t>(total));
  std::size_t filled = 0;
  for (std::size_t i = 0; i < taken; ++i)
    if (read_exactly_at(fd, sections[i].offset, std::span(data).subspan(filled, sections[i].size)))
      filled += sections[i].size;
  // Cuts off the room reserved for sections whose read failed.
  data.resize(filled);
  return data;
}

std::optional<GameFontChoice> discover_game_fonts(std::vector<FontCandidate> candidates) {
  // The sort has to come before any index is taken, because `executables` and
  // `FontEntry::candidate` refer to positions in the sorted list.
  std::ranges::stable_sort(candidates, {}, [](const FontCandidate& c) { return slash_count(c.path); });

  // Names are read from each font file in turn and its bytes let go; only the chosen file is read again.
  std::vector<FontEntry> fonts;
  std::vector<std::size_t> executables;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    if (is_executable_candidate_path(candidates[i].path)) {
      executables.push_back(i);
      continue;
    }
    if (!is_font_candidate_path(candidates[i].path)) continue;
    const std::optional<Bytes> bytes = read_font_candidate(candidates[i].file.get());
    if (!bytes) continue;
    FontEntry entry{.candidate = i, .faces = {}};
    for (FaceNames& face : font_faces_and_names(*bytes)) {
      FaceKeys keys{.face = face.face, .names = {}};
      for (std::string& name : face.names) {
        std::vector<Bytes> name_keys = face_name_keys(name);
        keys.names.push_back({std::move(name), std::move(name_keys)});
      }
      entry.faces.push_back(std::move(keys));
    }
    // A font file without usable names is added too; it has no faces, so it cannot be hit.
    fonts.push_back(std::move(entry));
  }
  if (fonts.empty()) return std::nullopt;

  // One executable's data at a time: each gives its earliest hit, and a later executable only has to
  // beat the best so far.
  std::optional<HitRank> best;
  for (std::size_t e = 0; e < executables.size(); ++e) {
    const Bytes data = executable_search_data(candidates[executables[e]].file.get());
    if (data.empty()) continue;
    // `first_hit` returns nothing that is not earlier than `best`, so a hit can replace it without
    // another comparison.
    if (std::optional<HitRank> hit = first_hit(fonts, data, e, best)) best = hit;
  }
  if (!best) return std::nullopt;

  const FontEntry& font = fonts[best->font];
  const FontCandidate& file = candidates[font.candidate];
  // The descriptor is still open because this function owns the candidates. If the second read
  // fails there is no choice at all; the next best hit is not tried.
  std::optional<Bytes> bytes = read_font_candidate(file.file.get());
  if (!bytes) return std::nullopt;
  GameFontChoice choice;
  choice.file = file.path;
  choice.family = font.faces[best->face].names[best->name].name;
  choice.named_by = candidates[executables[best->exe]].path;
  choice.face = font.faces[best->face].face;
  choice.bytes = std::move(*bytes);
  return choice;
}

FontResult read_font_file(const std::string& path, std::uint32_t face) {
  auto bytes = render::read_font_file_bytes(path);
  // A read error is passed on as it is, before the face loader is called.
  if (!bytes) return std::unexpected(std::move(bytes).error());
  return render::load_font_face(std::move(*bytes), face);
}

FontResult read_font_file_os(const std::filesystem::path& path, std::uint32_t face) {
  return read_font_file(path.string(), face);
}

}  // namespace quillmere::app
