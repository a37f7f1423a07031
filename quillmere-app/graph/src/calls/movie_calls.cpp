/*
 * Opens, starts, seeks, closes and decodes movies for scripts. It works on one global movie, whose
 * handle sits in `sound.global_movie.current`, on movies bound to a bitmap number, and on movie
 * resources in `graph.movie_resources` that are decoded frame by frame. The first two share the
 * movie service's bitmap movie records. Many refusals are answered as small status numbers, and
 * what a number means depends on the call. A new global movie is opened before the old one is
 * released, whereas a bitmap's old movie is closed before its new one is loaded.
 */
#include "quillmere-app/graph/src/calls/movie_calls.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/graph/src/images/movie_resources.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::answer;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kMovieCallTarget = "quillmere_app::graph::movie_calls";
constexpr std::uint32_t kLastBitmapNumber = 0x3FFF;
constexpr std::uint32_t kMaxMovieVolume = 128;

// When no string can be popped the result is an empty one, so callers need no separate case for
// it.
std::string pop_text(vm::NativeCall& call) { return pop_call_string_arg(call.args).value_or(std::string()); }

bool bitmap_number_refused(const GraphState& graph, std::int32_t bitmap) {
  // The cast covers the lower bound too: -1 becomes 4294967295 and fails the same comparison as
  // 16384. A number in range is still refused unless the graph has a slot for it.
  return static_cast<std::uint32_t>(bitmap) > kLastBitmapNumber || !graph.bitmap_slots.contains(bitmap);
}

// A record counts as open while a decoder plays it.
BitmapMovieRecord* open_movie(RuntimeState& runtime, const GraphNeighbours& neighbours, std::int32_t handle) {
  BitmapMovieRecord* record = neighbours.movies->bitmap_movie_record(runtime, handle);
  return record != nullptr && record->decoder ? record : nullptr;
}

// 4 without a record, 1 closed, 3 above 128, else stored: 0.
std::int32_t set_bitmap_movie_volume(RuntimeState& runtime, const GraphNeighbours& neighbours, std::int32_t handle,
                                     std::int32_t volume) {
  // The order of the tests decides the answer when several apply: a volume of 200 sent to a closed
  // movie answers 1, not 3.
  BitmapMovieRecord* record = neighbours.movies->bitmap_movie_record(runtime, handle);
  if (record == nullptr) return 4;
  if (!record->decoder) return 1;
  // A negative volume wraps to a large unsigned number and is refused here as well; 128 itself is
  // accepted.
  if (static_cast<std::uint32_t>(volume) > kMaxMovieVolume) return 3;
  record->volume = volume;
  return 0;
}

// A global movie that is no longer the current one: each takes a handle of its own, which no script
// knows, so nothing could ever release it. Its record (decoder, pooled pictures, audio copy, file), its
// last picture "runtime:movie:{h}" with the handle's bitmap entry, and its Generic node go; its sound
// stops at the next frame, as a released bitmap movie's does.
void release_global_movie(RuntimeState& runtime, const GraphNeighbours& neighbours, ObjectHandle handle) {
  (void)neighbours.movies->release_bitmap_movie(runtime, handle);
  neighbours.movies->remove_active_movie(runtime, handle);
  GraphState& graph = runtime.graph;
  (void)erase_named_image(graph.images, movie_bitmap_key(handle));
  graph.bitmap_slots.erase(handle);
  graph.bitmap_sizes.erase(handle);
  graph.bitmap_formats.erase(handle);
  // The entry is erased only when `is_window` is 0, so a real window stored under this handle
  // stays.
  if (const auto record = graph.windows.find(handle); record != graph.windows.end() && record->second.is_window == 0)
    graph.windows.erase(record);
  remove_object_node(graph, handle);
}

