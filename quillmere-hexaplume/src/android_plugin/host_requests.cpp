/*
 * Turns engine requests into queued prompts and the host's replies into engine answers. A message
 * or dialog becomes a `PendingRequest`, and `enqueue` gives it a serial and shows it if nothing
 * was waiting. A reply must carry the front request's serial; `answer_front` then records it and
 * either puts the request back with its next prompt or produces the final answer. `current_prompt`
 * finds the position from the number of answers gathered so far, so answers must be added in
 * prompt order. Closing empties the queue and refuses what was in it.
 */
#include "quillmere-hexaplume/src/android_plugin/host_requests.hpp"

#include <algorithm>
#include <deque>
#include <expected>
#include <limits>
#include <mutex>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-hexaplume/src/android_plugin/host_callbacks.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

using app::HostDocument;
using app::HostJson;

constexpr const char kHostRequestEvent[] = "host_request";
constexpr std::int32_t kFailed = -1;

// The "kind" member of each prompt kind, in the order of `PromptKind`.
constexpr std::array<const char*, 4> kPromptKindNames = {"alert", "confirm", "prompt", "choice"};

// Request documents larger than this are not fetched: the request is refused.
constexpr std::int32_t kMaxRequestDocumentBytes = 16 * 1024 * 1024;

// Byte limits of text prompts as the host is told them.
constexpr std::uint64_t kDateEntryBytes = 10;
constexpr std::uint64_t kMaxPromptBytes = 4096;
// A select dialog with more options than this is refused as a whole, not shortened.
constexpr std::size_t kMaxSelectOptions = 256;
constexpr std::int64_t kMaxSegments = 16;

// February keeps 29 days: the year is free text the plugin cannot judge, and the engine checks the date.
constexpr std::array<std::uint64_t, 12> kDaysInMonth = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// A member of the kind `is_kind` accepts; null when `object` is no object, the member is absent or of
// another kind (which counts as absent).
template <typename IsKind>
const HostJson* member(const HostJson& object, const char* key, IsKind is_kind) {
  const HostJson* value = app::json_member(object, key);
  return value && is_kind(*value) ? value : nullptr;
}

std::string string_or_empty(const HostJson& object, const char* key) {
  return std::string(app::json_string_member(object, key).value_or(std::string_view()));
}

// A member that is a JSON integer (signed or unsigned), as a signed number; none otherwise. Unsigned
// values beyond the signed range count as the largest one, which every bound here lowers anyway.
std::optional<std::int64_t> integer_member(const HostJson& object, const char* key) {
  const HostJson* value = member(object, key, [](const HostJson& v) { return v.is_number_integer(); });
  if (!value) return std::nullopt;
  // `is_number_integer` is true for unsigned values too, so they are split off here. Read directly
  // as signed, 2^64-1 would become -1 and pass for a negative number.
  if (value->is_number_unsigned())
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value->get<std::uint64_t>(), std::numeric_limits<std::int64_t>::max()));
  return value->get<std::int64_t>();
}

// The byte limit a non-negative integer "max_bytes" gives a prompt: 0 raised to 1, 4096 at most.
std::optional<std::uint64_t> byte_limit(const HostJson& object) {
  const std::optional<std::int64_t> bytes = integer_member(object, "max_bytes");
  // A missing or negative limit means no limit at all, and `host_request_json` then leaves
  // "max_bytes" out.
  if (!bytes || *bytes < 0) return std::nullopt;
  return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(*bytes), 1, kMaxPromptBytes);
}

const HostJson* array_member(const HostJson& object, const char* key) {
  return member(object, key, [](const HostJson& v) { return v.is_array(); });
}

// The texts of a JSON array; none when one element is not a string.
std::optional<std::vector<std::string>> json_string_list(const HostJson& array) {
  std::vector<std::string> texts;
  texts.reserve(array.size());
  for (const HostJson& element : array) {
    // One bad element spoils the whole list. Skipping it would move the later texts up, and a
    // chosen index would no longer match the position in the engine's document.
    if (!element.is_string()) return std::nullopt;
    texts.push_back(element.get<std::string>());
  }
  return texts;
}

