/*
 * Places compiled programs in a thread's code space, drops them again, and starts a program as a
 * separate asynchronous thread. The natives pop their arguments, have the runtime load the
 * program, add the instance suffix to its name and check its size before anything is placed. The
 * slot table, bases, flags, name map and load order describe the same modules and must change
 * together, with the code registers refreshed afterwards. The load order decides what can be
 * dropped; the flag decides whether a slot can be found again by name.
 */
#include "quillmere-vm/src/threads/program_modules.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/code_space.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/threads/async_program.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"

namespace quillmere::vm {

namespace {

// Differs from a count of 0, so a caller can tell an empty load order from the removal of the last
// module.
constexpr std::int32_t kNoModule = static_cast<std::int32_t>(0x80000001u);

// Adds `program` as a new slot at code address `base`, its name entered and its image written.
std::size_t add_slot(VmThread& thread, ProgramRef program, std::uint32_t base) {
  const std::size_t index = thread.programs.size();
  // The name must be read before `program` is moved into the table below. An existing entry is
  // overwritten, so the name leads to the newest slot.
  if (program->script_name) thread.program_names.insert_or_assign(*program->script_name, index);
  write_code_image(thread, base, program->code.bytes());
  thread.programs.push_back(std::move(program));
  // Bases and flags may differ in length from the program table. Resizing to `index` first makes
  // the push land on the new slot: with 3 programs and 2 bases, one 0 is added and the new base
  // goes to index 3.
  thread.program_bases.resize(index, 0);
  thread.program_bases.push_back(base);
  thread.program_flags.resize(index, 0);
  thread.program_flags.push_back(1);
  return index;
}

std::string missing_program(const std::string& archive, const std::string& file) {
  return fmt::format("指定されたプログラム [ {} : {} ] は存在しません", archive, file);
}

// Pops the file text, then the archive text.
std::expected<std::pair<std::string, std::string>, std::string> pop_program_names(VmThread& thread) {
  // The file name was pushed last, so it comes off the stack first.
  auto file = string_arg_from_value(thread, pop_value(thread));
  if (!file) return std::unexpected(vm_error_display(file.error()));
  auto archive = string_arg_from_value(thread, pop_value(thread));
  if (!archive) return std::unexpected(vm_error_display(archive.error()));
  return std::pair{std::move(*archive), std::move(*file)};
}

// A loaded program renamed with the thread's instance suffix, shared from here on.
ProgramRef with_instance_suffix(VmThread& thread, script::TpProgram program) {
  program.script_name = append_instance_suffix(thread, std::move(program.script_name));
  return std::make_shared<const script::TpProgram>(std::move(program));
}

// A popped size value: Int, Ptr and Func read as integers, anything else 0; negative values 0.
std::uint32_t size_view(const VmValue& value) {
  // The sign is judged on the 32-bit value: Int 4096 stays 4096, while Int -1 becomes 0 and not
  // 0xFFFFFFFF.
  if (!(value.is_int() || value.is_ptr() || value.is_func())) return 0;
  const auto v = static_cast<std::int32_t>(value.int_view());
  return v < 0 ? 0u : static_cast<std::uint32_t>(v);
}

}  // namespace

std::uint32_t append_module(VmThread& thread, ProgramRef program) {
  // The end is taken before the slot is added, because the new slot is placed exactly there.
  const std::uint32_t base = code_used_end(thread);
  const std::size_t index = add_slot(thread, std::move(program), base);
  thread.load_order.push_back(index);
  refresh_code_registers(thread);
  return base;
}

std::size_t load_program_module_by_name(VmThread& thread, ProgramRef program) {
  if (program->script_name) {
    const auto it = thread.program_names.find(*program->script_name);
    // A name entry alone is not enough: its slot must also have flag 1. In a child thread the
    // copied names point to slots with flag 0, so the program is loaded anew.
    if (it != thread.program_names.end() && it->second < thread.program_flags.size() &&
        thread.program_flags[it->second] == 1)
      return it->second;
  }
  // The slot stays out of load_order, so unload_last_module does not pick it.
  const std::size_t index = add_slot(thread, std::move(program), code_used_end(thread));
  refresh_code_registers(thread);
  return index;
}

std::pair<std::int32_t, ProgramRef> unload_last_module(VmThread& thread, bool trace) {
  if (thread.load_order.empty()) return {kNoModule, nullptr};
  const std::size_t slot = thread.load_order.back();
  thread.load_order.pop_back();
  ProgramRef removed = slot < thread.programs.size() ? thread.programs[slot] : nullptr;
  // The program stays in the table and only the flag falls, so the indices of other slots remain
  // valid.
  if (slot < thread.program_flags.size()) thread.program_flags[slot] = 0;
  if (removed && removed->script_name) {
    const auto it = thread.program_names.find(*removed->script_name);
    // A later slot of the same name may have taken over the entry; it then belongs to that slot
    // and must survive.
    if (it != thread.program_names.end() && it->second == slot) thread.program_names.erase(it);
  }
  std::erase(thread.called_program_slots, slot);
  // Runs after the flag and load order have changed, so that the registers reflect the smaller set
  // of modules.
  refresh_code_registers(thread);
  const std::size_t remaining = thread.load_order.size();
  if (trace && platform::log::enabled(platform::log::Level::Info))
    QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_vm",
                  ({"program_index", fmt::format("{}", slot)}, {"remaining", fmt::format("{}", remaining)}),
                  "VM removed target CThread loaded-module record");
  return {static_cast<std::int32_t>(std::min<std::size_t>(remaining, 0x7FFFFFFF)), std::move(removed)};
}

