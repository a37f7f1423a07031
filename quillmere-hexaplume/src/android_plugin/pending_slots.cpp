/*
 * Gives the two inspection slots a body that ignores its arguments, stores a message naming the
 * slot and returns -1. Both pass no instance, so the text lands in the plugin error.
 */
#include "quillmere-hexaplume/src/android_plugin/pending_slots.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

namespace quillmere::hexaplume::plugin::pending {
namespace {

constexpr std::int32_t kFailed = -1;

// Records that `slot` is missing where the host reads its errors; -1.
std::int32_t not_built(PluginInstance* instance, std::string_view slot) noexcept {
  // Formatting allocates and can throw; the exception is dropped so that the noexcept slot still
  // returns -1.
  try {
    const std::string message = fmt::format("Quillmere {} is not built yet", slot);
    if (instance)
      set_instance_error(*instance, message);
    else
      set_plugin_error(message);
  } catch (...) {
  }
  return kFailed;
}

}  // namespace

std::int32_t plugin_inspect_game(const char*, std::uintptr_t, char*, std::size_t) noexcept {
  return not_built(nullptr, "plugin_inspect_game");
}
std::int32_t plugin_inspect_saves(const std::uint8_t*, std::size_t, const char*, char*, std::size_t) noexcept {
  return not_built(nullptr, "plugin_inspect_saves");
}

}  // namespace quillmere::hexaplume::plugin::pending
