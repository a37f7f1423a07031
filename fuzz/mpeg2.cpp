// The input is an MPEG-1/MPEG-2 video elementary stream after one byte that chooses how it is cut into
// packets (as a demultiplexer hands them over): every picture that comes out is converted to RGBA.

#include <algorithm>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "na_mpeg2_decoder/src/decoder.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

using namespace na_mpeg2;

namespace {

void convert(const DecodeResult& result, std::vector<std::uint8_t>& rgba) {
  for (const FramePtr& frame : result ? *result : result.error().pictures) {
    rgba.resize(static_cast<std::size_t>(frame->width * frame->height * 4));
    (void)ycbcr_to_rgba8(*frame, rgba);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto input = quillmere::fuzz::input(data, size);
  if (input.empty()) return 0;
  // 1..256 bytes a packet; 0 means the whole stream at once.
  const std::size_t piece = input[0] == 0 ? input.size() : input[0];
  const auto stream = input.subspan(1);
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  // Pictures larger than a test picture only make the search slower.
  decoder.max_picture_area = 256 * 256;
  std::vector<std::uint8_t> rgba;
  for (std::size_t at = 0; at < stream.size(); at += piece)
    convert(mpeg2_decode(decoder, stream.subspan(at, std::min(piece, stream.size() - at))), rgba);
  convert(mpeg2_flush(decoder), rgba);
  return 0;
}