// `answer_key` stays empty for text prompts: their answers are told apart by their position in
// "texts".
RequestPrompt text_prompt(std::string title, std::string message, std::string initial,
                          std::optional<std::uint64_t> max_bytes) {
  RequestPrompt prompt;
  prompt.kind = PromptKind::Prompt;
  prompt.title = std::move(title);
  prompt.message = std::move(message);
  prompt.initial = std::move(initial);
  prompt.max_bytes = max_bytes;
  return prompt;
}

// `key` becomes the name of the member that carries the chosen index in the final answer.
RequestPrompt choice_prompt(std::string key, std::string title, std::string message, std::vector<std::string> options) {
  RequestPrompt prompt;
  prompt.kind = PromptKind::Choice;
  prompt.answer_key = std::move(key);
  prompt.title = std::move(title);
  prompt.message = std::move(message);
  prompt.options = std::move(options);
  return prompt;
}

// Needs exactly four string fields, which become "Entry 1/4" to "Entry 4/4", followed by the month
// choice. The day choice is not listed here because its length depends on the month picked;
// `current_prompt` builds it after these five are answered.
std::optional<std::vector<RequestPrompt>> date_prompts(const HostJson& dialog) {
  const HostJson* fields = array_member(dialog, "fields");
  if (!fields || fields->size() != 4) return std::nullopt;
  const std::optional<std::vector<std::string>> entries = json_string_list(*fields);
  if (!entries) return std::nullopt;
  std::vector<RequestPrompt> prompts;
  for (std::size_t i = 0; i < entries->size(); ++i)
    prompts.push_back(text_prompt("", fmt::format("Entry {}/4", i + 1), (*entries)[i], kDateEntryBytes));
  prompts.push_back(choice_prompt("month", "", "Month", std::vector<std::string>(kMonthNames.begin(), kMonthNames.end())));
  return prompts;
}

std::optional<std::vector<RequestPrompt>> input_prompts(const HostJson& dialog, const std::string& title) {
  const HostJson* fields = array_member(dialog, "fields");
  if (!fields || fields->empty() || fields->size() > 2) return std::nullopt;
  std::vector<RequestPrompt> prompts;
  for (const HostJson& field : *fields) {
    std::string label = string_or_empty(field, "label");
    // The dialog's title wins. Without one, a labelled field gets an empty title, since its label
    // is already the message, and a field with neither gets the stock title. This has to be
    // settled before `label` is moved away below.
    std::string prompt_title = !title.empty() ? title : label.empty() ? "Text Input Requested" : "";
    prompts.push_back(text_prompt(std::move(prompt_title), std::move(label), string_or_empty(field, "initial"),
                                  byte_limit(field)));
  }
  return prompts;
}

// Gives a single choice with the key "index", so picking the third option ends as "index":2 beside
// an empty "texts" list.
std::optional<std::vector<RequestPrompt>> select_prompts(const HostJson& dialog, const std::string& title,
                                                         const std::string& prompt) {
  const HostJson* options = array_member(dialog, "options");
  if (!options || options->empty() || options->size() > kMaxSelectOptions) return std::nullopt;
  std::optional<std::vector<std::string>> texts = json_string_list(*options);
  if (!texts) return std::nullopt;
  return std::vector<RequestPrompt>{choice_prompt("index", title, prompt, std::move(*texts))};
}

