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
  CaptionLabel& label() { return runtime->messages.text_state.caption_label; }
  std::pair<CaptionLabel::Kind, std::string> draw(const std::vector<std::optional<std::string>>& texts) {
    for (const auto& text : texts)
      update_caption_label(*runtime, *fonts, text ? std::optional<std::string_view>(*text) : std::nullopt);
    return {label().kind, label().text};
  }
};

TEST_F(CaptionLabelTest, SequencesOfDrawnTexts) {
  using State = CaptionLabel::Kind;
  const std::string name24 = "あいうえおかきくけこさしすせそたちつてとなにぬね";  // 24 characters
  struct Case {
    std::vector<std::optional<std::string>> texts;
    State state;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {{"Alice", "Alice"}, State::Label, "Alice"},
           {{"  <b>Alice</b>\u3000", "Alice"}, State::Label, "Alice"},  // tags and white space left out
           {{"Alice", "Bob", "Alice"}, State::Ambiguous, ""},           // the first name does not come back
           {{name24}, State::Label, name24},
           {{name24 + "の"}, State::Ambiguous, ""},  // 25 characters
           {{"Al\nice"}, State::Ambiguous, ""},
           {{" \t", std::nullopt, "<b></b>"}, State::None, ""},  // white space and nothing change nothing
           {{"Alice", " "}, State::Label, "Alice"}}) {
    label() = {};
    EXPECT_EQ(draw(c.texts), std::pair(c.state, c.text)) << c.texts.size() << " " << c.texts.front().value_or("-");
  }
}

TEST_F(CaptionLabelTest, TheFirstTextStampsTheLabel) {
  runtime->graph.frame_counter = 500;
  runtime->frame.engine_clock = 9000;
  update_caption_label(*runtime, *fonts, "Alice");
  runtime->graph.frame_counter = 1500;
  update_caption_label(*runtime, *fonts, "Alice");
  EXPECT_EQ(label().stamp_frame, 500u) << "stamped with the frame counter, not the clock";
}

TEST_F(CaptionLabelTest, MovieCallPrecheck) {
  for (const std::int32_t bitmap : {5, 7})
    register_runtime_bitmap(runtime->graph, bitmap, image::RgbaImage{1, 1, std::vector<std::uint8_t>(4)}, 2);
  movies->records[7];
  movies->records[9];
  for (const auto& [bitmap, status] : std::vector<std::pair<std::int32_t, std::optional<std::int32_t>>>{
           {0x4000, 4}, {-1, 4}, {9, 4}, {5, 1}, {7, std::nullopt}})
    EXPECT_EQ(movie_call_precheck(*runtime, *movies, bitmap), status) << bitmap;
}

}  // namespace
}  // namespace quillmere::app
