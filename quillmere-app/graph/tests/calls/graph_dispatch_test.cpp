// The graph call dispatcher: first-line handlers before the own tables, the tables' arms and empty
// entries, and the stub for calls nobody implements.
#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>
#include <utility>

#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using platform::log::Level;
using testing::graph_call;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

class GraphDispatch : public ::testing::Test, protected testing::GraphFixture {
protected:
  NativeCallResult dispatch(NativeCall& call) {
    GraphCallContext context{*runtime, neighbours, unhandled};
    return dispatcher.dispatch_graph_call(context, call);
  }
  // The stub's events of one call number, as their levels.
  static std::vector<Level> stub_levels(const vm::testing::LogCapture& log, std::string_view group,
                                        std::string_view id) {
    std::vector<Level> levels;
    for (const auto& e : log.events())
      if (e.message == "runtime graphcall stub" && e.fields.at("group") == group && e.fields.at("id") == id)
        levels.push_back(e.level);
    return levels;
  }

  GraphDispatcher dispatcher;
  bool unhandled = false;
};

TEST_F(GraphDispatch, StubDrainsTheCallsArgumentsAndWarnsOncePerNumber) {
  vm::testing::LogCapture log;
  // Graph91 0xF8 takes three arguments: the last three go, the value below them stays.
  NativeCall call = graph_call(0x91, 0xF8, {VmValue::Int(9), VmValue::Int(1), VmValue::Int(2), VmValue::Int(3)});
  const NativeCallResult answer = dispatch(call);
  ASSERT_TRUE(answer.is_done());
  EXPECT_TRUE(answer.value().is_none());
  EXPECT_TRUE(unhandled);
  ASSERT_EQ(call.args.size(), 1u);
  EXPECT_EQ(call.args[0].as_int(), 9);
  const auto events = log.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].level, Level::Warn);
  EXPECT_EQ(events[0].fields.at("group"), "0x91");
  EXPECT_EQ(events[0].fields.at("id"), "0xF8");
  EXPECT_EQ(events[0].fields.at("args"), "[Int(3), Int(2), Int(1)]");
  EXPECT_EQ(events[0].fields.at("stack_len"), "1");
  EXPECT_EQ(events[0].fields.at("stack_top"), "[Int(9)]");

  // The same number again: the same event at DEBUG; another number warns once of its own.
  unhandled = false;
  call = graph_call(0x91, 0xF8, {VmValue::Int(1), VmValue::Int(2), VmValue::Int(3)});
  EXPECT_TRUE(dispatch(call).is_done());
  EXPECT_TRUE(unhandled);
  EXPECT_TRUE(call.args.empty());
  // Graph90 0xF8 lies past the Graph90 table and takes no argument.
  call = graph_call(0x90, 0xF8, {VmValue::Int(5)});
  EXPECT_TRUE(dispatch(call).is_done());
  EXPECT_EQ(call.args.size(), 1u);
  EXPECT_EQ(stub_levels(log, "0x91", "0xF8"), (std::vector<Level>{Level::Warn, Level::Debug}));
  EXPECT_EQ(stub_levels(log, "0x90", "0xF8"), (std::vector<Level>{Level::Warn}));

  // Warned once per runtime: a fresh runtime warns again.
  runtime = std::make_unique<RuntimeState>();
  call = graph_call(0x91, 0xF8);
  EXPECT_TRUE(dispatch(call).is_done());
  EXPECT_EQ(stub_levels(log, "0x91", "0xF8"), (std::vector<Level>{Level::Warn, Level::Debug, Level::Warn}));
}

// A first-line handler of the tests: owns Graph90 0x50 (answers 7) and 0x51 (fails), declines the rest and
// counts what it was offered.
int offered_calls = 0;
NativeCallResult test_handler(GraphCallContext&, NativeCall& call) {
  ++offered_calls;
  if (call.group == 0x90 && call.number == 0x50) return NativeCallResult::done(VmValue::Int(7));
  if (call.group == 0x90 && call.number == 0x51) return NativeCallResult::failed("refused");
  return NativeCallResult::not_handled();
}
int graph92_offers = 0;
NativeCallResult graph92_handler(GraphCallContext&, NativeCall&) {
  ++graph92_offers;
  return NativeCallResult::not_handled();
}

