/*
 * Answers three host queries about an instance: the session-state document with a readable
 * summary, the most relevant error text, and the current line with its sequence number. The
 * noexcept slots at the end turn a null instance or an exception into a fixed answer and leave the
 * engine reads to helpers, which go through fetch_export_text: ask for the size, then copy. Only
 * the current-line path changes the shared PluginState, where last_line and line_sequence move
 * together under state_lock.
 */
#include "quillmere-hexaplume/src/android_plugin/plugin_diagnostics.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/text/utf8.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/android_plugin/settings_json.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

constexpr std::int32_t kDiagnosticsFailed = -1;
// Kept apart from the plain failure so that the host can tell when a larger buffer is worth
// trying.
constexpr std::int32_t kDiagnosticsShortBuffer = -2;
// The export writes the speaker only when it fits in this much.
constexpr std::size_t kSpeakerBufferBytes = 1024;

// The document keeps the order of its members: the host sees them as the engine wrote them.
using OrderedJson = nlohmann::ordered_json;

// The size counts the closing NUL and saturates instead of overflowing: a length of 5 gives 6,
// while a length of INT32_MAX or more gives INT32_MAX.
std::int32_t needed_size(std::size_t length) {
  return length >= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())
             ? std::numeric_limits<std::int32_t>::max()
             : static_cast<std::int32_t>(length + 1);
}

// The summary a person reads first: the engine's one line while it runs, else why it stopped.
std::string diagnostics_summary(const OrderedJson& document, const std::function<std::string()>& one_line) {
  // A missing member or one of the wrong type falls through to the fault context. The is_string
  // test has to come before get_ref, which throws on any other type.
  const auto capture = document.find("capture");
  if (capture != document.end() && capture->is_object()) {
    const auto status = capture->find("status");
    if (status != capture->end() && status->is_string() &&
        (status->get_ref<const std::string&>() == "paused" || status->get_ref<const std::string&>() == "ok"))
      return one_line();
  }
  const auto fault = document.find("faultContext");
  if (fault == document.end() || !fault->is_object()) return {};
  const auto message = fault->find("lastErrorMessage");
  return message != fault->end() && message->is_string() ? message->get<std::string>() : std::string();
}

// A failed export becomes an empty text, which is no JSON object, so the host still gets a
// document with an empty summary. The second export sits in the callback and is therefore asked
// only when the capture status calls for it.
std::string diagnostics_document(PluginInstance& instance) {
  SessionHandle* handle = instance.session.get();
  const std::string text =
      fetch_export_text([&](char* dst, std::size_t len) { return hxmvk_diagnostics_json(handle, 1, dst, len); })
          .value_or(std::string());
  return diagnostics_with_summary(text, [&] {
    return fetch_export_text([&](char* dst, std::size_t len) { return hxmvk_diagnostics(handle, dst, len); })
        .value_or(std::string());
  });
}

std::int32_t diagnostics(PluginInstance& instance, char* out, std::size_t out_len) {
  const std::string document = diagnostics_document(instance);
  // Nothing is written when the text and its NUL do not both fit: a document of 100 bytes needs
  // out_len of at least 101, and the call then returns 101.
  if (!out || out_len <= document.size()) return kDiagnosticsShortBuffer;
  std::memcpy(out, document.data(), document.size());
  out[document.size()] = '\0';
  return needed_size(document.size());
}

void clear_output(char* out, std::size_t len) {
  if (out && len != 0) out[0] = '\0';
}

// Copies the longest prefix that fits with its NUL and ends between two characters.
void copy_cut(const std::string& text, char* out, std::size_t len) {
  if (!out || len == 0) return;
  const std::size_t count = platform::text::utf8_prefix_length(text, len - 1);
  std::memcpy(out, text.data(), count);
  out[count] = '\0';
}

