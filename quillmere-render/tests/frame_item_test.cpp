// Frame item equality, the hand-over rules that decide whether a frame is drawn again, and the text-run
// key.

#include "quillmere-render/src/frame_item.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "quillmere-render/src/text_run_key.hpp"
#include "quillmere-render/tests/renderer_fixture.hpp"

namespace {

using namespace quillmere::render;
using namespace quillmere::render::testing;

// A NaN is unequal to itself under ==, which the frame item tests use, yet it has a fixed bit
// pattern, which lets the text-run key test expect the opposite.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(FrameItem, EqualityComparesFloatsByValueAndIgnoresAbsentContents) {
  Quad a = plain_quad(1, Rect{0, 0, 10, 10});
  Quad b = a;
  EXPECT_EQ(FrameItem(a), FrameItem(b));
  b.rotation = -0.0f;  // equals 0.0
  EXPECT_EQ(FrameItem(a), FrameItem(b));
  b.opacity = 0.999f;
  EXPECT_NE(FrameItem(a), FrameItem(b));

  Quad nan = a;
  nan.dest.x = kNaN;
  EXPECT_NE(FrameItem(nan), FrameItem(nan));  // a NaN equals nothing, not even itself

  TextRun run = make_run("abc", {1, 1, 1, 1}, 0, 0, 20);
  run.spans = {{std::nullopt, 0, 1, 1, 0}};
  TextRun other = run;
  EXPECT_EQ(FrameItem(run), FrameItem(other));
  // Only one field of one span differs now, so the inequality shows that the comparison goes into
  // the span list and not just its length.
  other.spans[0].bold = 0;
  EXPECT_NE(FrameItem(run), FrameItem(other));
  // Different item kinds are unequal whatever values they hold.
  EXPECT_NE(FrameItem(ClearColor{{0, 0, 0, 1}}), FrameItem(a));
  EXPECT_EQ(clone_frame_item(FrameItem(run)), FrameItem(run));
}

TEST(FrameItem, HandOverMarksTheTargetDirtyOnlyWhenSomethingChanged) {
  auto renderer = make_renderer(8, 8);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  const std::uint64_t texture = upload_texture(r, solid_image(1, 1, {9, 9, 9, 255}))->id;
  const std::vector<FrameItem> items = {ClearColor{{0, 0, 0, 1}}, plain_quad(texture, Rect{0, 0, 8, 8})};

  set_frame_items(r, items);
  // A new target starts dirty, so it has to be drawn once before the flag can tell anything about
  // the next hand-over.
  ASSERT_TRUE(render_frame(r).has_value());
  set_frame_items(r, items);  // the upload above was seen by the first hand-over
  EXPECT_FALSE(r.target->dirty);

  auto changed = items;
  // The change is kept very small to show that floats are compared exactly, with no tolerance.
  std::get<Quad>(changed[1]).opacity = 0.999f;
  set_frame_items(r, changed);
  EXPECT_TRUE(r.target->dirty);
  ASSERT_TRUE(render_frame(r).has_value());

  set_frame_items(r, changed);
  EXPECT_FALSE(r.target->dirty);
  // The item list names the texture by id only, so new pixels under the same id can't be seen by
  // comparing lists. The hand-over has to take the texture change into account separately.
  ASSERT_TRUE(update_texture(r, texture, solid_image(1, 1, {1, 1, 1, 255})).has_value());
  set_frame_items(r, changed);  // same list, changed texture
  EXPECT_TRUE(r.target->dirty);
  ASSERT_TRUE(render_frame(r).has_value());

  auto with_nan = changed;
  std::get<Quad>(with_nan[1]).rotation = kNaN;
  set_frame_items(r, with_nan);
  ASSERT_TRUE(render_frame(r).has_value());
  set_frame_items(r, with_nan);
  EXPECT_TRUE(r.target->dirty);  // never equal to the stored list

  auto with_clip = changed;
  // This stores a list without NaN again. If the NaN list were still the stored one, the hand-over
  // after the reset would mark the target dirty whatever the clip did.
  set_frame_items(r, with_clip);
  ASSERT_TRUE(render_frame(r).has_value());
  std::get<Quad>(with_clip[1]).clip.reset();  // absent before and after
  set_frame_items(r, with_clip);
  EXPECT_FALSE(r.target->dirty);
}

