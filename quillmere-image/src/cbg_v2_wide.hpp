#pragma once
// The version-2 strip conversion on wider vectors, chosen at run time: eight lanes (a block row per
// register) on CPUs with AVX2, sixteen (two block columns side by side) with AVX-512. They give the
// bytes of the portable four-lane conversion: the same per-lane operations, only more lanes at once.

#include <vector>

#include "quillmere-image/src/cbg_v2.hpp"

namespace quillmere::image {

// The wider converters this CPU runs (on an x86 build), narrowest first; none elsewhere.
[[nodiscard]] std::vector<CbgV2StripConverter> wide_cbg_v2_strip_converters();

}  // namespace quillmere::image
