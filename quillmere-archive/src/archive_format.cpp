/*
 * Recognises archives by their leading bytes and reduces resource and archive names to the forms
 * that lookups compare. Case folding goes through ascii_lower byte by byte, so lengths and
 * non-ASCII bytes stay as they are. overlay_archive_base_name relies on that to cut the given name
 * at offsets found in its lowered copy, and archive_name_matches_base compares the base it
 * returns.
 */
#include "quillmere-archive/src/archive_format.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace quillmere::archive {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_bytes(std::span<const std::uint8_t> bytes, std::string_view magic) {
  // The size test comes first so that memcmp never reads past a prefix shorter than the magic.
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

}  // namespace

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

std::optional<ArchiveKind> sniff_archive_kind(std::span<const std::uint8_t> prefix) {
  if (starts_with_bytes(prefix, kArc20Magic)) return ArchiveKind::Arc20;
  if (starts_with_bytes(prefix, kPackFileMagic)) return ArchiveKind::PackFile;
  return std::nullopt;
}

std::string normalize_resource_key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = c == '\\' ? '/' : ascii_lower(c);
  return key;
}

std::string archive_name_key(std::string_view name) {
  std::string_view last;
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
    // Empty pieces leave last alone, so a trailing separator does not erase the name: data/a.arc/
    // gives a.arc.
    if (end > start) last = name.substr(start, end - start);
    start = end + 1;
  }
  return ascii_lowered(last.empty() ? name : last);
}

std::optional<OverlayBase> overlay_archive_base_name(std::string_view file_name) {
  const std::string lower = ascii_lowered(file_name);
  const std::string_view l = lower;
  constexpr std::size_t kSuffix = 7;  // ".e2.arc"
  if (l.ends_with(".e2.arc") || l.ends_with(".en.arc")) {
    const int rank = l.ends_with(".e2.arc") ? 2 : 1;
    // Scene.en.arc has 12 bytes, keeps its first 5 and becomes Scene.arc with rank 1.
    return OverlayBase{std::string(file_name.substr(0, file_name.size() - kSuffix)) + ".arc", rank};
  }
  if (l.size() >= kSuffix && l.ends_with(".arc")) {
    static constexpr std::array<std::string_view, 4> kBaseless = {".c2.", ".cn.", ".t2.", ".tc."};
    // For x.cn.arc, 8 bytes long, the tag is the 4 bytes from offset 1, ".cn."; the size test
    // above keeps the subtraction from wrapping.
    const std::string_view tag = l.substr(l.size() - kSuffix, 4);
    if (std::find(kBaseless.begin(), kBaseless.end(), tag) != kBaseless.end()) return std::nullopt;
  }
  return OverlayBase{std::string(file_name), 0};
}

bool archive_name_matches_base(const std::filesystem::path& path, std::string_view name) {
  const std::string file_name = path.filename().string();
  if (file_name.empty() || !is_valid_utf8(file_name)) return false;
  const auto base = overlay_archive_base_name(file_name);
  return base && equals_ignoring_ascii_case(base->base_name, name);
}

}  // namespace quillmere::archive
