/*
 * Keeps the vector and displacement maps that GraphState stores by bitmap number, and draws
 * pictures through them. The calls that take a GraphState create, drop, clone, clear or copy maps,
 * and raise effect_map_generation before they touch a store. The two drawing functions read the
 * maps as constants and build a new picture: for an output pixel they turn its cell into a shift
 * and sample the source there, by nearest pixel or bilinearly. read_vector_map_cells cuts a scaled
 * window of samples out of a wave table. These readers return nullopt when the request cannot be
 * met.
 */
#include "quillmere-app/effects/src/effect_maps.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/log/log.hpp"
#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kEffectMapsTarget = "quillmere_app::effects::effect_maps";

// Called ahead of the lookups, so the count goes up even when a call finds no map to change.
void raise_revision(GraphState& graph) { ++graph.effect_map_generation; }

// A zeroed map of the size, or none (and a warning) for a size past the bitmap limits. Its cells are
// fresh memory cleared in the calling step, work as the pixels put beside them are: charged to the pass
// by their bytes, so a loop of creates yields by what it touches rather than by its pixels alone.
template <typename Map>
void create_map(ImageStore& store, std::map<std::int32_t, Map>& maps, std::string_view kind, std::int32_t number,
                std::uint32_t width, std::uint32_t height) {
  // The old map goes first, so a refused size leaves the number with no map of this kind rather
  // than the previous one.
  maps.erase(number);
  if (auto size = check_bitmap_size(width, height); !size) {
    QM_WARN(kEffectMapsTarget, "no {} for bitmap {}: {}", kind, number, size.error());
    return;
  }
  Map map;
  map.width = static_cast<std::int32_t>(width);
  map.height = static_cast<std::int32_t>(height);
  // The width is widened before the multiplication, and resize zeroes the new cells.
  map.cells.resize(std::size_t{width} * height);
  map.charge = store.budget.charge(map.cells.size() * sizeof(map.cells[0]));
  store.work_bytes += map.cells.size() * sizeof(map.cells[0]) * kEffectMapCellWorkPerByte;
  maps.insert_or_assign(number, std::move(map));
}

// Makes the destination mirror the source: if the source has no map of this kind, the destination
// loses its own.
template <typename Map>
void clone_map(std::map<std::int32_t, Map>& maps, std::int32_t destination, std::int32_t source) {
  const auto from = maps.find(source);
  if (from == maps.end()) {
    maps.erase(destination);
    return;
  }
  if (destination == source) return;
  Map copy = from->second;
  maps.insert_or_assign(destination, std::move(copy));
}

// Resets the cells but keeps the map and its size; a number without a map stays without one.
template <typename Map>
void zero_map(std::map<std::int32_t, Map>& maps, std::int32_t number) {
  const auto it = maps.find(number);
  if (it == maps.end()) return;
  std::fill(it->second.cells.begin(), it->second.cells.end(), typename decltype(it->second.cells)::value_type{});
}

// Source cell (k, i) to destination (x + k, y + i), clipped to the destination; false when either number
// lacks a map of the kind.
template <typename Map>
bool copy_map_block(std::map<std::int32_t, Map>& maps, std::int32_t destination, std::int32_t source, std::int32_t x,
                    std::int32_t y) {
  const auto from = maps.find(source);
  const auto to = maps.find(destination);
  if (from == maps.end() || to == maps.end()) return false;
  // Onto itself the copy reads the cells as they were before it; another map is read in place.
  Map own_copy;
  if (destination == source) own_copy = from->second;
  const Map& snapshot = destination == source ? own_copy : from->second;
  Map& target = to->second;
  // The source columns k with 0 <= x + k < target width, and rows likewise, in 64 bits.
  const std::int64_t k_begin = std::max<std::int64_t>(0, -std::int64_t{x});
  // With x -3, a source 10 wide and a target 5 wide, k runs from 3 up to min(10, 5 + 3) = 8, so
  // source columns 3..7 land in target columns 0..4.
  const std::int64_t k_end = std::min<std::int64_t>(snapshot.width, std::int64_t{target.width} - x);
  const std::int64_t i_begin = std::max<std::int64_t>(0, -std::int64_t{y});
  const std::int64_t i_end = std::min<std::int64_t>(snapshot.height, std::int64_t{target.height} - y);
  for (std::int64_t i = i_begin; i < i_end; ++i) {
    // A block that lies beside the target has no columns left, and a negative count must not reach
    // std::copy. The result is still true, since both maps exist.
    if (k_begin >= k_end) break;
    const auto from_row = snapshot.cells.begin() + static_cast<std::ptrdiff_t>(i * snapshot.width + k_begin);
    const auto to_row = target.cells.begin() + static_cast<std::ptrdiff_t>((y + i) * target.width + x + k_begin);
    std::copy(from_row, from_row + static_cast<std::ptrdiff_t>(k_end - k_begin), to_row);
  }
  return true;
}

