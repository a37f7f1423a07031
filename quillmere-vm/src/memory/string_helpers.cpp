/*
 * Small conversions on text, paths, clock readings and environment switches, none of which keeps
 * state between calls. Text is handled in whole characters or encoded units where a byte-wise scan
 * could cut one in half. The readers of the clock and the environment only fetch a value and pass
 * it to a separate converter, which also works on values supplied by a caller. Input that cannot
 * be used yields an empty optional, a default value or an error, depending on the helper.
 */
#include "quillmere-vm/src/memory/string_helpers.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_string.hpp"

namespace quillmere::vm {

namespace {

bool units_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  return std::ranges::equal(a, b);
}

std::size_t find_byte(std::span<const std::uint8_t> bytes, std::size_t from, std::uint8_t b) {
  // Callers may pass a start past the end; without this test the length below would wrap around to
  // a huge value.
  if (from >= bytes.size()) return std::string_view::npos;
  const void* hit = std::memchr(bytes.data() + from, b, bytes.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - bytes.data()) : std::string_view::npos;
}

bool is_ascii_letter(std::uint8_t b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z'); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

}  // namespace

bool is_white_space(char32_t c) {
  // The range stops at U+200A, so the zero-width space U+200B counts as content.
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Returns a view into `text`, so the result is valid only as long as the caller's characters are.
// Invalid UTF-8 counts as content and is never trimmed.
std::string_view trim_white_space(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    const auto c = platform::text::next_utf8(text, start);
    if (!c.valid || !is_white_space(c.code_point)) break;
    start += c.length;
  }
  // UTF-8 is decoded forwards, so the end is found by remembering where the last character that is
  // not white space stopped. Inner spaces survive, and text of white space alone leaves end equal
  // to start.
  std::size_t end = start;
  for (std::size_t pos = start; pos < text.size();) {
    const auto c = platform::text::next_utf8(text, pos);
    pos += c.length;
    if (!c.valid || !is_white_space(c.code_point)) end = pos;
  }
  return text.substr(start, end - start);
}

TextReplacement replace_text_units(std::span<const std::uint8_t> haystack, std::span<const std::uint8_t> needle,
                                   std::span<const std::uint8_t> replacement, script::TextEncoding encoding) {
  TextReplacement result;
  const auto needle_units = script::split_text_units(needle, encoding);
  // An empty needle would match everywhere and has no first unit to compare, so the haystack is
  // returned as it is.
  if (needle_units.empty()) {
    result.bytes.assign(haystack.begin(), haystack.end());
    return result;
  }
  // Units are found left to right, so after a match the units of the rest are the units it would have
  // if it were split on its own: one pass over the haystack's units is the same as restarting there.
  const auto units = script::split_text_units(haystack, encoding);
  std::size_t copied = 0;       // haystack bytes already in the output (or replaced)
  std::size_t matched = 0;      // k: needle units matched so far
  std::size_t match_start = 0;
  for (const auto& unit : units) {
    // This relies on the units being views into the haystack's own bytes. Comparing whole units
    // keeps a needle byte from matching the second half of a two-byte character.
    const std::size_t offset = static_cast<std::size_t>(unit.data() - haystack.data());
    if (units_equal(unit, needle_units[matched])) {
      if (matched == 0) match_start = offset;
      if (++matched == needle_units.size()) {
        result.bytes.insert(result.bytes.end(), haystack.begin() + static_cast<std::ptrdiff_t>(copied),
                            haystack.begin() + static_cast<std::ptrdiff_t>(match_start));
        result.bytes.insert(result.bytes.end(), replacement.begin(), replacement.end());
        ++result.count;
        // Matched units have the same bytes as the needle, so its byte length is also the length
        // to skip.
        copied = match_start + needle.size();
        matched = 0;
      }
    } else {
      matched = 0;
    }
  }
  // Adds what follows the last match, or the whole haystack when there was none.
  result.bytes.insert(result.bytes.end(), haystack.begin() + static_cast<std::ptrdiff_t>(copied), haystack.end());
  return result;
}

std::vector<std::uint8_t> strip_text_markup(std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> out;
  const auto append = [&](std::size_t from, std::size_t to) {
    // The output never passes the limit, so this subtraction cannot wrap; a piece that is too long
    // is cut to the room left.
    const std::size_t room = kStrippedTextLimit - out.size();
    to = std::min(to, from + room);
    out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
  };
  std::size_t s = 0;
  while (s < bytes.size() && out.size() < kStrippedTextLimit) {
    const std::size_t p = find_byte(bytes, s, '<');
    if (p == std::string_view::npos) {
      append(s, bytes.size());
      break;
    }
    // A "<" opens markup only when a letter or "/" follows, so the one in "a < b" is kept as text.
    if (p + 1 < bytes.size() && (is_ascii_letter(bytes[p + 1]) || bytes[p + 1] == '/')) {
      const std::size_t close = find_byte(bytes, s + 2, '>');
      if (close == std::string_view::npos) {
        append(s, bytes.size());
        break;
      }
      append(s, p);
      s = close + 1;
    } else {
      // Each byte up to this "<" would be copied one at a time, finding the same "<" again each time.
      append(s, p + 1);
      s = p + 1;
    }
  }
  return out;
}

std::vector<std::string> extract_text_labels(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::string> labels;
  std::size_t q = 0;
  while (q < text.size() && text.size() - q >= 3) {
    std::size_t open = text.find("<l>", q);
    if (open == std::string_view::npos) open = text.find("<L>", q);
    if (open == std::string_view::npos) break;
    const std::size_t start = open + 3;
    // Fewer than four bytes cannot hold a closing tag.
    if (text.size() - start < 4) break;
    std::size_t close = text.find("</l>", start);
    if (close == std::string_view::npos) close = text.find("</L>", start);
    if (close == std::string_view::npos) break;
    // The limit counts bytes and shortens only the stored label; the search still resumes at the
    // real closing tag.
    const std::string_view payload = text.substr(start, std::min(close - start, kTextLabelLimit));
    if (!payload.empty()) labels.emplace_back(payload);
    // This lands on the closing tag's ">", which cannot begin another label.
    q = close + 3;
  }
  return labels;
}

std::uint32_t common_subsequence_length(std::span<const std::uint16_t> a, std::span<const std::uint16_t> b) {
  if (a.empty() || b.empty()) return 0;
  // Bit-parallel: one bit per unit of the shorter text, 64 cells per step, memory linear in the shorter
  // text. Bit i of v is 0 where the common subsequence grew at unit i; the answer is the zero bits.
  const std::span<const std::uint16_t> row = a.size() <= b.size() ? a : b;
  const std::span<const std::uint16_t> column = a.size() <= b.size() ? b : a;
  const std::size_t words = (row.size() + 63) / 64;
  std::vector<std::uint64_t> v(words, ~std::uint64_t{0});
  std::vector<std::uint64_t> match(words);
  for (const std::uint16_t unit : column) {
    for (std::size_t w = 0; w < words; ++w) {
      const std::size_t first = w * 64;
      const std::size_t n = std::min<std::size_t>(64, row.size() - first);
      std::uint64_t bits = 0;
      for (std::size_t k = 0; k < n; ++k) bits |= static_cast<std::uint64_t>(row[first + k] == unit) << k;
      match[w] = bits;
    }
    // v = (v + (v & match)) | (v & ~match), the addition carried across the words.
    std::uint64_t carry = 0;
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint64_t x = v[w];
      const std::uint64_t u = x & match[w];
      const std::uint64_t sum = x + u;
      const std::uint64_t total = sum + carry;
      // Either addition may wrap, but not both: after x + u wraps, the sum is at most 2^64 - 2, so
      // adding a carry of 1 still fits. For row "B" and column "AB", 'A' leaves v all ones, then
      // 'B' clears bit 0, and the answer is 1 - 0 = 1.
      carry = static_cast<std::uint64_t>(sum < x) | static_cast<std::uint64_t>(total < sum);
      v[w] = total | (x & ~match[w]);
    }
  }
  std::size_t ones = 0;
  for (std::size_t w = 0; w < words; ++w) {
    const std::size_t n = std::min<std::size_t>(64, row.size() - w * 64);
    // Bits past the end of the row must not be counted: 70 units use two words, the second with
    // mask 0x3F. A full word is handled apart because shifting by 64 is undefined.
    const std::uint64_t valid = n == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
    ones += static_cast<std::size_t>(std::popcount(v[w] & valid));
  }
  return static_cast<std::uint32_t>(row.size() - ones);
}

