// The Graph91 handler: which numbers it owns, passes on or declines (swept over the whole number space),
// the numbers only the interpreter may serve, its list pop, and its place after the Graph90 handler in
// the graph service.
#include "quillmere-app/graph/src/calls/graph91_handler.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {
namespace {

using testing::graph_call;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

// What the recording sub-handlers saw: (handler tag, number, arguments left on the call).
struct Graph91Forwarded {
  std::int32_t tag;
  std::uint16_t number;
  std::size_t args;
};
std::vector<Graph91Forwarded> g_graph91_forwarded;

template <std::int32_t Tag>
NativeCallResult record_graph91_forward(GraphCallContext&, NativeCall& call) {
  g_graph91_forwarded.push_back({Tag, call.number, call.args.size()});
  // The effector handler declines 0x61, to show that its "not handled" is the handler's answer.
  if (Tag == 1 && call.number == 0x61) return NativeCallResult::not_handled();
  return NativeCallResult::done(VmValue::Int(Tag));
}

constexpr Graph91SubHandlers kRecordingGraph91SubHandlers{record_graph91_forward<1>, record_graph91_forward<2>,
                                                          record_graph91_forward<3>};

// Where each number goes, written out from the ownership table: 0 not handled, 4 own, 1..3 the
// effector and landscape, window text, and icon-input and movie handlers.
std::int32_t expected_graph91_destination(std::uint16_t n) {
  const auto in = [n](std::uint16_t a, std::uint16_t b) { return n >= a && n <= b; };
  if (n == 0x00 || n == 0x06 || in(0x0A, 0x0F) || in(0x10, 0x1F)) return 4;
  if (n == 0x31 || n == 0x33 || n == 0x36 || n == 0x37 || n == 0x3E || n == 0x3F || in(0x40, 0x4A)) return 4;
  if (n == 0x55 || n == 0x60 || n == 0x61 || in(0x64, 0x69) || n == 0x70 || n == 0x71 || in(0x73, 0x76) ||
      in(0x78, 0x7F))
    return 1;
  if (in(0x88, 0x8E) || in(0x90, 0x9F)) return 2;
  if (n == 0xB8 || n == 0xBA || n == 0xBB || n == 0xBF || n == 0xDB || in(0xF0, 0xF7)) return 3;
  return 0;
}

class Graph91Handler : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  void SetUp() override { g_graph91_forwarded.clear(); }
  NativeCallResult dispatch(NativeCall& call, const Graph91SubHandlers& sub = kRecordingGraph91SubHandlers) {
    GraphCallContext context{*runtime, neighbours, unhandled};
    return dispatch_graph91_with(sub, context, call);
  }
};

TEST_F(Graph91Handler, RoutesEveryNumberWhereItBelongs) {
  for (std::uint16_t n = 0; n <= 0xFF; ++n) {
    if (n == 0x03 || n == 0x38 || n == 0x3D) continue;  // the interpreter's (below)
    SCOPED_TRACE(::testing::Message() << "0x91:0x" << std::hex << n);
    g_graph91_forwarded.clear();
    runtime = std::make_unique<RuntimeState>();
    NativeCall call = graph_call(0x91, n, {VmValue::Int(7), VmValue::Int(8)});
    const NativeCallResult answer = dispatch(call);
    const std::int32_t expected = expected_graph91_destination(n);
    EXPECT_EQ(graph91_route(n) == Graph91Route::NotHandled, expected == 0);
    if (expected == 0 || expected == 4) {
      EXPECT_EQ(answer.is_not_handled(), expected == 0);
      EXPECT_TRUE(g_graph91_forwarded.empty());
      continue;
    }
    // Passed on unchanged: the arguments are all still there for the sub-handler.
    ASSERT_EQ(g_graph91_forwarded.size(), 1u);
    EXPECT_EQ(g_graph91_forwarded[0].tag, expected);
    EXPECT_EQ(g_graph91_forwarded[0].number, n);
    EXPECT_EQ(g_graph91_forwarded[0].args, 2u);
    if (n == 0x61) {
      EXPECT_TRUE(answer.is_not_handled());
    } else {
      ASSERT_TRUE(answer.is_done());
      EXPECT_EQ(answer.value().as_int(), expected);
    }
  }
  for (std::uint16_t n : {0x100, 0x155, 0x1F0, 0xFFFF}) {
    NativeCall call = graph_call(0x91, n);
    EXPECT_TRUE(dispatch(call).is_not_handled()) << n;
  }
  EXPECT_TRUE(g_graph91_forwarded.empty());
}

