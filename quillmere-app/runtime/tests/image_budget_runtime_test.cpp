// What a game can make the engine hold and do in one pass, through the real interpreter and graph calls:
// the image budget over created bitmaps and loaded pictures, the reasons a picture does not load, the
// charge of costly calls to the pass's step budget, and the movie load's own arguments.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillmere-app/effects/src/particles/particle_drawing.hpp"
#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/graph/src/calls/graph_service.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::app {
namespace {

using testing::FixtureEntry;
using testing::Recording;
using testing::ScratchDir;
using testing::open_game_archives;
namespace stdfs = std::filesystem;

std::vector<std::uint8_t> png_of(std::uint32_t width, std::uint32_t height) {
  auto file = image::encode_rgba_png(image::make_rgba_image(width, height));
  EXPECT_TRUE(file);
  return file ? *file : std::vector<std::uint8_t>{};
}

// A runtime with the real graph calls over a game archive "data01.arc", booted with `env`.
struct BudgetRuntime {
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;
  ScratchDir scratch{"image-budget-runtime"};

  BudgetRuntime(std::string_view source, std::map<std::string, std::string> env,
                const std::vector<FixtureEntry>& entries = {}) {
    rec.services.graph = std::make_shared<GraphCalls>(graph_neighbours(rec.services));
    runtime = testing::runtime_running(source, rec.services, std::move(env));
    if (entries.empty()) return;
    stdfs::create_directories(scratch / "game");
    archive::fixtures::write_fixture_file(scratch / "game" / "data01.arc",
                                          archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
    state().game.archives = open_game_archives(scratch / "game");
  }
  // Over the library's own services, so that the effects behind the graph calls are the real ones.
  struct LibraryServices {};
  BudgetRuntime(LibraryServices, std::string_view source, std::map<std::string, std::string> env) {
    rec.services = library_services();
    runtime = testing::runtime_running(source, rec.services, std::move(env));
  }
  RuntimeState& state() { return runtime->state(); }
  vm::SchedulerPassResult pass() {
    return vm::run_scheduler_pass(*runtime->vm_host().root, *runtime, runtime->vm_host().pass_config());
  }
  std::int32_t word(std::uint32_t address) {
    return static_cast<std::int32_t>(vm::read_vm_int(*runtime->vm_host().root, address, 2).value_or(0xDEAD));
  }
  std::uint64_t held() const { return runtime->state().graph.images.budget.held(); }
};

std::string lines_of(const vm::SchedulerPassResult& result) { return fmt::format("{}", fmt::join(result.message_lines, "\n")); }

// A loop that creates bitmaps 0..63 of 1024 x 1024 (4 MiB each) under a budget of 16 MiB: the first three
// fit beside the boot's 1 x 1 picture, every later one is refused, and the loop runs to its end.
TEST(ImageBudgetRuntime, ALoopCreatingBitmapsStaysUnderTheBudgetAndKeepsRunning) {
  BudgetRuntime r(R"(.func main
loop:
    load_abs 0x80003000
    push_word 1024
    push_word 1024
    push_byte 2
    grp1 0x11                   ; Graph90_11_CreateBitmap
    load_abs 0x80003000
    add_imm 1
    push_dword 0x3000
    move_arg 2
    load_abs 0x80003000
    cmp_jmp_imm 0x82, loop, 64  ; on while below 64
    push_byte 0
    push_dword 0xFF00FF00
    grp1 0x13                   ; Graph90_13_FillBitmap: bitmap 0 is still there
    push_byte 7
    push_dword 0x3004
    move_arg 2
    ret
)",
                  {{"QUILLMERE_IMAGE_BUDGET_MB", "16"}});
  const vm::SchedulerPassResult result = r.pass();
  ASSERT_FALSE(vm::is_fatal_outcome(result.outcome)) << lines_of(result);
  EXPECT_EQ(r.word(0x3000), 64);
  EXPECT_EQ(r.word(0x3004), 7) << "the loop ran to its end";
  EXPECT_LE(r.held(), std::uint64_t{16} << 20);
  const GraphState& graph = r.state().graph;
  for (BitmapNumber n = 0; n < 3; ++n) EXPECT_TRUE(graph.images.images.contains(runtime_bitmap_key(n))) << n;
  for (BitmapNumber n = 3; n < 64; ++n) EXPECT_FALSE(graph.bitmap_slots.contains(n)) << n;
  EXPECT_EQ(graph.images.images.at(runtime_bitmap_key(0)).pixels[1], 0xFF) << "the fill reached bitmap 0";
}

// The charge follows the pixels: a bitmap made again smaller, or released, gives its bytes back.
TEST(ImageBudgetRuntime, PicturesGiveTheirBytesBackWhenReplacedOrDropped) {
  BudgetRuntime r(R"(.func main
    push_byte 1
    push_word 512
    push_word 512
    push_byte 2
    grp1 0x11
    sys1 0x5F
    push_byte 1
    push_byte 16
    push_byte 16
    push_byte 2
    grp1 0x11
    sys1 0x5F
    push_byte 1
    grp1 0x12                   ; Graph90_12_ReleaseBitmap
    drop
    ret
)",
                  {});
  const std::uint64_t boot = r.held();
  r.pass();
  EXPECT_EQ(r.held(), boot + 512 * 512 * 4);
  r.pass();
  EXPECT_EQ(r.held(), boot + 16 * 16 * 4);
  const vm::SchedulerPassResult last = r.pass();
  ASSERT_FALSE(vm::is_fatal_outcome(last.outcome)) << lines_of(last);
  std::uint64_t stored = 0;
  for (const auto& [key, picture] : r.state().graph.images.images) stored += picture.pixels.size();
  EXPECT_EQ(r.held(), stored) << "the charge is what the store holds";
  EXPECT_EQ(r.state().graph.images.budget.limit(), image::kDefaultImageBudgetBytes);
}