std::string collapse_spaces(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  for (; i < text.size(); ++i) {
    // Only the space character is collapsed; tabs and line breaks are copied. "  a  b " becomes "a
    // b".
    if (text[i] == ' ' && !out.empty() && out.back() == ' ') continue;
    out.push_back(text[i]);
  }
  // Runs are already reduced to one space, so at most one is left to remove.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

std::optional<std::string> cpu_brand_string() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned int a = 0, b = 0, c = 0, d = 0;
  // The brand text fills three extended leaves, 0x80000002 to 0x80000004, so the highest supported
  // leaf must reach the last of them.
  if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0 || a < 0x80000004u) return std::nullopt;
  char brand[48];
  for (unsigned int leaf = 0; leaf < 3; ++leaf) {
    __cpuid(0x80000002u + leaf, a, b, c, d);
    const unsigned int regs[4] = {a, b, c, d};
    std::memcpy(brand + leaf * 16, regs, 16);  // little-endian: the register bytes in text order
  }
  // The length is bounded because a brand using all 48 bytes has no terminator.
  const std::string_view raw(brand, strnlen(brand, sizeof brand));
  return platform::text::decode(platform::text::Charset::Utf8,
                                std::span(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size()))
      .text;
#else
  return std::nullopt;
#endif
}

