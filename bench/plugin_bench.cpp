// Handing a 1280 x 720 frame to the host through the plugin: the frame slot exchanges buffers with the
// session, the copy slot copies every byte (the reference). And the plugin's audio pull beside the bare
// export it wraps.

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"

namespace {

using namespace quillmere::hexaplume;

constexpr std::uint32_t kPluginWidth = 1280;
constexpr std::uint32_t kPluginHeight = 720;

// A plugin instance over an idle fake session.
struct BenchPlugin {
  PluginInstance* instance = nullptr;
  BenchPlugin() {
    ::quillmere::hexaplume::fixtures::FakeSession session;
    session.script->configure([](::quillmere::hexaplume::fixtures::FakeRuntimeScript& s) { s.record_calls = false; });
    instance = new PluginInstance(std::unique_ptr<SessionHandle, plugin::SessionDestroyer>(session.handle.release()),
                                  HostCallbacks{}, false);
  }
  ~BenchPlugin() { hx_android_engine_plugin_v1()->destroy(instance); }

  // Publishes frame `id` as the engine thread would, by moving `pixels` into the slot (no copy).
  void publish(std::uint64_t id, std::vector<std::uint8_t>& pixels) {
    auto slot = instance->session->shared->frame.lock();
    PublishedFrame& frame = **slot;
    std::swap(frame.pixels, pixels);
    frame.id = id;
    frame.width = kPluginWidth;
    frame.height = kPluginHeight;
    frame.handed_out = false;
  }
};

void BM_PluginGetFrameSwap(benchmark::State& state) {
  BenchPlugin plugin;
  std::vector<std::uint8_t> pixels(std::size_t{kPluginWidth} * kPluginHeight * 4, 0x40);
  const PluginTable* table = hx_android_engine_plugin_v1();
  std::uint64_t id = 0;
  PluginFrame frame{};
  for (auto _ : state) {
    if (pixels.size() != std::size_t{kPluginWidth} * kPluginHeight * 4) pixels.resize(std::size_t{kPluginWidth} * kPluginHeight * 4);
    plugin.publish(++id, pixels);
    if (table->get_frame(plugin.instance, &frame) != 1) state.SkipWithError("no frame");
    benchmark::DoNotOptimize(frame.pixels[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPluginWidth * kPluginHeight * 4);
}
BENCHMARK(BM_PluginGetFrameSwap)->Unit(benchmark::kMicrosecond);

// The reference: the same frame copied out by the copy slot.
void BM_PluginCopyFrame(benchmark::State& state) {
  BenchPlugin plugin;
  std::vector<std::uint8_t> pixels(std::size_t{kPluginWidth} * kPluginHeight * 4, 0x40);
  plugin.publish(1, pixels);
  const PluginTable* table = hx_android_engine_plugin_v1();
  PluginFrame frame{};
  if (table->get_frame(plugin.instance, &frame) != 1) throw std::runtime_error("no frame");
  std::vector<std::uint8_t> out(std::size_t{kPluginWidth} * kPluginHeight * 4);
  for (auto _ : state) {
    std::int32_t width = 0;
    std::int32_t height = 0;
    if (table->copy_frame(plugin.instance, out.data(), out.size(), &width, &height) <= 0)
      state.SkipWithError("no copy");
    benchmark::DoNotOptimize(out[0]);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kPluginWidth * kPluginHeight * 4);
}
BENCHMARK(BM_PluginCopyFrame)->Unit(benchmark::kMicrosecond);

// One 256-frame pull through the plugin (flags read, muted silence written) beside the bare export.
void BM_PluginMixAudio(benchmark::State& state) {
  BenchPlugin plugin;
  plugin.instance->muted = state.range(0) != 0;
  std::vector<float> out(512);
  const PluginTable* table = hx_android_engine_plugin_v1();
  for (auto _ : state) {
    table->mix_audio(plugin.instance, out.data(), 0, 256);
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_PluginMixAudio)->Arg(0)->Arg(1);

void BM_ExportMixAudio(benchmark::State& state) {
  std::vector<float> out(512);
  for (auto _ : state) {
    hxmvk_mix_audio(out.data(), 256);
    benchmark::DoNotOptimize(out[0]);
  }
}
BENCHMARK(BM_ExportMixAudio);

}  // namespace
