/*
 * Turns the six dialog calls into requests for the host and their answers into VM memory writes.
 * serve_user_dialog pops the arguments into a request and a DialogOutputPlan, checks the plan's
 * buffers, then offers the request to the host. If the host accepts, the plan stays on the thread
 * and complete_dialog_answer later builds the response from it; otherwise the runtime answers at
 * once and the writes are made directly. Both routes share build_dialog_writes, so text is cut and
 * encoded the same way. The plan has to be stored before an answer can arrive, because it alone
 * remembers the output addresses.
 */
#include "quillmere-vm/src/native/user_dialog.hpp"

#include <cstdlib>
#include <cstring>
#include <variant>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/host_request.hpp"

namespace quillmere::vm {

namespace {

// host_wait holds these negative marks or, during a dialog, the plan's kind as a number.
// complete_dialog_answer rejects both marks, so a plan kind must not share their values.
constexpr std::int32_t kDialogNotWaiting = -2;
constexpr std::int32_t kDialogWaitingPlain = -1;
// The text limits count bytes without the terminating 0, so a field of 255 needs a buffer of 256.
constexpr std::uint64_t kFieldLimit = 255;
constexpr std::uint64_t kSegmentLimit = 32;
constexpr std::uint64_t kSegmentCount = 4;
constexpr std::uint64_t kPathLimit = 779;
constexpr std::uint64_t kDateFieldLimit = 10;

using Prepared = std::pair<UserDialogRequest, DialogOutputPlan>;

std::uint32_t pop_dialog_address(VmThread& thread) { return static_cast<std::uint32_t>(pop_int(thread)); }

// Like string_arg_from_value on the popped value, but with the error as display text, the form the
// prepare functions return.
std::expected<std::string, std::string> pop_text(VmThread& thread) {
  auto text = string_arg_from_value(thread, pop_value(thread));
  if (!text) return std::unexpected(vm_error_display(text.error()));
  return std::move(*text);
}

DialogOutputPlan one_text(std::uint32_t address, std::uint64_t limit) {
  DialogOutputPlan plan;
  plan.kind = DialogOutputPlan::Kind::OneText;
  plan.first_address = address;
  plan.first_limit = limit;
  return plan;
}

DialogOutputPlan two_texts(std::uint32_t first, std::uint64_t first_limit, std::uint32_t second,
                           std::uint64_t second_limit) {
  // Starts from the one-text plan and then overwrites its kind; the kind decides which addresses
  // the check and the writes look at.
  DialogOutputPlan plan = one_text(first, first_limit);
  plan.kind = DialogOutputPlan::Kind::TwoTexts;
  plan.second_address = second;
  plan.second_limit = second_limit;
  return plan;
}

// UserB0_84_ShowInputDialog: max_length, initial, title, buffer.
std::expected<Prepared, std::string> prepare_input(VmThread& thread) {
  dialog_request::Input request;
  const std::int32_t max_length = pop_int(thread);
  request.initial = QM_TRY(pop_text(thread));
  request.title = QM_TRY(pop_text(thread));
  const std::uint32_t buffer = pop_dialog_address(thread);
  // The sign of max_length carries the numeric flag and its magnitude the limit: -8 asks for up to
  // 8 bytes of numeric input, 8 for the same length of free text, and 0 for free text up to 255.
  request.max_bytes = dialog_length_limit(max_length, kFieldLimit);
  request.numeric = max_length < 0;
  // The plan repeats the request's limit, so an answer longer than the dialog was told to allow is
  // still cut to fit the buffer.
  return Prepared{std::move(request), one_text(buffer, dialog_length_limit(max_length, kFieldLimit))};
}

// The pops of one labelled field, last argument first: [numeric,] max_length, initial, label.
std::expected<DialogTextField, std::string> pop_field(VmThread& thread, bool with_numeric) {
  DialogTextField field;
  // Here the numeric flag is an argument of its own. The sign of max_length has no such meaning:
  // -20 simply limits the field to 20 bytes.
  if (with_numeric) field.numeric = pop_int(thread) != 0;
  const std::int32_t max_length = pop_int(thread);
  field.initial = QM_TRY(pop_text(thread));
  field.label = QM_TRY(pop_text(thread));
  field.max_bytes = dialog_length_limit(max_length, kFieldLimit);
  return field;
}

// UserB0_85_ShowMultiFieldDialog and UserB0_87_ShowExtendedDialog (which takes the numeric flags and a
// template it does not use).
std::expected<Prepared, std::string> prepare_multi_field(VmThread& thread, bool extended) {
  dialog_request::MultiField request;
  // The second field's arguments lie above the first's, so it must be popped first; swapping these
  // two lines would exchange the fields. The output addresses further down follow the same order.
  auto second = QM_TRY(pop_field(thread, extended));
  auto first = QM_TRY(pop_field(thread, extended));
  request.title = QM_TRY(pop_text(thread));
  const std::uint32_t second_out = pop_dialog_address(thread);
  const std::uint32_t first_out = pop_dialog_address(thread);
  if (extended) (void)pop_value(thread);
  request.first = std::move(first);
  request.second = std::move(second);
  // Built from the limits in the request, so it comes after the fields are moved in and before the
  // request itself is moved into the pair.
  DialogOutputPlan plan = two_texts(first_out, request.first.max_bytes, second_out, request.second.max_bytes);
  return Prepared{std::move(request), plan};
}

// UserB0_86_ShowSelectionDialog: extra (unused), segment_max_length, prompt, title, buffer.
std::expected<Prepared, std::string> prepare_segmented(VmThread& thread) {
  (void)pop_value(thread);
  dialog_request::Segmented request;
  const std::int32_t segment_max = pop_int(thread);
  request.prompt = QM_TRY(pop_text(thread));
  request.title = QM_TRY(pop_text(thread));
  const std::uint32_t buffer = pop_dialog_address(thread);
  request.segments = kSegmentCount;
  request.max_bytes = dialog_length_limit(segment_max, kSegmentLimit);
  // As in prepare_input, a negative length means numeric segments and its magnitude is the limit.
  request.numeric = segment_max < 0;
  // The buffer takes the four segments and the three separators between them.
  const std::uint64_t limit = kSegmentCount * request.max_bytes + (kSegmentCount - 1);
  return Prepared{std::move(request), one_text(buffer, limit)};
}

// The rows of a newline-separated list: each without its trailing CRs, empty rows dropped.
std::vector<std::string> split_options(std::string_view text) {
  std::vector<std::string> options;
  std::size_t start = 0;
  // The `<=` lets the loop look at the row after a final newline, which is empty and dropped. At
  // the last row `end` is the text's size, so `start` moves one past it and the loop ends.
  // "a\r\n\nb" gives "a" and "b".
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view row = text.substr(start, end - start);
    while (!row.empty() && row.back() == '\r') row.remove_suffix(1);
    if (!row.empty()) options.emplace_back(row);
    start = end + 1;
  }
  return options;
}

// UserB0_8C_ShowPathDialog: newline_options, prompt, title, buffer.
std::expected<Prepared, std::string> prepare_select(VmThread& thread) {
  dialog_request::Select request;
  const std::string options = QM_TRY(pop_text(thread));
  request.prompt = QM_TRY(pop_text(thread));
  request.title = QM_TRY(pop_text(thread));
  const std::uint32_t buffer = pop_dialog_address(thread);
  request.options = split_options(options);
  return Prepared{std::move(request), one_text(buffer, kPathLimit)};
}

// UserB0_8F_ShowSixFieldDialog: day_index, month_index, then the four field buffers, the fourth first.
std::expected<Prepared, std::string> prepare_date(VmThread& thread) {
  DialogOutputPlan plan;
  plan.kind = DialogOutputPlan::Kind::DateFields;
  plan.day_address = pop_dialog_address(thread);
  plan.month_address = pop_dialog_address(thread);
  // The last buffer is on top of the stack, so filling from index 3 down to 0 leaves the addresses
  // in script order.
  for (std::size_t i = 4; i-- > 0;) plan.field_addresses[i] = pop_dialog_address(thread);

  dialog_request::Date request;
  // A null address adds an empty text so that the fields keep their positions.
  // check_dialog_outputs later refuses such a plan, so serve_user_dialog does not show the dialog.
  for (const std::uint32_t address : plan.field_addresses) {
    if (address == 0) {
      request.fields.emplace_back();
      continue;
    }
    auto text = read_vm_text(thread, address, script::TextEncoding::ShiftJis);
    if (!text) return std::unexpected(vm_error_display(text.error()));
    request.fields.push_back(std::move(*text));
  }
  // Month and day may be left out: a null address keeps the request's default value and, later,
  // gets no write.
  for (auto [address, out] : {std::pair{plan.month_address, &request.month}, std::pair{plan.day_address, &request.day}}) {
    if (address == 0) continue;
    auto word = read_vm_int(thread, address, 2);
    if (!word) return std::unexpected(vm_error_display(word.error()));
    *out = *word;
  }
  return Prepared{std::move(request), plan};
}

// The bytes a prefix of UTF-8 text takes in the VM's string encoding.
std::vector<std::uint8_t> encoded_prefix(bool utf8, std::string_view prefix) {
  if (utf8) return {prefix.begin(), prefix.end()};
  return script::utf8_to_sjis_preserving(prefix);
}

// Appends one finished write. After a failure the caller returns the error, and the list with its
// earlier entries is discarded.
std::expected<void, std::string> add_text_write(const VmThread& thread, std::vector<HostMemoryWrite>& writes,
                                                std::uint32_t address, std::string_view text, std::uint64_t limit) {
  writes.push_back(QM_TRY(encode_dialog_text(thread, address, text, limit)));
  return {};
}

// The writes of an accepted answer of the plan's kind; none when the kinds differ.
std::expected<std::optional<std::vector<HostMemoryWrite>>, std::string> writes_for(const VmThread& thread,
                                                                                  const DialogOutputPlan& plan,
                                                                                  const UserDialogAnswerKind& answer) {
  std::vector<HostMemoryWrite> writes;
  switch (plan.kind) {
    case DialogOutputPlan::Kind::OneText: {
      // The input, segmented and selection dialogs share this plan kind, and the plan does not
      // record which of them asked; the text of whichever of the three answers came is used.
      const std::string* text = nullptr;
      if (const auto* a = std::get_if<dialog_answer::Input>(&answer)) text = &a->text;
      else if (const auto* s = std::get_if<dialog_answer::Segmented>(&answer)) text = &s->text;
      else if (const auto* l = std::get_if<dialog_answer::Select>(&answer)) text = &l->text;
      if (text == nullptr) return std::nullopt;
      QM_TRY(add_text_write(thread, writes, plan.first_address, *text, plan.first_limit));
      return writes;
    }
    case DialogOutputPlan::Kind::TwoTexts: {
      const auto* a = std::get_if<dialog_answer::MultiField>(&answer);
      // An answer of another kind is not an error: the empty result makes build_dialog_writes
      // treat it as not accepted.
      if (a == nullptr) return std::nullopt;
      QM_TRY(add_text_write(thread, writes, plan.first_address, a->first, plan.first_limit));
      QM_TRY(add_text_write(thread, writes, plan.second_address, a->second, plan.second_limit));
      return writes;
    }
    case DialogOutputPlan::Kind::DateFields: {
      const auto* a = std::get_if<dialog_answer::Date>(&answer);
      if (a == nullptr) return std::nullopt;
      for (std::size_t i = 0; i < plan.field_addresses.size(); ++i) {
        // Missing texts count as empty, so with two texts in the answer the last two buffers still
        // get a lone 0 byte and no old content stays behind.
        const std::string_view text = i < a->texts.size() ? std::string_view(a->texts[i]) : std::string_view();
        QM_TRY(add_text_write(thread, writes, plan.field_addresses[i], text, kDateFieldLimit));
      }
      for (auto [address, value] : {std::pair{plan.month_address, a->month}, std::pair{plan.day_address, a->day}}) {
        if (address == 0) continue;
        HostMemoryWrite write{std::vector<std::uint8_t>(4), address};
        // Stored in VM byte order by hand because the bytes are later copied to memory as they
        // are.
        platform::store_le<std::uint32_t>(write.bytes.data(), value);
        writes.push_back(std::move(write));
      }
      return writes;
    }
  }
  return std::nullopt;
}

// Every buffer the answer will be written to must take its largest answer now: the answer comes passes
// later, when a bad address could no longer stop the calling thread alone.
std::expected<void, VmError> check_dialog_outputs(const VmThread& thread, const DialogOutputPlan& plan) {
  const auto text_buffer = [&](std::uint32_t address, std::uint64_t limit) -> std::expected<void, VmError> {
    if (address == 0) return std::unexpected(VmError::text("null writable Shift-JIS string pointer"));
    // The extra byte is for the terminator that encode_dialog_text adds beyond the limit: a date
    // field of 10 needs 11 writable bytes.
    return check_writable_range(thread, address, static_cast<std::size_t>(limit) + 1);
  };
  switch (plan.kind) {
    case DialogOutputPlan::Kind::OneText: return text_buffer(plan.first_address, plan.first_limit);
    case DialogOutputPlan::Kind::TwoTexts:
      QM_TRY(text_buffer(plan.first_address, plan.first_limit));
      return text_buffer(plan.second_address, plan.second_limit);
    case DialogOutputPlan::Kind::DateFields:
      // The four date texts need real buffers, while month and day are optional four-byte words.
      // The writes follow the same split, skipping a null month or day.
      for (const std::uint32_t address : plan.field_addresses) QM_TRY(text_buffer(address, kDateFieldLimit));
      for (const std::uint32_t address : {plan.month_address, plan.day_address})
        if (address != 0) QM_TRY(check_writable_range(thread, address, 4));
      return {};
  }
  return {};
}

}  // namespace

