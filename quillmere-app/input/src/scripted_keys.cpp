/*
 * Turns the key names of an input script into Windows virtual key codes and wraps such a code in a
 * key-down or key-up record. A single character is computed, a longer name is looked up in a small
 * table by linear search, and a name that neither step knows ends as a logged warning instead of a
 * record.
 */
#include "quillmere-app/input/src/scripted_keys.hpp"

#include <string>
#include <utility>

#include "platform/log/log.hpp"
#include "quillmere-app/input/src/input_routing.hpp"

namespace quillmere::app {
namespace {

constexpr std::pair<std::string_view, std::int32_t> kScriptedKeyNames[] = {
    {"up", 38},     {"arrowup", 38},    {"down", 40},  {"arrowdown", 40}, {"left", 37},   {"arrowleft", 37},
    {"right", 39},  {"arrowright", 39}, {"enter", 13}, {"return", 13},    {"pageup", 33}, {"pagedown", 34},
    {"esc", 27},    {"escape", 27},     {"tab", 9},    {"ctrl", 17},      {"control", 17}, {"shift", 16},
    {"space", 32},
};

}  // namespace

std::optional<std::int32_t> headless_key_to_vk(std::string_view name) {
  if (name.size() == 1) {
    const char c = name.front();
    if (c >= '0' && c <= '9') return c;
    // A letter's virtual key code is its upper-case ASCII code: "c" (99) gives 99 - 97 + 65 = 67.
    if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
    return std::nullopt;
  }
  for (const auto& [key, code] : kScriptedKeyNames)
    if (key == name) return code;
  return std::nullopt;
}

std::optional<RuntimeInputRecord> scripted_key_record(std::string_view name, bool down) {
  const std::optional<std::int32_t> code = headless_key_to_vk(name);
  if (!code) {
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"key", std::string(name)}),
                  "{}", kUnsupportedHeadlessKey);
    return std::nullopt;
  }
  return RuntimeInputRecord{down ? kInputKeyDown : kInputKeyUp, {static_cast<std::uint32_t>(*code), 0, 0}};
}

}  // namespace quillmere::app
