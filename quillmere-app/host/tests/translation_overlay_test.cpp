#include "quillmere-app/host/src/translation_overlay.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillmere::app {
namespace {

class OverlayFiles : public ::testing::Test {
protected:
  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) /
                              ("overlay-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string write(const std::string& name, std::string_view text) {
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
};

TEST_F(OverlayFiles, SectionsFillTheirMapsAndEntriesFillWhatIsFree) {
  TranslationState state;
  const auto count = host_load_translation_overlay(
      state, write("a.json", R"({"dialogue":{"S":"A","N":5,"Z":null},"entries":{"S":"B"},"strings":[1],"other":{"T":"U"}})"));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(state.overlay_dialogue.at("S"), "A");
  EXPECT_EQ(state.overlay_strings.at("S"), "B");
  EXPECT_EQ(state.overlay_dialogue.size(), 1u);
  EXPECT_TRUE(state.enabled);
}

TEST_F(OverlayFiles, ASecondOverlayReplacesTheFirstAndEmptyOnesKeepTranslationOn) {
  TranslationState state;
  ASSERT_TRUE(host_load_translation_overlay(state, write("a.json", R"({"strings":{"one":"1","two":"2"}})")));
  ASSERT_EQ(host_load_translation_overlay(state, write("b.json", R"({"strings":{"three":"3"}})")), 1u);
  EXPECT_FALSE(state.overlay_strings.contains("one"));
  ASSERT_EQ(host_load_translation_overlay(state, write("c.json", R"(["not","an","object"])")), 0u);
  EXPECT_TRUE(state.overlay_strings.empty());
  EXPECT_TRUE(state.enabled);
  TranslationState off;
  ASSERT_EQ(host_load_translation_overlay(off, write("d.json", "{}")), 0u);
  EXPECT_FALSE(off.enabled);
}

TEST_F(OverlayFiles, ReadAndJsonErrorsKeepThePreviousOverlay) {
  TranslationState state;
  ASSERT_TRUE(host_load_translation_overlay(state, write("a.json", R"({"dialogue":{"k":"v"}})")));
  const std::string missing = (dir / "missing.json").string();
  EXPECT_EQ(host_load_translation_overlay(state, missing).error(),
            "failed to read quillmere translation overlay " + missing + ": No such file or directory");
  EXPECT_EQ(host_load_translation_overlay(state, write("bad.json", "{\"dialogue\":")).error().rfind(
                "invalid quillmere overlay JSON: ", 0),
            0u);
  const std::string big = (dir / "big.json").string();
  std::filesystem::resize_file(write("big.json", ""), kMaxOverlayFileBytes + 1);
  EXPECT_EQ(host_load_translation_overlay(state, big).error(),
            "failed to read quillmere translation overlay " + big + ": file is larger than 67108864 bytes");
  EXPECT_EQ(state.overlay_dialogue.at("k"), "v");
}

}  // namespace
}  // namespace quillmere::app
