// What scripts learn about the machine: the processor record and the graphics metric derived from it,
// the processor's brand text, user and computer names, the desktop size, and the system queries a phone
// cannot answer truthfully, which answer zeros.

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/builtins/processor_info.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm::builtins {

namespace {

// Stops at the first failed write and passes its error on, so the words before it are already zero
// by then. A count of 4 covers offsets 0, 4, 8 and 12 from the address.
std::expected<void, VmError> write_zero_words(VmThread& thread, std::uint32_t address, int count) {
  for (int i = 0; i < count; ++i) QM_TRY(write_vm_int(thread, address + 4 * static_cast<std::uint32_t>(i), 2, 0));
  return {};
}

// Writes a name when its text in the VM encoding is at most `limit` bytes.
BuiltinResult write_name_within(BuiltinCall& c, const std::string& name, std::size_t limit) {
  // The destination is popped before the length test, so the stack is left the same whether or not
  // the name fits.
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  // The limit is counted in encoded bytes, not in characters or UTF-8 bytes. A longer name is not
  // cut: nothing is written, and the script sees the same empty result as after a successful
  // write.
  if (encode_vm_text(c.thread, name).size() <= limit) QM_TRY(write_text_result(c.thread, destination, name));
  return VmValue::None();
}

}  // namespace

const ProcessorRecord& cached_processor_record(RuntimeHost& runtime) {
  RuntimeState& state = runtime.runtime_state;
  // The source is queried on the first call alone; later calls reuse the stored record. The
  // returned reference points into the runtime state.
  if (!state.processor_record) state.processor_record = query_cpu_info(runtime.processor_source());
  return *state.processor_record;
}

BuiltinResult Sys80_0A_CopyGraphicsCapabilities(BuiltinCall& c) {
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  // Takes a copy, so the loop below does not read the shared record while it writes to VM memory.
  const ProcessorRecord record = cached_processor_record(c.runtime);
  for (std::size_t i = 0; i < record.size(); ++i)
    QM_TRY(write_vm_int(c.thread, address + 4 * static_cast<std::uint32_t>(i), 2, record[i]));
  return VmValue::None();
}

BuiltinResult Sys80_0B_QueryGraphicsMemoryMetric(BuiltinCall& c) {
  const ProcessorRecord& record = cached_processor_record(c.runtime);
  const auto [a, b] = c.runtime.metric_display_size();
  // The record comes from the cache, but the display size and the hyperthreading answer are asked
  // for on every call, so the metric can change while the record stays the same.
  const std::uint32_t metric = graphics_memory_estimate(record, a, b, reports_hyperthreading(c.runtime.processor_source()));
  // The bits are kept as they are: an estimate of 0x80000000 or more reaches the script as a
  // negative number.
  return VmValue::Int(static_cast<std::int32_t>(metric));
}

BuiltinResult Sys80_0D_GetPhysicalMemory(BuiltinCall& c) {
  // A builtin returns a single value, so the other zero has to be pushed here by hand.
  push_value(c.thread, VmValue::Int(0));
  return VmValue::Int(0);
}

BuiltinResult Sys80_0F_QueryWindowActive(BuiltinCall& c) {
  return VmValue::Int(c.runtime.runtime_state.window_active);
}

BuiltinResult Sys81_08_GetUserName(BuiltinCall& c) { return write_name_within(c, c.runtime.user_name(), 256); }

BuiltinResult Sys81_09_GetComputerName(BuiltinCall& c) { return write_name_within(c, c.runtime.computer_name(), 15); }

BuiltinResult Sys81_0A_GetCpuBrand(BuiltinCall& c) {
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::optional<std::string> brand = cpu_brand_string();
  // Without a brand text the script's buffer stays untouched, and the 0 tells it so.
  if (!brand) return VmValue::Int(0);
  QM_TRY(write_text_result(c.thread, destination, collapse_spaces(*brand)));
  return VmValue::Int(1);
}

BuiltinResult Sys81_0B_GetCpuDisplayInfo(BuiltinCall& c) {
  (void)pop_int(c.thread);
  const auto signature = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto text = static_cast<std::uint32_t>(pop_int(c.thread));
  QM_TRY(write_text_result(c.thread, text, collapse_spaces(c.runtime.runtime_state.display_adapter_description)));
  // Clears 16 bytes at `signature`, after the text. If the text write fails, these words keep
  // their old content.
  QM_TRY(write_zero_words(c.thread, signature, 4));
  return VmValue::None();
}

BuiltinResult Sys81_0C_GetOsVersion(BuiltinCall& c) {
  const auto text = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto version = static_cast<std::uint32_t>(pop_int(c.thread));
  QM_TRY(write_zero_words(c.thread, version, 4));
  QM_TRY(write_text_result(c.thread, text, ""));
  return VmValue::None();
}

BuiltinResult Sys81_0D_GetPhysicalMemoryMb(BuiltinCall& c) {
  const auto a = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto b = static_cast<std::uint32_t>(pop_int(c.thread));
  // The address popped second is written first, so a failure here leaves the one at `a` unchanged.
  QM_TRY(write_vm_int(c.thread, b, 2, 0));
  QM_TRY(write_vm_int(c.thread, a, 2, 0));
  return VmValue::None();
}

BuiltinResult Sys81_0E_GetAdjustedDesktopDimensions(BuiltinCall& c) {
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto [w, h] = c.runtime.desktop_size();
  // The raw size is adjusted before anything is written; the script gets the adjusted width, then
  // the height 4 bytes further on.
  const auto [width, height] = adjust_desktop_size(w, h);
  QM_TRY(write_vm_int(c.thread, address, 2, width));
  QM_TRY(write_vm_int(c.thread, address + 4, 2, height));
  return VmValue::None();
}

BuiltinResult Sys81_0F_IsMainWindowMinimized(BuiltinCall& c) {
  return VmValue::Int(c.runtime.runtime_state.window_minimized);
}

BuiltinResult Sys81_6D_QueryPixelShaderVersion(BuiltinCall&) { return VmValue::Int(0x300); }

BuiltinResult Sys81_6E_UncaughtExceptionActive(BuiltinCall&) { return VmValue::Int(0); }

}  // namespace quillmere::vm::builtins
