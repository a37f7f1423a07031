/*
 * Decides which names in the image store may be dropped and lets a caller walk through them one at
 * a time. next_sweepable_image_name scans the ordered store and asks image_name_sweepable about
 * each name, which weighs the prefix, the graph's live numbers and the keep set.
 */
#include "quillmere-app/input/src/image_sweep_filter.hpp"

#include <charconv>

namespace quillmere::app {

namespace {

constexpr std::string_view kSweepRuntimePrefix = "runtime:";
constexpr std::string_view kSweepColorAdjustedPrefix = "runtime:color-adjusted:";
constexpr std::string_view kSweepBitmapPrefix = "runtime:bitmap:";
// Bitmap numbers run 0..0x3FFF; a larger number names no bitmap the runtime could have made.
constexpr std::int32_t kSweepBitmapLimit = 16384;

// The bitmap number of a "runtime:bitmap:N[:...]" name; none when N is no decimal number below the limit.
std::optional<std::int32_t> sweep_bitmap_number(std::string_view name) {
  std::string_view digits = name.substr(kSweepBitmapPrefix.size());
  // Without a second ':' find gives npos and substr takes the rest, so "runtime:bitmap:12" and
  // "runtime:bitmap:12:x" both yield 12.
  digits = digits.substr(0, digits.find(':'));
  if (digits.empty()) return std::nullopt;
  std::int32_t number = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // The end check refuses trailing characters such as "12a"; overflow arrives as an error.
  if (error != std::errc{} || end != digits.data() + digits.size() || number < 0 || number >= kSweepBitmapLimit)
    return std::nullopt;
  return number;
}

}  // namespace

bool image_name_sweepable(const RuntimeState& runtime, const std::set<std::string, std::less<>>& keep,
                          std::string_view name) {
  // Color-adjusted names skip the bitmap test and are judged by the keep set alone.
  if (name.starts_with(kSweepRuntimePrefix) && !name.starts_with(kSweepColorAdjustedPrefix)) {
    if (!name.starts_with(kSweepBitmapPrefix)) return false;
    const std::optional<std::int32_t> number = sweep_bitmap_number(name);
    if (!number) return false;
    const GraphState& graph = runtime.graph;
    if (graph.bitmap_slots.contains(*number) || graph.bitmap_sizes.contains(*number) || graph.windows.contains(*number))
      return false;
  }
  if (name.find(':') == std::string_view::npos) return false;
  return !keep.contains(name);
}

std::optional<std::string> next_sweepable_image_name(const RuntimeState& runtime,
                                                     const std::set<std::string, std::less<>>& keep,
                                                     std::string_view after) {
  const auto& images = runtime.graph.images.images;
  // upper_bound needs no entry equal to `after`, so the walk can resume from a name that was just
  // dropped.
  for (auto it = after.empty() ? images.begin() : images.upper_bound(after); it != images.end(); ++it)
    if (image_name_sweepable(runtime, keep, it->first)) return it->first;
  return std::nullopt;
}

}  // namespace quillmere::app
