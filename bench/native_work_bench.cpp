// What a game that loops on a costly native call costs one host step: each benchmark runs a program that
// does nothing but that call in an endless loop and reports the wall time of its host steps (step_ms,
// the mean; worst_step_ms, the slowest) and how many calls a step made (calls_per_step). The calls are
// charged by their work against the pass's step budget, so a step ends after about 2^20 plain steps'
// worth of work whatever the loop does, and the game makes the same progress over more frames. Every
// charge of the runtime is calibrated against these rows (native_work_rates.hpp): a pass of the worst
// realistic case of any of them should stay near 50 ms on a desktop core, and no worst step above 100 ms.
// Run them pinned to one core (taskset) with repetitions: the machine's other work moves single runs.
//   BM_HostStepCostlyLoop/fill      Graph90_13_FillBitmap of a 1024 x 1024 bitmap
//   BM_HostStepCostlyLoop/blit      Graph90_18_BlitBitmap of a 1024 x 1024 bitmap onto another
//   BM_HostStepCostlyLoop/create    Graph90_11_CreateBitmap of 1024 x 1024 into one number
//   BM_HostStepCostlyLoop/movie     Graph90_F6_DecodeTfMovieFrame of a 640 x 480 frame into a bitmap
//   BM_HostStepCostlyLoop/sound     SoundA0_24_PlaySe of a tenth of a second of WAVE (silent: nothing is
//                                   decoded; sound-mixed: with a mixer, pulled between the steps)
//   BM_HostStepCostlyLoop/text      Graph91_9C_DrawText of 64 characters at size 24 into a 256 x 64 bitmap
//   BM_HostStepCostlyLoop/text-big  the same at size 200 into a 1024 x 1024 bitmap
//   BM_HostStepCostlyLoop/t19 .. tC8, sine, lens: the bitmap transforms and two maps on 1024 x 1024
//   BM_HostStepCostlyLoop/halo      Graph92_1B_OutlineBitmapHalo of a 1024 x 1024 bitmap (1040 x 1040 halo)
//   BM_HostStepCostlyLoop/prerun    UserC0_0D_AdvanceParticleScreen of 600,000 ms on an empty screen
//   The worst realistic cases:
//   BM_HostStepCostlyLoop/text-new  64 characters of Japanese at size 24 in a new colour at every call, so
//                                   no glyph comes from the cache (text-new-big: at size 200, the largest)
//   BM_HostStepCostlyLoop/sound-ogg PlaySe of 10 s of noise at 44.1 kHz stereo as Ogg Vorbis, decoded at
//                                   every start (sound-wav: the same as 16-bit WAVE)
//   BM_HostStepCostlyLoop/movie-720-noise  a 1280 x 720 TF_Movie frame of noise
//   BM_HostStepCostlyLoop/t19-720 .. t1D-720  the transforms at 1280 x 720 (t1B-720-widest: the blur of
//                                   256; t1A-720: the warp through two maps, bilinear)
//   BM_HostStepCostlyLoop/m10-720 .. m17-720  each generated map over 1280 x 720 cells
//   BM_HostStepCrowdedPreRun        UserC0_0D_AdvanceParticleScreen of 60,000 ms on the first screen of
//                                   BM_HostStepParticleScreens
//   BM_HostStepParticleScreens      no call at all: 8 particle screens of 640 x 480, each with 4,096 snow
//                                   particles of a 512 x 512 half-transparent pattern at full size,
//                                   redrawn by the frame every 16 ms
//   BM_LargestBitmapCall/...        one call of each transform on the largest bitmaps allowed (8192 x
//                                   8192, the sine map over 16384 x 4096): step_ms is one call's time
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-app/runtime/tests/crowded_particle_screens_program.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace quillmere;
using WallClock = std::chrono::steady_clock;

constexpr char kNativeWorkFont[] = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

