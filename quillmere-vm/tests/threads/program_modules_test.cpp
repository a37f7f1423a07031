// Program modules: loading modules into a thread's code space and dropping them again, starting a module
// as a program of its own, and the load by name behind calls of programs.

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/threads/program_modules.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// A program of `size` code bytes.
script::TpProgram module_of(std::size_t size, std::string name) {
  // "ret" takes one byte and the zeros fill the rest, so 0x1000 gives 1 + 4095 bytes. `size` must
  // be at least 1, because 0 would wrap around in the subtraction.
  return *testing::assemble_ref("ret\n.zero " + std::to_string(size - 1), std::move(name));
}

NativeCallResult load_module(VmThread& thread, FakeRuntime& runtime, const char* file) {
  push_value(thread, VmValue::Str(VmString("arc")));
  push_value(thread, VmValue::Str(VmString(file)));
  return load_program_module_native(thread, runtime);
}

struct Fixture {
  FakeRuntime runtime;
  // 1 + 0x2FFF bytes make the main program 0x3000 long, so the first module loaded behind it
  // starts at 12288.
  VmThread thread = thread_running("ret\n.zero 0x2FFF", "main._tp");
  Fixture() {
    runtime.programs["arc/m"] = module_of(0x1000, "m._tp");
    // With 0x3000 of the 0x80000 code bytes taken, this module is one byte too long for the rest,
    // and "fits" fills it exactly.
    runtime.programs["arc/big"] = module_of(0x80000 - 0x3000 + 1, "big._tp");
    runtime.programs["arc/fits"] = module_of(0x80000 - 0x3000, "fits._tp");
  }
};

TEST(ProgramModules, ModulesStackUpInTheCodeSpaceAndFallBackWhenFreed) {
  Fixture f;
  ASSERT_EQ(slot_module_size(f.thread, 0), 0x3000u);
  EXPECT_EQ(vm_value_display(load_module(f.thread, f.runtime, "m").value()), "Int(12288)");
  EXPECT_EQ(vm_value_display(load_module(f.thread, f.runtime, "m").value()), "Int(16384)");
  EXPECT_EQ(f.thread.cthread.module_count, 3u);
  // The main program's 0x3000 bytes and two modules of 0x1000. The answers above are the modules'
  // start addresses, 0x3000 and 0x4000.
  EXPECT_EQ(f.thread.cthread.code_used_end, 0x5000u);
  EXPECT_EQ(*f.thread.programs[2]->script_name, "m._tp#instance=2");

  EXPECT_EQ(vm_value_display(free_last_program_module_native(f.thread, f.runtime, false).value()), "Int(2)");
  EXPECT_EQ(f.runtime.freed, std::vector<std::string>({"m._tp#instance=2"}));
  EXPECT_EQ(f.thread.program_flags[2], 0);
  // The freed address is given out again, but in a new slot: slot 2 stays behind with its flag at
  // 0 and the module goes into slot 3.
  EXPECT_EQ(vm_value_display(load_module(f.thread, f.runtime, "m").value()), "Int(16384)");
  EXPECT_EQ(f.thread.programs.size(), 4u);  // slots are never removed
}

TEST(ProgramModules, FreeingTheMainProgramFails) {
  Fixture f;
  const NativeCallResult freed = free_last_program_module_native(f.thread, f.runtime, false);
  ASSERT_TRUE(freed.is_failed());
  EXPECT_EQ(freed.error(), "メインプログラムが削除されてしまいました");
  // The error does not mean that nothing happened: the main program is already unloaded and handed
  // to the runtime when the call fails.
  EXPECT_EQ(f.thread.program_flags[0], 0);
  EXPECT_EQ(f.runtime.freed, std::vector<std::string>({"main._tp"}));
  // With nothing left the answer is the status word.
  EXPECT_EQ(vm_value_display(free_last_program_module_native(f.thread, f.runtime, false).value()), "Int(-2147483647)");
}

TEST(ProgramModules, TheCodeAreaBoundsWhatLoads) {
  Fixture f;
  EXPECT_EQ(load_module(f.thread, f.runtime, "big").error(),
            "コード領域のサイズが不足しているので、プログラム [ arc : big ] を読み込むことができません");
  // The refused load before this one reserved nothing, so the module still starts right behind the
  // main program.
  EXPECT_EQ(vm_value_display(load_module(f.thread, f.runtime, "fits").value()), "Int(12288)");
  EXPECT_EQ(load_module(f.thread, f.runtime, "none").error(), "指定されたプログラム [ arc : none ] は存在しません");
}

