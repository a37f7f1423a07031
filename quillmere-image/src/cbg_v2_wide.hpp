#pragma once
// The version-2 strip conversion on eight lanes for CPUs with AVX2, chosen at run time. It gives the
// bytes of the portable four-lane conversion: the same per-lane operations, only more lanes at once.

#include "quillmere-image/src/cbg_v2.hpp"

namespace quillmere::image {

// The AVX2 converter when this CPU runs AVX2 (and the build targets x86), else nothing.
[[nodiscard]] CbgV2StripConverter avx2_cbg_v2_strip_converter();

}  // namespace quillmere::image