// The global movie from (archive, resource) at width x height; its duration, 0 when it cannot be opened.
// The one it replaces is released; a movie that cannot be opened leaves the current one as it was.
vm::NativeCallResult open_global(GraphCallContext& context, std::string_view archive, std::string_view resource,
                                 std::int32_t width, std::int32_t height) {
  // A bad size is a failure the script sees as an error, while a movie that cannot be opened is an
  // ordinary answer of 0.
  if (width < 1 || height < 1) return graph_call_results::fail(movie_window_size_message(width, height));
  if (!movie_name_allowed(resource)) return answer(0);
  // Remembered before the open, because afterwards `current` may already name the new movie.
  const std::optional<std::int32_t> previous = context.runtime.sound.global_movie.current;
  const auto opened = open_global_movie(context.runtime, context.neighbours, archive, resource, width, height);
  if (!opened) return answer(0);
  // Reached only once the new movie is open. The comparison keeps that movie from being released
  // should it have the same handle as the previous one.
  if (previous && *previous != opened->first) release_global_movie(context.runtime, context.neighbours, *previous);
  if (BitmapMovieRecord* record = context.neighbours.movies->bitmap_movie_record(context.runtime, opened->first)) {
    record->archive = archive;
    record->resource = resource;
  }
  QM_DEBUG(kMovieCallTarget, "global movie #{} opened from {}:{} duration_ms={}", opened->first, archive, resource,
           opened->second);
  return answer(opened->second);
}

// The checks shared by the seek and the volume of a bitmap movie: 4 for a bad bitmap, 1 without an open movie.
std::optional<std::int32_t> bitmap_movie_refusal(RuntimeState& runtime, const GraphNeighbours& neighbours,
                                                 std::int32_t bitmap) {
  // A bad bitmap is reported ahead of a missing movie, so 4 wins when both apply. An empty result
  // means the caller may go on.
  if (bitmap_number_refused(runtime.graph, bitmap)) return 4;
  if (open_movie(runtime, neighbours, bitmap) == nullptr) return 1;
  return std::nullopt;
}

}  // namespace

std::string movie_window_size_message(std::int32_t width, std::int32_t height) {
  return fmt::format("無効な動画ウィンドウサイズ [ {}, {} ] が指定されました", width, height);
}

std::string missing_movie_message(std::string_view path) {
  return fmt::format("指定された動画ファイル [ {} ] は存在しません", path);
}

// Only whether `path_inside_folder` gives a result matters here; the result itself is not used.
bool movie_name_allowed(std::string_view name) { return path_inside_folder(name).has_value(); }

vm::NativeCallResult graph90_open_direct_show_movie(GraphCallContext& context, vm::NativeCall& call) {
  // Counted before the arguments are popped, since popping shortens the list. With fewer than five
  // there is no path at position 4, and `path` stays empty.
  const std::size_t given = call.args.size();
  CallArgs args = pop_call_args(call.args, 5);  // height, width, y, x, path
  // A position past the end reads as 0, so a missing width or height fails the size check below.
  const auto int_at = [&](std::size_t i) { return i < args.size() ? call_arg_as_int(args[i]) : 0; };
  const std::int32_t height = int_at(0);
  const std::int32_t width = int_at(1);
  std::string path;
  if (given >= 5) path = call_arg_to_string(args[4]).value_or(std::string());
  // `open_global` checks the size again, but checking here first gives the size message priority
  // over the missing-file message.
  if (width < 1 || height < 1) return graph_call_results::fail(movie_window_size_message(width, height));
  // Without a host there is nobody to ask about the file, so the name check alone decides. A
  // refused name gets the same message as a missing file.
  const bool exists =
      movie_name_allowed(path) && (context.host == nullptr || context.host->game_file_exists(path));
  if (!exists) return graph_call_results::fail(missing_movie_message(path));
  return open_global(context, "", path, width, height);
}

vm::NativeCallResult graph92_open_global_direct_show_movie(GraphCallContext& context, vm::NativeCall& call) {
  // Arguments come off last one first. The two unused words must be popped as well, or `pop_text`
  // would take one of them for the resource.
  const std::int32_t height = pop_int(call);
  const std::int32_t width = pop_int(call);
  (void)pop_call_args(call.args, 2);  // two words the call does not use
  const std::string resource = pop_text(call);
  const std::string archive = pop_text(call);
  return open_global(context, archive, resource, width, height);
}

vm::NativeCallResult graph90_close_direct_show_movie(GraphCallContext& context, vm::NativeCall&) {
  // Closing reaches beyond the global movie: bitmap movies are stopped too, even when no global
  // movie is open.
  context.neighbours.movies->stop_all_bitmap_movies(context.runtime);
  std::optional<std::int32_t>& current = context.runtime.sound.global_movie.current;
  if (current) release_global_movie(context.runtime, context.neighbours, *current);
  // Cleared after the release, which still needs the handle.
  current.reset();
  return none();
}

