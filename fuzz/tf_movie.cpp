// The input is one TF_Movie file: its first frames decoded in order, each over the one before, as a
// movie plays.

#include "fuzz/fuzz_target.hpp"
#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"

using namespace quillmere::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto movie = quillmere::fuzz::input(data, size);
  if (movie.size() < 28) {
    RgbaImage none;
    (void)decode_tf_movie_frame(movie, 0, none);
    return 0;
  }
  // The player sizes the frame from the header; sizes past what a test picture needs are only slow.
  const auto width = quillmere::platform::load_le<std::uint32_t>(movie.data() + 20);
  const auto height = quillmere::platform::load_le<std::uint32_t>(movie.data() + 24);
  if (width == 0 || height == 0 || width > 1024 || height > 1024 || std::uint64_t{width} * height > (1 << 18)) {
    RgbaImage none;
    (void)decode_tf_movie_frame(movie, 0, none);
    return 0;
  }
  RgbaImage frame;
  frame.width = width;
  frame.height = height;
  frame.pixels.assign(std::size_t{width} * height * 4, 0);
  for (std::uint32_t index = 0; index < 4; ++index) (void)decode_tf_movie_frame(movie, index, frame);
  return 0;
}