// The pixel at linear index `index` of the source: wrapped into the picture, or none outside it.
const std::uint8_t* linear_pixel(const image::RgbaImage& source, std::int64_t index, std::int64_t total, bool wrap) {
  // Needs a total above 0, which apply_vector_map ensures by refusing an empty source. The
  // remainder keeps the sign, so for 100 pixels index -1 stays -1 and then becomes 99.
  if (wrap) {
    index %= total;
    if (index < 0) index += total;
  } else if (index < 0 || index >= total) {
    return nullptr;
  }
  return source.pixels.data() + static_cast<std::size_t>(index) * 4;
}

// Tests column and row separately, unlike linear_pixel, where a column past the right edge runs on
// into the next row.
const std::uint8_t* source_pixel(const image::RgbaImage& source, std::int64_t x, std::int64_t y) {
  if (x < 0 || y < 0 || x >= source.width || y >= source.height) return nullptr;
  return source.pixels.data() + (static_cast<std::size_t>(y) * source.width + static_cast<std::size_t>(x)) * 4;
}

// The displacement of one output pixel in the warp's unit (1/8 pixel bilinear, whole pixels nearest).
struct Displacement {
  std::int32_t x = 0, y = 0;
};

// Turns cells in 1/16 pixel into 1/8 pixel. Without a second cell the amount scales the first,
// from no shift at 0 to the full shift at 256; with one it blends from the first at 0 to the
// second at 256.
Displacement bilinear_displacement(DisplacementCell first, const DisplacementCell* second, std::uint32_t amount) {
  const std::int32_t d = static_cast<std::int32_t>(amount) * 128;
  // A value of 64 at amount 128 gives 64 * 16384 >> 16 = 16, two pixels. The product fits 32 bits
  // for amounts up to 256, the limit warp_with_displacement_maps enforces.
  const auto one = [&](std::int32_t v1) { return amount == 256 ? v1 >> 1 : (v1 * d) >> 16; };
  const auto mixed = [&](std::int32_t v1, std::int32_t v2) {
    if (amount == 256) return v2 >> 1;
    if (amount == 0) return v1 >> 1;
    // The mask leaves a 16-bit pattern without its sign and the cast of the difference restores
    // it: for v1 -2 and v2 2, 2 - 65534 becomes 4. With v1 32, v2 96 and amount 64 the result is
    // 16 + 8 = 24.
    return (v1 >> 1) + ((static_cast<std::int16_t>(v2 - (v1 & 0xFFFE)) * d) >> 16);
  };
  if (!second) return {one(first.dx), one(first.dy)};
  return {mixed(first.dx, second->dx), mixed(first.dy, second->dy)};
}

Displacement nearest_displacement(DisplacementCell first, const DisplacementCell* second, std::uint32_t amount) {
  const auto a = static_cast<std::int32_t>(amount);
  // A whole pixel is 1 << 17 at this scale and 0x10000 is the half that rounds: 24 sixteenths at
  // amount 256 give 262144 >> 17 = 2.
  const auto one = [&](std::int32_t v1) { return (v1 * a * 32 + 0x10000) >> 17; };
  const auto mixed = [&](std::int32_t v1, std::int32_t v2) {
    // The sum is in quarter pixels, with 2 as the rounding half. For v1 16, v2 48 and amount 128
    // it is 4 + 4 + 2 = 10, and 10 >> 2 gives 2 pixels.
    const std::int32_t sum = ((static_cast<std::int16_t>(v2 - (v1 & 0xFFFC)) * a * 64) >> 16) + (v1 >> 2) + 2;
    return static_cast<std::int32_t>(static_cast<std::int16_t>(sum)) >> 2;
  };
  if (!second) return {one(first.dx), one(first.dy)};
  return {mixed(first.dx, second->dx), mixed(first.dy, second->dy)};
}

}  // namespace

void create_vector_map(GraphState& graph, std::int32_t number, std::uint32_t width, std::uint32_t height) {
  raise_revision(graph);
  create_map(graph.images, graph.vector_maps, "vector map", number, width, height);
}

void create_displacement_map(GraphState& graph, std::int32_t number, std::uint32_t width, std::uint32_t height) {
  raise_revision(graph);
  create_map(graph.images, graph.displacement_maps, "displacement map", number, width, height);
}

void drop_bitmap_side_records(GraphState& graph, std::int32_t number) {
  raise_revision(graph);
  graph.vector_maps.erase(number);
  graph.displacement_maps.erase(number);
}

void clone_bitmap_side_records(GraphState& graph, std::int32_t destination, std::int32_t source) {
  raise_revision(graph);
  clone_map(graph.vector_maps, destination, source);
  clone_map(graph.displacement_maps, destination, source);
}