vm::NativeCallResult graph90_is_direct_show_movie_playing(GraphCallContext& context, vm::NativeCall&) {
  const std::optional<std::int32_t> current = context.runtime.sound.global_movie.current;
  if (!current) return answer(0);
  const BitmapMovieRecord* record = context.neighbours.movies->bitmap_movie_record(context.runtime, *current);
  // A record that has gone and one whose `playing` is 0 both answer 0, the same as having no
  // current movie.
  return answer(record != nullptr && record->playing != 0 ? 1 : 0);
}

vm::NativeCallResult graph90_set_direct_show_movie_volume(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t volume = pop_int(call);
  // An out-of-range volume is ignored without an error, and the old volume stays.
  if (static_cast<std::uint32_t>(volume) > kMaxMovieVolume) return none();
  GlobalMovieState& global = context.runtime.sound.global_movie;
  // Kept in the global state even when no movie is open; a current movie gets it at once as well.
  global.volume = volume;
  if (global.current) (void)set_bitmap_movie_volume(context.runtime, context.neighbours, *global.current, volume);
  QM_DEBUG(kMovieCallTarget, "Graph90:F3 set DirectShow movie volume {}", volume);
  return none();
}

vm::NativeCallResult graph90_release_tf_movie_resource(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t movie = pop_int(call);
  GraphState& graph = context.runtime.graph;
  const auto found = graph.movie_resources.find(movie);
  if (found == graph.movie_resources.end()) return answer(3);
  // A released child frees its source for another attachment; a released source leaves its child alone.
  if (const std::optional<std::int32_t> source = found->second.attached_to)
    if (const auto parent = graph.movie_resources.find(*source); parent != graph.movie_resources.end())
      parent->second.attached_child.reset();
  // The link to the parent is read from this entry, so the erase has to come after the parent has
  // been updated.
  graph.movie_resources.erase(found);
  context.neighbours.movies->remove_active_movie(context.runtime, movie);
  return answer(0);
}

vm::NativeCallResult graph90_decode_tf_movie_frame(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t frame = pop_int(call);
  const std::int32_t movie = pop_int(call);
  const std::int32_t destination = pop_int(call);
  const std::int32_t status = decode_movie_frame_to_bitmap(context.runtime, destination, movie, frame);
  // Any status but 6 is final and answered at once. For 6 the call returns no value and asks for
  // the `kDecodeMovieFrameJob` job, passing the same 6 along in `extra`.
  if (status != 6) return answer(status);
  // Starting from a default request keeps fields of an earlier one from surviving.
  call.job_request = vm::JobRequest{};
  call.job_request.job_index = kDecodeMovieFrameJob;
  call.job_request.extra = 6;
  return none();
}

