/*
 * Turns the host's JSON text into a value tree, reads typed values out of it and writes the
 * engine's documents as text. Parsing goes through read_host_json, which applies the size and
 * depth limits and takes its error texts from the message helpers here. The typed readers answer a
 * wrong type or range with an empty result, so a caller need not check types first.
 */
#include "quillmere-app/host/src/host_json.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quillmere::app {

std::optional<std::size_t> json_nesting_past(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{' || c == '[') {
      // With a limit of 2, "[[[" returns 2, the offset of the third bracket.
      if (++depth > limit) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      // The depth test above keeps a stray closing bracket from wrapping the unsigned counter.
      --depth;
    }
  }
  return std::nullopt;
}

namespace host_json_detail {

std::string size_message(std::size_t size, std::size_t max_bytes) {
  return fmt::format("document of {} bytes is larger than {} bytes", size, max_bytes);
}

std::string depth_message(std::string_view text) {
  // Parser events carry no position for an opening bracket, so the text is scanned again to find
  // the offset.
  return fmt::format("nesting deeper than {} levels at byte offset {}", kMaxHostJsonDepth,
                     json_nesting_past(text, kMaxHostJsonDepth).value_or(0));
}

std::string parser_message(std::string_view what, std::size_t position) {
  // The library quotes the bytes it stopped at, which need not be UTF-8.
  return fmt::format("{} at byte offset {}", platform::text::utf8_lossy(what), position == 0 ? 0 : position - 1);
}

}  // namespace host_json_detail

std::expected<HostJson, std::string> parse_host_json(std::string_view text, std::size_t max_bytes) {
  HostJson result;
  nlohmann::detail::json_sax_dom_parser<HostJson> builder(result, false);
  // The builder fills `result` by reference; on failure the partly built value is dropped and just
  // the message goes back.
  if (auto read = read_host_json(text, max_bytes, builder); !read) return std::unexpected(std::move(read).error());
  return result;
}

std::optional<std::int32_t> json_value_to_i32(const HostJson& value) {
  // Unsigned must be tested first, because the library also reports unsigned values as integers
  // and a large one read as signed would turn negative. 2147483648 is refused here.
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
      return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> json_value_to_u64(const HostJson& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    const auto v = value.get<std::int64_t>();
    // Without this test -1 would wrap to 2^64-1.
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

const HostJson* json_member(const HostJson& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}

std::optional<std::string_view> json_string_member(const HostJson& value, std::string_view key) {
  const HostJson* member = json_member(value, key);
  if (member == nullptr || !member->is_string()) return std::nullopt;
  // The view points into `value`, so it must not outlive the document or a change to that member.
  return std::string_view(member->get_ref<const std::string&>());
}

std::string dump_compact(const HostDocument& value) {
  // An indent of -1 keeps the text on one line; the library's default error handler would throw on
  // invalid UTF-8.
  return value.dump(-1, ' ', false, HostDocument::error_handler_t::replace);
}

}  // namespace quillmere::app
