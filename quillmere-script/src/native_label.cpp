#include "quillmere-script/src/native_label.hpp"

namespace quillmere::script {

// INTERIM until the native-call tables land on main: no call is named yet, so decoded native-call
// instructions carry no known_call. Replace the body by the tables' short-name lookup.
std::optional<std::string_view> native_label(std::uint8_t, std::uint8_t) { return std::nullopt; }

}  // namespace quillmere::script
