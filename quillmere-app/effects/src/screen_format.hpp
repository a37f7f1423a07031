#pragma once
// The format the effects compose the screen in: the format code recorded for bitmap 3790
// (`kQuadFormatReference`), the screen's format reference, or 1 (opaque) when that bitmap has no recorded
// format. Effect pictures made for a format-1 screen are made opaque. (`bitmap_format_code` answers 2 for
// a number without a format; the screen's reference differs on purpose.) Engine thread only.

#include <cstdint>

#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

[[nodiscard]] inline std::uint32_t screen_format_reference(const GraphState& graph) {
  const auto it = graph.bitmap_formats.find(kQuadFormatReference);
  return it == graph.bitmap_formats.end() ? 1u : static_cast<std::uint32_t>(it->second);
}

}  // namespace quillmere::app
