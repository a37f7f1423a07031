/*
 * Works on whole bitmaps addressed by number: it blits, flips, clones, halves, fits, captures the
 * scene, derives hit masks, applies tone curves and gathers pixel statistics. A number leads
 * through its slot to a key, and the key to a picture in the graph's image store; sizes, formats
 * and window records are kept in separate maps under the same number. An operation that produces a
 * bitmap reads its source, builds the new picture aside and only then replaces the destination's
 * picture and records. References into the image store must therefore be finished with before the
 * result is stored.
 */
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kBitmapOpsTarget = "quillmere_app::graph::bitmap_ops";

// The destination picture of a blit, taken out of the store when the destination owns it and the source
// is another picture (then the result replaces it without a copy).
std::expected<image::RgbaImage, BitmapOpCode> blit_destination(GraphState& graph, BitmapNumber destination,
                                                                const image::RgbaImage& source, std::string_view key,
                                                                std::string_view source_key, std::int32_t x,
                                                                std::int32_t y) {
  if (const auto entry = bitmap_image_entry(graph, destination)) {
    // Taking the node out leaves the destination's slot naming a key without a picture until
    // blit_bitmap stores the result, so nothing between the two may return early. A source under
    // the same key must stay in the store, because the caller still reads it by reference; that
    // case takes the copy below.
    if (entry->key == key && key != source_key) {
      auto node = graph.images.images.extract(graph.images.images.find(key));
      return std::move(node.mapped());
    }
    // A picture under another key is copied and left in place, since the result will go under the
    // destination's own key.
    return graph.images.images.find(entry->key)->second;
  }
  std::int64_t width = 0;
  std::int64_t height = 0;
  if (const auto record = graph.windows.find(destination); record != graph.windows.end()) {
    width = record_side(record->second.width);
    height = record_side(record->second.height);
  } else {
    // Wide enough to hold the source at a positive offset.
    width = std::max<std::int64_t>(1, std::int64_t{source.width} + (x >= 1 ? x : 0));
    // A source 100 wide at x = 20 gives a width of 120; at x = -20 it stays 100. The lower bound
    // of 1 keeps an empty source from giving an empty canvas.
    height = std::max<std::int64_t>(1, std::int64_t{source.height} + (y >= 1 ? y : 0));
  }
  // The sides are still 64-bit here, so the limit is checked before the casts below could cut
  // them.
  if (!check_bitmap_size(width, height)) return std::unexpected(BitmapOpCode::InvalidDestination);
  return image::make_rgba_image(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));
}

// Swaps pixels from both ends of each row towards the middle; the centre column of an odd width
// stays. For width 0 the start value of b wraps, and the width test keeps the loop from running.
void mirror_rows(image::RgbaImage& picture) {
  const std::size_t width = picture.width;
  for (std::size_t j = 0; j < picture.height; ++j) {
    std::uint8_t* row = picture.pixels.data() + j * width * 4;
    for (std::size_t a = 0, b = width - 1; width > 0 && a < b; ++a, --b) {
      std::uint8_t t[4];
      std::memcpy(t, row + 4 * a, 4);
      std::memcpy(row + 4 * a, row + 4 * b, 4);
      std::memcpy(row + 4 * b, t, 4);
    }
  }
}

// Swaps whole rows from top and bottom towards the middle, with the same guard against a wrapped
// start value for height 0. Rows are taken as tightly packed, 4 bytes a pixel.
void turn_rows(image::RgbaImage& picture) {
  const std::size_t stride = std::size_t{picture.width} * 4;
  for (std::size_t a = 0, b = picture.height - 1; picture.height > 0 && a < b; ++a, --b)
    std::swap_ranges(picture.pixels.begin() + static_cast<std::ptrdiff_t>(a * stride),
                     picture.pixels.begin() + static_cast<std::ptrdiff_t>((a + 1) * stride),
                     picture.pixels.begin() + static_cast<std::ptrdiff_t>(b * stride));
}

