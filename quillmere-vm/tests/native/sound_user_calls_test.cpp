// The sound and user arms: the calls served inside the VM, the forwarded calls with their job
// procedures, the VM-side fallback of user calls and the edit-control calls of engine variant 7.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <functional>

#include "platform/bytes/checked.hpp"

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/user_calls.hpp"
#include "quillmere-vm/src/native/user_fallback.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::displays;
using testing::FakeRuntime;
using testing::stack_ints;
using testing::steps_config;
using testing::thread_running;

// Runs one pass; gives the outcome.
StepOutcome run(VmThread& thread, FakeRuntime& runtime) { return run_scheduler_pass(thread, runtime, steps_config(200)).outcome; }

// An empty log gives empty text, since back() on an empty container is undefined; a test that
// expected an error then fails with a readable mismatch.
std::string user_last_error(const VmThread& thread) { return thread.recent_lines.empty() ? "" : thread.recent_lines.back(); }

// The 2 picks the 32-bit width that the tests also write with. A read that fails makes value()
// throw, so a bad address fails the test instead of passing as 0.
std::uint32_t word_at(const VmThread& thread, std::uint32_t address) { return read_vm_int(thread, address, 2).value(); }

// A runtime whose user dispatcher runs a test's function.
struct ScriptedUser : FakeRuntime {
  // Not handled is the default, so a test that sets no function here gets the VM-side fallback.
  std::function<NativeCallResult(NativeCall&)> user = [](NativeCall&) { return NativeCallResult::not_handled(); };
  NativeCallResult dispatch_user_groups(NativeCall& call) override {
    // The call is recorded before the function runs, so the log keeps the arguments as they
    // arrived even when the function takes some out of call.args.
    calls.push_back(DispatchedCall{"user", call.group, call.number, call.args});
    return user(call);
  }
  // Empty by default, which is why the override tests it first: calling an empty std::function
  // throws.
  std::function<NativeCallResult(NativeCall&)> sound;
  NativeCallResult dispatch_sound_group(NativeCall& call) override {
    calls.push_back(DispatchedCall{"sound", call.group, call.number, call.args});
    return sound ? sound(call) : NativeCallResult::not_handled();
  }
};

// An out-of-range channel answers status 1 and still writes position 0, while channel 3 answers 0
// and writes 1234. With output 0 the status is still 0 but memory stays as it was.
TEST(SoundArm, QueryBgmStateWritesThePositionUnlessTheOutputIsNull) {
  struct Case {
    std::int32_t channel;
    std::uint32_t output;
    std::int32_t status;
    std::uint32_t written;  // at 0x2000, which holds 0xDEAD before
  };
  for (const Case& c : {Case{20, 0x2000, 1, 0}, Case{-1, 0x2000, 1, 0}, Case{3, 0x2000, 0, 1234}, Case{3, 0, 0, 0xDEAD}}) {
    SCOPED_TRACE(fmt::format("channel {} output {:#x}", c.channel, c.output));
    FakeRuntime runtime;
    // The second number is the position the script should find at its output address; the status
    // comes back on the stack instead.
    runtime.bgm_states[3] = BgmState{0, 1234};
    runtime.bgm_states[20] = BgmState{0, 99};  // never asked: the channel is out of range
    // The cast matters for channel -1: formatted as signed hex it would read -0x1, while the cast
    // gives the full word 0xffffffff.
    VmThread thread = thread_running(
        fmt::format("push_dword {:#x}\npush_dword {:#x}\nsnd1 0x15\nret", static_cast<std::uint32_t>(c.channel), c.output));
    // The marker separates a written 0 from no write at all. The two out-of-range cases must
    // replace 0xDEAD with 0, and the null output case must leave it.
    ASSERT_TRUE(write_vm_int(thread, 0x2000, 2, 0xDEAD));
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{c.status});
    EXPECT_EQ(word_at(thread, 0x2000), c.written);
  }
}

