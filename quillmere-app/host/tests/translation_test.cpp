/*
 * Tests the lookups that turn a source text into its translation, the text checks beside them, and
 * the queue for texts that have none yet. A lookup sets aside leading control characters, tries
 * the maps in an order of its own, and puts the prefix and a final line feed back around a hit.
 * The message lookup prefers the dialogue maps and the display lookup the strings maps. The text
 * checks matter to the queue, which passes over texts without letters or shaped like file names.
 */
#include "quillmere-app/host/src/translation.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

// Only lookups are switched on here; the prefetch test has to set dynamic itself.
TranslationState enabled_state() {
  TranslationState state;
  state.enabled = true;
  return state;
}

// Both maps hold the text, so only the flag can account for the miss.
TEST(TranslationLookup, NothingIsFoundWhileTranslationIsOff) {
  TranslationState state;
  state.host_dialogue["Hello"] = "Bonjour";
  state.overlay_strings["Hello"] = "Salut";
  EXPECT_EQ(translate_message_text(state, "Hello"), std::nullopt);
  EXPECT_EQ(translate_display_text(state, "Hello"), std::nullopt);
}

TEST(TranslationLookup, TheControlPrefixIsKeptOnceAndTheLineFeedFollowsATrimmedHit) {
  TranslationState state = enabled_state();
  state.overlay_dialogue["Hello"] = "Bonjour";
  // This translation brings its own control prefix, for the case where adding the source's prefix
  // would double it.
  state.overlay_dialogue["Bye"] = "\x01\x02" "Salut";
  state.overlay_dialogue["Eol"] = "Fin\n";
  struct Case {
    std::string_view text;
    std::optional<std::string> expected;
  };
  // Each case runs through both lookups, since either one falls back to overlay_dialogue when the
  // other maps are empty. Literals are split before a B because B is a hex digit and would be read
  // as part of the escape.
  const Case cases[] = {
      {"\x01\x02Hello", "\x01\x02" "Bonjour"},
      {"\x01\x02" "Bye", "\x01\x02" "Salut"},  // never a second prefix
      {"Hello\n", "Bonjour\n"},
      {"Eol\n", "Fin\n"},                       // no second line feed
      {"  Hello", "Bonjour"},
      {"\tHello", "Bonjour"},                   // a tab ends the prefix and is trimmed
      {"Nobody", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(translate_message_text(state, c.text), c.expected) << c.text;
    EXPECT_EQ(translate_display_text(state, c.text), c.expected) << c.text;
  }
}

TEST(TranslationLookup, EachLookupHasItsOwnMapPrecedence) {
  TranslationState state = enabled_state();
  state.host_dialogue["X"] = "host dialogue";
  state.host_strings["X"] = "host strings";
  state.overlay_dialogue["X"] = "overlay dialogue";
  state.overlay_strings["X"] = "overlay strings";
  EXPECT_EQ(translate_message_text(state, "X"), "host dialogue");
  EXPECT_EQ(translate_display_text(state, "X"), "host strings");
  // With both host entries gone, each lookup falls through to the overlay map of its own kind.
  state.host_dialogue.erase("X");
  state.host_strings.erase("X");
  EXPECT_EQ(translate_message_text(state, "X"), "overlay dialogue");
  EXPECT_EQ(translate_display_text(state, "X"), "overlay strings");
  // A trimmed dialogue hit still beats an exact strings hit in a message.
  state.overlay_dialogue["Y"] = "dialogue";
  // The key ends in a space, so the display lookup finds it exactly. The message lookup tries its
  // dialogue maps first, also with the trimmed text Y, before it turns to strings.
  state.overlay_strings["Y "] = "strings";
  EXPECT_EQ(translate_message_text(state, "Y "), "dialogue");
  EXPECT_EQ(translate_display_text(state, "Y "), "strings");
}

// Spaces inside the brackets are dropped from the result, while a control prefix and a line feed
// outside them are kept. An empty inside is a miss, and the message lookup does not look inside
// brackets at all.
TEST(TranslationLookup, BracketedNamesAreLookedUpByTheirTrimmedInside) {
  TranslationState state = enabled_state();
  state.host_strings["Name"] = "Nom";
  EXPECT_EQ(translate_display_text(state, "【Name】"), "【Nom】");
  EXPECT_EQ(translate_display_text(state, "【 Name 】"), "【Nom】");
  EXPECT_EQ(translate_display_text(state, "\x01【Name】\n"), "\x01【Nom】\n");
  EXPECT_EQ(translate_display_text(state, "【】"), std::nullopt);
  EXPECT_EQ(translate_display_text(state, "【  】"), std::nullopt);
  EXPECT_EQ(translate_display_text(state, "   "), std::nullopt);
  EXPECT_EQ(translate_message_text(state, "【Name】"), std::nullopt);
}

TEST(TextTests, VisibleLettersAndGameFileNames) {
  // Letters inside a tag do not count, even when the tag is never closed: "<a" has none, while
  // "a<" has its letter before the tag.
  const std::pair<std::string_view, bool> letters[] = {
      {"<b>123</b>", false}, {"<ruby>", false}, {"…。", false}, {"あ", true}, {"a<", true},
      {"<a", false},         {"123 abc", true}, {"ª", true},      {"\x7F", false},
  };
  for (const auto& [text, expected] : letters) EXPECT_EQ(has_visible_letter(text), expected) << text;
  // Blank text and a single plain word such as Hello count as names too. The prefetch test relies
  // on this when it expects Hello to be skipped.
  const std::pair<std::string_view, bool> names[] = {
      {"BGM01.OGG", true}, {"data\\x", true},        {"__init", true},      {"title._tp", true},
      {"save-01", true},   {"", true},               {"  ", true},          {"Hello", true},
      {"Hello world.", false}, {"こんにちは", false}, {"note.xyz!", false},  {"Run.EXE ", true},
  };
  for (const auto& [text, expected] : names) EXPECT_EQ(looks_like_game_file_name(text), expected) << text;
  // The prefix stops at the tab, although a tab is a control character as well, so that trimming
  // can remove it later.
  EXPECT_EQ(split_leading_control_chars("\x01\x1F\tx"), std::make_pair(std::string_view("\x01\x1F"), std::string_view("\tx")));
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 a b\xC2\xA0\n"), "a b");  // U+3000 and U+00A0 are white space
}

TEST(TranslationPrefetch, QueuesOncePerGenerationAndDropsPastSixtyFour) {
  TranslationState state = enabled_state();
  state.dynamic = true;
  // With no batch under way the text goes straight into one, trimmed of its outer spaces.
  queue_translation_prefetch(state, "  Hello world  ", kEntryKindDisplayed);
  ASSERT_TRUE(state.batch);
  EXPECT_EQ(state.batch->items[0].source, "Hello world");
  // Hello and title._tp look like file names, 12 34 has no letter, and the third text is blank.
  for (const char* skipped : {"Hello", "12 34", "  ", "title._tp"}) queue_translation_prefetch(state, skipped, 3);
  queue_translation_prefetch(state, "Hello world", kEntryKindDisplayed);  // already requested
  EXPECT_EQ(state.batch->items.size(), 1u);
  EXPECT_TRUE(state.pending_sources.empty());

  // The first batch is still unanswered, so these wait in the list and fill it to its limit of 64.
  // The counter in each text keeps them distinct.
  for (int i = 0; i < 64; ++i) queue_translation_prefetch(state, "line " + std::string(1, static_cast<char>('A' + i % 26)) + std::to_string(i), 3);
  EXPECT_EQ(state.pending_sources.size(), 64u);
  queue_translation_prefetch(state, "one more line", 3);
  EXPECT_EQ(state.pending_sources.size(), 64u);
  // A dropped text is not marked as requested, so being dropped does not count as having been
  // asked for.
  EXPECT_FALSE(state.requested.contains("one more line"));

  state.host_strings["translated line"] = "fait";
  // The list is emptied first, so that the next text is turned away for its translation and not
  // for lack of room.
  state.pending_sources.clear();
  queue_translation_prefetch(state, "translated line", 3);
  EXPECT_TRUE(state.pending_sources.empty());
}

}  // namespace
}  // namespace quillmere::app
