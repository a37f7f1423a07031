// The input is one sound file as the sound start sees it: classified, measured, its loop read, a legacy BW
// file decoded into its RIFF/WAVE image (which our reader must then read), and the file streamed as the
// intro of an intro/loop decoder (resampled onto an 11025 Hz main part) and as a main part of its own,
// with a few chunks decoded and seeks into the intro, the main part and past the end; then started as a
// game starts a sound (decoded whole or streamed, by its length) and mixed a little.

#include <cstdlib>
#include <iterator>
#include <memory>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-audio/src/decoders/wave.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/src/sound_start.hpp"
#include "quillmere-audio/src/streamed.hpp"

using namespace quillmere::audio;

namespace {

// A tenth of a second of silence at 11025 Hz, mono 16-bit: the main part behind a fuzzed intro.
StreamSource quiet_main() {
  std::vector<std::uint8_t> wave{'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
                                 1, 0, 1, 0, 0x11, 0x2B, 0, 0, 0x22, 0x56, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a',
                                 0xA2, 0x08, 0, 0};  // 2210 bytes of samples
  wave.resize(wave.size() + 2 * 1105, 0);
  return {std::make_shared<const std::vector<std::uint8_t>>(std::move(wave)), std::nullopt};
}

void play_a_little(IntroLoopDecoder& decoder) {
  for (int i = 0; i < 4; ++i) {
    auto chunk = decoder.decode();
    if (!chunk || chunk->empty()) break;
  }
  const std::uint64_t frames = decoder.frame_count().value_or(0);
  for (std::uint64_t target : {decoder.intro_length() / 2, decoder.intro_length() + 10, frames, frames + 1000}) {
    if (!decoder.seek(target)) return;
    if (!decoder.decode()) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  const SoundPayloadProbe probe = probe_sound_payload(bytes);
  (void)sound_frame_count(bytes);
  (void)bw_loop_start(bytes);
  (void)bw_loop_point(bytes);
  const LegacyBwLimits limits{.max_samples = 1 << 21};
  auto decoded = decode_legacy_bw(bytes, limits);
  if (decoded && probe.kind == SoundPayloadKind::BwLegacy) {
    // Every image we write is one our reader takes, unless its rate is beyond what the reader accepts.
    const auto layout = read_wave_layout(decoded_bytes(*decoded));
    if (!layout && probe.sample_rate.value_or(0) <= 1'536'000) std::abort();
    if (layout && (layout->channels != probe.channels || layout->frames * layout->channels > limits.max_samples))
      std::abort();
  }
  static const StreamSource main = quiet_main();
  if (auto source = decode_bw_for_stream(bytes, limits)) {
    if (auto decoder = create_intro_loop_decoder(*source, main, 1.5)) play_a_little(**decoder);
    if (auto decoder = create_intro_loop_decoder(std::nullopt, *source, 0.5)) play_a_little(**decoder);
  }
  // One mixer for every input, pulled as the host's audio thread pulls it: the pull applies the start
  // (which replaces the channel's sound of the input before) and mixes the sound a little.
  static const std::unique_ptr<AudioOutput> output = create_audio_output();
  (void)start_sound_on_mixer(*output, {.channel = 1, .bytes = bytes, .looped = (bytes.size() & 1) != 0, .decode_gain = 1.5});
  static float pulled[2 * 512];
  for (int i = 0; i < 2; ++i) mix_audio_into_host_buffer(pulled, std::size(pulled));
  return 0;
}
