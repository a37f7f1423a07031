/*
 * Produces the picture a projected sprite is drawn from: one bitmap or a mix of two, taken at a
 * halved size that suits the scale and optionally bent into a wave. The halved copies are kept per
 * sprite in runtime.sprite_effects.source_chains, stamped with the slot revision of their bitmap.
 * render_projected_source builds and reads these chains, while projected_source_call recomputes
 * the part under a rectangle from the bitmaps' current pixels. Both compare the stamp with the
 * slot first, so a chain whose bitmap slot has changed revision is neither used nor patched.
 */
#include "quillmere-app/effects/src/projected_sources.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"

namespace quillmere::app {

namespace {

constexpr std::uint32_t kWaveParameter = 0x60;

ProjectedSource unsupported() { return {ProjectedSource::Kind::Unsupported, {}, 0, 0, 0}; }
ProjectedSource not_needed() { return {ProjectedSource::Kind::NotNeeded, {}, 0, 0, 0}; }

const BitmapSlot* slot_of(const GraphState& graph, std::int32_t bitmap) {
  const auto it = graph.bitmap_slots.find(bitmap);
  return it == graph.bitmap_slots.end() ? nullptr : &it->second;
}

// The wave parameter (value, extra) when it asks for a wave: a period (value >> 16) and an amplitude.
std::optional<std::pair<std::uint32_t, std::uint32_t>> find_wave_parameter(const GraphState& graph,
                                                                           ObjectHandle sprite) {
  const auto object = graph.display_objects.find(sprite);
  if (object == graph.display_objects.end()) return std::nullopt;
  const auto it = object->second.parameters.find(kWaveParameter);
  if (it == object->second.parameters.end()) return std::nullopt;
  const auto value = static_cast<std::uint32_t>(it->second.first);
  const auto extra = static_cast<std::uint32_t>(it->second.second);
  // A period of 0 would have nothing to divide by and an amplitude of 0 would move nothing, so
  // either one counts as no wave. The low 16 bits of the value are the phase.
  if ((value >> 16) == 0 || extra == 0) return std::nullopt;
  return std::pair{value, extra};
}

// Order counts as well as content: the same two bitmaps swapped do not match, since the first
// chain is the one the transition starts from in combine_bitmaps' arguments.
bool chains_name(const std::vector<SourceChain>& chains, const std::vector<std::int32_t>& bitmaps) {
  if (chains.size() != bitmaps.size()) return false;
  for (std::size_t i = 0; i < chains.size(); ++i)
    if (chains[i].bitmap != bitmaps[i]) return false;
  return true;
}

// The chains of the listed bitmaps from their pictures; none when a bitmap has no slot.
std::optional<std::vector<SourceChain>> build_source_chains(const GraphState& graph,
                                                            const std::vector<std::int32_t>& bitmaps,
                                                            const std::vector<image::RgbaImage>& images) {
  // levels[0] is the first halving, so level n lies at index n - 1; the full picture itself is not
  // stored.
  std::vector<SourceChain> chains;
  for (std::size_t i = 0; i < bitmaps.size(); ++i) {
    const BitmapSlot* slot = slot_of(graph, bitmaps[i]);
    if (slot == nullptr) return std::nullopt;
    SourceChain chain{slot->revision, bitmaps[i], {}};
    const image::RgbaImage* current = &images[i];
    // Halving stops once a side is below 2. A 5x3 picture gives 3x2 and then 2x1, unless
    // kMaxSourceLevels ends the chain sooner.
    while (chain.levels.size() < kMaxSourceLevels && current->width >= 2 && current->height >= 2) {
      chain.levels.push_back(halve_image(*current));
      // push_back may move the earlier levels, so the pointer is taken afresh after every
      // addition.
      current = &chain.levels.back();
    }
    chains.push_back(std::move(chain));
  }
  return chains;
}

// The source at the level: its own picture at level 0, else a chain level.
const image::RgbaImage& pick_chain_level(const SourceChain& chain, const image::RgbaImage& image,
                                         std::uint32_t level) {
  return level == 0 ? image : chain.levels[level - 1];
}

// Halves the swing to a whole number. NaN gives 0, and a value outside the 32-bit range gives half
// of the smallest 32-bit integer, since converting such a double directly would be undefined.
std::int64_t wave_shift(double t) {
  if (std::isnan(t)) return 0;
  if (!(t >= -2147483648.0 && t <= 2147483647.0)) return -0x40000000;
  return static_cast<std::int32_t>(t) >> 1;
}

}  // namespace

image::RgbaImage halve_image(const image::RgbaImage& image) {
  // Odd sizes round up, so 5 columns become 3 and the last one averages the single source column
  // left.
  const std::uint32_t w = image.width - image.width / 2, h = image.height - image.height / 2;
  image::RgbaImage out = image::make_rgba_image(w, h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::array<std::uint32_t, 4> sum{};
      std::uint32_t count = 0;
      for (std::uint32_t dy = 0; dy < 2; ++dy) {
        for (std::uint32_t dx = 0; dx < 2; ++dx) {
          const std::uint32_t sx = 2 * x + dx, sy = 2 * y + dy;
          // Pixels beyond the edge are left out of both sum and count, so borders do not darken.
          // The top left pixel of a block lies inside the picture, which keeps the count above 0.
          if (sx >= image.width || sy >= image.height) continue;
          const std::uint8_t* p = image.pixels.data() + (std::size_t{sy} * image.width + sx) * 4;
          for (std::size_t c = 0; c < 4; ++c) sum[c] += p[c];
          ++count;
        }
      }
      std::uint8_t* o = out.pixels.data() + (std::size_t{y} * w + x) * 4;
      for (std::size_t c = 0; c < 4; ++c) o[c] = static_cast<std::uint8_t>(sum[c] / count);
    }
  }
  return out;
}