// Averages each 2 x 2 block per channel, rounding down: 10, 11, 12 and 14 give 47 >> 2 = 11. Sides
// round up, so 5 x 3 becomes 3 x 2. Alpha is averaged like the colours and does not weight them.
image::RgbaImage halve(const image::RgbaImage& source) {
  const std::size_t w = source.width;
  const std::size_t h = source.height;
  const std::size_t out_w = (w + 1) / 2;
  const std::size_t out_h = (h + 1) / 2;
  image::RgbaImage out = image::make_rgba_image(static_cast<std::uint32_t>(out_w), static_cast<std::uint32_t>(out_h));
  const std::size_t pairs = w / 2;
  for (std::size_t j = 0; j < out_h; ++j) {
    const std::uint8_t* r0 = source.pixels.data() + 2 * j * w * 4;
    std::uint8_t* o = out.pixels.data() + j * out_w * 4;
    // False only for the last row of an odd height, which has no row below it and is averaged
    // horizontally alone.
    if (2 * j + 1 < h) {
      const std::uint8_t* r1 = r0 + w * 4;
      for (std::size_t i = 0; i < pairs; ++i)
        for (std::size_t c = 0; c < 4; ++c)
          o[4 * i + c] = static_cast<std::uint8_t>((r0[8 * i + c] + r0[8 * i + 4 + c] + r1[8 * i + c] +
                                                    r1[8 * i + 4 + c]) >> 2);
      // The last column of an odd width has no right neighbour, so only its two vertical pixels
      // are averaged.
      if (w % 2 != 0)
        for (std::size_t c = 0; c < 4; ++c)
          o[4 * pairs + c] = static_cast<std::uint8_t>((r0[8 * pairs + c] + r1[8 * pairs + c]) >> 1);
    } else {
      for (std::size_t i = 0; i < pairs; ++i)
        for (std::size_t c = 0; c < 4; ++c)
          o[4 * i + c] = static_cast<std::uint8_t>((r0[8 * i + c] + r0[8 * i + 4 + c]) >> 1);
      // The corner left over when both sides are odd has no partner at all and is copied.
      if (w % 2 != 0) std::memcpy(o + 4 * pairs, r0 + 8 * pairs, 4);
    }
  }
  return out;
}

// Nearest-neighbour scaling by the 16.16 factor `k` to width x height.
image::RgbaImage scale_nearest(const image::RgbaImage& source, std::uint64_t k, std::uint32_t width,
                               std::uint32_t height) {
  // Needs k above 0 and a source without a zero side: k is a divisor, and side - 1 would wrap.
  image::RgbaImage out = image::make_rgba_image(width, height);
  std::vector<std::size_t> columns(width);
  // The source column is i divided by the factor: at k = 131072, twice the size, column 3 reads
  // 196608 / 131072 = 1. The columns are the same for every row, so they are worked out once.
  for (std::uint32_t i = 0; i < width; ++i)
    columns[i] = static_cast<std::size_t>(std::min<std::uint64_t>(std::uint64_t{i} * 65536 / k, source.width - 1));
  for (std::uint32_t j = 0; j < height; ++j) {
    const std::uint64_t sy = std::min<std::uint64_t>(std::uint64_t{j} * 65536 / k, source.height - 1);
    const std::uint8_t* row = source.pixels.data() + static_cast<std::size_t>(sy) * source.width * 4;
    std::uint8_t* o = out.pixels.data() + std::size_t{j} * width * 4;
    for (std::uint32_t i = 0; i < width; ++i) std::memcpy(o + 4 * std::size_t{i}, row + 4 * columns[i], 4);
  }
  return out;
}

// A number's picture for reading: the stored one without a copy, else the one `bitmap_image` makes
// (kept in `made`); null when there is none.
const image::RgbaImage* readable_picture(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number,
                                         std::optional<image::RgbaImage>& made) {
  // The returned pointer leads into the store or into the caller's `made`, so it holds only while
  // that entry and that variable are left alone.
  if (const auto entry = bitmap_image_entry(runtime.graph, number))
    return &runtime.graph.images.images.find(entry->key)->second;
  made = bitmap_image(runtime, neighbours, number);
  return made ? &*made : nullptr;
}

// 32-bit signed arithmetic as the kernel defines it: products wrap instead of overflowing.
std::int32_t wrapping_mul(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) * static_cast<std::uint32_t>(b));
}

}  // namespace

std::optional<image::RgbaImage> resize_canvas_within_limit(const image::RgbaImage& image, std::uint32_t width,
                                                           std::uint32_t height) {
  // A picture that already has the wanted size is copied without asking the limit.
  if (image.width == width && image.height == height) return image;
  if (!check_bitmap_size(width, height)) return std::nullopt;
  return image::resize_image_canvas(image, width, height);
}

