// The built-ins that are thin wrappers: input queries, resource search paths, full-screen hotkeys,
// exclusion sections, resource streams and the display and child-thread calls.

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/builtins/builtin_call.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/data/resource_io.hpp"
#include "quillmere-vm/src/data/stream_io.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/threads/child_thread.hpp"

namespace quillmere::vm::builtins {

BuiltinResult Sys80_11_QueryKeyDown(BuiltinCall& c) {
  const std::int32_t descriptor = pop_int(c.thread);
  return VmValue::Int(c.runtime.query_key_down(descriptor) ? 1 : 0);
}

// Adds up the states of the input descriptors listed in VM memory as 32-bit ids ending in 0. If
// ids 5 and 9 have states 1 and 2, the list 5, 9, 0 gives 3. An id listed twice counts twice, and
// an address of 0 or a list that starts with 0 gives 0.
BuiltinResult Sys80_12_SumInputDescriptorState(BuiltinCall& c) {
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  if (address == 0) return VmValue::Int(0);
  // A failure on this first read is passed on unchanged; failures further along get the message
  // about the missing terminator.
  std::uint32_t id = QM_TRY(read_vm_int(c.thread, address, 2));
  std::uint32_t sum = 0;
  for (std::uint32_t at = address; id != 0;) {
    // Summed unsigned so that a large total wraps instead of overflowing a signed integer.
    sum += static_cast<std::uint32_t>(c.runtime.input_descriptor_state(static_cast<std::int32_t>(id)));
    at += 4;
    auto next = read_vm_int(c.thread, at, 2);
    // The second test catches an address that wraps past the top of the 32-bit range: from
    // 0xFFFFFFF8 the second step gives 0, which is below the start. Without it, a list lacking its
    // 0 could carry on from low memory.
    if (!next || at < address)
      return std::unexpected(VmError::text("Sys80:12 input descriptor array is not zero terminated"));
    id = *next;
  }
  return VmValue::Int(static_cast<std::int32_t>(sum));
}

// The argument pops are left to pop_resource_native, which is told by number which native to run.
BuiltinResult Sys80_33_DeleteFile(BuiltinCall& c) { return pop_resource_native(c.thread, c.runtime, 0x33); }

// Shared by several stream built-ins; the number of the current call selects the native.
BuiltinResult resource_stream_call(BuiltinCall& c) { return pop_stream_native(c.thread, c.runtime, c.number); }

BuiltinResult Sys80_36_SetAdditionalResourceSearch(BuiltinCall& c) {
  const bool enabled = pop_int(c.thread) != 0;
  // The setting is held twice, on the thread and in the runtime, and both must change together.
  c.thread.additional_resource_search = enabled;
  c.runtime.set_additional_resource_search(enabled);
  return VmValue::None();
}

BuiltinResult Sys80_37_PrependResourceSearchPath(BuiltinCall& c) {
  std::string path = QM_TRY(pop_text(c));
  // The runtime has to come first, because the next line moves the string away. The thread's list
  // takes the path at the front, so the latest addition is the first entry.
  c.runtime.prepend_resource_search_path(path);
  c.thread.resource_search_paths.push_front(std::move(path));
  return VmValue::None();
}

BuiltinResult Sys80_62_ConfigureFullscreenHotkeys(BuiltinCall& c) {
  static constexpr std::uint32_t kMaxKeys = 16;
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  const std::int32_t flag = pop_int(c.thread);
  // Both arguments are already popped at this point, so switching the hotkeys off leaves the stack
  // balanced although the address is not used.
  if (flag == 0) {
    c.runtime.configure_fullscreen_hotkeys(false, {});
    return VmValue::None();
  }
  std::array<std::int32_t, kMaxKeys> codes{};
  std::uint32_t count = 0;
  // With a nonzero flag and address 0 the hotkeys are switched on with an empty key list.
  if (address != 0) {
    for (;; ++count) {
      // Tested before each read, so codes is never written past its end. The terminating 0 must be
      // among the first sixteen entries: fifteen codes and a 0 pass, while sixteen nonzero codes
      // end in the error.
      if (count == kMaxKeys)
        return std::unexpected(
            VmError::text("ディスプレイスタイルチェンジの対象として指定されたキーの配列が長過ぎます"));
      const std::uint32_t code = QM_TRY(read_vm_int(c.thread, address + 4 * count, 2));
      if (code == 0) break;
      codes[count] = static_cast<std::int32_t>(code);
    }
  }
  // The span points into the local array and is valid only during this call.
  c.runtime.configure_fullscreen_hotkeys(true, std::span<const std::int32_t>(codes.data(), count));
  return VmValue::None();
}

// Handles four numbers, with 0xB6 as the default branch, so any other number routed here would be
// treated as a query. Each branch finishes its pops before calling lock(), and whatever lock()
// returns lives until the service in the same expression has returned.
BuiltinResult exclusion_section_call(BuiltinCall& c) {
  switch (c.number) {
    case 0xB0: {
      const auto capacity = static_cast<std::uint32_t>(pop_int(c.thread));
      const std::string name = QM_TRY(pop_text(c));
      return VmValue::Int(exclusion_create(*c.thread.system80->lock(), name, capacity));
    }
    case 0xB1: {
      const std::string name = QM_TRY(pop_text(c));
      return VmValue::Int(static_cast<std::int32_t>(exclusion_delete(*c.thread.system80->lock(), name)));
    }
    case 0xB5: {
      const std::string name = QM_TRY(pop_text(c));
      // The calling thread's own id is passed; the script cannot name another thread.
      const auto id = static_cast<std::int32_t>(c.thread.thread_id);
      return VmValue::Int(static_cast<std::int32_t>(exclusion_leave(*c.thread.system80->lock(), name, id)));
    }
    default: {  // 0xB6
      const auto priority = static_cast<std::uint32_t>(pop_int(c.thread));
      const std::string name = QM_TRY(pop_text(c));
      return VmValue::Int(static_cast<std::int32_t>(exclusion_query(*c.thread.system80->lock(), name, priority)));
    }
  }
}

// Pops nothing and answers 1.
BuiltinResult Sys80_EC_Uncatalogued(BuiltinCall&) { return VmValue::Int(1); }

BuiltinResult Sys80_FD_QueryLauncherMode(BuiltinCall& c) { return VmValue::Int(c.runtime.launcher_mode()); }

BuiltinResult Sys80_FE_InstallerFeatureAvailable(BuiltinCall&) { return VmValue::Int(1); }

BuiltinResult Sys81_11_CopyKeyboardState(BuiltinCall& c) {
  const auto destination = static_cast<std::uint32_t>(pop_int(c.thread));
  // Copied into a local first, so the bytes written to the VM all come from one copy.
  const KeyboardState state = c.runtime.copy_keyboard_state();
  QM_TRY(write_vm_bytes(c.thread, destination, state));
  return VmValue::None();
}

BuiltinResult Sys81_1E_InjectMouseClick(BuiltinCall& c) {
  return VmValue::Int(c.runtime.inject_mouse_click(pop_int(c.thread)));
}

// Reads nothing from the network: it takes its four arguments off the stack, stores 0 at the given
// address unless that is 0, and answers -1.
BuiltinResult Sys81_31_InternetRead(BuiltinCall& c) {
  (void)pop_int(c.thread);
  (void)pop_int(c.thread);
  (void)QM_TRY(pop_text(c));
  const auto address = static_cast<std::uint32_t>(pop_int(c.thread));
  if (address != 0) QM_TRY(write_vm_int(c.thread, address, 2, 0));
  return VmValue::Int(-1);
}

BuiltinResult Sys81_44_CreateChildThread(BuiltinCall& c) {
  const auto a = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto b = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto cc = static_cast<std::uint32_t>(pop_int(c.thread));
  const auto d = static_cast<std::uint32_t>(pop_int(c.thread));
  // The pops run from the script's last argument to its first, so passing d, cc, b, a restores the
  // script's order.
  auto id = create_child_thread(c.thread, d, cc, b, a, false);
  // The service reports failure as plain text, which is wrapped here into the error type the
  // built-ins return.
  if (!id) return std::unexpected(VmError::text(std::move(id.error())));
  return VmValue::Int(*id);
}

BuiltinResult Sys81_61_QueryEffectiveDisplayMode(BuiltinCall& c) { return VmValue::Int(c.runtime.effective_display_mode()); }

BuiltinResult Sys81_64_ConfigureLogicalScreenSize(BuiltinCall& c) {
  const std::int32_t width = pop_int(c.thread);
  const std::int32_t height = pop_int(c.thread);
  // Height comes first both in the script's arguments and in this call, although width is popped
  // first.
  c.runtime.configure_logical_screen_size(height, width);
  return VmValue::None();
}

}  // namespace quillmere::vm::builtins
