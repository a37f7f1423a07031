#pragma once
// The engine's requests to the host, as the plugin shows them: every host request message and dialog
// request is queued (at most 32 per instance), split into simple prompts (alert, confirm, text prompt,
// choice) and shown one prompt at a time as a "host_request" event; the host's answers are gathered and
// complete the engine's request with one number or one JSON answer. Only the front request is shown.
//
// The queue lives in the instance's state and is changed only under the state lock; the engine and the
// host's event callback are called only after the lock is released, so a callback may answer at once.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin {

enum class PromptKind : std::uint8_t { Alert = 0, Confirm = 1, Prompt = 2, Choice = 3 };

struct RequestPrompt {
  PromptKind kind = PromptKind::Alert;
  std::string answer_key;  // choice only: "index", "month" or "day"
  std::string title;
  std::string message;
  std::string initial;                    // prompt only
  std::optional<std::uint64_t> max_bytes;  // prompt only; shown to the host, not enforced
  std::vector<std::string> options;       // choice only
};

struct ChoiceAnswer {
  std::string key;
  std::uint64_t index = 0;
};

inline constexpr std::int32_t kOriginHostMessage = 2;
inline constexpr std::int32_t kOriginDialog = 5;

// One queued engine request.
struct PendingRequest {
  std::vector<RequestPrompt> prompts;  // never empty
  std::vector<std::string> text_answers;
  std::vector<ChoiceAnswer> choice_answers;
  std::uint64_t engine_id = 0;
  std::uint64_t serial = 0;  // the "request_id" the host sees; new for every prompt
  std::int32_t origin = kOriginHostMessage;
  bool month_answered = false;
};

// The answer that declines or refuses a dialog request.
inline constexpr std::string_view kRefusal = R"({"accepted":false})";

inline constexpr std::array<std::string_view, 12> kMonthNames = {
    "January", "February", "March", "April", "May", "June", "July", "August", "September", "October",
    "November", "December"};

// The prompts of an engine dialog request document; none when the document is unusable (no JSON, a type
// not listed, missing or malformed members, wrong counts), which refuses the request.
[[nodiscard]] std::optional<std::vector<RequestPrompt>> prompts_for_dialog(std::string_view document);

// The prompt the host answers next: the next unanswered one, the day choice once a month is chosen and
// every listed prompt is answered, or none when the request is complete.
[[nodiscard]] std::optional<RequestPrompt> current_prompt(const PendingRequest& request);

// The compact "host_request" document of one prompt.
[[nodiscard]] std::string host_request_json(std::uint64_t serial, const RequestPrompt& prompt);

// {"accepted":true,"texts":[...], then one member per choice answer named by its key}.
[[nodiscard]] std::string final_answer_json(const PendingRequest& request);

// The boolean member "confirmed" of an answer that is a JSON object; `fallback` otherwise.
[[nodiscard]] bool answer_confirmed(const std::optional<std::string>& answer, bool fallback);

// --- queueing, from the tick (host thread; takes the state lock itself) ---

// An engine event of kind 2: a notice to acknowledge (value 0 or below) or a yes/no question.
void queue_host_message(PluginInstance& instance, std::uint64_t engine_id, std::int32_t value, std::string text);
// An engine event of kind 5: the request document is fetched from the session and split into prompts.
void queue_dialog_request(PluginInstance& instance, std::uint64_t engine_id);

// --- slots ---

std::int32_t plugin_answer_request(PluginInstance* instance, std::uint64_t request_id, std::int32_t value,
                                   const char* answer) noexcept;
// Refuses everything queued (dialogs with the refusal, messages with 0), then asks the engine to close.
void plugin_request_close(PluginInstance* instance) noexcept;

}  // namespace quillmere::hexaplume::plugin