struct NativeWorkLoop {
  const char* name;
  const char* setup;  // after bitmaps 1 and 2 of `side` x `side` (1024 unless given) are made
  const char* body;   // one call, its arguments pushed; the loop counts the calls at 0x3000
  std::uint32_t side = 1024;
  bool mixed = false;  // with the session's mixer, pulled between the steps as a host's audio thread would
  std::uint32_t height = 0;  // of bitmaps 1 and 2 when they are not square (`side` is their width)
};

// The transforms of bitmap 2 into bitmap 1 (both of the same size).
// 64 characters of text.
#define TEXT_64 "The quick brown fox jumps over the lazy dog, and then it rests.."
#define SYNTHESIZE_19 \
  "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_byte 2\n    push_byte -1\n    push_byte 0\n" \
  "    push_word 128\n    grp1 0x19\n"
#define BLUR_1B "    push_byte 1\n    push_byte 2\n    push_byte 4\n    push_byte 8\n    grp1 0x1B\n"
#define ROTATE_1D "    push_byte 1\n    push_byte 2\n    push_dword 0x8000\n    push_dword 0x1E0000\n    grp1 0x1D\n"
// The whole of bitmap 2 scaled into bitmap 1: the width and height pushed are taken from 0x3020 and 0x3024.
#define SCALE_1C \
  "    push_byte 1\n    push_byte 0\n    push_byte 0\n    load_abs 0x80003020\n    load_abs 0x80003024\n" \
  "    push_byte 2\n    push_byte 0\n    push_byte 0\n    load_abs 0x80003020\n    load_abs 0x80003024\n" \
  "    grp1 0x1C\n"
// The widest blur the call takes.
#define BLUR_1B_WIDEST "    push_byte 1\n    push_byte 2\n    push_byte 4\n    push_word 256\n    grp1 0x1B\n"
// Bitmap 2 turned by 30 degrees about its centre and replaced into bitmap 1.
#define GENERAL_C8 \
  "    push_byte 1\n    push_dword 0x2000000\n    push_dword 0x2000000\n    push_byte 2\n" \
  "    push_dword 0x2000000\n    push_dword 0x2000000\n    push_dword 0x10000\n    push_dword 0x10000\n" \
  "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 30\n" \
  "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    grp1 0xC8\n"
// A sine map of 4 x 1024 cells per side into the map bitmap 3.
#define SINE_16 \
  "    push_byte 3\n    push_word 97\n    push_byte 5\n    push_byte 40\n    push_word 131\n    push_byte 9\n" \
  "    push_byte 30\n    grp2 0x16\n"

// A radial lens map (a sine per cell) over the whole of the map bitmap 3.
#define LENS_15 \
  "    push_byte 3\n    push_word 512\n    push_word 512\n    push_dword 0x100000\n    push_word 600\n" \
  "    grp2 0x15\n"

// 64 characters of Japanese, none twice.
#define KANJI_64 \
  "\u6c38\u9060\u306e\u5922\u3092\u898b\u308b\u5c11\u5973\u304c\u9759\u304b\u306a\u68ee\u3067\u51fa" \
  "\u4f1a\u3063\u305f\u4e0d\u601d\u8b70\u732b\u3068\u5171\u306b\u65c5\u7acb\u3064\u7269\u8a9e\u3002" \
  "\u5f7c\u5973\u306f\u53e4\u3044\u5730\u56f3\u624b\u3001\u9065\u5f7c\u65b9\u5c71\u3005\u8d8a\u3048" \
  "\u3066\u6d77\u3078\u5411\u304b\u3046\u6708\u591c\u98a8\u82b1\u96ea\u6625\u590f\u79cb\u51ac\u7a7a"
// The 64 characters at `size` into bitmap `bitmap`, in a colour that is new at every call (the call
// count), so no glyph comes from the glyph cache: the worst case of a text draw.
#define NEW_TEXT(bitmap, size) \
  "    push_byte " bitmap "\n    push_byte 0\n    push_byte 0\n    push_string \"" KANJI_64 "\"\n    push_byte 0\n" \
  "    push_byte 0\n    push_byte 0\n    push_word " size "\n    push_byte 100\n    push_byte 0\n    push_byte 0\n" \
  "    push_byte 0\n    push_byte 0\n    load_abs 0x80003000\n    grp2 0x9C\n    drop\n"
