#pragma once
// Real font faces for the tests that read them: what fontconfig finds on this machine.

#include "quillmere-render/tests/font/fontconfig_face.hpp"

namespace quillmere::app::testing {

using render::testing::fontconfig_face;

}  // namespace quillmere::app::testing