// Shifts every row sideways by a sine of its index, in a picture widened to hold the swing. The
// amplitude is a 16.16 share of the width: width 100 with 0x4000 swings 12.5 pixels either way and
// gets 26 extra columns.
std::optional<image::RgbaImage> wave_rows(const image::RgbaImage& image, std::int32_t period, std::uint32_t phase,
                                          std::uint32_t amplitude) {
  if (period == 0) return std::nullopt;
  const std::int64_t d = image.width, rows = image.height;
  const std::uint64_t widened = (static_cast<std::uint64_t>(d) * (amplitude + 0x10000u)) & 0xFFFFFFFFu;
  // Rounding up to an even number lets the margin split equally between left and right: 125 - 100
  // + 1 is 26, or 13 on either side.
  const std::int64_t added = ((static_cast<std::int64_t>(widened >> 16) - d + 1) & ~std::int64_t{1});
  const std::int64_t f = d + added;
  // The 32-bit mask above can leave a width of 0 or less, and a large amplitude a huge one; both
  // are turned down before memory is requested.
  if (f <= 0 || rows == 0 || static_cast<std::uint64_t>(f) * static_cast<std::uint64_t>(rows) > kMaxWavedPixels)
    return std::nullopt;
  image::RgbaImage out = image::make_rgba_image(static_cast<std::uint32_t>(f), static_cast<std::uint32_t>(rows));
  const double swing = static_cast<double>((static_cast<std::uint64_t>(amplitude) * static_cast<std::uint64_t>(d)) &
                                           0xFFFFFFFFu);
  const auto source_at = [&](std::int64_t x, std::int64_t y, std::size_t c) -> std::int32_t {
    // Columns outside the source read 0 in every channel, alpha included, so the margins come out
    // transparent.
    if (x < 0 || x >= d) return 0;
    return image.pixels[(static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4 + c];
  };
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::uint32_t step = phase + static_cast<std::uint32_t>(i);
    const double t = std::trunc(swing * std::sin(static_cast<double>(step) * 2.0 * std::numbers::pi / period));
    const std::int64_t u = wave_shift(t);
    // Whole pixels of the shift, with half the margin taken off. At the crest of the example u is
    // 819200 and the margin 851968, which gives -1 after rounding down.
    const std::int64_t j0 = (u - added * 0x8000) >> 16;
    // The remaining fraction in sixteenths. `added` is even, so its half is a whole number of
    // pixels and u alone gives the right fraction: 819200 gives 8, an equal blend of columns x - 1
    // and x.
    const std::int32_t g = static_cast<std::int32_t>((u >> 12) & 15);
    std::uint8_t* line = out.pixels.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(f) * 4;
    for (std::int64_t x = 0; x < f; ++x) {
      for (std::size_t c = 0; c < 4; ++c) {
        const std::int32_t a = source_at(x + j0, i, c), b = source_at(x + j0 + 1, i, c);
        line[static_cast<std::size_t>(x) * 4 + c] = clamp_channel(b + (((a - b) * (16 - g)) >> 4));
      }
    }
  }
  return out;
}

