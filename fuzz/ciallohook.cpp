// The input is a CialloHook.ini file found in a subfolder: decoded and parsed.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const std::string text = quillmere::app::decode_config_text(quillmere::fuzz::input(data, size));
  (void)quillmere::app::parse_ciallohook_ini("tl", "tl/CialloHook.ini", text);
  return 0;
}