// Turns a script's signed length into a byte limit from 1 to `cap`: with a cap of 255, -8 gives 8,
// 300 gives 255, and 0 means the cap. The value is widened before it is negated, because the
// magnitude of the smallest 32-bit integer, 2147483648, does not fit in 32 signed bits.
std::uint64_t dialog_length_limit(std::int32_t m, std::uint64_t cap) {
  const std::uint64_t magnitude = m < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(static_cast<std::int64_t>(m))
                                        : static_cast<std::uint64_t>(m);
  if (magnitude == 0 || magnitude >= cap) return cap;
  return magnitude;
}

// Has to list the same numbers as prepare_user_dialog; one listed here alone would fail there
// instead of reaching the other user calls.
bool is_user_dialog_call(std::uint8_t group, std::uint16_t number) {
  if (group != 0xB0) return false;
  switch (number) {
    case 0x84: case 0x85: case 0x86: case 0x87: case 0x8C: case 0x8F: return true;
    default: return false;
  }
}

// Pops the call's arguments, so it can run once per call. It reads initial texts and dates from VM
// memory but writes nothing and does not contact the host.
std::expected<std::pair<UserDialogRequest, DialogOutputPlan>, std::string> prepare_user_dialog(VmThread& thread,
                                                                                              std::uint16_t number) {
  switch (number) {
    case 0x84: return prepare_input(thread);
    case 0x85: return prepare_multi_field(thread, false);
    case 0x86: return prepare_segmented(thread);
    case 0x87: return prepare_multi_field(thread, true);
    case 0x8C: return prepare_select(thread);
    case 0x8F: return prepare_date(thread);
    default: return std::unexpected(std::string("UserB0 call is not a dialog"));
  }
}