// Loading into bitmap 5 a picture that decodes past a budget of 1 MiB (a 1024 x 1024 PNG of a few KiB)
// stops the thread with the budget's message; the picture bitmap 5 showed before stays.
TEST(ImageBudgetRuntime, APictureThatDecodesPastTheBudgetIsRefusedAndTheHeldOneStays) {
  BudgetRuntime r(R"(.func main
    push_byte 5
    push_string "data01.arc"
    push_string "small.png"
    grp1 0x10                   ; Graph90_10_LoadBitmap
    sys1 0x5F
    push_byte 5
    push_string "data01.arc"
    push_string "bomb.png"
    grp1 0x10
    ret
)",
                  {{"QUILLMERE_IMAGE_BUDGET_MB", "1"}},
                  {FixtureEntry{"small.png", png_of(8, 8)}, FixtureEntry{"bomb.png", png_of(1024, 1024)}});
  ASSERT_LT(png_of(1024, 1024).size(), 64u * 1024);
  ASSERT_FALSE(vm::is_fatal_outcome(r.pass().outcome));
  ASSERT_EQ(bitmap_resource_key(r.state().graph, 5), "data01.arc:small.png");
  const std::uint64_t before = r.held();
  vm::SchedulerPassResult refused = r.pass();
  for (int i = 0; i < 4 && !vm::is_fatal_outcome(refused.outcome); ++i) refused = r.pass();
  EXPECT_TRUE(vm::is_fatal_outcome(refused.outcome));
  EXPECT_NE(lines_of(refused).find("does not fit the image memory budget of 1048576 bytes"), std::string::npos)
      << lines_of(refused);
  EXPECT_EQ(r.held(), before);
  const GraphState& graph = r.state().graph;
  EXPECT_EQ(bitmap_resource_key(graph, 5), "data01.arc:small.png");
  EXPECT_FALSE(graph.images.images.contains("data01.arc:bomb.png"));
}

