// The movie calls: the statuses of the global and bitmap movie calls over the recording movie seam,
// TF_Movie resources loaded from an archive of our writer's movies, decoded into bitmaps and attached,
// the names that would leave the game folder, and the movie, selection and link-tag operations of the
// interpreter's bridge.

#include "quillmere-app/graph/src/calls/movie_calls.hpp"

#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/calls/graph_bridge_ext.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-image/src/cbg/tf_movie.hpp"
#include "quillmere-image/tests/fixtures/tf_movie_writer.hpp"

namespace quillmere::app {
namespace {

using vm::VmValue;

// The side is shared by the written frames, the movie header and the bitmaps decoded into, because
// a destination of another size is answered with status 5.
constexpr std::uint32_t kSide = 16;
// Valid frame indexes run from 0 to 7, so 8 is the first one past the end. With at most 8 frames
// the colour formulas below stay within a byte: red reaches 30 * 7 = 210 and green falls to 200 -
// 20 * 7 = 60.
constexpr std::uint32_t kFrames = 8;

// Frame f is one flat colour, so any frame decoded on its own shows it.
std::vector<std::uint8_t> movie_bytes() {
  std::vector<image::testing::TfMovieFrame> frames(kFrames);
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    frames[f].rgba.resize(std::size_t{kSide} * kSide * 4);
    for (std::size_t p = 0; p < frames[f].rgba.size(); p += 4) {
      // Red rises by 30 and green falls by 20 per frame, so two neighbouring frames can be told
      // apart by either channel. Frame 6 has red 180 and green 80, the values the decode test
      // looks for.
      frames[f].rgba[p] = static_cast<std::uint8_t>(30 * f);
      frames[f].rgba[p + 1] = static_cast<std::uint8_t>(200 - 20 * f);
      frames[f].rgba[p + 2] = 90;
      frames[f].rgba[p + 3] = 255;
    }
  }
  return image::testing::write_tf_movie({.width = kSide, .height = kSide}, frames);
}

// Builds a resource that is all zeros except for the magic and, from 44 bytes on, a 3 at byte 40.
// The size must be at least that of the magic, since the copy is not bounded by it. At 44 bytes
// the loader reads the 3 back as the last metadata value; at 43 bytes it refuses the resource.
std::vector<std::uint8_t> header_only(std::size_t size) {
  std::vector<std::uint8_t> bytes(size, 0);
  std::memcpy(bytes.data(), image::kTfMovieMagic.data(), image::kTfMovieMagic.size());
  if (size >= 44) bytes[40] = 3;
  return bytes;
}

// Joins the game folder and fake seams of the image fixture with a dispatcher, so a test can
// prepare movie records directly and then drive the numbered calls against the same runtime.
struct MovieGame : ::testing::Test, testing::ImageGame {
  GraphDispatcher dispatcher;
  bool unhandled = false;
  vm::NativeCall last;

