#pragma once
// Reading the JSON the host sends (dialog answers, translation submissions, overlay files): parsed
// without exceptions, members kept in document order, integers accepted only when JSON wrote them as
// integers that fit.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::app {

using HostJson = nlohmann::ordered_json;

// The document, or the parser's message.
[[nodiscard]] std::expected<HostJson, std::string> parse_host_json(std::string_view text);

// A JSON integer (no fraction, no exponent) that fits a signed 32-bit value.
[[nodiscard]] std::optional<std::int32_t> json_value_to_i32(const HostJson& value);
// A JSON integer from 0 to 2^64-1.
[[nodiscard]] std::optional<std::uint64_t> json_value_to_u64(const HostJson& value);

// The member `key` of an object, or null when `value` is not an object or has no such member.
[[nodiscard]] const HostJson* json_member(const HostJson& value, std::string_view key);
// The member's text when it is a string.
[[nodiscard]] std::optional<std::string_view> json_string_member(const HostJson& value, std::string_view key);

// Compact text; characters are written as UTF-8 with the standard escapes.
[[nodiscard]] std::string dump_compact(const HostJson& value);

}  // namespace quillmere::app
