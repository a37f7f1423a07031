/*
 * Asks fontconfig which font face suits Japanese text and which folders hold the fonts it lists.
 * Each function loads a configuration of its own, so the two share no state and need no order of
 * calls. Paths are copied into standard strings before the fontconfig objects holding them are
 * freed. Any failed step gives an empty result.
 */
#include "tools/quillmere/play/system_font.hpp"

#include <fontconfig/fontconfig.h>

#include <algorithm>
#include <filesystem>
#include <memory>

namespace quillmere::play {
namespace {

struct PatternFree {
  void operator()(FcPattern* p) const { FcPatternDestroy(p); }
};
struct ConfigFree {
  void operator()(FcConfig* c) const { FcConfigDestroy(c); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

}  // namespace

std::optional<FontChoice> find_system_cjk_font() {
  // A configuration of our own rather than fontconfig's process-wide one, released when done.
  const std::unique_ptr<FcConfig, ConfigFree> config(FcInitLoadConfigAndFonts());
  if (!config) return std::nullopt;
  const Pattern wanted(FcNameParse(reinterpret_cast<const FcChar8*>(":lang=ja")));
  if (!wanted) return std::nullopt;
  // Both substitutions come before FcFontMatch, which expects the configuration's rules and the
  // default values to be in the pattern already.
  FcConfigSubstitute(config.get(), wanted.get(), FcMatchPattern);
  FcDefaultSubstitute(wanted.get());
  FcResult result = FcResultNoMatch;
  const Pattern match(FcFontMatch(config.get(), wanted.get(), &result));
  if (!match || result != FcResultMatch) return std::nullopt;

  // fontconfig always answers with something; only a font that really covers Japanese will do.
  FcLangSet* languages = nullptr;
  // The language set, like the file name below, stays owned by match and must not be freed here.
  if (FcPatternGetLangSet(match.get(), FC_LANG, 0, &languages) != FcResultMatch ||
      FcLangSetHasLang(languages, reinterpret_cast<const FcChar8*>("ja")) != FcLangEqual)
    return std::nullopt;
  FcChar8* file = nullptr;
  if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch || !file) return std::nullopt;
  int index = 0;
  if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) != FcResultMatch) index = 0;
  return FontChoice{reinterpret_cast<const char*>(file), index};
}

std::vector<std::string> system_font_folders() {
  std::vector<std::string> folders;
  const std::unique_ptr<FcConfig, ConfigFree> config(FcInitLoadConfigAndFonts());
  if (!config) return folders;
  // A pattern with no properties matches every font.
  const Pattern any(FcPatternCreate());
  FcObjectSet* objects = FcObjectSetBuild(FC_FILE, nullptr);
  FcFontSet* fonts = any && objects ? FcFontList(config.get(), any.get(), objects) : nullptr;
  if (objects) FcObjectSetDestroy(objects);
  if (!fonts) return folders;
  for (int i = 0; i < fonts->nfont; ++i) {
    FcChar8* file = nullptr;
    if (FcPatternGetString(fonts->fonts[i], FC_FILE, 0, &file) != FcResultMatch || !file) continue;
    folders.push_back(std::filesystem::path(reinterpret_cast<const char*>(file)).parent_path().string());
  }
  FcFontSetDestroy(fonts);
  // unique drops only neighbouring repeats, so the sort has to come first: a, b, a becomes a, a, b
  // and then a, b.
  std::ranges::sort(folders);
  folders.erase(std::ranges::unique(folders).begin(), folders.end());
  return folders;
}

}  // namespace quillmere::play
