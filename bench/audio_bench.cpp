// The host's audio pull: one 480-frame pull (10 ms at 48 kHz) with 20 in-memory sounds at mixed rates
// and one Ogg Vorbis stream playing, in microseconds per pull; beside it, in the same run, libvorbisfile's
// ov_read_float decoding the stream's own frames for the same 10 ms (441 frames at 44.1 kHz), the cost
// a pull would carry if it decoded the stream itself. The stream is decoded ahead on the mixer's decoder
// thread, so the pull only reads its ring: the benchmark waits (untimed) until the ring holds the pull's
// frames before each timed pull.

#include <stdio.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

namespace audio = quillmere::audio;
namespace audio_fixtures = quillmere::audio::fixtures;
constexpr std::size_t kPullFrames = 480;

const audio_fixtures::Bytes& vorbis_stream() {
  static const audio_fixtures::Bytes bytes = audio_fixtures::encode_vorbis(audio_fixtures::sine(440, 44100, 10.0, 0.3), 2, 44100);
  return bytes;
}

void BM_AudioPull_20Sounds_1VorbisStream(benchmark::State& state) {
  audio::set_output_sample_rate(48000);
  auto output = audio::create_audio_output();
  const std::uint32_t rates[] = {22050, 32000, 44100, 48000};
  for (int i = 0; i < 20; ++i) {
    const std::uint32_t rate = rates[i % 4];
    auto sound = audio::decode_audio(std::make_shared<const std::vector<std::uint8_t>>(
        audio_fixtures::write_wave({2, rate, audio::WaveSample::S16, false}, audio_fixtures::sine(200.0 + 37 * i, rate, 1.0, 0.04))));
    if (!sound || !output->mixer().play({sound->sample_rate, sound->frames},
                                        {.volume = 0.8, .playback_rate = 1.0 + 0.01 * i, .panning = 0.05 * i,
                                         .loop_start = 0})) {
      state.SkipWithError("a sound did not start");
      return;
    }
  }
  std::optional<audio::SoundHandle> handle;
  if (state.range(0) == 1) {
    auto stream = audio::open_audio_stream(std::make_shared<const std::vector<std::uint8_t>>(vorbis_stream()));
    if (!stream) {
      state.SkipWithError(stream.error().c_str());
      return;
    }
    auto started = output->mixer().play_stream(std::move(*stream), {.loop_start = 0});
    if (!started) {
      state.SkipWithError("the stream did not start");
      return;
    }
    handle = *started;
  }
  std::vector<float> buffer(kPullFrames * 2);
  for (auto _ : state) {
    while (handle && output->mixer().buffered_stream_frames(*handle) < kPullFrames)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto start = std::chrono::steady_clock::now();
    audio::mix_audio_into_host_buffer(buffer.data(), buffer.size());
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(buffer.data());
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  state.counters["underruns"] = static_cast<double>(output->mixer().stream_underruns());
}
// Argument 1: with the stream; 0: the 20 in-memory sounds alone.
BENCHMARK(BM_AudioPull_20Sounds_1VorbisStream)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ov_read_float over the same stream, 441 frames (10 ms of it) per iteration, reopened at its end.
void BM_AudioPull_Reference_OvReadFloat10ms(benchmark::State& state) {
  const audio_fixtures::Bytes& bytes = vorbis_stream();
  OggVorbis_File file{};
  FILE* memory = nullptr;
  const auto open = [&] {
    if (memory) ov_clear(&file);  // closes the FILE too
    memory = fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
    return memory && ov_open_callbacks(memory, &file, nullptr, 0, OV_CALLBACKS_DEFAULT) == 0;
  };
  if (!open()) {
    state.SkipWithError("ov_open_callbacks failed");
    return;
  }
  for (auto _ : state) {
    long wanted = 441;
    while (wanted > 0) {
      float** pcm = nullptr;
      int link = 0;
      const long n = ov_read_float(&file, &pcm, static_cast<int>(wanted), &link);
      if (n <= 0) {
        state.PauseTiming();
        const bool reopened = open();
        state.ResumeTiming();
        if (!reopened) {
          state.SkipWithError("reopen failed");
          return;
        }
        continue;
      }
      benchmark::DoNotOptimize(pcm[0][0]);
      wanted -= n;
    }
  }
  ov_clear(&file);
}
BENCHMARK(BM_AudioPull_Reference_OvReadFloat10ms)->Unit(benchmark::kMicrosecond);

}  // namespace