// A game that makes a picture from bitmap 0 (1024 x 1024, 4 MiB) into bitmaps 1..16 under a budget of
// 16 MiB, with the halo, the alpha mask and the grey alpha plane (800 x 600). The pictures stop at the
// budget: the halo leaves a destination past it as it was and the loop runs to its end; the other two
// refuse with their failure, the budget's message.
TEST(ImageBudgetRuntime, LoopsOfGraph92PicturesStopAtTheBudget) {
  struct Case {
    const char* name;
    const char* call;
    bool runs_to_its_end;
  };
  const Case cases[] = {
      {"92:1B halo", "    load_abs 0x80003000\n    push_byte 0\n    push_byte 4\n    grp3 0x1B\n", true},
      {"92:18 alpha mask", "    load_abs 0x80003000\n    push_byte 0\n    grp3 0x18\n", false},
      {"92:1A alpha plane",
       "    load_abs 0x80003000\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFFFF\n"
       "    push_byte 0\n    grp3 0x1A\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetRuntime r(BudgetRuntime::LibraryServices{}, fmt::format(R"(.func main
    push_byte 0
    push_word 1024
    push_word 1024
    push_byte 2
    grp1 0x11
    push_byte 1
    push_dword 0x3000
    move_arg 2
loop:
{}    load_abs 0x80003000
    add_imm 1
    push_dword 0x3000
    move_arg 2
    load_abs 0x80003000
    cmp_jmp_imm 0x82, loop, 17
    push_byte 7
    push_dword 0x3004
    move_arg 2
    ret
)",
                                c.call),
                    {{"QUILLMERE_IMAGE_BUDGET_MB", "16"}});
    const vm::SchedulerPassResult result = r.pass();
    EXPECT_LE(r.held(), std::uint64_t{16} << 20);
    const GraphState& graph = r.state().graph;
    EXPECT_TRUE(graph.bitmap_slots.contains(1)) << "the first picture fits";
    EXPECT_FALSE(graph.bitmap_slots.contains(16));
    if (c.runs_to_its_end) {
      ASSERT_FALSE(vm::is_fatal_outcome(result.outcome)) << lines_of(result);
      EXPECT_EQ(r.word(0x3004), 7);
    } else {
      EXPECT_TRUE(vm::is_fatal_outcome(result.outcome));
      EXPECT_NE(lines_of(result).find("does not fit the image memory budget of 16777216 bytes"), std::string::npos)
          << lines_of(result);
    }
  }
}

// The particle effects' pictures under a budget of 16 MiB: a loop of pattern banks (UserC0_24) copying a
// 1024 x 1024 bitmap stops at the bank the budget refuses, with the budget's message, and a loop of
// frame-table calls (UserC0_06) that each redraw a 512 x 512 screen in 16 layers (16 MiB) draws nothing
// it cannot hold, keeping the one layer the screen was first drawn in, and goes on until its pass ends.
TEST(ImageBudgetRuntime, LoopsOfParticlePicturesStayWithinTheBudget) {
  struct Case {
    const char* name;
    std::string setup;
    const char* call;
    bool stops_at_the_budget;
  };
  std::string tables;
  for (int j = 0; j < 16; ++j)
    tables += fmt::format("    push_dword {}\n    push_dword {}\n    move_arg 2\n    push_byte 0\n    push_dword {}\n"
                          "    move_arg 2\n",
                          2048 * (j + 1), 0x4000 + 4 * j, 0x4100 + 4 * j);
  const std::string pattern =
      "    push_byte 6\n    push_word 1024\n    push_word 1024\n    push_byte 2\n    grp1 0x11\n"
      "    push_byte 6\n    push_dword 0x80FFFFFF\n    grp1 0x13\n";
  const Case cases[] = {
      {"pattern banks", pattern, "    load_abs 0x80003000\n    push_byte 6\n    usr2 0x24\n", true},
      {"layer redraws",
       pattern + "    push_byte 0\n    push_byte 6\n    usr2 0x24\n" + tables +
           "    push_word 512\n    push_word 512\n    usr2 0x00\n    drop\n",
       "    push_dword 0xC0000000\n    push_byte 16\n    push_dword 0x4000\n    push_dword 0x4100\n    usr2 0x06\n",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetRuntime r(BudgetRuntime::LibraryServices{}, fmt::format(R"(.func main
{}loop:
{}    load_abs 0x80003000
    add_imm 1
    push_dword 0x3000
    move_arg 2
    jmp_rel loop
)",
                                                                  c.setup, c.call),
                    {{"QUILLMERE_IMAGE_BUDGET_MB", "16"}});
    const vm::SchedulerPassResult result = r.pass();
    EXPECT_LE(r.held(), std::uint64_t{16} << 20);
    EXPECT_GE(r.word(0x3000), 1) << "the first call fits";
    if (c.stops_at_the_budget) {
      EXPECT_TRUE(vm::is_fatal_outcome(result.outcome));
      EXPECT_NE(lines_of(result).find("does not fit the image memory budget of 16777216 bytes"), std::string::npos)
          << lines_of(result);
    } else {
      ASSERT_FALSE(vm::is_fatal_outcome(result.outcome)) << lines_of(result);
      constexpr std::int32_t kScreen = static_cast<std::int32_t>(0xC0000000u);
      EXPECT_LE(r.state().particles.screens.at(kScreen).layer_bitmaps.size(), 1u);
      for (std::size_t layer = 1; layer < 16; ++layer)
        EXPECT_FALSE(r.state().graph.images.images.contains(particle_layer_image_name(kScreen, layer)))
            << "a refused redraw leaves no layer picture made: " << layer;
    }
  }
}

