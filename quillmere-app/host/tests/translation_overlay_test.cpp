#include "quillmere-app/host/src/translation_overlay.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "platform/text/utf8.hpp"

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

TEST_F(OverlayFiles, DuplicateAndReorderedKeysResolveAsInAnyOrder) {
  // Sections after "entries" in the file, keys out of order, a source twice in one section: the last
  // value of a section counts and "entries" only fills what the sections left free.
  TranslationState state;
  const auto count = host_load_translation_overlay(
      state, write("a.json", R"({"entries":{"S":"E","T":"E2","S":"E3"},"strings":{"z":"Z","S":"B","S":"B2"},)"
                             R"("dialogue":{"y":"Y","S":"A1","S":"A"}})"));
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 6u) << "a repeated source counts once";
  EXPECT_EQ(state.overlay_dialogue.at("S"), "A");
  EXPECT_EQ(state.overlay_strings.at("S"), "B2");
  EXPECT_EQ(state.overlay_dialogue.at("T"), "E2");
  EXPECT_EQ(state.overlay_strings.at("T"), "E2");
  EXPECT_EQ(state.overlay_dialogue.at("y"), "Y");
  EXPECT_EQ(state.overlay_strings.at("z"), "Z");
}

TEST_F(OverlayFiles, AnEmptySourceIsCountedButNeverStored) {
  // Stored, it would translate every empty or control-only line.
  TranslationState state;
  ASSERT_EQ(host_load_translation_overlay(state, write("a.json", R"({"dialogue":{"":"X","a":"b"},"entries":{"":"Y"}})")),
            3u);
  EXPECT_FALSE(state.overlay_dialogue.contains(""));
  EXPECT_FALSE(state.overlay_strings.contains(""));
  EXPECT_EQ(state.overlay_dialogue.size(), 1u);
}

TEST(OverlayText, ObjectRulesHoldAsInAParsedDocument) {
  struct Case {
    const char* text;
    std::uint64_t count;
    std::map<std::string, std::string> dialogue;
  };
  const Case cases[] = {
      // A later value that is not a string removes the source; a later string brings it back.
      {R"({"dialogue":{"a":"1","a":5,"b":"2","b":null,"b":"3"}})", 1, {{"b", "3"}}},
      {R"({"dialogue":{"a":"1","a":{"x":"y"},"c":["d"],"e":"f"}})", 1, {{"e", "f"}}},
      // A repeated section replaces the earlier one whole, also by a value that is not an object.
      {R"({"dialogue":{"a":"1"},"dialogue":{"b":"2"}})", 1, {{"b", "2"}}},
      {R"({"dialogue":{"a":"1"},"dialogue":[{"b":"2"}]})", 0, {}},
      // Sections are read only at the top level of an object.
      {R"({"other":{"dialogue":{"a":"1"}},"x":[{"dialogue":{"b":"2"}}]})", 0, {}},
      {R"([{"dialogue":{"a":"1"}}])", 0, {}},
      {R"("dialogue")", 0, {}},
  };
  for (const Case& c : cases) {
    TranslationState state;
    state.overlay_dialogue.emplace("old", "gone");
    EXPECT_EQ(load_translation_overlay_text(state, c.text), c.count) << c.text;
    const std::map<std::string, std::string> dialogue(state.overlay_dialogue.begin(), state.overlay_dialogue.end());
    EXPECT_EQ(dialogue, c.dialogue) << c.text;
  }
}

// A wide overlay of 100,000 members loads whole: every one is read and stored under its own name (a
// parser that inserted members one by one into a sorted list would take minutes over it).
TEST(OverlayText, AHundredThousandMembersLoadWhole) {
  constexpr std::string_view kNameChars = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  const auto name_of = [&](std::size_t n) {
    std::string name;
    do {
      name += kNameChars[n % kNameChars.size()];
      n /= kNameChars.size();
    } while (n != 0);
    return name;
  };
  constexpr std::size_t kMembers = 100'000;
  std::string text = "{\"entries\":{";
  for (std::size_t i = 0; i < kMembers; ++i) text += (i == 0 ? "\"" : ",\"") + name_of(i) + "\":\"v" + std::to_string(i % 7) + "\"";
  text += "}}";
  TranslationState state;
  ASSERT_EQ(load_translation_overlay_text(state, text), kMembers);
  EXPECT_EQ(state.overlay_strings.size(), kMembers);
  for (const std::size_t i : {std::size_t{0}, std::size_t{61}, std::size_t{62}, std::size_t{3843}, kMembers - 1})
    EXPECT_EQ(state.overlay_strings.at(name_of(i)), "v" + std::to_string(i % 7)) << i;
}

TEST_F(OverlayFiles, AMalformedFileGivesAValidUtf8ErrorWithItsOffset) {
  TranslationState state;
  const auto loaded = host_load_translation_overlay(state, write("bad.json", "\xFF\xC0\x80"));
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().starts_with("invalid quillmere overlay JSON: ")) << loaded.error();
  EXPECT_TRUE(platform::text::is_valid_utf8(loaded.error())) << loaded.error();
  EXPECT_NE(loaded.error().find("at byte offset 0"), std::string::npos) << loaded.error();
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
  // A pipe with no writer and a folder are refused at once: the engine thread never waits on them.
  const std::string pipe = (dir / "pipe.json").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const std::string& path : {pipe, dir.string()})
    EXPECT_EQ(host_load_translation_overlay(state, path).error(),
              "failed to read quillmere translation overlay " + path + ": not a regular file");
  EXPECT_EQ(state.overlay_dialogue.at("k"), "v");
}

}  // namespace
}  // namespace quillmere::app
