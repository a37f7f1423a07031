/*
 * Turns pending dialogs into JSON documents for the host and carries the host's answers back to
 * the VM or the text-entry region. An answer is routed by what the store holds under its id: the
 * text-entry slot, a dialog, or a plain pending request. Dialog answers are parsed, fitted to the
 * limits in the stored request and passed to the runtime; plain ones carry a status number. Once
 * the runtime accepts an answer, the request is forgotten and the host clock, held input and audio
 * are dealt with. Failures before that point leave a dialog in the store.
 */
#include "quillmere-app/host/src/dialog_protocol.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/host/src/sjis_fit.hpp"

namespace quillmere::app {
namespace {

namespace request = vm::dialog_request;
namespace answer = vm::dialog_answer;

// Merges several lambdas into one visitor, so std::visit picks the handler by request shape. A
// shape without a matching handler fails to compile, which shows where a new dialog needs code.
template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

constexpr std::string_view kUnknownRequest = "unknown/stale request";
constexpr std::uint64_t kDateFieldBytes = 10;
constexpr std::uint64_t kTextEntryBytes = 255;
// Indexed by the zero-based month. February has 29 days because the clamp that uses this table
// looks at no year, so 29 February passes whatever the year text says.
constexpr std::array<std::uint32_t, 12> kDaysPerMonth = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// This helper and fatal return std::unexpected, so the same call works in functions with different
// success types, such as CompletionResult and the integer reader below.
std::unexpected<HostRequestFailure> recoverable(std::string text) {
  return std::unexpected(HostRequestFailure{std::move(text), true});
}
std::unexpected<HostRequestFailure> fatal(std::string text) {
  return std::unexpected(HostRequestFailure{std::move(text), false});
}

HostDocument field_object(std::string_view label, std::string_view initial, std::uint64_t max_bytes, bool numeric) {
  HostDocument field;
  field["label"] = label;
  field["initial"] = initial;
  field["max_bytes"] = max_bytes;
  field["numeric"] = numeric;
  return field;
}

// Used for the one-field and two-field inputs. Segmented dialogs choose their own mode, because
// their non-numeric text is fitted as Alphanumeric instead of All.
FitMode field_mode(bool numeric) { return numeric ? FitMode::SignedDigits : FitMode::All; }

// Answer text i, or the empty text when the array is shorter or the element is not a string.
std::string answer_text(const HostJson* texts, std::size_t i) {
  if (texts == nullptr || !texts->is_array() || i >= texts->size()) return {};
  const HostJson& element = (*texts)[i];
  return element.is_string() ? element.get<std::string>() : std::string();
}

// A missing member and one that gives no 32-bit integer end in the same recoverable error, so the
// host can answer again.
std::expected<std::int32_t, HostRequestFailure> integer_member(const HostJson& document, std::string_view key) {
  const HostJson* member = json_member(document, key);
  const auto value = member ? json_value_to_i32(*member) : std::nullopt;
  if (!value) return recoverable(fmt::format("dialog response lacks integer `{}`", key));
  return *value;
}

// The answer of the request's shape built from an accepted answer document.
std::expected<vm::UserDialogAnswer, HostRequestFailure> accepted_answer(const vm::UserDialogRequest& dialog,
                                                                        const HostJson& document) {
  // This may be null. answer_text copes with that, so an accepted answer without texts yields
  // empty fields rather than a failure; only the integer members are mandatory.
  const HostJson* texts = json_member(document, "texts");
  return std::visit(
      Overloaded{
          [&](const request::Input& r) -> std::expected<vm::UserDialogAnswer, HostRequestFailure> {
            return answer::Input{encode_sjis_with_mode(answer_text(texts, 0), r.max_bytes, field_mode(r.numeric))};
          },
          [&](const request::MultiField& r) -> std::expected<vm::UserDialogAnswer, HostRequestFailure> {
            return answer::MultiField{
                encode_sjis_with_mode(answer_text(texts, 0), r.first.max_bytes, field_mode(r.first.numeric)),
                encode_sjis_with_mode(answer_text(texts, 1), r.second.max_bytes, field_mode(r.second.numeric))};
          },
          [&](const request::Segmented& r) -> std::expected<vm::UserDialogAnswer, HostRequestFailure> {
            const FitMode mode = r.numeric ? FitMode::SignedDigits : FitMode::Alphanumeric;
            std::string joined;
            // Each segment is cut to max_bytes on its own, so the hyphens do not count against the
            // limit. Unanswered segments keep their hyphen: three segments answered with just AB
            // and CD give "AB-CD-" when the fitting leaves both texts whole.
            for (std::uint64_t i = 0; i < r.segments; ++i) {
              if (i != 0) joined.push_back('-');
              joined += encode_sjis_with_mode(answer_text(texts, static_cast<std::size_t>(i)), r.max_bytes, mode);
            }
            return answer::Segmented{std::move(joined)};
          },
          [&](const request::Select& r) -> std::expected<vm::UserDialogAnswer, HostRequestFailure> {
            const auto index = integer_member(document, "index");
            if (!index) return std::unexpected(index.error());
            // An index outside the list is refused, not clamped, as a neighbouring option would be
            // a choice the player did not make. With three options, 3 is already too large, and an
            // empty list refuses every index.
            if (*index < 0 || static_cast<std::size_t>(*index) >= r.options.size())
              return recoverable(fmt::format("dialog response index {} is not an option", *index));
            // The VM receives the option's text from the stored request, not the index and not any
            // text sent by the host.
            return answer::Select{r.options[static_cast<std::size_t>(*index)]};
          },
          [&](const request::Date&) -> std::expected<vm::UserDialogAnswer, HostRequestFailure> {
            const auto month = integer_member(document, "month");
            if (!month) return std::unexpected(month.error());
            // Out-of-range months are pulled to the nearest end, which also keeps the later lookup
            // in kDaysPerMonth within its twelve entries.
            const std::uint32_t month_index = static_cast<std::uint32_t>(std::clamp(*month, 0, 11));
            std::vector<std::string> fields;
            for (std::size_t i = 0; i < 4; ++i) fields.push_back(answer_text(texts, i));
            const auto day = integer_member(document, "day");
            if (!day) return std::unexpected(day.error());
            // Days are zero-based too. For month 1 the last day is 29 - 1 = 28, so an answered day
            // of 30 becomes 28, meaning the 29th.
            const auto last_day = static_cast<std::int32_t>(kDaysPerMonth[month_index] - 1);
            return answer::Date{fit_date_field_texts(fields), month_index,
                                static_cast<std::uint32_t>(std::clamp(*day, 0, last_day))};
          },
      },
      dialog);
}

// What the VM's refusal means for the request: when no thread waits for it any more it can never be
// completed, so it is forgotten and the host may go on.
CompletionResult vm_refusal(HostRequestStore& store, HostRuntimeSeam& runtime, std::uint64_t id, std::string text) {
  // The comparison is by exact text, so a reworded VM error would fall through to the fatal result
  // below, which leaves the request in the store. When the request is forgotten, an audio failure
  // takes precedence over the recoverable refusal.
  if (text == "unknown or cancelled host request" || text == "host request thread has stopped") {
    store.forget(id);
    if (auto audio = runtime.apply_audio_suspend(); !audio) return fatal(audio.error());
    return recoverable(std::move(text));
  }
  return fatal(std::move(text));
}

// After a completed request: ticks and audio resume with a fresh cadence and no stale held input.
CompletionResult finish_completion(HostRequestStore& store, HostRuntimeSeam& runtime, std::uint64_t id) {
  // The VM has already taken the answer, so the request leaves the store first. Even if audio then
  // fails fatally, the same id cannot be completed twice.
  store.forget(id);
  runtime.forget_host_clock();
  runtime.reset_held_input();
  if (auto audio = runtime.apply_audio_suspend(); !audio) return fatal(audio.error());
  return {};
}

// Line feeds and tabs count as controls here, so text entry yields a single line.
bool is_entry_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Puts the text straight into the runtime's text-entry region without completing any VM request.
// Text that is not JSON is a recoverable failure; a declined answer or one without a first string
// counts as success and leaves the region's text alone.
CompletionResult complete_text_entry(HostRuntimeSeam& runtime, std::string_view answer_text_json) {
  auto document = parse_host_json(answer_text_json);
  if (!document) return recoverable(document.error());
  const HostJson* accepted = json_member(*document, "accepted");
  const HostJson* texts = json_member(*document, "texts");
  if (accepted == nullptr || !accepted->is_boolean() || !accepted->get<bool>() || texts == nullptr ||
      !texts->is_array() || texts->empty() || !(*texts)[0].is_string())
    return {};
  const std::string& given = (*texts)[0].get_ref<const std::string&>();
  // The limit is read when the answer arrives, so it may differ from the one written into the
  // request document.
  const std::uint64_t char_limit = runtime.text_entry_region().char_limit;
  std::string text;
  std::uint64_t chars = 0;
  std::uint64_t bytes = 0;
  // Works by whole characters, so a cut never splits one. Controls are skipped before the limits
  // are tested and use up neither. Both limits apply: with two-byte characters, 127 take 254 bytes
  // and the next would make 256, over 255, so the loop stops there even if char_limit is higher.
  for (std::size_t pos = 0; pos < given.size();) {
    const auto ch = platform::text::next_utf8(given, pos);
    pos += ch.length;
    if (is_entry_control(ch.code_point)) continue;
    if (chars >= char_limit) break;
    const std::uint64_t length = sjis_encoded_length(ch.code_point);
    if (bytes + length > kTextEntryBytes) break;
    bytes += length;
    ++chars;
    platform::text::append_utf8(text, ch.code_point);
  }
  runtime.set_text_entry_text(std::move(text));
  return {};
}

}  // namespace

std::string_view dialog_type_name(const vm::UserDialogRequest& dialog) {
  return std::visit(Overloaded{
                        [](const request::Input&) { return std::string_view("input"); },
                        [](const request::MultiField&) { return std::string_view("input"); },
                        [](const request::Segmented&) { return std::string_view("segmented"); },
                        [](const request::Select&) { return std::string_view("select"); },
                        [](const request::Date&) { return std::string_view("date"); },
                    },
                    dialog);
}

// The members beside "type" depend on the shape, so the host must read "type" first. A date, for
// instance, has no title.
std::string dialog_request_document(const vm::UserDialogRequest& dialog) {
  HostDocument doc;
  doc["type"] = dialog_type_name(dialog);
  std::visit(Overloaded{
                 [&](const request::Input& r) {
                   doc["title"] = r.title;
                   doc["fields"] = HostDocument::array({field_object("", r.initial, r.max_bytes, r.numeric)});
                 },
                 [&](const request::MultiField& r) {
                   doc["title"] = r.title;
                   doc["fields"] = HostDocument::array(
                       {field_object(r.first.label, r.first.initial, r.first.max_bytes, r.first.numeric),
                        field_object(r.second.label, r.second.initial, r.second.max_bytes, r.second.numeric)});
                 },
                 [&](const request::Segmented& r) {
                   doc["title"] = r.title;
                   doc["prompt"] = r.prompt;
                   doc["segments"] = r.segments;
                   doc["max_bytes"] = r.max_bytes;
                   doc["numeric"] = r.numeric;
                 },
                 [&](const request::Select& r) {
                   doc["title"] = r.title;
                   doc["prompt"] = r.prompt;
                   doc["options"] = r.options;
                 },
                 [&](const request::Date& r) {
                   doc["fields"] = r.fields;
                   // The indexes are written as the signed values the host reads.
                   doc["month"] = static_cast<std::int32_t>(r.month);
                   doc["day"] = static_cast<std::int32_t>(r.day);
                 },
             },
             dialog);
  return dump_compact(doc);
}

// Builds its field by hand instead of through field_object, so it has no "numeric" member, and the
// document has no title.
std::string text_entry_request_document(std::string_view current_text, std::uint64_t char_limit) {
  HostDocument field;
  field["label"] = "";
  field["initial"] = current_text;
  field["max_bytes"] = char_limit;
  HostDocument doc;
  doc["type"] = "input";
  doc["fields"] = HostDocument::array({std::move(field)});
  return dump_compact(doc);
}

std::uint64_t issue_text_entry_request(HostRequestStore& store, std::string_view current_text,
                                       std::uint64_t char_limit) {
  const std::uint64_t id = vm::next_host_request_id();
  // The slot holds one request, so issuing another replaces the previous one, whose id then finds
  // no document. The text is captured now and later edits do not show in it.
  store.text_entry = TextEntryRequest{id, text_entry_request_document(current_text, char_limit)};
  // The event carries the same id as the slot, which is how the host can fetch the document
  // through dialog_request_payload.
  store.events.push_back(HostEvent{"input", id, kHostEventDialog, 1});
  return id;
}

// A text entry returns the document stored when it was issued, while a dialog's document is
// rebuilt from its request on each call.
std::optional<std::string> dialog_request_payload(const HostRequestStore& store, std::uint64_t id) {
  if (store.text_entry && store.text_entry->id == id) return store.text_entry->document;
  const auto it = store.dialogs.find(id);
  if (it == store.dialogs.end()) return std::nullopt;
  return dialog_request_document(it->second);
}

// The result has four entries whatever the input length: missing texts become empty and extra ones
// are ignored.
std::vector<std::string> fit_date_field_texts(const std::vector<std::string>& texts) {
  std::vector<std::string> fitted;
  fitted.reserve(4);
  for (std::size_t i = 0; i < 4; ++i)
    fitted.push_back(i < texts.size() ? encode_sjis_with_mode(texts[i], kDateFieldBytes, FitMode::All) : "");
  return fitted;
}

CompletionResult complete_dialog_request(HostRequestStore& store, HostRuntimeSeam& runtime, std::uint64_t id,
                                         std::string_view answer_json) {
  if (store.text_entry && store.text_entry->id == id) {
    store.text_entry.reset();
    return complete_text_entry(runtime, answer_json);
  }
  const auto it = store.dialogs.find(id);
  if (it == store.dialogs.end()) return recoverable(std::string(kUnknownRequest));
  // Parsing and building the reply come before any change to the store, so a malformed answer
  // leaves the dialog ready for another try.
  auto document = parse_host_json(answer_json);
  if (!document) return recoverable(fmt::format("dialog response is not JSON: {}", document.error()));
  // Stays default-constructed unless "accepted" is the boolean true. A missing member, a 1 or the
  // string "true" all send this default reply, and the waiting request is still completed.
  vm::UserDialogAnswer reply;
  const HostJson* accepted = json_member(*document, "accepted");
  if (accepted != nullptr && accepted->is_boolean() && accepted->get<bool>()) {
    auto built = accepted_answer(it->second, *document);
    if (!built) return std::unexpected(built.error());
    reply = std::move(*built);
  }
  if (auto done = runtime.complete_user_dialog(id, std::move(reply)); !done)
    return vm_refusal(store, runtime, id, done.error());
  return finish_completion(store, runtime, id);
}

CompletionResult complete_request_with_answer(HostRequestStore& store, HostRuntimeSeam& runtime, std::uint64_t id,
                                             std::int32_t status, std::string_view answer) {
  // An empty answer to a dialog must still go the JSON way, where it fails to parse, instead of
  // being taken as a status. A non-empty answer to a plain request also goes there and is reported
  // as unknown.
  const bool takes_json = store.dialogs.contains(id) || (store.text_entry && store.text_entry->id == id);
  if (answer.empty() && !takes_json) return complete_numeric_request(store, runtime, id, status);
  return complete_dialog_request(store, runtime, id, answer);
}

CompletionResult complete_numeric_request(HostRequestStore& store, HostRuntimeSeam& runtime, std::uint64_t id,
                                          std::int32_t status) {
  // Dialogs are refused before the pending lookup, so a bare number cannot complete a request that
  // expects a structured answer.
  if (store.dialogs.contains(id)) return recoverable("dialog request needs a JSON response");
  const auto pending = store.pending.find(id);
  if (pending == store.pending.end()) return recoverable(std::string(kUnknownRequest));
  std::int32_t result = status;
  if (const auto wait = store.file_waits.find(id); wait != store.file_waits.end()) {
    // The host claims the file is ready but it is not there, so the same message is queued again
    // and the request stays pending. The call still reports success, because the wait simply goes
    // on.
    if (status != 0 && !runtime.host_file_exists(wait->second.path)) {
      store.events.push_back(HostEvent{wait->second.message, id, kHostEventRequest, 1});
      return {};
    }
    // File waits reduce the status to 0 or 1: a status of 5 with the file present gives 1. Status
    // 0 gives 0 without looking for the file.
    result = status != 0 ? 1 : 0;
  }
  std::vector<vm::VmValue> values;
  // A zero here means the request takes no result value, so the VM gets an empty list and the
  // status is dropped.
  if (pending->second != 0) values.push_back(vm::VmValue::Int(result));
  if (auto done = runtime.complete_host_request(id, std::move(values)); !done)
    return vm_refusal(store, runtime, id, done.error());
  return finish_completion(store, runtime, id);
}

}  // namespace quillmere::app
