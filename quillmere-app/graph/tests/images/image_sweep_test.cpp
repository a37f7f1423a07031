/*
 * Checks when stored pictures are dropped, which ones stay, and how a dropped one comes back,
 * along with image family names and the unblend colour. Each sweep asks the input neighbour for
 * removable names, passing the keys still in use. Plain archive pictures move from the store to a
 * bounded queue, from which a later load can take them without decoding; derived pictures are
 * simply dropped. The tests share the runtime's countdown, so they set it to 0 when the next tick
 * must sweep.
 */
#include "quillmere-app/graph/src/images/image_sweep.hpp"

#include <gtest/gtest.h>

#include <charconv>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::CallLog;
using testing::ImageGame;
using testing::make_cbg;

// The sweep filter's rules: archive pictures and their derivatives, colour-adjusted pictures, and the
// runtime picture of a bitmap number that has nothing left.
class FilterInput final : public testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  // Resumes by name instead of by iterator, so the caller may erase the picture it was just given:
  // upper_bound finds the next greater key whether or not the old one still exists.
  std::optional<std::string> next_sweepable_image_name(RuntimeState& runtime,
                                                       const std::set<std::string, std::less<>>& keep,
                                                       std::string_view after) override {
    // An empty name starts a new walk; continuation calls pass the previous name and are not
    // counted.
    if (after.empty()) ++walks;
    const auto& images = runtime.graph.images.images;
    for (auto it = after.empty() ? images.begin() : images.upper_bound(after); it != images.end(); ++it)
      if (!keep.contains(it->first) && sweepable(runtime.graph, it->first)) return it->first;
    return std::nullopt;
  }
  int walks = 0;

private:
  static bool sweepable(const GraphState& graph, std::string_view key) {
    if (key.starts_with("runtime:color-adjusted:")) return true;
    if (key.starts_with("runtime:bitmap:")) {
      // The prefix is 15 characters long. For "runtime:bitmap:12" no further colon exists, and the
      // huge count that results makes substr run to the end, giving "12"; a suffix after another
      // colon would be cut off.
      const std::string_view digits = key.substr(15, key.find(':', 15) - 15);
      std::int32_t n = 0;
      const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole piece must be a number from 0 to 16383, so an empty one or 99999 makes the
      // picture stay.
      if (error != std::errc{} || end != digits.data() + digits.size() || n < 0 || n >= 16384) return false;
      return !graph.bitmap_slots.contains(n) && !graph.bitmap_sizes.contains(n) && !graph.windows.contains(n);
    }
    return key.find(':') != std::string_view::npos && !key.starts_with("runtime:");
  }
};

// One row of RGBA pixels, so the byte count should be a multiple of 4: 16 bytes make a 4 x 1
// picture.
image::RgbaImage picture(std::uint64_t bytes) {
  return image::RgbaImage{static_cast<std::uint32_t>(bytes / 4), 1, std::vector<std::uint8_t>(bytes, 1)};
}

struct Sweep : ::testing::Test, ImageGame {
  // Replaces the recording input in the neighbours while the members are being set up. The base
  // already exists by then, and the sweep reaches this filter only through the neighbours.
  std::shared_ptr<FilterInput> filter = [this] {
    auto made = std::make_shared<FilterInput>(log);
    neighbours.input = made;
    return made;
  }();
  FilterInput& input = *filter;
  void put(const std::string& key, std::uint64_t bytes = 16) { put_named_image(runtime->graph.images, key, picture(bytes)); }
  bool has(const std::string& key) const { return stored(key) != nullptr; }
  void tick() { sweep_archive_images(*runtime, neighbours); }
  std::vector<std::string> queued() const {
    std::vector<std::string> keys;
    for (const auto& item : runtime->graph.loaded_images.evicted.items) keys.push_back(item.key);
    return keys;
  }
};

TEST_F(Sweep, EveryTenthTickAndAtOnceForAMovie) {
  std::vector<int> swept_on;
  for (int t = 1; t <= 11; ++t) {
    const int before = input.walks;
    tick();
    if (input.walks != before) swept_on.push_back(t);
  }
  EXPECT_EQ(swept_on, (std::vector<int>{1, 11}));
  tick();
  tick();
  trim_image_caches_for_movie(*runtime, neighbours);
  EXPECT_EQ(input.walks, 3);
  // The movie trim swept at once and restarted the count. Had it not, the sweep due on tick 21
  // would fall on the eighth of these nine ticks.
  for (int t = 0; t < 9; ++t) tick();
  EXPECT_EQ(input.walks, 3);
  tick();
  EXPECT_EQ(input.walks, 4);
}