std::expected<HostMemoryWrite, std::string> encode_dialog_text(const VmThread& thread, std::uint32_t address,
                                                             std::string_view text, std::uint64_t limit) {
  if (address == 0) return std::unexpected(std::string("null writable Shift-JIS string pointer"));
  const bool utf8 = vm_strings_are_utf8(thread);
  // Characters are taken while the prefix with the next one still fits: a character never splits, and
  // the measure is the encoding the bytes are written in, so the output never passes the limit.
  std::size_t kept = 0;
  std::vector<std::uint8_t> bytes;
  // The whole prefix is encoded anew at each step, so its size is the true output size. With a
  // limit of 3, "aあ" fits whole in Shift-JIS, 1 + 2 bytes, but in UTF-8 it would take 4, so "a"
  // alone is kept.
  while (kept < text.size()) {
    const std::size_t next = kept + platform::text::next_utf8(text, kept).length;
    std::vector<std::uint8_t> longer = encoded_prefix(utf8, text.substr(0, next));
    if (longer.size() > limit) break;
    bytes = std::move(longer);
    kept = next;
  }
  // Added after the cut, so the result may hold limit + 1 bytes, the size check_dialog_outputs
  // asks for. Empty text still produces this one byte.
  bytes.push_back(0);
  return HostMemoryWrite{std::move(bytes), address};
}

