/*
 * Opens movie resources, reports where a bitmap's movie stands, keeps selection colours per window
 * and counts link tags in a text. The functions hold no state of their own: the first three work
 * on the graph state inside the runtime, and the two movie functions also go through the movie
 * neighbour. The load and the colour setter finish their checks before they write to the graph
 * tables.
 */
#include "quillmere-app/graph/src/calls/graph_bridge_ext.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-app/graph/src/calls/movie_calls.hpp"
#include "quillmere-app/graph/src/images/movie_resources.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"

namespace quillmere::app {

namespace {

// The header words handed to the script, by byte offset.
constexpr std::array<std::size_t, 5> kTfMovieHeaderWords = {20, 24, 32, 36, 40};

}  // namespace

std::expected<vm::OpenedMovie, std::int32_t> load_movie_resource(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                  std::string_view archive,
                                                                  std::string_view resource) {
  if (!movie_name_allowed(resource)) return std::unexpected(1);
  std::optional<MovieBytes> bytes = open_mapped_resource(runtime, archive, resource);
  if (!bytes) return std::unexpected(1);
  const std::span<const std::uint8_t> data = (*bytes)->bytes();
  // The size test comes first so that the header reads below stay in bounds: the last word starts
  // at byte 40 and takes four bytes, which ends exactly at 44.
  if (data.size() < kTfMovieHeaderBytes ||
      std::memcmp(data.data(), image::kTfMovieMagic.data(), image::kTfMovieMagic.size()) != 0)
    return std::unexpected(2);
  TfMovieResource record;
  for (std::size_t i = 0; i < kTfMovieHeaderWords.size(); ++i)
    record.header[i] = platform::load_le<std::int32_t>(data.data() + kTfMovieHeaderWords[i]);
  record.bytes = std::move(*bytes);
  record.archive = archive;
  record.resource = resource;
  // The header is copied out here because the record, header included, is moved into the table
  // below.
  vm::OpenedMovie opened{0, record.header};
  GraphState& graph = runtime.graph;
  opened.handle = take_movie_resource_handle(graph);
  graph.movie_resources.insert_or_assign(opened.handle, std::move(record));
  neighbours.movies->add_active_movie(runtime, opened.handle);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("TF_Movie load handle=#{} source={}:{} metadata={}",
                                                         opened.handle, archive, resource,
                                                         fmt::join(opened.metadata, ",")));
  return opened;
}

std::optional<std::int32_t> movie_position(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t bitmap) {
  // The unsigned cast lets one comparison refuse negative handles too: -1 becomes 0xFFFFFFFF, far
  // above 0x3FFF.
  if (static_cast<std::uint32_t>(bitmap) > 0x3FFF || !runtime.graph.bitmap_slots.contains(bitmap)) return std::nullopt;
  const BitmapMovieRecord* record = neighbours.movies->bitmap_movie_record(runtime, bitmap);
  if (record == nullptr || !record->decoder || record->playing == 0 || record->paused != 0) return -1;
  return record->position_ms;
}

bool set_item_selection_colours(RuntimeState& runtime, std::int32_t window,
                                const std::optional<std::array<std::int32_t, 16>>& colours) {
  GraphState& graph = runtime.graph;
  if (!is_window_handle(window) || !graph.windows.contains(window)) return false;
  if (colours)
    graph.item_selection_colours.insert_or_assign(window, *colours);
  else
    graph.item_selection_colours.erase(window);
  return true;
}

std::int32_t count_link_tags(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; });
  std::int32_t count = 0;
  std::size_t at = 0;
  // The search resumes behind each closing tag, so pairs do not nest. In "<l>a</l><l></l>" the
  // first pair has inner 3 and close 4 and counts; the second has inner and close both 11, is
  // empty and does not. An opening tag without a closing one ends the count.
  while (true) {
    const std::size_t open = lower.find("<l>", at);
    if (open == std::string::npos) break;
    const std::size_t inner = open + 3;
    const std::size_t close = lower.find("</l>", inner);
    if (close == std::string::npos) break;
    if (close > inner && count < std::numeric_limits<std::int32_t>::max()) ++count;
    at = close + 4;
  }
  return count;
}

}  // namespace quillmere::app
