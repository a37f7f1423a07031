// The graph back ends of the VM bridge as the engine runtime answers them (through the graph service's
// bridge, with no back end left missing), and a fade that a script waits on, run frame by frame on the
// graph clock until the pass that ends it.

#include <gtest/gtest.h>

#include "quillmere-app/effects/src/landscapes/engine_landscapes.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;

// The graph service goes into rec.services before the runtime is built from them. Since rec is
// declared before runtime, it is also destroyed after it.
struct BridgeRuntime {
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;

  explicit BridgeRuntime(std::string_view source) {
    rec.services.graph = std::make_shared<GraphCalls>(graph_neighbours(rec.services));
    runtime = testing::runtime_running(source, rec.services);
  }
  RuntimeState& state() { return runtime->state(); }
  // The first sprite created this way gets handle 0x80000000, the number the fade script pushes as
  // a literal.
  ObjectHandle sprite() {
    GraphNeighbours neighbours = graph_neighbours(rec.services);
    return create_display_object(state(), neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  std::optional<std::string> waiting_on() { return vm::procedure_class_name(runtime->vm_host().root->procedure); }
};

TEST(GraphBridgeRuntime, TheBackEndsAnswerThroughTheGraph) {
  BridgeRuntime g(".func main\n    ret\n");
  vm::RuntimeHost& host = *g.runtime;
  // Two opaque pixels, red then blue, registered with format 0, which stores 16 bits per pixel.
  // That is why the read below asks for 4 bytes.
  register_runtime_bitmap(g.state().graph, 3, image::RgbaImage{2, 1, {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF}}, 0);
  const auto bytes = host.read_bitmap_pixels(3, 4);
  ASSERT_TRUE(bytes.has_value());
  // Each pixel is five bits per channel, low byte first: red is 31 << 10 = 0x7C00, giving 00 7C,
  // and blue is 0x001F, giving 1F 00.
  EXPECT_EQ(std::vector<std::uint8_t>(bytes->begin(), bytes->end()), (std::vector<std::uint8_t>{0x00, 0x7C, 0x1F, 0x00}));
  // The pixel at x = 1 is blue. In the returned word alpha is the top byte, then blue, green, and
  // red in the lowest, so opaque blue reads 0xFFFF0000.
  EXPECT_EQ(host.read_bitmap_pixel(3, 1, 0), 0xFFFF0000u);
  EXPECT_EQ(host.encode_bitmap_to_buffer(3, 0, 0), std::unexpected(-1)) << "format 0 is not encoded";
  EXPECT_TRUE(host.set_bitmap_aux_pair(3, 4, 5));
  EXPECT_EQ(host.get_bitmap_aux_pair(3), (std::pair{4, 5}));
  EXPECT_EQ(host.register_bg_resource_data("a.arc", "b", std::vector<std::uint8_t>{1, 2}), 0);
  EXPECT_EQ(host.decode_bitmap_buffer(3, "a.arc", "b", {}, 0), 0 - 1);
  const ObjectHandle s = g.sprite();
  EXPECT_EQ(host.get_object_property(s, 1, 0), (std::vector<std::int32_t>{128}));
  EXPECT_EQ(host.get_object_property(0x80000100, 1, 0), std::unexpected(255));
  // The handle exists but names a sprite, and a tile table needs a map to keep it in, so the
  // upload is refused.
  EXPECT_FALSE(host.upload_map_tiles(s, 1, 1, std::vector<std::uint16_t>{1}));
  EXPECT_EQ(host.configure_caret_frames(0x40, 2, std::vector<std::int32_t>{3, 77}), 77);
  EXPECT_EQ(host.bitmap_movie_position(0x4000).value, 4);
  vm::NativeCall call;
  call.group = 0x90;
  call.number = 0x29;
  for (std::int32_t v : {s, 1, 0, 0, 0, 0, -1, 100, 60, 0, 0, 0}) call.args.push_back(vm::VmValue::Int(v));
  const std::array<std::int32_t, 4> point{1 << 16, 2 << 16, 0, 0};
  // The span covers one point of four values. The call finishes without suspending the thread and
  // leaves its result in call.control_request.
  ASSERT_TRUE(host.start_spline_object_control(call, std::span(&point, 1)).is_done());
  EXPECT_EQ(call.control_request.tag, 2);
  EXPECT_FALSE(g.runtime->unhandled_call) << "no graph back end is missing";
}

// The interpreter's landscape calls reach the landscape back end; without one they fail naming it.
TEST(GraphBridgeRuntime, LandscapeCallsReachTheLandscapeBackEnd) {
  // This graph service never had landscapes attached, so the calls must fail with the name of the
  // absent back end instead of reporting a bad handle.
  BridgeRuntime bare(".func main\n    ret\n");
  vm::RuntimeHost& without = *bare.runtime;
  EXPECT_EQ(without.hit_test_landscape(0, 0).error(), "graph back end hit_test_landscape is not implemented yet");
  EXPECT_EQ(without.landscape_cell_value(0, 0, 0).error(), "graph back end landscape_cell_value is not implemented yet");

  Recording rec;
  const auto graph = std::make_shared<GraphCalls>(graph_neighbours(rec.services));
  rec.services.graph = graph;
  const auto landscapes = std::make_shared<EngineLandscapes>();
  // Finish the wiring before the runtime is built from rec.services. The handler that creates a
  // landscape and the interpreter's direct calls have to reach this same object, otherwise the
  // handle made further down would be unknown to the direct calls.
  graph->attach_landscapes(landscapes);
  landscapes->attach_graph_neighbours(graph_neighbours(rec.services));
  rec.services.landscapes = landscapes;
  std::unique_ptr<EngineRuntime> runtime = testing::runtime_running(".func main\n    ret\n", rec.services);
  vm::RuntimeHost& host = *runtime;
  constexpr std::string_view kUnknown = "無効なランドスケープハンドルが指定されました";
  // No landscape has this handle. Getting the unknown-handle text from all six calls proves they
  // arrived at the back end, as the bare runtime above answers with a different error.
  EXPECT_EQ(host.hit_test_landscape(0x12345, 0).error(), kUnknown);
  EXPECT_EQ(host.landscape_cell_value(0x12345, 0, 0).error(), kUnknown);
  EXPECT_EQ(host.configure_landscape_map(0x12345, 1, 1, std::vector<std::int32_t>{-1}).error(), kUnknown);
  EXPECT_EQ(host.configure_landscape_guides(0x12345, 0, {}).error(), kUnknown);
  EXPECT_EQ(host.set_landscape_cell_guides(0x12345, {}, 0, 0, 0).error(), kUnknown);
  EXPECT_EQ(host.configure_landscape_parts(0x12345, 0, {}, 0, {}).error(), kUnknown);
  // A landscape made through the handler is the one the interpreter's calls see.
  vm::NativeCall create;
  create.group = 0x91;
  create.number = 0x70;
  for (const std::int32_t v : {32, 8, 8, 100, 0, 0}) create.args.push_back(vm::VmValue::Int(v));
  const std::int32_t handle = host.dispatch_graph_call(create).value().as_int();
  // The new handle is accepted here, and the map call after it fails for a later reason, that the
  // landscape has no pillars set. Both results show that the handle lookup succeeded.
  EXPECT_TRUE(host.configure_landscape_parts(handle, 0, {}, 0, {}));
  EXPECT_EQ(host.configure_landscape_map(handle, 1, 1, std::vector<std::int32_t>{-1}).error(),
            "指定されたランドスケープオブジェクトには柱が設定されていません");
}

// Engine variant 6 scales a whole bitmap into a new one: the interpreter has the runtime create the
// destination, zero-filled in the source's format at the scaled size, before the call goes on.
TEST(GraphBridgeRuntime, VariantSixScaleCreatesItsDestination) {
  // Bitmap 3 is scaled into bitmap 4 by 0x20000 and 0x18000, which are 2.0 and 1.5 in 16.16 fixed
  // point. The 2 x 2 source therefore gives a destination 4 wide and 3 high.
  BridgeRuntime g(R"(.func main
    push_word 4
    push_word 3
    push_dword 0x20000
    push_dword 0x18000
    push_word 0
    grp1 0x1C
    ret
)");
  // The variant and the source bitmap have to be in place before the first pass, because the
  // script runs the scale call in that pass.
  g.runtime->vm_host().root->engine_variant = 6;
  register_runtime_bitmap(g.state().graph, 3, image::RgbaImage{2, 2, std::vector<std::uint8_t>(16, 0xFF)}, 2);
  testing::run_root_pass(*g.runtime);
  const BitmapInfo made = query_bitmap_info(g.state(), 4);
  ASSERT_TRUE(made.valid) << "the destination was created";
  EXPECT_EQ(made.width, 4);
  EXPECT_EQ(made.height, 3);
  EXPECT_EQ(made.format, 2);
  EXPECT_TRUE(g.state().graph.bitmap_slots.contains(4));
}

// The script starts a 1000 ms fade to 256 and then loops. The clock advances in steps of 16 ms up
// to 992, the last step below 1000, and the final pass at 1008 lies past the end.
TEST(GraphBridgeRuntime, AFadeReleasesItsThreadInThePassThatEndsIt) {
  BridgeRuntime g(R"(.func main
    push_dword 0x80000000
    push_word 256
    push_word 1000
    push_word 60
    push_word 0
    push_word 0
    grp1 0x20
top:
    sys1 0x5F
    jmp_rel top
)");
  const ObjectHandle s = g.sprite();
  ASSERT_EQ(s, static_cast<ObjectHandle>(0x80000000u));
  g.state().graph.image_cache[s] = ObjectImageCacheEntry{};
  // A reference into the graph's own table, so each check below reads what the latest pass wrote.
  const DisplayObject& record = g.state().graph.display_objects.at(s);
  std::uint64_t now = 0;
  // This pass, at clock 0, starts the fade and parks the root thread on the procedure; later
  // passes only move the clock.
  testing::run_root_pass(*g.runtime);
  ASSERT_EQ(g.waiting_on(), "CProcCtrlDspObj");
  while (now + 16 < 1000) {
    now += 16;
    g.state().frame.graph_clock = now;
    testing::run_root_pass(*g.runtime);
    ASSERT_EQ(g.waiting_on(), "CProcCtrlDspObj") << now << " ms";
    EXPECT_LT(record.transparency, 256);
  }
  g.state().frame.graph_clock = now + 16;
  testing::run_root_pass(*g.runtime);
  EXPECT_EQ(record.transparency, 256);
  // Checked without another pass in between, so a release that came one frame late would fail
  // here.
  EXPECT_NE(g.waiting_on(), "CProcCtrlDspObj") << "released in the pass that reached the end";
  const auto& stack = g.runtime->vm_host().root->value_stack;
  // The resumed thread has the rate and, above it, the end flag on its stack, hence at least two
  // values.
  ASSERT_GE(stack.size(), 2u);
  EXPECT_EQ(stack.back().as_int(), 0) << "ran to its end";
  EXPECT_FALSE(g.runtime->unhandled_call);
}

}  // namespace
}  // namespace quillmere::app
