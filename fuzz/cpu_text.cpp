// The input is a text a script draws into a bitmap on the CPU: its first four bytes choose the size,
// the width and pitch percent, the picture's width and the kinsoku, indent and spacing settings; the
// rest is the marked-up text, parsed and laid out with the estimates and again with fixed advances.

#include <optional>
#include <string>

#include "fuzz/fuzz_target.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/state/src/ruby_registry.hpp"
#include "quillmere-app/text/src/cpu_text_layout.hpp"
#include "quillmere-app/text/src/text_markup.hpp"

namespace {

namespace app = quillmere::app;

// Every advance the size, as a font of full-width glyphs would give.
class FullWidthMetrics final : public app::CpuTextMetrics {
public:
  std::optional<float> glyph_advance(char32_t, float size) override { return size; }
  quillmere::render::ShapedLine shape_line(std::u32string_view line, bool rtl) override {
    return quillmere::render::shape_text_clusters(line, 0, rtl);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  if (size < 4) return 0;
  app::RubyRegistry registry;
  const std::string text(reinterpret_cast<const char*>(data) + 4, size - 4);
  const app::StyledText styled = app::parse_text_markup(text, registry, true, 0x123456);
  const std::u32string chars = quillmere::platform::text::decode_utf8(styled.text);
  app::CpuTextLayoutRequest request;
  request.chars = chars;
  request.size = static_cast<float>(data[0] % 64);
  request.width_percent = static_cast<float>(data[1] % 8) * 25;
  request.pitch_percent = static_cast<std::int8_t>(data[1]) * 4;
  request.image_width = std::uint32_t{data[2]} * 4;
  request.image_height = std::uint32_t{data[0]};
  request.kinsoku = (data[3] & 1) != 0;
  request.hanging_indent = (data[3] & 2) != 0;
  request.spacing = static_cast<std::int8_t>(data[3]) >> 2;
  request.margin = data[2] % 16;
  request.x = data[3] & 4 ? 0 : data[2] % 32;
  app::SessionTextMetrics estimates;  // no CPU font here: the estimates stay
  (void)app::layout_cpu_text(request, estimates);
  FullWidthMetrics full_width;
  (void)app::layout_cpu_text(request, full_width);
  return 0;
}
