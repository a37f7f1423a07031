// Graph calls the interpreter serves itself: a full-HD RGBA frame from VM memory into a bitmap and back
// (Graph90_14 then Graph90_15, one copy each way), and the bitmap-info query (Graph90_16) beside a
// forwarded call that does nothing, timed in the same run so their ratio shows what serving a call
// inline costs against the forwarding path; and a call no arm serves, through the graph dispatcher's
// stub, beside the same forwarded call; and Graph90_11 making a 64 x 64 bitmap through the dispatcher's
// own arm, beside the same forwarded call.

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_runtime.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-script/src/program_slice.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/target_heap.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/native_opcodes.hpp"

namespace {

using namespace quillmere::vm;

constexpr std::int32_t kGraphWidth = 1920;
constexpr std::int32_t kGraphHeight = 1080;
constexpr std::uint32_t kFrameBytes = kGraphWidth * kGraphHeight * 4;

// One bitmap kept as the graph back end would keep it: its own copy of the pixels.
class BitmapRuntime : public quillmere::bench::BenchRuntime {
public:
  BitmapRuntime() : BenchRuntime(Calls::AnswerZero) {}
  BitmapInfo query_bitmap_info(std::int32_t) override {
    return BitmapInfo{!pixels_.empty(), kGraphWidth * 4, kGraphWidth, kGraphHeight, 2, 4};
  }
  bool create_bitmap_from_pixels(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                 std::span<const std::uint8_t> pixels) override {
    pixels_.assign(pixels.begin(), pixels.end());
    return true;
  }
  std::optional<std::span<const std::uint8_t>> read_bitmap_pixels(std::int32_t, std::uint32_t capacity) override {
    if (pixels_.size() > capacity) return std::nullopt;
    return std::span<const std::uint8_t>(pixels_);
  }

private:
  std::vector<std::uint8_t> pixels_;
};

// An instruction of the graph opcode `opcode` calling `number`, as [0] of a one-instruction store.
quillmere::script::TpInstructionStore graph_instruction(std::uint8_t opcode, std::uint8_t number) {
  quillmere::script::TpInstructionData instruction;
  instruction.opcode = quillmere::script::TpOpcode::make_known(opcode, "grp");
  instruction.raw = quillmere::script::make_program_slice({opcode, number});
  return quillmere::script::TpInstructionStore{instruction};
}

void push_ints(VmThread& thread, std::initializer_list<std::uint32_t> values) {
  for (const std::uint32_t v : values) push_int(thread, static_cast<std::int32_t>(v));
}

void BM_GraphPixelsThroughVmMemory(benchmark::State& state) {
  BitmapRuntime runtime;
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  const std::uint32_t source = heap_alloc(thread, kFrameBytes);
  const std::uint32_t destination = heap_alloc(thread, kFrameBytes);
  const std::uint32_t written = heap_alloc(thread, 4);
  const NativeArmContext context{thread, runtime, 0, false, false};
  const auto create = graph_instruction(0x90, 0x14);
  const auto copy = graph_instruction(0x90, 0x15);
  for (auto _ : state) {
    // 14: bitmap 1 of 1920 x 1080 pixels of format 2 from the source; 15: back into the destination.
    push_ints(thread, {1, kGraphWidth, kGraphHeight, 2, source});
    auto created = execute_native_opcode(context, create[0]);
    push_ints(thread, {destination, written, kFrameBytes, 1});
    auto copied = execute_native_opcode(context, copy[0]);
    if (!created || !copied) {
      state.SkipWithError("a pixel call failed");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 2 * kFrameBytes);
}

// One side of a timed comparison: a call instruction on a runtime, with the values pushed before it.
struct TimedCall {
  std::string_view name;
  const NativeArmContext& context;
  const quillmere::script::TpInstructionStore& instruction;
  std::vector<std::uint32_t> args;
};

// Runs the same number of calls of each side in every round on `thread`, and reports each side's
// nanoseconds per call and their ratio.
void compare_calls(benchmark::State& state, VmThread& thread, const TimedCall& first, const TimedCall& second) {
  constexpr int kCalls = 4096;
  using Clock = std::chrono::steady_clock;
  const auto time = [&](const TimedCall& side) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      for (const std::uint32_t v : side.args) push_int(thread, static_cast<std::int32_t>(v));
      benchmark::DoNotOptimize(execute_native_opcode(side.context, side.instruction[0]));
      thread.value_stack.clear();
    }
    return Clock::now() - start;
  };
  Clock::duration first_time{}, second_time{};
  for (auto _ : state) {
    first_time += time(first);
    second_time += time(second);
  }
  const double calls = static_cast<double>(state.iterations()) * kCalls;
  const double first_ns = std::chrono::duration<double, std::nano>(first_time).count() / calls;
  const double second_ns = std::chrono::duration<double, std::nano>(second_time).count() / calls;
  state.counters[fmt::format("{}_ns/call", first.name)] = first_ns;
  state.counters[fmt::format("{}_ns/call", second.name)] = second_ns;
  state.counters[fmt::format("{}/{}", first.name, second.name)] = first_ns / second_ns;
}

