/*
 * Tests how the JSON request document follows the translation state. Each test fills a
 * TranslationState by hand, sets or takes units or queues texts, then reads back request_json and
 * the lists behind it. A unit takes the document over from a batch, and taking that unit gives the
 * document back. Serials count up within one state, so the expected numbers depend on the order of
 * the calls.
 */
#include "quillmere-app/host/src/translation.hpp"

#include <gtest/gtest.h>

namespace quillmere::app {
namespace {

// All else stays at its defaults, so the first serial is 1 and the generation is 0 unless a test
// sets it.
TranslationState dynamic_state() {
  TranslationState state;
  state.enabled = true;
  state.dynamic = true;
  return state;
}

// try_emplace keeps the first position of a repeated line: with A, B, A the index holds A at 0,
// not at 2. The index is cleared first, or positions from an earlier script would stay.
void set_script(TranslationState& state, std::vector<std::string> lines) {
  state.script_lines = std::move(lines);
  state.script_line_index.clear();
  for (std::size_t i = 0; i < state.script_lines.size(); ++i) state.script_line_index.try_emplace(state.script_lines[i], i);
}

TEST(TranslationUnit, TheDocumentNamesTheLineItsSpeakerAndTheNextLines) {
  TranslationState state = dynamic_state();
  state.generation = 5;
  // After the first A come B, A, C, D, E, F. The unit's own source is skipped and the list stops
  // at four, which gives B, C, D, E.
  set_script(state, {"A", "B", "A", "C", "D", "E", "F"});
  // The literal is split because A is a hex digit: \x01A would be read as one character.
  ASSERT_TRUE(set_translation_unit(state, "\x01" "A", "  Mia ", 1, 2, false));
  EXPECT_EQ(state.request_json,
            R"({"serial":1,"generation":5,"kind":"unit","source":"A","speaker":"Mia","entry_kind":0,"rule":0,)"
            R"("next":["B","C","D","E"]})");
  EXPECT_EQ(state.current_unit->control_prefix, "\x01");
  // Once C has a translation it is left out, and F moves up into the fourth place.
  state.host_dialogue["C"] = "c";
  ASSERT_TRUE(set_translation_unit(state, "A", "   ", 1, 2, false));
  EXPECT_EQ(state.current_unit->next_lines, (std::vector<std::string>{"B", "D", "E", "F"}));
  EXPECT_NE(state.request_json.find(R"("speaker":null)"), std::string::npos);
  EXPECT_TRUE(state.context_units.empty());  // the replaced unit is dropped, not kept as context

  // Digits, punctuation and tags hold no letter to translate, so the unit is refused even with
  // translation on.
  EXPECT_FALSE(set_translation_unit(state, "<b>123</b> …", std::nullopt, 1, 0, false));
  state.enabled = false;
  EXPECT_FALSE(set_translation_unit(state, "Words", std::nullopt, 1, 0, false));
  EXPECT_TRUE(build_translation_request(state));  // the document is dropped
  EXPECT_EQ(state.request_json, "");
}

TEST(TranslationBatch, SixteenItemsAtATimeAndTheUnitTakesPrecedence) {
  TranslationState state = dynamic_state();
  // The first text forms a batch at once; the next seventeen wait for it to be answered.
  for (int i = 0; i < 18; ++i) queue_translation_prefetch(state, "text number " + std::to_string(i), kEntryKindDisplayed);
  ASSERT_EQ(state.pending_sources.size(), 17u);
  // Clearing the batch stands for its answer. The next build moves 16 of the 17 waiting texts into
  // a new batch.
  state.batch.reset();
  EXPECT_TRUE(build_translation_request(state));
  ASSERT_TRUE(state.batch);
  const std::uint64_t batch_serial = state.batch->serial;
  ASSERT_EQ(state.batch->items.size(), 16u);
  EXPECT_EQ(state.batch->items.front().id, "b" + std::to_string(batch_serial) + "_0");
  EXPECT_EQ(state.batch->items.back().id, "b" + std::to_string(batch_serial) + "_15");
  EXPECT_EQ(state.pending_sources.size(), 1u);
  EXPECT_TRUE(state.request_json.starts_with(R"({"serial":)" + std::to_string(batch_serial) +
                                            R"(,"generation":0,"kind":"batch","items":[)"));
  // Text 0 went out under serial 1, so this batch has serial 2 and begins with text 1.
  EXPECT_NE(state.request_json.find(R"({"id":"b2_0","source":"text number 1","entry_kind":3,"rule":0})"),
            std::string::npos);

  ASSERT_TRUE(set_translation_unit(state, "A spoken line", std::nullopt, 1, 0, false));
  EXPECT_NE(state.request_json.find(R"("kind":"unit")"), std::string::npos);
  // The batch stayed in place behind the unit, so the document is written again from it and ids
  // such as b2_0 still match.
  ASSERT_TRUE(take_translation_unit(state));
  EXPECT_EQ(state.request_serial, batch_serial);  // the batch comes back under its old serial
  EXPECT_NE(state.request_json.find(R"("kind":"batch")"), std::string::npos);
}

TEST(TranslationUnit, TakenScriptUnitsStayAsContextUpToFour) {
  TranslationState state = dynamic_state();
  // With the last argument true, a taken unit leaves no context behind.
  ASSERT_TRUE(set_translation_unit(state, "Graph line", std::nullopt, 1, 0, true));
  ASSERT_TRUE(take_translation_unit(state));
  EXPECT_TRUE(state.context_units.empty());
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(set_translation_unit(state, "Line " + std::to_string(i), std::nullopt, 1, 0, false));
    ASSERT_TRUE(take_translation_unit(state));
  }
  ASSERT_EQ(state.context_units.size(), 4u);
  EXPECT_EQ(state.context_units.front().source, "Line 1");
  EXPECT_EQ(take_translation_unit(state), std::nullopt);
}

TEST(TranslationSerial, SaturatesAtTheLargestValue) {
  TranslationState state;
  // From one below the maximum, the first call reaches it and the second stays there. A wrap would
  // return 0 and start the serials over.
  state.serial_counter = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(next_translation_serial(state), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(next_translation_serial(state), std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace quillmere::app
