/*
 * Checks how an entry name is split into layers and how load_image_into_bitmap turns archive
 * entries into stored pictures and bitmap slots. Loader tests write files to a scratch game
 * folder, mount it and then load, in that order, since the archive set is made from that folder.
 * Pictures are stored under "archive:entry" as requested. A target number gets a slot pointing at
 * that key, and a load without a target still fills the store.
 */
#include "quillmere-app/graph/src/images/image_loading.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::ImageGame;
using testing::make_cbg;
using vm::testing::LogCapture;

TEST(LayerSpecs, Table) {
  struct Case {
    std::string_view entry;
    std::optional<std::vector<LayerSpec>> layers;
  };
  // Layer fields are name, x, y, operation and opacity; the flag after the name stays false unless
  // y is given too. Operations 1 and 7 become 33 and 39, a blank one gives 32, and 9 gives 128.
  // Opacity 256 is kept but 300 becomes 0, as do the coordinates "x" and "-3". An empty or blank
  // layer name refuses the whole entry.
  const Case cases[] = {
      {"base/face,100,40,1,128", std::vector<LayerSpec>{{"base"}, {"face", true, 100, 40, 33, 128}}},
      {"base/face,100", std::vector<LayerSpec>{{"base"}, {"face", false, 100, 0, 0, 0}}},
      {"base/face,1,2,", std::vector<LayerSpec>{{"base"}, {"face", true, 1, 2, 32, 0}}},
      {"base/ face ,x,-3,9,300,7", std::vector<LayerSpec>{{"base"}, {"face", true, 0, 0, 128, 0}}},
      {"a/b,0,0,7,256", std::vector<LayerSpec>{{"a"}, {"b", true, 0, 0, 39, 256}}},
      {"base/", std::nullopt},
      {"/face", std::nullopt},
      {"base/ ,1,2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_layer_specs(c.entry), c.layers) << c.entry;
}

TEST(LayerSpecs, DelimitedNumbers) {
  // Empty, overflowing (4294967296 is 2^32) and partly numeric pieces all read as 0. Only the end
  // of the list gives none, here on the sixth call for five pieces.
  LayerPieces pieces(" 12 ,,4294967296, 7x,5");
  std::vector<std::optional<std::uint32_t>> got;
  for (int i = 0; i < 6; ++i) got.push_back(next_delimited_number(pieces));
  EXPECT_EQ(got, (std::vector<std::optional<std::uint32_t>>{12, 0, 0, 0, 5, std::nullopt}));
}

// GoogleTest builds a new object for each test, so no slot, stored picture or decode count carries
// over.
struct Loader : ::testing::Test, ImageGame {};

TEST_F(Loader, SecondLoadIsCachedAndReregisters) {
  write("data01.arc", {{"bg.cbg", make_cbg(8, 6, 32)}});
  mount();
  {
    // This capture ends with its block, so the later one sees the second load alone.
    LogCapture logs;
    ASSERT_TRUE(load(5, "data01.arc", "bg.cbg"));
    EXPECT_EQ(logs.count("GraphImageNativeFormat"), 1u);
  }
  EXPECT_EQ(runtime->graph.loaded_images.decodes, 1u);
  const std::uint64_t first_revision = runtime->graph.bitmap_slots.at(5).revision;
  // With size and window removed by hand, the cached load has to register the bitmap again instead
  // of returning early.
  runtime->graph.bitmap_sizes.erase(5);
  runtime->graph.windows.erase(5);
  LogCapture logs;
  ASSERT_TRUE(load(5, "data01.arc", "bg.cbg"));
  EXPECT_EQ(logs.count("GraphImageNativeFormat"), 0u);
  EXPECT_EQ(runtime->graph.loaded_images.decodes, 1u);
  const BitmapSlot& slot = runtime->graph.bitmap_slots.at(5);
  EXPECT_EQ(slot.key, "data01.arc:bg.cbg");
  EXPECT_GT(slot.revision, first_revision);
  EXPECT_EQ(runtime->graph.bitmap_sizes.at(5), (BitmapSize{8, 6}));
  EXPECT_EQ(runtime->graph.bitmap_formats.at(5), 2);
  EXPECT_TRUE(runtime->graph.windows.contains(5));
}

TEST_F(Loader, PngAndDebugLines) {
  const auto png = testing::make_png(scratch.path(), "-size 4x3 xc:red");
  if (!png) GTEST_SKIP() << "ImageMagick is not installed";
  write("data01.arc", {{"p.png", *png}});
  mount();
  runtime->graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "p.png"));
  ASSERT_TRUE(load(3, "data01.arc", "p.png"));
  // The load without a target has already stored the picture, so the one into bitmap 3 takes the
  // cached path.
  const std::deque<std::string> expected{"load image #None data01.arc:p.png -> 4x3 format=2 cbg=None aux=None",
                                         "load image #Some(3) data01.arc:p.png (cached)"};
  EXPECT_EQ(runtime->graph_calls.debug_ring, expected);
  ASSERT_NE(stored("data01.arc:p.png"), nullptr);
  // The picture is pure red, so 0xFF in the first byte also pins red as the first channel.
  EXPECT_EQ(stored("data01.arc:p.png")->pixels[0], 0xFF);
}