// Bitmaps of the effect-map formats carry a cell beside every pixel (format 4 four bytes, format 6 six):
// a loop creating 512 x 512 ones under a budget of 16 MiB stops where pixels and cells fill it, and the
// budget holds what the store and the maps hold.
TEST(ImageBudgetRuntime, EffectMapCellsAreChargedWithTheirBitmap) {
  struct Case {
    std::int32_t format;
    std::int32_t fitting;  // 512 x 512 bitmaps that fit 16 MiB with their cells (and the boot picture)
  };
  for (const Case c : {Case{4, 7}, Case{6, 6}}) {
    SCOPED_TRACE(c.format);
    BudgetRuntime r(BudgetRuntime::LibraryServices{}, fmt::format(R"(.func main
loop:
    load_abs 0x80003000
    push_word 512
    push_word 512
    push_byte {}
    grp1 0x11
    load_abs 0x80003000
    add_imm 1
    push_dword 0x3000
    move_arg 2
    load_abs 0x80003000
    cmp_jmp_imm 0x82, loop, 16
    ret
)",
                                c.format),
                    {{"QUILLMERE_IMAGE_BUDGET_MB", "16"}});
    ASSERT_FALSE(vm::is_fatal_outcome(r.pass().outcome));
    const GraphState& graph = r.state().graph;
    std::uint64_t held = 0;
    for (const auto& [key, picture] : graph.images.images) held += picture.pixels.size();
    for (const auto& [number, map] : graph.vector_maps) held += map.cells.size() * sizeof(VectorMapCell);
    for (const auto& [number, map] : graph.displacement_maps) held += map.cells.size() * sizeof(DisplacementCell);
    EXPECT_EQ(r.held(), held);
    EXPECT_LE(held, std::uint64_t{16} << 20);
    EXPECT_EQ(graph.vector_maps.size() + graph.displacement_maps.size(), static_cast<std::size_t>(c.fitting));
  }
}

