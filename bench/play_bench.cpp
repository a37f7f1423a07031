// `quillmere play samples/hello` headless: one frame is an engine step on the virtual clock, the wait for
// its outputs and the copy of its picture, all through libengine_quillmere.so as a host loads it. The
// counter "budget_60fps" is frames per second over the 60 a display needs (above 1: faster than real time).
//   BM_PlaySampleFrame             from the sprite's move on, copying each new picture;
//   BM_PlaySampleFrameWithMessage  the message whole on screen, waiting for its click, the picture copied
//                                  every frame (as a host that copies at every display refresh).

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tools/quillmere/play/engine_library.hpp"
#include "tools/quillmere/play/headless_host.hpp"
#include "tools/quillmere/play/system_font.hpp"

namespace {

using namespace quillmere::play;

// Frames run before timing starts: the sample's boot, its opening film, its eight saves, its wipe and
// the move of its sprite are over by then, and its snow falls.
constexpr int kWarmUpFrames = 300;
// By this frame the sample's message has appeared whole and waits for a click (samples/hello/play.input).
constexpr int kMessageShownFrames = 570;
constexpr std::uint64_t kFrameNs = 16'000'000;

void play_sample_frames(benchmark::State& state, int warm_up, bool copy_every_frame) {
  auto engine = load_engine(default_engine_library());
  if (!engine) return state.SkipWithError(engine.error().c_str());
  const EngineExports& x = *engine;
  std::string user = (std::filesystem::temp_directory_path() / "quillmere-play-bench-XXXXXX").string();
  if (!::mkdtemp(user.data())) return state.SkipWithError("no temporary folder");
  const std::string game = std::string(QUILLMERE_SAMPLES_DIR) + "/hello";
  const std::optional<FontChoice> font = find_system_cjk_font();
  EngineConfig config{};
  config.resource_root = game.c_str();
  config.user_root = user.c_str();
  config.primary_font_path = font ? font->path.c_str() : nullptr;
  config.primary_face_index = font ? font->face_index : 0;
  config.options = HXMVK_OPTION_SILENT;
  SessionHandle* session = x.create(&config, nullptr);
  if (!session) {
    std::filesystem::remove_all(user);
    return state.SkipWithError(x.last_error());
  }

  std::uint64_t clock = kStartClockNs;
  std::vector<std::uint8_t> pixels(800 * 600 * 4);
  std::uint64_t token = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  const auto frame = [&] {
    clock += kFrameNs;
    const bool ok = x.step(session, clock) == HXMVK_OK;
    x.barrier(session);
    if (copy_every_frame) token = 0;
    if (x.copy_frame(session, pixels.data(), pixels.size(), &width, &height, &token) == -1) {
      pixels.resize(std::size_t(width) * std::size_t(height) * 4);
      (void)x.copy_frame(session, pixels.data(), pixels.size(), &width, &height, &token);
    }
    return ok;
  };
  (void)x.step(session, clock);
  for (int i = 0; i < warm_up; ++i) (void)frame();
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state)
    if (!frame()) state.SkipWithError(x.last_error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double fps = seconds > 0 ? static_cast<double>(state.iterations()) / seconds : 0;
  state.counters["fps"] = fps;
  state.counters["budget_60fps"] = fps / 60.0;
  x.destroy(session);
  std::filesystem::remove_all(user);
}
void BM_PlaySampleFrame(benchmark::State& state) { play_sample_frames(state, kWarmUpFrames, false); }
BENCHMARK(BM_PlaySampleFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_PlaySampleFrameWithMessage(benchmark::State& state) {
  play_sample_frames(state, kMessageShownFrames, true);
}
BENCHMARK(BM_PlaySampleFrameWithMessage)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
