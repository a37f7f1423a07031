/*
 * Turns the host's JSON settings text into an object and reads single members of it. A text passes
 * the checks first, then the parser; the member readers answer none for a missing key or a wrong
 * kind instead of throwing.
 */
#include "quillmere-hexaplume/src/android_plugin/settings_json.hpp"

#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/host_json.hpp"

namespace quillmere::hexaplume::plugin {

std::optional<SettingsJson> parse_settings_object(const char* text) {
  if (!text) return std::nullopt;
  return parse_json_object<SettingsJson>(text);
}

template <typename Json>
std::optional<Json> parse_json_object(std::string_view text) {
  // Checked before parsing, so a hostile text never builds a deep tree.
  if (text.empty() || !platform::text::is_valid_utf8(text) || app::json_nesting_past(text, kSettingsNestingLimit))
    return std::nullopt;
  // The false turns parse exceptions off, so a syntax error comes back as a discarded value.
  Json value = Json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}
// The template body is visible only here, so a further Json type needs its own line or its callers
// fail to link.
template std::optional<nlohmann::json> parse_json_object<nlohmann::json>(std::string_view);
template std::optional<nlohmann::ordered_json> parse_json_object<nlohmann::ordered_json>(std::string_view);

const char* member_or_fallback(const SettingsJson& object, const char* key, const char* fallback) {
  return object.contains(key) ? key : fallback;
}

std::optional<std::string> string_member(const SettingsJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::uint32_t> face_index_member(const SettingsJson& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // The cast keeps the low 32 bits: 4294967297 gives 1.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  // The parser stores plain non-negative integers as unsigned; -0 is signed and comes here.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace quillmere::hexaplume::plugin