// The runtime holds mode 7 in both rounds. With the device closed the call answers 0 and the
// output word reads 0, so the held mode must not leak out.
TEST(SoundArm, QueryCdModeAnswersOnlyAnOpenDevice) {
  for (const bool open : {false, true}) {
    FakeRuntime runtime;
    runtime.cd_audio_open = open;
    runtime.cd_mode = 7;
    VmThread thread = thread_running("push_dword 0x2000\nsnd1 0x86\nret");
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{open ? 1 : 0});
    EXPECT_EQ(word_at(thread, 0x2000), open ? 7u : 0u);
  }
}

// SoundA0_28 with a header of lengths a (offset 0) and b (offset 8) at 0x3000.
struct SeMemoryRun {
  FakeRuntime runtime;
  // Pushed in order: channel 2, the block's address, start parameter 9, gain and rate. The closing
  // push of 7 is a marker that reaches the stack only if the script runs on after the call.
  VmThread thread = thread_running(
      "push_byte 2\npush_dword 0x3000\npush_byte 9\npush_dword 0x8000\npush_dword 0x20000\nsnd1 0x28\npush_byte 7\nret");
  // The lengths go into VM memory before the pass starts, because the call reads them from there
  // and not from its arguments. Each instance is meant for one run, as the thread's program is
  // finished afterwards.
  StepOutcome run_with(std::uint32_t a, std::uint32_t b) {
    EXPECT_TRUE(write_vm_int(thread, 0x3000, 2, a));
    EXPECT_TRUE(write_vm_int(thread, 0x3008, 2, b));
    return run(thread, runtime);
  }
};

// The block length is the sum of the two header lengths. 60 + 3 = 63 is too short, and 0x4000000 +
// 1 = 67108865 is one byte above 64 MiB. 0xFFFFFFFF + 1 would wrap to 0 in 32 bits, so it has its
// own message. In these cases the back end must receive nothing.
TEST(SoundArm, RegisterSeMemoryChecksTheBlockLength) {
  struct Case {
    std::uint32_t a, b;
    const char* error;
  };
  for (const Case& c : {Case{60, 3, "error: SoundA0:28 invalid memory block length 63"},
                        Case{0xFFFFFFFF, 1, "error: SoundA0:28 memory block length overflow"},
                        Case{0x4000000, 1, "error: SoundA0:28 invalid memory block length 67108865"}}) {
    SeMemoryRun r;
    EXPECT_EQ(r.run_with(c.a, c.b), StepOutcome::Error);
    EXPECT_EQ(user_last_error(r.thread), c.error);
    EXPECT_TRUE(r.runtime.registered_se.empty());
  }
}

TEST(SoundArm, RegisterSeMemoryHandsTheBlockOverAndRunsOn) {
  // Both answers of the back end are tried, because a refused registration must not stop the
  // script: the outcome and the stack are the same either way.
  for (const bool registers : {true, false}) {
    SeMemoryRun r;
    r.runtime.se_registers = registers;
    EXPECT_EQ(r.run_with(100, 28), StepOutcome::Completed);
    ASSERT_EQ(r.runtime.registered_se.size(), 1u);
    const auto& se = r.runtime.registered_se[0];
    EXPECT_EQ(se.channel, 2);
    // The two header lengths added: 100 + 28.
    EXPECT_EQ(se.bytes.size(), 128u);
    EXPECT_EQ(se.start_parameter, 9);
    // Gain and rate are pushed as fixed-point numbers with 16 fraction bits: 0x8000 / 0x10000 =
    // 0.5 and 0x20000 / 0x10000 = 2.0.
    EXPECT_DOUBLE_EQ(se.gain, 0.5);
    EXPECT_DOUBLE_EQ(se.rate, 2.0);
    EXPECT_FALSE(r.thread.procedure.present());  // the job procedure was polled at once
    // Just the marker is left, so the call consumed its five arguments and pushed no result.
    EXPECT_EQ(stack_ints(r.thread), std::vector<std::int32_t>{7});
  }
}