// Returns the engine's own last answer, not the number of bytes copied, so a text cut to fit a
// small host buffer does not change the result.
std::int32_t current_line(PluginInstance& instance, std::uint64_t* sequence_out, char* speaker_out,
                          std::size_t speaker_len, char* text_out, std::size_t text_len) {
  SessionHandle* handle = instance.session.get();
  std::vector<char> speaker_buffer(kSpeakerBufferBytes, '\0');
  std::int32_t answer = 0;
  const std::optional<std::string> text = fetch_export_text(
      [&](char* dst, std::size_t len) {
        // The sizing call passes no buffer and leaves the speaker out as well. Speaker and text
        // are thus filled by the same engine call and belong to the same line.
        char* speaker = dst ? speaker_buffer.data() : nullptr;
        return hxmvk_current_line(handle, speaker, speaker ? speaker_buffer.size() : 0, dst, len);
      },
      &answer);
  // Without a text last_line stays as it was, so the same line coming back after a gap does not
  // raise the sequence. sequence_out is left untouched.
  if (!text) return 0;
  const std::string speaker =
      platform::text::utf8_lossy(std::string_view(speaker_buffer.data(), ::strnlen(speaker_buffer.data(), kSpeakerBufferBytes)));

  std::uint64_t sequence = 0;
  {
    std::lock_guard lock(instance.state_lock);
    PluginState& state = instance.state;
    // Compare, store and read share one lock, so each caller gets the number that belongs to its
    // own text. With last_line "A" at sequence 7, reading A, B, B gives 7, 8, 8. At the largest
    // value the counter stays put rather than wrapping to 0.
    if (*text != state.last_line) {
      state.last_line = *text;
      if (state.line_sequence != std::numeric_limits<std::uint64_t>::max()) ++state.line_sequence;
    }
    sequence = state.line_sequence;
  }
  if (sequence_out) *sequence_out = sequence;
  copy_cut(speaker, speaker_out, speaker_len);
  copy_cut(*text, text_out, text_len);
  return answer;
}

}  // namespace

std::string diagnostics_with_summary(std::string_view document_text, const std::function<std::string()>& one_line) {
  std::optional<OrderedJson> document = parse_json_object<OrderedJson>(document_text);
  if (!document) return OrderedJson{{"diagnostics", ""}}.dump();
  const std::string summary = diagnostics_summary(*document, one_line);
  // A member already named so keeps its place; otherwise the summary comes last.
  (*document)["diagnostics"] = summary;
  // The default error handler throws on invalid UTF-8; replacing bad bytes keeps one of them from
  // costing the whole document.
  return document->dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::int32_t plugin_diagnostics(PluginInstance* instance, char* out, std::size_t out_len) noexcept {
  try {
    if (!instance) return kDiagnosticsFailed;
    return diagnostics(*instance, out, out_len);
  } catch (...) {
    return kDiagnosticsFailed;
  }
}

const char* plugin_last_error(PluginInstance* instance) noexcept {
  try {
    // Per thread, so the pointer stays valid until this thread asks again and no two threads share it.
    thread_local std::string returned;
    // The instance's own error comes first, or the plugin-wide one when there is no instance. The
    // thread's last error is taken only when that text is empty.
    std::string text = instance ? instance_error(*instance) : plugin_error();
    if (text.empty()) text = take_thread_last_error();
    // A NUL inside the text would end the C string early and hide the rest of the message.
    std::erase(text, '\0');
    platform::text::make_valid_utf8(text);
    returned = std::move(text);
    return returned.c_str();
  } catch (...) {
    return "";
  }
}

std::int32_t plugin_current_line(PluginInstance* instance, std::uint64_t* sequence, char* speaker,
                                 std::size_t speaker_len, char* text, std::size_t text_len) noexcept {
  try {
    // Both buffers are emptied before anything can fail, so after an error or a missing line the
    // host does not read the text of an earlier call.
    clear_output(speaker, speaker_len);
    clear_output(text, text_len);
    if (!instance) return kDiagnosticsFailed;
    return current_line(*instance, sequence, speaker, speaker_len, text, text_len);
  } catch (...) {
    return kDiagnosticsFailed;
  }
}

}  // namespace quillmere::hexaplume::plugin
