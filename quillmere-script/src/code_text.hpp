#pragma once
// Strict text conversion for texts embedded in program code: a text either decodes completely or is
// not a text. One place, so the decoder and the assembler agree on the character sets.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text/charset.hpp"

namespace quillmere::script {

// Nothing when any sequence is malformed or unmapped. No byte-order-mark sniffing.
[[nodiscard]] std::optional<std::string> decode_text_strict(platform::text::Charset charset,
                                                            std::span<const std::uint8_t> bytes);

// Nothing when the text holds a character the character set cannot represent. No byte-order mark.
[[nodiscard]] std::optional<std::vector<std::uint8_t>> encode_text_strict(platform::text::Charset charset,
                                                                          std::string_view utf8);

}  // namespace quillmere::script