// Zeroes both kinds of map under the number, not just the vector map.
void clear_vector_map(GraphState& graph, std::int32_t number) {
  raise_revision(graph);
  zero_map(graph.vector_maps, number);
  zero_map(graph.displacement_maps, number);
}

bool copy_vector_map_block(GraphState& graph, std::int32_t destination, std::int32_t source, std::int32_t x,
                           std::int32_t y) {
  raise_revision(graph);
  // Both copies run before their results are joined; inside one || expression a successful first
  // copy would skip the second.
  const bool vectors = copy_map_block(graph.vector_maps, destination, source, x, y);
  const bool displacements = copy_map_block(graph.displacement_maps, destination, source, x, y);
  return displacements || vectors;
}

// The cell's direction times the weight its phase selects is the shift of the sample, counted from
// offset + (x, y). The output is no larger than the map or the requested size.
std::optional<image::RgbaImage> apply_vector_map(const std::map<std::int32_t, VectorMap>& maps, std::int32_t number,
                                                 const image::RgbaImage& source, std::span<const std::int16_t> weights,
                                                 MapOffset offset, MapSize size, bool wrap, bool bilinear) {
  const auto found = maps.find(number);
  if (found == maps.end() || source.width == 0 || source.height == 0) return std::nullopt;
  const VectorMap& map = found->second;
  const auto width = std::min<std::uint32_t>(static_cast<std::uint32_t>(map.width), size.width);
  const auto height = std::min<std::uint32_t>(static_cast<std::uint32_t>(map.height), size.height);
  image::RgbaImage out = image::make_rgba_image(width, height);
  const std::int64_t sw = source.width;
  const std::int64_t total = sw * source.height;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Cell rows are map.width apart even when the output is narrower, while output rows are width
    // pixels apart.
    const VectorMapCell* cells = map.cells.data() + std::size_t{y} * static_cast<std::size_t>(map.width);
    std::uint8_t* row = out.pixels.data() + std::size_t{y} * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      const VectorMapCell cell = cells[x];
      // A phase past the end of the weights means no shift.
      const std::int32_t weight = cell.phase < weights.size() ? weights[cell.phase] : 0;
      // Two 16-bit factors fit a 32-bit product, read as 16.16 pixels: 32767 * 512 = 16776704 is
      // 255 whole pixels and 15 sixteenths.
      const std::int32_t px = cell.vx * weight;
      const std::int32_t py = cell.vy * weight;
      const std::int64_t sx = std::int64_t{offset.x} + x + (px >> 16);
      const std::int64_t sy = std::int64_t{offset.y} + y + (py >> 16);
      // As a linear index, a sample past the left or right edge continues in the neighbouring row;
      // linear_pixel checks just the two ends of the picture.
      const std::int64_t n = sy * sw + sx;
      std::uint8_t* out_pixel = row + std::size_t{x} * 4;
      if (!bilinear) {
        if (const std::uint8_t* p = linear_pixel(source, n, total, wrap)) std::memcpy(out_pixel, p, 4);
        continue;
      }
      // The weight of the left pixel, from 16 for a whole shift, where the right one does not
      // count, down to 1. Right shifts round down, so the fraction also fits the whole part taken
      // above for negative shifts.
      const std::int32_t fx = 16 - ((px >> 12) & 15);
      const std::int32_t fy = 16 - ((py >> 12) & 15);
      const std::uint8_t* a = linear_pixel(source, n, total, wrap);
      const std::uint8_t* b = linear_pixel(source, n + 1, total, wrap);
      const std::uint8_t* c = linear_pixel(source, n + sw, total, wrap);
      const std::uint8_t* d = linear_pixel(source, n + sw + 1, total, wrap);
      for (int ch = 0; ch < 4; ++ch) {
        // A neighbour outside the picture counts as 0 in all four channels, so without wrapping
        // the blend fades out at the picture's ends.
        const std::int32_t va = a ? a[ch] : 0, vb = b ? b[ch] : 0, vc = c ? c[ch] : 0, vd = d ? d[ch] : 0;
        const std::int32_t top = vb + (((va - vb) * fx) >> 4);
        const std::int32_t bottom = vd + (((vc - vd) * fx) >> 4);
        out_pixel[ch] = clamp_channel(bottom + (((top - bottom) * fy) >> 4));
      }
    }
  }
  return out;
}

