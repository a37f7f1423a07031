/*
 * Builds a JSON report on one file from its bytes and a JSON request. plugin_inspect_saves parses
 * the request, has save_inventory_json build the report and copies the text into the caller's
 * buffer. The file name alone settles the kind, and the content is read just for a save slot of
 * acceptable size: first the 16-byte time, then the title. Encoding and font come from the request
 * or, failing that, from the mounted game folder; with no encoding from either, the title is tried
 * in both. A part that cannot be read becomes null in the report and does not fail the call.
 */
#include "quillmere-hexaplume/src/android_plugin/save_file_report.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-hexaplume/src/android_plugin/settings_json.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

namespace text = platform::text;
using nlohmann::ordered_json;

// Counts the user data folder itself, so at most six components may follow it.
constexpr std::size_t kMaxUserDataComponents = 7;
constexpr std::size_t kMaxSlotDigits = 6;
constexpr std::string_view kSlotSuffix = ".sud";
constexpr std::string_view kUserDataFolder = "UserData";
constexpr std::string_view kGlobalDataFile = "MVK.gdb";
// Markup the game keeps in titles: a tag of 1 to 64 characters, or a ruby tag ("R...") below 130.
constexpr std::size_t kMaxTagCharacters = 64;
// Counts the characters between the brackets, the "R" included.
constexpr std::size_t kMaxRubyTagCharacters = 129;
constexpr char32_t kHalfwidthFirst = 0xFF61;
constexpr char32_t kHalfwidthLast = 0xFF9F;
// Distance from the halfwidth block down to Latin-1: U+FF61 - 0xFEC0 = U+00A1 and U+FF9F - 0xFEC0
// = U+00DF.
constexpr char32_t kHalfwidthToLatin1 = 0xFEC0;

bool equals_ascii_folded(std::string_view a, std::string_view b) { return text::ascii_lower(a) == text::ascii_lower(b); }

std::string_view trimmed(std::string_view view) { return app::trim_white_space(view); }

std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  const std::string_view t = trimmed(*value);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Does no bounds check: the caller must have offset + 1 inside the span. read_save_time requires
// 16 bytes first and reads its last field at 14.
std::uint16_t read_u16le(std::span<const std::uint8_t> bytes, std::size_t offset) {
  return static_cast<std::uint16_t>(bytes[offset] | bytes[offset + 1] << 8);
}

