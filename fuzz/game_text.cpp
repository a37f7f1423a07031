// The input is an encoding choice (first byte) and game text bytes, through every conversion the
// engine applies to text from a game.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-script/src/game_text.hpp"

using namespace quillmere::script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.empty()) return 0;
  const auto encoding = static_cast<TextEncoding>(bytes[0] % 5);
  const auto text = bytes.subspan(1);
  (void)split_text_units(text, encoding);
  (void)detect_text_kind(text);
  (void)text_char_info(text);
  const auto normalized = normalize_sjis_codes(text);
  const std::string preserved = sjis_to_utf8_preserving(normalized ? std::span<const std::uint8_t>(*normalized) : text);
  (void)sjis_to_utf8_strict(text);
  const std::string merged = merge_raw_byte_escapes(preserved);
  (void)utf8_to_sjis_preserving(merged);
  (void)is_displayable_text(merged);
  const std::string_view as_text(reinterpret_cast<const char*>(text.data()), text.size());
  (void)utf8_to_sjis_preserving(as_text);
  (void)merge_raw_byte_escapes(std::string(as_text));
  return 0;
}