TEST_F(Sweep, KeepsWhatIsShownAndQueuesPlainArchivePictures) {
  // Each picture that must stay has its own reason: a filter output, a bitmap slot, a cached
  // sprite, a layer image, a bitmap size, or a name the filter never offers. SGMsgWnd800000 is
  // kept although nothing set up here refers to it.
  for (const char* key : {"data.arc:shown", "data.arc:slot", "data.arc:cached", "data.arc:held", "data.arc:free",
                          "sysgrp.arc:SGMsgWnd800000", "data.arc:free#unblend:ff0000", "runtime:color-adjusted:3",
                          "runtime:bitmap:12", "runtime:bitmap:99999", "runtime:other", "plain"})
    put(key);
  // Only the draw list shows this one: a sprite filter's output in place of a cached sprite.
  ObjectImageCacheEntry& filtered = runtime->graph.image_cache[7];
  filtered.image_key = "data.arc:cached";
  filtered.width = filtered.height = 1;
  runtime->graph.sprite_filter_outputs[7] = SpriteFilterOutput{"data.arc:shown", 0, 0, 4, 1};
  runtime->graph.bitmap_slots[1] = BitmapSlot{"data.arc:slot", 1};
  runtime->graph.image_cache[5].image_key = "data.arc:cached";
  runtime->graph.graph_layer_images[6].image_key = "data.arc:held";
  runtime->graph.bitmap_sizes[12] = BitmapSize{1, 1};
  tick();
  for (const char* key : {"data.arc:shown", "data.arc:slot", "data.arc:cached", "data.arc:held",
                          "sysgrp.arc:SGMsgWnd800000", "runtime:bitmap:12", "runtime:bitmap:99999", "runtime:other",
                          "plain"})
    EXPECT_TRUE(has(key)) << key;
  for (const char* key : {"data.arc:free", "data.arc:free#unblend:ff0000", "runtime:color-adjusted:3"}) {
    EXPECT_FALSE(has(key)) << key;
    EXPECT_FALSE(runtime->graph.images.revisions.contains(key)) << key;
  }
  // The unblended and colour-adjusted pictures were dropped too, but only the plain archive
  // picture is queued for revival.
  EXPECT_EQ(queued(), (std::vector<std::string>{"data.arc:free"}));

  // Once nothing shows them, the shown picture and bitmap 12's picture go too.
  runtime->graph.sprite_filter_outputs.clear();
  runtime->graph.bitmap_sizes.erase(12);
  runtime->graph.loaded_images.sweep_countdown = 0;
  tick();
  EXPECT_FALSE(has("data.arc:shown"));
  EXPECT_FALSE(has("runtime:bitmap:12"));
  EXPECT_TRUE(has("runtime:bitmap:99999"));
  EXPECT_EQ(queued(), (std::vector<std::string>{"data.arc:free", "data.arc:shown"}));
}

TEST_F(Sweep, QueueKeepsSixteenMebibytes) {
  put("a.arc:ten", 10u << 20);
  tick();
  EXPECT_EQ(queued(), (std::vector<std::string>{"a.arc:ten"}));
  // 10 + 8 MiB exceeds the limit of 16, so the older picture leaves the queue and the newer one
  // stays.
  put("a.arc:eight", 8u << 20);
  runtime->graph.loaded_images.sweep_countdown = 0;
  tick();
  EXPECT_EQ(queued(), (std::vector<std::string>{"a.arc:eight"}));
  EXPECT_EQ(runtime->graph.loaded_images.evicted.bytes, 8u << 20);
}

TEST_F(Sweep, SweptArchivePictureIsRevivedWithoutDecoding) {
  write("data01.arc", {{"a.cbg", make_cbg(6, 4, 32, 0, 1, 2, 3)}, {"b.cbg", make_cbg(5, 5, 24)}});
  mount();
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "a.cbg"));
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "b.cbg"));
  const image::RgbaImage original = *stored("data01.arc:a.cbg");
  // Both pictures were loaded without a target, so nothing shows them and the first tick sweeps
  // them, in key order.
  tick();
  ASSERT_EQ(queued(), (std::vector<std::string>{"data01.arc:a.cbg", "data01.arc:b.cbg"}));
  // The decode count stays at 2 because the picture moves from the queue back to the store.
  ASSERT_TRUE(load(9, "data01.arc", "a.cbg"));
  EXPECT_EQ(runtime->graph.loaded_images.decodes, 2u);
  EXPECT_EQ(*stored("data01.arc:a.cbg"), original);
  EXPECT_EQ(queued(), (std::vector<std::string>{"data01.arc:b.cbg"}));
  // The 24-bit picture also takes four bytes per pixel: 5 x 5 x 4 = 100.
  EXPECT_EQ(runtime->graph.loaded_images.evicted.bytes, 5u * 5 * 4);
  // The name tables outlived the sweep.
  EXPECT_EQ(runtime->graph.bitmap_formats.at(9), 2);
  EXPECT_EQ(runtime->graph.bitmap_reference_points.at(9), (IntPoint{2, 3}));

  // A movie drops the queue: the next load decodes again.
  runtime->graph.dc_cache = DcCache{{DcEntry{{1, 2, 3}, "a", "b", 0}}, 100, 3};
  trim_image_caches_for_movie(*runtime, neighbours);
  EXPECT_TRUE(runtime->graph.loaded_images.evicted.items.empty());
  EXPECT_EQ(runtime->graph.loaded_images.evicted.bytes, 0u);
  EXPECT_TRUE(runtime->graph.dc_cache->entries.empty());
  EXPECT_EQ(runtime->graph.dc_cache->used, 0u);
  EXPECT_EQ(runtime->graph.dc_cache->capacity, 100u);
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "b.cbg"));
  EXPECT_EQ(runtime->graph.loaded_images.decodes, 3u);
}