// Returns false, with nothing changed, when the source has no stored picture; an error means no
// destination canvas of an allowed size could be made. The source is looked up in the store only
// and is not built on demand as in flip_bitmap.
std::expected<bool, BitmapOpCode> blit_bitmap(RuntimeState& runtime, GraphNeighbours&, BitmapNumber destination,
                                              BitmapNumber source, std::int32_t x, std::int32_t y, std::int32_t mode,
                                              std::int32_t level) {
  GraphState& graph = runtime.graph;
  const std::optional<BitmapImageEntry> source_entry = bitmap_image_entry(graph, source);
  if (!source_entry) return false;
  const auto destination_format = graph.bitmap_formats.find(destination);
  const auto source_format = graph.bitmap_formats.find(source);
  // The format-aware kernel needs both formats; if either is unrecorded the portable path is used.
  const bool tracked = destination_format != graph.bitmap_formats.end() && source_format != graph.bitmap_formats.end();

  const std::string key = runtime_bitmap_key(destination);
  // Stays valid across blit_destination, which takes out a node only when its key differs from the
  // source's.
  const image::RgbaImage& source_picture = graph.images.images.find(source_entry->key)->second;
  auto made = blit_destination(graph, destination, source_picture, key, source_entry->key, x, y);
  if (!made) return std::unexpected(made.error());
  image::RgbaImage picture = std::move(*made);
  const std::int32_t strength = std::clamp(level, 0, 256);

  if (tracked) {
    blit_bitmap_blended(picture, static_cast<BitmapFormat>(destination_format->second), source_picture,
                        static_cast<BitmapFormat>(source_format->second), x, y, static_cast<BlitOp>(mode), strength);
  } else {
    QM_DEBUG(kBitmapOpsTarget, "Graph90:18 blit with an untracked bitmap format uses the portable compositor");
    // On this path a strength of 0, which also covers negative levels, means full opacity; level
    // 128 gives 0.5 and anything from 256 up gives 1.0.
    if (mode == kCopyWithAlphaMode)
      copy_bitmap_pixels(picture, source_picture, x, y);
    else
      image::blend_image_at(picture, source_picture, x, y, static_cast<image::BlendKind>(mode),
                            strength == 0 ? 1.0f : static_cast<float>(strength) / 256.0f);
  }

  const auto slot = graph.bitmap_slots.find(destination);
  // An existing slot keeps its revision, so a blit into it does not show as a new slot revision;
  // only a number without a slot draws a fresh one.
  const std::uint64_t revision = slot != graph.bitmap_slots.end() ? slot->second.revision : next_slot_revision();
  // Fills the key that blit_destination may have emptied, before the slot is written to name it.
  put_named_image(graph.images, key, std::move(picture));
  graph.bitmap_slots.insert_or_assign(destination, BitmapSlot{key, revision});
  if (const auto record = graph.windows.find(destination); record != graph.windows.end())
    record->second.bitmap_link = destination;
  // The destination may have been renamed to its own key: the sprites showing it follow.
  if (graph.refresh_sprites_after_blit) refresh_sprites_using_bitmap(runtime, destination);
  return true;
}

// Direction 0 mirrors left to right, 1 turns top to bottom. A source without a picture is reported
// before equal numbers are, and neither failure touches the destination.
BitmapOpResult flip_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                           BitmapNumber source, std::int32_t direction) {
  std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, source);
  if (!picture) return std::unexpected(BitmapOpCode::NoSourceImage);
  if (destination == source) return std::unexpected(BitmapOpCode::InvalidDestination);
  const std::int32_t format = bitmap_format_code(runtime.graph, source);
  // Unlike the failures above, an unknown direction still resets the destination to the source's
  // size and format before the error is returned.
  if (direction != 0 && direction != 1) {
    // The source picture exists, so its size passes the check.
    (void)reset_bitmap_slot(runtime, neighbours, destination, picture->width, picture->height, format);
    return std::unexpected(BitmapOpCode::InvalidDirection);
  }
  // The swaps below address bytes by width and height alone, so the byte check has to come first.
  require_bitmap_bytes(*picture, "flip source");
  if (direction == 0)
    mirror_rows(*picture);
  else
    turn_rows(*picture);
  register_runtime_bitmap(runtime.graph, destination, std::move(*picture), format);
  return {};
}

