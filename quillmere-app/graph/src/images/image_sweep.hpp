#pragma once
// Keeping the image store from growing for the whole session, and the unblend images.
//
// Every tenth frame tick the sweep drops the stored pictures nothing uses any more: not shown by a bitmap
// slot, a cached layer image, a held layer image or the draw list, and allowed by the sweep filter. Plain
// archive pictures go to the evicted-image queue (at most 16 MiB of pixels, oldest dropped first), so a
// reload needs no decoding; derived pictures ('#' in the key) and runtime pictures are dropped for good.
// Engine thread only.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::uint64_t kEvictedImageBudget = 16u << 20;  // pixel bytes
inline constexpr std::int32_t kSweepInterval = 10;               // frame ticks
inline constexpr std::string_view kImageFamiliesLogTarget = "quillmere_app::image_families";

// One frame tick's share: sweeps on the first call and then on every tenth. The draw list's pictures
// are those of the resolved draw list (`build_draw_list`); the input routing's sweep filter chooses.
void sweep_archive_images(RuntimeState& runtime, const GraphNeighbours& neighbours);
// Before a movie opens: sweeps at once (restarting the count), empties the evicted-image queue and the
// drawing-surface cache.
void trim_image_caches_for_movie(RuntimeState& runtime, const GraphNeighbours& neighbours);

// The family of an image key for the statistics: "runtime:..." up to its first digit, else the text up
// to the first ':' then '#' then the text after the first '#' up to the next ':'.
[[nodiscard]] std::string image_family(std::string_view key);

// "{key}#unblend:{colour as at least six lower-case hex digits}".
[[nodiscard]] std::string unblend_image_key(std::string_view key, std::uint32_t colour);
// Un-blends the bitmap's semi-transparent pixels from the runtime's unblend colour into a derived picture
// the bitmap then shows. Only format-2 bitmaps whose picture is stored are touched; colour 0 is off.
void apply_unblend_color(RuntimeState& runtime, BitmapNumber number);

}  // namespace quillmere::app