// The handler returns no value but fills in a job request. The whole script must still finish in
// one pass, which it could not do if the installed procedure were left pending until a later one.
TEST(SoundArm, AForwardedLoadInstallsTheSoundLoadProcedureAndPollsIt) {
  ScriptedUser runtime;
  runtime.sound = [](NativeCall& call) {
    // The job travels beside the result, in the call object the handler was given, so the arm has
    // to look at it after the handler returns.
    call.job_request.job_index = 0;
    call.job_request.extra = 1;
    return NativeCallResult::done(VmValue::None());
  };
  VmThread thread = thread_running("push_byte 1\npush_byte 2\npush_byte 3\nsnd1 0x10\npush_byte 7\nret");
  thread.trace_procedures = 1;
  EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].args.size(), 3u);
  EXPECT_FALSE(thread.procedure.present());
  // The three arguments are gone and None pushed nothing, so the marker stands alone.
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{7});
}

TEST(UserArm, InlineMemoryCalls) {
  {
    // Fonts: destination 0 gives the byte total and writes nothing; else the names are written.
    FakeRuntime runtime;
    // Names are stored one after another with a terminating zero: 9 + 1 bytes for the first and 6
    // + 1 for the second make 17. The second name therefore starts at 0x2000 + 10 = 0x200A. The
    // call that writes answers the number of names, 2.
    runtime.fonts = {"MS Gothic", "Meiryo"};
    VmThread thread = thread_running("push_byte 0\nusr1 0xC4\npush_dword 0x2000\nusr1 0xC4\nret");
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{17, 2}));
    EXPECT_EQ(read_vm_string_sjis(thread, 0x2000).value(), "MS Gothic");
    EXPECT_EQ(read_vm_string_sjis(thread, 0x200A).value(), "Meiryo");
    EXPECT_EQ(runtime.reported_user_calls.size(), 2u);  // shown with no arguments
    EXPECT_TRUE(runtime.reported_user_calls[0].empty());
  }
  {
    // Frame tables: count 1 with null tables applies [0x7FFF] and [0]; count 17 applies nothing.
    FakeRuntime runtime;
    // The pushes are the handle, the count and the two table addresses. The third call mixes a
    // real first table with a null second one, so each table must get its default by itself.
    VmThread thread = thread_running(
        "push_byte 4\npush_byte 1\npush_byte 0\npush_byte 0\nusr2 0x06\n"
        "push_byte 4\npush_byte 17\npush_dword 0x2000\npush_dword 0x2000\nusr2 0x06\n"
        "push_byte 4\npush_byte 2\npush_dword 0x2000\npush_byte 0\nusr2 0x06\nret");
    ASSERT_TRUE(write_vm_int(thread, 0x2000, 2, 11));
    ASSERT_TRUE(write_vm_int(thread, 0x2004, 2, 12));
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    // The call with count 17 still reaches the back end, with an empty table, so there are three
    // records and not two.
    ASSERT_EQ(runtime.frame_tables.size(), 3u);
    EXPECT_EQ(runtime.frame_tables[0].first, std::vector<std::int32_t>{0x7FFF});
    EXPECT_EQ(runtime.frame_tables[0].second, std::vector<std::int32_t>{0});
    EXPECT_TRUE(runtime.frame_tables[1].first.empty());
    EXPECT_EQ(runtime.frame_tables[2].first, (std::vector<std::int32_t>{11, 12}));
    EXPECT_EQ(runtime.frame_tables[2].second, (std::vector<std::int32_t>{0, 0}));
    // These calls leave no result on the stack, not even for the rejected count.
    EXPECT_TRUE(thread.value_stack.empty());
  }
  {
    // Splines: 150 points read as 100; too few points, too short and unknown splines answer 2, 3, 1; the
    // duration bound is unsigned, so a negative duration reaches the back end.
    FakeRuntime runtime;
    // Handle 5 is the one known spline. 42 is the back end's own answer, so seeing it on the stack
    // proves that the call got past the VM's checks.
    runtime.splines = {5};
    runtime.spline_status = 42;
    VmThread thread = thread_running(
        "push_byte 5\npush_dword 150\npush_dword 0x4000\npush_byte 10\nusr2 0xC2\n"
        "push_byte 5\npush_byte 1\npush_dword 0x4000\npush_byte 10\nusr2 0xC2\n"
        "push_byte 5\npush_byte 2\npush_dword 0x4000\npush_byte 1\nusr2 0xC2\n"
        "push_byte 6\npush_byte 2\npush_dword 0x4000\npush_byte 10\nusr2 0xC2\n"
        "push_byte 5\npush_byte 2\npush_dword 0x4000\npush_dword -1\nusr2 0xC2\nret");
    // Points are 16 bytes apart with z at offset 8. This sets z of point 99, the last one read
    // once the count of 150 is cut to 100.
    ASSERT_TRUE(write_vm_int(thread, 0x4000 + 16 * 99 + 8, 2, 77));
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), (std::vector<std::int32_t>{42, 2, 3, 1, 42}));
    // The first and the last call pass the checks; the three between are answered without reaching
    // the back end.
    ASSERT_EQ(runtime.configured_splines.size(), 2u);
    ASSERT_EQ(runtime.configured_splines[0].size(), 100u);
    EXPECT_EQ(runtime.configured_splines[0][99].z, 77);
  }
}

