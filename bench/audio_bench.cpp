// The host's audio pull: one 480-frame pull (10 ms at 48 kHz) with 20 in-memory sounds at mixed rates
// and one Ogg Vorbis stream playing, in microseconds per pull; beside it, in the same run, libvorbisfile's
// ov_read_float decoding the stream's own frames for the same 10 ms (441 frames at 44.1 kHz), the cost
// a pull would carry if it decoded the stream itself. The stream is decoded ahead on the mixer's decoder
// thread, so the pull only reads its ring: the benchmark waits (untimed) until the ring holds the pull's
// frames before each timed pull. The pull benchmark also reports `pull_vs_ov_read_float`, its median
// pull over the reference's mean 10 ms read timed in the same run, and `x_real_time`.

#include <stdio.h>
#include <vorbis/vorbisfile.h>

#include <algorithm>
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

// libvorbisfile reading the stream's own frames 10 ms (441 frames) at a time, reopened at its end.
class OvReadFloat10ms {
public:
  OvReadFloat10ms() : bytes_(vorbis_stream()) { open(); }
  ~OvReadFloat10ms() {
    if (memory_) ov_clear(&file_);  // closes the FILE too
  }
  OvReadFloat10ms(const OvReadFloat10ms&) = delete;
  OvReadFloat10ms& operator=(const OvReadFloat10ms&) = delete;

  [[nodiscard]] bool ok() const { return memory_ != nullptr; }
  // Decodes the next 10 ms; `reopened` is told when the stream ended and was opened again (the caller
  // keeps that out of the time). False when reopening failed.
  template <typename Reopened>
  bool read(Reopened&& reopened) {
    long wanted = 441;
    while (wanted > 0) {
      float** pcm = nullptr;
      int link = 0;
      const long n = ov_read_float(&file_, &pcm, static_cast<int>(wanted), &link);
      if (n <= 0) {
        bool ok = false;
        reopened([&] { ok = open(); });
        if (!ok) return false;
        continue;
      }
      benchmark::DoNotOptimize(pcm[0][0]);
      wanted -= n;
    }
    return true;
  }

private:
  bool open() {
    if (memory_) ov_clear(&file_);
    memory_ = fmemopen(const_cast<std::uint8_t*>(bytes_.data()), bytes_.size(), "rb");
    if (memory_ && ov_open_callbacks(memory_, &file_, nullptr, 0, OV_CALLBACKS_DEFAULT) == 0) return true;
    if (memory_) fclose(memory_);
    memory_ = nullptr;
    return false;
  }

  const audio_fixtures::Bytes& bytes_;
  OggVorbis_File file_{};
  FILE* memory_ = nullptr;
};

// The mean time of one 10 ms read of the reference over 1,000 of them, in seconds (0 when it cannot be
// read): a mean, since a read decodes a packet only every few reads and hands out what it has otherwise.
double mean_ov_read_float_10ms() {
  OvReadFloat10ms reference;
  if (!reference.ok()) return 0;
  constexpr int kReads = 1000;
  std::chrono::steady_clock::duration total{};
  for (int i = 0; i < kReads; ++i) {
    auto start = std::chrono::steady_clock::now();
    const bool read = reference.read([&](auto reopen) {
      const auto paused = std::chrono::steady_clock::now();
      reopen();
      start += std::chrono::steady_clock::now() - paused;
    });
    if (!read) return 0;
    total += std::chrono::steady_clock::now() - start;
  }
  return std::chrono::duration<double>(total).count() / kReads;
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
  // The reference's 10 ms of the stream, timed in this run before the pulls: `pull_vs_ov_read_float` is
  // the pull's median time over the reference's mean. Interleaving the two would have each evict the
  // other's data from the caches.
  const double reference = mean_ov_read_float_10ms();
  std::vector<double> pulls;
  pulls.reserve(1 << 16);
  for (auto _ : state) {
    while (handle && output->mixer().buffered_stream_frames(*handle) < kPullFrames)
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    const auto start = std::chrono::steady_clock::now();
    audio::mix_audio_into_host_buffer(buffer.data(), buffer.size());
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(buffer.data());
    const double pulled = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(pulled);
    if (pulls.size() < pulls.capacity()) pulls.push_back(pulled);
  }
  state.counters["underruns"] = static_cast<double>(output->mixer().stream_underruns());
  if (!pulls.empty() && reference > 0) {
    std::ranges::nth_element(pulls, pulls.begin() + static_cast<std::ptrdiff_t>(pulls.size() / 2));
    const double pull = pulls[pulls.size() / 2];
    state.counters["pull_vs_ov_read_float"] = pull / reference;
    state.counters["x_real_time"] = 0.01 / pull;
  }
}
// Argument 1: with the stream; 0: the 20 in-memory sounds alone.
BENCHMARK(BM_AudioPull_20Sounds_1VorbisStream)->Arg(1)->Arg(0)->UseManualTime()->Unit(benchmark::kMicrosecond);

// ov_read_float over the same stream, 441 frames (10 ms of it) per iteration.
void BM_AudioPull_Reference_OvReadFloat10ms(benchmark::State& state) {
  OvReadFloat10ms reference;
  if (!reference.ok()) {
    state.SkipWithError("ov_open_callbacks failed");
    return;
  }
  for (auto _ : state) {
    const bool read = reference.read([&](auto reopen) {
      state.PauseTiming();
      reopen();
      state.ResumeTiming();
    });
    if (!read) {
      state.SkipWithError("reopen failed");
      return;
    }
  }
}
BENCHMARK(BM_AudioPull_Reference_OvReadFloat10ms)->Unit(benchmark::kMicrosecond);

}  // namespace
