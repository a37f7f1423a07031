/*
 * Turns environment variables into typed settings for the runtime. A reader fetches a variable by
 * name through the lookup it is given, then tests its presence, compares it with "1", copies it as
 * it stands or hands its text to a parser. Parsers report a refusal as an empty optional, which
 * the readers turn into a default or an unset field. Nothing is kept between calls: a reader
 * builds a fresh result from the lookup, so the readers can be called in whatever order suits the
 * caller.
 */
#include "quillmere-app/state/src/runtime_switches.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "platform/log/log.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

// A value that is not valid text counts as absent for every parsed switch.
std::optional<std::string> text_value(const EnvLookup& env, const char* name) {
  auto value = env(name);
  if (!value || !archive::is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// The value itself is not examined, so a variable set to "0", or to text that is not valid UTF-8,
// still counts as on.
bool present(const EnvLookup& env, const char* name) { return env(name).has_value(); }

// The comparison is literal: "true", "01" and "1 " all leave the switch off.
bool exactly_one(const EnvLookup& env, const char* name) {
  const auto value = text_value(env, name);
  return value && *value == "1";
}

// Empty text is refused here, so a lone sign fails once its caller has stripped it.
bool all_digits(std::string_view digits) {
  if (digits.empty()) return false;
  for (const char c : digits)
    if (c < '0' || c > '9') return false;
  return true;
}

// Digits in `base` with an optional sign in front, into T; the whole text must be used.
template <typename T>
std::optional<T> parse_with_sign(std::string_view text, int base, bool allow_minus) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    if (negative && !allow_minus) return std::nullopt;
    text.remove_prefix(1);
  }
  // One sign has been taken off already; a second one, as in "+-5", is refused in both bases.
  if (text.empty() || text.front() == '+' || text.front() == '-') return std::nullopt;
  if (base == 10 && !all_digits(text)) return std::nullopt;
  // Parse the magnitude wide, then apply the sign, so the most negative value still fits.
  std::uint64_t magnitude = 0;
  // from_chars succeeds on a leading run of digits, so the end pointer must be compared too, or
  // "12ab" in base 10 would pass as 12 without the digit check above. A magnitude beyond 64 bits
  // comes back as an error.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  if constexpr (std::is_signed_v<T>) {
    // The negative side reaches one further: "-2147483648" is accepted, while "2147483648" is
    // refused. The bound is 32-bit whatever signed T is, so another signed width would need its
    // own limit.
    const std::uint64_t limit = negative ? std::uint64_t(INT32_MAX) + 1 : std::uint64_t(INT32_MAX);
    if (magnitude > limit) return std::nullopt;
    return static_cast<T>(negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude));
  } else {
    if (magnitude > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(magnitude);
  }
}

// Absent, badly encoded and unparsable values all end as the same empty result, so callers can
// apply a default with a single value_or.
template <typename T, typename Parse>
std::optional<T> parsed(const EnvLookup& env, const char* name, Parse parse) {
  const auto value = text_value(env, name);
  return value ? parse(*value) : std::nullopt;
}

}  // namespace

std::optional<std::int32_t> parse_signed_decimal(std::string_view text) {
  return parse_with_sign<std::int32_t>(text, 10, true);
}

std::optional<std::uint32_t> parse_unsigned_decimal32(std::string_view text) {
  return parse_with_sign<std::uint32_t>(text, 10, false);
}

// Parses directly into 64 bits, with the whole range allowed: 18446744073709551615 passes and the
// next number is an error. A '-' fails the digit check, even in "-0".
std::optional<std::uint64_t> parse_unsigned_decimal64(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::int32_t> parse_hex_or_decimal(std::string_view text) {
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // from_chars in base 16 takes no prefix and no sign of its own; the sign follows the prefix.
    std::string_view rest = text.substr(2);
    // This copy without the sign serves the digit check alone; the text parsed below keeps its
    // sign, so "0x-10" gives -16.
    std::string_view digits = rest;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    bool hex = !digits.empty();
    for (const char c : digits)
      hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    if (hex) {
      // Hex values are range-checked, not wrapped: "0xFFFFFFFF" exceeds the signed limit, falls
      // through to the decimal parser and is refused there because of the 'x'.
      if (auto value = parse_with_sign<std::int32_t>(rest, 16, true)) return value;
    }
  }
  return parse_signed_decimal(text);
}