// Graph90_16 served inline against Graph90_12 forwarded to a dispatcher that does nothing.
void BM_GraphInlineAgainstForwarded(benchmark::State& state) {
  BitmapRuntime runtime;
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  const NativeArmContext context{thread, runtime, 0, false, false};
  const auto query = graph_instruction(0x90, 0x16);
  const auto release = graph_instruction(0x90, 0x12);
  compare_calls(state, thread, {"inline", context, query, {0x1000, 3}}, {"forwarded", context, release, {3}});
}

// A runtime whose graph calls go through the graph dispatcher, as the engine's do.
class StubbingRuntime : public quillmere::bench::BenchRuntime {
public:
  StubbingRuntime()
      : BenchRuntime(Calls::AnswerZero), services_(quillmere::app::library_services()),
        graph_(quillmere::app::graph_neighbours(services_)) {}
  NativeCallResult dispatch_graph_call(NativeCall& call) override {
    return graph_.dispatch_graph_call(state_, call, unhandled_call);
  }

private:
  quillmere::app::RuntimeServices services_;
  quillmere::app::GraphCalls graph_;
  quillmere::app::RuntimeState state_;
};

// Graph90_0B, which no arm serves, through the dispatcher's stub (after its one warning, a DEBUG event
// nobody subscribes to) against Graph90_12 forwarded to a dispatcher that does nothing, each with one
// argument.
void BM_GraphStubAgainstForwarded(benchmark::State& state) {
  BitmapRuntime forwarding;
  StubbingRuntime stubbing;
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  const NativeArmContext forwarded_context{thread, forwarding, 0, false, false};
  const NativeArmContext stub_context{thread, stubbing, 0, false, false};
  const auto stubbed = graph_instruction(0x90, 0x0B);
  const auto release = graph_instruction(0x90, 0x12);
  push_ints(thread, {3});
  (void)execute_native_opcode(stub_context, stubbed[0]);  // the one warning, outside the timing
  thread.value_stack.clear();
  compare_calls(state, thread, {"stub", stub_context, stubbed, {3}}, {"forwarded", forwarded_context, release, {3}});
}

// Graph90_11 making bitmap 3 anew at 64 x 64 in format 2 (the reset of the number, a blank picture in
// the image store, a slot revision) against Graph90_12 forwarded to a dispatcher that does nothing.
void BM_GraphCreateBitmapAgainstForwarded(benchmark::State& state) {
  BitmapRuntime forwarding;
  StubbingRuntime dispatching;
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  const NativeArmContext forwarded_context{thread, forwarding, 0, false, false};
  const NativeArmContext create_context{thread, dispatching, 0, false, false};
  const auto create = graph_instruction(0x90, 0x11);
  const auto release = graph_instruction(0x90, 0x12);
  push_ints(thread, {3, 64, 64, 2});
  (void)execute_native_opcode(create_context, create[0]);  // the first call's one-time work, untimed
  thread.value_stack.clear();
  compare_calls(state, thread, {"create", create_context, create, {3, 64, 64, 2}},
                {"forwarded", forwarded_context, release, {3}});
}

}  // namespace

BENCHMARK(BM_GraphPixelsThroughVmMemory)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GraphInlineAgainstForwarded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphStubAgainstForwarded)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GraphCreateBitmapAgainstForwarded)->Unit(benchmark::kMicrosecond);