// A load that fails says why: a resource that is not there, or the picture's own fault.
TEST(ImageBudgetRuntime, APictureThatDoesNotLoadGivesItsTrueReason) {
  std::vector<std::uint8_t> cut = png_of(16, 16);
  cut.resize(cut.size() / 2);
  std::vector<std::uint8_t> cut_cbg = {'C', 'o', 'm', 'p', 'r', 'e', 's', 's', 'e', 'd', 'B', 'G', '_', '_', '_', 0, 1};
  std::vector<std::uint8_t> stranger = {'n', 'o', 't', ' ', 'a', ' ', 'p', 'i', 'c', 't', 'u', 'r', 'e', 0, 0, 0};
  struct Case {
    const char* resource;
    std::string reason;
  };
  const Case cases[] = {
      {"gone.png", "指定されたファイル [ data01.arc : gone.png ] は存在しません"},
      {"cut.png", "the picture [ data01.arc : cut.png ] cannot be loaded: "},
      {"stranger.png", "the picture [ data01.arc : stranger.png ] cannot be loaded: image decode unsupported"},
      {"cut.cbg", "the picture [ data01.arc : cut.cbg ] is damaged or of a kind the engine does not read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.resource);
    BudgetRuntime r(fmt::format(".func main\n    push_byte 5\n    push_string \"data01.arc\"\n    push_string \"{}\"\n"
                                "    grp1 0x10\n    ret\n",
                                c.resource),
                    {},
                    {FixtureEntry{"cut.png", cut}, FixtureEntry{"stranger.png", stranger}, FixtureEntry{"cut.cbg", cut_cbg}});
    const vm::SchedulerPassResult result = r.pass();
    EXPECT_TRUE(vm::is_fatal_outcome(result.outcome));
    EXPECT_NE(lines_of(result).find(c.reason), std::string::npos) << lines_of(result);
  }
}

// A loop of fills of a 256 x 256 bitmap (256 KiB of pixels each): each fill is charged by the pixels it
// writes, so the pass yields after about 2^20 steps' worth of them (64 bytes a step, 1024 fills a pass
// at the most) rather than after 2^20 plain steps, and the next pass goes on where it stopped.
TEST(ImageBudgetRuntime, AnEndlessLoopOfFillsYieldsItsPassAndGoesOnInTheNext) {
  BudgetRuntime r(R"(.func main
    push_byte 1
    push_word 256
    push_word 256
    push_byte 2
    grp1 0x11
loop:
    push_byte 1
    load_abs 0x80003000
    grp1 0x13                   ; Graph90_13_FillBitmap
    load_abs 0x80003000
    add_imm 1
    push_dword 0x3000
    move_arg 2
    jmp_rel loop
)",
                  {});
  const vm::SchedulerPassResult first = r.pass();
  ASSERT_FALSE(vm::is_fatal_outcome(first.outcome)) << lines_of(first);
  const std::int32_t after_first = r.word(0x3000);
  EXPECT_GT(after_first, 0);
  EXPECT_LE(after_first, (1 << 20) / (256 * 256 * 4 / 64) + 1);
  ASSERT_FALSE(vm::is_fatal_outcome(r.pass().outcome));
  EXPECT_GT(r.word(0x3000), after_first);
}

