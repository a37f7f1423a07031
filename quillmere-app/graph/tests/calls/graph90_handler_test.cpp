// The Graph90 handler: which calls it takes, its argument pops and count messages, the handle checks, the
// procedure request, the recording rule and its debug lines, and its place first in the graph service.
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::graph_call;
using testing::ints;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;
using Ints = std::vector<std::int32_t>;


// The Graph90 numbers the handler owns, by the Part that specifies them; the interpreter-served ones
// (44, 78, A0, A2, A3, B0, B1) are left out, as they never reach a dispatcher.
const std::set<std::uint16_t>& owned_numbers() {
  // Built once, on first use, and shared by the tests that ask for it.
  static const std::set<std::uint16_t> owned = [] {
    std::set<std::uint16_t> s{0x0A, 0x0B, 0x0F, 0x21, 0x24, 0x2C, 0x39, 0x3A, 0x3F, 0x4C, 0x4D,  // objects
                              0x50, 0x51,                                                        // sprites
                              0x60, 0x61, 0x64, 0x65, 0x66, 0x70, 0x71, 0x74, 0x75, 0x76, 0x79, 0x7A,
                              0x91, 0x92, 0x9E, 0xA4, 0xA5, 0xA6, 0xA7, 0xAF, 0xBD,  // message and icons
                              0xC0, 0xCA, 0xCE, 0xF8, 0xFA, 0xFB, 0xFC, 0xFD};
    // Both ends are included.
    const auto range = [&](std::uint16_t first, std::uint16_t last) {
      for (std::uint16_t n = first; n <= last; ++n) s.insert(n);
    };
    range(0x33, 0x37);
    range(0x40, 0x4A);
    // 0x44 lies inside the range just added, so it has to be taken out after that range goes in.
    // The other numbers left out fall in no range and are simply not listed.
    s.erase(0x44);
    range(0x53, 0x5D);
    range(0x19, 0x1D);
    range(0xC2, 0xC8);
    return s;
  }();
  return owned;
}

class Graph90Handler : public ::testing::Test, protected testing::GraphFixture {
protected:
  GraphCallContext context() { return {*runtime, neighbours, unhandled}; }
  // Takes the call by reference, so a test can look at what the handler left in it.
  NativeCallResult dispatch(NativeCall& call) {
    GraphCallContext c = context();
    return dispatch_graph90(c, call);
  }
  bool unhandled = false;
};

TEST_F(Graph90Handler, TakesExactlyItsOwnNumbersOfGroup90) {
  EXPECT_EQ(owned_numbers().size(), 80u);  // 87 owned, 7 of them the interpreter's
  // Has to exist before the loop starts in order to catch the lines the calls write.
  vm::testing::LogCapture log;
  for (const std::uint8_t group : {0x90, 0x91, 0x92}) {
    // Runs one past 0xFF, so a number that does not fit a byte is also tried; cut to a byte, 0x100
    // would turn into 0.
    for (std::uint16_t number = 0; number <= 0x100; ++number) {
      NativeCall call = graph_call(group, number);
      const bool owned = group == 0x90 && owned_numbers().contains(number);
      // The calls carry no arguments, so an owned one may well fail. What counts is whether the
      // handler took it, and groups 0x91 and 0x92 must be left alone even for the same numbers.
      EXPECT_EQ(dispatch(call).is_not_handled(), !owned) << std::hex << int(group) << ":" << number;
    }
  }
  EXPECT_EQ(log.count_containing("is not built yet"), 0u);
}

TEST_F(Graph90Handler, ListPopsAreInCallOrderAndLeaveTheRest) {
  // The values are taken from the end of the list and returned in call order. Popping three takes
  // the string, the 3 and the none value, and leaves the 1.
  NativeCall call = graph_call(0x90, 0x40, {VmValue::Int(1), VmValue::Str("x"), VmValue::Int(3), VmValue::None()});
  EXPECT_EQ(pop_graph90_int_args(call, 3), (Ints{0, 3, 0}));  // strings and none read as 0
  EXPECT_EQ(call.args.size(), 1u);
  // Asking for more than is left returns what there is, without failing and without filling up
  // with zeros.
  EXPECT_EQ(pop_graph90_int_args(call, 5), (Ints{1}));
  EXPECT_EQ(pop_graph90_int_args(call, 2), Ints{});
}

