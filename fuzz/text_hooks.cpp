// The input serves as every file a translation patch may carry (sjis_ext.bin, uif_config.json, the
// CnJpMap file and the hook font), under their caps, in a folder with font_settings.txt and two fonts.

#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/text_hook_settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  const auto read = [&](std::string_view, std::uint64_t cap) -> std::optional<quillmere::app::Bytes> {
    if (bytes.size() > cap) return std::nullopt;
    return quillmere::app::Bytes(bytes.begin(), bytes.end());
  };
  static const std::vector<std::string> names = {"font_settings.txt", "uif_config.json", "a.ttf", "b.otf"};
  quillmere::app::CialloHookConfig config{"CialloHook.ini", {"patch"}, "map.json", std::nullopt, true};
  (void)quillmere::app::load_text_hook_settings(read, names, &config);
  (void)quillmere::app::load_text_hook_settings(read, names, nullptr);
  return 0;
}
