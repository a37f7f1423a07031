// The charge of the costly native calls to the pass, through the library's own services and the real
// interpreter: a loop of any of them yields its pass after about a pass's worth of the charge, so a game
// that loops on one holds a host step no longer than the charge allows, and the next pass goes on.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/particles/particle_simulation.hpp"
#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/raster/tests/text/system_font_session.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;

// The work a pass holds before it yields: its step budget at 64 work bytes a step.
constexpr std::uint64_t kPassWorkBytes = vm::kPassStepCap * vm::kWorkBytesPerStep;
// The loops stop here, so that a call charged too little ends the test instead of running for long.
constexpr std::int32_t kLoopCap = 3000;

struct ChargedLoop {
  const char* name;
  std::string setup;       // after bitmaps 1 and 2 of 256 x 256 are made
  std::string body;        // one call, its arguments pushed
  std::uint64_t charge;    // the work bytes one call is charged
};

std::string loop_program(const ChargedLoop& loop) {
  std::string source = ".func main\n";
  for (int bitmap : {1, 2})
    source += fmt::format("    push_byte {}\n    push_word 256\n    push_word 256\n    push_byte 2\n    grp1 0x11\n", bitmap);
  source += loop.setup;
  source += "loop:\n" + loop.body;
  source += fmt::format(
      "    load_abs 0x80003000\n    add_imm 1\n    push_dword 0x3000\n    move_arg 2\n"
      "    load_abs 0x80003000\n    cmp_jmp_imm 0x82, loop, {}\nidle:\n    sys1 0x5F\n    jmp_rel idle\n",
      kLoopCap);
  return source;
}

constexpr std::uint64_t kPixels = 256 * 256;
// The 4 bytes a pixel of a result stored in the image store are charged besides a transform's own rate.
constexpr std::uint64_t kStoreBytes = 4;

class NativeWorkCharge : public testing::SystemFontSessionTest {};

// A second of a tone at 22,050 Hz, mono.
constexpr std::uint64_t kSecondOfFrames = 22050;

std::string load_se(const char* file) {
  return fmt::format("    push_byte 0\n    push_string \"data01.arc\"\n    push_string \"{}\"\n    snd1 0x20\n", file);
}
constexpr char kPlaySeZero[] = "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n";

// Map bitmap 3 of 256 x 256 cells, and a map generated into it with every value after the map 300.
constexpr char kMapBitmap3[] = "    push_byte 3\n    push_word 256\n    push_word 256\n    push_byte 4\n    grp1 0x11\n";
std::string generate_map(std::uint16_t number, std::size_t values, int into = 3) {
  std::string source = fmt::format("    push_byte {}\n", into);
  for (std::size_t i = 0; i < values; ++i) source += "    push_word 300\n";
  return source + fmt::format("    grp2 0x{:02X}\n", number);
}