std::optional<float> parse_float32(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view body = text;
  // from_chars takes no leading '+'.
  if (body.front() == '+') {
    // Without the sign check after this step, "+-1" would be read as -1, since from_chars accepts
    // a leading '-'.
    body.remove_prefix(1);
    if (body.empty() || body.front() == '-' || body.front() == '+') return std::nullopt;
  }
  float value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  // Out of range rounds to infinity or zero as the standard notation does, rather than being refused.
  if (ec == std::errc::result_out_of_range) {
    // On a range error from_chars leaves its output untouched, so the text is read again as a
    // double. The string copy supplies the terminating null strtod needs, which a view does not
    // guarantee. "1e999" becomes infinity and "1e-60" becomes 0.
    const double wide = std::strtod(std::string(body).c_str(), nullptr);
    return static_cast<float>(wide);
  }
  if (ec != std::errc() || end != body.data() + body.size()) return std::nullopt;
  return value;
}

// The returned view points into this table's own string, so it must not outlive the table or a
// change to that part.
std::optional<std::string_view> ScenarioBustTable::part_for(std::int32_t code) const {
  const std::string* part = code == 1 ? &code1 : code == 3 ? &code3 : code == 15 ? &code15 : nullptr;
  if (!part || part->empty()) return std::nullopt;
  return *part;
}

std::optional<ScenarioBustTable> parse_scenario_busts(std::string_view text) {
  constexpr std::size_t kMaxPart = 32;
  ScenarioBustTable table;
  // Needs its own exit, because the loop would refuse an empty entry for lacking '='.
  if (text.empty()) return table;
  for (;;) {
    const std::size_t comma = text.find(',');
    // With no comma left, the npos count makes this take the rest of the text.
    const std::string_view entry = text.substr(0, comma);
    const std::size_t equals = entry.find('=');
    if (equals == std::string_view::npos) return std::nullopt;
    const std::string_view code = entry.substr(0, equals);
    const std::string_view part = entry.substr(equals + 1);
    std::string* slot = code == "1" ? &table.code1 : code == "3" ? &table.code3 : code == "15" ? &table.code15 : nullptr;
    // Parts are never stored empty, so a filled slot means a repeated code: "1=a,1=b" is refused
    // as a whole. Codes are compared as text, so "01" matches no slot.
    if (!slot || !slot->empty() || part.empty() || part.size() > kMaxPart) return std::nullopt;
    for (const char c : part) {
      const bool word = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
      if (!word) return std::nullopt;
    }
    *slot = part;
    if (comma == std::string_view::npos) return table;
    // After a trailing comma the remaining text is empty, and the next pass refuses it: "1=abc,"
    // yields no table, not a table with one part.
    text.remove_prefix(comma + 1);
  }
}

RuntimeSwitches read_runtime_switches(const EnvLookup& env) {
  RuntimeSwitches s;
  s.debug = exactly_one(env, "DEBUG");
  s.render_tree_trace = present(env, "TRACE_RENDER_TREE");
  s.input_wait_trace = present(env, "TRACE_INPUT_WAIT");
  s.legacy_title_render_fallback = present(env, "QUILLMERE_LEGACY_TITLE_RENDER_FALLBACK");
  s.legacy_reverse_equal_depth = present(env, "QUILLMERE_LEGACY_REVERSE_EQUAL_DEPTH");
  s.legacy_scenario_auto_input = present(env, "QUILLMERE_LEGACY_SCENARIO_AUTO_INPUT");
  s.trace_reverse_gaps = present(env, "TRACE_REVERSE_GAPS");
  s.legacy_mask_luma = present(env, "QUILLMERE_LEGACY_MASK_LUMA");
  s.legacy_title_controls = exactly_one(env, "QUILLMERE_LEGACY_TITLE_CONTROLS");
  s.snapshot_hide_text = present(env, "QUILLMERE_SNAPSHOT_HIDE_TEXT");
  // Both roots are taken as raw strings, without the UTF-8 check the parsed switches get.
  s.secondary_resource_root = env("QUILLMERE_SECONDARY_RESOURCE_ROOT");
  s.cd_audio_root = env("QUILLMERE_CD_AUDIO_ROOT");
  // Read directly instead of through text_value, so that badly encoded text reaches the warning
  // below and is not mistaken for an absent variable.
  if (const auto busts = env("QUILLMERE_SCENARIO_BUSTS")) {
    const auto table = archive::is_valid_utf8(*busts) ? parse_scenario_busts(*busts) : std::nullopt;
    if (table)
      s.scenario_busts = *table;
    else
      QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"value", *busts}),
                    "QUILLMERE_SCENARIO_BUSTS ignored: expected code=part entries for codes 1, 3 and 15");
  }
  // A budget above 2^44 MiB would overflow the byte count; such a value is no budget at all.
  constexpr std::uint64_t kMaxBudgetMiB = std::uint64_t{1} << 44;
  // Zero and unparsable values keep the default budget from the struct. The shift turns MiB into
  // bytes: 512 becomes 536870912.
  if (const auto mib = parsed<std::uint64_t>(env, "QUILLMERE_IMAGE_BUDGET_MB", parse_unsigned_decimal64);
      mib && *mib != 0 && *mib <= kMaxBudgetMiB)
    s.image_budget_bytes = *mib << 20;
  return s;
}

