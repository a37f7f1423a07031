// The input is one sound file of any kind, through the format probe and the decoder it picks (our WAVE
// reader, libvorbisfile, libFLAC or libmpg123): decoded whole within a small cap, then streamed with a
// seek into the middle, to the end and back to the start; then opened again with the scan the first
// stream kept, and sought once more.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"

using namespace quillmere::audio;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto view = quillmere::fuzz::input(data, size);
  const AudioBytes bytes = std::make_shared<const std::vector<std::uint8_t>>(view.begin(), view.end());
  (void)decode_audio(bytes, DecodeLimits{.max_frames = 1 << 18});
  const auto scan = std::make_shared<StreamScan>();
  auto stream = open_audio_stream(bytes, scan);
  if (!stream) return 0;
  for (int i = 0; i < 4; ++i) {
    auto chunk = (*stream)->decode();
    if (!chunk || chunk->empty()) break;
  }
  const std::uint64_t frames = (*stream)->frame_count().value_or(4096);
  for (std::uint64_t target : {frames / 2, frames, std::uint64_t{0}}) {
    if (!(*stream)->seek(target)) continue;
    (void)(*stream)->decode();
  }
  if (auto again = open_audio_stream(bytes, scan); again && (*again)->seek(frames / 2)) (void)(*again)->decode();
  return 0;
}