// The back end's status picks the message: 7 for an invalid layer count, 8 for an invalid relative
// priority and 1 for an invalid particle screen handle. The thread stops with an error instead of
// handing the status to the script. The 3 in the first message is the count that the script
// pushed.
TEST(UserArm, ParticleTableStatusesBecomeErrors) {
  struct Case {
    std::int32_t status;
    const char* error;
  };
  for (const Case& c : {Case{7, "error: 無効なレイヤー数 [ 3 ] が指定されました"},
                        Case{8, "error: 指定された相対プライオリティの中に無効なものが存在します"},
                        Case{1, "error: 無効なパーティクルスクリーンハンドルが指定されました"}}) {
    FakeRuntime runtime;
    runtime.frame_table_status = c.status;
    VmThread thread = thread_running("push_byte 4\npush_byte 3\npush_byte 0\npush_byte 0\nusr2 0x06\nret");
    EXPECT_EQ(run(thread, runtime), StepOutcome::Error);
    EXPECT_EQ(user_last_error(thread), c.error);
  }
}

// A BWEF table resource of `count` offsets (1000 + 10 i), stride 24, `extra` bytes after the table.
std::vector<std::uint8_t> bwef(std::uint32_t count, std::size_t extra = 0) {
  // The offsets start right after a 288-byte header, four bytes each, so three of them with no
  // extra make 300 bytes. A nonzero `extra` makes the size disagree with the count.
  std::vector<std::uint8_t> bytes(288 + 4 * count + extra, 0);
  std::memcpy(bytes.data(), "bwef    ", 8);
  platform::store_le<std::uint32_t>(bytes.data() + 20, count);
  platform::store_le<std::int32_t>(bytes.data() + 24, 24);
  for (std::uint32_t i = 0; i < count; ++i) platform::store_le<std::uint32_t>(bytes.data() + 288 + 4 * i, 1000 + 10 * i);
  return bytes;
}

