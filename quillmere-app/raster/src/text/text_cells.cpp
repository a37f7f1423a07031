#include "quillmere-app/raster/src/text/text_cells.hpp"

#include <vector>

#include "platform/text/charset.hpp"

namespace quillmere::app {

std::string encode_game_text(std::string_view text, script::TextEncoding encoding) {
  if (text.empty()) return {};
  const std::vector<std::uint8_t> bytes =
      encoding == script::TextEncoding::ShiftJis
          ? script::utf8_to_sjis_preserving(text)
          : platform::text::encode(script::to_charset(encoding), text).bytes;
  return {bytes.begin(), bytes.end()};
}

}  // namespace quillmere::app
