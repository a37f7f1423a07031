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
#include <utility>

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

// Hands `text` to `events`, a handler of the parser's event interface (null, boolean, number_integer,
// number_unsigned, number_float, string, binary, start_object, key, end_object, start_array, end_array,
// each returning whether to go on; strings and keys may be moved from), under the limits and with the
// messages of parse_host_json. For a reader that keeps only part of a document: nothing else is built.
// A handler that stops the parser (returns false) without a limit being passed gets "parse error at
// byte offset 0".
template <typename Events>
[[nodiscard]] std::expected<void, std::string> read_host_json(std::string_view text, std::size_t max_bytes,
                                                              Events& events);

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

// --- read_host_json's parts ---
namespace host_json_detail {

[[nodiscard]] std::string size_message(std::size_t size, std::size_t max_bytes);
[[nodiscard]] std::string depth_message(std::string_view text);
[[nodiscard]] std::string parser_message(std::string_view what, std::size_t position);

// Passes each event on to `Events`, refuses a level past the limit at its opening bracket (before
// anything inside it reaches the handler), and keeps the first error's message instead of throwing it.
template <typename Events>
class LimitedEvents {
public:
  using number_integer_t = HostJson::number_integer_t;
  using number_unsigned_t = HostJson::number_unsigned_t;
  using number_float_t = HostJson::number_float_t;
  using string_t = HostJson::string_t;
  using binary_t = HostJson::binary_t;

  explicit LimitedEvents(Events& events) : events_(events) {}

  bool null() { return events_.null(); }
  bool boolean(bool v) { return events_.boolean(v); }
  bool number_integer(number_integer_t v) { return events_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return events_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return events_.number_float(v, s); }
  bool string(string_t& v) { return events_.string(v); }
  bool binary(binary_t& v) { return events_.binary(v); }
  bool start_object(std::size_t n) { return enter() && events_.start_object(n); }
  bool key(string_t& v) { return events_.key(v); }
  bool end_object() {
    --depth_;
    return events_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && events_.start_array(n); }
  bool end_array() {
    --depth_;
    return events_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (message_.empty()) message_ = parser_message(ex.what(), position);
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] std::string take_message() { return std::move(message_); }

private:
  bool enter() {
    if (++depth_ <= kMaxHostJsonDepth) return true;
    too_deep_ = true;
    return false;
  }

  Events& events_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  std::string message_;
};

}  // namespace host_json_detail

template <typename Events>
std::expected<void, std::string> read_host_json(std::string_view text, std::size_t max_bytes, Events& events) {
  if (text.size() > max_bytes) return std::unexpected(host_json_detail::size_message(text.size(), max_bytes));
  host_json_detail::LimitedEvents<Events> limited(events);
  const bool ok =
      HostJson::sax_parse(text.begin(), text.end(), &limited, nlohmann::detail::input_format_t::json, true);
  if (limited.too_deep()) return std::unexpected(host_json_detail::depth_message(text));
  if (ok) return {};
  std::string message = limited.take_message();
  return std::unexpected(message.empty() ? std::string("parse error at byte offset 0") : std::move(message));
}

}  // namespace quillmere::app
