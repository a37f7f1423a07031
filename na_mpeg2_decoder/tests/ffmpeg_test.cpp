// Clips made by ffmpeg decode to exactly ffmpeg's own pictures (`-idct simple -flags +bitexact`),
// plane for plane and frame for frame: MPEG-1 and MPEG-2, every chroma format the encoder writes,
// progressive and interlaced, the coding options that change the syntax, and a fast pan.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/decoder.hpp"
#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"
#include "na_mpeg2_decoder/tests/fixtures/stream_writer.hpp"

using namespace na_mpeg2;
using namespace na_mpeg2::testing;

namespace {

// Every picture of `stream`, fed in pieces of `piece` bytes (0: whole), in output order.
Bytes decode_all(const Bytes& stream, std::size_t piece, std::size_t& pictures, std::string& failure) {
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  Bytes planes;
  // A failed call still hands over pictures, carried in its error, so these are appended too, and
  // feeding goes on after the failure. Only the first failure message is kept. The caller's
  // `pictures` is counted up, not reset, so it has to start at 0.
  auto take = [&](const DecodeResult& result) {
    const std::vector<FramePtr>& frames = result ? *result : result.error().pictures;
    if (!result && failure.empty()) failure = std::string(result.error().message);
    for (const FramePtr& frame : frames) {
      const Bytes visible = visible_planes(*frame);
      planes.insert(planes.end(), visible.begin(), visible.end());
      ++pictures;
    }
  };
  // An empty stream makes the step 0, which is harmless because the loop below then has nothing to
  // run over.
  const std::size_t step = piece == 0 ? stream.size() : piece;
  // The last piece is cut to what is left: 2500 bytes in pieces of 1000 are fed as 1000, 1000 and
  // 500.
  for (std::size_t at = 0; at < stream.size(); at += step)
    take(mpeg2_decode(decoder, std::span(stream).subspan(at, std::min(step, stream.size() - at))));
  // Pictures the decoder still holds for reordering come out only here; without the flush the end
  // of the clip would be absent from `planes`.
  take(mpeg2_flush(decoder));
  return planes;
}

}  // namespace

namespace na_mpeg2::testing {
// gtest finds this by argument-dependent lookup, so it stands in a named namespace between the two
// anonymous ones. It makes a failing parameter print as its name rather than as raw bytes.
void PrintTo(const ClipRecipe& recipe, std::ostream* out) { *out << recipe.name; }
}  // namespace na_mpeg2::testing

namespace {

// Holds no state: each test builds its clip from the recipe it gets as its parameter.
class FfmpegClips : public ::testing::TestWithParam<ClipRecipe> {};

TEST_P(FfmpegClips, DecodeToFfmpegsPlanes) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const ClipRecipe& recipe = GetParam();
  // The folder carries the recipe's name, so clips made by tests running side by side do not
  // overwrite each other.
  const auto clip = make_clip(recipe, scratch_folder("clip_" + recipe.name));
  ASSERT_TRUE(clip.has_value());
  std::size_t pictures = 0;
  std::string failure;
  const Bytes ours = decode_all(clip->stream, 0, pictures, failure);
  EXPECT_EQ(failure, "");
  EXPECT_EQ(pictures, static_cast<std::size_t>(recipe.frames));
  ASSERT_FALSE(clip->reference.empty());
  const auto difference = first_difference(ours, clip->reference, clip->width, clip->height, clip->chroma_format);
  // The streamed operands are evaluated only when the expectation fails, so `*difference` is never
  // read from an empty optional.
  EXPECT_FALSE(difference.has_value()) << recipe.name << ": " << *difference;
}

