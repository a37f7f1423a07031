// The SoundA0, UserB0 and UserC0 entries and the sound back ends of the interpreter's SoundA0 arms.

#include "quillmere-app/system/src/group_entries.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

// A SoundA0 handler that serves only the numbers it is given answers for.
class PartialSound : public testing::RecordingSound {
public:
  using RecordingSound::RecordingSound;
  std::map<std::uint16_t, NativeCallResult> answers;
  NativeCallResult dispatch_sound_group(RuntimeState&, GameFileState&, NativeCall& call) override {
    if (auto it = answers.find(call.number); it != answers.end()) return it->second;
    return NativeCallResult::not_handled();
  }
};

struct Entries {
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  PartialSound sound{log};
  testing::RecordingEffects effects{log};
  RuntimeState runtime;
  GameFileState files;
};

NativeCall sound_call(std::uint16_t number, std::vector<VmValue> args) {
  NativeCall call;
  call.group = 0xA0;
  call.number = number;
  call.args = std::move(args);
  return call;
}

// The first SoundA0 number the compiled scripts' tables do not know, and one they give arguments to.
std::uint16_t first_sound_number(bool known) {
  for (std::uint32_t n = 0; n <= 0xFFFF; ++n) {
    const std::optional<std::uint32_t> count = stub_argument_count(0xA0, static_cast<std::uint16_t>(n));
    if (known ? count && *count > 0 : !count) return static_cast<std::uint16_t>(n);
  }
  ADD_FAILURE() << "no SoundA0 number of that kind";
  return 0;
}

TEST(SoundGroupEntry, HandledAnswersPassAndTheRestTakeTheStubPath) {
  Entries t;
  t.sound.answers.emplace(0x10, NativeCallResult::done(VmValue::Int(7)));
  t.sound.answers.emplace(0x11, NativeCallResult::failed("no such sound"));
  NativeCall done = sound_call(0x10, {VmValue::Int(1)});
  EXPECT_EQ(dispatch_sound_group(t.runtime, t.files, t.sound, done).value().as_int(), 7);
  NativeCall failed = sound_call(0x11, {});
  EXPECT_EQ(dispatch_sound_group(t.runtime, t.files, t.sound, failed).error(), "no such sound");
  EXPECT_EQ(t.runtime.system.registers.native_stub_flag, 0);
  EXPECT_EQ(done.args.size(), 1u) << "a handled call keeps what the handler left";

  // Unknown to the handler and to the tables: the arguments stay, the flag is raised, nothing is pushed.
  vm::testing::LogCapture log;
  NativeCall unknown = sound_call(first_sound_number(false), {VmValue::Int(1), VmValue::Str("bgm01")});
  const NativeCallResult stub = dispatch_sound_group(t.runtime, t.files, t.sound, unknown);
  ASSERT_TRUE(stub.is_done());
  EXPECT_TRUE(stub.value().is_none());
  EXPECT_EQ(unknown.args.size(), 2u);
  EXPECT_EQ(t.runtime.system.registers.native_stub_flag, 1);
  ASSERT_EQ(log.count("runtime sndcall stub"), 1u);
  const auto event = log.events().back();
  EXPECT_EQ(event.fields.at("group"), "0xA0");
  EXPECT_EQ(event.fields.at("stack_len"), "2");

  // A call the tables know is drained by its argument count.
  t.runtime.system.registers.native_stub_flag = 0;
  const std::uint16_t known = first_sound_number(true);
  const std::uint32_t count = *stub_argument_count(0xA0, known);
  NativeCall drained = sound_call(known, std::vector<VmValue>(count + 1, VmValue::Int(3)));
  EXPECT_TRUE(dispatch_sound_group(t.runtime, t.files, t.sound, drained).is_done());
  EXPECT_EQ(drained.args.size(), 1u);
  EXPECT_EQ(t.runtime.system.registers.native_stub_flag, 1);
}

// Answers the UserB0 handler for one number and declines the rest.
class PickyEffects : public testing::RecordingEffects {
public:
  using RecordingEffects::RecordingEffects;
  std::optional<NativeCallResult> b0_answer;
  NativeCallResult c0_answer = NativeCallResult::done(VmValue::Int(0xC0));
  NativeCallResult user_b0_dispatch(RuntimeState& runtime, NativeCall& call) override {
    (void)RecordingEffects::user_b0_dispatch(runtime, call);
    return b0_answer.value_or(NativeCallResult::not_handled());
  }
  NativeCallResult user_c0_dispatch(RuntimeState& runtime, NativeCall& call) override {
    (void)RecordingEffects::user_c0_dispatch(runtime, call);
    return c0_answer;
  }
};