bool is_leap_year(unsigned year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month indexes the table, so it must be 1 to 12 before the call.
unsigned days_in_month(unsigned year, unsigned month) {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years are counted from March, which puts the leap day at the end and lets one formula give the
  // day of the year. For 1970-01-01 the year becomes 1969, era 4 and year_of_era 369; day_of_year
  // is 306 and day_of_era 135080, so 4 * 146097 + 135080 - 719468 = 0.
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

std::u32string code_points(std::string_view utf8) {
  std::u32string out;
  for (std::size_t pos = 0; pos < utf8.size();) {
    const text::Utf8Char c = text::next_utf8(utf8, pos);
    out.push_back(c.code_point);
    pos += c.length;
  }
  return out;
}

std::string to_utf8(std::u32string_view chars) {
  std::string out;
  for (const char32_t c : chars) text::append_utf8(out, c);
  return out;
}

// The characters without the game's markup tags.
std::u32string without_markup(std::u32string_view chars) {
  std::u32string out;
  // In "<b>A</b>" both tags go and "A" stays. A "<" with no ">" after it, or with nothing between
  // the two, is ordinary text and is copied.
  for (std::size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == U'<') {
      const std::size_t close = chars.find(U'>', i + 1);
      if (close != std::u32string_view::npos) {
        const std::size_t inside = close - i - 1;
        const bool tag = inside >= 1 && inside <= kMaxTagCharacters;
        // The length test comes first so that chars[i + 1] is a character of the tag and not the
        // closing bracket.
        const bool ruby = inside >= 1 && chars[i + 1] == U'R' && inside <= kMaxRubyTagCharacters;
        if (tag || ruby) {
          // Resumes at the ">", which the loop's own increment then steps over.
          i = close;
          continue;
        }
      }
    }
    out.push_back(chars[i]);
  }
  return out;
}

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Lets the report skip reading a font when no character could need fitting.
bool has_halfwidth_katakana(std::string_view utf8) {
  return std::ranges::any_of(code_points(utf8), [](char32_t c) { return c >= kHalfwidthFirst && c <= kHalfwidthLast; });
}

// The title bytes: from the end of the save time up to the first NUL, at most up to kTitleEnd.
std::span<const std::uint8_t> title_bytes(std::span<const std::uint8_t> file) {
  // The file must hold at least kSaveTimeBytes, or the subtraction would wrap; the caller checks
  // this. A 100-byte file gives a field of 84 bytes, and the longest field is 272 - 16 = 256
  // bytes.
  const std::span<const std::uint8_t> field = file.subspan(kSaveTimeBytes, std::min(file.size(), kTitleEnd) - kSaveTimeBytes);
  const auto nul = std::ranges::find(field, std::uint8_t{0});
  return field.first(static_cast<std::size_t>(nul - field.begin()));
}

// The bytes of a font file named by the host: a regular file of at most kMaxReportFontBytes; none
// for anything else, so a pipe or a device named as a font never blocks the call.
std::optional<app::Bytes> read_report_font(const std::string& path) {
  // A NUL inside the path would end it early in c_str() and open a different file.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  auto fd = platform::fs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return std::nullopt;
  auto bytes = app::read_regular_file_capped(std::move(*fd), kMaxReportFontBytes, "font file budget exceeded",
                                             platform::fs::io_error(app::IoErrorKind::InvalidInput, "not a regular file"));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// A relative path without a game root is returned as it is, and read_report_font then opens it
// relative to the process's working directory.
std::string resolve_font_path(const std::string& path, const std::optional<std::string>& game_root) {
  if (path.starts_with('/') || !game_root) return path;
  return *game_root + "/" + path;
}

std::string_view kind_word(SaveFileKind kind) {
  switch (kind) {
    case SaveFileKind::Global: return "global";
    case SaveFileKind::Slot: return "slot";
    case SaveFileKind::UserData: return "user_data";
    case SaveFileKind::Unknown: break;
  }
  return "unknown";
}

// Unlike kind_word, an unknown file also gets "user_data" here.
std::string_view role_word(SaveFileKind kind) {
  switch (kind) {
    case SaveFileKind::Global: return "global";
    case SaveFileKind::Slot: return "manual";
    case SaveFileKind::UserData:
    case SaveFileKind::Unknown: break;
  }
  return "user_data";
}

std::string_view encoding_word(ExcerptEncoding encoding) {
  return encoding == ExcerptEncoding::Gbk ? "gbk" : "shift_jis";
}

text::Charset charset_of(ExcerptEncoding encoding) {
  return encoding == ExcerptEncoding::Gbk ? text::Charset::Gbk : text::Charset::ShiftJis;
}

// The request's "encoding": GBK by its names, automatic by its words or when empty, else Shift_JIS.
std::optional<ExcerptEncoding> requested_encoding(const std::optional<std::string>& value) {
  // None makes the report use the game folder's encoding, or try both if there is none. An
  // unrecognised name such as "utf-8" is not automatic: it selects Shift_JIS.
  if (!value) return std::nullopt;
  const std::string name = text::ascii_lower(trimmed(*value));
  if (name.empty() || name == "auto" || name == "default" || name == "automatic") return std::nullopt;
  if (name == "gbk" || name == "cp936" || name == "gb18030") return ExcerptEncoding::Gbk;
  return ExcerptEncoding::ShiftJis;
}

// The font the excerpt is fitted to, as the report names it.
struct ReportFont {
  std::optional<std::string> file;
  std::optional<std::uint32_t> face;
};

ordered_json optional_json(const std::optional<std::string>& value) {
  // A default-constructed value is JSON null, so an absent text keeps its key in the report.
  return value ? ordered_json(*value) : ordered_json();
}

}  // namespace

SaveReportServices system_save_report_services() {
  return SaveReportServices{
      .mount = [](const std::string& folder) -> std::optional<app::GameFolderMount> {
        archive::ArchiveResult<app::GameFolderMount> mounted = app::mount_game_folder(folder);
        if (!mounted) return std::nullopt;  // the report only loses what the game would have told
        return std::move(*mounted);
      },
      .open_font = [](std::span<const std::uint8_t> bytes, std::uint32_t face) -> app::GlyphFontRef {
        app::FontResult font = app::system_font_services()->load_font_face(bytes, face);
        // A font that fails to load becomes a null reference, and the excerpt is then left
        // unfitted.
        return font ? *font : nullptr;
      },
  };
}

std::optional<std::uint32_t> parse_save_slot_name(std::string_view name) {
  const std::string lowered = text::ascii_lower(name);
  if (!std::string_view(lowered).ends_with(kSlotSuffix)) return std::nullopt;
  const std::string_view stem = std::string_view(lowered).substr(0, lowered.size() - kSlotSuffix.size());
  // Counts back from the end of the stem, so earlier digits don't matter: "a12b3.sud" is slot 3.
  std::size_t digits = 0;
  while (digits < stem.size() && is_ascii_digit(stem[stem.size() - 1 - digits])) ++digits;
  // Seven digits or more are refused, not cut to the last six. The largest slot is therefore
  // 999999, which the 32-bit sum holds easily.
  if (digits == 0 || digits > kMaxSlotDigits) return std::nullopt;
  std::uint32_t slot = 0;
  for (const char c : stem.substr(stem.size() - digits)) slot = slot * 10 + static_cast<std::uint32_t>(c - '0');
  return slot;
}

SaveFileName classify_save_file_name(std::string_view file_name) {
  std::string path(trimmed(file_name));
  // Works on a local copy, so both separators give the same canonical path. The components below
  // are views into this string, which must not change after the split.
  std::ranges::replace(path, '\\', '/');
  std::vector<std::string_view> components;
  // Empty components are kept. A leading slash therefore gives an empty first component, which
  // fails the folder test and leaves the file unknown.
  for (std::size_t start = 0;;) {
    const std::size_t slash = path.find('/', start);
    components.push_back(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // A ".." at any depth makes the file unknown, so no canonical path containing such a component
  // is reported.
  if (path.empty() || std::ranges::find(components, "..") != components.end()) return {};

  // A bare name can be the global file or a slot, and a slot is placed in the user data folder:
  // "Save001.SUD" becomes "UserData/Save001.SUD", slot 1. The global file is recognised in this
  // form alone; under the folder it counts as user data.
  if (components.size() == 1) {
    if (equals_ascii_folded(components[0], kGlobalDataFile))
      return {SaveFileKind::Global, std::string(kGlobalDataFile), std::nullopt};
    if (const std::optional<std::uint32_t> slot = parse_save_slot_name(components[0]))
      return {SaveFileKind::Slot, fmt::format("{}/{}", kUserDataFolder, components[0]), slot};
    return {};
  }
  if (components.size() > kMaxUserDataComponents || !equals_ascii_folded(components[0], kUserDataFolder)) return {};
  // The folder gets its fixed spelling while the rest keeps its case: "userdata\save001.sud"
  // becomes "UserData/save001.sud".
  std::string canonical(kUserDataFolder);
  for (std::size_t i = 1; i < components.size(); ++i) canonical.append("/").append(components[i]);
  // Slots sit directly in the folder. With "UserData/a/save1.sud" the count is 3 and the file is
  // plain user data.
  if (components.size() == 2)
    if (const std::optional<std::uint32_t> slot = parse_save_slot_name(components[1]))
      return {SaveFileKind::Slot, std::move(canonical), slot};
  return {SaveFileKind::UserData, std::move(canonical), std::nullopt};
}

// Reads eight little-endian 16-bit fields at offsets 0 to 14. Milliseconds above 999 are lowered
// to 999, while other fields out of range refuse the whole time. The day of the week is checked
// for range but not against the date.
std::optional<SaveTime> read_save_time(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kSaveTimeBytes) return std::nullopt;
  const std::uint16_t year = read_u16le(bytes, 0);
  const std::uint16_t month = read_u16le(bytes, 2);
  const std::uint16_t day_of_week = read_u16le(bytes, 4);
  const SaveTime time{.year = year,
                      .month = month,
                      .day = read_u16le(bytes, 6),
                      .hour = read_u16le(bytes, 8),
                      .minute = read_u16le(bytes, 10),
                      .second = read_u16le(bytes, 12),
                      .millisecond = std::min<std::uint16_t>(read_u16le(bytes, 14), 999)};
  // The month must pass here before days_in_month uses it as an index.
  if (year < 1990 || year > 2200 || month < 1 || month > 12 || day_of_week > 6) return std::nullopt;
  // A day past the end of its month is refused like any other impossible field, so the text and
  // the epoch value never name two different days.
  if (time.day < 1 || time.day > days_in_month(year, month)) return std::nullopt;
  if (time.hour > 23 || time.minute > 59 || time.second > 59) return std::nullopt;
  return time;
}

std::int64_t save_time_epoch_ms(const SaveTime& time) {
  const std::int64_t days = days_from_civil(time.year, time.month, time.day);
  // The fields are taken as UTC, with no zone applied. 1970-01-02 00:00:01.500 is day 1, so
  // 86,400,000 + 1,000 + 500 = 86,401,500.
  return ((days * 24 + time.hour) * 60 + time.minute) * 60'000 + std::int64_t{time.second} * 1000 + time.millisecond;
}

std::optional<std::string> decode_save_excerpt(std::span<const std::uint8_t> bytes, ExcerptEncoding encoding) {
  const std::optional<std::string> decoded = text::decode_strict(charset_of(encoding), bytes);
  if (!decoded) return std::nullopt;
  // Markup goes before trimming, so white space between a tag and the title is trimmed too, and a
  // title made of tags alone ends up empty.
  const std::u32string chars = without_markup(code_points(*decoded));
  std::size_t first = 0;
  std::size_t last = chars.size();
  while (first < last && text::is_unicode_white_space(chars[first])) ++first;
  while (last > first && text::is_unicode_white_space(chars[last - 1])) --last;
  const std::u32string_view kept = std::u32string_view(chars).substr(first, last - first);
  // Checked after trimming: a line break at either end is already gone, while one inside the text
  // refuses it. In automatic mode a refusal also moves the report on to the next encoding.
  if (kept.empty() || std::ranges::any_of(kept, is_control)) return std::nullopt;
  return to_utf8(kept);
}

std::string fit_halfwidth_katakana(std::string_view utf8, const app::GlyphFont& font) {
  std::u32string chars = code_points(utf8);
  // Both tests are needed: a character the font has stays, and so does one whose substitute is
  // missing too. U+FF71 would become U+00B1. The exchange is one for one, so the number of
  // characters does not change.
  for (char32_t& c : chars)
    if (c >= kHalfwidthFirst && c <= kHalfwidthLast && !font.has_glyph(c) && font.has_glyph(c - kHalfwidthToLatin1))
      c -= kHalfwidthToLatin1;
  return to_utf8(chars);
}

SaveReportRequest parse_save_report_request(const char* json) {
  SaveReportRequest request;
  const std::optional<SettingsJson> object = parse_settings_object(json);
  // The empty request has no file name, so its report says "unknown" and "damaged".
  if (!object) return request;
  const SettingsJson& o = *object;
  // trimmed returns a view into the temporary string, so the copy must be made in this same
  // expression. Backslashes stay in place here; classify_save_file_name converts them.
  request.file_name = std::string(trimmed(string_member(o, member_or_fallback(o, "file_name", "fileName")).value_or("")));
  request.game_root = trimmed_non_empty(string_member(o, member_or_fallback(o, "game_root", "gameRoot")));
  request.encoding = requested_encoding(string_member(o, "encoding"));
  request.text_font = trimmed_non_empty(string_member(o, "text_font"));
  request.text_font_face = face_index_member(o, "text_font_face");
  return request;
}

ordered_json save_inventory_json(std::span<const std::uint8_t> bytes, const SaveReportRequest& request,
                                 const SaveReportServices& services) {
  // The size decides first: nothing of a file past the cap is looked at.
  const bool size_ok = !bytes.empty() && bytes.size() <= kMaxSaveFileBytes;
  // The name is classified even when the size is refused, so an empty slot file still reports its
  // kind, path and slot beside the status "damaged".
  const SaveFileName name = classify_save_file_name(request.file_name);
  const bool ok = size_ok && name.kind != SaveFileKind::Unknown;
  const bool slot_ok = ok && name.kind == SaveFileKind::Slot;

  // What only the game folder can tell: its encoding and its own text font.
  std::optional<app::GameFolderMount> mount;
  // Mounting can block, so it is skipped when the request gives both encoding and font. It does
  // not depend on the file's kind, because both values appear in every report.
  if (request.game_root && (!request.encoding || !request.text_font)) mount = services.mount(*request.game_root);
  std::optional<ExcerptEncoding> encoding = request.encoding;
  if (!encoding && mount && !mount->text_encoding.empty())
    encoding = equals_ascii_folded(mount->text_encoding, "gbk") ? ExcerptEncoding::Gbk : ExcerptEncoding::ShiftJis;
  ReportFont font{request.text_font, request.text_font_face};
  // File and face are replaced together, so a face number from the request is not applied to the
  // game's own font.
  if (!request.text_font && mount && mount->text_font) font = {mount->text_font->file, mount->text_font->face};

  std::optional<SaveTime> time;
  if (slot_ok) time = read_save_time(bytes);

  std::optional<std::string> excerpt;
  // A known encoding is reported even if the title does not decode in it. In automatic mode this
  // stays none unless one of the two attempts succeeds.
  std::optional<ExcerptEncoding> used = encoding;
  // More than 16 bytes also meets the precondition of title_bytes.
  if (slot_ok && bytes.size() > kSaveTimeBytes) {
    const std::span<const std::uint8_t> title = title_bytes(bytes);
    if (encoding) {
      excerpt = decode_save_excerpt(title, *encoding);
    } else {
      // Many byte sequences are valid in both encodings, so the order decides: GBK is tried just
      // when Shift_JIS gives no excerpt.
      for (const ExcerptEncoding tried : {ExcerptEncoding::ShiftJis, ExcerptEncoding::Gbk})
        if ((excerpt = decode_save_excerpt(title, tried))) {
          used = tried;
          break;
        }
    }
  }
  // The font is opened last, once an excerpt holds a character that may need it. If any step
  // fails, the excerpt stays as decoded.
  if (excerpt && font.file && has_halfwidth_katakana(*excerpt))
    if (const std::optional<app::Bytes> font_bytes = read_report_font(resolve_font_path(*font.file, request.game_root)))
      if (const app::GlyphFontRef face = services.open_font(*font_bytes, font.face.value_or(0)))
        excerpt = fit_halfwidth_katakana(*excerpt, *face);
  if (excerpt) {
    // The limit counts code points, not bytes, so no character is split: an excerpt of 250 keeps
    // its first 240.
    const std::u32string chars = code_points(*excerpt);
    if (chars.size() > kMaxExcerptCharacters) excerpt = to_utf8(std::u32string_view(chars).substr(0, kMaxExcerptCharacters));
  }

  // The ordered object writes its keys in the order they are set here.
  ordered_json report = ordered_json::object();
  report["format"] = "quillmere";
  report["kind"] = kind_word(name.kind);
  report["role"] = role_word(name.kind);
  report["status"] = ok ? "ok" : "damaged";
  report["canonical_path"] = optional_json(name.canonical_path);
  report["slot"] = name.slot ? ordered_json(*name.slot) : ordered_json();
  if (time) {
    // The text has no zone suffix and leaves out the milliseconds, which appear in the parts and
    // the epoch value.
    report["saved_at"] = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", time->year, time->month, time->day,
                                     time->hour, time->minute, time->second);
    report["saved_at_parts"] = ordered_json{{"year", time->year},     {"month", time->month},
                                            {"day", time->day},       {"hour", time->hour},
                                            {"minute", time->minute}, {"second", time->second},
                                            {"millisecond", time->millisecond}};
    report["saved_at_epoch_ms"] = save_time_epoch_ms(*time);
  } else {
    // The keys stay present as null, so a host finds the same members with or without a time.
    report["saved_at"] = nullptr;
    report["saved_at_parts"] = nullptr;
    report["saved_at_epoch_ms"] = nullptr;
  }
  report["excerpt"] = optional_json(excerpt);
  report["encoding"] = used ? ordered_json(encoding_word(*used)) : ordered_json();
  report["text_font"] = optional_json(font.file);
  report["text_font_face"] = font.face ? ordered_json(*font.face) : ordered_json();
  return report;
}

std::int32_t plugin_inspect_saves(const std::uint8_t* data, std::size_t data_len, const char* request_json,
                                  char* dst, std::size_t dst_len) noexcept {
  try {
    if (!dst || dst_len == 0) return -1;
    // A null pointer counts as an empty file whatever data_len says, which gives a "damaged"
    // report and not -1.
    const std::span<const std::uint8_t> bytes = data ? std::span(data, data_len) : std::span<const std::uint8_t>();
    // The file name comes from the host and is echoed in the path. With the default handler, dump
    // would throw on invalid UTF-8; replace writes a substitute character.
    const std::string report =
        save_inventory_json(bytes, parse_save_report_request(request_json), system_save_report_services())
            .dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    // One byte is kept for the NUL, and dst_len is at least 1 here. A 500-byte report in a
    // 100-byte buffer copies at most 99 bytes and returns 501, which tells the host the size to
    // retry with.
    const std::size_t copied = text::utf8_prefix_length(report, dst_len - 1);
    std::memcpy(dst, report.data(), copied);
    dst[copied] = '\0';
    constexpr std::size_t kMaxResult = std::numeric_limits<std::int32_t>::max();
    // Capping before adding one keeps the sum within INT32_MAX.
    return static_cast<std::int32_t>(std::min(report.size(), kMaxResult - 1) + 1);
  } catch (...) {
    return -1;  // nothing is recorded for a failed report
  }
}

}  // namespace quillmere::hexaplume::plugin