TEST_F(NativeWorkCharge, ALoopOfAnyCostlyCallYieldsItsPassByItsCharge) {
  install_system_font("Noto Sans CJK JP");
  const std::string text(48, 'a');
  std::vector<ChargedLoop> loops = {
      // A start decodes its sound whole, so it is charged by the frames of the sound's kind.
      {"sound start of WAVE", load_se("se.wav"), kPlaySeZero, kSoundStartWorkBytes + kSecondOfFrames * kSoundWaveFrameWorkBytes},
      {"sound start of Ogg Vorbis", load_se("se.ogg"), kPlaySeZero,
       kSoundStartWorkBytes + kSecondOfFrames * kSoundCodedFrameWorkBytes},
      {"text draw of 48 characters at size 24", "",
       "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_string \"" + text +
           "\"\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 24\n    push_byte 100\n"
           "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFF\n"
           "    grp2 0x9C\n    drop\n",
       48 * (kGlyphWorkBytes + 24 * 24 * kGlyphPixelWorkBytes)},
      {"crossfade (Graph90 0x19)", "",
       "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_byte 2\n    push_byte -1\n    push_byte 0\n"
       "    push_word 128\n    grp1 0x19\n",
       kPixels * (kSynthesizeWorkPerPixel + kStoreBytes)},
      {"blur (Graph90 0x1B)", "", "    push_byte 1\n    push_byte 2\n    push_byte 4\n    push_byte 8\n    grp1 0x1B\n",
       kPixels * (kBlurWorkPerPixel + kStoreBytes)},
      {"warp through two maps (Graph90 0x1A)", kMapBitmap3 + generate_map(0x16, 6) +
           "    push_byte 7\n    push_word 256\n    push_word 256\n    push_byte 4\n    grp1 0x11\n" + generate_map(0x16, 6, 7),
       "    push_byte 1\n    push_byte 2\n    push_byte 3\n    push_byte 7\n    push_word 128\n    push_byte 1\n"
       "    grp1 0x1A\n",
       kPixels * (kCompositeWorkPerPixel + kStoreBytes)},
      {"scale (Graph90 0x1C)", "",
       "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_word 256\n    push_word 256\n"
       "    push_byte 2\n    push_byte 0\n    push_byte 0\n    push_word 256\n    push_word 256\n    grp1 0x1C\n",
       kPixels * (kScaleWorkPerPixel + kStoreBytes)},
      {"rotate (Graph90 0x1D)", "",
       "    push_byte 1\n    push_byte 2\n    push_dword 0x8000\n    push_dword 0x1E0000\n    grp1 0x1D\n",
       kPixels * (kRotateWorkPerPixel + kStoreBytes)},
      // Bitmap 2 turned by 30 degrees about its centre into bitmap 1, drawn where bitmap 1's picture lies.
      {"general transform (Graph90 0xC8)", "",
       "    push_byte 1\n    push_dword 0x800000\n    push_dword 0x800000\n    push_byte 2\n"
       "    push_dword 0x800000\n    push_dword 0x800000\n    push_dword 0x10000\n    push_dword 0x10000\n"
       "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 30\n"
       "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    grp1 0xC8\n",
       kPixels * (kPerspectiveWorkPerPixel + kStoreBytes)},
      {"halo (Graph92 0x1B)", "", "    push_byte 1\n    push_byte 2\n    push_byte 4\n    grp3 0x1B\n",
       (256 + 16) * (256 + 16) * (kHaloWorkPerPixel + kStoreBytes)},
      // An empty screen ticking every millisecond: each simulated millisecond is a tick of no slots and
      // an emission pass.
      {"particle pre-run of 10,000 ms (UserC0 0x0D)",
       "    push_word 64\n    push_word 64\n    usr2 0x00\n    drop\n    push_dword 0xC0000000\n    push_byte 1\n"
       "    usr2 0x0C\n",
       "    push_dword 0xC0000000\n    push_word 10000\n    usr2 0x0D\n",
       10000 * (kEmissionPassWork + 1) * kParticleTickWorkBytes},
  };
  // Every generated map, each at its own rate (the patterns differ in cost by 30 times).
  static constexpr std::size_t kMapValues[8] = {4, 1, 5, 4, 4, 4, 6, 5};
  std::vector<std::string> map_names;
  for (std::uint16_t number = 0x10; number <= 0x17; ++number)
    map_names.push_back(fmt::format("generated map (Graph91 0x{:02X})", number));
  for (std::uint16_t number = 0x10; number <= 0x17; ++number)
    loops.push_back({map_names[number - 0x10].c_str(), kMapBitmap3, generate_map(number, kMapValues[number - 0x10]),
                     kPixels * map_cell_work_bytes(number)});
  const auto tone = audio::fixtures::sine(440, 22050, 1.0, 0.5);
  const std::vector<archive::fixtures::FixtureEntry> entries{
      {"se.wav", audio::fixtures::write_wave({.channels = 1, .sample_rate = 22050}, tone)},
      {"se.ogg", audio::fixtures::encode_vorbis(tone, 1, 22050)}};
  for (const ChargedLoop& loop : loops) {
    SCOPED_TRACE(loop.name);
    testing::ScratchDir scratch("native-work-charge");
    stdfs::create_directories(scratch / "game");
    archive::fixtures::write_fixture_file(scratch / "game" / "data01.arc",
                                          archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
    const RuntimeServices services = library_services();
    auto runtime = testing::runtime_running(loop_program(loop), services);
    ASSERT_NE(runtime, nullptr);
    runtime->state().game.archives = testing::open_game_archives(scratch / "game");
    const auto calls = [&] { return static_cast<std::int32_t>(vm::read_vm_int(*runtime->vm_host().root, 0x3000, 2).value_or(0)); };
    const auto pass = [&] {
      return vm::run_scheduler_pass(*runtime->vm_host().root, *runtime, runtime->vm_host().pass_config());
    };
    const vm::SchedulerPassResult first = pass();
    ASSERT_FALSE(vm::is_fatal_outcome(first.outcome)) << fmt::format("{}", fmt::join(first.message_lines, "\n"));
    const std::int32_t after_first = calls();
    // The set-up's own calls may take a share of the first pass; the loop's calls never exceed the charge.
    EXPECT_GT(after_first, 0);
    EXPECT_LE(static_cast<std::uint64_t>(after_first), kPassWorkBytes / loop.charge + 1);
    ASSERT_LT(after_first, kLoopCap) << "the pass did not yield by the charge";
    ASSERT_FALSE(vm::is_fatal_outcome(pass().outcome));
    EXPECT_GT(calls(), after_first) << "the next pass goes on";
  }
}

}  // namespace
}  // namespace quillmere::app
