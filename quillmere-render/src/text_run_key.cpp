/*
 * Flattens a text run into the key its texture is cached under, turning each float into its bit
 * pattern and each span colour into one packed integer, so that two runs compare field by field
 * without float comparison.
 */
#include "quillmere-render/src/text_run_key.hpp"

namespace quillmere::render {

namespace {

std::uint32_t bits(float value) { return std::bit_cast<std::uint32_t>(value); }

std::optional<std::uint32_t> bits(const std::optional<float>& value) {
  if (!value) return std::nullopt;
  return bits(*value);
}

}  // namespace

TextRunKey make_text_run_key(const TextRun& run) {
  TextRunKey key;
  key.text = run.text;
  key.size = bits(run.size);
  key.line_height = bits(run.line_height);
  key.box_width = bits(run.box_width);
  for (std::size_t i = 0; i < 4; ++i) key.color[i] = bits(run.color[i]);
  key.spans.reserve(run.spans.size());
  for (const TextRunSpan& s : run.spans) {
    TextRunKeySpan k{s.start, s.end, std::nullopt, s.bold, s.italic};
    // Red takes the high byte: {255, 128, 0} packs to 0xFF8000. A span without a colour stays
    // nullopt, which differs from black, 0.
    if (s.color) k.color = std::uint32_t{(*s.color)[0]} << 16 | std::uint32_t{(*s.color)[1]} << 8 | (*s.color)[2];
    key.spans.push_back(k);
  }
  if (run.outline)
    key.outline = TextRunKeyOutline{run.outline->radius_x, run.outline->radius_y, run.outline->color,
                                    run.outline->strength};
  return key;
}

}  // namespace quillmere::render
