#pragma once
// The key names of scripted input steps (unattended runs): each names one Windows virtual key, and a step
// routes a key-down record and later a key-up record with it. headless_key_to_vk is a pure lookup that any
// thread may call (the headless host resolves its input scripts with it); scripted_key_record logs.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// What a name without a key is told.
inline constexpr std::string_view kUnsupportedHeadlessKey = "unsupported headless input key";

// Matched exactly: one of "0".."9" (48..57) or "a".."z" (65..90, their upper-case codes), or a named key
// ("up", "arrowright", "enter", "esc", ...). Any other name, upper-case letters included, has no code.
[[nodiscard]] std::optional<std::int32_t> headless_key_to_vk(std::string_view name);

// The record of a scripted key step: a key-down (or key-up) record of the named key; none, traced as
// kUnsupportedHeadlessKey, for a name without a code.
[[nodiscard]] std::optional<RuntimeInputRecord> scripted_key_record(std::string_view name, bool down);

}  // namespace quillmere::app