std::optional<std::vector<RequestPrompt>> segmented_prompts(const HostJson& dialog, const std::string& title,
                                                            const std::string& prompt) {
  const std::optional<std::int64_t> segments = integer_member(dialog, "segments");
  // The count is checked before the loop, so a document cannot ask for an unbounded number of
  // prompts.
  if (!segments || *segments < 1 || *segments > kMaxSegments) return std::nullopt;
  // The limit holds for each segment by itself, not for their sum.
  const std::optional<std::uint64_t> limit = byte_limit(dialog);
  std::vector<RequestPrompt> prompts;
  for (std::int64_t i = 1; i <= *segments; ++i) {
    // With three segments the prompt "Code" is shown as "Code (1/3)", "Code (2/3)" and "Code
    // (3/3)"; a single segment keeps the plain prompt.
    std::string message = *segments == 1 ? prompt : fmt::format("{} ({}/{})", prompt, i, *segments);
    prompts.push_back(text_prompt(title, std::move(message), "", limit));
  }
  return prompts;
}

// The text a text prompt's answer carries.
std::string prompt_answer_text(const std::optional<std::string>& answer) {
  // The host may send bare text, a JSON string or an object. Text that is no JSON is taken as it
  // stands, "\"abc\"" is unwrapped to abc, and other JSON such as 42 or [1] is kept as the text it
  // was written in.
  if (!answer) return {};
  const std::expected<HostJson, std::string> value = app::parse_host_json(*answer);
  if (!value) return without_nul(*answer);
  if (value->is_string()) return without_nul(value->get<std::string>());
  if (!value->is_object()) return without_nul(*answer);
  // The first of these keys that is present decides, even with a value of the wrong kind:
  // {"text":5,"value":"x"} gives an empty text, not x.
  for (const char* key : {"text", "value", "input"}) {
    const auto it = value->find(key);
    if (it == value->end()) continue;
    return it->is_string() ? without_nul(it->get<std::string>()) : std::string();
  }
  return {};
}

// The index a choice's answer picks: the answer object's integer "index" when it has one, else `value`.
// None declines.
std::optional<std::uint64_t> choice_answer_index(const std::optional<std::string>& answer, std::int32_t value) {
  if (answer) {
    const std::expected<HostJson, std::string> parsed = app::parse_host_json(*answer);
    if (parsed && parsed->is_object()) {
      const auto it = parsed->find("index");
      // Unsigned is tested first because `is_number_integer` holds for both kinds.
      if (it != parsed->end() && it->is_number_unsigned()) {
        const std::uint64_t index = it->get<std::uint64_t>();
        // An index of 2^63 or more is passed over, and `value` decides instead.
        if (index < (std::uint64_t{1} << 63)) return index;
      } else if (it != parsed->end() && it->is_number_integer()) {
        const std::int64_t index = it->get<std::int64_t>();
        // A negative index declines even when `value` itself names a valid option.
        if (index < 0) return std::nullopt;
        return static_cast<std::uint64_t>(index);
      }
    }
  }
  // The caller has already turned a negative `value` into a decline, so this cast cannot wrap.
  // Whether the index lies within the options is also checked there.
  return static_cast<std::uint64_t>(value);
}

// Call under the state lock. The counter skips 0 when it wraps around, so 0 is not handed out
// after a wrap.
std::uint64_t take_serial(PluginState& state) {
  const std::uint64_t serial = state.next_request_serial;
  if (++state.next_request_serial == 0) state.next_request_serial = 1;
  return serial;
}

// The front request's current prompt as a document (with the serial it already has); none when empty.
std::optional<std::string> front_document(const PluginState& state) {
  if (state.pending_requests.empty()) return std::nullopt;
  const PendingRequest& front = state.pending_requests.front();
  const std::optional<RequestPrompt> prompt = current_prompt(front);
  if (!prompt) return std::nullopt;
  return host_request_json(front.serial, *prompt);
}

// An empty `document` means there is nothing new to show: the queue is empty or an earlier request
// is still in front. Call without the state lock, since the host may answer from inside the
// callback.
void show(PluginInstance& instance, const std::optional<std::string>& document) {
  if (document) invoke_event_callback(instance.callbacks, kHostRequestEvent, *document);
}

// What the engine gets for a request: one number or one JSON answer.
using EngineAnswer = std::variant<std::int32_t, std::string>;