// Takes the source first, whereas blit_bitmap, flip_bitmap and clone_bitmap_side_records take the
// destination first; the types are the same, so swapped arguments would compile.
bool clone_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber source, BitmapNumber destination) {
  // Cloning a bitmap onto itself changes nothing and only reports whether it has a picture size.
  if (source == destination) return bitmap_image_size(runtime, source).has_value();
  GraphState& graph = runtime.graph;
  // The copy and the effect maps it takes over ask the image budget first; past it nothing is cloned.
  const std::optional<BitmapSize> made = bitmap_image_size(runtime, source);
  if (!made) return false;
  // The recorded size may differ from the picture's own, and the clone ends up with the recorded
  // one.
  const BitmapSize kept = bitmap_size(graph, source).value_or(*made);
  // Asks for the larger of each side, covering the picture both before and after the canvas
  // change: a 640 x 480 picture recorded as 800 x 400 asks for 800 x 480.
  if (!admit_bitmap(graph, destination, std::max(kept.width, made->width), std::max(kept.height, made->height),
                    bitmap_format_code(graph, source)))
    return false;
  std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, source);
  if (!picture) return false;
  if (const std::optional<BitmapSize> size = bitmap_size(graph, source)) {
    picture = resize_canvas_within_limit(*picture, size->width, size->height);
    if (!picture) return false;
  }
  const std::uint32_t width = picture->width;
  const std::uint32_t height = picture->height;
  std::string key = runtime_bitmap_key(destination);
  // Every exit with false lies above, so from here the destination's records are replaced as a
  // set. The key is passed on before the next line moves it away.
  put_named_image(graph.images, key, std::move(*picture));
  graph.bitmap_slots.insert_or_assign(destination, BitmapSlot{std::move(key), next_slot_revision()});
  graph.bitmap_sizes.insert_or_assign(destination, BitmapSize{width, height});
  if (const auto format = graph.bitmap_formats.find(source); format != graph.bitmap_formats.end())
    graph.bitmap_formats.insert_or_assign(destination, format->second);

  remove_bitmap_aux_record(graph, destination);
  if (const auto point = graph.bitmap_reference_points.find(source); point != graph.bitmap_reference_points.end())
    graph.bitmap_reference_points.insert_or_assign(destination, point->second);

  // Starts from a fresh record so that only placement, source origin, opacity and visibility come
  // from the source; other fields do not carry over.
  WindowObject record = new_window_record(destination, width, height, false);
  if (const auto own = graph.windows.find(source); own != graph.windows.end()) {
    record.x = own->second.x;
    record.y = own->second.y;
    record.source_origin_x = own->second.source_origin_x;
    record.source_origin_y = own->second.source_origin_y;
    record.opacity = own->second.opacity;
    record.shown = own->second.shown;
  }
  graph.windows.insert_or_assign(destination, record);

  // Text records are copied only between positive numbers.
  if (source > 0 && destination > 0) neighbours.messages->copy_bitmap_text_records(runtime, source, destination);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("clone bitmap pixels #{} -> #{} {}x{}", source, destination,
                                                         width, height));
  return true;
}

// clone_bitmap does not copy the effect maps itself; this call does.
void clone_bitmap_side_records(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                               BitmapNumber source) {
  neighbours.effects->clone_bitmap_maps(runtime, destination, source);
}

BitmapOpResult downsample_bitmap_half(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                                      BitmapNumber source) {
  std::optional<image::RgbaImage> made;
  const image::RgbaImage* picture = readable_picture(runtime, neighbours, source, made);
  if (picture == nullptr) return std::unexpected(BitmapOpCode::NoSourceImage);
  // halve could handle a side of 1, but such sources are refused here.
  if (picture->width < 2 || picture->height < 2) return std::unexpected(BitmapOpCode::SourceTooSmall);
  require_bitmap_bytes(*picture, "halving source");
  // The halved picture is complete before registration starts, so destination and source may be
  // the same number.
  register_runtime_bitmap(runtime.graph, destination, halve(*picture), bitmap_format_code(runtime.graph, source));
  return {};
}

