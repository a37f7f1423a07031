/*
 * Serves the Graph91 calls for extended icon inputs, the active knob, movies played into bitmaps
 * and Flash controls. The dispatcher looks the number up in a table of arms; an arm pops its
 * arguments last to first, works on the runtime state or hands over to the movie and effects
 * services, and answers mostly with a status number. sound.movie_bitmaps links the movie calls:
 * opening marks a bitmap there, and reopening or closing it removes the mark. A Flash control gets
 * a blank picture when it is created, and the capture call puts the captured one in its place.
 */
#include "quillmere-app/graph/src/calls/graph91_input_movies.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/graph/src/calls/caption_label.hpp"
#include "quillmere-app/graph/src/calls/graph_bridge_ext.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/src/calls/movie_calls.hpp"
#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/graph/src/images/movie_resources.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kInputMoviesTarget = "quillmere_app::graph::graph91_input_movies";
// Reaches the caller as the text of a failed answer, not as a status number.
constexpr std::string_view kFlashUnderPolicyMessage =
    "unsupported Android SWF control: upstream is capture-only without host audio; excluded from v1";

// Statuses this code chooses itself. Values returned by the movie and effects services are passed
// on unchanged beside them, with 0 read as success.
constexpr std::int32_t kMovieDone = 0;
constexpr std::int32_t kMovieNone = 1;
constexpr std::int32_t kMovieRefused = 2;
constexpr std::int32_t kMovieBadVolume = 3;
constexpr std::int32_t kMovieBadBitmap = 4;
// Caps a blank control picture at 16384 x 16384 x 4 = 1073741824 bytes.
constexpr std::int32_t kMaxFlashSide = 16384;

// The unsigned cast lets one comparison reject both ends: -1 becomes 0xFFFFFFFF and fails just as
// 0x4000 does, while 0 to 0x3FFF pass.
bool movie_bitmap_out_of_range(std::int32_t bitmap) { return static_cast<std::uint32_t>(bitmap) > 0x3FFF; }

// A missing or non-string argument reads as empty text, so the arms see a blank path rather than
// an error.
std::string pop_movie_text(vm::NativeCall& call) { return pop_call_string_arg(call.args).value_or(std::string()); }

void trace_movie_call(std::string_view name, std::int32_t bitmap, std::int32_t status) {
  QM_LOG_FIELDS(platform::log::Level::Debug, kInputMoviesTarget,
                ({"bitmap", std::to_string(bitmap)}, {"status", std::to_string(status)}), "{}", name);
}

// --- Extended icon-input processors ---
vm::NativeCallResult graph91_create_extended_icon_input(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t window = pop_int(call);
  GraphState& graph = context.runtime.graph;
  // The id is taken before anything is stored, so a failure here adds no processor and leaves the
  // change counter alone.
  const std::expected<std::int32_t, std::string> id = take_icon_input_id(graph);
  if (!id) return fail(id.error());
  IconInputProcessor processor;
  processor.window = window;
  processor.extended = 1;
  // Replaces a processor already stored under this id instead of keeping the old one.
  graph.icon_inputs.insert_or_assign(*id, std::move(processor));
  // Has to move together with the insertion above, since it counts changes to the set of objects.
  ++graph.object_set_changes;
  QM_LOG_FIELDS(platform::log::Level::Debug, kInputMoviesTarget,
                ({"window", std::to_string(window)}, {"object", std::to_string(*id)}),
                "Graph91CreateExtendedIconInputProcessor");
  return answer(*id);
}

vm::NativeCallResult graph91_configure_extended_icon_input(GraphCallContext& context, vm::NativeCall& call) {
  (void)pop_call_args(call.args, 1);  // the descriptor: VM memory the interpreter reads
  // The id stands before the descriptor in the call, so the descriptor must be popped first;
  // otherwise it would be read as the id.
  const std::int32_t id = pop_int(call);
  const auto processor = context.runtime.graph.icon_inputs.find(id);
  // Answers 1 for an unknown id, 0 for a processor that is ready and 4 for one that is not. The
  // processor itself is only read here.
  if (processor == context.runtime.graph.icon_inputs.end()) return answer(1);
  return answer(processor->second.ready ? 0 : 4);
}

vm::NativeCallResult graph91_set_extended_icon_item_state(GraphCallContext& context, vm::NativeCall& call) {
  // The call carries id, group, item, state; the pops run backwards through that order.
  const std::int32_t state = pop_int(call);
  const std::int32_t item = pop_int(call);
  const std::int32_t group = pop_int(call);
  const std::int32_t id = pop_int(call);
  const std::int32_t status = set_extended_icon_item_state(context.runtime, id, group, item, state);
  QM_LOG_FIELDS(platform::log::Level::Debug, kInputMoviesTarget,
                ({"object", std::to_string(id)}, {"group", std::to_string(group)}, {"item", std::to_string(item)},
                 {"state", std::to_string(state)}, {"status", std::to_string(status)}),
                "Graph91SetExtendedIconInputItemState");
  return answer(status);
}

