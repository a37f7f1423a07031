// The caption label over a sequence of drawn texts, its age limit, and the bitmap-movie precheck.
#include "quillmere-app/graph/src/calls/caption_label.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

class CaptionLabelTest : public ::testing::Test, protected testing::GraphFixture {
protected:
  // Draws the texts in order and answers the label's state and text.
  std::pair<CaptionLabel::State, std::string> draw(const std::vector<std::optional<std::string>>& texts) {
    for (const auto& text : texts)
      update_caption_label(*runtime, *fonts, text ? std::optional<std::string_view>(*text) : std::nullopt);
    return {runtime->messages.caption_label.state, runtime->messages.caption_label.text};
  }
};

TEST_F(CaptionLabelTest, SequencesOfDrawnTexts) {
  using State = CaptionLabel::State;
  const std::string name24 = "あいうえおかきくけこさしすせそたちつてとなにぬね";  // 24 characters
  struct Case {
    std::vector<std::optional<std::string>> texts;
    State state;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{"Alice", "Alice"}, State::Label, "Alice"},
           {{"  <b>Alice</b>\u3000", "Alice"}, State::Label, "Alice"},  // tags and white space left out
           {{"Alice", "Bob", "Alice"}, State::Cleared, ""},           // the first name does not come back
           {{name24}, State::Label, name24},
           {{name24 + "の"}, State::Cleared, ""},  // 25 characters
           {{"Al\nice"}, State::Cleared, ""},
           {{" \t", std::nullopt, "<b></b>"}, State::Unset, ""},  // white space and nothing change nothing
           {{"Alice", " "}, State::Label, "Alice"}}) {
    runtime->messages.caption_label = {};
    EXPECT_EQ(draw(c.texts), std::pair(c.state, c.text)) << c.texts.size() << " " << c.texts.front().value_or("-");
  }
}

TEST_F(CaptionLabelTest, LabelIsRecentForAThousandFrames) {
  runtime->graph.frame_counter = 500;
  update_caption_label(*runtime, *fonts, "Alice");
  EXPECT_EQ(runtime->messages.caption_label.stamp, 500u);
  runtime->graph.frame_counter = 1500;
  update_caption_label(*runtime, *fonts, "Alice");  // the same name keeps the first stamp
  EXPECT_EQ(recent_caption_label(*runtime), "Alice");
  runtime->graph.frame_counter = 1501;
  EXPECT_EQ(recent_caption_label(*runtime), std::nullopt);
  runtime->graph.frame_counter = 10;  // behind the stamp: no time passed
  EXPECT_EQ(recent_caption_label(*runtime), "Alice");
  update_caption_label(*runtime, *fonts, "Bob");
  EXPECT_EQ(recent_caption_label(*runtime), std::nullopt);
}

TEST_F(CaptionLabelTest, MovieCallPrecheck) {
  for (const std::int32_t bitmap : {5, 6, 7})
    register_runtime_bitmap(runtime->graph, bitmap, image::RgbaImage{1, 1, std::vector<std::uint8_t>(4)}, 2);
  runtime->sound.movie_table[6].state = 2;
  runtime->sound.movie_table[7].state = 0;
  runtime->sound.movie_table[9].state = 0;
  for (const auto& [bitmap, status] : std::vector<std::pair<std::int32_t, std::optional<std::int32_t>>>{
           {0x4000, 4}, {-1, 4}, {9, 4}, {5, 1}, {6, 1}, {7, std::nullopt}})
    EXPECT_EQ(movie_call_precheck(*runtime, bitmap), status) << bitmap;
}

}  // namespace
}  // namespace quillmere::app