// Each halving of the scale moves one level down the chain, and the bounds belong to the smaller
// side: 0x8001 gives level 0, 0x8000 level 1, 0x3000 level 2.
std::uint32_t projected_source_level(std::uint32_t scale) {
  if (scale == 0) return 4;
  if (scale > 0x8000) return 0;
  if (scale > 0x4000) return 1;
  if (scale > 0x2000) return 2;
  if (scale > 0x1000) return 3;
  return 4;
}

ProjectedSource render_projected_source(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                                        std::int32_t primary, std::int32_t secondary, std::int32_t transition,
                                        std::uint32_t scale, bool mode5) {
  GraphState& graph = runtime.graph;
  auto& table = runtime.sprite_effects.source_chains;
  // A missing slot or a changed revision ends the call before any picture is fetched. The cached
  // entry is left in the table.
  if (const auto cached = table.find(sprite); cached != table.end()) {
    for (const SourceChain& chain : cached->second) {
      const BitmapSlot* slot = slot_of(graph, chain.bitmap);
      if (slot == nullptr || slot->revision != chain.slot_revision) return unsupported();
    }
  }
  const std::int32_t format = bitmap_format_code(graph, primary);
  if (format != 1 && format != 2) return unsupported();
  std::vector<std::int32_t> bitmaps;
  if (primary != -1) bitmaps.push_back(primary);
  if (secondary != -1) bitmaps.push_back(secondary);
  if (bitmaps.empty()) return unsupported();
  const bool both = bitmaps.size() == 2;
  const std::optional<std::pair<std::uint32_t, std::uint32_t>> wave = find_wave_parameter(graph, sprite);

  // At full size without a wave the caller can do without a picture, so this path checks formats
  // and sizes from the registry and fetches no pixels. It requires matching chains, so a sprite's
  // first call takes the long way and builds them.
  if (const auto cached = table.find(sprite);
      scale > 0x8000 && mode5 && !wave && cached != table.end() && chains_name(cached->second, bitmaps)) {
    const std::optional<BitmapImageEntry> first = bitmap_image_entry(graph, bitmaps[0]);
    if (!first) return unsupported();
    if (!both) return not_needed();
    const std::optional<BitmapImageEntry> second = bitmap_image_entry(graph, bitmaps[1]);
    if (!second || bitmap_format_code(graph, bitmaps[1]) != format || second->width != first->width ||
        second->height != first->height)
      return unsupported();
    return not_needed();
  }

  std::vector<image::RgbaImage> images;
  for (const std::int32_t bitmap : bitmaps) {
    std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, bitmap);
    if (!picture) return unsupported();
    images.push_back(std::move(*picture));
  }
  if (both && (bitmap_format_code(graph, bitmaps[1]) != format || images[0].width != images[1].width ||
               images[0].height != images[1].height))
    return unsupported();

  // Chains made for other bitmaps, or for the same ones in another order, are dropped so that the
  // lookup below rebuilds them.
  if (const auto cached = table.find(sprite); cached != table.end() && !chains_name(cached->second, bitmaps))
    table.erase(cached);
  auto chains = table.find(sprite);
  if (chains == table.end()) {
    std::optional<std::vector<SourceChain>> built = build_source_chains(graph, bitmaps, images);
    if (!built) return unsupported();
    chains = table.insert_or_assign(sprite, std::move(*built)).first;
  }
  const std::vector<SourceChain>& list = chains->second;
  // Small pictures have short chains, so the wanted level is cut to what exists: a 2x2 picture
  // offers level 1 at most.
  const auto level = std::min<std::uint32_t>(projected_source_level(scale),
                                             static_cast<std::uint32_t>(list[0].levels.size()));
  // Level 0 moves the first picture out, so images[0] must not be read afterwards; images[1] is
  // still whole for the mix.
  image::RgbaImage picture = level == 0 ? std::move(images[0]) : list[0].levels[level - 1];
  if (both) {
    if (list[1].levels.size() < level) return unsupported();
    std::optional<image::RgbaImage> mixed = combine_bitmaps(picture, pick_chain_level(list[1], images[1], level),
                                                            static_cast<std::uint32_t>(format), transition);
    if (!mixed) return unsupported();
    picture = std::move(*mixed);
  }
  // Format 1 gets full alpha before the wave. Done after it, the transparent margins that
  // wave_rows adds would turn opaque.
  if (format == 1)
    for (std::size_t i = 3; i < picture.pixels.size(); i += 4) picture.pixels[i] = 255;

  ProjectedSource out{ProjectedSource::Kind::Image, {}, level, 0, 0};
  if (wave) {
    // Period and phase count rows and shrink with the level, while the amplitude is relative to
    // the width and needs no change. A period of 3 at level 2 becomes 0, which wave_rows refuses.
    const auto period = static_cast<std::int32_t>((wave->first >> 16) >> level);
    std::optional<image::RgbaImage> waved = wave_rows(picture, period, (wave->first & 0xFFFF) >> level, wave->second);
    if (!waved) return unsupported();
    // Half the added width in 16.16: 26 extra columns give 26 << 15 = 851968, or 13 pixels.
    out.x_offset = static_cast<std::int32_t>(((waved->width - picture.width) & ~1u) << 15);
    out.waved = 1;
    picture = std::move(*waved);
  }
  out.image = std::move(picture);
  return out;
}