// Takes both arguments off the call and touches no runtime state.
vm::NativeCallResult graph91_register_key_assignment(GraphCallContext&, vm::NativeCall& call) {
  (void)pop_call_args(call.args, 2);
  return none();
}

// --- The active knob ---
vm::NativeCallResult graph91_get_active_knob(GraphCallContext& context, vm::NativeCall&) {
  // Answers the handle of the active knob, or 0 when there is none. An enabled knob is reported
  // with the pending flag left as it is; the other two paths clear the flag.
  RuntimeState& runtime = context.runtime;
  const ObjectHandle knob = runtime.graph.active_knob;
  std::int32_t result = 0;
  if (knob == 0) {
    runtime.input.knob_change_pending = false;
  } else if (const auto record = runtime.graph.knobs.find(knob);
             record != runtime.graph.knobs.end() && record->second.enabled) {
    result = knob;
  } else {
    // The knob went away or was disabled while active: the script hears of it once.
    runtime.graph.active_knob = 0;
    runtime.input.knob_change_pending = false;
    // The event carries the handle of the lost knob, while the answer is 0. As active_knob was
    // zeroed above, the next call takes the first branch and queues nothing.
    runtime.input.graph_event_queue.push_back(GraphEvent{kKnobEventKind, knob, 0});
  }
  QM_LOG_FIELDS(platform::log::Level::Debug, kInputMoviesTarget, ({"handle", std::to_string(result)}),
                "Graph91GetActiveKnobHandle");
  return answer(result);
}

// --- Bitmap movies ---
std::int32_t open_bitmap_movie(GraphCallContext& context, std::int32_t bitmap, const std::string& path, bool looping,
                               std::int32_t volume) {
  // The bitmap is checked before the volume, so a call with both wrong gets 4, not 3.
  if (movie_bitmap_out_of_range(bitmap)) return kMovieBadBitmap;
  // The cast makes a negative volume a huge number, so -1 is refused like 129; 0 to 128 pass.
  if (static_cast<std::uint32_t>(volume) > 128) return kMovieBadVolume;
  RuntimeState& runtime = context.runtime;
  // Comes after the argument checks, so a call refused by them leaves the caches untouched.
  trim_image_caches_for_movie(runtime, context.neighbours);
  MovieService& movies = *context.neighbours.movies;
  // The old movie goes before the new file is opened. If the open then fails, the bitmap is left
  // without a movie rather than with the previous one.
  if (runtime.sound.movie_bitmaps.contains(bitmap)) {
    (void)movies.release_bitmap_movie(runtime, bitmap);
    runtime.sound.movie_bitmaps.erase(bitmap);
  }
  std::optional<MovieBytes> bytes = open_mapped_resource(runtime, "", path);
  if (!bytes) return kMovieRefused;
  // The bytes are moved into the loader and must not be used afterwards. A load failure brings its
  // own status, which becomes the answer in place of a fixed one.
  if (auto loaded = context.neighbours.effects->load_effect_movie(runtime, bitmap, "", path, std::move(*bytes));
      !loaded) {
    QM_WARN(kInputMoviesTarget, "Graph91:F0 cannot play {} in bitmap {}: {}", path, bitmap, loaded.error().reason);
    return loaded.error().status;
  }
  if (const std::int32_t status = movies.set_bitmap_movie_loop_and_volume(runtime, bitmap, looping, volume); status != 0)
    return status;
  // Set only once loading and the loop and volume settings have succeeded. A later open on this
  // bitmap finds the mark and releases the movie first.
  runtime.sound.movie_bitmaps.insert(bitmap);
  return kMovieDone;
}

vm::NativeCallResult graph91_open_movie(GraphCallContext& context, vm::NativeCall& call) {
  // In call order the arguments are bitmap, path, loop flag and volume. Any nonzero loop flag
  // means looping.
  const std::int32_t volume = pop_int(call);
  const std::int32_t loop_flag = pop_int(call);
  const std::string path = pop_movie_text(call);
  const std::int32_t bitmap = pop_int(call);
  const std::int32_t status = open_bitmap_movie(context, bitmap, path, loop_flag != 0, volume);
  QM_LOG_FIELDS(platform::log::Level::Debug, kInputMoviesTarget,
                ({"bitmap", std::to_string(bitmap)}, {"path", path}, {"looping", std::to_string(loop_flag != 0)},
                 {"volume", std::to_string(volume)}, {"status", std::to_string(status)}),
                "Graph91OpenDirectShowMovie");
  return answer(status);
}

