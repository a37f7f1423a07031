#pragma once
// A runtime state with the graph's neighbours as recording fakes sharing one call log.

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"

namespace quillmere::app::testing {

struct GraphFixture {
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<RecordingMessages> messages = std::make_shared<RecordingMessages>(log);
  std::shared_ptr<RecordingEffects> effects = std::make_shared<RecordingEffects>(log);
  std::shared_ptr<RecordingRaster> raster = [this] {
    auto r = std::make_shared<RecordingRaster>();
    r->log = log;
    return r;
  }();
  std::shared_ptr<RecordingMovies> movies = std::make_shared<RecordingMovies>(log);
  std::shared_ptr<CountingGameFolder> game_folder = std::make_shared<CountingGameFolder>();
  std::shared_ptr<RecordingFonts> fonts = std::make_shared<RecordingFonts>(log);  // slot 2 registered
  GraphNeighbours neighbours{messages,
                             std::make_shared<RecordingInput>(log),
                             std::make_shared<RecordingSound>(log),
                             effects,
                             raster,
                             std::make_shared<RecordingScenario>(log),
                             movies,
                             game_folder,
                             fonts};
  std::unique_ptr<RuntimeState> runtime = std::make_unique<RuntimeState>();
};

// Integer arguments in call order.
inline std::vector<vm::VmValue> ints(std::initializer_list<std::int32_t> values) {
  std::vector<vm::VmValue> out;
  for (std::int32_t v : values) out.push_back(vm::VmValue::Int(v));
  return out;
}

inline std::vector<vm::VmValue> ints(const std::vector<std::int32_t>& values) {
  std::vector<vm::VmValue> out;
  for (std::int32_t v : values) out.push_back(vm::VmValue::Int(v));
  return out;
}

// A graph call of the group and number with its arguments in call order.
inline vm::NativeCall graph_call(std::uint8_t group, std::uint16_t number, std::vector<vm::VmValue> args = {}) {
  vm::NativeCall call;
  call.group = group;
  call.number = number;
  call.args = std::move(args);
  return call;
}

// The fixture with the dispatcher's own tables: calls of integer arguments in, answers out.
struct GraphCallFixture : GraphFixture {
  GraphDispatcher dispatcher;
  bool unhandled = false;
  std::size_t left = 0;  // the arguments the last call left on its list

  vm::NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args, std::uint8_t group = 0x90) {
    vm::NativeCall c = graph_call(group, number);
    for (std::int32_t v : args) c.args.push_back(vm::VmValue::Int(v));
    GraphCallContext context{*runtime, neighbours, unhandled};
    vm::NativeCallResult answer = dispatcher.dispatch_graph_call(context, c);
    left = c.args.size();
    return answer;
  }
  static void expect_failure(const vm::NativeCallResult& answer, const std::string& text) {
    ASSERT_TRUE(answer.is_failed());
    EXPECT_EQ(answer.error(), text);
  }
};

// The fixture for one first-line handler: calls in, answers out.
struct GraphHandlerFixture : GraphFixture {
  bool unhandled = false;
  std::size_t left = 0;  // the arguments the last call left on its list

  vm::NativeCallResult handle(GraphArm handler, std::uint8_t group, std::uint16_t number,
                              std::vector<vm::VmValue> args) {
    vm::NativeCall c = graph_call(group, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    vm::NativeCallResult answer = handler(context, c);
    left = c.args.size();
    return answer;
  }
  static std::string error_of(const vm::NativeCallResult& answer) {
    return answer.is_failed() ? answer.error() : "(not failed)";
  }
  // The answer's integer; none for a failure or no value.
  static std::optional<std::int32_t> int_answer(const vm::NativeCallResult& answer) {
    if (!answer.is_done() || !answer.value().is_int()) return std::nullopt;
    return answer.value().as_int();
  }
};

// The fixture with the Graph90 handler alone: calls of integer arguments in, answers out.
struct Graph90Fixture : GraphHandlerFixture {
  vm::NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args = {}) {
    std::vector<vm::VmValue> values;
    for (std::int32_t v : args) values.push_back(vm::VmValue::Int(v));
    return handle(dispatch_graph90, 0x90, number, std::move(values));
  }
};

}  // namespace quillmere::app::testing