TEST_F(Loader, LooseFileOverridesArchiveWhateverArchiveIsNamed) {
  write("data01.arc", {{"ev.cbg", make_cbg(8, 6, 24)}});
  image::testing::write_file(game() / "ev.cbg", make_cbg(3, 2, 24));
  mount();
  // The sizes tell the sources apart: 3 x 2 is the loose file, 8 x 6 the archive's entry.
  ASSERT_TRUE(load(1, "no-such.arc", "ev.cbg"));
  EXPECT_EQ(runtime->graph.bitmap_sizes.at(1), (BitmapSize{3, 2}));
  ASSERT_TRUE(load(2, "data01.arc", "ev.cbg"));
  EXPECT_EQ(runtime->graph.bitmap_sizes.at(2), (BitmapSize{3, 2}));
}

TEST_F(Loader, MissingArchiveFallsBackToFirstHolder) {
  write("data01.arc", {{"other.cbg", make_cbg(2, 2, 24)}});
  write("data02.arc", {{"ev.cbg", make_cbg(8, 6, 24)}});
  mount();
  LogCapture logs;
  ASSERT_TRUE(load(1, "gone.arc", "ev.cbg"));
  const auto events = logs.events();
  const auto warn = std::find_if(events.begin(), events.end(), [](const auto& e) {
    return e.message == "resolved missing archive image resource from alternate mounted archive";
  });
  ASSERT_NE(warn, events.end());
  EXPECT_EQ(warn->fields, (std::map<std::string, std::string>{
                              {"requested_archive", "gone.arc"}, {"resolved_archive", "data02.arc"}, {"resource", "ev.cbg"}}));
  // The key keeps the requested archive name, not that of the archive which supplied the picture.
  EXPECT_NE(stored("gone.arc:ev.cbg"), nullptr);
  // A blank archive name does not search the other archives.
  EXPECT_FALSE(load(2, " ", "nowhere.cbg"));
  EXPECT_FALSE(load(2, "gone.arc", "nowhere.cbg"));
  EXPECT_FALSE(runtime->graph.bitmap_slots.contains(2));
}

TEST_F(Loader, CbgFormatTable) {
  struct Case {
    std::uint16_t bits, subtype, flag;
    std::optional<std::int32_t> format;  // none: refused
    std::string_view warning;
  };
  // Depths 8, 16 and 24 give formats 3, 0 and 1. At 32 bits the subtype decides: 4 and 5 give
  // their own number, 7 gives 1, and 0, 3, 6 and 8 give 2.
  const Case cases[] = {
      {8, 0, 0, 3, ""},  {16, 0, 0, 0, ""}, {24, 0, 0, 1, ""}, {32, 0, 0, 2, ""}, {32, 3, 0, 2, ""},
      {32, 4, 0, 4, ""}, {32, 5, 0, 5, ""}, {32, 6, 1, 2, ""}, {32, 7, 0, 1, ""}, {32, 8, 0, 2, ""},
      {32, 0, 2, std::nullopt, "rejecting CBG with invalid embedded-point flag"},
  };
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> entries{{"old.cbg", make_cbg(2, 2, 24)}};
  // Every picture carries the point (3, 1), so the rows with flag 0 show that it is ignored unless
  // the flag is 1.
  for (std::size_t i = 0; i < std::size(cases); ++i)
    entries.emplace_back(fmt::format("c{}.cbg", i), make_cbg(4, 4, cases[i].bits, cases[i].subtype, cases[i].flag, 3, 1));
  write("data01.arc", entries);
  mount();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // Bitmap 7 holds a valid 2 x 2 picture before each row, so a refused load can be seen to leave
    // the old slot and size in place.
    ASSERT_TRUE(load(7, "data01.arc", "old.cbg"));
    LogCapture logs;
    EXPECT_EQ(load(7, "data01.arc", fmt::format("c{}.cbg", i)), c.format.has_value()) << i;
    if (c.format) {
      EXPECT_EQ(runtime->graph.bitmap_formats.at(7), *c.format) << i;
      EXPECT_EQ(runtime->graph.bitmap_reference_points.contains(7), c.flag == 1) << i;
      if (c.flag == 1) {
        EXPECT_EQ(runtime->graph.bitmap_reference_points.at(7), (IntPoint{3, 1}));
      }
    } else {
      EXPECT_EQ(logs.count(std::string(c.warning)), 1u);
      EXPECT_EQ(runtime->graph.bitmap_slots.at(7).key, "data01.arc:old.cbg");
      EXPECT_EQ(runtime->graph.bitmap_sizes.at(7), (BitmapSize{2, 2}));
    }
  }
}