vm::NativeCallResult graph91_start_movie(GraphCallContext& context, vm::NativeCall& call) {
  // The bitmap is the last argument here, with the address before it, so it is popped first.
  const std::int32_t bitmap = pop_int(call);
  (void)pop_call_args(call.args, 1);  // the duration's VM address: the interpreter writes it
  // Only the first half of the returned pair is answered; the second is not used by this arm.
  return answer(start_bitmap_movie(context.runtime, context.neighbours, bitmap).first);
}

vm::NativeCallResult graph91_close_movie(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  // The precheck gives a status only when it has one to report; an empty result is read as 0 and
  // lets the release go ahead.
  std::int32_t status = movie_call_precheck(context.runtime, *context.neighbours.movies, bitmap).value_or(kMovieDone);
  if (status == kMovieDone) {
    status = context.neighbours.movies->release_bitmap_movie(context.runtime, bitmap);
    // The mark stays when the release fails, so a later open still tries to release this movie.
    if (status == kMovieDone) context.runtime.sound.movie_bitmaps.erase(bitmap);
  }
  trace_movie_call("Graph91CloseDirectShowMovie", bitmap, status);
  return answer(status);
}

vm::NativeCallResult graph91_pause_movie(GraphCallContext& context, vm::NativeCall& call) {
  // The pause flag is the last argument, so it comes off before the bitmap; any nonzero value
  // pauses.
  const bool paused = pop_int(call) != 0;
  const std::int32_t bitmap = pop_int(call);
  std::int32_t status = movie_call_precheck(context.runtime, *context.neighbours.movies, bitmap).value_or(kMovieDone);
  // Reached only when the precheck had nothing to report; otherwise its status is the answer and
  // the flag is not passed on.
  if (status == kMovieDone) status = context.neighbours.movies->bitmap_movie_status(context.runtime, bitmap, paused);
  trace_movie_call("Graph91SetDirectShowMoviePaused", bitmap, status);
  return answer(status);
}

