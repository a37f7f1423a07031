// Starting a sound on the mixer, on the engine thread: the in-memory start of a 60 s Ogg Vorbis sound
// (16 kHz stereo, so that its 960,000 frames stay under the streaming threshold) in milliseconds of the
// engine thread's CPU, beside libvorbisfile's ov_read_float decoding the same file alone in the same run:
// their ratio (`start_vs_ov_read_float`, the reference run between the starts) is what the start adds to
// the decode (the BW probes, the copy of the bytes, the frame conversion and the hand-over to the
// mixer). And decode_legacy_bw of a 60 s 44.1 kHz stereo ADPCM
// file (2.6 MB in, a 10.6 MB RIFF/WAVE image out), in MB/s of its input.

#include <stdio.h>
#include <vorbis/vorbisfile.h>

#include <chrono>
#include <optional>

#include <benchmark/benchmark.h>

#include "bench/thread_clock.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/src/sound_start.hpp"
#include "quillmere-audio/tests/fixtures/bw_writer.hpp"
#include "quillmere-audio/tests/fixtures/host_pull.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

namespace audio = quillmere::audio;
namespace audio_fixtures = quillmere::audio::fixtures;
using quillmere::bench::ThreadCpuClock;

const audio_fixtures::Bytes& minute_of_vorbis() {
  static const audio_fixtures::Bytes bytes = audio_fixtures::encode_vorbis(audio_fixtures::sine(440, 16000, 60.0, 0.3), 2, 16000);
  return bytes;
}

// ov_read_float over the same file, start to end: the engine thread's seconds, or nothing when the file
// did not open or decoded to the wrong length.
std::optional<double> ov_read_float_whole_seconds(const audio_fixtures::Bytes& bytes) {
  const auto start = ThreadCpuClock::now();
  FILE* memory = fmemopen(const_cast<std::uint8_t*>(bytes.data()), bytes.size(), "rb");
  OggVorbis_File file{};
  if (!memory || ov_open_callbacks(memory, &file, nullptr, 0, OV_CALLBACKS_DEFAULT) != 0) {
    if (memory) fclose(memory);
    return std::nullopt;
  }
  long frames = 0;
  for (;;) {
    float** pcm = nullptr;
    int link = 0;
    const long n = ov_read_float(&file, &pcm, 4096, &link);
    if (n <= 0) break;
    benchmark::DoNotOptimize(pcm[0][0]);
    frames += n;
  }
  ov_clear(&file);  // closes the FILE too
  const auto end = ThreadCpuClock::now();
  if (frames != 960'000) return std::nullopt;
  return std::chrono::duration<double>(end - start).count();
}

void BM_SoundStart_InMemoryVorbis60s(benchmark::State& state) {
  audio::set_output_sample_rate(48000);
  auto output = audio::create_audio_output();
  const audio_fixtures::Bytes& bytes = minute_of_vorbis();
  double started_seconds = 0;
  double reference_seconds = 0;
  for (auto _ : state) {
    const auto start = ThreadCpuClock::now();
    const auto started = audio::start_sound_on_mixer(*output, {.channel = 0, .bytes = bytes});
    const auto end = ThreadCpuClock::now();
    if (!started || !*started || !output->in_memory_sounds.contains(0)) {
      state.SkipWithError("the sound did not start in memory");
      return;
    }
    const double seconds = std::chrono::duration<double>(end - start).count();
    state.SetIterationTime(seconds);
    started_seconds += seconds;
    // The replaced sound's 10 ms fade, so that its slot comes back (untimed).
    (void)audio_fixtures::pull_frames(960);
    // The reference between two starts, untimed here: their ratio is taken over the same stretch of time.
    if (const auto reference = ov_read_float_whole_seconds(bytes)) reference_seconds += *reference;
  }
  if (reference_seconds > 0) state.counters["start_vs_ov_read_float"] = started_seconds / reference_seconds;
}
BENCHMARK(BM_SoundStart_InMemoryVorbis60s)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_SoundStart_Reference_OvReadFloat60s(benchmark::State& state) {
  const audio_fixtures::Bytes& bytes = minute_of_vorbis();
  for (auto _ : state) {
    const auto seconds = ov_read_float_whole_seconds(bytes);
    if (!seconds) {
      state.SkipWithError("the reference did not decode the file whole");
      return;
    }
    state.SetIterationTime(*seconds);
  }
}
BENCHMARK(BM_SoundStart_Reference_OvReadFloat60s)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DecodeLegacyBw_Adpcm60sStereo(benchmark::State& state) {
  static const audio_fixtures::Bytes file = audio_fixtures::write_bw_adpcm(
      audio_fixtures::pcm16(audio_fixtures::sine(440, 44100, 60.0, 0.4), 2), {.sample_rate = 44100, .channels = 2});
  for (auto _ : state) {
    auto image = audio::decode_legacy_bw(file);
    if (!image) {
      state.SkipWithError(image.error().c_str());
      return;
    }
    benchmark::DoNotOptimize(audio::decoded_bytes(*image).data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(file.size()));
}
BENCHMARK(BM_DecodeLegacyBw_Adpcm60sStereo)->Unit(benchmark::kMillisecond);

}  // namespace