// Each name is also the gtest parameter name and the scratch folder's, so it must be unique and
// hold only letters, digits and underscores. Designated initializers have to follow the field
// order of ClipRecipe. The 120 x 90 clips do not fill whole macroblocks: they need 8 x 6 of them,
// 128 x 96 samples, and only the visible part is compared. The pans shift their window 24 samples
// a frame; at the last frame, n = 19, it covers columns 456 to 631, still inside the 800-wide
// source.
const ClipRecipe kRecipes[] = {
    {.name = "mpeg2_intra_64x48", .frames = 3, .options = "-g 1"},
    {.name = "mpeg1_intra_64x48", .frames = 3, .codec = "mpeg1video", .options = "-g 1"},
    {.name = "mpeg2_ipb", .width = 176, .height = 144, .frames = 30, .options = "-bf 2 -g 12"},
    {.name = "mpeg1_ipb", .width = 176, .height = 144, .frames = 30, .codec = "mpeg1video", .options = "-bf 2 -g 12"},
    {.name = "mpeg2_cif", .width = 352, .height = 288, .frames = 26, .options = "-bf 2 -g 12"},
    {.name = "mpeg2_odd_size", .width = 120, .height = 90, .frames = 14, .options = "-bf 2 -g 12"},
    {.name = "mpeg1_odd_size", .width = 120, .height = 90, .frames = 14, .codec = "mpeg1video", .options = "-bf 2 -g 12"},
    {.name = "mpeg2_422", .width = 176, .height = 144, .frames = 26, .pix_fmt = "yuv422p", .options = "-bf 2 -g 12"},
    {.name = "mpeg2_interlaced", .width = 176, .height = 144, .frames = 26,
     .options = "-bf 2 -g 12 -flags +ildct+ilme+bitexact -top 1"},
    {.name = "mpeg2_interlaced_422", .width = 176, .height = 144, .frames = 26, .pix_fmt = "yuv422p",
     .options = "-bf 2 -g 12 -flags +ildct+ilme+bitexact -top 1"},
    {.name = "mpeg2_interlaced_64x48", .width = 64, .height = 48, .frames = 14,
     .options = "-bf 2 -g 12 -flags +ildct+ilme+bitexact -top 0"},
    {.name = "mpeg2_intra_vlc", .width = 176, .height = 144, .frames = 14, .options = "-bf 2 -g 12 -intra_vlc 1"},
    {.name = "mpeg2_non_linear_quant", .width = 176, .height = 144, .frames = 26,
     .options = "-bf 2 -g 12 -non_linear_quant 1 -qmax 28 -b:v 150k"},
    {.name = "mpeg2_alternate_scan", .width = 176, .height = 144, .frames = 14,
     .options = "-bf 2 -g 12 -alternate_scan 1 -flags +ildct+ilme+bitexact"},
    {.name = "mpeg2_high_quality", .width = 176, .height = 144, .frames = 14, .options = "-bf 2 -g 12 -qscale:v 1"},
    {.name = "mpeg2_dc_precision", .width = 176, .height = 144, .frames = 8, .options = "-g 4 -dc 10 -qscale:v 2"},
    {.name = "mpeg2_low_delay", .width = 176, .height = 144, .frames = 14, .options = "-bf 0 -g 12"},
    {.name = "mpeg2_fast_pan", .width = 176, .height = 144, .frames = 20, .options = "-bf 2 -g 12",
     .source_width = 800, .filter = "crop=176:144:n*24:0"},
    {.name = "mpeg1_fast_pan", .width = 176, .height = 144, .frames = 20, .codec = "mpeg1video",
     .options = "-bf 2 -g 12", .source_width = 800, .filter = "crop=176:144:n*24:0"},
};

INSTANTIATE_TEST_SUITE_P(Clips, FfmpegClips, ::testing::ValuesIn(kRecipes),
                         [](const ::testing::TestParamInfo<ClipRecipe>& info) { return info.param.name; });

TEST(FfmpegStreams, FedByteByByteTheyDecodeTheSame) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const ClipRecipe recipe{.name = "bytewise", .width = 96, .height = 64, .frames = 16,
                          .options = "-bf 2 -g 12 -flags +ildct+ilme+bitexact"};
  const auto clip = make_clip(recipe, scratch_folder("bytewise"));
  ASSERT_TRUE(clip.has_value());
  // A start code is four bytes, so pieces of 1 and 3 split every one of them across calls, while
  // 1000 puts the cuts at arbitrary places. Each size gets a new decoder inside decode_all.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    std::size_t pictures = 0;
    std::string failure;
    const Bytes ours = decode_all(clip->stream, piece, pictures, failure);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(pictures, static_cast<std::size_t>(recipe.frames));
    const auto difference = first_difference(ours, clip->reference, clip->width, clip->height, clip->chroma_format);
    EXPECT_FALSE(difference.has_value()) << "pieces of " << piece << ": " << *difference;
  }
}