TEST_F(GraphDispatch, FirstLineHandlersComeBeforeTheTables) {
  offered_calls = 0;
  graph92_offers = 0;
  dispatcher.add_pre_handler({test_handler});
  dispatcher.add_pre_handler({graph92_handler, offered_to_graph92_handler});
  vm::testing::LogCapture log;

  NativeCall owned = graph_call(0x90, 0x50);
  const NativeCallResult answer = dispatch(owned);
  ASSERT_TRUE(answer.is_done());
  EXPECT_EQ(answer.value().as_int(), 7);
  EXPECT_FALSE(unhandled);
  EXPECT_EQ(graph92_offers, 0);  // the first answer ends the road

  NativeCall refused = graph_call(0x90, 0x51);
  const NativeCallResult failure = dispatch(refused);
  ASSERT_TRUE(failure.is_failed());
  EXPECT_EQ(failure.error(), "refused");
  EXPECT_FALSE(unhandled);

  // Declined by both: the table has no arm for 0x0B, so the stub answers.
  NativeCall declined = graph_call(0x90, 0x0B, {VmValue::Int(4)});
  EXPECT_TRUE(dispatch(declined).is_done());
  EXPECT_TRUE(unhandled);
  EXPECT_TRUE(declined.args.empty());
  EXPECT_EQ(stub_levels(log, "0x90", "0x0B"), (std::vector<Level>{Level::Warn}));
  EXPECT_EQ(offered_calls, 3);

  // The Graph92 handler is offered the Graph92 numbers below 0x20 only.
  for (auto [group, number] : {std::pair{0x92, 0x00}, {0x92, 0x1F}, {0x92, 0x20}, {0x90, 0x18}, {0x91, 0x05}}) {
    NativeCall call = graph_call(static_cast<std::uint8_t>(group), static_cast<std::uint16_t>(number));
    (void)dispatch(call);
  }
  EXPECT_EQ(graph92_offers, 2);
}

TEST_F(GraphDispatch, NumbersTheTablesLeaveEmptyTakeTheStubWithoutAnArm) {
  // Those the interpreter or a first-line handler answers before the tables, the unnamed message numbers
  // and numbers past the tables: each takes the stub's warning and nothing else.
  const std::pair<std::uint8_t, std::uint16_t> cases[] = {
      {0x90, 0x89}, {0x90, 0x91}, {0x90, 0x92}, {0x90, 0x98}, {0x90, 0xA0}, {0x90, 0xA2}, {0x90, 0xA3},
      {0x90, 0xA4}, {0x90, 0xA5}, {0x90, 0xA6}, {0x90, 0xAF}, {0x90, 0xB0}, {0x90, 0xB1}, {0x90, 0xBC},
      {0x90, 0xBE}, {0x90, 0xBF}, {0x90, 0xF7}, {0x90, 0x0A}, {0x90, 0x8D}, {0x90, 0x8E}, {0x90, 0x16},
      {0x90, 0x3E}, {0x90, 0x7F}, {0x90, 0xEF}, {0x90, 0xF8}, {0x91, 0x10}, {0x92, 0xF1}, {0x92, 0xF5},
      {0x92, 0x9B}, {0x92, 0xF7}, {0x92, 0x10}, {0xA0, 0x10},
  };
  for (const auto& [group, number] : cases) {
    vm::testing::LogCapture log;
    NativeCall call = graph_call(group, number);
    unhandled = false;
    EXPECT_TRUE(dispatch(call).is_done());
    const std::string label = fmt::format("0x{:02X}:0x{:02X}", group, number);
    EXPECT_TRUE(unhandled) << label;
    const auto events = log.events();
    ASSERT_EQ(events.size(), 1u) << label;
    EXPECT_EQ(events[0].message, "runtime graphcall stub") << label;
    EXPECT_EQ(events[0].level, Level::Warn) << label;
  }
}

TEST_F(GraphDispatch, EveryGraph90NumberHasAnArmUnlessLeftEmpty) {
  const GraphArmTables& tables = dispatcher.tables();
  for (std::uint16_t n = 0; n < kGraph90TableEnd; ++n)
    EXPECT_EQ(tables.graph90[n] == nullptr, graph90_entry_left_empty(n)) << fmt::format("Graph90 0x{:02X}", n);
  EXPECT_EQ(tables.graph92_second[0xF1 - kGraph92SecondBegin], nullptr);
  EXPECT_EQ(tables.graph92_second[0xF5 - kGraph92SecondBegin], nullptr);
}

}  // namespace
}  // namespace quillmere::app
