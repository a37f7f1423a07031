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
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::app::testing {

// A primary face that has no glyph.
class GlyphlessFont final : public render::testing::GlyphOnlyFont {
public:
  render::GlyphId glyph_id(char32_t) const override { return 0; }
};

// The session's fonts with a record of every call. Font files are not read from the paths given: each
// path reads as `font_bytes` unless the test set a failure (and fails without bytes). The store writes
// into a registry of its own.
class RecordingFontStore final : public FontStoreSeam {
public:
  std::optional<std::string> font_failure;
  std::optional<render::FontBytes> font_bytes;
  std::vector<std::string> calls;
  std::vector<std::string> loads;  // the font files the store asked for
  render::FontRegistry registry;
  SessionFonts store{std::make_shared<const GlyphlessFont>(), false, false,
                     render::FontStoreOptions{.search = {},
                                              .read_file = [this](const std::string& path) { return read(path); },
                                              .registry = &registry}};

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

private:
  std::expected<render::FontBytes, std::string> read(const std::string& path) {
    loads.push_back(path);
    if (font_failure) return std::unexpected(*font_failure);
    if (!font_bytes) return std::unexpected("no font bytes given");
    return *font_bytes;
  }
};

}  // namespace quillmere::app::testing
