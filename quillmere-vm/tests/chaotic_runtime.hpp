#pragma once
// A runtime whose answers are random, for the interpreter's random-program test and its fuzz target.

#include <cstdint>
#include <random>
#include <vector>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"

namespace quillmere::vm::testing {

// A runtime whose answers are random too: dispatchers take any number of arguments, answer values,
// failures or nothing, ask for jobs and control procedures and flag calls as unhandled; the services the
// procedure poll asks answer at random between passes.
class ChaoticRuntime : public FakeRuntime {
public:
  explicit ChaoticRuntime(std::uint32_t seed) : rng_(seed) {}

  NativeCallResult dispatch_sys80(NativeCall& call) override { return answer(call); }
  NativeCallResult dispatch_graph_call(NativeCall& call) override { return answer(call); }
  NativeCallResult dispatch_sound_group(NativeCall& call) override { return answer(call); }
  NativeCallResult dispatch_user_groups(NativeCall& call) override { return answer(call); }

  // New answers for the waiting thread's next poll.
  void shuffle(VmThread& thread) {
    clock_ms += static_cast<std::uint32_t>(pick(0, 2000));
    input_bits = static_cast<std::int32_t>(pick(0, 0xFFFFFFFFu)) & (pick(0, 1) ? 0x1FF : -1);
    input_gate = static_cast<std::int32_t>(pick(0, 1));
    reveal_running = pick(0, 1) != 0;
    control_active = pick(0, 1) != 0;
    object_control_running = pick(0, 1) != 0;
    control_state = {pick(0, 1) != 0, static_cast<std::int32_t>(pick(0, 9))};
    object_event = {pick(0, 1) != 0, static_cast<std::int32_t>(pick(0, 0xFFFFF))};
    auto_settings = {pick(0, 1) != 0, pick(0, 1) != 0, static_cast<std::int32_t>(pick(0, 20000)) - 100};
    if (pick(0, 1)) selection_answers.push_back(std::vector<VmValue>(pick(0, 4), VmValue::Int(1)));
    if (pick(0, 1))
      window_messages.push_back({static_cast<std::int32_t>(pick(0, 40)), static_cast<std::int32_t>(pick(0, 3)), 1, 2});
    static constexpr std::int32_t kCodes[] = {0, 1, 2, 256, 257, 258, 512, -1};
    for (std::size_t n = pick(0, 3); n > 0; --n)
      thread.procedure_callbacks.push_back(
          {VmValue::Int(kCodes[pick(0, std::size(kCodes) - 1)]), VmValue::Int(static_cast<std::int32_t>(pick(0, 1))),
           VmValue::None()});
    thread.system_wait_state = pick(0, 9) == 0 ? 0 : 1;
  }

private:
  std::size_t pick(std::size_t low, std::size_t high) { return std::uniform_int_distribution<std::size_t>(low, high)(rng_); }

  NativeCallResult answer(NativeCall& call) {
    call.args.resize(pick(0, call.args.size()));
    if (pick(0, 3) == 0) unhandled_call = true;
    if (pick(0, 3) == 0) {
      call.job_request.job_index = static_cast<std::uint8_t>(pick(0, 15));
      call.job_request.output_count = static_cast<std::uint8_t>(pick(0, 5));
      call.job_request.outputs = {3, 4};
    }
    if (pick(0, 4) == 0) {
      call.control_request.tag = pick(0, 2) == 0 ? static_cast<std::int32_t>(pick(0, 3)) : 2;
      call.control_request.payload = pick(0, 99);
      call.control_request.object = pick(0, 99);
    }
    switch (pick(0, 11)) {
      case 0: return NativeCallResult::failed("refused by the chaotic runtime");
      case 1: case 2: return NativeCallResult::not_handled();
      case 3: case 4: return NativeCallResult::done(VmValue::None());
      case 5: return NativeCallResult::done(VmValue::Str(VmString("answer")));
      default: return NativeCallResult::done(VmValue::Int(static_cast<std::int32_t>(pick(0, 0x20000))));
    }
  }

  std::mt19937 rng_;
};

}  // namespace quillmere::vm::testing