// read_runtime_switches leaves its call_coverage field false, so the caller has to store this
// result itself.
bool read_call_coverage_switch(const EnvLookup& env) { return present(env, "QUILLMERE_CALL_COVERAGE"); }

ScriptedClickConfig read_scripted_click_config(const EnvLookup& env) {
  ScriptedClickConfig c;
  c.title_click = exactly_one(env, "QUILLMERE_AUTO_TITLE_CLICK");
  // The fallbacks in this function repeat the initialisers in ScriptedClickConfig; change both
  // together. This id is decimal only: "0x20" falls back to 6154 here, whereas the user click id
  // would read it as 32.
  c.title_click_id = parsed<std::int32_t>(env, "QUILLMERE_AUTO_TITLE_CLICK_ID", parse_signed_decimal).value_or(6154);
  c.title_payload = parsed<std::int32_t>(env, "QUILLMERE_AUTO_TITLE_PAYLOAD", parse_signed_decimal);
  c.title_hover_frames =
      parsed<std::uint32_t>(env, "QUILLMERE_AUTO_TITLE_HOVER_FRAMES", parse_unsigned_decimal32).value_or(3);
  c.user_click = exactly_one(env, "QUILLMERE_AUTO_USER_CLICK");
  c.user_click_id = parsed<std::int32_t>(env, "QUILLMERE_AUTO_USER_CLICK_ID", parse_hex_or_decimal);
  c.user_click_stop_payload =
      parsed<std::int32_t>(env, "QUILLMERE_AUTO_USER_CLICK_STOP_PAYLOAD", parse_hex_or_decimal);
  c.user_click_repeat = exactly_one(env, "QUILLMERE_AUTO_USER_CLICK_REPEAT");
  // Y is not even read unless X parsed.
  if (const auto x = parsed<float>(env, "QUILLMERE_AUTO_USER_CLICK_X", parse_float32)) {
    // If Y is missing or refused, X is dropped as well and the point stays unset.
    if (const auto y = parsed<float>(env, "QUILLMERE_AUTO_USER_CLICK_Y", parse_float32))
      c.user_click_point = std::pair{*x, *y};
  }
  // A configured 0 is kept as 0 for the frame counts; the default replaces only a missing or
  // refused value.
  c.user_click_delay_frames =
      parsed<std::uint32_t>(env, "QUILLMERE_AUTO_USER_CLICK_DELAY_FRAMES", parse_unsigned_decimal32).value_or(8);
  c.user_click_hover_frames =
      parsed<std::uint32_t>(env, "QUILLMERE_AUTO_USER_CLICK_HOVER_FRAMES", parse_unsigned_decimal32).value_or(2);
  return c;
}

// Unlike the frame counts, 0 here means not configured, so it cannot be used to ask for a limit of
// no steps.
std::uint64_t read_step_limit(const EnvLookup& env) {
  const auto steps = parsed<std::uint64_t>(env, "QUILLMERE_VM_MAX_STEPS", parse_unsigned_decimal64);
  return steps && *steps != 0 ? *steps : kDefaultStepLimit;
}

}  // namespace quillmere::app