vm::NativeCallResult graph92_open_bitmap_direct_show_movie(GraphCallContext& context, vm::NativeCall& call) {
  RuntimeState& runtime = context.runtime;
  GraphNeighbours& neighbours = context.neighbours;
  const std::int32_t volume = pop_int(call);
  const bool looping = pop_int(call) != 0;
  const std::string resource = pop_text(call);
  const std::string archive = pop_text(call);
  const std::int32_t bitmap = pop_int(call);
  // This check and the next come before any cleanup, so a bad number or volume leaves the bitmap's
  // present movie alone. The bitmap slot need not exist yet, so only the number range is tested.
  if (static_cast<std::uint32_t>(bitmap) > kLastBitmapNumber) return answer(4);
  if (static_cast<std::uint32_t>(volume) > kMaxMovieVolume) return answer(3);
  trim_image_caches_for_movie(runtime, neighbours);
  // The old movie goes before the new source is looked up, so an answer of 2 or a loader status
  // comes with the earlier movie already closed.
  if (open_movie(runtime, neighbours, bitmap) != nullptr) {
    (void)neighbours.movies->release_bitmap_movie(runtime, bitmap);
    neighbours.movies->remove_active_movie(runtime, bitmap);
  }
  // Stays empty both for a refused name and for a source that cannot be opened, so the two cases
  // share the answer 2.
  std::optional<MovieBytes> bytes;
  if (movie_name_allowed(resource)) bytes = open_mapped_resource(runtime, archive, resource);
  if (!bytes) return answer(2);
  // The bytes are moved into the loader, so `bytes` must not be used after this call.
  if (auto loaded = neighbours.effects->load_effect_movie(runtime, bitmap, archive, resource, std::move(*bytes));
      !loaded) {
    QM_DEBUG(kMovieCallTarget, "Graph92OpenBitmapDirectShowMovie bitmap={} refused: {}", bitmap,
             loaded.error().reason);
    return answer(loaded.error().status);
  }
  // A non-zero status is passed on unchanged, and the movie is then not added to the active
  // movies.
  if (const std::int32_t status = neighbours.movies->set_bitmap_movie_loop_and_volume(runtime, bitmap, looping, volume);
      status != 0)
    return answer(status);
  if (BitmapMovieRecord* record = neighbours.movies->bitmap_movie_record(runtime, bitmap)) {
    // `start_bitmap_movie` names the source from these two fields in its debug line.
    record->archive = archive;
    record->resource = resource;
  }
  neighbours.movies->add_active_movie(runtime, bitmap);
  GraphState& graph = runtime.graph;
  // The bitmap takes the movie's first frame as its picture. Only when there is none is the
  // movie's size asked for; if that is missing or `check_bitmap_size` refuses it, no picture is
  // registered and the call still answers 0.
  if (std::optional<image::RgbaImage> frame = neighbours.movies->bitmap_movie_first_frame(runtime, bitmap)) {
    register_bitmap_image(graph, std::move(*frame), bitmap);
    graph.bitmap_formats.insert_or_assign(bitmap, 1);
  } else if (const std::optional<BitmapSize> size = neighbours.movies->bitmap_movie_size(runtime, bitmap);
             size && check_bitmap_size(size->width, size->height)) {
    // A blank picture of the movie's size; the slot reset would also drop the movie just opened.
    register_runtime_bitmap(graph, bitmap, image::make_rgba_image(size->width, size->height), 1);
  }
  QM_DEBUG(kMovieCallTarget, "Graph92OpenBitmapDirectShowMovie bitmap={} source={}:{} looping={} volume={}", bitmap,
           archive, resource, looping, volume);
  return answer(0);
}