TEST(FfmpegStreams, ACorruptSliceSpoilsOnlyItsOwnRow) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  // With `-g 1` every picture is intra coded, so no later picture predicts from the damaged row
  // and the damage cannot spread.
  const ClipRecipe recipe{.name = "corrupt", .width = 176, .height = 144, .frames = 3, .options = "-g 1 -qscale:v 3"};
  const auto clip = make_clip(recipe, scratch_folder("corrupt"));
  ASSERT_TRUE(clip.has_value());
  // The slice of macroblock row 4 of the first picture: zeros and a set byte in its middle.
  Bytes stream = clip->stream;
  // Zero doubles as "not found yet", which works because a stream opens with a sequence header, so
  // no slice starts at offset 0.
  std::size_t slice = 0, next = 0;
  for (std::size_t i = 0; i + 3 < stream.size(); ++i) {
    if (stream[i] != 0 || stream[i + 1] != 0 || stream[i + 2] != 1) continue;
    // Once the slice is known, the next start code of any kind marks its end.
    if (slice != 0) {
      next = i;
      break;
    }
    // The id of a slice start code is its macroblock row counted from 1, so row 4 counted from 0
    // has id 5. The first match belongs to the first picture.
    if (stream[i + 3] == 5) slice = i;
  }
  // This also fails when either start code was not found, as `next` is then 0. A slice of at least
  // 25 bytes puts the middle 12 or more bytes in, past the start code, and the five overwritten
  // bytes end before the next one.
  ASSERT_GT(next, slice + 24);
  const std::size_t middle = slice + (next - slice) / 2;
  for (std::size_t i = 0; i < 4; ++i) stream[middle + i] = 0;
  // A set byte other than 1 after the zeros keeps them from forming a new start code with whatever
  // byte follows, so the slice boundaries stay as they were.
  stream[middle + 4] = 0xFF;

  Mpeg2Decoder decoder = mpeg2_decoder_new();
  std::vector<std::string> warnings;
  // The sink has to be in place before the stream is decoded, since the warning is raised during
  // that call.
  decoder.warning_sink = [&](std::string_view, std::string_view text) { warnings.emplace_back(text); };
  auto result = mpeg2_decode(decoder, stream);
  // A damaged slice is reported as a warning and not as a failure: the call succeeds and the
  // picture is still handed out.
  ASSERT_TRUE(result.has_value());
  auto flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(flushed.has_value());
  std::vector<FramePtr> frames = *result;
  frames.insert(frames.end(), flushed->begin(), flushed->end());
  ASSERT_EQ(frames.size(), 3u);
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find("row 4 of a I picture"), std::string::npos) << warnings[0];

  // Against ffmpeg's decoding of the clean stream: everything but that row of the first picture.
  const std::size_t luma = 176 * 144, chroma = 88 * 72, frame_size = luma + 2 * chroma;
  for (std::size_t f = 0; f < 3; ++f) {
    const Bytes ours = visible_planes(*frames[f]);
    for (std::size_t i = 0; i < frame_size; ++i) {
      const bool in_row = i < luma ? (i / 176) / 16 == 4 : ((i - luma) % chroma / 88) / 8 == 4;
      if (f == 0 && in_row) continue;
      // An assertion, so that a wrong picture stops at its first differing byte instead of
      // reporting thousands.
      ASSERT_EQ(ours[i], clip->reference[f * frame_size + i]) << "frame " << f << " byte " << i;
    }
  }
}