// Fits the source into the destination's recorded size, keeping its proportions and centring it.
// The destination needs a size beforehand and keeps its size and format; every false return leaves
// it unchanged.
bool scale_bitmap_aspect_fit(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber destination,
                             BitmapNumber source) {
  std::optional<image::RgbaImage> made;
  const image::RgbaImage* picture = readable_picture(runtime, neighbours, source, made);
  if (picture == nullptr) return false;
  const std::optional<BitmapSize> size = bitmap_size(runtime.graph, destination);
  // The source sides are divisors below, so zero has to be ruled out here.
  if (!size || size->width == 0 || size->height == 0 || picture->width == 0 || picture->height == 0) return false;
  if (!check_bitmap_size(size->width, size->height)) return false;
  require_bitmap_bytes(*picture, "aspect-fit source");
  const std::uint64_t sw = picture->width;
  const std::uint64_t sh = picture->height;
  // The tighter side sets the 16.16 factor: 200 x 100 into 100 x 100 gives min(32768, 65536) =
  // 32768, hence 100 x 50 placed at y = 25.
  const std::uint64_t k =
      std::max<std::uint64_t>(1, std::min(std::uint64_t{size->width} * 65536 / sw, std::uint64_t{size->height} * 65536 / sh));
  // k is at most the destination's side over the source's, so the scaled sides stay within the canvas.
  const auto width = static_cast<std::uint32_t>(sw * k >> 16);
  // Rounding down can cost a pixel: a source side of 3 fitted to 10 has k = 218453 and comes out
  // as 9.
  const auto height = static_cast<std::uint32_t>(sh * k >> 16);
  // Very long, thin sources can vanish: 1000 x 1 into 100 x 100 has k = 6553, and the height
  // becomes 6553 >> 16 = 0.
  if (width == 0 || height == 0) return false;

  image::RgbaImage canvas = image::make_rgba_image(size->width, size->height);
  const auto x = (static_cast<std::int32_t>(size->width) - static_cast<std::int32_t>(width)) / 2;
  const auto y = (static_cast<std::int32_t>(size->height) - static_cast<std::int32_t>(height)) / 2;
  blend_image_at(canvas, scale_nearest(*picture, k, width, height), x, y, kCopyWithAlphaMode);
  register_runtime_bitmap(runtime.graph, destination, std::move(canvas), bitmap_format_code(runtime.graph, destination));
  return true;
}

// Renders the scene into a bitmap of its own, passing the priority to the renderer only when
// `prioritized` is set. False means a number or priority out of range, with nothing done.
bool create_work_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number, bool prioritized,
                        std::uint32_t priority) {
  // The unsigned cast lets one comparison refuse negative numbers too: -1 becomes 0xFFFFFFFF.
  if (static_cast<std::uint32_t>(number) > 0x3FFF || (prioritized && priority > 0xFFFF)) return false;
  // Both filter steps run before the render so that the captured scene can include their results.
  neighbours.effects->apply_sprite_filter(runtime);
  neighbours.effects->render_map_filters(runtime);
  image::RgbaImage picture =
      neighbours.raster->render_scene_cpu(runtime, prioritized ? std::optional<std::uint32_t>(priority) : std::nullopt,
                                          true);

  GraphState& graph = runtime.graph;
  // The number's old state is dropped only after rendering, because the scene may still be showing
  // that bitmap.
  neighbours.messages->clear_bitmap_text_caches(runtime, number);
  neighbours.effects->forget_bitmap(runtime, number);
  graph.bitmap_slots.erase(number);
  remove_bitmap_aux_record(graph, number);
  const BitmapSize screen = runtime.display.screen_size();
  graph.bitmap_sizes.insert_or_assign(number, screen);
  graph.bitmap_formats.insert_or_assign(number, 1);
  graph.windows.insert_or_assign(number, new_window_record(number, screen.width, screen.height, false));
  std::string key = fmt::format("runtime:priority-bitmap:{}", number);
  put_named_image(graph.images, key, std::move(picture));
  graph.bitmap_slots.insert_or_assign(number, BitmapSlot{std::move(key), next_slot_revision()});
  ++graph.bitmap_content_generation;
  return true;
}