vm::NativeCallResult graph92_seek_bitmap_direct_show_movie(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t position = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  std::int32_t raw = 0;
  std::int32_t status = 0;
  if (const std::optional<std::int32_t> refused = bitmap_movie_refusal(context.runtime, context.neighbours, bitmap)) {
    // A refusal never reaches the seek, so the debug line shows the same number for status and
    // raw.
    status = raw = *refused;
  } else {
    raw = context.neighbours.movies->seek_bitmap_movie(context.runtime, bitmap, position);
    // Any non-zero code from the seek becomes 5 for the script, and the original is kept just for
    // the debug line: a code of 2 logs raw=2 and answers 5.
    status = raw == 0 ? 0 : 5;
  }
  if (context.runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(context.runtime.graph_calls, fmt::format("graph effect seek handle=#{} position_ms={} "
                                                                 "status={} raw={}",
                                                                 bitmap, position, status, raw));
  return answer(status);
}

vm::NativeCallResult graph92_set_bitmap_direct_show_movie_volume(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t volume = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  if (const std::optional<std::int32_t> refused = bitmap_movie_refusal(context.runtime, context.neighbours, bitmap))
    return answer(*refused);
  // The movie is known to be open by now, so what remains is 3 for a volume out of range or 0 once
  // it is stored.
  return answer(set_bitmap_movie_volume(context.runtime, context.neighbours, bitmap, volume));
}

// Answers 3 for an unknown movie, 4 for a frame past the end, 5 for a bitmap of the wrong size or
// format, 6 when the picture is missing or the frame cannot be decoded, and 0 when done. The
// checks run in that order and do not write, so a refusal with 3, 4 or 5 leaves the bitmap as it
// was.
std::int32_t decode_movie_frame_to_bitmap(RuntimeState& runtime, std::int32_t bitmap, std::int32_t movie,
                                          std::int32_t frame) {
  GraphState& graph = runtime.graph;
  const auto found = graph.movie_resources.find(movie);
  if (found == graph.movie_resources.end()) return 3;
  const TfMovieResource& resource = found->second;
  const std::span<const std::uint8_t> bytes = resource.bytes->bytes();
  // A negative frame counts as frame 0, and a negative count in the header as no frames. With 10
  // frames, -3 decodes frame 0, 9 decodes the last one and 10 answers 4.
  const auto index = static_cast<std::uint32_t>(std::max(frame, 0));
  if (index >= static_cast<std::uint32_t>(std::max(resource.header[4], 0))) return 4;
  const std::optional<BitmapSize> size = bitmap_size(graph, bitmap);
  const auto width = static_cast<std::uint32_t>(resource.header[0]);
  const auto height = static_cast<std::uint32_t>(resource.header[1]);
  // Frames decode to RGBA whatever the movie's bit depth, so either RGB bitmap format takes them.
  const std::int32_t format = bitmap_format_code(graph, bitmap);
  const bool formats_fit = format == 1 || format == 2;
  // The bitmap must match the movie's size exactly, since the frame is decoded straight into its
  // picture without scaling.
  if (!size || size->width != width || size->height != height || !formats_fit) return 5;
  const std::optional<BitmapImageEntry> entry = bitmap_image_entry(graph, bitmap);
  if (!entry) return 6;
  // The frame is decoded in place: only the blocks it codes change, the rest keeps the previous frame.
  image::RgbaImage& picture = graph.images.images.find(entry->key)->second;
  // Noted before the decode and measured by the picture's size, so an attempt that fails is
  // counted too.
  note_native_work(runtime, picture.pixels.size() * kDecodeWorkPerByte);
  // A mapped file cut short since its open cannot be read past its new end.
  if (!resource.bytes->readable() || !image::decode_tf_movie_frame(bytes, index, picture)) return 6;
  // The picture was rewritten under an unchanged key, so the revision is what marks it as changed.
  // A failed decode returns before this.
  bump_name_revision(graph.images, entry->key);
  return 0;
}

// Counts up from 1 and stops at the largest value instead of overflowing: 0 gives 1, 7 gives 8, -5
// gives 1, and 2147483647 is handed out again on each later call.
std::int32_t take_movie_resource_handle(GraphState& graph) {
  std::int32_t& counter = graph.last_movie_resource_handle;
  if (counter < std::numeric_limits<std::int32_t>::max()) counter = std::max(counter + 1, 1);
  return counter;
}

// Copies the source's entry to a new handle and links the two both ways, through `attached_to` on
// the child and `attached_child` on the source. A source carries one child at a time: a second
// attach answers 7 until that child is released. An unknown source answers 3.
std::expected<std::int32_t, std::int32_t> attach_movie_resource(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                std::int32_t source) {
  GraphState& graph = runtime.graph;
  const auto found = graph.movie_resources.find(source);
  if (found == graph.movie_resources.end()) return std::unexpected(3);
  if (found->second.attached_child) return std::unexpected(7);
  const std::int32_t handle = take_movie_resource_handle(graph);
  TfMovieResource child = found->second;
  child.attached_child.reset();
  // A source that is itself a child brings its own `attached_to` along in the copy, so the link
  // has to be replaced here.
  child.attached_to = source;
  // The handle may be the saturated last one, which can be the source itself.
  graph.movie_resources.insert_or_assign(handle, std::move(child));
  // Looked up again after the insert instead of reusing `found`. An entry that replaced its own
  // source gets no child link to itself.
  if (const auto parent = graph.movie_resources.find(source); parent != graph.movie_resources.end() && handle != source)
    parent->second.attached_child = handle;
  neighbours.movies->add_active_movie(runtime, handle);
  return handle;
}

// Returns a status and a duration in milliseconds: 4 for a bad bitmap and 1 without an open movie,
// both with duration 0. Starting a movie that is already playing or paused begins it again from
// position 0.
std::pair<std::int32_t, std::int32_t> start_bitmap_movie(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                         std::int32_t bitmap) {
  if (bitmap_number_refused(runtime.graph, bitmap)) return {4, 0};
  BitmapMovieRecord* record = open_movie(runtime, neighbours, bitmap);
  if (record == nullptr) return {1, 0};
  record->playing = 1;
  record->paused = 0;
  record->position_ms = 0;
  // Frame indexes start at 0, so -1 matches no frame and frame 0 does not pass for one already
  // handled.
  record->last_frame = -1;
  ++record->start_counter;
  // Brings the decoder into line with the position just set to 0, whatever it had decoded before.
  neighbours.effects->reset_effect_movie_decoder(*record);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("graph effect invoke handle=#{} status=0 duration_ms={} "
                                                         "source={}:{}",
                                                         bitmap, record->duration_ms, record->archive,
                                                         record->resource));
  return {0, record->duration_ms};
}

}  // namespace quillmere::app
