// The input is one strip of CBG version-2 coefficients with the settings around it (colour or grey,
// rows, width, the 128 quantisation bytes, how many coefficients the strip stored): every strip
// converter this CPU runs converts it, and each must give the portable converter's bytes, since a
// picture is decoded by whichever is widest here and the others never run on this machine.

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "platform/bytes/checked.hpp"
#include "quillmere-image/src/cbg_v2.hpp"

using namespace quillmere::image;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  constexpr std::size_t kSettings = 4 + 128;
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.size() < kSettings) return 0;
  const bool colour = bytes[0] & 1;
  const std::size_t rows = 1 + (bytes[0] >> 1) % 8;
  const std::size_t width = 1 + bytes[1] % 96;
  CbgV2Decoder decoder;
  decoder.dequant = make_cbg_dequant_tables(bytes.subspan(4).first<128>());
  decoder.bit_depth = colour ? 24 : 8;
  decoder.padded_width = static_cast<std::uint32_t>((width + 7) / 8 * 8);
  // As the decoder lays a strip out: every block of a component, component after component; a strip
  // may store fewer coefficients than that, and the rest is never read.
  const std::size_t useful = (colour ? 3 : 1) * (decoder.padded_width / 8) * 64;
  const std::size_t stored = std::min<std::size_t>(useful, quillmere::platform::load_le<std::uint16_t>(bytes.data() + 2));
  std::vector<std::int16_t> coefficients(stored, 0);
  const auto values = bytes.subspan(kSettings);
  for (std::size_t i = 0; i < stored && 2 * i + 1 < values.size(); ++i)
    coefficients[i] = static_cast<std::int16_t>(quillmere::platform::load_le<std::uint16_t>(values.data() + 2 * i));

  const auto converters = cbg_v2_strip_converters();
  std::vector<std::uint8_t> expected(rows * width * 4, 0xA5);
  converters[0](decoder, coefficients, colour, rows, width, expected.data());
  for (std::size_t k = 1; k < converters.size(); ++k) {
    std::vector<std::uint8_t> got(expected.size(), 0xA5);
    converters[k](decoder, coefficients, colour, rows, width, got.data());
    if (got != expected) {
      std::size_t at = 0;
      while (got[at] == expected[at]) ++at;
      std::fprintf(stderr, "strip converter %zu differs from the portable one at byte %zu (pixel %zu of row %zu)\n",
                   k, at, at / 4 % width, at / 4 / width);
      std::abort();
    }
  }
  return 0;
}
