#pragma once
// The host's JSON settings texts (launch configuration, translation submissions) as the plugin reads
// them: one object, nested at most 128 deep, nothing but white space after it. Anything else counts as
// no settings at all.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::hexaplume::plugin {

using SettingsJson = nlohmann::json;

inline constexpr std::size_t kSettingsNestingLimit = 128;

// The object of `text`; none for NULL, non-UTF-8, empty, unparsable, too deep or non-object text.
[[nodiscard]] std::optional<SettingsJson> parse_settings_object(const char* text);

// The same for a text of known length, read as `Json` (nlohmann::json, sorted, or nlohmann::ordered_json,
// which keeps the member order).
template <typename Json>
[[nodiscard]] std::optional<Json> parse_json_object(std::string_view text);

// A member that is a string; none when absent or of another kind.
[[nodiscard]] std::optional<std::string> string_member(const SettingsJson& object, const char* key);

// The low 32 bits of a member that is a non-negative integer; none when absent or of another kind.
[[nodiscard]] std::optional<std::uint32_t> face_index_member(const SettingsJson& object, const char* key);

}  // namespace quillmere::hexaplume::plugin
