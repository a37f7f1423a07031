// The graph calls as the engine runtime serves them to the VM: the bitmap info back end, and a script that
// loads bitmaps from an archive and waits on CProcLoadBitmap once the load hold window has ended, and a
// script that moves a sprite and waits on CProcCtrlDspObj until the motion ends with its rate and end flag,
// and the named font transforms that the Graph91 handler and the interpreter register into one map.

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::app {
namespace {

using testing::FixtureEntry;
using testing::Recording;
using testing::ScratchDir;
using testing::open_game_archives;
namespace stdfs = std::filesystem;

// A 4 x 2 picture of 32 bits in version-1 CBG.
std::vector<std::uint8_t> small_cbg() {
  image::CbgImageRecord record;
  record.width = 4;
  record.height = 2;
  record.bits_per_pixel = 32;
  std::vector<std::uint8_t> pixels(4 * 2 * 4);
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i * 7 + 1);
  auto file = image::encode_cbg_v1(record, pixels, 0x5151);
  EXPECT_TRUE(file);
  return file ? *file : std::vector<std::uint8_t>{};
}

struct GraphRuntime {
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;
  ScratchDir scratch{"graph-runtime"};

  explicit GraphRuntime(std::string_view source) {
    rec.services.graph = std::make_shared<GraphCalls>(graph_neighbours(rec.services));
    runtime = testing::runtime_running(source, rec.services);
  }
  RuntimeState& state() { return runtime->state(); }
  void pass() { testing::run_root_pass(*runtime); }
  std::optional<std::string> waiting_on() { return vm::procedure_class_name(runtime->vm_host().root->procedure); }
};

TEST(GraphCallsRuntime, BitmapInfoIsTheGraphsAnswer) {
  GraphRuntime g(".func main\n    ret\n");
  GraphState& graph = g.state().graph;
  g.state().display.logical_width = 0;
  g.state().display.logical_height = 0;
  graph.current_bitmap = 3;
  graph.bitmap_sizes[4] = {0x40000001, 1};
  graph.bitmap_formats[4] = 0;
  vm::RuntimeHost& host = *g.runtime;
  const auto fields = [](const vm::BitmapInfo& i) {
    return std::vector<std::int32_t>{i.valid ? 1 : 0, i.stride, i.width, i.height, i.format, i.bytes_per_pixel};
  };
  EXPECT_EQ(fields(host.query_bitmap_info(3)), (std::vector<std::int32_t>{1, 5120, 1280, 720, 2, 4}));
  EXPECT_EQ(fields(host.query_bitmap_info(4)), (std::vector<std::int32_t>{1, -1, 0x40000001, 1, 0, 2}));
  EXPECT_EQ(fields(host.query_bitmap_info(5)), (std::vector<std::int32_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_FALSE(g.runtime->unhandled_call);
}

// The interpreter's 90:78 hands the tile table to the runtime, which keeps it in the map's grid record.
TEST(GraphCallsRuntime, TheTileTableUploadReachesTheMapsGrid) {
  GraphRuntime g(".func main\n    ret\n");
  GraphNeighbours neighbours = graph_neighbours(g.rec.services);
  const ObjectHandle map = create_display_object(g.state(), neighbours, kMapFamily, GraphObjectKind::Map, 1);
  ASSERT_EQ(map, static_cast<ObjectHandle>(0xA0000000u));
  vm::RuntimeHost& host = *g.runtime;
  const std::vector<std::uint16_t> tiles{1, 2, 3, 4, 5, 6};
  EXPECT_FALSE(host.upload_map_tiles(map + 1, 3, 2, tiles));  // no such map
  EXPECT_FALSE(host.upload_map_tiles(map, 2, 2, tiles));      // the count is not 2 x 2
  ASSERT_TRUE(host.upload_map_tiles(map, 3, 2, tiles));
  const MapGrid& grid = g.state().graph.filter_map_objects.at(map).grid;
  EXPECT_EQ(grid.tile_table, tiles);
  EXPECT_EQ(grid.table_width, 3u);
  EXPECT_EQ(grid.table_height, 2u);
}

TEST(GraphCallsRuntime, ALoadPastTheHoldWindowWaitsOnCProcLoadBitmapForOnePass) {
  GraphRuntime g(R"(.func main
    push_word 500
    grp1 0x07
    push_word 5
    push_string "data01.arc"
    push_string "bg.cbg"
    grp1 0x10
    sys1 0x5F
    push_word 7
    push_string "data01.arc"
    push_string "bg.cbg"
    grp1 0x10
    push_word 8
    push_word 1
    push_word 1
    push_word 2
    grp1 0x11
top:
    sys1 0x5F
    jmp_rel top
)");
  stdfs::create_directories(g.scratch / "game");
  const std::vector<FixtureEntry> entries{FixtureEntry{"bg.cbg", small_cbg()}};
  archive::fixtures::write_fixture_file(g.scratch / "game" / "data01.arc",
                                        archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
  g.state().game.archives = open_game_archives(g.scratch / "game");
  GraphState& graph = g.state().graph;

  // The first load opens the hold window and completes at once.
  g.pass();
  EXPECT_TRUE(graph.bitmap_slots.contains(5));
  EXPECT_FALSE(g.waiting_on());

  // Past the window the picture is there at once, but the thread waits one pass before going on.
  g.state().frame.graph_clock = 600;
  g.pass();
  EXPECT_TRUE(graph.bitmap_slots.contains(7));
  EXPECT_EQ(g.waiting_on(), "CProcLoadBitmap");
  EXPECT_FALSE(graph.bitmap_sizes.contains(8));
  g.pass();
  EXPECT_FALSE(g.waiting_on());
  EXPECT_TRUE(graph.bitmap_sizes.contains(8));
  EXPECT_FALSE(g.runtime->unhandled_call);
}

TEST(GraphCallsRuntime, AMoveControlWaitsOnCProcCtrlDspObjUntilTheSpriteStandsAtItsTarget) {
  GraphRuntime g(R"(.func main
    push_dword 0x80000000
    push_word 100
    push_word 50
    push_word 0
    push_word 64
    push_word 1000
    push_word 60
    push_word 0
    push_word 0
    grp1 0x21
top:
    sys1 0x5F
    jmp_rel top
)");
  GraphNeighbours neighbours = graph_neighbours(g.rec.services);
  const ObjectHandle sprite =
      create_display_object(g.state(), neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  ASSERT_EQ(sprite, static_cast<ObjectHandle>(0x80000000u));
  GraphState& graph = g.state().graph;
  graph.image_cache[sprite] = ObjectImageCacheEntry{};

  g.pass();
  EXPECT_EQ(g.waiting_on(), "CProcCtrlDspObj");
  ASSERT_EQ(graph.motion_tables.tween_motions.size(), 1u);
  EXPECT_EQ(graph.motion_tables.tween_motions[0].motion_id, 1u);
  EXPECT_EQ(g.runtime->vm_host().root->procedure.control, 1);
  EXPECT_EQ(graph.display_objects.at(sprite).position, (IntPoint{0, 0}));

  // The control follows the graph clock: half-way after 500 ms, at its target after 1000 ms, when the
  // thread resumes with the rate (two samples over 1000 ms) and the end flag on its stack.
  g.state().frame.graph_clock = 500;
  g.pass();
  EXPECT_EQ(g.waiting_on(), "CProcCtrlDspObj");
  EXPECT_EQ(graph.display_objects.at(sprite).position, (IntPoint{50, 25}));
  EXPECT_EQ(graph.display_objects.at(sprite).transparency, 32);
  g.state().frame.graph_clock = 1000;
  g.pass();
  EXPECT_NE(g.waiting_on(), "CProcCtrlDspObj");
  EXPECT_EQ(graph.display_objects.at(sprite).position, (IntPoint{100, 50}));
  EXPECT_EQ(graph.image_cache.at(sprite).x, 100.0f);
  EXPECT_EQ(graph.display_objects.at(sprite).transparency, 64);
  EXPECT_TRUE(graph.motion_tables.tween_motions.empty());
  const auto& stack = g.runtime->vm_host().root->value_stack;
  ASSERT_GE(stack.size(), 2u);
  EXPECT_EQ(stack[stack.size() - 2].as_int(), 2);
  EXPECT_EQ(stack.back().as_int(), 0);
  EXPECT_FALSE(g.runtime->unhandled_call);
}

TEST(GraphCallsRuntime, TheGraph91AndInterpreterFontTransformsShareOneMap) {
  // Graph91_0E through the Graph91 handler, then the interpreter's Graph92 0x0E with five values read
  // from VM memory (its spacing included), then a refused one.
  GraphRuntime g(R"(.func main
    push_string "Gothic"
    push_dword 0x20000
    push_dword 0x20000
    push_word 5
    push_word 6
    grp2 0x0E
    push_string "MINCHO"
    push_word 5
    push_dword 0x3000
    grp3 0x0E
top:
    sys1 0x5F
    jmp_rel top
)");
  vm::VmThread& root = *g.runtime->vm_host().root;
  const std::int32_t words[] = {0x10000, 0x18000, 0, -9, 0x4000};
  for (std::uint32_t i = 0; i < 5; ++i)
    ASSERT_TRUE(vm::write_vm_int(root, 0x3000 + i * 4, 2, static_cast<std::uint32_t>(words[i])));
  g.pass();
  const auto& transforms = g.state().graph_calls.graph91.named_font_transforms;
  ASSERT_EQ(transforms.size(), 2u);
  EXPECT_EQ(transforms.at("gothic"), (NamedFontTransform{0x20000, 0x20000, 5, 6, 0}));
  EXPECT_EQ(transforms.at("mincho"), (NamedFontTransform{0x10000, 0x18000, 0, -9, 0x4000}));
  vm::RuntimeHost& host = *g.runtime;
  const auto refused = host.register_named_font_transform("Gothic", {0x10000, 0x10000, 1, 0, 0});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "無効な座標 [ 0x00001 , 0x00000 ] が指定されました");
  EXPECT_EQ(transforms.at("gothic"), (NamedFontTransform{0x20000, 0x20000, 5, 6, 0}));
  EXPECT_FALSE(g.runtime->unhandled_call);
}

}  // namespace
}  // namespace quillmere::app