// The parts joined in order give the path back. "C:\dir\a.tar.gz" splits into "C:", "\dir\",
// "a.tar" and ".gz".
PathParts split_path_parts(std::string_view path) {
  PathParts parts;
  if (!path.empty()) {
    // The drive may be any single character before a colon, so its length in bytes comes from the
    // decoder.
    const std::size_t first = platform::text::next_utf8(path, 0).length;
    if (first < path.size() && path[first] == ':') {
      parts.drive = std::string(path.substr(0, first + 1));
      path.remove_prefix(first + 1);
    }
  }
  const std::size_t slash = path.find_last_of("\\/");
  if (slash != std::string_view::npos) {
    parts.directory = std::string(path.substr(0, slash + 1));
    path.remove_prefix(slash + 1);
  }
  // The directory is already removed, so a dot in a folder name is not taken for an extension. A
  // name such as ".cfg" is all extension, with an empty name.
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    parts.name = std::string(path.substr(0, dot));
    parts.extension = std::string(path.substr(dot));
  } else {
    parts.name = std::string(path);
  }
  return parts;
}

std::string join_path_backslash(std::string_view a, std::string_view b) {
  while (!a.empty() && is_separator(a.back())) a.remove_suffix(1);
  while (!b.empty() && is_separator(b.front())) b.remove_prefix(1);
  // Separators at the joint were stripped from both sides, so "dir//" and "/x" give "dir\x". A
  // side with nothing left adds no separator.
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out.push_back('\\');
  out += b;
  return out;
}

std::string with_trailing_separator(std::string_view path) {
  std::string out(path);
  // An existing "\" is kept as it is, and an empty path becomes "/".
  if (out.empty() || !is_separator(out.back())) out.push_back('/');
  return out;
}

bool is_bare_archive_name(std::string_view name) {
  const std::string_view t = trim_white_space(name);
  if (t.empty() || t.find_first_of("/\\") != std::string_view::npos || t.size() < 4) return false;
  const std::string_view tail = t.substr(t.size() - 4);
  // Setting bit 0x20 folds ASCII upper case to lower, so " data.ARC " passes once trimmed, while
  // any name with a separator was refused above.
  return tail[0] == '.' && (tail[1] | 0x20) == 'a' && (tail[2] | 0x20) == 'r' && (tail[3] | 0x20) == 'c';
}