TEST(FrameItem, ClearColourIsTheLastClearItemAndStaysWithoutOne) {
  auto renderer = make_renderer(4, 4);
  ASSERT_NE(renderer, nullptr);
  OffscreenRenderer& r = *renderer;
  // Both items are clear colours and the second wins. 0.25 and 0.5 are exact in binary, so the
  // stored doubles can be compared with == after the conversion from float.
  set_frame_items(r, {ClearColor{{0.25f, 0, 0, 1}}, ClearColor{{0, 0.5f, 0, 1}}});
  EXPECT_EQ(r.clear_color, (std::array<double, 4>{0, 0.5, 0, 1}));
  // An empty list has no clear item, so the colour from the previous hand-over stays in force.
  set_frame_items(r, {});
  EXPECT_EQ(r.clear_color, (std::array<double, 4>{0, 0.5, 0, 1}));

  r.target.reset();  // without a target the list is stored and the flag cleared, nothing else
  // Set by hand so that the false value read below can only come from the hand-over.
  r.textures_changed = true;
  set_frame_items(r, {ClearColor{{1, 1, 1, 1}}});
  EXPECT_FALSE(r.textures_changed);
  EXPECT_EQ(r.frame_items.size(), 1u);
  EXPECT_EQ(render_frame(r).error(), "renderer has no target");
}

TEST(TextRunKey, FloatsCompareAsBitPatternsAndPositionIsNotPartOfTheKey) {
  const TextRun base = make_run("hello", {0, 1, 1, 1}, 1, 2, 24.0f, 3);
  struct Case {
    const char* what;
    // Lambdas without captures convert to plain function pointers, so each case can carry its own
    // edit of the base run.
    void (*change)(TextRun&);
    bool same_key;
  };
  const Case cases[] = {
      {"moved, clipped, reordered", [](TextRun& r) { r.x = 50, r.y = 60, r.clip = Rect{0, 0, 5, 5}, r.order = 9; }, true},
      {"size 24.000002", [](TextRun& r) { r.size = std::nextafter(24.0f, 25.0f); }, false},
      {"red -0.0 against 0.0", [](TextRun& r) { r.color[0] = -0.0f; }, false},
      {"alpha", [](TextRun& r) { r.color[3] = 0.5f; }, false},
      {"bold span", [](TextRun& r) { r.spans = {{std::nullopt, 0, 2, 1, 0}}; }, false},
      {"line height present", [](TextRun& r) { r.line_height = 30.0f; }, false},
      {"outline", [](TextRun& r) { r.outline = TextOutline{1, 1, 256, {0, 0, 0}}; }, false},
  };
  for (const Case& c : cases) {
    // Each case edits a fresh copy, so changes don't add up. The size case moves 24 by a single
    // float step, about 0.000002, and that already gives a different key.
    TextRun changed = base;
    c.change(changed);
    EXPECT_EQ(make_text_run_key(base) == make_text_run_key(changed), c.same_key) << c.what;
  }
  TextRun nan = base;
  nan.size = kNaN;
  EXPECT_EQ(make_text_run_key(nan), make_text_run_key(nan));  // a NaN matches the same NaN pattern
}

TEST(TextRunKey, OrdersFieldByFieldWithAbsentBeforePresent) {
  const TextRun base = make_run("b", {1, 1, 1, 1}, 0, 0, 10);
  TextRun a_text = base;
  a_text.text = "a";
  TextRun bigger = base;
  bigger.size = 11;
  TextRun line = base;
  // Zero is still a present value, so this key differs from the base key and sorts after it, where
  // the line height is absent.
  line.line_height = 0.0f;
  TextRun high = base;
  high.text = "\xC3\xA9";  // bytes compare unsigned: above "b"
  EXPECT_LT(make_text_run_key(a_text), make_text_run_key(base));
  EXPECT_LT(make_text_run_key(base), make_text_run_key(bigger));
  EXPECT_LT(make_text_run_key(base), make_text_run_key(line));
  // Text is compared before size: the run with size 11 sorts below the one with size 10 because
  // "b" is 98 and the first byte of the other text is 195. Read as signed, that byte would be -61
  // and the order would flip.
  EXPECT_LT(make_text_run_key(bigger), make_text_run_key(high));
}

}  // namespace
