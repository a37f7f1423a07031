#pragma once
// The Graph90 bitmap calls: the synthesis kernels 19..1D (the effects' `bitmap_transform_call`), loading
// a BG resource (C0), flipping (C2), halving (C3), importing an image file (C4), saving a bitmap as a PNG
// (C5), the BG resource data fallback (C6), loading cached BG bytes (C7), the general perspective
// transform (C8), aspect-fit scaling (CA) and the encoder fallback (CE). Each pops its own arguments
// (the last first), runs its checks before any change and answers with the engine family's messages;
// the pixel work is the bitmap operations' (quillmere-app/graph/src/model/bitmap_ops.hpp).
//
// Files: C4 reads through the game folder (the thread's file policy when one is installed; without one
// only paths inside the game folder); C5 writes only through the host's atomic save, which keeps a
// standalone run's files below its user folder, and refuses under a file policy. Engine thread only.

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-archive/src/archive_error.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// The message of C5 under a file policy.
inline constexpr std::string_view kExternalExportRefused =
    "unsupported external bitmap export; atomic user-save API required";

[[nodiscard]] vm::NativeCallResult graph90_bitmap_transform(GraphCallContext& context, vm::NativeCall& call);  // 19..1D
[[nodiscard]] vm::NativeCallResult graph90_load_bg_bitmap(GraphCallContext& context, vm::NativeCall& call);     // C0
// Whether the resource read C0 made holds a background picture: a CBG image, or at least two bytes that
// begin "BM". A failed read holds none. Takes the read and releases its bytes.
[[nodiscard]] bool resource_is_cbg_or_bmp(archive::ArchiveResult<std::vector<std::uint8_t>> read);
[[nodiscard]] vm::NativeCallResult graph90_flip_bitmap(GraphCallContext& context, vm::NativeCall& call);        // C2
[[nodiscard]] vm::NativeCallResult graph90_downsample_bitmap(GraphCallContext& context, vm::NativeCall& call);  // C3
[[nodiscard]] vm::NativeCallResult graph90_import_image(GraphCallContext& context, vm::NativeCall& call);       // C4
[[nodiscard]] vm::NativeCallResult graph90_save_bitmap(GraphCallContext& context, vm::NativeCall& call);        // C5
[[nodiscard]] vm::NativeCallResult graph90_register_bg_data(GraphCallContext& context, vm::NativeCall& call);   // C6
[[nodiscard]] vm::NativeCallResult graph90_load_cached_bg(GraphCallContext& context, vm::NativeCall& call);     // C7
[[nodiscard]] vm::NativeCallResult graph90_transform_general(GraphCallContext& context, vm::NativeCall& call);  // C8
[[nodiscard]] vm::NativeCallResult graph90_scale_aspect_fit(GraphCallContext& context, vm::NativeCall& call);   // CA
[[nodiscard]] vm::NativeCallResult graph90_encode_bitmap(GraphCallContext& context, vm::NativeCall& call);      // CE

}  // namespace quillmere::app
