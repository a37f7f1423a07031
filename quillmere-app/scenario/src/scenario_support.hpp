#pragma once
// What the scenario player's executors share: their log target, their debug lines (written only while the
// runtime's debug ring is on) and the archive name an entry is reported under. Engine thread only.

#include <string>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

inline constexpr const char* kScenarioPlaybackTarget = "quillmere_app";

template <typename... Args>
void scenario_debug_line(RuntimeState& runtime, fmt::format_string<Args...> format, Args&&... args) {
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format(format, std::forward<Args>(args)...));
}

// The file name of the entry's archive; "<unknown>" when it has none or it is not UTF-8.
[[nodiscard]] inline std::string scenario_archive_name(const archive::ResourceEntry& entry) {
  std::string name = entry.archive_path.filename().string();
  if (name.empty() || !archive::is_valid_utf8(name)) return "<unknown>";
  return name;
}

}  // namespace quillmere::app