TEST_F(Graph90Handler, CountedCallsFailShortAndUseTheirLastArguments) {
  // The number of arguments each call needs and the exact text it fails with when it gets fewer.
  const struct {
    std::uint8_t number;
    std::size_t count;
    std::string_view message;
  } table[] = {
      {0x21, 9, "Graph90:21 expected nine arguments"},     {0x24, 12, "Graph90:24 expected twelve arguments"},
      {0x2C, 9, "Graph90:2C expected nine arguments"},     {0x53, 5, "Graph90:53 expected five arguments"},
      {0x56, 7, "Graph90:56 expected seven arguments"},    {0x58, 9, "Graph90:58 expected nine arguments"},
      {0x5C, 17, "Graph90:5C expected seventeen arguments"}, {0x5D, 20, "90:5D expected twenty arguments"},
      {0x65, 4, "Graph90:65 expected four arguments"},     {0x66, 7, "Graph90:66 expected seven arguments"},
      {0x75, 7, "Graph90:75 expected seven arguments"},    {0x76, 5, "Graph90:76 expected five arguments"},
      {0x79, 6, "Graph90:79 expected six arguments"},      {0x7A, 2, "Graph90:7A expected two arguments"},
  };
  for (const auto& row : table) {
    std::vector<VmValue> args;
    // Makes one argument more than needed, counting up from 100. For a count of 9 that is 100 to
    // 109, so the nine used begin at 101.
    for (std::size_t i = 0; i <= row.count; ++i) args.push_back(VmValue::Int(static_cast<std::int32_t>(100 + i)));
    NativeCall longer = graph_call(0x90, row.number, args);
    const auto values = pop_counted_graph90_args(longer);
    ASSERT_TRUE(values) << row.message;
    EXPECT_EQ(values->size(), row.count);
    EXPECT_EQ(values->front(), 101);  // the first argument is left unread
    EXPECT_EQ(longer.args.size(), 1u);

    // Cuts the list from one too many to one too few.
    args.resize(row.count - 1);
    NativeCall shorter = graph_call(0x90, row.number, args);
    const auto refused = pop_counted_graph90_args(shorter);
    ASSERT_FALSE(refused) << row.message;
    EXPECT_EQ(refused.error(), row.message);
  }
  NativeCall eight = graph_call(0x90, 0x56, ints({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(pop_counted_graph90_args(eight), (Ints{2, 3, 4, 5, 6, 7, 8}));
  // 0x40 has no fixed count, so this pop gives an empty list instead of an error and leaves the
  // argument for the call's own code to read.
  NativeCall uncounted = graph_call(0x90, 0x40, ints({1}));
  EXPECT_EQ(pop_counted_graph90_args(uncounted), Ints{});
  EXPECT_EQ(uncounted.args.size(), 1u);
}

TEST_F(Graph90Handler, FamilyHandlesAndTheirMessages) {
  // One live object of each of two families, so that a handle can be valid for one family and
  // refused for the other.
  const ObjectHandle sprite = create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  const ObjectHandle filter = create_display_object(*runtime, neighbours, kFilterFamily, GraphObjectKind::Filter, 0);
  GraphCallContext c = context();
  // An empty refusal means the handle is accepted. The others cover a live object of another
  // family, a map that was never created, and -1.
  const struct {
    ObjectHandle handle;
    DisplayFamily family;
    std::string_view refusal;
  } cases[] = {
      {sprite, kSpriteFamily, ""},
      {filter, kFilterFamily, ""},
      {filter, kSpriteFamily, "無効なスプライトハンドルが指定されました"},
      {sprite, kFilterFamily, "無効なフィルターハンドルが指定されました"},
      {static_cast<ObjectHandle>(0xA0000001u), kMapFamily, "無効なマップハンドルが指定されました"},
      {-1, kSpriteFamily, "無効なスプライトハンドルが指定されました"},
  };
  for (const auto& row : cases) {
    const auto check = require_family_handle(c, row.handle, row.family);
    EXPECT_EQ(check.has_value(), row.refusal.empty()) << row.handle;
    // The error may be read only when the check failed.
    if (!check) {
      EXPECT_EQ(check.error(), row.refusal);
    }
  }
  EXPECT_EQ(no_free_slot_message(kSpriteFamily), "これ以上、スプライトオブジェクトを生成する事は出来ません");
  EXPECT_EQ(no_free_slot_message(kFilterFamily), "これ以上、フィルターオブジェクトを生成する事は出来ません");
  EXPECT_EQ(no_free_slot_message(kMapFamily), "これ以上、マップオブジェクトを生成する事は出来ません");
}

TEST_F(Graph90Handler, ObjectControlRequestAndRecordingTargets) {
  NativeCall call = graph_call(0x90, 0x24);
  // A new call carries the tag -1, so the 2 seen afterwards comes from the request.
  EXPECT_EQ(call.control_request.tag, -1);
  // The payload needs more than 32 bits, so a narrowed copy would show. The handle is negative as
  // a signed value and must be widened without its sign: 0x80000002, not 0xFFFFFFFF80000002.
  request_object_control(call, 0x1234567890ull, static_cast<ObjectHandle>(0x80000002u));
  EXPECT_EQ(call.control_request.tag, 2);
  EXPECT_EQ(call.control_request.payload, 0x1234567890ull);
  EXPECT_EQ(call.control_request.object, 0x80000002ull);

  std::map<Graph90RecordTarget, std::vector<std::uint8_t>> by_target;
  // The counter is wider than a byte because a byte never exceeds 0xFF and the loop would not end.
  // Numbers are added in rising order, so each list below can be compared as it stands.
  for (std::uint16_t n = 0; n <= 0xFF; ++n) {
    const Graph90RecordTarget target = graph90_record_target(static_cast<std::uint8_t>(n));
    if (target != Graph90RecordTarget::None) by_target[target].push_back(static_cast<std::uint8_t>(n));
  }
  using Numbers = std::vector<std::uint8_t>;
  EXPECT_EQ(by_target[Graph90RecordTarget::CurrentObject],
            (Numbers{0x40, 0x41, 0x42, 0x43, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4A, 0x4C}));
  EXPECT_EQ(by_target[Graph90RecordTarget::Sprite],
            (Numbers{0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59, 0x5A, 0x5B, 0x5C, 0x5D}));
  EXPECT_EQ(by_target[Graph90RecordTarget::FilterOrMap], (Numbers{0x64, 0x74}));
  EXPECT_EQ(by_target[Graph90RecordTarget::FirstArgument], (Numbers{0x65, 0x66, 0x75, 0x76, 0x79, 0x7A}));
}

TEST_F(Graph90Handler, DebugLinesOnlyWhileTheRingIsOn) {
  GraphCallState& calls = runtime->graph_calls;
  // The same four lines are written twice, first with the ring off and then with it on, so the
  // switch is the one thing that differs.
  const auto write_all = [&] {
    log_object_update_redraw(calls, 1, 0);
    log_primary_bitmap(calls, 12);
    log_target_object(calls, -2147483647, "Sprite", 0, 1.5f, -2.0f);
    log_backf_target(calls, 0, 3, 4, -1, 16, 256);
  };
  write_all();
  EXPECT_TRUE(calls.debug_ring.empty());
  calls.debug_ring_enabled = true;
  write_all();
  // Copied into a vector to compare content and order together. The floats are written in short
  // form, 1.5 and -2, and the handle as a signed decimal number.
  EXPECT_EQ(std::vector(calls.debug_ring.begin(), calls.debug_ring.end()),
            (std::vector<std::string>{
                "object-update redraw enabled=1 full=0 (90:0A)",
                "primary bitmap=#12 (90:0B)",
                "target graph 90:33 object=#-2147483647 kind=Sprite parent=0 position=(1.5,-2)",
                "target graph 90:43 CDspObjBackF object=#0 primary=#3 secondary=#4 mask=#-1 mask_parameter=16 "
                "alpha=256",
            }));
}

// The graph service offers every call to the handler before anything else.
TEST_F(Graph90Handler, IsTheGraphServicesFirstPreHandler) {
  GraphCalls service(neighbours);
  bool flag = false;
  // Only the handler's filter arm knows the filter handle message.
  NativeCall owned = graph_call(0x90, 0x61, ints({4}));
  const NativeCallResult refused = service.dispatch_graph_call(*runtime, owned, flag);
  ASSERT_TRUE(refused.is_failed());
  EXPECT_EQ(refused.error(), "無効なフィルターハンドルが指定されました");
  // 0x0C is not one of the handler's numbers, so the service has to pass it on and still finish
  // it.
  NativeCall unowned = graph_call(0x90, 0x0C, ints({4}));
  EXPECT_TRUE(service.dispatch_graph_call(*runtime, unowned, flag).is_done());
}

// The message windows read a window's text geometry through the service and have it make and remove the
// object nodes of their text layers.
TEST_F(Graph90Handler, TheGraphServiceAnswersTheMessageWindows) {
  GraphCalls service(neighbours);
  const auto handle = static_cast<std::int32_t>(0xB0000004);
  // The fields get distinct values so that a mix-up in the copied geometry shows. The window's
  // priority comes back as the depth, and its x and y as the origin.
  WindowObject window;
  window.x = 30;
  window.y = 40;
  window.width = 200;
  window.height = 100;
  window.valid_region = {5, 6, 150, 90};
  window.line_spacing_percent = 25;
  window.message_variant = 1;
  window.priority = 7;
  runtime->graph.windows[handle] = window;
  const std::optional<TextWindowGeometry> geometry = service.text_window(*runtime, handle);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->valid_region, (std::array<std::int32_t, 4>{5, 6, 150, 90}));
  EXPECT_EQ(std::tuple(geometry->handle, geometry->line_spacing_percent, geometry->message_variant, geometry->depth),
            std::tuple(handle, 25, 1, 7));
  EXPECT_EQ(std::tuple(geometry->width, geometry->origin_x, geometry->origin_y, geometry->opacity),
            std::tuple(200.0f, 30.0f, 40.0f, 1.0f));
  // No window has the next handle, so the answer is empty instead of a default geometry.
  EXPECT_FALSE(service.text_window(*runtime, handle + 1));

  // The third argument decides whether the fourth is used: with 1 the node gets parent 12, and
  // with 0 it is made without a parent although 12 is passed again.
  service.attach_sprite_node(*runtime, -100000, 1, 12);
  ASSERT_TRUE(runtime->graph.objects.nodes.contains(-100000));
  EXPECT_EQ(runtime->graph.objects.nodes.at(-100000).kind, GraphObjectKind::Sprite);
  EXPECT_EQ(runtime->graph.objects.nodes.at(-100000).parent, 12);
  service.attach_sprite_node(*runtime, -100001, 0, 12);
  EXPECT_FALSE(runtime->graph.objects.nodes.at(-100001).parent.has_value());
  service.remove_object_node(*runtime, -100000);
  EXPECT_FALSE(runtime->graph.objects.nodes.contains(-100000));

  // A layer bound to the window follows it; hidden, it is not drawn.
  TextLayerRecord layer{1, std::nullopt, 1, false, true, handle, 3000};
  EXPECT_TRUE(service.text_layer_visible(*runtime, layer));
  // The layer record itself stays the same; the answer changes because the window it is bound to
  // is looked up on each call.
  runtime->graph.windows[handle].shown = 0;
  EXPECT_FALSE(service.text_layer_visible(*runtime, layer));
}

}  // namespace
}  // namespace quillmere::app
