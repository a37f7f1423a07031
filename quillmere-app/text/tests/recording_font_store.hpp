#pragma once
// The session's font store with a record of every call, for the tests of the host commands that change
// the fonts.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/text/src/font_store.hpp"

namespace quillmere::app::testing {

// A loaded face that has no glyph: what the recording store's loader hands out.
class GlyphlessFont final : public TextFont {
public:
  std::uint32_t glyph_index(char32_t) const override { return 0; }
};

// The session's font store with a record of every call; font files are not read: a path loads as a
// glyphless face unless the test set a failure.
class RecordingFontStore final : public FontStoreSeam {
public:
  std::optional<std::string> font_failure;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::uint32_t>> loads;  // the font files the store asked for
  SessionFontStore store{nullptr, false, false, [this](const std::string& path, std::uint32_t face) -> FontResult {
                           loads.emplace_back(path, face);
                           if (font_failure) return std::unexpected(*font_failure);
                           return std::make_shared<const GlyphlessFont>();
                         }};

  std::uint64_t generation() override { return store.generation(); }
  void add_font_dir(std::string_view folder) override {
    calls.push_back("add_font_dir " + std::string(folder));
    store.add_font_dir(folder);
  }
  std::expected<bool, std::string> set_custom_font(const std::optional<std::string>& path, std::uint32_t face) override {
    calls.push_back("custom " + path.value_or("<none>") + " " + std::to_string(face));
    return store.set_custom_font(path, face);
  }
  bool set_custom_font_policy(std::uint8_t policy) override {
    calls.push_back("policy " + std::to_string(policy));
    return store.set_custom_font_policy(policy);
  }
  std::expected<bool, std::string> set_translation_font(const std::optional<std::string>& path,
                                                        std::uint32_t face) override {
    calls.push_back("translation " + path.value_or("<none>") + " " + std::to_string(face));
    return store.set_translation_font(path, face);
  }
  bool set_target_language(const std::optional<std::string>& language) override {
    calls.push_back("language " + language.value_or("<none>"));
    return store.set_target_language(language);
  }
};

}  // namespace quillmere::app::testing