// A number goes to the engine with a null text, a JSON answer goes with the number 0. Call without
// the state lock.
std::int32_t complete_engine_request(PluginInstance& instance, std::uint64_t engine_id, const EngineAnswer& answer) {
  SessionHandle* handle = instance.session.get();
  std::int32_t result = 0;
  if (const auto* value = std::get_if<std::int32_t>(&answer)) {
    result = hxmvk_complete_request(handle, engine_id, *value, nullptr);
  } else {
    const std::string text = without_nul(std::get<std::string>(answer));
    result = hxmvk_complete_request(handle, engine_id, 0, text.c_str());
  }
  return record_export_failure(instance, result, "");
}

// The refusal must have the form the request's origin expects: a dialog gets the JSON refusal, a
// host message gets 0, which is also what "No" sends.
EngineAnswer refused_answer(std::int32_t origin) {
  if (origin == kOriginDialog) return std::string(kRefusal);
  return std::int32_t{0};
}

// Puts `request` at the back of the queue with a fresh serial; false when the queue is full. `shown`
// gets the document to show when it became the front. Under the state lock.
bool enqueue(PluginState& state, PendingRequest request, std::optional<std::string>& shown) {
  // A full queue takes no serial and drops the request, so the caller has to refuse it towards the
  // engine or it would stay unanswered.
  if (state.pending_requests.size() >= kMaxPendingRequests) return false;
  const bool was_empty = state.pending_requests.empty();
  request.serial = take_serial(state);
  state.pending_requests.push_back(std::move(request));
  // With others waiting, the front prompt is already on screen, and sending it again would show it
  // twice. The serial is set above because the document contains it.
  if (was_empty) shown = front_document(state);
  return true;
}

// The text of the dialog request's document, fetched from the session; none when it has none or it is
// larger than the fetch limit.
std::optional<std::string> fetch_request_document(SessionHandle* handle, std::uint64_t engine_id) {
  // The first call passes no buffer and only asks for the size; the second fills a buffer of that
  // size. Sizes below 2 are treated as no document.
  const std::int32_t needed = hxmvk_request_payload(handle, engine_id, nullptr, 0);
  if (needed < 2 || needed > kMaxRequestDocumentBytes) return std::nullopt;
  std::string buffer(static_cast<std::size_t>(needed), '\0');
  const std::int32_t written = hxmvk_request_payload(handle, engine_id, buffer.data(), buffer.size());
  // A result above `needed` means the buffer was too small for the text, so the content is not
  // used.
  if (written <= 1 || written > needed) return std::nullopt;
  // Cuts at the first NUL. Without one, `find` returns npos and `min` keeps the full size.
  buffer.resize(std::min(buffer.find('\0'), buffer.size()));
  return platform::text::utf8_lossy(buffer);
}

// What answering one prompt of the front request decided.
struct AnswerOutcome {
  std::optional<EngineAnswer> completion;  // the finished request's answer for the engine
  // Copied out because the request is no longer in the queue when the engine is called.
  std::uint64_t engine_id = 0;
  std::optional<std::string> shown;  // the next prompt to show
};

