/*
 * Builds font stores over fixture faces and checks which face slot draws a character, how long a
 * glyph id stays valid and how metrics of different faces combine. The harness owns a store with
 * its font, and a test changes fonts, language or policy through the store and then asks the font
 * for ids, slots or metrics. Order matters: a changed setting starts a new generation, and ids
 * handed out before it stop naming a glyph. Each store has its own registry and an empty search,
 * so the fixtures alone decide the results.
 */
#include "quillmere-render/src/font/font_store_font.hpp"

#include <gtest/gtest.h>

#include "quillmere-render/tests/font/font_fixtures.hpp"

namespace quillmere::render {
namespace {

using testing::fixture_font;
using testing::load_face_file;

// A store font over a fixture primary, with a registry of its own and no system folder to search.
struct StoreFont {
  // Declared before `created`, because the store is given its address: members are built in this
  // order and destroyed in reverse, so the registry outlives the store.
  FontRegistry registry;
  CreatedFontStore created;
  StoreFont(const std::string& primary, bool latin_width_check = false, bool game_font_primary = false)
      : created(create_font_store(load_face_file(fixture_font(primary)), {}, latin_width_check, game_font_primary,
                                  FontStoreOptions{.search = {}, .read_file = read_font_file_bytes, .registry = &registry})) {}
  FontStore& store() { return *created.store; }
  const FontStoreFont& font() { return *created.font; }
  // The face slot that draws `c`, or none.
  std::optional<FaceSlot> slot_of(char32_t c) {
    // Two steps: the font hands out an id, then the store turns that id back into the slot of its
    // face. An id that names nothing ends as nullopt.
    const std::optional<ResolvedGlyph> resolved = resolve_glyph_id(store(), font().glyph_id(c));
    return resolved ? std::optional<FaceSlot>(resolved->slot) : std::nullopt;
  }
};

TEST(FontStoreFont, IgnorableCharactersHaveNoGlyphAndTouchNoCache) {
  StoreFont s("cjk.ttf");
  for (const char32_t c : {0x200D, 0x00AD, 0xFEFF, 0x0009}) EXPECT_EQ(s.font().glyph_id(c), 0) << std::hex << static_cast<std::uint32_t>(c);
  const FontStoreView view = view_font_store(s.store());
  // Read after the four lookups, so the zeros show that ignorable characters are turned away
  // before a cache entry, an id or a class search is made.
  EXPECT_EQ(view.cached_chars, 0u);
  EXPECT_EQ(view.glyph_pairs, 0u);
  EXPECT_EQ(view.cached_classes, 0u);
}

TEST(FontStoreFont, TheTranslationFontDrawsTheCharactersOfItsLanguage) {
  struct Case {
    const char* language;
    const char* translation;
    char32_t c;
    FaceSlot want;
  };
  // latin.ttf has neither U+3042 nor U+4E00, so the primary keeps them. The last row shows that
  // the language counts as well as coverage: no_latin.ttf does have U+3042, yet under "ko" the
  // primary draws it.
  for (const Case& c : {Case{"ja", "latin.ttf", U'A', kTranslationSlot}, Case{"ja", "latin.ttf", 0x3042, kPrimarySlot},
                        Case{"ja", "latin.ttf", 0x4E00, kPrimarySlot},
                        Case{"zh-hans", "no_latin.ttf", 0x4E00, kTranslationSlot},
                        Case{"zh-hans", "no_latin.ttf", U'A', kPrimarySlot},
                        Case{"ko", "no_latin.ttf", 0x3042, kPrimarySlot}}) {
    StoreFont s("cjk.ttf");
    ASSERT_TRUE(set_translation_font(s.store(), fixture_font(c.translation), 0));
    ASSERT_TRUE(set_target_language(s.store(), c.language));
    EXPECT_EQ(s.slot_of(c.c), c.want) << c.language << " U+" << std::hex << static_cast<std::uint32_t>(c.c);
  }
}

TEST(FontStoreFont, TheCustomFontWinsOnlyWhileItIsInForce) {
  StoreFont system("cjk.ttf");
  ASSERT_TRUE(set_custom_font(system.store(), fixture_font("latin.ttf"), 0));
  EXPECT_EQ(system.slot_of(U'A'), kCustomSlot);

  // The third argument marks the primary as the game's own. Under the default policy the custom
  // font then only fills gaps, until Force puts it ahead of the primary.
  StoreFont game("cjk.ttf", false, true);
  ASSERT_TRUE(set_custom_font(game.store(), fixture_font("latin.ttf"), 0));
  EXPECT_EQ(game.slot_of(U'A'), kPrimarySlot);
  EXPECT_EQ(game.slot_of(0x00FF), kCustomSlot) << "what the primary lacks";
  ASSERT_TRUE(set_custom_font_policy(game.store(), CustomFontPolicy::Force));
  EXPECT_EQ(game.slot_of(U'A'), kCustomSlot);
}

// A full-em Latin letter of the primary gives way to a narrower one of the translation font.
TEST(FontStoreFont, FullEmLatinLettersGiveWayWhenChecked) {
  StoreFont wide("full_em.ttf", true);
  ASSERT_TRUE(set_translation_font(wide.store(), fixture_font("latin.ttf"), 0));
  EXPECT_EQ(wide.slot_of(0x00E9), kTranslationSlot);
  EXPECT_EQ(wide.slot_of(U'e'), kPrimarySlot) << "only the checked blocks";

  StoreFont unchecked("full_em.ttf", false);
  ASSERT_TRUE(set_translation_font(unchecked.store(), fixture_font("latin.ttf"), 0));
  EXPECT_EQ(unchecked.slot_of(0x00E9), kPrimarySlot);

  // The roles are swapped: the check is on, but the primary's own letter is not a full em wide, so
  // it stays although the translation font has one too.
  StoreFont narrow("latin.ttf", true);
  ASSERT_TRUE(set_translation_font(narrow.store(), fixture_font("full_em.ttf"), 0));
  EXPECT_EQ(narrow.slot_of(0x00E9), kPrimarySlot);
}

TEST(FontStoreFont, IdsAreDenseAndLastOneGeneration) {
  StoreFont s("latin.ttf");
  const GlyphId a = s.font().glyph_id(U'A');
  EXPECT_EQ(a, 1);
  EXPECT_EQ(s.font().glyph_id(U'B'), 2);
  EXPECT_EQ(s.font().glyph_id(U'A'), 1) << "a repeated character is answered from the cache";
  EXPECT_GT(s.font().h_advance_unscaled(a), 0.0f);
  // A new language drops the id table. Id 2 is tested before any new lookup, since numbering
  // restarts at 1: id 1 meant A before the change and means B after it.
  ASSERT_TRUE(set_target_language(s.store(), "fr"));
  EXPECT_EQ(s.font().h_advance_unscaled(2), 0.0f) << "an id of the old generation names nothing";
  EXPECT_FALSE(s.font().outline(2));
  EXPECT_EQ(s.font().glyph_id(U'B'), 1) << "the first glyph after a change has id 1";
  // The count is fixed and does not follow the single id handed out in this generation.
  EXPECT_EQ(s.font().glyph_count(), 65535u);
}

// Metrics of a face with another em are scaled to the primary's; kerning only within one face.
TEST(FontStoreFont, MetricsAreScaledToThePrimaryAndKerningStaysInOneFace) {
  StoreFont s("latin.ttf");
  const GlyphFontRef kana_face = load_face_file(fixture_font("no_latin.ttf"));
  const GlyphFontRef latin_face = load_face_file(fixture_font("latin.ttf"));
  ASSERT_TRUE(set_translation_font(s.store(), fixture_font("no_latin.ttf"), 0));
  const GlyphId a = s.font().glyph_id(U'A');
  const GlyphId v = s.font().glyph_id(U'V');
  const GlyphId kana = s.font().glyph_id(0x3042);
  // Makes sure the kana really comes from the translation face, or the scaled comparisons below
  // would prove nothing.
  ASSERT_EQ(s.slot_of(0x3042), kTranslationSlot);
  // Primary em over the face's em: with a primary of 2000 units and a face of 1000, an advance of
  // 500 would be reported as 1000.
  const float scale = *latin_face->units_per_em() / *kana_face->units_per_em();
  EXPECT_FLOAT_EQ(s.font().h_advance_unscaled(kana), kana_face->h_advance_unscaled(kana_face->glyph_id(0x3042)) * scale);
  const std::optional<Outline> scaled = s.font().outline(kana);
  const std::optional<Outline> own = kana_face->outline(kana_face->glyph_id(0x3042));
  ASSERT_TRUE(scaled && own);
  EXPECT_FLOAT_EQ(scaled->bounds.max_x, own->bounds.max_x * scale);
  EXPECT_LT(s.font().kern_unscaled(a, v), 0.0f);
  EXPECT_EQ(s.font().kern_unscaled(a, kana), 0.0f);
  EXPECT_EQ(s.font().units_per_em(), latin_face->units_per_em());
  EXPECT_FALSE(s.font().font_data());
  EXPECT_EQ(s.font().font_data().error(), "not implemented");
  EXPECT_FALSE(s.font().glyph_raster_image2(a, 16));
}

// The custom font raises the ascent and lowers the descent while it is in force.
TEST(FontStoreFont, VerticalMetricsTakeTheCustomFontInForce) {
  StoreFont s("no_latin.ttf", false, true);
  // Taken before the custom font is set, as the baseline for both later comparisons.
  const float ascent = s.font().ascent_unscaled();
  ASSERT_TRUE(set_custom_font(s.store(), fixture_font("latin.ttf"), 0));
  EXPECT_EQ(s.font().ascent_unscaled(), ascent) << "not in force";
  ASSERT_TRUE(set_custom_font_policy(s.store(), CustomFontPolicy::Force));
  const GlyphFontRef latin = load_face_file(fixture_font("latin.ttf"));
  const float scale = *s.font().units_per_em() / *latin->units_per_em();
  // The larger ascent wins after scaling, so a custom font in force can raise the line but not
  // lower it: 880 against a scaled 800 stays 880.
  EXPECT_FLOAT_EQ(s.font().ascent_unscaled(), std::max(ascent, latin->ascent_unscaled() * scale));
  EXPECT_FLOAT_EQ(s.font().height_unscaled(), s.font().ascent_unscaled() - s.font().descent_unscaled());
  const std::optional<PixelScale> px = s.font().pt_to_px_scale(12.0f);
  ASSERT_TRUE(px);
  // Points become pixels at 4/3, then the line height in ems is applied: 12 pt is 16 px, and a
  // height of 1.2 em makes that 19.2.
  EXPECT_FLOAT_EQ(px->x, 12.0f * 1.3333334f * s.font().height_unscaled() / *s.font().units_per_em());
}

}  // namespace
}  // namespace quillmere::render
