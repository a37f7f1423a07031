#pragma once
// The short name that labels a native-call instruction in decoded programs and listings.

#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::script {

// The short name of (group byte, call number), or nothing when the call has none. Static text.
[[nodiscard]] std::optional<std::string_view> native_label(std::uint8_t group, std::uint8_t number);

}  // namespace quillmere::script
