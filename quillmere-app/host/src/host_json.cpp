#include "quillmere-app/host/src/host_json.hpp"

#include <limits>
#include <utility>

namespace quillmere::app {
namespace {

// Builds the document through the library's own DOM builder and keeps the first error's message
// instead of throwing it.
class MessageKeepingSax {
public:
  using number_integer_t = HostJson::number_integer_t;
  using number_unsigned_t = HostJson::number_unsigned_t;
  using number_float_t = HostJson::number_float_t;
  using string_t = HostJson::string_t;
  using binary_t = HostJson::binary_t;

  explicit MessageKeepingSax(HostJson& result) : dom_(result, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(number_float_t v, const string_t& s) { return dom_.number_float(v, s); }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    if (message.empty()) message = ex.what();
    return false;
  }

  std::string message;

private:
  nlohmann::detail::json_sax_dom_parser<HostJson> dom_;
};

}  // namespace

std::expected<HostJson, std::string> parse_host_json(std::string_view text) {
  HostJson result;
  MessageKeepingSax sax(result);
  const bool ok = HostJson::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
  if (!ok || !sax.message.empty()) return std::unexpected(sax.message.empty() ? "parse error" : sax.message);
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

std::string dump_compact(const HostJson& value) {
  return value.dump(-1, ' ', false, HostJson::error_handler_t::replace);
}

}  // namespace quillmere::app