NativeCallResult load_program_module_native(VmThread& thread, RuntimeHost& runtime) {
  auto names = pop_program_names(thread);
  if (!names) return NativeCallResult::failed(std::move(names.error()));
  const auto& [archive, file] = *names;
  auto loaded = runtime.load_program(archive, file);
  if (!loaded) return NativeCallResult::failed(missing_program(archive, file));
  ProgramRef program = with_instance_suffix(thread, std::move(*loaded));
  // The 64-bit sum cannot wrap, and a module that fills the area exactly still fits. The check has
  // to come before append_module, which makes none.
  if (std::uint64_t{code_bytes_in_use(thread)} + program_module_size(*program) > thread.cthread.code_area_size)
    return NativeCallResult::failed(fmt::format(
        "コード領域のサイズが不足しているので、プログラム [ {} : {} ] を読み込むことができません", archive, file));
  return NativeCallResult::done(VmValue::Int(static_cast<std::int32_t>(append_module(thread, std::move(program)))));
}

NativeCallResult free_last_program_module_native(VmThread& thread, RuntimeHost& runtime, bool trace) {
  auto [remaining, removed] = unload_last_module(thread, trace);
  if (removed) runtime.free_program(removed);
  // The module is already dropped when this failure is returned. An empty load order does not end
  // here: it yields 0x80000001, which goes to the script as the result.
  if (remaining == 0) return NativeCallResult::failed("メインプログラムが削除されてしまいました");
  return NativeCallResult::done(VmValue::Int(remaining));
}

NativeCallResult load_program_thread_native(VmThread& thread, RuntimeHost& runtime, bool trace) {
  // Arguments come off in reverse: the script pushes archive, file, stack window, code size and
  // data size.
  const VmValue data_size = pop_value(thread);
  const VmValue code_size = pop_value(thread);
  const VmValue stack_window = pop_value(thread);
  auto names = pop_program_names(thread);
  if (!names) return NativeCallResult::failed(std::move(names.error()));
  const auto& [archive, file] = *names;
  // The runtime receives the values as popped; the clamped sizes below serve the check and the new
  // thread's registers.
  const std::array<VmValue, 3> sizes{stack_window, code_size, data_size};  // in call order
  auto loaded = runtime.load_program_ex(archive, file, sizes);
  if (!loaded) return NativeCallResult::failed(missing_program(archive, file));
  ProgramRef program = with_instance_suffix(thread, std::move(*loaded));
  const std::uint32_t data = size_view(data_size);
  const std::uint32_t code = size_view(code_size);
  const std::uint32_t stack = size_view(stack_window);
  if (program_module_size(*program) > code)
    return NativeCallResult::failed(fmt::format(
        "生成されたスレッドのコード領域のサイズが不足しているので、プログラム [ {} : {} ] を読み込むことができません",
        archive, file));
  // With is_child false the 0 is ignored and an id is drawn from this thread's counter.
  const auto id = create_async_program(thread, VmValue::Program(std::move(program)), {}, false, 0, trace);
  if (!id) return NativeCallResult::done(VmValue::Int(0));
  // Creation appends to the task list, so the new thread is its last entry. The sizes are written
  // here because create_async_program takes none.
  VmThread& created = *thread.task_list.back().thread;
  created.cthread.code_area_size = code;
  created.cthread.data_area_size = data;
  created.stack_window = stack;
  return NativeCallResult::done(VmValue::Int(*id));
}

}  // namespace quillmere::vm
