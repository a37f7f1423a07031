#pragma once
// The read slots: the session-state document with a readable summary, the most relevant error text and
// the current line with a per-instance sequence that moves only when the text changes. Host threads;
// only plugin_diagnostics waits for the engine.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/utf8.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

// Reads a text from an export that answers its needed size (length plus one) and copies only when the
// buffer fits: `call(buffer, size)` is asked once without a buffer, once with one of the needed size and,
// when the text grew in between, once more with the larger size. None when an answer is below 2 or the
// text still does not fit; otherwise the bytes up to the first NUL, invalid UTF-8 replaced. `last_answer`
// (may be null) receives the export's last answer.
template <typename Call>
[[nodiscard]] std::optional<std::string> fetch_export_text(Call&& call, std::int32_t* last_answer = nullptr) {
  const std::int32_t needed = call(nullptr, 0);
  if (last_answer) *last_answer = needed;
  if (needed < 2) return std::nullopt;
  std::vector<char> buffer(static_cast<std::size_t>(needed), '\0');
  std::int32_t answer = call(buffer.data(), buffer.size());
  if (answer >= 2 && static_cast<std::size_t>(answer) > buffer.size()) {
    buffer.assign(static_cast<std::size_t>(answer), '\0');
    answer = call(buffer.data(), buffer.size());
  }
  if (last_answer) *last_answer = answer;
  if (answer < 2 || buffer.size() < static_cast<std::size_t>(answer)) return std::nullopt;
  const std::size_t end = std::string_view(buffer.data(), buffer.size()).find('\0');
  return platform::text::utf8_lossy(std::string_view(buffer.data(), end == std::string_view::npos ? buffer.size() : end));
}

// The session-state document `document_text` with the member "diagnostics" holding a summary: the text
// of `one_line` (asked only then) while the capture status is "paused" or "ok", else the fault context's
// "lastErrorMessage". Compact JSON, members in their order; {"diagnostics":""} when the text is no
// JSON object.
[[nodiscard]] std::string diagnostics_with_summary(std::string_view document_text,
                                                   const std::function<std::string()>& one_line);

std::int32_t plugin_diagnostics(PluginInstance* instance, char* out, std::size_t out_len) noexcept;
const char* plugin_last_error(PluginInstance* instance) noexcept;
std::int32_t plugin_current_line(PluginInstance* instance, std::uint64_t* sequence, char* speaker,
                                 std::size_t speaker_len, char* text, std::size_t text_len) noexcept;

}  // namespace quillmere::hexaplume::plugin