  // The call is kept in a member rather than a local because the dispatcher writes its job request
  // into it, and a test reads that request after the answer has come back.
  vm::NativeCallResult call(std::uint8_t group, std::uint16_t number, std::vector<VmValue> args) {
    last = testing::graph_call(group, number, std::move(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    return dispatcher.dispatch_graph_call(context, last);
  }
  // An answer that failed, is not done or holds no integer becomes an empty optional. Comparing
  // that with an expected status fails the check instead of reading a value that is not there.
  static std::optional<std::int32_t> int_of(const vm::NativeCallResult& answer) {
    if (!answer.is_done() || !answer.value().is_int()) return std::nullopt;
    return answer.value().as_int();
  }
  // A bitmap movie record on `bitmap`; `open` gives it a decoder (one the fakes never touch).
  BitmapMovieRecord& movie(std::int32_t bitmap, bool open = true, std::int32_t duration = 10000) {
    // Only the address of this byte is used, as a non-null decoder pointer. It is static so that
    // the address stays valid for as long as a record can hold it.
    static std::byte marker;
    BitmapMovieRecord& record = movies->records[bitmap];
    // The shared pointer is built from an empty owner, so it compares as non-null yet never
    // deletes anything. Without `open` the decoder of a new record stays unset, which is how a
    // closed movie is represented.
    if (open)
      record.decoder = std::shared_ptr<EffectMovieDecoder>(std::shared_ptr<void>{},
                                                           reinterpret_cast<EffectMovieDecoder*>(&marker));
    record.duration_ms = duration;
    return record;
  }
  // The default side of 4 differs from the movie's 16 on purpose of the size check: a test that
  // wants a decode to succeed has to pass kSide.
  void bitmap(std::int32_t number, std::uint32_t side = 4) {
    register_runtime_bitmap(runtime->graph, number, image::make_rgba_image(side, side), 2);
  }
};

VmValue str(std::string_view text) { return VmValue::Str(text); }
VmValue num(std::int32_t value) { return VmValue::Int(value); }

TEST_F(MovieGame, StatusesOfTheBitmapAndGlobalMovieCalls) {
  // Bitmap 3 gets an open movie, 4 a record without a decoder and 6 no record at all, while 9 is
  // never registered. The table tells these states apart by status: 0, 1, 1 and 4.
  bitmap(3);
  bitmap(4);
  bitmap(6);
  movie(3);
  movie(4, false);
  // The resource really exists in the archive, so the row with volume 129 is refused for its
  // volume and not for a missing name.
  write("movie.arc", {{"there.mpg", header_only(64)}});
  mount();
  struct Case {
    const char* name;
    std::uint8_t group;
    std::uint16_t number;
    std::vector<VmValue> args;
    std::optional<std::int32_t> status;
  };
  // Rows with two bad arguments fix the order of the checks: bitmap 0x4000 with volume 999 answers
  // 4, not the 3 of a bad volume. The boundary for the volume is covered from both sides, 128
  // being accepted and 129 refused.
  const std::vector<Case> cases = {
      {"open on 0x4000 with a bad volume", 0x92, 0xF2, {num(0x4000), str("movie.arc"), str("there.mpg"), num(0), num(999)}, 4},
      {"open with volume 129", 0x92, 0xF2, {num(6), str("movie.arc"), str("there.mpg"), num(0), num(129)}, 3},
      {"open of a missing resource", 0x92, 0xF2, {num(6), str("movie.arc"), str("gone.mpg"), num(0), num(10)}, 2},
      {"open of a name leaving the folder", 0x92, 0xF2, {num(6), str(""), str("../there.mpg"), num(0), num(10)}, 2},
      {"seek on 0x4000", 0x92, 0xF4, {num(0x4000), num(5)}, 4},
      {"seek on a bitmap without a slot", 0x92, 0xF4, {num(9), num(5)}, 4},
      {"seek without a movie", 0x92, 0xF4, {num(6), num(5)}, 1},
      {"seek of a closed movie", 0x92, 0xF4, {num(4), num(5)}, 1},
      {"seek to -100", 0x92, 0xF4, {num(3), num(-100)}, 0},
      {"volume 129", 0x92, 0xF6, {num(3), num(129)}, 3},
      {"volume 128", 0x92, 0xF6, {num(3), num(128)}, 0},
      {"volume of a closed movie", 0x92, 0xF6, {num(4), num(5)}, 1},
      {"release of an unknown TF_Movie", 0x90, 0xF5, {num(77)}, 3},
      {"no global movie plays", 0x90, 0xF2, {}, 0},
  };
  // The rows run in order on one runtime, so the records checked afterwards hold what the accepted
  // calls left behind: volume 128 and the position from the seek to -100.
  for (const Case& c : cases) EXPECT_EQ(int_of(call(c.group, c.number, c.args)), c.status) << c.name;
  EXPECT_EQ(movies->records.at(3).volume, 128);
  // The seek to -100 is answered with 0 and stored as position 0, so a negative target is clamped
  // rather than refused.
  EXPECT_EQ(movies->records.at(3).position_ms, 0);
  EXPECT_EQ(int_of(call(0x92, 0xF4, {num(3), num(99999)})), 0);
  EXPECT_EQ(movies->records.at(3).position_ms, 10000) << "a seek past the end stops at the duration";
  // The seam's own failure code is not passed through: 9 from the seek becomes status 5 for the
  // caller.
  movies->seek_failure = 9;
  EXPECT_EQ(int_of(call(0x92, 0xF4, {num(3), num(5)})), 5);
}

TEST_F(MovieGame, TheGlobalMovieVolumeAndPlayingFlag) {
  // The playing flag is read from the record that global_movie.current names, so both the record
  // and the number have to be set up before the call can answer 1.
  movie(20).playing = 1;
  runtime->sound.global_movie.current = 20;
  EXPECT_EQ(int_of(call(0x90, 0xF2, {})), 1);
  (void)call(0x90, 0xF3, {num(129)});
  EXPECT_EQ(runtime->sound.global_movie.volume, 128) << "129 is ignored";
  (void)call(0x90, 0xF3, {num(64)});
  EXPECT_EQ(runtime->sound.global_movie.volume, 64);
  // The volume call updates two places, the global state and the record of the current movie.
  EXPECT_EQ(movies->records.at(20).volume, 64);
  (void)call(0x90, 0xF1, {});
  EXPECT_FALSE(runtime->sound.global_movie.current);
  EXPECT_FALSE(movies->records.contains(20)) << "a closed global movie is released";
  EXPECT_EQ(int_of(call(0x90, 0xF2, {})), 0);
}

// The 0x90 open takes the name first, while the 0x92 open takes an archive before it, which shifts
// the position and size by one argument.
TEST_F(MovieGame, OpeningTheGlobalMovieRefusesBadSizesAndNamesOutsideTheFolder) {
  EXPECT_EQ(call(0x90, 0xF0, {str("op.mpg"), num(0), num(0), num(0), num(480)}).error(),
            "無効な動画ウィンドウサイズ [ 0, 480 ] が指定されました");
  // The size is valid here, so the refusal comes from the name alone. A backslash counts as a
  // separator when the parent folder is detected.
  EXPECT_EQ(call(0x90, 0xF0, {str("..\\op.mpg"), num(0), num(0), num(640), num(480)}).error(),
            "指定された動画ファイル [ ..\\op.mpg ] は存在しません");
  EXPECT_EQ(call(0x92, 0xF0, {str(""), str("op.mpg"), num(0), num(0), num(640), num(-1)}).error(),
            "無効な動画ウィンドウサイズ [ 640, -1 ] が指定されました");
  // An absolute path given to the 0x92 open is answered with a finished call holding 0, not with a
  // failure text as the 0x90 open gives for its name.
  EXPECT_EQ(int_of(call(0x92, 0xF0, {str(""), str("/etc/op.mpg"), num(0), num(0), num(640), num(480)})), 0);
}

TEST_F(MovieGame, TfMoviesLoadDecodeAttachAndRelease) {
  const std::vector<std::uint8_t> bytes = movie_bytes();
  write("movie.arc", {{"logo.tmv", bytes}, {"header44.tmv", header_only(44)}, {"header43.tmv", header_only(43)}});
  mount();
  // The error value tells a resource that was found but is too short (2) from one that cannot be
  // reached (1), and a name leaving the folder counts as the latter.
  EXPECT_EQ(load_movie_resource(*runtime, neighbours, "movie.arc", "header43.tmv"), std::unexpected(2));
  EXPECT_EQ(load_movie_resource(*runtime, neighbours, "movie.arc", "gone.tmv"), std::unexpected(1));
  EXPECT_EQ(load_movie_resource(*runtime, neighbours, "", "../movie.arc"), std::unexpected(1));
  const auto small = load_movie_resource(*runtime, neighbours, "movie.arc", "header44.tmv");
  ASSERT_TRUE(small);
  EXPECT_EQ(small->handle, 1) << "refused resources take no handle";
  // The last value is the 3 that header_only stored at byte 40; the others come from its zero
  // bytes.
  EXPECT_EQ(small->metadata, (std::array<std::int32_t, 5>{0, 0, 0, 0, 3}));
  const auto logo = load_movie_resource(*runtime, neighbours, "movie.arc", "logo.tmv");
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->handle, 2);
  EXPECT_EQ(logo->metadata[0], 16);
  EXPECT_EQ(logo->metadata[1], 16);
  EXPECT_EQ(logo->metadata[4], 8);

  bitmap(7, kSide);
  EXPECT_EQ(int_of(call(0x90, 0xF6, {num(7), num(2), num(6)})), 0);
  // The expected picture is decoded directly from the same bytes over a blank image, so it can be
  // compared exactly with what the call produced. The looser colour checks below then show that it
  // is frame 6: the tolerance of 12 is less than the step of 30 in red or 20 in green to the next
  // frame.
  image::RgbaImage expected = image::make_rgba_image(kSide, kSide);
  ASSERT_TRUE(image::decode_tf_movie_frame(bytes, 6, expected));
  const image::RgbaImage& shown = runtime->graph.images.images.at(runtime_bitmap_key(7));
  EXPECT_EQ(shown, expected);
  EXPECT_NEAR(shown.pixels[0], 180, 12) << "frame 6's red";
  EXPECT_NEAR(shown.pixels[1], 80, 12) << "frame 6's green";

  bitmap(8, 4);
  runtime->graph.bitmap_sizes[9] = {kSide, kSide};  // a size, but no picture yet
  struct Case {
    const char* name;
    std::int32_t destination, movie, frame, status;
  };
  // Only handles 1 and 2 have been given out so far, which makes 5 unknown. Frame 8 is refused
  // while -3 decodes frame 0, so the two ends of the range are treated differently.
  for (const Case c : {Case{"unknown movie", 7, 5, 0, 3}, Case{"frame past the end", 7, 2, 8, 4},
                       Case{"negative frame counts as 0", 7, 2, -3, 0}, Case{"a bitmap of another size", 8, 2, 0, 5},
                       Case{"a bitmap without a size", 11, 2, 0, 5}})
    EXPECT_EQ(int_of(call(0x90, 0xF6, {num(c.destination), num(c.movie), num(c.frame)})), c.status) << c.name;

  // A bitmap with nothing to decode over hands the call to the interpreter's decode job with the 6.
  const vm::NativeCallResult pending = call(0x90, 0xF6, {num(9), num(2), num(6)});
  // The answer is done but carries no value, so int_of cannot describe it; the work left to do is
  // found in the job request of the kept call.
  ASSERT_TRUE(pending.is_done());
  EXPECT_TRUE(pending.value().is_none());
  EXPECT_EQ(last.job_request.job_index, kDecodeMovieFrameJob);
  EXPECT_EQ(last.job_request.extra, 6u);

  // The child takes the next handle, 3. A parent can be attached once: the second attempt answers
  // 7, whereas an unknown parent answers 3.
  const auto child = attach_movie_resource(*runtime, neighbours, 2);
  ASSERT_TRUE(child);
  EXPECT_EQ(*child, 3);
  EXPECT_EQ(runtime->graph.movie_resources.at(3).bytes, runtime->graph.movie_resources.at(2).bytes)
      << "the child shares the frames";
  EXPECT_EQ(attach_movie_resource(*runtime, neighbours, 2), std::unexpected(7));
  EXPECT_EQ(attach_movie_resource(*runtime, neighbours, 40), std::unexpected(3));
  EXPECT_EQ(int_of(call(0x90, 0xF5, {num(3)})), 0);
  // The first release removed the entry, so the same handle is now unknown and gets the status of
  // a handle never given out.
  EXPECT_EQ(int_of(call(0x90, 0xF5, {num(3)})), 3);
  EXPECT_EQ(movies->active, (std::vector<std::int32_t>{1, 2})) << "the released child left the active movies";
}

TEST(TfMovieHandles, SaturateAtTheLargestId) {
  GraphState graph;
  // Starting one below the maximum, the first call reaches it and the second returns it again, so
  // the counter never overflows into negative ids. A negative counter restarts at 1.
  graph.last_movie_resource_handle = std::numeric_limits<std::int32_t>::max() - 1;
  EXPECT_EQ(take_movie_resource_handle(graph), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(take_movie_resource_handle(graph), std::numeric_limits<std::int32_t>::max());
  graph.last_movie_resource_handle = -5;
  EXPECT_EQ(take_movie_resource_handle(graph), 1);
}

TEST_F(MovieGame, MoviePositionsAndStarts) {
  bitmap(3);
  bitmap(4);
  // The record is prepared with a position and later paused, so that the start further down has
  // something to rewind and to clear.
  movie(3).playing = 1;
  movies->records.at(3).position_ms = 1234;
  EXPECT_EQ(movie_position(*runtime, neighbours, 3), 1234);
  movies->records.at(3).paused = 1;
  EXPECT_EQ(movie_position(*runtime, neighbours, 3), -1) << "paused";
  EXPECT_EQ(movie_position(*runtime, neighbours, 4), -1) << "no movie";
  // An empty result means the bitmap itself is refused, while -1 means the bitmap is fine but has
  // no movie running.
  EXPECT_EQ(movie_position(*runtime, neighbours, 0x4000), std::nullopt);
  EXPECT_EQ(movie_position(*runtime, neighbours, 5), std::nullopt) << "no slot";

  EXPECT_EQ(start_bitmap_movie(*runtime, neighbours, 0x4000), (std::pair{4, 0}));
  EXPECT_EQ(start_bitmap_movie(*runtime, neighbours, 4), (std::pair{1, 0}));
  // The counter is read before the start because only its increase by one matters, not its value.
  const std::uint64_t starts = movies->records.at(3).start_counter;
  EXPECT_EQ(start_bitmap_movie(*runtime, neighbours, 3), (std::pair{0, 10000}));
  const BitmapMovieRecord& started = movies->records.at(3);
  EXPECT_EQ(started.playing, 1);
  EXPECT_EQ(started.paused, 0);
  EXPECT_EQ(started.position_ms, 0);
  EXPECT_EQ(started.start_counter, starts + 1);
  // One reset in total: the two refused starts above did not touch a decoder.
  EXPECT_EQ(effects->decoder_resets, 1);
}

TEST(ItemSelectionColours, OnlyWindowsWithARecordTakeThem) {
  RuntimeState runtime;
  const auto window = static_cast<ObjectHandle>(0xB0000005u);
  std::array<std::int32_t, 16> colours{};
  colours[3] = 0xFF8800;
  EXPECT_FALSE(set_item_selection_colours(runtime, window, std::nullopt)) << "no record, even without colours";
  EXPECT_FALSE(set_item_selection_colours(runtime, window, colours));
  // The last argument separates the two records: the one made with true accepts colours, the one
  // made with false is refused although it exists.
  runtime.graph.windows.insert_or_assign(window, new_window_record(window, 8, 8, true));
  runtime.graph.windows.insert_or_assign(5, new_window_record(5, 8, 8, false));
  EXPECT_FALSE(set_item_selection_colours(runtime, 5, colours)) << "a bitmap's record";
  EXPECT_TRUE(set_item_selection_colours(runtime, window, colours));
  EXPECT_EQ(runtime.graph.item_selection_colours.at(window), colours);
  // Passing no colours succeeds on a window and erases its entry, instead of storing an empty set.
  EXPECT_TRUE(set_item_selection_colours(runtime, window, std::nullopt));
  EXPECT_FALSE(runtime.graph.item_selection_colours.contains(window));
}

TEST(LinkTags, CountsPairsWithSomethingBetween) {
  struct Case {
    std::string_view text;
    std::int32_t count;
  };
  // A pair needs an opening tag, some text and a closing tag, in either case of letter. In
  // "</l>x<l>y</l>" the leading closing tag has no opener and is passed over, leaving one pair; in
  // "<l><l>z</l>" the single closing tag yields one pair, not two.
  for (const Case c : {Case{"", 0}, Case{"<l>a</l>", 1}, Case{"<L>a</L> and <l>b</l>", 2}, Case{"<l></l>", 0},
                       Case{"<l>open only", 0}, Case{"</l>x<l>y</l>", 1}, Case{"<l><l>z</l>", 1},
                       Case{"<l>a</l><l>", 1}})
    EXPECT_EQ(count_link_tags(c.text), c.count) << c.text;
}

}  // namespace
}  // namespace quillmere::app
