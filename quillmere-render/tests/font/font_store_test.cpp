/*
 * Drives a font store through its setters and checks what follows from each change: the generation
 * counter and the settings published to the registry. The counter starts at 1 and moves by one for
 * each real change, so a total such as 4 means three accepted changes. Repeated values and failed
 * loads must leave both the counter and the earlier setting alone. The last test runs setters and
 * readers on two threads.
 */
#include "quillmere-render/src/font/font_store.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/tests/font/font_fixtures.hpp"

namespace quillmere::render {
namespace {

namespace fs = std::filesystem;
using testing::fixture_font;
using testing::load_face_file;

// A store over the Latin fixture that writes into a registry of its own and searches no system folder.
struct Store {
  // Must come before `created`, which keeps publishing into it through the pointer passed at
  // creation.
  FontRegistry registry;
  CreatedFontStore created;
  explicit Store(bool game_font_primary = false, GlyphFontRef primary = load_face_file(fixture_font("latin.ttf")))
      : created(create_font_store(std::move(primary), {}, false, game_font_primary,
                                  FontStoreOptions{.search = {}, .read_file = read_font_file_bytes, .registry = &registry})) {}
  FontStore& store() { return *created.store; }
  std::uint64_t generation() { return font_store_generation(store()); }
};

TEST(FontStore, FoldersMoveTheGenerationOnceAndReachTheRegistry) {
  Store s;
  const fs::path folder = fs::path(::testing::TempDir()) / "font-store-folder";
  fs::create_directories(folder);
  const fs::path file = folder / "plain.txt";
  // Gives the test a path that exists but is not a folder.
  std::ofstream(file) << "x";
  EXPECT_EQ(s.generation(), 1u);

  // Six calls, one change: the trailing slash and the "/." form name the folder already added,
  // while the file, the missing path and the empty path are ignored. The generation therefore goes
  // from 1 to 2 only.
  add_font_dir(s.store(), folder);
  add_font_dir(s.store(), folder.string() + "/");
  add_font_dir(s.store(), folder / ".");
  add_font_dir(s.store(), file);
  add_font_dir(s.store(), folder / "missing");
  add_font_dir(s.store(), "");
  EXPECT_EQ(view_font_store(s.store()).font_dirs, std::vector<fs::path>{folder});
  EXPECT_EQ(s.generation(), 2u);
  EXPECT_EQ(s.registry.snapshot().font_dirs, std::vector<std::string>{folder.string()});
}

TEST(FontStore, LanguageTagsAreNormalisedAndOnlyAChangeCounts) {
  Store s;
  struct Case {
    std::optional<std::string> given;
    bool changed;
    std::optional<std::string> stored;
  };
  // The rows run in order on one store, so `changed` is relative to the row before. The first tag
  // is trimmed, lowercased and its underscore turned into a hyphen, which makes the second row a
  // repeat. U+3000 counts as white space, so the fourth row clears the tag and the last two find
  // it already clear.
  for (const Case& c : std::initializer_list<Case>{
           {"  ZH_Hant ", true, "zh-hant"},
           {"zh-hant", false, "zh-hant"},
           {"zh_Hant_TW", true, "zh-hant-tw"},
           {"\u3000 ", true, std::nullopt},
           {"", false, std::nullopt},
           {std::nullopt, false, std::nullopt},
       }) {
    EXPECT_EQ(set_target_language(s.store(), c.given), c.changed) << c.given.value_or("<none>");
    EXPECT_EQ(view_font_store(s.store()).target_language, c.stored) << c.given.value_or("<none>");
    EXPECT_EQ(s.registry.snapshot().target_language, c.stored) << c.given.value_or("<none>");
  }
  // Three rows changed the tag: 1 + 3.
  EXPECT_EQ(s.generation(), 4u);
}

TEST(FontStore, CustomAndTranslationFontsLoadOnceAndABadOneChangesNothing) {
  Store s;
  const std::string latin = fixture_font("latin.ttf");
  const std::string collection = fixture_font("collection.ttc");
  // These setters return an expected bool: true for a change, false for none, an error for a
  // failed load. Comparing with false therefore checks for a successful call without a change,
  // while EXPECT_FALSE on the result checks for an error.
  EXPECT_EQ(set_custom_font(s.store(), std::nullopt, 0), false) << "clearing what was never set";
  ASSERT_EQ(set_custom_font(s.store(), latin, 0), true);
  EXPECT_EQ(set_custom_font(s.store(), fixture_font("./latin.ttf"), 0), false) << "the same file and face";
  EXPECT_EQ(s.generation(), 2u);
  const std::uint64_t reads = view_font_store(s.store()).font_file_reads;

  ASSERT_EQ(set_custom_font(s.store(), collection, 2), true);
  EXPECT_EQ(set_custom_font(s.store(), collection, 3).error(), "invalid font or face index 3");
  EXPECT_FALSE(set_translation_font(s.store(), fixture_font("missing.ttf"), 0));
  const FontStoreView view = view_font_store(s.store());
  ASSERT_TRUE(view.custom_font);
  EXPECT_EQ(view.custom_font->path, collection);
  EXPECT_EQ(view.custom_font->face_index, 2u) << "the previous font stays";
  EXPECT_FALSE(view.translation_font);
  // One read for each of the three calls since `reads` was taken: face 2, the refused face 3 and
  // the missing file. Failed attempts count as reads but do not move the generation.
  EXPECT_EQ(view.font_file_reads, reads + 3);
  EXPECT_EQ(s.generation(), 3u);

  ASSERT_EQ(set_translation_font(s.store(), latin, 0), true);
  EXPECT_EQ(s.registry.snapshot().translation_font, (FontFileFace{latin, 0}));
  EXPECT_EQ(set_translation_font(s.store(), std::nullopt, 0), true);
  EXPECT_EQ(s.registry.snapshot().translation_font, std::nullopt);
  // Setting the translation font and clearing it are two changes, from 3 to 5.
  EXPECT_EQ(s.generation(), 5u);
}

// With a game's own primary font and the policy FallbackOnly, the custom font is not in force, so the
// registry (which the complex-script shaper reads) shows none until the policy becomes Force.
TEST(FontStore, TheRegistryShowsTheCustomFontOnlyWhileItIsInForce) {
  const std::string latin = fixture_font("latin.ttf");
  Store game(true);
  ASSERT_EQ(set_custom_font(game.store(), latin, 0), true);
  EXPECT_EQ(game.registry.snapshot().custom_font, std::nullopt);
  // FallbackOnly is already the policy of a new store, so setting it is no change.
  EXPECT_FALSE(set_custom_font_policy(game.store(), CustomFontPolicy::FallbackOnly));
  // The policy alone republishes the font; the custom font does not have to be set again.
  EXPECT_TRUE(set_custom_font_policy(game.store(), CustomFontPolicy::Force));
  EXPECT_EQ(game.registry.snapshot().custom_font, (FontFileFace{latin, 0}));
  EXPECT_TRUE(set_custom_font_policy(game.store(), CustomFontPolicy::FallbackOnly));
  EXPECT_EQ(game.registry.snapshot().custom_font, std::nullopt);

  Store system;
  ASSERT_EQ(set_custom_font(system.store(), latin, 0), true);
  EXPECT_EQ(system.registry.snapshot().custom_font, (FontFileFace{latin, 0}));
}

// A new store publishes its folders and no custom font, and leaves what an earlier store set of the
// translation font and language.
TEST(FontStore, ANewStoreLeavesTheEarlierTranslationSettingsInTheRegistry) {
  Store first;
  ASSERT_TRUE(set_translation_font(first.store(), fixture_font("latin.ttf"), 0));
  ASSERT_TRUE(set_target_language(first.store(), "ja"));
  ASSERT_TRUE(set_custom_font(first.store(), fixture_font("latin.ttf"), 0));
  // Shares the first store's registry and primary. It is declared after `first` and so destroyed
  // before it, which keeps the registry alive for as long as the second store.
  const CreatedFontStore second =
      create_font_store(first.store().primary, {"/fonts"}, false, false,
                        FontStoreOptions{.search = {}, .read_file = read_font_file_bytes, .registry = &first.registry});
  const FontRegistryState state = first.registry.snapshot();
  EXPECT_EQ(state.font_dirs, std::vector<std::string>{"/fonts"});
  EXPECT_EQ(state.custom_font, std::nullopt);
  EXPECT_EQ(state.translation_font, (FontFileFace{fixture_font("latin.ttf"), 0}));
  EXPECT_EQ(state.target_language, "ja");
}

// The renderer reads the generation while the engine thread changes the settings.
TEST(FontStore, SettersAndReadersOnTwoThreads) {
  Store s;
  std::thread setter([&] {
    // The tag alternates so that every call is a real change: 200 calls take the generation from 1
    // to 201.
    for (int i = 0; i < 200; ++i) (void)set_target_language(s.store(), i % 2 == 0 ? "fr" : "de");
  });
  std::uint64_t last = 0;
  for (int i = 0; i < 200; ++i) {
    const std::uint64_t now = s.generation();
    // The reader may miss steps, but it must not see the counter go back.
    EXPECT_GE(now, last);
    last = now;
    (void)s.created.font->glyph_id(U'A');
  }
  // The final count is exact only once the setter has finished, and a thread still joinable at its
  // destruction would end the program.
  setter.join();
  EXPECT_EQ(s.generation(), 201u);
}

}  // namespace
}  // namespace quillmere::render