std::expected<DialogWrites, std::string> build_dialog_writes(const VmThread& thread, const DialogOutputPlan& plan,
                                                            UserDialogAnswer answer) {
  // No answer means the dialog was not accepted: the default result carries no writes, and the
  // script's buffers keep what they held.
  if (!answer) return DialogWrites{};
  auto writes = QM_TRY(writes_for(thread, plan, *answer));
  if (!writes) return DialogWrites{};
  return DialogWrites{true, std::move(*writes)};
}

// Copies the writes in order and stops at the first range that does not resolve, leaving earlier
// ones in place. A caller that needs all or nothing has to check its ranges beforehand, as
// serve_user_dialog and load_bwef_table do.
std::expected<void, VmError> write_dialog_outputs(VmThread& thread, std::vector<HostMemoryWrite> writes) {
  for (const HostMemoryWrite& write : writes) {
    const MemoryRange range = QM_TRY(resolve_memory_range(thread, write.address, write.bytes.size()));
    // The window marks and the write note go with the copy, so code that stores into VM memory
    // here should use this function and not a bare memcpy.
    raise_window_marks(thread, range.start, range.end);
    // An empty vector may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (!write.bytes.empty()) std::memcpy(thread.memory.data() + range.start, write.bytes.data(), write.bytes.size());
    note_vm_write(thread, write.address, write.bytes.size());
  }
  return {};
}

