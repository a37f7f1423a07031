#pragma once
// The version-2 (lossy, DCT) body of "CompressedBG___" files. decode_cbg hands version-2 files here
// after its version and bit-depth gate.

#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::image {

// The RGBA picture of a version-2 body; `reader` is positioned at offset 48.
[[nodiscard]] ImageResult<RgbaImage> decode_cbg_v2_body(CbgBodyReader reader, const ImageLimits& limits = {});

}  // namespace quillmere::image