SystemTime system_time_at(const std::timespec& now) {
  if (now.tv_sec < 0) return {};
  std::tm tm{};
  const std::time_t seconds = now.tv_sec;
  if (localtime_r(&seconds, &tm) == nullptr) return {};
  // Clamping comes before the narrowing cast, so an out-of-range year is pinned to a bound instead
  // of wrapping.
  const auto field = [](long v) { return static_cast<std::uint16_t>(std::clamp<long>(v, 0, 65535)); };
  SystemTime t;
  // tm counts years from 1900 and months from 0, whereas the result holds the full year and months
  // from 1.
  t.year = field(static_cast<long>(tm.tm_year) + 1900);
  t.month = field(tm.tm_mon + 1);
  t.day_of_week = field(tm.tm_wday);
  t.day = field(tm.tm_mday);
  t.hour = field(tm.tm_hour);
  t.minute = field(tm.tm_min);
  t.second = field(tm.tm_sec);
  t.milliseconds = field(now.tv_nsec / 1000000);
  return t;
}

SystemTime local_system_time() {
  std::timespec now{};
  if (clock_gettime(CLOCK_REALTIME, &now) != 0) return {};
  return system_time_at(now);
}

std::array<std::uint8_t, 16> system_time_bytes(const SystemTime& time) {
  // The day of the week sits between month and day, and the order here fixes the byte layout.
  const std::uint16_t fields[8] = {time.year, time.month,  time.day_of_week, time.day,
                                   time.hour, time.minute, time.second,      time.milliseconds};
  std::array<std::uint8_t, 16> out{};
  for (std::size_t i = 0; i < 8; ++i) {
    // The low byte goes first whatever the host's byte order: year 2024 (0x07E8) is written as E8
    // 07.
    out[2 * i] = static_cast<std::uint8_t>(fields[i]);
    out[2 * i + 1] = static_cast<std::uint8_t>(fields[i] >> 8);
  }
  return out;
}

std::vector<std::string> split_dialog_lines(std::string_view text) {
  std::vector<std::string> lines;
  while (true) {
    const std::size_t lf = text.find('\n');
    // Without a line feed the length is npos, so the piece is the whole remainder and the loop
    // ends after it.
    std::string_view piece = text.substr(0, lf);
    while (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    // Blank lines are dropped: "a\r\n\r\nb" gives "a" and "b".
    if (!piece.empty()) lines.emplace_back(piece);
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

std::expected<std::vector<DialogField>, VmError> prepare_dialog_fields(
    const VmThread& thread, std::span<const std::pair<std::uint32_t, std::string>> fields) {
  std::vector<DialogField> records;
  records.reserve(fields.size());
  for (const auto& [address, text] : fields) {
    auto field = encode_dialog_field(thread, address, text, kDialogFieldLimit);
    // The first failure discards the records already encoded, so the caller gets either every
    // field or one error.
    if (!field) return std::unexpected(std::move(field.error()));
    records.push_back(std::move(*field));
  }
  return records;
}

std::optional<std::uint64_t> parse_env_number(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view s = *value;
  int base = 10;
  // from_chars does not accept a "0x" prefix, so it is removed here and selects the base: "0x1F"
  // reads as 31.
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  }
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  // One plus sign was removed above; a second sign, or nothing left to read, is refused.
  if (s.empty() || s[0] == '+' || s[0] == '-') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // The digits must reach the end of the text, so "12k" is refused, as is a number too large for
  // 64 bits.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<std::uint64_t> env_switch_number(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and one that does not parse both give no value, so callers cannot tell them
  // apart.
  if (!value) return std::nullopt;
  return parse_env_number(std::string_view(value));
}

std::pair<std::uint32_t, VmValue> shift_overlay_entry(std::uint32_t offset, const VmValue& value,
                                                      std::uint32_t destination_start, std::uint32_t source_start) {
  // The offset must not lie below source_start, or the 32-bit subtraction wraps. The sum is made
  // in 64 bits to expose overflow: 0x110 moved from 0x100 to 0x200 becomes 0x210, and a result
  // past 32 bits is pinned to 0xFFFFFFFF.
  const std::uint64_t moved = std::uint64_t{offset - source_start} + destination_start;
  return {moved > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(moved), value};
}

}  // namespace quillmere::vm