TEST_F(Loader, UnsupportedDepthIsRefused) {
  auto bytes = make_cbg(4, 4, 24);
  bytes[20] = 12;  // the bit depth
  write("data01.arc", {{"d.cbg", bytes}});
  mount();
  LogCapture logs;
  EXPECT_FALSE(load(1, "data01.arc", "d.cbg"));
  EXPECT_EQ(logs.count("rejecting CBG with unsupported native bitmap format"), 1u);
  EXPECT_EQ(stored("data01.arc:d.cbg"), nullptr);
  // A refused picture leaves neither pixels nor a format under its key, so nothing about it looks
  // cached.
  EXPECT_FALSE(runtime->graph.loaded_images.formats.contains("data01.arc:d.cbg"));
}

TEST_F(Loader, CompositeEqualsBlendedBlitByHand) {
  write("data01.arc", {{"base", make_cbg(160, 90, 32, 0, 0, 0, 0, 1)},
                       {"face", make_cbg(20, 10, 32, 0, 1, 7, 5, 2)},
                       {"eye", make_cbg(6, 4, 24, 0, 0, 0, 0, 3)}});
  mount();
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "base"));
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "face"));
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "eye"));
  // These are copies because blitting changes its destination, while the stored parts must stay as
  // they were for the composites.
  const image::RgbaImage base = *stored("data01.arc:base");
  const image::RgbaImage face = *stored("data01.arc:face");
  const image::RgbaImage eye = *stored("data01.arc:eye");

  struct Case {
    std::string entry;
    std::int32_t x, y;
    BlitOp op;
    std::int32_t opacity;
  };
  // The last four columns are the values expected after parsing. Without a y the face goes to its
  // embedded point (7, 5), and the x of 100 has no effect.
  const Case cases[] = {{"base/face,100,40,1,128", 100, 40, 33, 128},
                        {"base/face,100", 7, 5, 0, 0},
                        {"base/face,1,2,", 1, 2, 32, 0},
                        {"base/face,3,4,9,300", 3, 4, 128, 0}};
  for (const Case& c : cases) {
    ASSERT_TRUE(load(4, "data01.arc", c.entry)) << c.entry;
    image::RgbaImage expected = base;
    blit_bitmap_blended(expected, 2, face, 2, c.x, c.y, c.op, c.opacity);
    EXPECT_EQ(*stored("data01.arc:" + c.entry), expected) << c.entry;
    EXPECT_EQ(runtime->graph.bitmap_slots.at(4).key, "data01.arc:" + c.entry);
    // The face has an embedded point, but the composite passes none on to the bitmap.
    EXPECT_FALSE(runtime->graph.bitmap_reference_points.contains(4));
  }
  // A layer without an embedded point is drawn at (0, 0); a missing layer is skipped.
  ASSERT_TRUE(load(std::nullopt, "data01.arc", "base/missing/eye"));
  image::RgbaImage expected = base;
  blit_bitmap_blended(expected, 2, eye, 1, 0, 0, 0, 0);
  EXPECT_EQ(*stored("data01.arc:base/missing/eye"), expected);
  EXPECT_FALSE(load(std::nullopt, "data01.arc", "base/"));
  EXPECT_FALSE(load(std::nullopt, "data01.arc", "nothing/missing"));
  EXPECT_EQ(stored("data01.arc:nothing/missing"), nullptr);
}

TEST_F(Loader, ScreenSizeInference) {
  write("SYSGRP.ARC", {{"wide", make_cbg(1280, 720, 8)}, {"big", make_cbg(1024, 768, 8)}});
  // The third load alone meets both conditions: "wide" matches only a mode whose flag is 2, and
  // the first "big" is requested from other.arc, although its size fits.
  mount();
  // A slot counts only when its set flag is exactly 1.
  std::array<DisplayMode, 2> modes{DisplayMode{2, 1280, 720}, DisplayMode{1, 1024, 768}};
  runtime->display.set_modes(modes);
  LogCapture logs;
  // No set mode slot holds 1280 x 720: nothing changes and a later system graphic may still set it.
  ASSERT_TRUE(load(std::nullopt, "SysGrp.arc", "wide"));
  EXPECT_EQ(runtime->graph.loaded_images.screen_size_inferred, 0);
  ASSERT_TRUE(load(std::nullopt, "other.arc", "big"));  // found through the alternate archive
  EXPECT_EQ(runtime->graph.loaded_images.screen_size_inferred, 0);
  ASSERT_TRUE(load(std::nullopt, "SYSGRP.ARC", "big"));
  EXPECT_EQ(runtime->graph.loaded_images.screen_size_inferred, 1);
  EXPECT_EQ(runtime->display.screen_size(), (BitmapSize{1024, 768}));
  EXPECT_EQ(runtime->system.window.display, (SizeI32{1024, 768}));
  // The capture spans all three loads, so a count of one also shows that the first two logged no
  // such event.
  EXPECT_EQ(logs.count("InferredScreenSize"), 1u);
  EXPECT_EQ(std::count(log->calls.begin(), log->calls.end(), "refresh_all_quad_backgrounds"), 1);
}

}  // namespace
}  // namespace quillmere::app