// ffmpeg's encoder writes no field pictures; our writer's field-picture streams are held to ffmpeg's
// decoding of them instead: I, P and B frames coded as two field pictures in either field order,
// field, 16 x 8 and dual-prime motion at half-sample vectors (kept inside the picture, as ffmpeg
// refuses any other),
// second fields predicted from their own first field, skipped macroblocks, and frame pictures
// predicting from frames made of fields.
std::vector<PicturePlan> field_picture_stream(int macroblocks) {
  // One brightness per macroblock, kept within 24 to 231. Seed 1 gives 95, 132, 169 and so on,
  // wrapping at the fifth to 35; neighbours differ, so a block fetched from the wrong place shows.
  auto luma = [macroblocks](int seed) {
    std::vector<std::uint8_t> out;
    for (int i = 0; i < macroblocks; ++i) out.push_back(static_cast<std::uint8_t>(24 + (seed * 71 + i * 37) % 208));
    return out;
  };
  // The list is in coding order: the P frame with temporal reference 3 comes before the B frames 1
  // and 2 that use it. Structure 1 is a top field and 2 a bottom field, and two neighbouring
  // fields with the same temporal reference make one frame. The dual-prime pair, motion type 3,
  // must have no B frame between it and its reference; frame 6 meets this, following frame 3
  // directly in output order.
  std::vector<PicturePlan> pictures{
      {.coding_type = 1, .cb = 90, .cr = 160, .macroblock_luma = luma(1), .structure = 1},
      {.coding_type = 1, .cb = 150, .cr = 70, .macroblock_luma = luma(2), .structure = 2},
      {.coding_type = 2, .temporal_reference = 3, .vector = {5, -3}, .structure = 1, .field_select = {1, 0}, .vary_x = 2},
      {.coding_type = 2, .temporal_reference = 3, .vector = {-7, 4}, .structure = 2, .motion_type = 2,
       .field_select = {0, 1}, .lower_vector = {3, 9}},
      {.coding_type = 3, .temporal_reference = 1, .vector = {2, 1}, .structure = 1, .backward = true,
       .backward_vector = {-4, 3}, .field_select = {0, 0}, .backward_field_select = 1, .skip_inside = true},
      {.coding_type = 3, .temporal_reference = 1, .structure = 2, .forward = false, .backward = true,
       .backward_vector = {6, -5}, .motion_type = 2, .backward_field_select = 0},
      {.coding_type = 3, .temporal_reference = 2, .vector = {3, 3}, .backward = true, .backward_vector = {-1, 2}},
      {.coding_type = 2, .temporal_reference = 6, .vector = {4, 6}, .structure = 1, .motion_type = 3, .dual_prime = {1, -1}},
      {.coding_type = 2, .temporal_reference = 6, .vector = {-3, 5}, .structure = 2, .motion_type = 3, .dual_prime = {0, 1}},
      {.coding_type = 2, .temporal_reference = 9, .vector = {1, 1}, .structure = 2, .field_select = {1, 0},
       .skip_inside = true},
      {.coding_type = 2, .temporal_reference = 9, .vector = {6, 6}, .structure = 1, .field_select = {1, 0}, .vary_x = 3},
      {.coding_type = 2, .temporal_reference = 12, .vector = {7, -9}},
      {.coding_type = 1, .temporal_reference = 15, .macroblock_luma = luma(3), .structure = 2},
      {.coding_type = 2, .temporal_reference = 15, .vector = {-29, 31}, .structure = 1, .field_select = {1, 0}},
  };
  // Set here for the whole list, so a picture added to it cannot be left without it. A vector such
  // as {-29, 31} would otherwise point outside the picture at its left edge.
  for (PicturePlan& picture : pictures) picture.inward = true;
  return pictures;
}

// `format` and `pix_fmt` must name the same chroma layout: the first drives the writer and the
// comparison, the second ffmpeg's output.
struct FieldStreamCase {
  int width;
  int height;
  ChromaFormat format;
  const char* pix_fmt;
};

TEST(FfmpegStreams, FieldPicturesOfOurWriterDecodeToFfmpegsPlanes) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const FieldStreamCase cases[] = {{64, 64, ChromaFormat::k420, "yuv420p"},
                                   {48, 80, ChromaFormat::k420, "yuv420p"},
                                   {64, 64, ChromaFormat::k422, "yuv422p"}};
  for (const FieldStreamCase& c : cases) {
    // Field pictures are allowed only in a sequence not marked progressive.
    const StreamPlan plan{.width = c.width, .height = c.height, .progressive_sequence = false, .chroma_format = c.format};
    const std::string what = std::to_string(c.width) + "x" + std::to_string(c.height) + " " + c.pix_fmt;
    // Macroblocks of one field, which has half the frame's lines: 48 x 80 gives 3 across and, for
    // 40 lines, 3 down, so 9.
    const int macroblocks = (c.width / 16) * ((c.height + 31) / 32);
    const Bytes stream = write_stream(plan, field_picture_stream(macroblocks));
    // The pixel format is part of the folder name because 64 x 64 occurs twice.
    const auto reference = ffmpeg_decode(stream, c.pix_fmt, scratch_folder("fields_" + std::to_string(c.width) + "x" + std::to_string(c.height) + "_" + c.pix_fmt));
    ASSERT_TRUE(reference.has_value()) << what;
    std::size_t pictures = 0;
    std::string failure;
    const Bytes ours = decode_all(stream, 0, pictures, failure);
    EXPECT_EQ(failure, "") << what;
    // The 14 coded pictures are six field pairs and two frame pictures, and a pair comes out as
    // one picture.
    EXPECT_EQ(pictures, 8u) << what;
    const auto difference = first_difference(ours, *reference, c.width, c.height, c.format);
    EXPECT_FALSE(difference.has_value()) << what << ": " << *difference;
  }
}

}  // namespace
