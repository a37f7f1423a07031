/*
 * Checks that host font commands drop the text caches only when a setting in the font store really
 * changes. Each test sends commands through one context that ties together a recording store,
 * recording caches and the generation last seen, then compares the number of cache clears with
 * what changed. Repeated, differently spelled or failing settings must add no clear.
 */
#include "quillmere-app/host/src/font_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "quillmere-app/files/tests/font_test_support.hpp"
#include "quillmere-app/host/tests/host_fakes.hpp"
#include "quillmere-app/text/tests/recording_font_store.hpp"

namespace quillmere::app {
namespace {

// Members are built in declaration order: `last_generation` reads the store and `fonts` is made
// from the other three, so it has to stay last.
struct Fixture {
  testing::RecordingFontStore store;
  testing::RecordingCaches caches;
  std::uint64_t last_generation = store.generation();  // as the boot leaves it
  FontCommandContext fonts{store, caches, last_generation};
  int resets() const { return caches.cpu_clears; }
};

TEST(FontCommands, OnlyARealChangeDropsTheTextCaches) {
  Fixture f;
  const auto latin = testing::fontconfig_face("DejaVu Sans");
  if (!latin) GTEST_SKIP() << "fonts-dejavu-core is installed by scripts/setup";
  f.store.font_bytes = render::read_font_file_bytes(latin->first).value();
  const std::string folder = ::testing::TempDir();
  host_add_font_dir(f.fonts, folder);
  host_add_font_dir(f.fonts, folder);  // already listed
  host_add_font_dir(f.fonts, "/no/such/folder");
  EXPECT_EQ(f.resets(), 1);
  EXPECT_EQ(f.caches.renderer_takes, 1);

  EXPECT_EQ(host_set_translation_font(f.fonts, "/fonts/f.ttf", 0), true);
  EXPECT_EQ(host_set_translation_font(f.fonts, "/fonts//./f.ttf", 0), false) << "the same file, component by component";
  EXPECT_EQ(f.resets(), 2);
  EXPECT_EQ(f.store.loads.size(), 1u) << "an unchanged font is not read again";

  EXPECT_TRUE(host_set_target_language(f.fonts, "zh_TW"));
  EXPECT_FALSE(host_set_target_language(f.fonts, "zh-tw"));
  EXPECT_EQ(f.resets(), 3);
  EXPECT_TRUE(host_set_custom_font_policy(f.fonts, 1));
  EXPECT_FALSE(host_set_custom_font_policy(f.fonts, 1));
  EXPECT_EQ(f.resets(), 4);
  // The commands write the generation they have dealt with back through the context, so after four
  // real changes it has caught up with the store.
  EXPECT_EQ(f.last_generation, f.store.generation());
}

TEST(FontCommands, AnUnusableFontKeepsTheSettingAndTheCaches) {
  Fixture f;
  f.store.font_failure = "invalid font or face index 3";
  const std::uint64_t before = f.store.generation();
  EXPECT_EQ(host_set_custom_font(f.fonts, "/not-a-font.txt", 3).error(), "invalid font or face index 3");
  EXPECT_EQ(f.resets(), 0);
  EXPECT_EQ(f.store.generation(), before);
  EXPECT_FALSE(render::view_font_store(f.store.store.store()).custom_font);
}

}  // namespace
}  // namespace quillmere::app
