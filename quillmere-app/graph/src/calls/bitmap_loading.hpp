#pragma once
// The Graph90 calls that load pictures into bitmaps and the budget and hold window around them.
//
// A load always decodes the picture before the call returns. The engine family loads in the background
// and answers at once only for a preloaded resource, a resource its drawing-surface cache holds, or a
// plain name while its load hold window is open; every other load makes the calling thread wait on the
// job procedure CProcLoadBitmap, which completes at the thread's next procedure poll (the picture is
// already there), so scripts see the same pass boundaries.
// Engine thread only.

#include <cstdint>
#include <string_view>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/fixed_position.hpp"

namespace quillmere::app {

// The job class of the wait on a load.
inline constexpr std::uint8_t kLoadBitmapJob = 8;  // CProcLoadBitmap

// Graph90_03_InitializeBitmapMemoryManager (byte limit): empties the drawing-surface cache and, for a
// non-zero limit, makes a new one of at most kDcCacheCapacityMax bytes (`initialize_dc_cache`).
[[nodiscard]] vm::NativeCallResult graph90_initialize_bitmap_memory(GraphCallContext& context, vm::NativeCall& call);
// Graph90_07_SetSyncLoadHold (milliseconds): the hold window's length; the next load opens a new window.
[[nodiscard]] vm::NativeCallResult graph90_set_sync_load_hold(GraphCallContext& context, vm::NativeCall& call);
// Graph90_10_LoadBitmap (bitmap, archive, resource).
[[nodiscard]] vm::NativeCallResult graph90_load_bitmap(GraphCallContext& context, vm::NativeCall& call);

// Whether a load of the resource completes at once rather than through CProcLoadBitmap.
[[nodiscard]] bool bitmap_load_ready(GraphCallContext& context, std::string_view archive, std::string_view resource);

}  // namespace quillmere::app