// Packs one bit per pixel, lowest bit first, with each row padded to whole bytes. At width 10 a
// row takes 2 bytes, and pixel 9 is bit 1 of the second byte.
HitMask hit_mask_of(const image::RgbaImage& picture, std::int32_t format) {
  require_bitmap_bytes(picture, "hit mask source");
  const std::size_t row_bytes = (std::size_t{picture.width} + 7) / 8;
  HitMask mask{std::vector<std::uint8_t>(row_bytes * picture.height, 0), picture.width, picture.height};
  // What counts as a hit depends on the format: any colour byte for 0 and 1, alpha for 2, the
  // first byte alone for 3. A black pixel in format 0 or 1 is therefore no hit, whatever its
  // alpha.
  const auto hit = [format](const std::uint8_t* p) {
    switch (format) {
      case 0: case 1: return (p[0] | p[1] | p[2]) != 0;
      case 2: return p[3] != 0;
      case 3: return p[0] != 0;
      default: return false;
    }
  };
  // An unknown format gives a mask of full size with no bit set.
  if (format < 0 || format > 3) return mask;
  for (std::size_t y = 0; y < picture.height; ++y) {
    const std::uint8_t* row = picture.pixels.data() + y * picture.width * 4;
    std::uint8_t* bits = mask.bits.data() + y * row_bytes;
    for (std::size_t x = 0; x < picture.width; ++x)
      if (hit(row + 4 * x)) bits[x / 8] = static_cast<std::uint8_t>(bits[x / 8] | (1u << (x % 8)));
  }
  return mask;
}

// Bitmap -1 removes the mask, -2 installs an empty one, and any other number derives the mask from
// that bitmap's picture. The mask is a snapshot: this code does not rebuild it when the bitmap
// changes later.
std::expected<void, std::string> set_object_hit_mask(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                     ObjectHandle object, BitmapNumber bitmap) {
  if (!is_known_handle(runtime, neighbours, object)) return std::unexpected(std::string(kInvalidObjectHandleMessage));
  const std::uint32_t family = static_cast<std::uint32_t>(object) >> 24;
  // The top byte of a handle is its family; these two are refused even when the handle is known.
  if (family == 0xF0 || family == 0xF1)
    return std::unexpected(std::string("指定されたディスプレイオブジェクトは仮想オブジェクトです"));
  GraphState& graph = runtime.graph;
  // Looks the object up without display_object_entry, as an object that has no entry has no mask
  // to remove.
  if (bitmap == -1) {
    if (const auto it = graph.display_objects.find(object); it != graph.display_objects.end()) {
      it->second.hit_mask.reset();
      it->second.hit_mask_bitmap.reset();
    }
    return {};
  }
  // An empty mask is a set value, distinct from the reset state that -1 leaves.
  if (bitmap == -2) {
    DisplayObject& entry = display_object_entry(graph, object);
    entry.hit_mask = HitMask{};
    entry.hit_mask_bitmap = -2;
    return {};
  }
  std::optional<image::RgbaImage> made;
  const image::RgbaImage* picture = readable_picture(runtime, neighbours, bitmap, made);
  if (picture == nullptr) return std::unexpected(fmt::format("指定されたビットマップ [ {} ] は無効です", bitmap));
  HitMask mask = hit_mask_of(*picture, bitmap_format_code(graph, bitmap));
  // The entry is fetched only once the mask exists, so an invalid bitmap leaves the object's
  // former mask in place.
  DisplayObject& entry = display_object_entry(graph, object);
  entry.hit_mask = std::move(mask);
  entry.hit_mask_bitmap = bitmap;
  return {};
}