// A sound effect of the archive loaded on channel 0, and its start.
#define LOAD_SE(name) \
  "    push_byte 0\n    push_string \"data01.arc\"\n    push_string \"" name "\"\n    snd1 0x20\n    sys1 0x5F\n"
#define PLAY_SE "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n"
// The generated maps (Graph91 0x10..0x17) into the map bitmap 3 of 1280 x 720, every value 300 after the map.
#define MAP_720 "    push_byte 3\n    push_word 1280\n    push_word 720\n    push_byte 4\n    grp1 0x11\n"
#define V "    push_word 300\n"
#define MAP_CALL(values, number) "    push_byte 3\n" values "    grp2 " number "\n"

constexpr NativeWorkLoop kNativeWorkLoops[] = {
    {"fill", "", "    push_byte 1\n    load_abs 0x80003000\n    grp1 0x13\n"},
    {"blit", "",
     "    push_byte 2\n    push_byte 0\n    push_byte 0\n    push_byte 1\n    push_byte 0\n    push_byte 0\n"
     "    grp1 0x18\n"},
    {"create", "", "    push_byte 3\n    push_word 1024\n    push_word 1024\n    push_byte 2\n    grp1 0x11\n"},
    {"movie",
     "    push_byte 4\n    push_word 640\n    push_word 480\n    push_byte 2\n    grp1 0x11\n    sys1 0x5F\n",
     "    push_byte 4\n    push_byte 1\n    push_byte 0\n    grp1 0xF6\n    drop\n"},
    {"sound", "    push_byte 0\n    push_string \"data01.arc\"\n    push_string \"se.wav\"\n    snd1 0x20\n    sys1 0x5F\n",
     "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n"},
    {"sound-mixed",
     "    push_byte 0\n    push_string \"data01.arc\"\n    push_string \"se.wav\"\n    snd1 0x20\n    sys1 0x5F\n",
     "    push_byte 0\n    push_word 100\n    push_byte 0\n    snd1 0x24\n    drop\n", 1024, true},
    {"text",
     "    push_byte 5\n    push_word 256\n    push_word 64\n    push_byte 2\n    grp1 0x11\n",
     "    push_byte 5\n    push_byte 0\n    push_byte 0\n    push_string \"" TEXT_64 "\"\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_byte 24\n    push_byte 100\n    push_byte 0\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFF\n    grp2 0x9C\n    drop\n"},
    {"text-big", "",
     "    push_byte 1\n    push_byte 0\n    push_byte 0\n    push_string \"" TEXT_64 "\"\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_word 200\n    push_byte 100\n    push_byte 0\n    push_byte 0\n"
     "    push_byte 0\n    push_byte 0\n    push_dword 0xFFFFFF\n    grp2 0x9C\n    drop\n"},
    {"t19", "", SYNTHESIZE_19},
    {"t1B", "", BLUR_1B},
    {"t1C", "", SCALE_1C},
    {"t1D", "", ROTATE_1D},
    {"tC8", "", GENERAL_C8},
    {"sine", "    push_byte 3\n    push_word 1024\n    push_word 1024\n    push_byte 4\n    grp1 0x11\n", SINE_16},
    {"lens", "    push_byte 3\n    push_word 1024\n    push_word 1024\n    push_byte 4\n    grp1 0x11\n", LENS_15},
    {"halo", "", "    push_byte 1\n    push_byte 2\n    push_byte 4\n    grp3 0x1B\n"},
    {"prerun",
     "    push_word 64\n    push_word 64\n    usr2 0x00\n    drop\n    push_dword 0xC0000000\n    push_byte 1\n"
     "    usr2 0x0C\n",
     "    push_dword 0xC0000000\n    push_dword 600000\n    usr2 0x0D\n"},
    // The worst realistic case of each charge, at the screen size games use.
    {"text-new", "    push_byte 5\n    push_word 1280\n    push_word 64\n    push_byte 2\n    grp1 0x11\n",
     NEW_TEXT("5", "24")},
    {"text-new-big", "", NEW_TEXT("1", "200")},  // the largest size a draw takes
    {"sound-ogg", LOAD_SE("noise10.ogg"), PLAY_SE, 1024, true},
    {"sound-wav", LOAD_SE("noise10.wav"), PLAY_SE, 1024, true},
    {"movie-720-noise",
     "    push_byte 4\n    push_word 1280\n    push_word 720\n    push_byte 2\n    grp1 0x11\n    sys1 0x5F\n",
     "    push_byte 4\n    push_byte 2\n    push_byte 0\n    grp1 0xF6\n    drop\n"},
    {"t19-720", "", SYNTHESIZE_19, 1280, false, 720},
    {"t1B-720", "", BLUR_1B, 1280, false, 720},
    {"t1B-720-widest", "", BLUR_1B_WIDEST, 1280, false, 720},
    {"t1C-720", "", SCALE_1C, 1280, false, 720},
    {"t1D-720", "", ROTATE_1D, 1280, false, 720},
    // Bitmap 2 warped through two sine maps, bilinear, into bitmap 1.
    {"t1A-720",
     MAP_720 MAP_CALL(V V V V V V, "0x16")
     "    push_byte 7\n    push_word 1280\n    push_word 720\n    push_byte 4\n    grp1 0x11\n"
     "    push_byte 7\n" V V V V V V "    grp2 0x16\n",
     "    push_byte 1\n    push_byte 2\n    push_byte 3\n    push_byte 7\n    push_word 128\n    push_byte 1\n"
     "    grp1 0x1A\n",
     1280, false, 720},
    {"m10-720", MAP_720, MAP_CALL(V V V V, "0x10"), 1280, false, 720},
    {"m11-720", MAP_720, MAP_CALL(V, "0x11"), 1280, false, 720},
    {"m12-720", MAP_720, MAP_CALL(V V V V V, "0x12"), 1280, false, 720},
    {"m13-720", MAP_720, MAP_CALL(V V V V, "0x13"), 1280, false, 720},
    {"m14-720", MAP_720, MAP_CALL(V V V V, "0x14"), 1280, false, 720},
    {"m15-720", MAP_720, MAP_CALL(V V V V, "0x15"), 1280, false, 720},
    {"m16-720", MAP_720, MAP_CALL(V V V V V V, "0x16"), 1280, false, 720},
    {"m17-720", MAP_720, MAP_CALL(V V V V V, "0x17"), 1280, false, 720},
};