// Endless loops of calls whose cost is not only the pixels they store: a create of a format-4 or format-6
// bitmap also clears the cells beside its pixels, and a frame-table call on a particle screen plans a
// redraw even when the image budget refuses its layers. Each is charged what it does, so the pass yields
// after a pass's worth of it (64 work bytes a step) and the next pass goes on.
TEST(ImageBudgetRuntime, EndlessLoopsOfCreatesAndRefusedRedrawsYieldTheirPassByTheirWork) {
  // A 1024 x 1024 screen: one layer of 4 MiB fits the 16 MiB budget, its 16 layers never do.
  const std::string screen = R"(    push_word 1024
    push_word 1024
    usr2 0x00                   ; UserC0_00_CreateParticleScreen
    drop
)";
  const std::string frame_tables = R"(    push_dword 0xC0000000
    push_byte 16
    push_dword 0x4000
    push_dword 0x4100
    usr2 0x06                   ; the frame tables of 16 layers, all zero
)";
  const auto create = [](int format) {
    return fmt::format("    push_byte 1\n    push_word 256\n    push_word 256\n    push_byte {}\n    grp1 0x11\n", format);
  };
  struct Case {
    const char* name;
    std::string setup, body;
    std::uint64_t charge;  // the least work bytes one call is charged
  };
  const Case cases[] = {
      {"format-4 creates", "", create(4), 256 * 256 * (4 + effect_map_cell_bytes(4) * kEffectMapCellWorkPerByte)},
      {"format-6 creates", "", create(6), 256 * 256 * (4 + effect_map_cell_bytes(6) * kEffectMapCellWorkPerByte)},
      {"frame tables of a screen whose layers do not fit", screen, frame_tables, kParticleRedrawWorkBytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BudgetRuntime r(BudgetRuntime::LibraryServices{},
                    ".func main\n" + c.setup + "loop:\n" + c.body +
                        "    load_abs 0x80003000\n    add_imm 1\n    push_dword 0x3000\n    move_arg 2\n    jmp_rel loop\n",
                    {{"QUILLMERE_IMAGE_BUDGET_MB", "16"}});
    const auto calls = [&] { return vm::read_vm_int(*r.runtime->vm_host().root, 0x3000, 2).value_or(0); };
    const vm::SchedulerPassResult first = r.pass();
    ASSERT_FALSE(vm::is_fatal_outcome(first.outcome)) << lines_of(first);
    const std::uint32_t after_first = calls();
    EXPECT_GT(after_first, 0u);
    EXPECT_LE(after_first, vm::kPassStepCap * vm::kWorkBytesPerStep / c.charge + 1);
    EXPECT_LE(r.held(), std::uint64_t{16} << 20);
    ASSERT_FALSE(vm::is_fatal_outcome(r.pass().outcome));
    EXPECT_GT(calls(), after_first) << "the next pass goes on";
  }
}

// Work the runtime did outside the calls (the frame's own pictures) is never charged to them: a pass of
// cheap calls that starts with a great deal of such work still runs to its end.
TEST(ImageBudgetRuntime, WorkOutsideTheCallsIsNotChargedToThem) {
  BudgetRuntime r(R"(.func main
loop:
    sys1 0x04                   ; Sys80_04_GetTickCount
    drop
    load_abs 0x80003000
    add_imm 1
    push_dword 0x3000
    move_arg 2
    load_abs 0x80003000
    cmp_jmp_imm 0x82, loop, 100
    push_byte 7
    push_dword 0x3004
    move_arg 2
    ret
)",
                  {});
  r.state().graph.images.work_bytes = std::uint64_t{1} << 40;
  r.state().native_work_bytes = std::uint64_t{1} << 40;
  const vm::SchedulerPassResult result = r.pass();
  ASSERT_FALSE(vm::is_fatal_outcome(result.outcome)) << lines_of(result);
  EXPECT_EQ(r.word(0x3004), 7) << "the hundred calls ran in one pass";
}

// Graph90 0xF4 takes four arguments and leaves nothing on the stack (its status is the procedure's): a
// value of the caller's below them stays where it was, and the thread goes on past the load once its
// procedure ends.
TEST(ImageBudgetRuntime, TheMovieLoadLeavesTheCallersValueBelowItsArguments) {
  BudgetRuntime r(R"(.func main
    push_byte 77
    push_dword 0x3100
    push_dword 0x3110
    push_string "data01.arc"
    push_string "none.tmv"
    grp1 0xF4                   ; Graph90_F4_LoadTalvexMovieResource
    push_dword 0x3004
    move_arg 2
    push_byte 9
    push_dword 0x3008
    move_arg 2
wait:
    sys1 0x5F
    jmp_rel wait
)",
                  {}, {FixtureEntry{"other.png", png_of(1, 1)}});
  for (int i = 0; i < 8 && r.word(0x3008) != 9; ++i) ASSERT_FALSE(vm::is_fatal_outcome(r.pass().outcome));
  EXPECT_EQ(r.word(0x3008), 9) << "the thread went on past the load";
  EXPECT_EQ(r.word(0x3004), 77);
}

}  // namespace
}  // namespace quillmere::app
