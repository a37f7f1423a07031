#pragma once
// The Graph91 extended icon-input processors (B8, BA, BB, BF), the active knob (DB), the movies that play
// into bitmaps (F0..F3; their position, F7, is read through the interpreter's bridge) and the Flash
// controls (F4..F6). Every other number, and every group but 0x91, is not handled. Movie and Flash problems are statuses: 0 done, 1 no such movie or control (or a
// closed movie), 2 not found or refused, 3 a volume above 128, 4 a bitmap number above 0x3FFF or not
// usable; the one failed answer is a Flash control asked for under a file policy.
//
// The movie records are the movie work's (`MovieService`, the movie table), the movie decoding and the
// Flash players the effects' (`EffectsService`). Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult dispatch_graph91_input_movies(GraphCallContext& context, vm::NativeCall& call);

}  // namespace quillmere::app