// Answers the current prompt of `request`, taken off the front of the queue; the request goes back to
// the front when it has a further prompt. Under the state lock.
AnswerOutcome answer_front(PluginState& state, PendingRequest request, std::int32_t value,
                           const std::optional<std::string>& answer) {
  AnswerOutcome outcome;
  outcome.engine_id = request.engine_id;
  const std::optional<RequestPrompt> prompt = current_prompt(request);
  // A request with no prompt left to answer counts as declined, so it still gets completed.
  bool declined = !prompt;
  if (prompt) {
    switch (prompt->kind) {
      // An alert completes with 0 whatever the host sent.
      case PromptKind::Alert: outcome.completion = std::int32_t{0}; break;
      // A boolean "confirmed" in the answer overrides `value`; {"confirmed":false} with value 1
      // gives 0.
      case PromptKind::Confirm: outcome.completion = std::int32_t{answer_confirmed(answer, value != 0) ? 1 : 0}; break;
      case PromptKind::Prompt:
        // For text, 0 already cancels, whereas for a choice 0 is the first option and only a
        // negative value cancels. Cancelling one prompt declines the whole dialog, including texts
        // already entered.
        if (value <= 0)
          declined = true;
        else
          request.text_answers.push_back(prompt_answer_text(answer));
        break;
      case PromptKind::Choice: {
        const std::optional<std::uint64_t> index = value < 0 ? std::nullopt : choice_answer_index(answer, value);
        // An index outside the options declines the dialog as well, so the indices stored below
        // are within the range that was shown.
        if (!index || *index >= prompt->options.size()) {
          declined = true;
          break;
        }
        request.choice_answers.push_back({prompt->answer_key, *index});
        // Lets `current_prompt` offer the day choice once the listed prompts are used up.
        if (prompt->answer_key == "month") request.month_answered = true;
        break;
      }
    }
  }
  if (declined) {
    outcome.completion = refused_answer(request.origin);
  } else if (!outcome.completion) {
    if (const std::optional<RequestPrompt> next = current_prompt(request)) {
      // Each further prompt gets a new serial, so a repeated answer to the previous prompt no
      // longer matches and fails. It must be set before the document is built from it.
      request.serial = take_serial(state);
      outcome.shown = host_request_json(request.serial, *next);
      // Back to the front, not the end, so that a dialog's prompts are not interleaved with those
      // of other requests.
      state.pending_requests.push_front(std::move(request));
      return outcome;
    }
    // For a date this is reached after the sixth answer: four texts, the month and the day.
    outcome.completion = final_answer_json(request);
  }
  // The answered request is gone from the queue here, so this is the next waiting one, with the
  // serial it got when it was queued.
  outcome.shown = front_document(state);
  return outcome;
}

// An answer while nothing is queued goes to the engine as it is, under the host's id.
std::int32_t answer_directly(PluginInstance& instance, std::uint64_t request_id, std::int32_t value,
                             const std::optional<std::string>& answer) {
  // No answer, an empty one, {} or an object with "confirmed" is sent as a yes or no: value 5
  // without a text becomes 1. Anything else passes with its number and text unchanged. The second
  // form reads `answer`, which is set whenever it is chosen.
  bool as_confirmation = !answer || answer->empty();
  if (!as_confirmation) {
    const std::expected<HostJson, std::string> parsed = app::parse_host_json(*answer);
    as_confirmation = parsed && parsed->is_object() && (parsed->empty() || parsed->contains("confirmed"));
  }
  SessionHandle* handle = instance.session.get();
  const std::int32_t result =
      as_confirmation ? hxmvk_complete_request(handle, request_id, answer_confirmed(answer, value != 0) ? 1 : 0, nullptr)
                      : hxmvk_complete_request(handle, request_id, value, answer->c_str());
  return record_export_failure(instance, result, "");
}

std::int32_t answer_request(PluginInstance& instance, std::uint64_t request_id, std::int32_t value,
                            const char* answer_text) {
  std::optional<std::string> answer;
  if (answer_text) answer = platform::text::utf8_lossy(answer_text);
  AnswerOutcome outcome;
  bool nothing_queued = false;
  {
    std::lock_guard lock(instance.state_lock);
    PluginState& state = instance.state;
    nothing_queued = state.pending_requests.empty();
    if (!nothing_queued) {
      // An answer to a prompt that is no longer in front fails here and leaves the queue
      // untouched.
      if (state.pending_requests.front().serial != request_id) return kFailed;
      // Check, removal and recording happen under one lock, so two answers with the same serial
      // cannot both be taken.
      PendingRequest front = std::move(state.pending_requests.front());
      state.pending_requests.pop_front();
      outcome = answer_front(state, std::move(front), value, answer);
    }
  }
  // From here on the lock is released, as the engine and the host are called.
  if (nothing_queued) return answer_directly(instance, request_id, value, answer);
  std::int32_t result = 0;
  // The engine gets its answer before the next prompt is shown, because the host may answer that
  // prompt from inside the event. When the same request merely moves on to its next prompt,
  // nothing is completed and the result is 0.
  if (outcome.completion) result = complete_engine_request(instance, outcome.engine_id, *outcome.completion);
  show(instance, outcome.shown);
  return result;
}

}  // namespace

