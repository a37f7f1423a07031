#include "quillmere-image/src/cbg_v2.hpp"

namespace quillmere::image {

ImageResult<RgbaImage> decode_cbg_v2_body(CbgBodyReader, const ImageLimits&) {
  // Not built yet: version-2 files fail loudly rather than decode to something that looks right.
  return unsupported("CBG version 2 decoding is not built yet");
}

}  // namespace quillmere::image
