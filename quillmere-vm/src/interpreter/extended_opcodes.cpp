/*
 * Runs one extended opcode by popping its operands from the thread's value stack, acting on them
 * and pushing a result where the opcode has one. Operands come off in reverse push order, so the
 * order of the pops in each arm is part of the script's calling convention. Confirmations and
 * message boxes are forwarded to the host, with an event line as the fallback when it declines;
 * several other arms only store their operands in the thread's desktop records.
 */
#include "quillmere-vm/src/interpreter/extended_opcodes.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/host_request.hpp"

namespace quillmere::vm {

namespace {

using Result = std::expected<void, VmError>;

// A diagnostic event: a line of the thread's event log, and the same at INFO.
void record_event(VmThread& thread, std::string line) {
  QM_INFO("quillmere_vm", "{}", line);
  // Moves the line away, so the log call has to come first.
  push_event_line(thread, std::move(line));
}

// The value is popped even when it yields no string. Callers choose what a failure means: QM_TRY
// ends the instruction with the error, value_or carries on with a substitute text.
std::expected<std::string, VmError> pop_string_arg(VmThread& thread) {
  return string_arg_from_value(thread, pop_value(thread));
}

// Element 0 receives the top of the stack, so the array holds the operands in the reverse of the
// order they were pushed.
template <std::size_t N>
void pop_ints_in_pop_order(VmThread& thread, std::array<std::int32_t, N>& out) {
  for (std::int32_t& v : out) v = pop_int(thread);
}

Result exec_malloc(VmThread& thread) {
  const std::int32_t size = pop_int(thread);
  // A negative size requests 0 bytes; cast directly, -1 would ask for 4294967295.
  const std::uint32_t handle = heap_alloc(thread, size < 0 ? 0u : static_cast<std::uint32_t>(size));
  push_value(thread, VmValue::Ptr(handle));
  return {};
}

Result exec_engine_state(VmThread& thread) {
  // No display counter exists here: every counter the engine family knew reads 0.
  const auto index = static_cast<std::uint32_t>(pop_int(thread));
  // The index is unsigned, so a negative one becomes huge and answers -1, as 8 to 15 do.
  push_int(thread, index < 8 || index == 16 || index == 17 ? 0 : -1);
  return {};
}

Result exec_dumpmem(VmThread& thread) {
  const std::int32_t size = pop_int(thread);
  const VmValue data = pop_value(thread);
  const std::string title = pop_string_arg(thread).value_or(std::string());
  // The unsigned subtraction checks both ends at once: 0 wraps to 4294967295 and is refused, while
  // 1024 gives 1023 and passes.
  if (static_cast<std::uint32_t>(size) - 1 >= 1024)
    return std::unexpected(VmError::text(fmt::format("dumpmem size {} outside 1..=1024", size)));
  record_event(thread, fmt::format("TP dumpmem title={} data={} size={}", title, vm_value_display(data), size));
  return {};
}

}  // namespace

Result request_confirm(VmThread& thread, RuntimeHost& runtime) {
  const std::int32_t default_yes = pop_int(thread);
  std::string message = pop_string_arg(thread).value_or(std::string());
  auto forwarded = forward_host_request(thread, runtime, ConfirmHostRequest{std::move(message), default_yes != 0}, 1);
  if (!forwarded) return std::unexpected(VmError::text(std::move(forwarded.error())));
  // Nothing is pushed here on acceptance, because the answer is still to come; only the fallback
  // below pushes one.
  if (*forwarded == HostForward::Accepted) return {};
  record_event(thread, "TP confirm answered Yes without a dialog");
  push_int(thread, 1);
  return {};
}

Result request_message_box(VmThread& thread, RuntimeHost& runtime) {
  std::string message = pop_string_arg(thread).value_or(std::string("<message>"));
  // Copied because the request takes the message itself, and the fallback event still needs the
  // text.
  std::string shown = message;
  auto forwarded = forward_host_request(thread, runtime, MessageBoxHostRequest{std::move(message)}, 0);
  if (!forwarded) return std::unexpected(VmError::text(std::move(forwarded.error())));
  if (*forwarded == HostForward::Declined) record_event(thread, "TP message_box " + shown);
  return {};
}

Result exec_extended_opcode(VmThread& thread, std::uint8_t opcode, RuntimeHost& runtime) {
  DesktopServiceRecords& records = thread.desktop_records;
  switch (opcode) {
    case 0x70: return exec_malloc(thread);
    case 0x71: {
      const auto handle = static_cast<std::uint32_t>(pop_int(thread));
      push_int(thread, heap_free(thread, handle) ? 1 : 0);
      return {};
    }
    case 0x74: records.memory_mode = pop_int(thread) != 0; return {};
    case 0x75:  // addmemboundary: nothing is registered
      (void)QM_TRY(pop_string_arg(thread));
      (void)pop_int(thread);
      (void)pop_int(thread);
      push_int(thread, 1);
      return {};
    case 0x77: return exec_engine_state(thread);
    case 0x78: return request_confirm(thread, runtime);
    case 0x79: return request_message_box(thread, runtime);
    case 0x7A: {
      const std::int32_t n = pop_int(thread);
      // Shows the same 32 bits twice: -1 prints as -1 and as ffffffff.
      record_event(thread, fmt::format("TP show_number: Number : {} ( ${:08x} )", n, static_cast<std::uint32_t>(n)));
      return {};
    }
    case 0x7B: return exec_dumpmem(thread);
    case 0x7C:  // modal_list: no dialog runs
      records.modal_list_template = QM_TRY(pop_string_arg(thread));
      records.modal_list_owner = pop_int(thread);
      push_int(thread, 0);
      return {};
    case 0x7D: pop_ints_in_pop_order(thread, records.resource_transform); return {};
    case 0x7E:
      records.clipboard_text = QM_TRY(pop_string_arg(thread));
      push_int(thread, 1);
      return {};
    case 0x7F: pop_ints_in_pop_order(thread, records.resource_blend); return {};
    // 0x72, 0x73 and 0x76 end here too, with nothing popped.
    default: return std::unexpected(VmError::unsupported_instruction(opcode));
  }
}

}  // namespace quillmere::vm