std::optional<std::vector<RequestPrompt>> prompts_for_dialog(std::string_view document) {
  const std::expected<HostJson, std::string> dialog = app::parse_host_json(document);
  if (!dialog || !dialog->is_object()) return std::nullopt;
  const HostJson* type = member(*dialog, "type", [](const HostJson& v) { return v.is_string(); });
  if (!type) return std::nullopt;
  const std::string title = string_or_empty(*dialog, "title");
  const std::string prompt = string_or_empty(*dialog, "prompt");
  // `get_ref` throws on another type; the check above guarantees a string. The reference points
  // into `dialog`, which lives until the return.
  const std::string& kind = type->get_ref<const std::string&>();
  // A date dialog's own title and prompt are not used, as its prompts have fixed texts.
  if (kind == "date") return date_prompts(*dialog);
  if (kind == "input") return input_prompts(*dialog, title);
  if (kind == "select") return select_prompts(*dialog, title, prompt);
  if (kind == "segmented") return segmented_prompts(*dialog, title, prompt);
  return std::nullopt;
}

std::optional<RequestPrompt> current_prompt(const PendingRequest& request) {
  // Each answer adds one entry to exactly one of the two lists, so their sum is the index of the
  // next prompt. Two texts given means prompts[2] is next.
  const std::size_t answered = request.text_answers.size() + request.choice_answers.size();
  if (answered < request.prompts.size()) return request.prompts[answered];
  // The extra day prompt exists only while the answers equal the listed prompts: 5 of 5 for a
  // date. With the day answered the count is 6, and the request is complete.
  if (answered != request.prompts.size() || !request.month_answered) return std::nullopt;
  const auto month = std::find_if(request.choice_answers.begin(), request.choice_answers.end(),
                                  [](const ChoiceAnswer& a) { return a.key == "month"; });
  if (month == request.choice_answers.end() || month->index >= kDaysInMonth.size()) return std::nullopt;
  std::vector<std::string> days;
  // Month indices start at 0, so February is index 1 and offers "1" to "29". The answer is again
  // an index, so day "1" is stored as 0.
  for (std::uint64_t day = 1; day <= kDaysInMonth[month->index]; ++day) days.push_back(std::to_string(day));
  return choice_prompt("day", "", "Day", std::move(days));
}

std::string host_request_json(std::uint64_t serial, const RequestPrompt& prompt) {
  HostDocument document = HostDocument::object();
  document["request_id"] = serial;
  // The enum value is the index into the name table, so a new kind must be added to both in the
  // same place.
  document["kind"] = kPromptKindNames[static_cast<std::size_t>(prompt.kind)];
  document["title"] = prompt.title;  // alerts and confirmations have none
  document["message"] = prompt.message;
  switch (prompt.kind) {
    case PromptKind::Alert: document["buttons"] = HostDocument::array({"OK"}); break;
    // The host answers with a truth value, not a button position: "Yes" is the first button, but
    // value 0 means no.
    case PromptKind::Confirm: document["buttons"] = HostDocument::array({"Yes", "No"}); break;
    case PromptKind::Prompt:
      document["initial"] = prompt.initial;
      if (prompt.max_bytes) document["max_bytes"] = *prompt.max_bytes;
      break;
    case PromptKind::Choice: document["buttons"] = prompt.options; break;
  }
  return app::dump_compact(document);
}

