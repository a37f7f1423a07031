#include "quillmere-app/host/src/host_json.hpp"

#include <limits>
#include <utility>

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
      if (++depth > limit) return i;
    } else if ((c == '}' || c == ']') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

namespace {

// Builds the document through the library's own DOM builder, refuses a level past the limit at its
// opening bracket (before anything inside it is built), and keeps the first error's message instead of
// throwing it.
class LimitedSax {
public:
  using number_integer_t = HostJson::number_integer_t;
  using number_unsigned_t = HostJson::number_unsigned_t;
  using number_float_t = HostJson::number_float_t;
  using string_t = HostJson::string_t;
  using binary_t = HostJson::binary_t;

  LimitedSax(HostJson& result, std::size_t max_depth) : dom_(result, false), max_depth_(max_depth) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return enter() && dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t position, const std::string&, const Exception& ex) {
    if (!failed_) {
      failed_ = true;
      // The library quotes the bytes it stopped at, which need not be UTF-8.
      message_ = fmt::format("{} at byte offset {}", platform::text::utf8_lossy(ex.what()),
                             position == 0 ? 0 : position - 1);
    }
    return false;
  }

  [[nodiscard]] bool too_deep() const { return too_deep_; }
  [[nodiscard]] bool failed() const { return failed_ || too_deep_; }
  [[nodiscard]] std::string take_message() { return std::move(message_); }

private:
  bool enter() {
    if (++depth_ <= max_depth_) return true;
    too_deep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<HostJson> dom_;
  std::size_t max_depth_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
  bool failed_ = false;
  std::string message_;
};

}  // namespace

std::expected<HostJson, std::string> parse_host_json(std::string_view text, std::size_t max_bytes) {
  if (text.size() > max_bytes)
    return std::unexpected(fmt::format("document of {} bytes is larger than {} bytes", text.size(), max_bytes));
  HostJson result;
  LimitedSax sax(result, kMaxHostJsonDepth);
  const bool ok = HostJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (sax.too_deep())
    return std::unexpected(fmt::format("nesting deeper than {} levels at byte offset {}", kMaxHostJsonDepth,
                                       json_nesting_past(text, kMaxHostJsonDepth).value_or(0)));
  if (!ok || sax.failed()) {
    std::string message = sax.take_message();
    return std::unexpected(message.empty() ? std::string("parse error at byte offset 0") : std::move(message));
  }
  return result;
}

std::optional<std::int32_t> json_value_to_i32(const HostJson& value) {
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
  return std::string_view(member->get_ref<const std::string&>());
}

std::string dump_compact(const HostDocument& value) {
  return value.dump(-1, ' ', false, HostDocument::error_handler_t::replace);
}

}  // namespace quillmere::app