std::expected<std::optional<VmValue>, VmError> serve_user_dialog(VmThread& thread, RuntimeHost& runtime,
                                                                std::uint16_t number) {
  auto prepared = prepare_user_dialog(thread, number);
  if (!prepared) return std::unexpected(VmError::text(std::move(prepared.error())));
  auto& [request, plan] = *prepared;
  // Comes before the request is forwarded, so a bad buffer fails the calling thread and the user
  // is not asked for an answer that could not be stored.
  QM_TRY(check_dialog_outputs(thread, plan));
  auto forwarded = forward_host_request(thread, runtime, request, 1);
  if (!forwarded) return std::unexpected(VmError::text(std::move(forwarded.error())));
  if (*forwarded == HostForward::Accepted) {
    // The kind doubles as the mark that a dialog is pending. The plan is copied to the thread
    // because the local one ends with this call, and the empty return tells execute_user_call to
    // finish without a value.
    thread.host_wait = static_cast<std::int32_t>(plan.kind);
    thread.host_dialog_plan = plan;
    return std::nullopt;
  }
  // Reached when the host did not accept the request. The request is moved only now, as the
  // forward above still needed it whole.
  auto built = build_dialog_writes(thread, plan, runtime.answer_dialog_locally(std::move(request)));
  if (!built) return std::unexpected(VmError::text(std::move(built.error())));
  QM_TRY(write_dialog_outputs(thread, std::move(built->writes)));
  // 1 for an accepted answer and 0 otherwise, the same values complete_dialog_answer puts in its
  // response.
  return VmValue::Int(built->accepted ? 1 : 0);
}

std::expected<void, std::string> complete_dialog_answer(VmThread& root, std::uint64_t id, UserDialogAnswer answer) {
  // The waiting thread may be nested below `root`, so it is looked up by request id. An id that no
  // longer matches is an error and changes nothing.
  VmThread* waiting = find_nested_context(root, id);
  if (waiting == nullptr) return std::unexpected(std::string("unknown or cancelled host request"));
  if (waiting->host_wait == kDialogWaitingPlain || waiting->host_wait == kDialogNotWaiting)
    return std::unexpected(std::string("host request is not a user dialog"));
  // Built against the waiting thread, not the root: its string encoding decides how the text is
  // cut, and its saved plan gives the addresses.
  DialogWrites built = QM_TRY(build_dialog_writes(*waiting, waiting->host_dialog_plan, std::move(answer)));
  HostResponse response;
  response.values.push_back(VmValue::Int(built.accepted ? 1 : 0));
  // The writes travel in the response and are not made here; complete_host_request gets them
  // together with the call's value.
  response.writes = std::move(built.writes);
  return complete_host_request(root, id, std::move(response));
}

}  // namespace quillmere::vm
