// The input is one RIFF/WAVE file, through our reader: the layout, every frame converted, and a seek.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/decoders/wave.hpp"

using namespace quillmere::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  (void)read_wave_layout(bytes);
  auto stream = open_wave_stream(std::make_shared<const std::vector<std::uint8_t>>(bytes.begin(), bytes.end()));
  if (!stream) return 0;
  (void)decode_whole(**stream, DecodeLimits{.max_frames = 1 << 20});
  if ((*stream)->seek((*stream)->frame_count().value_or(0) / 2)) (void)(*stream)->decode();
  return 0;
}