TEST(UserGroupEntry, TheUserC0HandlerOnlyAfterTheUserB0HandlerDeclined) {
  auto log = std::make_shared<testing::CallLog>();
  PickyEffects effects{log};
  RuntimeState runtime;
  NativeCall particle;
  particle.group = 0xC0;
  particle.number = 0x20;
  EXPECT_EQ(dispatch_user_groups(runtime, effects, particle).value().as_int(), 0xC0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"user 192 32", "user_c0 192 32"}));

  log->calls.clear();
  effects.b0_answer = NativeCallResult::failed("bad layer");
  EXPECT_EQ(dispatch_user_groups(runtime, effects, particle).error(), "bad layer");
  EXPECT_EQ(log->calls, (std::vector<std::string>{"user 192 32"})) << "a failure is an answer";

  effects.b0_answer.reset();
  effects.c0_answer = NativeCallResult::not_handled();
  NativeCall b0;
  b0.group = 0xB0;
  b0.number = 0x12;
  EXPECT_TRUE(dispatch_user_groups(runtime, effects, b0).is_not_handled());
}

TEST(UserGroupEntry, TheCursorIdleTimeoutGoesToTheInputServiceFirst) {
  auto log = std::make_shared<testing::CallLog>();
  PickyEffects effects{log};
  testing::RecordingInput input{log};
  RuntimeState runtime;
  NativeCall idle;
  idle.group = 0xB0;
  idle.number = 0x05;
  idle.args = {VmValue::Int(-5)};
  const NativeCallResult answer = dispatch_user_groups(runtime, input, effects, idle);
  ASSERT_TRUE(answer.is_done());
  EXPECT_TRUE(answer.value().is_none());
  EXPECT_TRUE(idle.args.empty()) << "its argument is taken";
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_cursor_idle_timeout -5"}));
  EXPECT_TRUE(dispatch_user_groups(runtime, input, effects, idle).is_failed()) << "no argument left";

  log->calls.clear();
  NativeCall other;
  other.group = 0xC0;
  other.number = 0x05;
  EXPECT_EQ(dispatch_user_groups(runtime, input, effects, other).value().as_int(), 0xC0);
  EXPECT_EQ(log->calls, (std::vector<std::string>{"user 192 5", "user_c0 192 5"}));
}

TEST(BgmState, ChannelsAndPositions) {
  Entries t;
  t.sound.music[3] = {1, true, 4410.9};
  t.sound.music[4] = {1, false, 4410.0};  // clock stopped: no position
  t.sound.music[5] = {0, true, 99.0};     // not playing
  t.sound.music[6] = {1, true, 1e12};
  t.sound.music[7] = {1, true, -5.0};
  t.sound.music[8] = {1, true, std::numeric_limits<double>::quiet_NaN()};
  struct Case {
    std::uint32_t channel;
    std::int32_t status;
    std::int32_t position;
  };
  const Case cases[] = {{3, 0, 4410},  {4, 0, 0}, {5, 1, 99}, {6, 0, 2147483647}, {7, 0, 0}, {8, 0, 0},
                        {16, 1, 0},    {static_cast<std::uint32_t>(-1), 1, 0}};
  for (const Case& c : cases) {
    const vm::BgmState state = host_query_bgm_state(t.runtime, t.sound, c.channel);
    EXPECT_EQ(state.status, c.status) << c.channel;
    EXPECT_EQ(state.position, c.position) << c.channel;
  }
}

TEST(MemorySoundEffect, TheBridgeHandsTheBytesToTheSoundChannels) {
  Entries t;
  const std::vector<std::uint8_t> bytes(64, 0x5A);
  EXPECT_TRUE(host_register_se_memory(t.runtime, t.sound, 7, bytes, 12, 0.5, 2.0));
  EXPECT_EQ(t.log->calls, (std::vector<std::string>{"register_se_memory 7 64 0.5 2"}));
}

}  // namespace
}  // namespace quillmere::app
