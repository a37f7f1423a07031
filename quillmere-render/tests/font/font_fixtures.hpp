#pragma once
// The font tests' fixture faces (cut at build time by make_font_fixtures.py) and small helpers.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "quillmere-render/src/font/freetype_face.hpp"

namespace quillmere::render::testing {

// The path of a fixture face, e.g. "latin.ttf" or "arabic/NotoSansArabic-VF.ttf".
inline std::string fixture_font(const std::string& name) { return std::string(QUILLMERE_FONT_FIXTURES) + "/" + name; }

// A face of a font file; fails the test when it does not load.
inline GlyphFontRef load_face_file(const std::string& path, std::uint32_t face_index = 0) {
  auto bytes = read_font_file_bytes(path);
  EXPECT_TRUE(bytes) << path << ": " << bytes.error();
  if (!bytes) return nullptr;
  auto face = load_font_face(std::move(*bytes), face_index);
  EXPECT_TRUE(face) << path << ": " << face.error();
  return face ? *face : nullptr;
}

}  // namespace quillmere::render::testing