std::string final_answer_json(const PendingRequest& request) {
  HostDocument document = HostDocument::object();
  document["accepted"] = true;
  document["texts"] = request.text_answers;
  // Indices are passed on counted from 0: March 5 gives "month":2 and "day":4.
  for (const ChoiceAnswer& choice : request.choice_answers) document[choice.key] = choice.index;
  return app::dump_compact(document);
}

bool answer_confirmed(const std::optional<std::string>& answer, bool fallback) {
  if (!answer) return fallback;
  const std::expected<HostJson, std::string> parsed = app::parse_host_json(*answer);
  if (!parsed || !parsed->is_object()) return fallback;
  const auto it = parsed->find("confirmed");
  return it != parsed->end() && it->is_boolean() ? it->get<bool>() : fallback;
}

void queue_host_message(PluginInstance& instance, std::uint64_t engine_id, std::int32_t value, std::string text) {
  // With no event callback nobody can answer, so the message is completed with 0 at once and the
  // engine is not left waiting.
  if (!instance.callbacks.event) {
    (void)complete_engine_request(instance, engine_id, std::int32_t{0});
    return;
  }
  PendingRequest request;
  request.engine_id = engine_id;
  request.origin = kOriginHostMessage;
  RequestPrompt& prompt = request.prompts.emplace_back();
  prompt.kind = value > 0 ? PromptKind::Confirm : PromptKind::Alert;
  prompt.message = text.empty() ? std::string("Continue?") : std::move(text);
  std::optional<std::string> shown;
  bool queued = false;
  {
    // The lock covers only the queue change; completing and showing come after this block.
    std::lock_guard lock(instance.state_lock);
    queued = enqueue(instance.state, std::move(request), shown);
  }
  if (!queued) {
    (void)complete_engine_request(instance, engine_id, std::int32_t{0});
    return;
  }
  show(instance, shown);
}

// A missing callback, an absent or unusable document and a full queue all lead to the same refusal
// below, so the engine gets an answer in each case.
void queue_dialog_request(PluginInstance& instance, std::uint64_t engine_id) {
  std::optional<std::vector<RequestPrompt>> prompts;
  if (instance.callbacks.event) {
    if (const std::optional<std::string> document = fetch_request_document(instance.session.get(), engine_id))
      prompts = prompts_for_dialog(*document);
  }
  std::optional<std::string> shown;
  bool queued = false;
  if (prompts && !prompts->empty()) {
    PendingRequest request;
    request.prompts = std::move(*prompts);
    request.engine_id = engine_id;
    request.origin = kOriginDialog;
    // Held to the end of this block, hence released before the engine or the host is called.
    std::lock_guard lock(instance.state_lock);
    queued = enqueue(instance.state, std::move(request), shown);
  }
  if (!queued) {
    (void)complete_engine_request(instance, engine_id, std::string(kRefusal));
    return;
  }
  show(instance, shown);
}

std::int32_t plugin_answer_request(PluginInstance* instance, std::uint64_t request_id, std::int32_t value,
                                   const char* answer) noexcept {
  // An exception leaving a noexcept function would end the process, so it is turned into the
  // failure code.
  try {
    if (!instance) return kFailed;
    return answer_request(*instance, request_id, value, answer);
  } catch (...) {
    return kFailed;
  }
}

void plugin_request_close(PluginInstance* instance) noexcept {
  try {
    if (!instance) return;
    instance->closing = true;
    std::deque<PendingRequest> queued;
    {
      std::lock_guard lock(instance->state_lock);
      instance->state.release_armed = false;
      // The queue is swapped out under the lock and refused outside it. A late answer for one of
      // these then finds the queue empty or another request in front, and cannot complete an entry
      // taken here.
      queued.swap(instance->state.pending_requests);
    }
    // Refusals go out in queue order, before the engine is asked to close.
    for (const PendingRequest& request : queued)
      (void)complete_engine_request(*instance, request.engine_id, refused_answer(request.origin));
    (void)hxmvk_request_close(instance->session.get());
  } catch (...) {
  }
}

}  // namespace quillmere::hexaplume::plugin
