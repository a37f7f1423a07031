// The input is a font file or collection as the complex-line shaper reads it: the table directory of its
// first faces searched for layout tables, and the face it names shaped.

#include <cstdint>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-render/src/shaping/complex_shaping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  for (std::uint32_t face = 0; face < 3; ++face) (void)quillmere::render::font_has_layout_tables(bytes, face);
  (void)quillmere::render::shape_run_harfbuzz(bytes, 0, "\xE0\xA4\x95\xE0\xA5\x8D\xE0\xA4\xB7", 24.0f, 1.0f);
  return 0;
}