constexpr NativeWorkLoop kLargestCalls[] = {
    {"t19", "", SYNTHESIZE_19, 8192},
    {"t1B", "", BLUR_1B, 8192},
    {"t1B-widest", "", BLUR_1B_WIDEST, 8192},
    {"t1C", "", SCALE_1C, 8192},
    {"t1D", "", ROTATE_1D, 8192},
    {"tC8", "", GENERAL_C8, 8192},
    {"sine", "    push_byte 3\n    push_word 16384\n    push_word 4096\n    push_byte 4\n    grp1 0x11\n", SINE_16, 16},
};

// The next word of a linear congruential sequence: noise that no coder can shorten.
std::uint32_t next_noise(std::uint32_t& state) { return state = state * 1664525u + 1013904223u; }

// A one-frame TF_Movie of 640 x 480 in one grey, or of `width` x `height` of noise (which the coder cannot
// shorten: the dearest frame to decode).
std::vector<std::uint8_t> one_frame_movie(std::uint32_t width = 640, std::uint32_t height = 480, bool noise = false) {
  image::testing::TfMovieFrame frame;
  frame.rgba.assign(std::size_t{width} * height * 4, 0x80);
  std::uint32_t state = 1;
  if (noise)
    for (std::uint8_t& byte : frame.rgba) byte = static_cast<std::uint8_t>(next_noise(state) >> 24);
  const std::vector<image::testing::TfMovieFrame> frames{frame};
  return image::testing::write_tf_movie({.width = width, .height = height}, frames);
}