TEST_F(Graph91Handler, OtherGroupsAreNotHandled) {
  for (std::uint8_t group : {0x80, 0x90, 0x92}) {
    NativeCall settings = graph_call(group, 0x00, {VmValue::Int(1)});
    EXPECT_TRUE(dispatch(settings).is_not_handled());
    NativeCall forwarded = graph_call(group, 0x60);
    EXPECT_TRUE(dispatch(forwarded).is_not_handled());
  }
  EXPECT_FALSE(runtime->graph_calls.graph91.force_present);
  EXPECT_TRUE(g_graph91_forwarded.empty());
}

TEST_F(Graph91Handler, InterpreterBridgedNumbersAreABrokenInvariant) {
  const struct {
    std::uint16_t number;
    const char* text;
  } cases[] = {
      {0x03, "internal error: entered unreachable code: 0x91:03 is handled by the VM binary-cache pointer bridge"},
      {0x38, "internal error: entered unreachable code: 0x91:38 is handled by the VM object-property pointer bridge"},
      {0x3D,
       "internal error: entered unreachable code: 0x91:3D is handled by the VM composite-position pointer bridge"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(graph91_route(c.number), Graph91Route::InterpreterBridge);
    NativeCall call = graph_call(0x91, c.number);
    try {
      (void)dispatch(call);
      ADD_FAILURE() << "no panic for " << c.number;
    } catch (const vm::VmPanic& panic) {
      EXPECT_EQ(std::string(panic.what()), c.text);
    }
  }
}

TEST_F(Graph91Handler, ListPopKeepsIntegersInCallOrder) {
  NativeCall call = graph_call(0x91, 0x0F,
                               {VmValue::Int(1), VmValue::Int(2), VmValue::Ptr(0x40), VmValue::Str("face"),
                                VmValue::Func(0, 0x24), VmValue::None(), VmValue::Int(-3)});
  // The last five: the address, the text (left out), the code offset, None (left out) and -3.
  EXPECT_EQ(pop_graph91_int_args(call, 5), (std::vector<std::int32_t>{0x40, 0x24, -3}));
  ASSERT_EQ(call.args.size(), 2u);
  EXPECT_EQ(pop_graph91_int_args(call, 6), (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(call.args.empty());
  EXPECT_TRUE(pop_graph91_int_args(call, 3).empty());
  EXPECT_EQ(pop_graph91_int(call), 0);
}

TEST_F(Graph91Handler, TheServiceReachesTheSubHandlersAndStubsTheRest) {
  // In the service the Graph91 handler answers after the Graph90 one; what it declines reaches the stub.
  GraphCalls service(neighbours);
  bool stubbed = false;
  NativeCall force = graph_call(0x91, 0x00, {VmValue::Int(1)});
  ASSERT_TRUE(service.dispatch_graph_call(*runtime, force, stubbed).is_done());
  EXPECT_TRUE(runtime->graph_calls.graph91.force_present);
  EXPECT_FALSE(stubbed);
  for (std::uint16_t n : {0x62, 0x8F}) {
    stubbed = false;
    NativeCall call = graph_call(0x91, n);
    ASSERT_TRUE(service.dispatch_graph_call(*runtime, call, stubbed).is_done()) << n;
    EXPECT_TRUE(stubbed) << n;
  }
  // One call of each sub-handler's range.
  for (const auto& [n, value] : std::vector<std::pair<std::uint16_t, std::int32_t>>{
           {0x60, static_cast<std::int32_t>(0x91000000u)}, {0x99, 0}, {0xDB, 0}}) {
    stubbed = false;
    NativeCall call = graph_call(0x91, n);
    const NativeCallResult answer = service.dispatch_graph_call(*runtime, call, stubbed);
    ASSERT_TRUE(answer.is_done() && answer.value().is_int()) << n;
    EXPECT_EQ(answer.value().as_int(), value) << n;
    EXPECT_FALSE(stubbed) << n;
  }
}

}  // namespace
}  // namespace quillmere::app