// --- Flash controls ---
bool blank_text(std::string_view text) {
  // Empty text counts as blank, since all_of holds for no elements. The range from tab to carriage
  // return also covers line feed, vertical tab and form feed; bytes from 0x80 up, as in multi-byte
  // text, are not blank.
  return std::ranges::all_of(text, [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// A zeroed picture of the control's size; none when the memory cannot be had.
std::optional<image::RgbaImage> blank_flash_picture(std::int32_t width, std::int32_t height) {
  image::RgbaImage picture;
  picture.width = static_cast<std::uint32_t>(width);
  picture.height = static_cast<std::uint32_t>(height);
  try {
    // The first factor is 64 bits wide, so the whole product is worked out in 64 bits. A 640 x 480
    // control takes 1228800 zero bytes.
    picture.pixels.assign(std::uint64_t{picture.width} * picture.height * 4, 0);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an empty result, so the caller can answer with a status
    // instead of an exception leaving the call.
    return std::nullopt;
  }
  return picture;
}

std::int32_t create_flash(GraphCallContext& context, FlashControlRequest request) {
  RuntimeState& runtime = context.runtime;
  // Consulted only when no file bytes could be had; it then decides between status 4 and the two
  // path statuses.
  const bool usable = !movie_bitmap_out_of_range(request.bitmap) && request.width >= 1 && request.height >= 1;
  // Without a policy nothing confines the read but this: only files inside the game folder.
  std::optional<std::vector<std::uint8_t>> swf;
  // The path is tested before the archives are read, so a path outside the folder causes no read.
  // A missing archive set also leaves swf empty.
  if (path_inside_folder(request.path) && runtime.game.archives)
    swf = load_resource_bytes(*runtime.game.archives, "", request.path);
  if (!swf) {
    if (!usable) return kMovieBadBitmap;
    // A bad bitmap or size outranks a bad path. With no file loaded, bitmap 5 at 100 x 0 gives 4;
    // at 100 x 50 it gives 1 for a blank path and 2 for any other.
    return blank_text(request.path) ? kMovieNone : kMovieRefused;
  }
  // A control's picture is width x height x 4 bytes; sides past the logical limit are refused before
  // anything is made.
  if (movie_bitmap_out_of_range(request.bitmap) || request.width > kMaxFlashSide || request.height > kMaxFlashSide)
    return kMovieBadBitmap;
  // Copied out first, so the steps after the create call do not depend on what the service does
  // with the request.
  const std::int32_t bitmap = request.bitmap;
  const std::int32_t width = request.width;
  const std::int32_t height = request.height;
  request.swf = std::move(*swf);
  EffectsService& effects = *context.neighbours.effects;
  // A nonzero status is passed on as it is, and no picture has been registered for the bitmap yet.
  if (const std::int32_t status = effects.create_flash_control(runtime, request); status != 0) return status;
  std::optional<image::RgbaImage> picture;
  // A negative side must not reach the picture code, where the cast to unsigned would turn it into
  // a huge size.
  if (width >= 0 && height >= 0) picture = blank_flash_picture(width, height);
  // The control already exists by now, so it is captured again and both picture and status are
  // dropped; no bitmap is registered on this path.
  if (!picture) {
    (void)effects.capture_flash_control(runtime, bitmap);
    return kMovieNone;
  }
  // The bitmap is usable from here on, showing zeroed pixels until other content is registered for
  // it.
  register_runtime_bitmap(runtime.graph, bitmap, std::move(*picture), 1);
  return kMovieDone;
}

vm::NativeCallResult graph91_create_flash_control(GraphCallContext& context, vm::NativeCall& call) {
  FlashControlRequest request;
  // In call order: bitmap, width, height, path, parameter.
  request.parameter = pop_movie_text(call);
  request.path = pop_movie_text(call);
  request.height = pop_int(call);
  request.width = pop_int(call);
  request.bitmap = pop_int(call);
  // Without a game folder service no policy is assumed and creation goes on. The test follows the
  // pops, so the arguments are consumed even when the call fails.
  if (context.neighbours.game_folder && context.neighbours.game_folder->file_policy_installed())
    return fail(std::string(kFlashUnderPolicyMessage));
  // Copies for the log line, because the request is moved away by the create call.
  const std::string path = request.path;
  const std::string parameter = request.parameter;
  const std::int32_t status = create_flash(context, std::move(request));
  QM_LOG_FIELDS(platform::log::Level::Debug, kInputMoviesTarget,
                ({"path", path}, {"parameter", parameter}, {"status", std::to_string(status)}),
                "Graph91CreateFlashControl");
  return answer(status);
}

vm::NativeCallResult graph91_start_flash_control(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  // The range test keeps an impossible number from reaching the effects service.
  const std::int32_t status = movie_bitmap_out_of_range(bitmap)
                                  ? kMovieBadBitmap
                                  : context.neighbours.effects->start_flash_control(context.runtime, bitmap);
  trace_movie_call("Graph91StartFlashControl", bitmap, status);
  return answer(status);
}

vm::NativeCallResult graph91_capture_flash_control(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  FlashCapture capture = context.neighbours.effects->capture_flash_control(context.runtime, bitmap);
  // Unlike the start call, the service is asked for any number; the range test guards only the
  // registration. A capture without an image leaves the bitmap's picture alone, and its status is
  // still answered.
  if (capture.image && !movie_bitmap_out_of_range(bitmap))
    register_runtime_bitmap(context.runtime.graph, bitmap, std::move(*capture.image), 1);
  trace_movie_call("Graph91CaptureAndReleaseFlashControl", bitmap, capture.status);
  return answer(capture.status);
}

// An arm added here is reached through the Graph91 handler only if input_movie_number there
// accepts its number too.
constexpr GraphArmEntry kInputMovieArms[] = {
    {0xB8, graph91_create_extended_icon_input},  // Graph91_B8_CreateExtendedIconInputProcessor
    {0xBA, graph91_configure_extended_icon_input},  // Graph91_BA_ConfigureExtendedIconInputProcessor
    {0xBB, graph91_set_extended_icon_item_state},  // Graph91_BB_SetExtendedIconInputItemState
    {0xBF, graph91_register_key_assignment},  // register key assignment table
    {0xDB, graph91_get_active_knob},  // Graph91_DB_GetActiveKnobHandle
    {0xF0, graph91_open_movie},  // Graph91_F0_OpenDirectShowMovie
    {0xF1, graph91_start_movie},  // Graph91_F1_StartDirectShowMovie
    {0xF2, graph91_close_movie},  // Graph91_F2_CloseDirectShowMovie
    {0xF3, graph91_pause_movie},  // Graph91_F3_SetDirectShowMoviePaused
    {0xF4, graph91_create_flash_control},  // Graph91_F4_CreateFlashControl
    {0xF5, graph91_start_flash_control},  // Graph91_F5_StartFlashControl
    {0xF6, graph91_capture_flash_control},  // Graph91_F6_CaptureAndReleaseFlashControl
};

constexpr GraphArmsByNumber kInputMovieArmTable = graph_arms_by_number(kInputMovieArms);

}  // namespace

// The table is indexed by number alone, so the group it belongs to is handed over with it.
vm::NativeCallResult dispatch_graph91_input_movies(GraphCallContext& context, vm::NativeCall& call) {
  return call_graph_arm(kInputMovieArmTable, 0x91, context, call);
}

}  // namespace quillmere::app
