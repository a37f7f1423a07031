/*
 * Produces filtered pictures for sprites that carry colour-filter parameters. Each pass collects
 * the draw items, resamples a filtered sprite's source into a canvas covering its place on screen,
 * runs the filters over that canvas one after another, and stores the picture under a name made
 * from the sprite's handle. Entries from the previous pass are reused while their inputs are
 * unchanged, and pictures without a surviving entry are dropped. The entries, the stored pictures
 * and the published outputs describe the same sprites and have to change together.
 */
#include "quillmere-app/effects/src/sprite_filters.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/graph/src/draw/draw_items.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"

namespace quillmere::app {

namespace {

// Filters live in the object's parameters 0x1100 to 0x110F.
constexpr std::uint32_t kFilterSlotBase = 0x1100;
constexpr std::uint32_t kFilterSlots = 16;
constexpr float kDegenerateDeterminant = 1.1920929e-7f;
constexpr float kFilterDegreesToRadians = 0.017453292f;

// The geometry is worked in single precision, as the draw items carry it: a quarter turn then lands
// exactly on whole pixels instead of a hair beside them, which would widen the box by a pixel.
struct FilterPoint {
  float x = 0, y = 0;
};

// The four corners P0 (top-left), P1 (top-right), P2 (bottom-right), P3 (bottom-left) of a quad or
// rotated item; none for a plain rectangle.
std::optional<std::array<FilterPoint, 4>> item_geometry(const DrawItem& item) {
  // Explicit corners take precedence over a rotation. They arrive in a different order, hence the
  // indices 0, 3, 2, 1.
  if (item.corners) {
    const auto& c = *item.corners;  // top-left, bottom-left, bottom-right, top-right
    return std::array<FilterPoint, 4>{{{c[0].x, c[0].y}, {c[3].x, c[3].y}, {c[2].x, c[2].y}, {c[1].x, c[1].y}}};
  }
  if (item.rotation == 0) return std::nullopt;
  const FloatRect& r = item.dest_rect;
  const float hw = r.width / 2.0f, hh = r.height / 2.0f;
  const float cx = r.x + hw, cy = r.y + hh;
  const float angle = item.rotation * kFilterDegreesToRadians;
  // The corners turn about the rectangle's centre, clockwise with y pointing down: at 90 degrees a
  // 4 x 2 item's top-left corner moves from (-2, -1) to (1, -2) relative to the centre.
  const float s = std::sin(angle), c = std::cos(angle);
  std::array<FilterPoint, 4> out{};
  const std::array<FilterPoint, 4> offsets{{{-hw, -hh}, {hw, -hh}, {hw, hh}, {-hw, hh}}};
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = {cx + offsets[i].x * c - offsets[i].y * s, cy + offsets[i].x * s + offsets[i].y * c};
  return out;
}

std::uint64_t name_revision(const ImageStore& store, std::string_view name) {
  const auto it = store.revisions.find(name);
  return it == store.revisions.end() ? 0 : it->second;
}

void drop_filter_picture(GraphState& graph, const std::string& name) {
  if (const auto it = graph.images.images.find(name); it != graph.images.images.end())
    erase_image_at(graph.images, it);
}

}  // namespace

// The high 16 bits of the value are the strength, where 256 is full effect, and bits 8 to 15
// choose the kind. Alpha is left alone.
void apply_colour_filter(image::RgbaImage& canvas, std::uint32_t value, std::uint32_t colour) {
  const std::int32_t strength = static_cast<std::int32_t>(value >> 16);
  const auto kind = static_cast<SpriteFilterKind>((value >> 8) & 0xFF);
  // Half the strength paired with a shift by 7 equals the strength with a shift by 8, but keeps
  // products within 16 bits: at strength 256 the largest is 255 * 128 = 32640.
  const std::int32_t half = static_cast<std::int16_t>(static_cast<std::uint16_t>(value >> 17));
  const std::array<std::int32_t, 3> k{static_cast<std::int32_t>((colour >> 16) & 0xFF),
                                      static_cast<std::int32_t>((colour >> 8) & 0xFF),
                                      static_cast<std::int32_t>(colour & 0xFF)};
  const auto signed16 = [](std::int32_t v) { return static_cast<std::int32_t>(static_cast<std::int16_t>(v)); };
  std::array<std::int32_t, 3> add{};
  // Only the low byte is kept, so the amount wraps: colour 200 at strength 384 gives 300, stored
  // as 44.
  for (std::size_t ch = 0; ch < 3; ++ch) add[ch] = ((k[ch] * strength) >> 8) & 0xFF;
  for (std::size_t at = 0; at + 3 < canvas.pixels.size(); at += 4) {
    std::uint8_t* p = canvas.pixels.data() + at;
    // The weights add up to 256, so this is brightness times 256. It must be taken before the
    // channel loop, which overwrites the pixel in place.
    const std::int32_t luma = 77 * p[0] + 150 * p[1] + 29 * p[2];
    for (std::size_t ch = 0; ch < 3; ++ch) {
      const std::int32_t c = p[ch];
      switch (kind) {
        // At strength 256, channel 200 with colour 255 moves all the way to 55; at strength 128 it
        // moves by -73 to 127.
        case SpriteFilterKind::Xor: p[ch] = clamp_channel(c + (signed16(((c ^ k[ch]) - c) * half) >> 7)); break;
        case SpriteFilterKind::Luma: {
          // The shift removes both scales of 256: a white pixel with colour 255 gives 254.
          const std::int32_t target = (luma * k[ch]) >> 16;
          p[ch] = clamp_channel(c + (signed16((target - c) * half) >> 7));
          break;
        }
        case SpriteFilterKind::Blend: {
          // At strength 64, channel 200 and colour 100 give 38400 + 6400 = 44800, which is 175
          // after the shift.
          const std::uint32_t kept = static_cast<std::uint32_t>(c * (256 - strength)) & 0xFFFF;
          const std::uint32_t taken = static_cast<std::uint32_t>(k[ch] * strength) & 0xFFFF;
          p[ch] = static_cast<std::uint8_t>(std::min<std::uint32_t>(0xFFFF, kept + taken) >> 8);
          break;
        }
        case SpriteFilterKind::Add: p[ch] = static_cast<std::uint8_t>(std::min(255, c + add[ch])); break;
        case SpriteFilterKind::Subtract: p[ch] = static_cast<std::uint8_t>(std::max(0, c - add[ch])); break;
        // The kind is the same for the whole call, so an unknown one leaves at the first pixel
        // with nothing changed.
        default: return;
      }
    }
  }
}

std::optional<SpriteFilterCanvas> render_sprite_filter_canvas(const image::RgbaImage& source, const DrawItem& item) {
  const std::optional<std::array<FilterPoint, 4>> geometry = item_geometry(item);
  const FloatRect& r = item.dest_rect;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  if (geometry) {
    x0 = y0 = std::numeric_limits<double>::infinity();
    x1 = y1 = -x0;
    for (const FilterPoint& p : *geometry) {
      x0 = std::min<double>(x0, p.x);
      x1 = std::max<double>(x1, p.x);
      y0 = std::min<double>(y0, p.y);
      y1 = std::max<double>(y1, p.y);
    }
    // The box grows outwards to whole pixels: edges at 10.25 and 14.5 become 10 and 15, five
    // columns.
    x0 = std::floor(x0), y0 = std::floor(y0), x1 = std::ceil(x1), y1 = std::ceil(y1);
  } else {
    x0 = std::floor(r.x), x1 = std::ceil(static_cast<double>(r.x) + r.width);
    y0 = std::floor(r.y), y1 = std::ceil(static_cast<double>(r.y) + r.height);
  }
  const std::uint32_t width = saturate_to_u32(x1 - x0), height = saturate_to_u32(y1 - y0);
  // The product is taken in 64 bits so that two large sides cannot wrap past the limit.
  if (width == 0 || height == 0 || std::uint64_t{width} * height > kSpriteFilterMaxPixels) return std::nullopt;

  SpriteFilterCanvas out{image::make_rgba_image(width, height), static_cast<float>(x0), static_cast<float>(y0)};
  float det = 0;
  FilterPoint p0, e1, e2;
  if (geometry) {
    p0 = (*geometry)[0];
    // The mapping uses P0 and its edges to P1 and P3; P2 counts only towards the box.
    e1 = {(*geometry)[1].x - p0.x, (*geometry)[1].y - p0.y};
    e2 = {(*geometry)[3].x - p0.x, (*geometry)[3].y - p0.y};
    det = e1.x * e2.y - e2.x * e1.y;
    // Written as a negated comparison so that a determinant that is not a number also stops here.
    // The caller still gets a canvas, with no pixels drawn.
    if (!(std::fabs(det) > kDegenerateDeterminant)) return out;
  }
  // Half a texel is taken off for quads and rotated items so that a texel's centre has no
  // fraction: 3.5 becomes 3.0. Plain rectangles simply floor 3.5 to texel 3.
  const float offset = geometry ? 0.5f : 0.0f;
  const bool linear = geometry && item.linear_filter != 0;
  const FloatRect& src = item.source_rect;
  for (std::uint32_t row = 0; row < height; ++row) {
    std::uint8_t* line = out.image.pixels.data() + std::size_t{row} * width * 4;
    const auto py = static_cast<float>(y0 + row + 0.5);
    for (std::uint32_t col = 0; col < width; ++col) {
      const auto px = static_cast<float>(x0 + col + 0.5);
      float s = 0, t = 0;
      if (geometry) {
        const float dx = px - p0.x, dy = py - p0.y;
        // Solves d = s * e1 + t * e2 for the pixel centre. With e1 = (4, 0), e2 = (0, 2) and d =
        // (1, 1), det is 8, s is 0.25 and t is 0.5.
        s = (e2.y * dx - e2.x * dy) / det;
        t = (e1.x * dy - e1.y * dx) / det;
      } else {
        s = (px - r.x) / r.width;
        t = (py - r.y) / r.height;
      }
      // The far edges are excluded, and the negated form also skips coordinates that are not
      // numbers.
      if (!(s >= 0 && s < 1 && t >= 0 && t < 1)) continue;
      const float u = s * src.width + src.x - offset, v = t * src.height + src.y - offset;
      const float fu = std::floor(u), fv = std::floor(v);
      const std::int32_t ix = saturating_i32(fu), iy = saturating_i32(fv);
      // Fractions count in sixteenths, so 0.75 is 12. A tiny negative u can round its fraction up
      // to 1, which the cap of 15 below absorbs.
      const std::uint32_t fx = linear ? static_cast<std::uint32_t>((u - fu) * 16) : 0;
      const std::uint32_t fy = linear ? static_cast<std::uint32_t>((v - fv) * 16) : 0;
      const std::uint32_t packed = sample_bilinear(source, ix, iy, std::min(fx, 15u), std::min(fy, 15u), 16);
      std::uint8_t* pixel = line + std::size_t{col} * 4;
      for (int ch = 0; ch < 4; ++ch) pixel[ch] = static_cast<std::uint8_t>(packed >> (8 * ch));
      // Samples whose base texel lies outside the source keep their sampled alpha, so the border
      // is not forced opaque.
      if (item.ignore_source_alpha != 0 && ix >= 0 && iy >= 0 && static_cast<std::uint32_t>(ix) < source.width &&
          static_cast<std::uint32_t>(iy) < source.height)
        pixel[3] = 255;
    }
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> sprite_filter_slots(const GraphState& graph, ObjectHandle handle) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> slots;
  const auto node = graph.objects.nodes.find(handle);
  if (node == graph.objects.nodes.end() || node->second.kind != GraphObjectKind::Sprite) return slots;
  const auto object = graph.display_objects.find(handle);
  if (object == graph.display_objects.end()) return slots;
  const auto& parameters = object->second.parameters;
  for (auto it = parameters.lower_bound(kFilterSlotBase);
       it != parameters.end() && it->first < kFilterSlotBase + kFilterSlots; ++it) {
    const auto value = static_cast<std::uint32_t>(it->second.first);
    // A zero kind byte marks an unused slot. The rest come out in ascending slot order, which is
    // the order they are applied in.
    if (((value >> 8) & 0xFF) != 0) slots.emplace_back(value, static_cast<std::uint32_t>(it->second.second));
  }
  return slots;
}

void apply_sprite_filter(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  GraphState& graph = runtime.graph;
  std::map<ObjectHandle, SpriteFilterEntry> old = std::move(runtime.sprite_effects.sprite_filters);
  runtime.sprite_effects.sprite_filters.clear();
  std::vector<std::pair<ObjectHandle, std::string>> old_pictures;
  old_pictures.reserve(old.size());
  // The names are copied now because reuse below extracts entries from the old map, while the
  // cleanup at the end still needs each name.
  for (const auto& [handle, entry] : old) old_pictures.emplace_back(handle, entry.image_name);
  graph.sprite_filter_outputs.clear();
  const std::vector<DrawItem> items = collect_draw_items(runtime, neighbours);

  std::map<ObjectHandle, SpriteFilterEntry> kept;
  for (const DrawItem& item : items) {
    // A sprite with several draw items is served by the first one that yields an entry.
    if (!item.object || kept.contains(*item.object)) continue;
    const ObjectHandle handle = *item.object;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> filters = sprite_filter_slots(graph, handle);
    if (filters.empty()) continue;
    // The revision reveals a source picture replaced under an unchanged name, which comparing
    // items alone would miss.
    const std::uint64_t revision = name_revision(graph.images, item.source_name);
    if (auto previous = old.extract(handle)) {
      SpriteFilterEntry& entry = previous.mapped();
      if (entry.item == item && entry.source_revision == revision && entry.filters == filters &&
          graph.images.images.contains(entry.image_name)) {
        // The map node moves across whole, so an unchanged sprite costs no rendering and keeps its
        // stored picture.
        kept.insert(std::move(previous));
        continue;
      }
    }
    const auto picture = graph.images.images.find(item.source_name);
    if (picture == graph.images.images.end()) continue;
    std::optional<SpriteFilterCanvas> canvas = render_sprite_filter_canvas(picture->second, item);
    if (!canvas) continue;
    std::string name = fmt::format("runtime:sprite-filter:{}", handle);
    // Admission comes before the filtering and the store. A refused sprite gets no entry, so its
    // earlier picture is dropped below.
    if (!admit_named_image(graph.images, name, canvas->image.width, canvas->image.height, "sprite filter")) continue;
    for (const auto& [value, colour] : filters) apply_colour_filter(canvas->image, value, colour);
    // The entry copies the name and reads the canvas size before both are moved into the store.
    SpriteFilterEntry entry{name, item, std::move(filters), revision, canvas->x, canvas->y, canvas->image.width,
                            canvas->image.height};
    put_named_image(graph.images, std::move(name), std::move(canvas->image));
    kept.insert_or_assign(handle, std::move(entry));
  }
  // Sprites that lost their filters or left the draw list: their pictures go with their entries.
  for (const auto& [handle, name] : old_pictures)
    if (!kept.contains(handle)) drop_filter_picture(graph, name);
  // Outputs are rebuilt from the surviving entries, reused and new alike.
  for (const auto& [handle, entry] : kept)
    graph.sprite_filter_outputs.insert_or_assign(
        handle, SpriteFilterOutput{entry.image_name, entry.origin_x, entry.origin_y, entry.width, entry.height});
  runtime.sprite_effects.sprite_filters = std::move(kept);
}

void forget_sprite_filter(RuntimeState& runtime, ObjectHandle sprite) {
  if (const auto it = runtime.sprite_effects.sprite_filters.find(sprite);
      it != runtime.sprite_effects.sprite_filters.end()) {
    // The picture goes first, since its name is held by the entry erased next.
    drop_filter_picture(runtime.graph, it->second.image_name);
    runtime.sprite_effects.sprite_filters.erase(it);
  }
  // The published output is removed even when no entry was found.
  runtime.graph.sprite_filter_outputs.erase(sprite);
}

}  // namespace quillmere::app
