/*
 * Exercises the session font store: which calls count as a change, what a failed load leaves
 * behind, and how paths and language tags are normalised before they are compared. The generation
 * is the common measure, starting at 1 and rising by one for each real change, so the expected
 * numbers add up over a test and depend on the order of its calls. One test loads a real face
 * through the system services, while the others give the store a loader that only fails, as they
 * read no font. The last one reads the store while another thread changes it.
 */
#include "quillmere-app/text/src/font_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "quillmere-app/files/tests/font_test_support.hpp"

namespace quillmere::app {
namespace {

namespace fs = std::filesystem;

// The engine's own store, as the boot builds it, over a real face found on this machine.
struct RealStore {
  std::unique_ptr<FontServices> services = system_font_services();
  std::optional<std::pair<std::string, std::uint32_t>> latin = testing::fontconfig_face("DejaVu Sans");
  std::shared_ptr<FontStore> store;

  // `store` stays empty when the font is not installed or cannot be read, so a test has to check
  // it before it calls session(), which dereferences it.
  RealStore() {
    if (!latin) return;
    auto primary = services->read_font_file(latin->first, latin->second);
    if (primary) store = services->build_font_store(*primary, {}, true, false);
  }
  // The services hand back the base type; the cast holds only as long as build_font_store makes a
  // SessionFontStore.
  SessionFontStore& session() { return static_cast<SessionFontStore&>(*store); }
};

TEST(SessionFontStore, LoadsTheHostsFontsAndKeepsAnUnchangedOne) {
  RealStore r;
  if (!r.store) GTEST_SKIP() << "fonts-dejavu-core is installed by scripts/setup";
  r.services.reset();  // the store reads later fonts on its own
  const auto [path, face] = *r.latin;
  EXPECT_EQ(r.store->generation(), 1u);

  ASSERT_EQ(r.store->set_custom_font(path, face), true);
  const std::optional<LoadedFace> custom = r.session().custom_font();
  ASSERT_TRUE(custom);
  EXPECT_EQ(custom->path, path);
  EXPECT_TRUE(custom->font->has_glyph(U'A')) << "the face was really loaded";
  EXPECT_EQ(r.store->generation(), 2u);
  EXPECT_EQ(r.store->set_custom_font(path, face), false) << "same path and face: nothing to reload";
  EXPECT_EQ(r.store->generation(), 2u);

  // A face beyond the file's faces and an unreadable file keep the previous font and the generation.
  EXPECT_EQ(r.store->set_custom_font(path, face + 40).error(), fmt::format("invalid font or face index {}", face + 40));
  const auto missing = r.store->set_translation_font("/no/such/font.ttf", 0);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(missing.error().empty());
  EXPECT_EQ(r.session().custom_font()->face, face);
  EXPECT_FALSE(r.session().translation_font());
  EXPECT_EQ(r.store->generation(), 2u);

  ASSERT_EQ(r.store->set_translation_font(path, face), true);
  EXPECT_EQ(r.store->set_translation_font(std::nullopt, 0), true);
  EXPECT_EQ(r.store->set_translation_font(std::nullopt, 0), false) << "clearing what is not set";
  EXPECT_EQ(r.store->set_custom_font(std::nullopt, 0), true);
  // Four changes since the start: custom set, translation set, translation cleared, custom
  // cleared, so 1 + 4 = 5. The failed loads and the repeated calls added nothing.
  EXPECT_EQ(r.store->generation(), 5u);
}

TEST(SessionFontStore, FoldersLanguagesAndPolicyMoveTheGenerationOnlyOnAChange) {
  SessionFontStore store(nullptr, false, false,
                         [](const std::string&, std::uint32_t) -> FontResult { return std::unexpected("unused"); });
  const fs::path folder = fs::path(::testing::TempDir()) / "font-store-folder";
  fs::create_directories(folder);
  const fs::path file = folder / "plain.txt";
  std::ofstream(file) << "x";

  store.add_font_dir(folder.string());
  store.add_font_dir(folder.string() + "/");
  store.add_font_dir((folder / ".").string());
  store.add_font_dir(file.string());
  store.add_font_dir((folder / "missing").string());
  store.add_font_dir("");
  // The three spellings of the folder come down to one entry; the plain file, the missing folder
  // and the empty path are not listed. That is one change, from 1 to 2.
  EXPECT_EQ(store.font_dirs(), std::vector<fs::path>{folder});
  EXPECT_EQ(store.generation(), 2u);

  struct LanguageCase {
    std::optional<std::string> given;
    bool changed;
    std::optional<std::string> stored;
  };
  // The order matters, as each row is compared with what the row before left stored. Tags are
  // trimmed, lower-cased and given hyphens for underscores, and a tag of nothing but an
  // ideographic space clears the setting.
  for (const LanguageCase& c : std::initializer_list<LanguageCase>{
           {" ZH_Hant ", true, "zh-hant"},
           {"zh-hant", false, "zh-hant"},
           {"zh_Hant_TW", true, "zh-hant-tw"},
           {"\u3000", true, std::nullopt},
           {std::nullopt, false, std::nullopt},
       }) {
    EXPECT_EQ(store.set_target_language(c.given), c.changed) << c.given.value_or("<none>");
    EXPECT_EQ(store.target_language(), c.stored) << c.given.value_or("<none>");
  }
  // Three of the five rows are changes: 2 + 3 = 5.
  EXPECT_EQ(store.generation(), 5u);

  // Fallback only is the policy a new store starts with, so setting it changes nothing.
  EXPECT_FALSE(store.set_custom_font_policy(kCustomFontFallbackOnly));
  EXPECT_TRUE(store.set_custom_font_policy(kCustomFontForce));
  EXPECT_EQ(store.custom_font_policy(), kCustomFontForce);
  EXPECT_EQ(store.generation(), 6u);
}

// The renderer reads the generation and the settings while the engine thread changes them.
TEST(SessionFontStore, SettersAndReadersOnTwoThreads) {
  SessionFontStore store(nullptr, false, false, [](const std::string&, std::uint32_t) -> FontResult {
    return std::unexpected("unused");
  });
  std::thread setter([&] {
    for (int i = 0; i < 200; ++i) (void)store.set_target_language(i % 2 == 0 ? "fr" : "de");
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t now = store.generation();
    // The reader may see the same generation many times or miss some in between, so all it can ask
    // is that the number never goes back.
    EXPECT_GE(now, last);
    last = now;
    (void)store.target_language();
  }
  setter.join();
  // The first "fr" replaces no language and each later call differs from the one before, so all
  // 200 count: 1 + 200.
  EXPECT_EQ(store.generation(), 201u);
}

}  // namespace
}  // namespace quillmere::app
