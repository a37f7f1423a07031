#include "quillmere-script/src/code_text.hpp"

namespace quillmere::script {

std::optional<std::string> decode_text_strict(platform::text::Charset charset, std::span<const std::uint8_t> bytes) {
  return platform::text::decode_strict(charset, bytes);
}

std::optional<std::vector<std::uint8_t>> encode_text_strict(platform::text::Charset charset, std::string_view utf8) {
  platform::text::EncodeResult encoded = platform::text::encode(charset, utf8);
  // A character that the set cannot hold would come out as a numeric character reference.
  if (encoded.had_errors) return std::nullopt;
  return std::move(encoded.bytes);
}

}  // namespace quillmere::script