// The answers separate three failures: no such resource, a short or wrongly marked header, and a
// size that does not fit the count. None of them stops the script, and the count word stays 0 in
// each.
TEST(UserArm, BwefTables) {
  // Gives back the thread along with the outcome, so that callers can look into its memory after
  // the run. The runtime is gone by then. Pushed in order: table address, count address, archive
  // name, file name and the base 5000.
  const auto load = [](std::optional<std::vector<std::uint8_t>> resource, std::uint32_t table_out = 0x2000) {
    FakeRuntime runtime;
    if (resource) runtime.resources["fx.arc/table.bwef"] = std::move(*resource);
    VmThread thread = thread_running(fmt::format(
        "push_dword {}\npush_dword 0x1F00\npush_dword 0x1E00\npush_dword 0x1E10\npush_dword 5000\nusr2 0xF0\nret",
        table_out));
    EXPECT_TRUE(write_c_string(thread, 0x1E00, "fx.arc"));
    EXPECT_TRUE(write_c_string(thread, 0x1E10, "table.bwef"));
    const StepOutcome outcome = run(thread, runtime);
    return std::pair{outcome, std::move(thread)};
  };
  std::vector<std::uint8_t> bad_magic = bwef(2);
  // Byte 4 is the first space after the letters, so the padding must match as well.
  bad_magic[4] = 'x';
  struct Case {
    std::optional<std::vector<std::uint8_t>> resource;
    std::uint32_t answer;
  };
  // A named vector type is used because the resources are moved out below, which the constant
  // elements of an initializer list would not allow.
  for (Case& c : std::vector<Case>{{std::nullopt, 0x80000001u},
                                   {std::vector<std::uint8_t>(200), 0x80000002u},
                                   {bad_magic, 0x80000002u},
                                   {bwef(0, 2), 0x80000003u},   // 290 bytes
                                   {bwef(3, 4), 0x80000003u}}) {
    auto [outcome, thread] = load(std::move(c.resource));
    EXPECT_EQ(outcome, StepOutcome::Completed);
    // The codes have the top bit set, so on the signed stack they are negative: 0x80000001 reads
    // as -2147483647.
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{static_cast<std::int32_t>(c.answer)});
    EXPECT_EQ(word_at(thread, 0x1F00), 0u);
  }
  auto [outcome, thread] = load(bwef(3));
  EXPECT_EQ(outcome, StepOutcome::Completed);
  EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{0});
  EXPECT_EQ(word_at(thread, 0x1F00), 3u);
  // Each entry takes 8 bytes, the base plus the offset and then the stride. The first is 5000 +
  // 1000 = 6000, and the third, at 0x2000 + 16, is 5000 + 1020 = 6020.
  EXPECT_EQ(word_at(thread, 0x2000), 6000u);
  EXPECT_EQ(word_at(thread, 0x2004), 24u);
  EXPECT_EQ(word_at(thread, 0x2010), 6020u);
  // A table that cannot be placed fails before the count is written.
  auto [far_outcome, far] = load(bwef(3), 0x1FFFFFF8);
  EXPECT_EQ(far_outcome, StepOutcome::Error);
  EXPECT_EQ(word_at(far, 0x1F00), 0u);
}

// The fallback on a stack of `values` (bottom first): what it leaves.
std::vector<std::string> after_fallback(std::uint8_t group, std::uint16_t number, std::vector<VmValue> values) {
  // The program is never run; the thread just supplies a stack and memory, so the result shows the
  // fallback alone.
  VmThread thread = thread_running("ret");
  for (VmValue& v : values) push_value(thread, std::move(v));
  EXPECT_TRUE(user_call_fallback(thread, group, number));
  return displays(thread.value_stack);
}

TEST(UserFallback, PopsWhatTheEngineTookAndPushesOneResult) {
  EXPECT_EQ(after_fallback(0xB0, 0xC1, {VmValue::Str("Gothic"), VmValue::Int(3)}), std::vector<std::string>{"Int(1)"});
  std::vector<VmValue> thirteen;
  for (int i = 1; i <= 13; ++i) thirteen.push_back(VmValue::Int(i));
  // The ten values on top are taken and nothing is pushed in their place.
  EXPECT_EQ(after_fallback(0xC0, 0x0B, thirteen), (std::vector<std::string>{"Int(1)", "Int(2)", "Int(3)"}));
  // This call leaves the stack as it found it.
  EXPECT_EQ(after_fallback(0xC0, 0x02, {VmValue::Int(1), VmValue::Int(2)}), (std::vector<std::string>{"Int(1)", "Int(2)"}));
  EXPECT_EQ(after_fallback(0xB0, 0xC7, {VmValue::Int(1), VmValue::Int(2), VmValue::Str("alias")}),
            std::vector<std::string>{"Int(1)"});

  // A text argument that cannot be read fails the call.
  VmThread thread = thread_running("ret");
  // The integer is taken as the address of a text, and no text can be read there.
  push_value(thread, VmValue::Int(0x1FFFFFF0));
  EXPECT_FALSE(user_call_fallback(thread, 0xB0, 0x80));
}

