#pragma once
// Real font faces for the tests that read them: what fontconfig finds on this machine (the packages
// fonts-noto-cjk, fonts-noto-core and fonts-dejavu-core, installed by scripts/setup).

#include <fontconfig/fontconfig.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quillmere::render::testing {

// A face fontconfig finds for `family`, read with FreeType: its file and face index.
inline std::optional<std::pair<std::string, std::uint32_t>> fontconfig_face(const char* family) {
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (!config) return std::nullopt;
  std::optional<std::pair<std::string, std::uint32_t>> found;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
  FcConfigSubstitute(config, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  if (FcPattern* match = FcFontMatch(config, pattern, &result)) {
    FcChar8* file = nullptr;
    FcChar8* matched_family = nullptr;
    int index = 0;
    if (FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetString(match, FC_FAMILY, 0, &matched_family) == FcResultMatch &&
        std::string_view(reinterpret_cast<const char*>(matched_family)) == family) {
      (void)FcPatternGetInteger(match, FC_INDEX, 0, &index);
      found.emplace(reinterpret_cast<const char*>(file), static_cast<std::uint32_t>(index));
    }
    FcPatternDestroy(match);
  }
  FcPatternDestroy(pattern);
  FcConfigDestroy(config);
  return found;
}

}  // namespace quillmere::render::testing