// The family statistics cost a walk of the whole store, so they are made only when their own target is
// wanted, whatever other INFO events are.
TEST_F(Sweep, TheFamiliesLineFollowsItsOwnTarget) {
  put("data.arc:a.png");
  for (const bool quiet : {false, true}) {
    runtime->graph.loaded_images.sweep_countdown = 0;
    // Optional, so that each round can choose its constructor and the capture ends with the round.
    std::optional<vm::testing::LogCapture> capture;
    if (quiet)
      capture.emplace(std::set<std::string, std::less<>>{std::string(kImageFamiliesLogTarget)});
    else
      capture.emplace();
    tick();
    EXPECT_EQ(capture->count("image families"), quiet ? 0u : 1u) << quiet;
    EXPECT_EQ(capture->count("archive image sweep"), 1u) << "the sweep's own line stays, " << quiet;
  }
}

TEST(ImageFamilies, Table) {
  // An archive picture's family is the part before the first colon, then "#" and its tag up to the
  // tag's own colon.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"runtime:bitmap:12", "runtime:bitmap:"}, {"runtime:back-inactive-fill", "runtime:back-inactive-fill"},
      {"data.arc:bg.cbg", "data.arc#"},          {"data.arc:bg#unblend:ff0000", "data.arc#unblend"},
      {"plain", "plain#"},                       {"plain#tag", "plain#tag#tag"},  // no colon: the whole key, then the tag
  };
  for (const auto& [key, family] : cases) EXPECT_EQ(image_family(key), family) << key;
}

struct Unblend : ::testing::Test, ImageGame {
  void bitmap(BitmapNumber number, std::int32_t format, std::vector<std::uint8_t> pixels) {
    const auto width = static_cast<std::uint32_t>(pixels.size() / 4);
    put_named_image(runtime->graph.images, "d.arc:p", image::RgbaImage{width, 1, std::move(pixels)});
    runtime->graph.bitmap_slots[number] = BitmapSlot{"d.arc:p", 77};
    runtime->graph.bitmap_formats[number] = format;
  }
};

TEST_F(Unblend, PixelsAgainstTheColour) {
  runtime->graph.loaded_images.unblend_color = 0xFF0000;
  // The expected bytes follow (c - colour * (255 - a) / 255) * 255 / a, cut to 0..255. Red 200 at
  // alpha 128 gives (200 - 127) * 255 / 128 = 145, and red 50 falls below zero and gives 0. Pixels
  // with alpha 0 or 255 stay unchanged.
  bitmap(1, 2, {200, 100, 0, 128, 50, 0, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 255, 255, 255, 1});
  apply_unblend_color(*runtime, 1);
  // The slot moves to the derived key but keeps its revision, 77.
  EXPECT_EQ(runtime->graph.bitmap_slots.at(1), (BitmapSlot{"d.arc:p#unblend:ff0000", 77}));
  const std::vector<std::uint8_t> expected{145, 199, 0, 128, 0, 0, 0, 128, 10, 20, 30, 0, 10, 20, 30, 255, 255, 255, 255, 1};
  EXPECT_EQ(stored("d.arc:p#unblend:ff0000")->pixels, expected);
  EXPECT_EQ(stored("d.arc:p")->pixels[0], 200);  // the source picture is left as it was
  EXPECT_EQ(unblend_image_key("k", 0xff), "k#unblend:0000ff");
}

TEST_F(Unblend, LeavesOtherBitmapsAlone) {
  struct Case {
    std::uint32_t colour;
    std::optional<std::int32_t> format;
  };
  for (const Case& c : {Case{0, 2}, Case{0xFF0000, 1}, Case{0xFF0000, std::nullopt}}) {
    bitmap(2, c.format.value_or(2), {200, 0, 0, 128});
    // The helper always records a format, so the case without one has to remove it afterwards.
    if (!c.format) runtime->graph.bitmap_formats.erase(2);
    runtime->graph.loaded_images.unblend_color = c.colour;
    apply_unblend_color(*runtime, 2);
    EXPECT_EQ(runtime->graph.bitmap_slots.at(2).key, "d.arc:p");
  }
  // The colour is still 0xFF0000 from the last case, so the absent slot alone stops the change,
  // and none may be created.
  runtime->graph.bitmap_formats[3] = 2;  // no slot
  apply_unblend_color(*runtime, 3);
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(3));
}

}  // namespace
}  // namespace quillmere::app