// Recomputes the cached levels under a rectangle of the full-size bitmap, each from the level
// above it, and leaves the rest of every level as it was. A sprite without chains needs nothing.
void projected_source_call(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                           std::array<std::int32_t, 4> rectangle) {
  auto& table = runtime.sprite_effects.source_chains;
  // The entry is out of the table while bitmap_image works on the runtime, and goes back at the
  // end without copying its levels.
  auto node = table.extract(sprite);
  if (node.empty()) return;
  const auto [x, y, width, height] = rectangle;
  for (SourceChain& chain : node.mapped()) {
    const BitmapSlot* slot = slot_of(runtime.graph, chain.bitmap);
    if (slot == nullptr || slot->revision != chain.slot_revision) continue;
    std::optional<image::RgbaImage> current = bitmap_image(runtime, neighbours, chain.bitmap);
    if (!current) continue;
    // Both corners are inclusive, hence the - 1; 64-bit values keep the sums from overflowing.
    std::int64_t x0 = x, x1 = std::int64_t{x} + width - 1, y0 = y, y1 = std::int64_t{y} + height - 1;
    const image::RgbaImage* cur = &*current;
    for (image::RgbaImage& level : chain.levels) {
      // A rectangle of one row or column is widened by one so that its halving covers a whole pixel.
      if (y1 - y0 < 1) {
        // At the top edge the range grows downwards, elsewhere upwards: row 0 becomes 0..1 and row
        // 5 becomes 4..5.
        if (y0 < 1) ++y1;
        else --y0;
      }
      if (x1 - x0 < 1) {
        if (x0 < 1) ++x1;
        else --x0;
      }
      const image::RgbaImage halved = halve_image(*cur);
      // Halving both corners gives the pixels of the next level that the rectangle touches:
      // columns 10..13 become 5..6, then 2..3, then 1..1.
      y0 >>= 1, y1 >>= 1, x0 >>= 1, x1 >>= 1;
      // The stored level and the fresh halving may differ in size, so the copy stays within both.
      const std::int64_t last_row = std::min<std::int64_t>({y1, std::int64_t{level.height} - 1, std::int64_t{halved.height} - 1});
      const std::int64_t last_col = std::min<std::int64_t>({x1, std::int64_t{level.width} - 1, std::int64_t{halved.width} - 1});
      for (std::int64_t row = std::max<std::int64_t>(0, y0); row <= last_row; ++row) {
        const std::int64_t first_col = std::max<std::int64_t>(0, x0);
        // A rectangle that misses the level sideways has no columns, and the copy length below
        // would be zero or negative.
        if (first_col > last_col) break;
        const auto from = halved.pixels.begin() + (row * halved.width + first_col) * 4;
        std::copy(from, from + (last_col - first_col + 1) * 4,
                  level.pixels.begin() + (row * level.width + first_col) * 4);
      }
      // The next level is halved from this one after its update, so the change travels down the
      // chain; the levels have to be handled from large to small.
      cur = &level;
    }
  }
  table.insert(std::move(node));
}

}  // namespace quillmere::app