// Each pixel passes four steps: a tint towards `colour_before` by luminance, the curve of its
// channel, a contrast blend with `colour_after`, and a mix of that blend by `amount_after`.
// Channels run blue, green, red, so the low byte of each colour is blue.
image::RgbaImage apply_tone_curve_pixels(const image::RgbaImage& image, std::span<const std::uint8_t, kToneCurveBytes> curve,
                                         std::int32_t format, std::uint32_t colour_before, std::int32_t amount_before,
                                         std::uint32_t colour_after, std::int32_t amount_after) {
  KernelBitmap bitmap = bgra_to_rgba(image);
  // Both amounts reach full strength at 256 and lose their lowest bit. 256 gives m = 128 and h =
  // 2^23; lifted already carries a factor of 2^16, so in both places the shift by 23 yields a
  // factor of 1.
  const std::int32_t m = (amount_before >> 1) & 0x7FFF;
  const std::int32_t h = static_cast<std::int32_t>((static_cast<std::uint32_t>(amount_after) << 15) & 0x7FFF0000u);
  std::array<std::int32_t, 3> tint{};
  std::array<std::int32_t, 3> film{};
  for (std::size_t i = 0; i < 3; ++i) {
    tint[i] = static_cast<std::int32_t>((colour_before >> (8 * i)) & 0xFF);
    film[i] = static_cast<std::int32_t>((colour_after >> (8 * i)) & 0xFF);
  }
  const bool keep_alpha = format == 2;
  for (std::uint32_t y = 0; y < bitmap.height; ++y) {
    std::uint8_t* row = bitmap.pixels.data() + std::size_t{y} * bitmap.stride;
    for (std::uint32_t x = 0; x < bitmap.width; ++x) {
      std::uint8_t* p = row + 4 * std::size_t{x};
      // Fully transparent pixels are cleared and skip the curve, which could otherwise give them a
      // colour.
      if (keep_alpha && p[3] == 0) {
        std::memset(p, 0, 4);
        continue;
      }
      // The weights add up to 256, so a grey of 100 gives 25600.
      const std::int32_t luminance = 29 * p[0] + 150 * p[1] + 77 * p[2];
      for (std::size_t i = 0; i < 3; ++i) {
        const std::int32_t value = p[i];
        // The distance from the channel to the tinted luminance, in 16.16 with the fraction cut
        // off downwards. For a grey of 100 and a tint of 200 it is 5120000 / 65536 - 100 =
        // -21.875, cut to -22; amount 128 then moves the channel by -11 to 89.
        const std::int32_t lifted =
            static_cast<std::int32_t>(static_cast<std::uint32_t>(tint[i] * luminance - (value << 16)) & 0xFFFF0000u);
        const auto tinted = static_cast<std::uint16_t>((wrapping_mul(lifted, m) >> 23) + value);
        // The curve holds 256 entries per channel, one channel after the other. The minimum keeps
        // the index inside its own table; a negative tint result has wrapped to a large 16-bit
        // value and also reads entry 255.
        const std::int32_t u = curve[256 * i + std::min<std::uint16_t>(tinted, 255)];
        // z picks the half of the blend and, through the XORs, inverts values for the bright half.
        // Dark: u = 64 with film 128 gives 64 * 128 >> 7 = 64. Bright: u = 200 with film 192 gives
        // 55 * 63 >> 7 = 27, inverted to 228.
        const std::int32_t z = u >= 128 ? 255 : 0;
        const std::int32_t filmed = (((z ^ u) * (z ^ film[i])) >> 7) ^ z;
        p[i] = static_cast<std::uint8_t>(std::clamp((wrapping_mul(filmed - u, h) >> 23) + u, 0, 255));
      }
      if (!keep_alpha) p[3] = 0;
    }
  }
  return pack_bitmap_rgba(bitmap, format == 1);
}

// Counts the pixels whose alpha is not 0 and takes the colour ranges from those alone; an absent
// picture gives no result at all.
std::optional<BitmapPixelStats> bitmap_pixel_stats(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                   BitmapNumber bitmap) {
  std::optional<image::RgbaImage> made;
  const image::RgbaImage* picture = readable_picture(runtime, neighbours, bitmap, made);
  if (picture == nullptr) return std::nullopt;
  BitmapPixelStats stats;
  // Starts at the top so that the first counted pixel sets the minimum.
  stats.min = {255, 255, 255};
  // The smaller of stored and declared pixel counts, so a short buffer is not read past its end.
  const std::size_t count = std::min<std::size_t>(picture->pixels.size() / 4,
                                                  std::size_t{picture->width} * picture->height);
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* p = picture->pixels.data() + 4 * i;
    stats.max_alpha = std::max(stats.max_alpha, p[3]);
    if (p[3] == 0) continue;
    ++stats.count;
    for (std::size_t c = 0; c < 3; ++c) {
      stats.min[c] = std::min(stats.min[c], p[c]);
      stats.max[c] = std::max(stats.max[c], p[c]);
    }
  }
  // With no pixel counted the starting 255s would pass for a real minimum, so they are replaced by
  // 0.
  if (stats.count == 0) stats.min = {0, 0, 0};
  return stats;
}

}  // namespace quillmere::app
