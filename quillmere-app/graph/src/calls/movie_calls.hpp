#pragma once
// The movie calls. The global movie (Graph90 0xF0..0xF3, Graph92 0xF0) and the movies bound to bitmaps
// (Graph92 0xF2, 0xF4, 0xF6) play through the movie seam, which owns their records and decoders; the
// TF_Movie resources (Graph90 0xF4..0xF7, Graph92 0xF1) are frame archives kept in the graph state
// whose frames the script decodes into bitmaps itself.
//
// Every movie name a script gives is a resource name below the game folder: a name that could leave it
// ("..", a root, a drive) finds nothing, so no movie is ever read from a host path.
//
// Statuses: 0 done, 1 no movie or a closed one, 2 resource not found or not playable, 3 bad value or
// unknown handle, 4 bad bitmap (or a frame past the end), 5 seek failure or a destination that does
// not fit, 6 a frame that could not be decoded, 7 already attached. Engine thread only.

#include <cstdint>
#include <expected>
#include <string_view>
#include <utility>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// The script's texts for a movie window without area and a movie file that is not there.
[[nodiscard]] std::string movie_window_size_message(std::int32_t width, std::int32_t height);
[[nodiscard]] std::string missing_movie_message(std::string_view path);

// Whether a script's movie name may be looked up at all (it stays below the game folder).
[[nodiscard]] bool movie_name_allowed(std::string_view name);

// The interpreter's job that completes a TF_Movie frame decode the call could not finish.
inline constexpr std::uint8_t kDecodeMovieFrameJob = 12;

// Graph90_F0 (path, x, y, width, height): the movie file as the global movie; its duration in ms, 0 when
// it cannot be opened. Graph92_F0 (archive, resource, -, -, width, height): the same from an archive,
// without the existence check. The global movie a new one replaces is released.
[[nodiscard]] vm::NativeCallResult graph90_open_direct_show_movie(GraphCallContext& context, vm::NativeCall& call);
[[nodiscard]] vm::NativeCallResult graph92_open_global_direct_show_movie(GraphCallContext& context,
                                                                         vm::NativeCall& call);
// Graph90_F1: every bitmap movie stops and no movie is the global one any more; the global movie's
// record, picture, bitmap entry and node are released.
[[nodiscard]] vm::NativeCallResult graph90_close_direct_show_movie(GraphCallContext& context, vm::NativeCall& call);
// Graph90_F2: the global movie's playing flag, 0 without one.
[[nodiscard]] vm::NativeCallResult graph90_is_direct_show_movie_playing(GraphCallContext& context,
                                                                        vm::NativeCall& call);
// Graph90_F3 (volume): a volume up to 128 becomes the global movie volume (and the open global movie's).
[[nodiscard]] vm::NativeCallResult graph90_set_direct_show_movie_volume(GraphCallContext& context,
                                                                        vm::NativeCall& call);
// Graph90_F5 (movie): 0 released, 3 unknown.
[[nodiscard]] vm::NativeCallResult graph90_release_tf_movie_resource(GraphCallContext& context, vm::NativeCall& call);
// Graph90_F6 (destination, movie, frame): the decode's status; a frame that could not be decoded (6)
// answers no value and hands the call to the interpreter's decode job, which carries the 6.
[[nodiscard]] vm::NativeCallResult graph90_decode_tf_movie_frame(GraphCallContext& context, vm::NativeCall& call);
// Graph92_F2 (bitmap, archive, resource, looping, volume): status 0..4.
[[nodiscard]] vm::NativeCallResult graph92_open_bitmap_direct_show_movie(GraphCallContext& context,
                                                                         vm::NativeCall& call);
// Graph92_F4 (bitmap, position): status 0, 1, 4 or 5.
[[nodiscard]] vm::NativeCallResult graph92_seek_bitmap_direct_show_movie(GraphCallContext& context,
                                                                         vm::NativeCall& call);
// Graph92_F6 (bitmap, volume): status 0, 1, 3 or 4.
[[nodiscard]] vm::NativeCallResult graph92_set_bitmap_direct_show_movie_volume(GraphCallContext& context,
                                                                               vm::NativeCall& call);

// Decodes frame `frame` (negative counts as 0) of TF_Movie `movie` over the bitmap's picture: 3 unknown
// movie, 4 frame past the end, 5 a bitmap without a size or of another size or format, 6 no picture or a
// frame that does not decode, else 0.
[[nodiscard]] std::int32_t decode_movie_frame_to_bitmap(RuntimeState& runtime, std::int32_t bitmap,
                                                        std::int32_t movie, std::int32_t frame);
// Graph90_F7's work: a new TF_Movie handle sharing the source's frames (the handle), or 3 for an unknown
// source and 7 for a source already attached.
[[nodiscard]] std::expected<std::int32_t, std::int32_t> attach_movie_resource(RuntimeState& runtime,
                                                                              GraphNeighbours& neighbours,
                                                                              std::int32_t source);
// The Graph91 movie start: (4, 0) for a bitmap above 0x3FFF or without a slot, (1, 0) without an open
// movie; else the movie restarts from its beginning and the answer is (0, its duration in ms).
[[nodiscard]] std::pair<std::int32_t, std::int32_t> start_bitmap_movie(RuntimeState& runtime,
                                                                       GraphNeighbours& neighbours,
                                                                       std::int32_t bitmap);
// The handle the next TF_Movie resource takes: the counter plus 1, saturating at 2147483647.
[[nodiscard]] std::int32_t take_movie_resource_handle(GraphState& graph);

}  // namespace quillmere::app