TEST(UserArm, AnswerWithoutAValueRunsTheFallback) {
  {
    // UserB0_C1 declares a result: the fallback's Int 1 is pushed.
    ScriptedUser runtime;
    // The default user function answers not handled, so the fallback has to take both arguments
    // off and supply the result.
    VmThread thread = thread_running("push_dword 0x1E00\npush_byte 3\nusr1 0xC1\nret");
    ASSERT_TRUE(write_c_string(thread, 0x1E00, "Gothic"));
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{1});
  }
  {
    // UserC0_05 declares none: half its arguments stay on the temporary stack, nothing is pushed.
    ScriptedUser runtime;
    VmThread thread = thread_running("push_byte 1\npush_byte 2\npush_byte 3\npush_byte 4\npush_byte 5\npush_byte 6\nusr2 0x05\nret");
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    // The thread's own stack must hold none of the six arguments afterwards, or they would be
    // taken for arguments of the script's next call.
    EXPECT_TRUE(thread.value_stack.empty());
  }
  {
    // A value from the handlers wins.
    ScriptedUser runtime;
    // With a value from the handler the fallback must not run as well: its Int 1 would show up on
    // the stack beside the 9.
    runtime.user = [](NativeCall&) { return NativeCallResult::done(VmValue::Int(9)); };
    VmThread thread = thread_running("push_dword 0x1E00\npush_byte 3\nusr1 0xC1\nret");
    ASSERT_TRUE(write_c_string(thread, 0x1E00, "Gothic"));
    EXPECT_EQ(run(thread, runtime), StepOutcome::Completed);
    EXPECT_EQ(stack_ints(thread), std::vector<std::int32_t>{9});
  }
}

// The call functions are used directly here, without the interpreter. The outer result says
// whether the call succeeded, and the optional inside it whether there is a value to push.
TEST(EditControl, TheVariantSevenCallsReachTheUserHandlers) {
  ScriptedUser runtime;
  runtime.edit_text = "入力";
  VmThread thread = thread_running("ret");
  push_value(thread, VmValue::Int(0x2000));
  auto got = call_edit_control_native(thread, runtime, 0x27);
  ASSERT_TRUE(got);
  // The answer is the text's length in Shift-JIS bytes, two characters of two bytes each. The text
  // is served by the VM itself, so the dispatcher sees no call.
  EXPECT_EQ(displays(std::vector<VmValue>{**got}), std::vector<std::string>{"Int(4)"});
  EXPECT_EQ(read_vm_string_sjis(thread, 0x2000).value(), "入力");
  EXPECT_TRUE(runtime.calls.empty());

  for (int i = 1; i <= 8; ++i) push_value(thread, VmValue::Int(i));
  runtime.user = [](NativeCall&) { return NativeCallResult::done(VmValue::Int(5)); };
  got = call_edit_control_native(thread, runtime, 0x20);
  ASSERT_TRUE(got && *got);
  ASSERT_EQ(runtime.calls.size(), 1u);
  EXPECT_EQ(runtime.calls[0].args.size(), 8u);
  // Arguments keep their push order, so the first one pushed is args[0].
  EXPECT_EQ(runtime.calls[0].args[0].int_view(), 1u);

  push_value(thread, VmValue::Str("text"));
  runtime.user = [](NativeCall&) { return NativeCallResult::not_handled(); };
  got = call_edit_control_native(thread, runtime, 0x26);
  ASSERT_TRUE(got);
  // Not handled is a success without a value here, not an error, and the text argument has been
  // popped all the same.
  EXPECT_FALSE(*got);
  EXPECT_EQ(displays(runtime.calls[1].args), std::vector<std::string>{"Str(\"text\")"});
  EXPECT_TRUE(thread.value_stack.empty());
}

}  // namespace
}  // namespace quillmere::vm
