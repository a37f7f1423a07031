/*
 * Drops pictures from the image store once the sweep filter names them as unused, and derives
 * un-blended pictures for bitmaps. A sweep first collects the keys in use, then asks the filter
 * for names with that set at hand, and only afterwards moves the pictures out of the store, plain
 * archive ones into a queue with a byte limit. The frame tick and the opening of a movie share one
 * countdown in the graph state, which decides whether a call sweeps or merely counts.
 */
#include "quillmere-app/graph/src/images/image_sweep.hpp"

#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"

namespace quillmere::app {

namespace {

using platform::log::Level;

// The message-window skin pictures, loaded once and shown whenever a window opens.
constexpr std::string_view kKeptSkinKeys[] = {"sysgrp.arc:SGMsgWnd800000", "sysgrp.arc:SGMsgWnd700000"};

// The set owns copies of the keys, so it stays valid while the store changes. The skin keys go in
// unconditionally, even when no window shows them.
std::set<std::string, std::less<>> build_keep_set(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  const GraphState& graph = runtime.graph;
  std::set<std::string, std::less<>> keep;
  for (const auto& [number, slot] : graph.bitmap_slots) keep.insert(slot.key);
  for (const auto& [handle, entry] : graph.image_cache) keep.insert(entry.image_key);
  for (const auto& [handle, held] : graph.graph_layer_images) keep.insert(held.image_key);
  for (DrawItem& item : build_draw_list(runtime, neighbours)) keep.insert(std::move(item.source_name));
  for (const std::string_view key : kKeptSkinKeys) keep.emplace(key);
  return keep;
}

// Relies on queue.bytes being the sum of the queued pixel sizes, so the front's size is subtracted
// before the item is destroyed. A picture larger than the whole budget never stays: it and
// everything older are dropped.
void trim_evicted_queue(EvictedImageQueue& queue) {
  while (queue.bytes > kEvictedImageBudget && !queue.items.empty()) {
    queue.bytes -= queue.items.front().image.pixels.size();
    queue.items.pop_front();
  }
}

// Two pictures of 100 and 300 pixel bytes under "sysgrp.arc:" are shown as {"sysgrp.arc#": (2,
// 400)}.
void log_image_families(const RuntimeState& runtime, std::uint64_t image_bytes) {
  std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> families;
  for (const auto& [key, picture] : runtime.graph.images.images) {
    auto& [count, bytes] = families[image_family(key)];
    ++count;
    bytes += picture.pixels.size();
  }
  std::string shown = "{";
  for (const auto& [name, totals] : families)
    shown += fmt::format("{}\"{}\": ({}, {})", shown.size() > 1 ? ", " : "", name, totals.first, totals.second);
  shown += "}";
  QM_LOG_FIELDS(Level::Info, kImageFamiliesLogTarget,
                ({"time_ms", fmt::format("{}", runtime.frame.engine_clock)}, {"image_bytes", fmt::format("{}", image_bytes)},
                 {"images", fmt::format("{}", runtime.graph.images.images.size())}, {"families", std::move(shown)}),
                "image families");
}

void sweep_now(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  const std::set<std::string, std::less<>> keep = build_keep_set(runtime, neighbours);
  InputService& input = *neighbours.input;
  std::vector<std::string> names;
  std::string after;
  while (auto name = input.next_sweepable_image_name(runtime, keep, after)) {
    // A filter that does not move forward would never end the walk.
    if (!names.empty() && *name <= after) break;
    // The cursor is copied before the name is moved into the list, since the next filter call and
    // the check above both need it.
    after = *name;
    names.push_back(std::move(*name));
  }
  ImageStore& store = runtime.graph.images;
  EvictedImageQueue& queue = runtime.graph.loaded_images.evicted;
  std::uint64_t freed = 0;
  for (std::string& name : names) {
    // Extracting the node hands the picture over without copying its pixels. A name with no stored
    // picture only loses its revision below.
    if (auto node = store.images.extract(name)) {
      freed += node.mapped().pixels.size();
      const bool derived = name.find('#') != std::string::npos || name.starts_with("runtime:");
      if (!derived) {
        // The size must be read before the next line moves the picture away.
        queue.bytes += node.mapped().pixels.size();
        queue.items.push_back(EvictedImage{name, std::move(node.mapped())});
      }
    }
    store.revisions.erase(name);
  }
  trim_evicted_queue(queue);
  std::uint64_t image_bytes = 0;
  for (const auto& [key, picture] : store.images) image_bytes += picture.pixels.size();
  QM_LOG_FIELDS(Level::Debug, kImageLogTarget,
                ({"evicted", fmt::format("{}", names.size())}, {"freed", fmt::format("{}", freed)},
                 {"images", fmt::format("{}", store.images.size())}, {"image_bytes", fmt::format("{}", image_bytes)}),
                "archive image sweep");
  // Grouping walks the whole store and formats text, so it is done only when its log target is
  // enabled.
  if (platform::log::enabled_for(Level::Info, kImageFamiliesLogTarget)) log_image_families(runtime, image_bytes);
}

// Solves c = t + u * alpha / 255 for u, where t is the part k contributed. With c 200, alpha 128
// and k 255, t is 127 and u is 73 * 255 / 128 = 145; with c 50 the difference is negative and the
// result is 0. Alpha is the divisor and must not be 0.
std::uint8_t unblend_byte(std::uint8_t c, std::uint8_t alpha, std::uint32_t k) {
  const std::int32_t t = static_cast<std::int32_t>(((255 - alpha) * k) / 255);
  const std::int32_t u = ((c - t) * 255) / alpha;
  return u <= 0 ? 0 : u >= 255 ? 255 : static_cast<std::uint8_t>(u);
}

}  // namespace

void sweep_archive_images(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  std::int32_t& countdown = runtime.graph.loaded_images.sweep_countdown;
  if (countdown != 0) {
    --countdown;
    return;
  }
  // Nine calls now only count down, and the tenth sweeps again.
  countdown = kSweepInterval - 1;
  sweep_now(runtime, neighbours);
}

void trim_image_caches_for_movie(RuntimeState& runtime, const GraphNeighbours& neighbours) {
  runtime.graph.loaded_images.sweep_countdown = 0;
  sweep_archive_images(runtime, neighbours);
  // Emptied after the sweep, because the sweep itself has just moved pictures into this queue; the
  // other way round they would keep their memory.
  runtime.graph.loaded_images.evicted = EvictedImageQueue{};
  if (runtime.graph.dc_cache) {
    runtime.graph.dc_cache->entries.clear();
    runtime.graph.dc_cache->used = 0;
  }
}

// "runtime:ab12" gives "runtime:ab", "a.arc:bg" gives "a.arc#" and "a.arc:bg#unblend:00ff00" gives
// "a.arc#unblend". A runtime key without a digit is returned whole, as substr accepts npos as its
// length.
std::string image_family(std::string_view key) {
  if (key.starts_with("runtime:")) {
    const std::size_t digit = key.find_first_of("0123456789");
    return std::string(key.substr(0, digit));
  }
  const std::string_view prefix = key.substr(0, key.find(':'));
  std::string_view tag;
  if (const std::size_t hash = key.find('#'); hash != std::string_view::npos) {
    tag = key.substr(hash + 1);
    tag = tag.substr(0, tag.find(':'));
  }
  return fmt::format("{}#{}", prefix, tag);
}

std::string unblend_image_key(std::string_view key, std::uint32_t colour) {
  return fmt::format("{}#unblend:{:06x}", key, colour);
}

// Starts from the picture the slot shows now, so a second call without a reload works on the
// derived picture.
void apply_unblend_color(RuntimeState& runtime, BitmapNumber number) {
  GraphState& graph = runtime.graph;
  const std::uint32_t colour = graph.loaded_images.unblend_color;
  if (colour == 0) return;
  const auto format = graph.bitmap_formats.find(number);
  if (format == graph.bitmap_formats.end() || format->second != static_cast<std::int32_t>(kNative32Bit)) return;
  const auto slot = graph.bitmap_slots.find(number);
  if (slot == graph.bitmap_slots.end()) return;
  const auto stored = graph.images.images.find(slot->second.key);
  if (stored == graph.images.images.end()) return;
  // A copy is changed, because other slots may show the same key and must keep their pixels.
  image::RgbaImage picture = stored->second;
  const std::uint32_t components[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};
  for (std::size_t i = 0; i + 4 <= picture.pixels.size(); i += 4) {
    const std::uint8_t alpha = picture.pixels[i + 3];
    // Alpha 0 would divide by zero, and alpha 255 holds no share of the colour to take out.
    if (alpha == 0 || alpha == 255) continue;
    for (std::size_t c = 0; c < 3; ++c) picture.pixels[i + c] = unblend_byte(picture.pixels[i + c], alpha, components[c]);
  }
  std::string derived = unblend_image_key(slot->second.key, colour);
  put_named_image(graph.images, derived, std::move(picture));
  // Switched last, so the slot names the derived key only after the picture was put in the store.
  // The former picture stays there until a sweep drops it.
  slot->second.key = std::move(derived);
}

}  // namespace quillmere::app
