// The shared system state of the Sys81 calls: engine options the runtime also reads, the key binding
// table, named mutexes and text registered as typed values.
// Each call holds the shared record's lock for one operation and never across a call out of the VM.

#include <algorithm>
#include <limits>

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"

namespace quillmere::vm::builtins {

BuiltinResult Sys81_00_SetStringsMode(BuiltinCall& c) {
  const std::int32_t v = pop_int(c.thread);
  // Other values are refused rather than converted: a 2 answers 0 and the mode stays as it was.
  if (v != 0 && v != 1) return VmValue::Int(0);
  // The guard that `lock()` returns is a temporary, so the lock is released at the end of this
  // statement. The other one-line updates in these calls rely on the same thing.
  c.thread.system81->lock()->text_mode = static_cast<std::uint8_t>(v);
  return VmValue::Int(1);
}

BuiltinResult Sys81_04_SetClockJumpThreshold(BuiltinCall& c) {
  const std::int32_t ms = pop_int(c.thread);
  // Both bounds are accepted. A value outside them is not clamped: 49 answers 0 and the old
  // threshold stays in force.
  if (ms < 50 || ms > 60000) return VmValue::Int(0);
  c.thread.system81->lock()->clock_jump_threshold_ms = ms;
  return VmValue::Int(1);
}

BuiltinResult Sys81_07_CopyCoordinateSlot(BuiltinCall& c) {
  const auto index = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  // The index was made unsigned, so this one test also catches negative numbers: -1 becomes
  // 4294967295. Both arguments are already off the stack here, so a refusal leaves it balanced.
  if (index > 4) return VmValue::Int(0);
  const auto [x, y] = c.runtime.runtime_state.pointer_slots[index];
  QM_TRY(write_vm_int(c.thread, address, 2, static_cast<std::uint32_t>(x)));
  QM_TRY(write_vm_int(c.thread, address + 4, 2, static_cast<std::uint32_t>(y)));
  return VmValue::Int(1);
}

BuiltinResult Sys81_10_SwapInputBinding(BuiltinCall& c) {
  const std::int32_t value = pop_int(c.thread);
  const auto index = static_cast<std::uint32_t>(pop_int(c.thread));
  // A bad index ends the call with a VM error, unlike the neighbouring calls, which answer 0. It
  // is tested before either table is touched.
  if (index >= 256) return std::unexpected(VmError::text("不正な仮想キーコードが指定されています"));
  // The binding is kept twice, in the runtime's table and in the shared record. Both must be
  // updated together, or the runtime and the scripts would disagree about the key.
  c.runtime.runtime_state.key_bindings[index] = value;
  auto state = c.thread.system81->lock();
  // The script gets the binding that the shared record held before, so it can restore it later
  // with a second call.
  return VmValue::Int(std::exchange(state->key_bindings[index], value));
}

BuiltinResult Sys81_14_SetKeyboardPollingOverride(BuiltinCall& c) {
  const std::int32_t v = pop_int(c.thread);
  c.runtime.runtime_state.keyboard_polling_override = v;
  c.thread.system81->lock()->keyboard_polling_override = v;
  return VmValue::None();
}

BuiltinResult Sys81_16_ConfigurePointerHistory(BuiltinCall& c) {
  const auto distance = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto capacity = static_cast<std::uint32_t>(pop_int(c.thread));
  // A capacity of 0 passes and 512 is the largest. A negative one has become a huge unsigned
  // number and is refused with both settings unchanged.
  if (capacity > 512) return VmValue::Int(0);
  // One guard covers both assignments, so another holder of the lock cannot see the new capacity
  // beside the old distance.
  auto state = c.thread.system81->lock();
  state->pointer_history_capacity = static_cast<std::int32_t>(capacity);
  state->pointer_min_distance = static_cast<double>(distance);
  return VmValue::Int(1);
}

// Pointer history, touch input and controllers: nothing is recorded on this platform.
BuiltinResult answer_zero_after_pops(BuiltinCall& c) {
  // Several call numbers share this function, and the count must match what each script call
  // pushed, or the values left over would be taken for arguments of a later call. 0x17 drops four,
  // 0x1D two and the others one.
  const int pops = c.number == 0x17 ? 4 : c.number == 0x1D ? 2 : 1;
  for (int i = 0; i < pops; ++i) (void)pop_value(c.thread);
  return VmValue::Int(0);
}

BuiltinResult Sys81_1B_SetControllerWakeEntry(BuiltinCall& c) {
  const std::int32_t value = pop_int(c.thread);
  const auto index = static_cast<std::uint32_t>(pop_int(c.thread));
  // Entries 0 to 35 exist for scripts; a negative index turns into a large unsigned one and is
  // refused here as well.
  if (index >= 36) return VmValue::Int(0);
  c.thread.system81->lock()->controller_wake[index] = value;
  return VmValue::Int(1);
}

BuiltinResult Sys81_1F_SetMessageAuxiliaryInputMask(BuiltinCall& c) {
  const std::int32_t mask = pop_int(c.thread);
  c.runtime.runtime_state.aux_input_mask = mask;
  // The same 32 bits are stored in both places, signed in the runtime state and unsigned here: -1
  // becomes 0xFFFFFFFF.
  c.thread.system81->lock()->message_input_mask = static_cast<std::uint32_t>(mask);
  return VmValue::None();
}

BuiltinResult Sys81_60_ConfigureScreenMode(BuiltinCall& c) {
  const std::int32_t a = pop_int(c.thread);
  const std::int32_t b = pop_int(c.thread);
  const auto index = static_cast<std::uint32_t>(pop_int(c.thread));
  RuntimeState& rs = c.runtime.runtime_state;
  // Raising a negative count to 0 matters, because cast directly it would become a huge bound and
  // let nearly every index through. The answers differ by cause: 1 for an index outside the list,
  // 2 for a zero `a` or `b`.
  if (index >= static_cast<std::uint32_t>(std::max(rs.display_mode_count, 0))) return VmValue::Int(1);
  if (a == 0 || b == 0) return VmValue::Int(2);
  // Modes past 15 are answered like a success but not stored. With 20 modes, index 17 gives 0 and
  // the table stays as it was.
  if (index > 15) return VmValue::Int(0);
  // The value popped second goes in before the one popped first, so swapping the two pops would
  // swap the stored fields.
  rs.display_modes[index] = DisplayModeEntry{1, b, a};
  return VmValue::Int(0);
}

BuiltinResult Sys81_62_SetMonitorAdapterMode(BuiltinCall& c) {
  const std::int32_t mode = pop_int(c.thread);
  if (mode != 0 && mode != 1) return VmValue::Int(0);
  c.runtime.runtime_state.monitor_adapter_mode = mode;
  return VmValue::Int(1);
}

BuiltinResult Sys81_63_SetConfigInputMode(BuiltinCall& c) {
  const std::int32_t mode = pop_int(c.thread);
  if (mode < 0 || mode > 2) return VmValue::Int(0);
  c.runtime.runtime_state.config_input_mode = mode;
  return VmValue::Int(1);
}

BuiltinResult Sys81_65_SetWindowCenterLock(BuiltinCall& c) {
  const std::int32_t v = pop_int(c.thread);
  c.thread.system81->lock()->window_center_lock = v;
  c.runtime.runtime_state.window_center_lock = v;
  return VmValue::None();
}

BuiltinResult Sys81_68_SwapPauseOnDeactivate(BuiltinCall& c) {
  const std::int32_t v = pop_int(c.thread);
  // The shared record keeps the script's exact number while the runtime keeps only whether it is
  // nonzero. After setting 5 and then 0, the second call returns 5.
  const std::int32_t old = std::exchange(c.thread.system81->lock()->pause_on_deactivate, v);
  c.runtime.runtime_state.pause_on_deactivate = v != 0;
  return VmValue::Int(old);
}

BuiltinResult Sys81_69_SetPrintScreenHotkeyCapture(BuiltinCall& c) {
  const std::int32_t v = pop_int(c.thread);
  c.thread.system81->lock()->print_screen_capture = v != 0;
  return VmValue::None();
}

BuiltinResult Sys81_6A_SetErrorCaptureMode(BuiltinCall& c) {
  const std::int32_t mode = pop_int(c.thread);
  // The mode is stored without a range check, and the script gets no result.
  c.thread.system81->lock()->error_capture_mode = mode;
  return VmValue::None();
}

BuiltinResult Sys81_6B_CopyCapturedError(BuiltinCall& c) {
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  // Copies the text out under the lock, so the write to VM memory below runs with the lock
  // released. The captured error is not cleared, and asking again gives the same text until it
  // changes.
  std::optional<std::string> text = c.thread.system81->lock()->captured_error;
  if (!text) return VmValue::Int(0);
  // A destination of 0 skips the write, which lets a script ask for the length first and provide a
  // buffer afterwards.
  if (destination != 0) QM_TRY(write_text_result(c.thread, destination, *text));
  // The length is counted in converted bytes and includes the closing zero: three ASCII letters
  // give 4.
  const std::uint64_t length = script::utf8_to_sjis_preserving(*text).size() + 1;
  return VmValue::Int(static_cast<std::int32_t>(std::min<std::uint64_t>(length, std::numeric_limits<std::int32_t>::max())));
}

BuiltinResult Sys81_6F_SetBicubicShader(BuiltinCall& c) {
  const std::int32_t mode = pop_int(c.thread);
  // Only 0 can be set; a request for any other mode answers 0 and leaves the flag alone.
  if (mode != 0) return VmValue::Int(0);
  c.runtime.runtime_state.bicubic_shader = false;
  return VmValue::Int(1);
}

// --- Named mutexes ---

BuiltinResult Sys81_EC_CreateNamedMutex(BuiltinCall& c) {
  const std::string name = QM_TRY(pop_text(c));
  const auto handle = c.runtime.create_named_mutex(name);
  if (!handle) return VmValue::Int(0);
  // The lock is taken only after the host has created the mutex, so the host call runs without it.
  auto state = c.thread.system81->lock();
  // Scripts get this number, not the host handle. The counter goes up before use, and a failed
  // creation does not consume an id.
  const std::uint32_t id = ++state->mutex_counter;
  state->named_mutexes.insert_or_assign(static_cast<std::int32_t>(id), *handle);
  return VmValue::Int(static_cast<std::int32_t>(id));
}

BuiltinResult Sys81_ED_ReleaseNamedMutex(BuiltinCall& c) {
  const std::int32_t id = pop_int(c.thread);
  std::optional<HostMutexHandle> handle;
  {
    auto state = c.thread.system81->lock();
    const auto it = state->named_mutexes.find(id);
    if (it == state->named_mutexes.end()) return VmValue::Int(0);
    // The handle is copied before the erase, which invalidates the iterator. With the entry gone,
    // a second release of the same id answers 0 and does not reach the host.
    handle = it->second;
    state->named_mutexes.erase(it);
  }
  // Runs after the block above has released the lock, since this leaves the VM.
  c.runtime.release_named_mutex(*handle);
  return VmValue::Int(1);
}

// --- Registered text (engine variants 1 and 2) ---

// Writes `bytes` and a zero byte at `destination` and registers them there as a `Str` value, so that
// reading the address as a value gives the text until the script overwrites it.
std::expected<void, VmError> write_registered_text(VmThread& thread, std::uint32_t destination,
                                                   std::span<const std::uint8_t> bytes, std::string text) {
  // The bytes go first: if this write fails, no value is registered for an address whose memory
  // was not filled.
  QM_TRY(write_c_string_bytes(thread, destination, bytes));
  // Registered values are keyed by the translated offset, not by the address the script passed.
  const std::uint32_t offset = translate_vm_address(thread, destination);
  thread.shadow_values.insert_or_assign(offset, VmValue::Str(text));
  return {};
}

BuiltinResult Sys81_21_RegisterText(BuiltinCall& c) {
  const std::string text = QM_TRY(pop_text(c));
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::string encoded = encode_vm_text(c.thread, text);
  // The span only views `encoded`, which must stay alive and unchanged until the write is done.
  // Memory receives these encoded bytes, while the registered value keeps the text as it was
  // popped.
  const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(encoded.data()), encoded.size());
  QM_TRY(write_registered_text(c.thread, destination, bytes, text));
  return VmValue::None();
}

}  // namespace quillmere::vm::builtins