// Ten seconds of 44.1 kHz stereo, a tone under loud noise, so a coder keeps every band.
std::vector<audio::StereoFrame> ten_seconds_of_noise() {
  std::vector<audio::StereoFrame> frames = audio::fixtures::sine(440, 44100, 10.0, 0.3);
  std::uint32_t state = 7;
  const auto noise = [&] { return static_cast<float>(static_cast<std::int32_t>(next_noise(state))) * 1.5e-10f; };
  for (audio::StereoFrame& frame : frames) {
    frame.left += noise();
    frame.right += noise();
  }
  return frames;
}

// The game's archive: a tenth of a second of sound, and ten seconds of noise as Ogg Vorbis and as WAVE.
void write_game_archive(const stdfs::path& game) {
  const auto frames_of = audio::fixtures::sine(440, 22050, 0.1, 0.5);
  static const std::vector<audio::StereoFrame> noise = ten_seconds_of_noise();
  static const audio::fixtures::Bytes ogg = audio::fixtures::encode_vorbis(noise, 2, 44100);
  static const audio::fixtures::Bytes wave = audio::fixtures::write_wave({.channels = 2, .sample_rate = 44100}, noise);
  const std::vector<archive::fixtures::FixtureEntry> entries{
      {"se.wav", audio::fixtures::write_wave({.channels = 1, .sample_rate = 22050}, frames_of)},
      {"noise10.ogg", ogg},
      {"noise10.wav", wave}};
  archive::fixtures::write_fixture_file(game / "data01.arc",
                                        archive::fixtures::write_archive(archive::ArchiveKind::PackFile, entries));
}

std::string native_work_program(const NativeWorkLoop& loop) {
  const std::string width = std::to_string(loop.side);
  const std::string height = std::to_string(loop.height != 0 ? loop.height : loop.side);
  std::string source = ".func main\n    push_dword " + width + "\n    push_dword 0x3020\n    move_arg 2\n";
  source += "    push_dword " + height + "\n    push_dword 0x3024\n    move_arg 2\n";
  for (int bitmap : {1, 2})
    source += "    push_byte " + std::to_string(bitmap) + "\n    push_dword " + width + "\n    push_dword " + height +
              "\n    push_byte 2\n    grp1 0x11\n";
  source += loop.setup;
  source += "loop:\n";
  source += loop.body;
  source += "    load_abs 0x80003000\n    add_imm 1\n    push_dword 0x3000\n    move_arg 2\n    jmp_rel loop\n";
  return source;
}

