#pragma once
// The JSON the host sends (dialog answers, translation submissions, overlay files) and the documents
// the engine writes for it. What the host sends is read into sorted objects: no Part reads the member
// order of an input, and a sorted object inserts in logarithmic time where an ordered one searches all
// its members on every insert (an overlay of a million entries would take hours). What the engine writes
// keeps its members in insertion order, since that order is part of each document. Parsing never throws,
// refuses a document over its byte cap before reading it and a nesting deeper than 64 before any value
// inside it is built, and its messages are valid UTF-8 that name the byte offset.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::app {

// A document as the host sent it: objects sorted by member name.
using HostJson = nlohmann::json;
// A document the engine writes: members in insertion order.
using HostDocument = nlohmann::ordered_json;

// Deepest nesting of arrays and objects read; the top-level value is level 1.
inline constexpr std::size_t kMaxHostJsonDepth = 64;
// Largest dialog answer or translation submission: far above the largest legal one (a few texts of at
// most 255 bytes, or one line's translation), far below what would strain the engine thread.
inline constexpr std::size_t kMaxHostAnswerBytes = 1u << 20;

// The document, or the parser's message ("... at byte offset N", valid UTF-8). A text over `max_bytes`
// is refused unread.
[[nodiscard]] std::expected<HostJson, std::string> parse_host_json(std::string_view text,
                                                                   std::size_t max_bytes = kMaxHostAnswerBytes);

// The offset of the bracket that opens nesting level `limit` + 1, counting the brackets outside strings
// (the top-level value is level 1); none when the text never nests that deep. A scan without parsing:
// meaningful on text that is well formed up to that bracket.
[[nodiscard]] std::optional<std::size_t> json_nesting_past(std::string_view text, std::size_t limit);

// A JSON integer (no fraction, no exponent) that fits a signed 32-bit value.
[[nodiscard]] std::optional<std::int32_t> json_value_to_i32(const HostJson& value);
// A JSON integer from 0 to 2^64-1.
[[nodiscard]] std::optional<std::uint64_t> json_value_to_u64(const HostJson& value);

// The member `key` of an object, or null when `value` is not an object or has no such member.
[[nodiscard]] const HostJson* json_member(const HostJson& value, std::string_view key);
// The member's text when it is a string.
[[nodiscard]] std::optional<std::string_view> json_string_member(const HostJson& value, std::string_view key);

// Compact text; characters are written as UTF-8 with the standard escapes, and a stray byte that is not
// UTF-8 becomes U+FFFD, so the host always receives valid UTF-8.
[[nodiscard]] std::string dump_compact(const HostDocument& value);

}  // namespace quillmere::app
