#include "quillmere-app/host/src/translation_commands.hpp"

#include <gtest/gtest.h>

#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/host/tests/host_fakes.hpp"
#include "quillmere-app/text/tests/recording_font_store.hpp"

namespace quillmere::app {
namespace {

// The text is copied into full_text before it is moved into source. In the opposite order
// full_text would be copied from a string already moved from.
TranslationUnit script_unit(std::string text, std::int32_t window) {
  TranslationUnit unit;
  unit.full_text = text;
  unit.source = std::move(text);
  unit.window = window;
  return unit;
}

// Holds one translation state and its recorders for a test. Members are built in the order
// declared, so store, caches and last_generation must stay above fonts, which is built from them.
struct TranslationFixture {
  TranslationState state;
  testing::RecordingFontStore store;
  testing::RecordingCaches caches;
  testing::RecordingRedisplay redisplay;
  std::uint64_t last_generation = 0;
  FontCommandContext fonts{store, caches, last_generation};

  void configure(bool dynamic, bool enabled, std::uint64_t generation) {
    host_configure_translation(state, redisplay, dynamic, enabled, generation);
  }
  // An answer that is ignored still returns success. Only a document that cannot be accepted as
  // JSON gives an error here, so tests must check the state as well as the result.
  std::expected<void, std::string> submit(std::string_view json) {
    return host_submit_translation(state, fonts, redisplay, json);
  }
};

TEST(ConfigureTranslation, ANewGenerationEmptiesTheHostMapsAndOffersTheLineAgain) {
  TranslationFixture f;
  f.configure(true, true, 4);
  f.state.host_dialogue["old"] = "x";
  ASSERT_TRUE(set_translation_unit(f.state, "A line", std::nullopt, 1, 3, false));
  const std::uint64_t first_serial = f.state.current_unit->serial;

  f.configure(true, true, 0);  // generation 0 keeps everything
  f.configure(true, true, 4);  // so does the same generation
  EXPECT_TRUE(f.state.host_dialogue.contains("old"));
  EXPECT_EQ(f.state.current_unit->serial, first_serial);

  // A generation that is neither 0 nor the current 4 drops the stored answers. The waiting line is
  // kept but gets a higher serial, and its request is written again with generation 9.
  f.configure(true, true, 9);
  EXPECT_TRUE(f.state.host_dialogue.empty());
  ASSERT_TRUE(f.state.current_unit);
  EXPECT_GT(f.state.current_unit->serial, first_serial);
  EXPECT_EQ(f.state.current_unit->generation, 9u);
  EXPECT_NE(f.state.request_json.find(R"("generation":9)"), std::string::npos);
}

TEST(ConfigureTranslation, TurningTranslationOffAndOnRedrawsTheScriptMessage) {
  TranslationFixture f;
  f.state.enabled = true;
  f.state.last_message = LastMessage{"Hello", {"Hello"}, 1, 2};
  f.state.host_dialogue["Hello"] = "Bonjour";
  f.state.current_unit = script_unit("Hello", 2);
  f.configure(false, false, 0);
  ASSERT_TRUE(f.redisplay.calls.back().unit);
  EXPECT_EQ(f.redisplay.calls.back().unit->text_to_show, "Hello");
  EXPECT_TRUE(f.redisplay.calls.back().reshow_last_message);

  // The unit is put back before the second switch so that there is again a script message to
  // redraw. With translation on, the stored answer for Hello is shown.
  f.state.current_unit = script_unit("Hello", 2);
  f.configure(false, true, 0);
  EXPECT_EQ(f.redisplay.calls.back().unit->text_to_show, "Bonjour");
  // Dynamic translation is off, so the line is served from the stored answers and no request is
  // written for the host.
  EXPECT_EQ(f.state.request_json, "");
}

TEST(ConfigureTranslation, SwitchingDynamicOnAsksForTheLastMessage) {
  TranslationFixture f;
  f.state.last_message = LastMessage{"Unread line", {}, 1, 4};
  // The speaker of the new unit comes from this last drawn text, while its window, 4, comes from
  // the last message.
  f.state.last_bitmap_text = LastBitmapText{"Mia", 7, 100};
  f.configure(true, true, 1);
  ASSERT_TRUE(f.state.current_unit);
  EXPECT_EQ(f.state.current_unit->speaker, "Mia");
  EXPECT_TRUE(f.state.current_unit->replay_last_message);
  EXPECT_EQ(f.state.current_unit->window, 4);
}

TEST(SubmitTranslation, AnOldGenerationChangesNothing) {
  TranslationFixture f;
  f.configure(true, true, 4);
  // Generation 3 is behind the configured 4, so the whole submission is skipped, including the
  // target language, yet it counts as handled.
  ASSERT_TRUE(f.submit(R"({"generation":3,"target_language":"fr","kind":"prefetch","source":"a","text":"b"})"));
  EXPECT_TRUE(f.state.host_strings.empty());
  EXPECT_EQ(f.state.target_language, std::nullopt);
  EXPECT_TRUE(f.store.calls.empty());
  EXPECT_FALSE(f.redisplay.calls.back().unit);
  // Searching backwards from position 0 can only match at the very start, so a result of 0 means
  // that the error begins with this prefix.
  EXPECT_EQ(f.submit("{oops").error().rfind("invalid submit_translation JSON: ", 0), 0u);
}

TEST(SubmitTranslation, UnitAnswersForTheCurrentAndAContextUnit) {
  TranslationFixture f;
  f.configure(true, true, 1);
  ASSERT_TRUE(set_translation_unit(f.state, "\x01Line one", "Mia", 1, 2, false));
  const std::uint64_t one = f.state.current_unit->serial;
  // Taking the unit makes room for the next line and keeps this one among the context units, which
  // is why its serial was saved just before.
  ASSERT_TRUE(take_translation_unit(f.state));
  ASSERT_TRUE(set_translation_unit(f.state, "Line two", std::nullopt, 1, 2, false));
  ASSERT_TRUE(take_translation_unit(f.state));
  ASSERT_TRUE(set_translation_unit(f.state, "Line three", std::nullopt, 1, 2, false));
  f.state.last_message = LastMessage{"x", {"\x01Line one"}, 1, 2};

  // Serial 0 stands for the current unit, so this answers Line three without naming its serial.
  ASSERT_TRUE(f.submit(R"({"serial":0,"text":"Ligne trois"})"));
  EXPECT_EQ(f.state.host_dialogue.at("Line three"), "Ligne trois");
  EXPECT_EQ(f.redisplay.calls.back().unit->text_to_show, "Ligne trois");
  EXPECT_FALSE(f.state.current_unit);

  // The saved serial finds Line one among the context units. Its leading control character is put
  // back in front of the answer, the speaker's name is stored as a string of its own, and the
  // answered unit leaves the list, so only Line two remains.
  ASSERT_TRUE(f.submit(R"({"serial":)" + std::to_string(one) + R"(,"text":"Ligne un","speaker":"Mia-fr"})"));
  EXPECT_EQ(f.state.host_strings.at("Mia"), "Mia-fr");
  ASSERT_TRUE(f.redisplay.calls.back().unit);
  EXPECT_EQ(f.redisplay.calls.back().unit->text_to_show, "\x01Ligne un");
  // Line one is among the parts of the last message set above, so its late answer asks for that
  // message to be replayed.
  EXPECT_TRUE(f.redisplay.calls.back().unit->replay_last_message);
  ASSERT_EQ(f.state.context_units.size(), 1u);
  EXPECT_EQ(f.state.context_units[0].source, "Line two");
}

TEST(SubmitTranslation, BatchAndOptionsAnswers) {
  TranslationFixture f;
  f.configure(true, true, 1);
  queue_translation_prefetch(f.state, "First text", 3);
  queue_translation_prefetch(f.state, "Second text", 3);
  // The id is copied because answering the batch replaces it, and a reference into the old items
  // would dangle.
  const std::string id0 = f.state.batch->items[0].id;
  // The first prefetch started a batch at once and the second had to wait. The unknown id is
  // passed over without spoiling the answer beside it.
  ASSERT_TRUE(f.submit(R"({"items":[{"id":")" + id0 + R"(","text":"Premier"},{"id":"nope","text":"x"}]})"));
  EXPECT_EQ(f.state.host_strings.at("First text"), "Premier");
  ASSERT_TRUE(f.state.batch);  // "Second text" was pending: the next batch started
  ASSERT_TRUE(f.submit(R"({"items":[{"id":"unknown","text":"x"}]})"));
  EXPECT_FALSE(f.state.batch);  // consumed anyway
  queue_translation_prefetch(f.state, "Second text", 3);
  EXPECT_FALSE(f.state.batch);  // asked once per generation

  f.state.options_request = OptionsRequest{7, {"Yes", "No", "Maybe"}, next_translation_serial(f.state), 1};
  // A null and a missing entry both keep the original: the answer has two entries for three items,
  // so No and Maybe stay as they were.
  ASSERT_TRUE(f.submit(R"({"options":["Oui",null]})"));
  const auto& options = f.redisplay.calls.back().options;
  ASSERT_TRUE(options);
  EXPECT_EQ(options->selection_key, 7u);
  EXPECT_EQ(options->items, (std::vector<std::string>{"Oui", "No", "Maybe"}));
  EXPECT_FALSE(f.state.options_request);
}

TEST(SubmitTranslation, AnEmptySourceIsNeverStored) {
  TranslationFixture f;
  f.configure(true, true, 1);
  // A prefetch whose source is only control characters, and an options answer for an empty item.
  ASSERT_TRUE(f.submit(R"({"kind":"prefetch","source":"\u0001\u0002","text":"Everything"})"));
  f.state.options_request = OptionsRequest{7, {"", "Yes"}, next_translation_serial(f.state), 1};
  ASSERT_TRUE(f.submit(R"({"options":["Nothing","Oui"]})"));
  // Control characters are stripped before a lookup, so an entry under the empty key would answer
  // every line that has nothing else in it, such as the three tried below.
  EXPECT_FALSE(f.state.host_dialogue.contains(""));
  EXPECT_FALSE(f.state.host_strings.contains(""));
  EXPECT_EQ(f.state.host_strings.at("Yes"), "Oui");
  for (const std::string_view line : {"", "\x01", "\x03\x04"}) {
    EXPECT_EQ(translate_message_text(f.state, line), std::nullopt);
    EXPECT_EQ(translate_display_text(f.state, line), std::nullopt);
  }
  EXPECT_EQ(f.redisplay.calls.back().options->items, (std::vector<std::string>{"Nothing", "Oui"}))
      << "the window still shows the answer it was given";
}

TEST(SubmitTranslation, ASubmissionTooDeepOrTooLargeIsRefused) {
  TranslationFixture f;
  f.configure(true, true, 1);
  const std::string deep = R"({"kind":"prefetch","source":"a","text":"b","x":)" + std::string(64, '[') + std::string(64, ']') + "}";
  // The object is level 1, so the first 63 brackets reach level 64. The text before them is 47
  // bytes long, which puts the 64th bracket, the first one too deep, at offset 47 + 63 = 110.
  EXPECT_EQ(f.submit(deep).error(), "invalid submit_translation JSON: nesting deeper than 64 levels at byte offset 110");
  const std::string large = R"({"kind":"prefetch","source":"a","text":")" + std::string(kMaxHostAnswerBytes, 'b') + R"("})";
  // The text around the filler is 40 bytes before and 2 after, so the document has 1048576 + 42 =
  // 1048618 bytes. The limit covers the whole document, not just the text value.
  EXPECT_EQ(f.submit(large).error(), "invalid submit_translation JSON: document of 1048618 bytes is larger than 1048576 bytes");
  EXPECT_TRUE(f.state.host_dialogue.empty());
}

TEST(SubmitTranslation, ConfigAndPrefetchForms) {
  TranslationFixture f;
  f.configure(true, true, 1);
  f.state.last_message = LastMessage{"m", {}, 1, 0};
  ASSERT_TRUE(f.submit(R"({"kind":"prefetch","source":"\u0001src","text":""})"));
  // An empty translation is stored like any other, unlike an empty source. The control character
  // is gone from the key in both maps.
  EXPECT_EQ(f.state.host_dialogue.at("src"), "");
  EXPECT_EQ(f.state.host_strings.at("src"), "");

  // The display mode is matched without regard to case. Switching to the original turns
  // translation off and shows the last message again.
  ASSERT_TRUE(f.submit(R"({"kind":"config","display_mode":"ORIGINAL"})"));
  EXPECT_FALSE(f.state.enabled);
  EXPECT_TRUE(f.redisplay.calls.back().reshow_last_message);
  ASSERT_TRUE(f.submit(R"({"kind":"config","display_mode":"translated"})"));
  EXPECT_TRUE(f.state.enabled);

  ASSERT_TRUE(f.submit(R"({"target_language":" fr "})"));
  ASSERT_TRUE(f.submit(R"({"target_language":"fr"})"));
  ASSERT_TRUE(f.submit(R"({"target_language":"   "})"));
  // Three submissions make only two calls: the language is trimmed, the repeated fr changes
  // nothing, and a blank one clears the setting. The CPU caches are cleared once for each real
  // change.
  EXPECT_EQ(f.store.calls, (std::vector<std::string>{"language fr", "language <none>"}));
  EXPECT_EQ(f.caches.cpu_clears, 2);

  f.store.font_failure = "unreadable";
  // The index is 2^32 + 1 and reaches the store as 1, its low 32 bits. The store fails to load the
  // font, yet the submission still succeeds.
  ASSERT_TRUE(f.submit(R"({"kind":"config","font_path":" /fonts/x.ttf ","font_face_index":4294967297})"));
  EXPECT_EQ(f.store.calls.back(), "translation /fonts/x.ttf 1");
  f.store.font_failure.reset();
  // A null path, unlike an absent one, removes the translation font and puts the face index back
  // to 0.
  ASSERT_TRUE(f.submit(R"({"kind":"config","font_path":null})"));
  EXPECT_EQ(f.store.calls.back(), "translation <none> 0");
  const std::size_t calls = f.store.calls.size();
  ASSERT_TRUE(f.submit(R"({"kind":"config","font_path":"/data/user/secrets.db"})"));  // never tried
  EXPECT_EQ(f.store.calls.size(), calls);
}

}  // namespace
}  // namespace quillmere::app