void run_native_work_loop(benchmark::State& state, const NativeWorkLoop& loop) {
  state.SetLabel(loop.name);
  const char* base = std::getenv("QUILLMERE_TEST_TMP");
  const stdfs::path root = (base && *base ? stdfs::path(base) : stdfs::temp_directory_path()) /
                           ("quillmere-native-work-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(root / "game");
  write_game_archive(root / "game");
  auto archives = archive::open_archive_set((root / "game").string(), {}, archive::kDefaultArchiveLimits);
  if (!archives) throw std::runtime_error(archives.error().display());
  auto program = assembler::assemble(native_work_program(loop));
  if (!program) throw std::runtime_error(program.error().text());
  app::RuntimeServices services = app::library_services();
  app::VmHost host =
      app::build_vm_host({"sysprg.arc:bench._tp", *program, *archives, root / "game"}, {}, 0, nullptr, services,
                         vm::process_environment);
  auto runtime = std::make_unique<app::EngineRuntime>(std::move(host), std::move(services));
  // The sound calls read their files through the game's archive set, as a session's game has it.
  auto game_archives = archive::open_archive_folder(root / "game", archive::kDefaultArchiveLimits);
  if (!game_archives) throw std::runtime_error(game_archives.error().display());
  runtime->state().game.archives = std::move(*game_archives);
  runtime->audio_mode = app::kSilentAudioMode;
  if (loop.mixed) {
    runtime->audio_mode = 0;
    runtime->audio_output = audio::create_audio_output();
  }
  std::vector<float> pulled(2 * audio::output_sample_rate() / 60);
  if (auto attached = app::attach_offscreen_renderer(*runtime, 1); !attached) throw std::runtime_error(attached.error());
  // The movie loop decodes from movie resource 1, installed as a load would leave it.
  app::TfMovieResource movie;
  movie.bytes = std::make_shared<const app::MovieByteSource>(app::MovieByteSource{one_frame_movie()});
  movie.header = {640, 480, 0, 0, 1};
  runtime->state().graph.movie_resources.insert_or_assign(1, std::move(movie));
  static const std::vector<std::uint8_t> noisy_movie = one_frame_movie(1280, 720, true);
  app::TfMovieResource noisy;
  noisy.bytes = std::make_shared<const app::MovieByteSource>(app::MovieByteSource{noisy_movie});
  noisy.header = {1280, 720, 0, 0, 1};
  runtime->state().graph.movie_resources.insert_or_assign(2, std::move(noisy));
  // The text rows draw with the system's CJK font as the session's CPU font.
  render::GlyphFontRef face;
  if (auto bytes = render::read_font_file_bytes(kNativeWorkFont))
    if (auto loaded = render::load_font_face(std::move(*bytes), 0)) face = *loaded;
  if (!face) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  runtime->cpu_font_session = {face, std::make_shared<app::CpuGlyphCache>()};
  std::uint64_t now = 1'000'000'000;
  (void)app::host_step(*runtime, now);
  const auto calls = [&] {
    return vm::read_vm_int(*runtime->vm_host().root, 0x3000, 2).value_or(0);
  };
  // The set-up's creates of the largest bitmaps yield their passes too: the loop starts a few steps on.
  for (int step = 0; step < 8 && calls() == 0; ++step) {
    now += 16'000'000;
    (void)app::host_step(*runtime, now);
  }
  const std::uint32_t calls_before = calls();
  WallClock::duration total{};
  WallClock::duration worst{};
  for (auto _ : state) {
    now += 16'000'000;
    const auto t0 = WallClock::now();
    auto stepped = app::host_step(*runtime, now);
    const auto took = WallClock::now() - t0;
    total += took;
    worst = std::max(worst, took);
    if (!stepped) state.SkipWithError(stepped.error().c_str());
    if (loop.mixed) audio::mix_audio_into_host_buffer(pulled.data(), pulled.size());
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["step_ms"] = std::chrono::duration<double, std::milli>(total).count() / n;
  state.counters["worst_step_ms"] = std::chrono::duration<double, std::milli>(worst).count();
  state.counters["calls_per_step"] = static_cast<double>(calls() - calls_before) / n;
  runtime.reset();
  std::error_code ignored;
  stdfs::remove_all(root, ignored);
}

void BM_HostStepCostlyLoop(benchmark::State& state) { run_native_work_loop(state, kNativeWorkLoops[state.range(0)]); }
BENCHMARK(BM_HostStepCostlyLoop)
    ->DenseRange(0, std::size(kNativeWorkLoops) - 1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(10);

void BM_HostStepParticleScreens(benchmark::State& state) {
  static const std::string setup = app::testing::crowded_particle_screens_setup();
  run_native_work_loop(state, {"particle-screens", setup.c_str(), "    sys1 0x5F\n", 16});
}
BENCHMARK(BM_HostStepParticleScreens)->Unit(benchmark::kMillisecond)->Iterations(10);

// The pre-run's worst case: a minute ahead on the first of the crowded screens, every millisecond of it
// ticking their 4,096 particles.
void BM_HostStepCrowdedPreRun(benchmark::State& state) {
  static const std::string setup = app::testing::crowded_particle_screens_setup();
  run_native_work_loop(state, {"prerun-crowded", setup.c_str(),
                               "    push_dword 0xC0000000\n    push_dword 60000\n    usr2 0x0D\n", 16});
}
BENCHMARK(BM_HostStepCrowdedPreRun)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LargestBitmapCall(benchmark::State& state) { run_native_work_loop(state, kLargestCalls[state.range(0)]); }
BENCHMARK(BM_LargestBitmapCall)->DenseRange(0, std::size(kLargestCalls) - 1)->Unit(benchmark::kMillisecond)->Iterations(4);

}  // namespace