TEST(ProgramModules, AModuleStartedAsAThread) {
  Fixture f;
  // Pushes the native's five arguments in call order: archive, file, stack window, code size and
  // data size.
  const auto start = [&](std::int32_t code_size) {
    for (VmValue v : {VmValue::Str(VmString("arc")), VmValue::Str(VmString("m")), VmValue::Int(4096),
                      VmValue::Int(code_size), VmValue::Int(0x2000)})
      push_value(f.thread, std::move(v));
    return load_program_thread_native(f.thread, f.runtime, false);
  };
  // One byte less than the module's 0x1000.
  EXPECT_EQ(start(0xFFF).error(),
            "生成されたスレッドのコード領域のサイズが不足しているので、プログラム [ arc : m ] を読み込むことができません");
  // A negative size is refused like a small one and is not read as a huge unsigned number.
  EXPECT_EQ(start(-1).error(),
            "生成されたスレッドのコード領域のサイズが不足しているので、プログラム [ arc : m ] を読み込むことができません");
  EXPECT_EQ(vm_value_display(start(0x1000).value()), "Int(2)");
  ASSERT_EQ(f.thread.task_list.size(), 1u);
  const VmThread& program = *f.thread.task_list[0].thread;
  EXPECT_EQ(program.cthread.code_area_size, 0x1000u);
  EXPECT_EQ(program.cthread.data_area_size, 0x2000u);
  EXPECT_EQ(program.stack_window, 4096u);
  // The two refused starts had already loaded the module, so this is instance 3, and the runtime
  // holds three sets of sizes.
  EXPECT_EQ(f.thread.task_list[0].name, "m._tp#instance=3");
  ASSERT_EQ(f.runtime.program_ex_sizes.size(), 3u);
  EXPECT_EQ(testing::displays(f.runtime.program_ex_sizes[2]),
            std::vector<std::string>({"Int(4096)", "Int(4096)", "Int(8192)"}));
}

TEST(ProgramModules, LoadByNameReusesALoadedSlotUntilItIsUnloaded) {
  Fixture f;
  ASSERT_EQ(vm_value_display(load_module(f.thread, f.runtime, "m").value()), "Int(12288)");
  const ProgramRef loaded = f.thread.programs[1];
  // A separate object with the same contents, so finding slot 1 again cannot rest on comparing
  // pointers.
  const auto copy = std::make_shared<const script::TpProgram>(*loaded);
  EXPECT_EQ(load_program_module_by_name(f.thread, copy), 1u);
  EXPECT_EQ(f.thread.programs.size(), 2u);
  (void)unload_last_module(f.thread, false);
  // The unloaded slot 1 no longer counts as a match, so the program gets slot 2 at the same base,
  // 0x3000. This kind of load adds no entry to load_order, which still lists only the main
  // program.
  EXPECT_EQ(load_program_module_by_name(f.thread, copy), 2u);
  EXPECT_EQ(f.thread.program_bases[2], 0x3000u);
  EXPECT_EQ(f.thread.load_order, std::vector<std::size_t>({0}));
}

TEST(ProgramModules, ScriptsLoadModulesThroughTheSystemCall) {
  FakeRuntime runtime;
  runtime.programs["arc/m"] = module_of(0x1000, "m._tp");
  VmThread thread = thread_running("push_string \"arc\"\npush_string \"m\"\nsys1 0x40\nret\n.zero 0x2FF0", "main._tp");
  const SchedulerPassResult result = run_scheduler_pass(thread, runtime, steps_config(100));
  EXPECT_EQ(result.outcome, StepOutcome::Completed);
  EXPECT_EQ(stack_ints(thread).size(), 1u);
  EXPECT_EQ(runtime.loaded, std::vector<std::string>({"arc/m"}));
  // The module's address equals the main program's size, which is read from the slot here instead
  // of being worked out from the instruction lengths. The two names are gone from the stack,
  // leaving just this answer.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>({static_cast<std::int32_t>(slot_module_size(thread, 0))}));
}

}  // namespace
}  // namespace quillmere::vm