std::optional<image::RgbaImage> warp_with_displacement_maps(const std::map<std::int32_t, DisplacementMap>& maps,
                                                            const image::RgbaImage& source, MapSize size,
                                                            std::int32_t map1, std::optional<std::int32_t> map2,
                                                            std::uint32_t amount, bool bilinear) {
  if (amount > 256) return std::nullopt;
  const auto first = maps.find(map1);
  if (first == maps.end()) return std::nullopt;
  const DisplacementMap* second = nullptr;
  if (map2) {
    const auto it = maps.find(*map2);
    // A second map that is named but absent fails the call; one that is too small instead leaves
    // the uncovered pixels to the first map, scaled by the amount.
    if (it == maps.end()) return std::nullopt;
    second = &it->second;
  }
  // Has to come before last_index, where size.width - 1 and size.height - 1 would wrap for 0.
  if (size.width == 0 || size.height == 0) return image::RgbaImage{size.width, size.height, {}};
  // The output is a picture like any bitmap's; a size past the bitmap limits is not attempted.
  if (!check_bitmap_size(size.width, size.height)) return std::nullopt;
  const DisplacementMap& one = first->second;
  // Every output pixel needs its map1 cell; the last pixel needs the last one.
  const std::int64_t last_index = std::int64_t{size.height - 1} * one.width + (size.width - 1);
  // The test bounds the linear index, not the width. On a map 10 wide with 100 cells, 12 x 9
  // pixels pass with 8 * 10 + 11 = 91, and output columns 10 and 11 take cells of the map's next
  // row.
  if (one.width < 0 || last_index >= static_cast<std::int64_t>(one.cells.size())) return std::nullopt;
  image::RgbaImage out = image::make_rgba_image(size.width, size.height);
  for (std::uint32_t y = 0; y < size.height; ++y) {
    const DisplacementCell* cells1 = one.cells.data() + std::size_t{y} * static_cast<std::size_t>(one.width);
    std::uint8_t* row = out.pixels.data() + std::size_t{y} * size.width * 4;
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const DisplacementCell* cell2 = nullptr;
      if (second && second->width >= 0) {
        const std::int64_t index = std::int64_t{y} * second->width + x;
        if (index < static_cast<std::int64_t>(second->cells.size()))
          cell2 = second->cells.data() + static_cast<std::size_t>(index);
      }
      std::uint8_t* out_pixel = row + std::size_t{x} * 4;
      if (bilinear) {
        // The whole part is shifted down and the mask keeps the eighths above it: -3 becomes -1
        // and 5 eighths.
        const Displacement e = bilinear_displacement(cells1[x], cell2, amount);
        const std::uint32_t packed = sample_bilinear(
            source, static_cast<std::int32_t>(x) + (e.x >> 3), static_cast<std::int32_t>(y) + (e.y >> 3),
            static_cast<std::uint32_t>(e.x & 7), static_cast<std::uint32_t>(e.y & 7), 8);
        for (int ch = 0; ch < 4; ++ch) out_pixel[ch] = static_cast<std::uint8_t>(packed >> (8 * ch));
      } else {
        const Displacement e = nearest_displacement(cells1[x], cell2, amount);
        if (const std::uint8_t* p = source_pixel(source, std::int64_t{x} + e.x, std::int64_t{y} + e.y))
          std::memcpy(out_pixel, p, 4);
      }
    }
  }
  return out;
}

std::optional<std::vector<std::int16_t>> read_vector_map_cells(const std::map<std::int32_t, WaveTable>& tables,
                                                               std::int32_t slot, std::int32_t count,
                                                               std::int32_t phase, std::uint32_t amplitude) {
  const auto found = tables.find(slot);
  if (found == tables.end() || count < 1) return std::nullopt;
  const WaveTable& table = found->second;
  // A phase step is four samples. For a phase of 0 or below this is already a start of 0 or more
  // and is used as it is.
  const std::int64_t back = -4 * std::int64_t{phase};
  std::int64_t start = back;
  if (phase > 0) {
    // A table the wave calls wrote never has period 0; one that has cannot place a window.
    if (table.block_length == 0 ||
        table.block_length > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return std::nullopt;
    const auto period = static_cast<std::int64_t>(table.block_length);
    // The remainder of the negative back lies between 1 - period and 0, so start lies in
    // 1..period. With period 100, phase 30 gives -20 + 100 = 80 and phase 25 gives 100, not 0.
    start = back % period + period;
  }
  const std::int64_t length = 4 * std::int64_t{count};
  // The window does not wrap around the table: one that runs past the samples is refused as a
  // whole.
  if (start + length > static_cast<std::int64_t>(table.samples.size())) return std::nullopt;
  std::vector<std::int16_t> values(static_cast<std::size_t>(length));
  for (std::int64_t i = 0; i < length; ++i) {
    const auto sample = static_cast<std::int16_t>(table.samples[static_cast<std::size_t>(start + i)] & 0xFFFF);
    // The amplitude is in 1/256: 256 keeps the sample and 128 turns 1000 into 500. The product is
    // formed in 64 bits and the result cut to its low 16.
    values[static_cast<std::size_t>(i)] = static_cast<std::int16_t>((std::int64_t{sample} * amplitude) >> 8);
  }
  return values;
}

}  // namespace quillmere::app
