// The input is a charset choice (first byte) and the bytes to decode; the text decoded is encoded back.

#include "fuzz/fuzz_target.hpp"
#include "platform/text/charset.hpp"

using namespace quillmere::platform::text;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.empty()) return 0;
  const auto charset = static_cast<Charset>(bytes[0] % 8);
  const auto text = bytes.subspan(1);
  const DecodeResult decoded = decode(charset, text);
  (void)decode_strict(charset, text);
  (void)encode(charset, decoded.text);
  return 0;
}
