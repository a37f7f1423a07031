// The input is one user-folder file as a host hands it to the save report, after one byte that picks
// the request: bits 0-1 the file name (a bare slot, a slot under UserData, the global data file, a user
// data file), bits 2-3 the encoding (automatic, Shift_JIS, GBK, automatic again), bits 4-7 the size of
// the output buffer (cut reports end on a character boundary). The title is also fitted to a font that
// has every other character.

#include <string>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-hexaplume/src/android_plugin/save_file_report.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace {

using namespace quillmere::hexaplume::plugin;

class EveryOtherGlyph final : public quillmere::render::testing::GlyphOnlyFont {
public:
  quillmere::render::GlyphId glyph_id(char32_t c) const override {
    return c % 2 == 0 && c <= 0xFFFF ? static_cast<quillmere::render::GlyphId>(c) : 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  if (size == 0) return 0;
  const std::uint8_t options = data[0];
  const std::span<const std::uint8_t> file = quillmere::fuzz::input(data + 1, size - 1);

  static constexpr const char* kNames[] = {"Save001.sud", "UserData\\\\Save12.SUD", "MVK.gdb", "UserData/a/b.dat"};
  static constexpr const char* kEncodings[] = {"auto", "shift_jis", "gbk", ""};
  const std::string request = std::string("{\"file_name\":\"") + kNames[options & 3] + "\",\"encoding\":\"" +
                              kEncodings[(options >> 2) & 3] + "\"}";
  std::vector<char> dst(std::size_t{1} << (options >> 4));
  const std::int32_t result = plugin_inspect_saves(file.data(), file.size(), request.c_str(), dst.data(), dst.size());
  if (result <= 0) __builtin_trap();  // a buffer was given: the report is always produced

  for (const ExcerptEncoding encoding : {ExcerptEncoding::ShiftJis, ExcerptEncoding::Gbk})
    if (const std::optional<std::string> excerpt = decode_save_excerpt(file, encoding))
      (void)fit_halfwidth_katakana(*excerpt, EveryOtherGlyph());
  return 0;
}
