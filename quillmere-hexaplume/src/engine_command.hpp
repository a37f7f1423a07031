#pragma once
// The messages from the exports to the engine thread, each with the one-shot reply channel of the
// export that waits for it. All commands and replies own their texts.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "platform/sync/oneshot.hpp"
#include "quillmere-hexaplume/src/session_runtime.hpp"
#include "quillmere-hexaplume/src/status.hpp"

namespace quillmere::hexaplume {

using StatusReply = std::expected<void, CommandFailure>;
using StatusReplySender = platform::sync::OneShotSender<StatusReply>;

namespace command {

struct Input {
  HostInput input;
};
struct Step {
  std::uint64_t host_clock_ns = 0;
  StatusReplySender reply;
};
struct SetPaused {
  std::int32_t paused = 0;
};
struct RequestClose {
  StatusReplySender reply;
};
struct CompleteRequest {
  std::uint64_t id = 0;
  std::int32_t status = 0;
  std::optional<std::string> answer;
  StatusReplySender reply;
};
struct RequestPayload {
  std::uint64_t id = 0;
  platform::sync::OneShotSender<std::optional<std::string>> reply;
};
struct AddFontDir {
  std::string folder;
};
struct SetCustomFont {
  std::optional<std::string> path;
  std::int32_t face_index = 0;
  StatusReplySender reply;
};
struct SetCustomFontPolicy {
  std::uint8_t policy = 0;
};
struct SetTranslationFont {
  std::optional<std::string> path;
  std::int32_t face_index = 0;
  StatusReplySender reply;
};
struct SetTargetLanguage {
  std::optional<std::string> language;
};
struct LoadTranslationOverlay {
  std::string path;
  platform::sync::OneShotSender<std::expected<std::uint64_t, CommandFailure>> reply;
};
struct ConfigureTranslation {
  TranslationSwitches switches;
  StatusReplySender reply;
};
struct SubmitTranslation {
  std::string json;
  StatusReplySender reply;
};
struct Diagnostics {
  platform::sync::OneShotSender<std::string> reply;
};
struct DiagnosticsJson {
  bool redacted = false;
  platform::sync::OneShotSender<std::string> reply;
};
struct Barrier {
  platform::sync::OneShotSender<std::monostate> reply;
};
struct Shutdown {};

}  // namespace command

using EngineCommand =
    std::variant<command::Input, command::Step, command::SetPaused, command::RequestClose,
                 command::CompleteRequest, command::RequestPayload, command::AddFontDir, command::SetCustomFont,
                 command::SetCustomFontPolicy, command::SetTranslationFont, command::SetTargetLanguage,
                 command::LoadTranslationOverlay, command::ConfigureTranslation, command::SubmitTranslation,
                 command::Diagnostics, command::DiagnosticsJson, command::Barrier, command::Shutdown>;

// The translation switches from the translation export's two flags: the export's first flag is
// `dynamic`, its second `enabled` (non-zero is true). The one place that order is decided.
[[nodiscard]] inline TranslationSwitches translation_switches_from_export(std::int32_t first, std::int32_t second,
                                                                          std::uint64_t generation) {
  return TranslationSwitches{.dynamic = first != 0, .enabled = second != 0, .generation = generation};
}

}  // namespace quillmere::hexaplume
