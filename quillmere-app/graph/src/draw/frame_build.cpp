/*
 * Turns the runtime state into the items of one frame and brings the renderer's textures up to
 * date on the way. `build_render_frame` collects the pictures, adds up image and text costs, and
 * touches the textures only once the budgets hold. The sorted name list ties the steps together:
 * it selects the images to count, to upload and to release. Its entries are views into the draw
 * list's strings, so that list must stay unchanged until the textures are synced. The
 * uploaded-texture map belongs to the caller and carries ids and revisions from one frame to the
 * next.
 */
#include "quillmere-app/graph/src/draw/frame_build.hpp"

#include <algorithm>
#include <limits>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "quillmere-app/graph/src/draw/draw_list.hpp"

namespace quillmere::app {
namespace {

// Two below the largest 32-bit value: frame assembly adds 2 to a depth, which brings this one to
// 2147483647 without saturating.
constexpr std::int32_t kMovieDepth = 0x7FFFFFFD;
constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compares against the room left above `a`, so the test itself cannot wrap.
std::uint64_t frame_saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// The names the list draws, byte-wise ascending, each once.
std::vector<std::string_view> referenced_names(const std::vector<DrawItem>& items) {
  // The views point into the items' own strings, so the items must outlive them. The sorted order
  // is also what the binary search in `sync_textures` relies on.
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const DrawItem& item : items) names.push_back(item.source_name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::expected<std::uint64_t, std::string> referenced_image_bytes(const ImageStore& store,
                                                                 const std::vector<std::string_view>& names) {
  std::uint64_t total = 0;
  for (const std::string_view name : names) {
    const auto it = store.images.find(name);
    // A name without a stored image costs nothing and is not an error.
    if (it == store.images.end()) continue;
    const image::RgbaImage& image = it->second;
    const std::uint64_t area = std::uint64_t{image.width} * image.height;  // two u32: fits
    // The area bound comes before the multiplication so that area * 4 cannot wrap. A 2 by 2 image
    // must hold exactly 16 bytes.
    if (image.width == 0 || image.height == 0 || area >= (std::uint64_t{1} << 62) || area * 4 != image.pixels.size())
      return std::unexpected(std::string(kInvalidFrameImage));
    total = frame_saturating_add(total, area * 4);
  }
  return total;
}

// The item and text-byte counts of the visible text records, checking each record's own budgets.
std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> count_text_records(RuntimeState& runtime,
                                                                                       FrameTextLayout& text) {
  std::uint64_t items = 0;
  std::uint64_t bytes = 0;
  for (const auto& [key, record] : runtime.messages.text_records) {
    // Hidden records are neither counted nor checked, so an oversized one cannot refuse the frame.
    if (!text.record_visible(runtime, record)) continue;
    if (auto fits = check_text_raster_budget(record.font_size, record.source_text.size()); !fits)
      return std::unexpected(std::move(fits).error());
    if (record.style_runs.size() > kMaxRecordSpans || record.ruby_spans.size() > kMaxRecordSpans)
      return std::unexpected(std::string(kFrameTextSpanBudget));
    // Room for a shadow run and a main run, both for the text and for each ruby span. A record
    // with three ruby spans counts as 8 items, whether or not it has a shadow.
    items = frame_saturating_add(items, 2 + 2 * std::uint64_t{record.ruby_spans.size()});
    bytes = frame_saturating_add(bytes, record.source_text.size());
    for (const RubySpan& ruby : record.ruby_spans) {
      if (ruby.reading.size() > kMaxRunTextBytes) return std::unexpected(std::string(kFrameRubyTextBudget));
      bytes = frame_saturating_add(bytes, ruby.reading.size());
    }
  }
  return std::pair{items, bytes};
}

std::expected<void, std::string> sync_textures(OffscreenRenderer& renderer, const ImageStore& store,
                                               const std::vector<std::string_view>& names,
                                               UploadedTextures& uploaded) {
  // Textures no longer named are released before new ones are uploaded, so the two sets are not
  // held together.
  for (auto it = uploaded.begin(); it != uploaded.end();) {
    if (std::binary_search(names.begin(), names.end(), std::string_view(it->first))) {
      ++it;
      continue;
    }
    // The id is copied because erasing the entry destroys it.
    const std::uint64_t id = it->second.id;
    it = uploaded.erase(it);
    renderer.release_texture(id);
  }
  for (const std::string_view name : names) {
    const auto image = store.images.find(name);
    // Without a stored image there is nothing to upload; a texture already held under the name
    // stays in the map.
    if (image == store.images.end()) continue;
    const auto revision_it = store.revisions.find(name);
    // An image with no recorded revision is treated as revision 0.
    const std::uint64_t revision = revision_it == store.revisions.end() ? 0 : revision_it->second;
    const auto held = uploaded.find(name);
    if (held != uploaded.end()) {
      if (held->second.revision == revision) continue;
      auto updated = renderer.update_texture(held->second.id, image->second);
      // The map entry still has its old revision here, so the next frame that draws this name
      // tries the update again.
      if (!updated) return std::unexpected(std::move(updated).error());
      held->second = {updated->id, updated->width, updated->height, revision};
      continue;
    }
    auto fresh = renderer.upload_texture(image->second);
    if (!fresh) return std::unexpected(std::move(fresh).error());
    uploaded.emplace(std::string(name), UploadedTexture{fresh->id, fresh->width, fresh->height, revision});
  }
  return {};
}

}  // namespace

std::optional<DrawItem> active_movie_bitmap(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  const GlobalMovieState& global = runtime.sound.global_movie;
  // Playback state is read through `neighbours.movies`, which must be set whenever a global movie
  // is current.
  if (!global.current) return std::nullopt;
  const BitmapMovieRecord* record = neighbours.movies->bitmap_movie_record(runtime, *global.current);
  if (!record || record->playing == 0) return std::nullopt;
  std::string name = fmt::format("runtime:movie:{}", *global.current);
  const auto image = runtime.graph.images.images.find(name);
  if (image == runtime.graph.images.images.end()) return std::nullopt;
  DrawItem item;
  item.source_name = std::move(name);
  item.order_key = kMaxU64;
  float width = static_cast<float>(global.width);
  float height = static_cast<float>(global.height);
  // One missing side is enough to use the screen size for both. The source rectangle still covers
  // the whole stored image, so the frame is stretched to fit.
  if (global.width <= 0 || global.height <= 0) {
    const BitmapSize screen = runtime.display.screen_size();
    width = static_cast<float>(screen.width);
    height = static_cast<float>(screen.height);
  }
  item.dest_rect = {0, 0, width, height};
  item.source_rect = {0, 0, static_cast<float>(image->second.width), static_cast<float>(image->second.height)};
  item.opacity = 1.0f;
  item.depth = kMovieDepth;
  item.blend_mode = 0;
  item.ignore_source_alpha = 1;
  item.linear_filter = 1;
  return item;
}

std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(OffscreenRenderer& renderer,
                                                                              RuntimeState& runtime,
                                                                              const GraphNeighbours& neighbours,
                                                                              FrameTextLayout& text,
                                                                              UploadedTextures& uploaded) {
  // An early limit on cached images plus text records, hidden ones included, which refuses an
  // oversized state before the draw list is built.
  const std::uint64_t layers =
      frame_saturating_add(runtime.graph.image_cache.size(), runtime.messages.text_records.size());
  if (layers > kMaxFrameItems) return std::unexpected(std::string(kFramePresentationBudget));

  std::vector<DrawItem> draw_list = build_draw_list(runtime, neighbours);
  // Added after the sort, so its place at the end comes from this call and not from its keys.
  if (auto movie = active_movie_bitmap(runtime, neighbours)) draw_list.push_back(std::move(*movie));

  const std::vector<std::string_view> names = referenced_names(draw_list);
  auto image_bytes = referenced_image_bytes(runtime.graph.images, names);
  if (!image_bytes) return std::unexpected(std::move(image_bytes).error());
  auto text_counts = count_text_records(runtime, text);
  if (!text_counts) return std::unexpected(std::move(text_counts).error());
  // The extra 1 is the clear colour that opens the frame.
  const std::uint64_t items = frame_saturating_add(frame_saturating_add(draw_list.size(), 1), text_counts->first);
  // Text counts twice because a shadow run repeats it. A sum too large to double becomes the
  // maximum, which fails the budget instead of wrapping to a small number.
  const std::uint64_t doubled_text =
      text_counts->second > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) / 2
          ? kMaxU64
          : text_counts->second * 2;
  if (auto fits = check_frame_budget(items, *image_bytes, doubled_text); !fits)
    return std::unexpected(std::move(fits).error());

  if (auto synced = sync_textures(renderer, runtime.graph.images, names, uploaded); !synced)
    return std::unexpected(std::move(synced).error());

  // Has to follow the sync, because pictures without an entry in `uploaded` are left out. Overlay
  // text is not in the counts above; the assembly checks it.
  return build_frame_items(runtime, text, draw_list, uploaded, script::to_charset(runtime.game.text_encoding));
}

}  // namespace quillmere::app
