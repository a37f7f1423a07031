// The decoder over streams our own writer makes: the messages that end a call, slice errors as
// warnings, display order with and without low_delay, input split anywhere, PTS, chroma formats,
// vectors pointing outside the picture, size changes and the picture pool.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/decoder.hpp"
#include "na_mpeg2_decoder/tests/fixtures/stream_writer.hpp"

using namespace na_mpeg2;
using namespace na_mpeg2::testing;

namespace {

// Builds streams unit by unit or from picture plans, runs them through mpeg2_decode and
// mpeg2_flush, and compares the frames, messages and warnings with what the stream implies.
// decode_whole serves tests that need just the frames and the first message; tests of per-call
// output, warnings or decoder state hold an Mpeg2Decoder themselves. A unit is handled only when
// the next start code or the flush marks its end, so many streams close with a sequence end unit
// and a picture can come out in a later call than its bytes. Predicted pictures are mostly checked
// against frames already decoded.
Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes mpeg2_head(int width = 32, int height = 32) {
  return concat({sequence_header_unit({.width = width, .height = height}), sequence_extension_unit({})});
}

// Only the forward codes are set. The value 3 gives vectors two residual bits and a range of -64
// to 63 half samples.
Bytes coding_extension() {
  PictureCodingFields fields;
  fields.f_code[0][0] = fields.f_code[0][1] = 3;
  return picture_coding_extension_unit(fields);
}

// Temporal references identify the pictures in output order, so one comparison of lists checks
// both which frames came out and their sequence.
std::vector<int> temporal_references(const std::vector<FramePtr>& frames) {
  std::vector<int> out;
  for (const FramePtr& frame : frames) out.push_back(frame->temporal_reference);
  return out;
}

// Every picture of a whole stream, or the first message.
std::vector<FramePtr> decode_whole(const Bytes& stream, std::string* failure = nullptr, std::size_t piece = 0) {
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  std::vector<FramePtr> frames;
  // An error result can still carry pictures finished before the error, so frames are gathered
  // from both outcomes. Only the first message is kept: a failed decoder repeats its message in
  // later calls, which would otherwise overwrite nothing useful.
  auto take = [&](DecodeResult result) {
    if (!result && failure != nullptr && failure->empty()) *failure = std::string(result.error().message);
    std::vector<FramePtr>& got = result ? *result : result.error().pictures;
    frames.insert(frames.end(), got.begin(), got.end());
  };
  // A piece of 0 means the whole stream in one call. Otherwise the stream goes in steps of that
  // size, the last one cut to what remains.
  const std::size_t step = piece == 0 ? std::max<std::size_t>(stream.size(), 1) : piece;
  for (std::size_t at = 0; at < stream.size(); at += step)
    take(mpeg2_decode(decoder, std::span(stream).subspan(at, std::min(step, stream.size() - at))));
  // The flush completes the last unit and hands out the reference picture still held back; without
  // it the final frames would be missing.
  take(mpeg2_flush(decoder));
  return frames;
}

// Rows are luma_stride apart, not width apart: a picture 40 wide has a stride of 48.
std::uint8_t luma_at(const Mpeg2Frame& frame, int x, int y) {
  return frame.luma.data()[static_cast<std::size_t>(y) * frame.luma_stride + static_cast<std::size_t>(x)];
}

// ---------------------------------------------------------------------------------------------------
// Messages that end a call.

struct HeaderCase {
  const char* what;
  Bytes units;
  // Compared for equality with the error's message, so rewording a message in the decoder breaks
  // the case that names it.
  const char* message;
};

TEST(Mpeg2Headers, BadHeaderUnitsEndTheCallWithTheirMessage) {
  Bytes five_bytes_header = sequence_header_unit({});
  // Four bytes of start code and five of payload, 40 bits in all. The marker comes after 12 + 12 +
  // 4 + 4 + 18 = 50 bits, so it is read past the end, where the reader supplies a zero, and the
  // short header fails as one with a clear marker.
  five_bytes_header.resize(4 + 5);
  Bytes empty_extension{0, 0, 1, 0xB5};
  std::array<std::uint8_t, 64> zero_first{};
  zero_first.fill(16);
  zero_first[0] = 0;
  // The zero sits in the middle here, so a check of the first entry alone would let this matrix
  // through.
  std::array<std::uint8_t, 64> zero_later{};
  zero_later.fill(16);
  zero_later[40] = 0;
  // The header carries only the low 12 bits of each side: 5000 is 1 x 4096 + 904, so the size is
  // known to be too large only once the extension has been read. Slice codes count rows from 1. A
  // 32-line picture has two rows, so code 3 is below it; a field of that picture has 16 lines and
  // one row, so code 2 already is.
  const HeaderCase cases[] = {
      {"picture first", concat({picture_header_unit(1, 0)}), "picture before sequence"},
      {"marker clear", sequence_header_unit({.marker = false}), "sequence marker"},
      {"header cut short", five_bytes_header, "sequence marker"},
      {"width 0", sequence_header_unit({.width = 0}), "sequence size"},
      {"height 0", sequence_header_unit({.height = 0}), "sequence size"},
      {"5000 x 5000",
       concat({sequence_header_unit({.width = 5000 & 0xFFF, .height = 5000 & 0xFFF}),
               sequence_extension_unit({.width_extension = 1, .height_extension = 1})}),
       "sequence size"},
      {"intra matrix begins with 0", sequence_header_unit({.intra_matrix = zero_first}), "matrix"},
      {"intra matrix with a 0", sequence_header_unit({.intra_matrix = zero_later}), "matrix"},
      {"non-intra matrix begins with 0", sequence_header_unit({.non_intra_matrix = zero_first}), "matrix"},
      {"sequence extension marker clear",
       concat({sequence_header_unit({}), sequence_extension_unit({.marker = false})}), "seqext marker"},
      {"empty extension", concat({sequence_header_unit({}), empty_extension}), "extension id"},
      {"picture type 0", concat({mpeg2_head(), picture_header_unit(0, 0)}), "picture type"},
      {"picture type 4", concat({mpeg2_head(), picture_header_unit(4, 0)}), "picture type"},
      {"slice below the picture",
       concat({mpeg2_head(), picture_header_unit(1, 0), coding_extension(), Bytes{0, 0, 1, 3, 0x42, 0x80}}),
       "slice mb_y overflow"},
      {"field slice below the field",
       concat({sequence_header_unit({}), sequence_extension_unit({.progressive_sequence = false}), picture_header_unit(1, 0),
               picture_coding_extension_unit({.picture_structure = 2}), Bytes{0, 0, 1, 2, 0x42, 0x80}}),
       "slice mb_y overflow"},
  };
  for (const HeaderCase& c : cases) {
    // Each case needs a new decoder, since the error of the one before would be returned again
    // whatever the input.
    Mpeg2Decoder decoder = mpeg2_decoder_new();
    // The unit after the last one completes it.
    const Bytes stream = concat({c.units, sequence_end_unit()});
    const DecodeResult result = mpeg2_decode(decoder, stream);
    ASSERT_FALSE(result.has_value()) << c.what;
    EXPECT_EQ(result.error().message, c.message) << c.what;
    // A decoder that failed stays failed.
    const DecodeResult again = mpeg2_decode(decoder, sequence_end_unit());
    ASSERT_FALSE(again.has_value()) << c.what;
    EXPECT_EQ(again.error().message, c.message) << c.what;
  }
}

TEST(Mpeg2Headers, PicturesCompletedBeforeAnErrorComeWithIt) {
  const StreamPlan plan;
  const PicturePlan pictures[] = {{.coding_type = 1, .temporal_reference = 0}, {.coding_type = 3, .temporal_reference = 1}};
  Bytes stream = write_stream(plan, pictures, false);
  // Coding type 5 is invalid. The end unit after the header gives it an end, so the error arises
  // in this call and not at the flush.
  stream = concat({stream, picture_header_unit(5, 2), sequence_end_unit()});
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  const DecodeResult result = mpeg2_decode(decoder, stream);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "picture type");
  // The B picture was complete; the I picture is still held back as the newest reference.
  EXPECT_EQ(temporal_references(result.error().pictures), std::vector<int>{1});
  // Unlike another mpeg2_decode, a flush after the failure succeeds and releases the held
  // reference, so a caller loses no finished picture.
  const DecodeResult flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(temporal_references(*flushed), std::vector<int>{0});
}

// The noise is put before the first sequence header, where a picture header would be refused.
// Neither the stray bytes, nor user data, nor an extension other than the sequence extension may
// count as an error there.
TEST(Mpeg2Headers, UnitsBeforeAnyStartCodeAndIgnoredUnitsChangeNothing) {
  const StreamPlan plan;
  const PicturePlan pictures[] = {{.y = 90}};
  const Bytes clean = write_stream(plan, pictures);
  const Bytes user_data{0, 0, 1, 0xB2, 'h', 'i'};
  // The top four bits of 0x23 are the extension identifier, 2, which is the sequence display
  // extension.
  const Bytes display_extension{0, 0, 1, 0xB5, 0x23, 0x00};
  Bytes noisy = concat({Bytes{0xFF, 0x12, 0x00}, user_data, display_extension, clean});
  const auto a = decode_whole(clean), b = decode_whole(noisy);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_TRUE(std::equal(a[0]->luma.span().begin(), a[0]->luma.span().end(), b[0]->luma.span().begin()));
}

// ---------------------------------------------------------------------------------------------------
// Slice errors are warnings; the rest of the picture decodes.

struct SliceCase {
  const char* what;
  int coding_type;
  std::string bits;  // the slice payload after its start code, as '0'/'1'
  // The end of the warning's text, after the colon; what stands before it names the place, such as
  // the row.
  const char* message;
};

TEST(Mpeg2Slices, SliceErrorsAbandonOnlyTheirSlice) {
  // Slices of a 32 x 32 picture (two macroblocks per row). An intra macroblock: type "1" and six DC-only
  // blocks of differential 0 ("100" luma, "00" chroma, each followed by end of block "10").
  const std::string intra_mb = "1 10010 10010 10010 10010 0010 0010";
  // Each payload opens with five bits of quantiser scale and a 0 for no extra information. "010"
  // is an address increment of 3, which means column 2 in a row that has only columns 0 and 1. In
  // "run past the block" the escape "0000 01" gives run 63 and level 1 straight after the DC
  // coefficient, so the level would land at index 64 of a block that ends at 63.
  const SliceCase cases[] = {
      {"quantiser scale 0", 1, "00000 0 1" + intra_mb, "qscale==0"},
      {"extra information runs out", 1, "01000 1 11111111 1 11111111 1", "slice extra bits"},
      {"no first macroblock", 1, "01000 0 0000 0000 0000 0000 1", "first mb_incr"},
      {"first macroblock past the row", 1, "01000 0 010" + intra_mb, "initial mb_x overflow"},
      {"bad macroblock type of I", 1, "01000 0 1 00", "I mb_type"},
      {"skip in an I picture", 1, "01000 0 1" + intra_mb + " 011" + intra_mb, "skipped MB in I-picture"},
      {"run past the block", 1, "01000 0 1 1 100 0000 01 111111 000000000001 10", "ac"},
      {"bits after the end of the slice", 1, "01000 0 1" + intra_mb + " 0000 0000 0000 0000 0000 0000 1",
       "slice mismatch"},
      {"bad address increment", 1, "01000 0 1" + intra_mb + " 0000 0001 001", "mb_incr"},
      {"bad macroblock type of P", 2, "01000 0 1 000000 1", "P mb_type"},
      {"bad macroblock type of B", 3, "01000 0 1 000000 1", "B mb_type"},
      {"bad motion code", 2, "01000 0 1 001 0000 0000 001", "mv"},
      {"bad coded block pattern", 2, "01000 0 1 01 0000 0000 0", "cbp"},
      {"skip after intra in B", 3, "01000 0 1 00011" + intra_mb.substr(1) + " 011 10 1 1", "skip with prev intra"},
  };
  for (const SliceCase& c : cases) {
    BitWriter bits;
    bits.put_code(c.bits);
    // A slice start code whose last byte, 1, is the row counted from 1. The warnings count from 0
    // and call the same row "row 0".
    Bytes slice{0, 0, 1, 1};
    const Bytes payload = bits.bytes();
    slice.insert(slice.end(), payload.begin(), payload.end());
    const StreamPlan plan;
    // An I picture and a P picture copying it first (so P and B pictures have references), then the
    // picture under test: its first row is the bad slice, its second row a good one.
    PicturePlan good{.coding_type = c.coding_type, .temporal_reference = 1, .y = 200};
    Bytes second_row = picture_units(plan, good);
    // Dropping the first half of the picture's bytes leaves exactly the second slice only while
    // both slices have the same length. The check below reads the slice's row byte to prove the
    // cut fell on a start code.
    second_row.erase(second_row.begin(), second_row.begin() + static_cast<std::ptrdiff_t>(second_row.size() / 2));
    ASSERT_EQ(second_row[3], 2) << c.what;  // the writer's slices are of equal size
    // The temporal references 0 and 3 leave 1 free for the picture under test, which is how it is
    // found again among the output.
    const PicturePlan first[] = {{.coding_type = 1, .y = 60}, {.coding_type = 2, .temporal_reference = 3}};
    const Bytes stream = concat({write_stream(plan, first, false), picture_header_unit(c.coding_type, 1),
                                 coding_extension(), slice, second_row, sequence_end_unit()});
    Mpeg2Decoder decoder = mpeg2_decoder_new();
    std::vector<std::string> warnings;
    decoder.warning_sink = [&](std::string_view target, std::string_view text) {
      EXPECT_EQ(target, "na_mpeg2_decoder::video::decoder");
      warnings.emplace_back(text);
    };
    const DecodeResult result = mpeg2_decode(decoder, stream);
    ASSERT_TRUE(result.has_value()) << c.what << ": " << result.error().message;
    // One warning and no more: after an error the reader must not go on in the same slice and
    // report what follows from the first fault.
    ASSERT_EQ(warnings.size(), 1u) << c.what;
    EXPECT_TRUE(warnings[0].ends_with(std::string(": ") + c.message)) << c.what << ": " << warnings[0];
    EXPECT_NE(warnings[0].find("row 0"), std::string::npos) << warnings[0];
    // The second row decoded whatever happened in the first.
    const DecodeResult flushed = mpeg2_flush(decoder);
    ASSERT_TRUE(flushed.has_value());
    std::vector<FramePtr> frames = *result;
    frames.insert(frames.end(), flushed->begin(), flushed->end());
    const auto tested = std::find_if(frames.begin(), frames.end(), [](const FramePtr& f) { return f->temporal_reference == 1; });
    ASSERT_NE(tested, frames.end()) << c.what;
    const std::uint8_t expected_second_row = c.coding_type == 1 ? 200 : 60;  // P and B copy the I picture
    EXPECT_NEAR(luma_at(**tested, 5, 20), expected_second_row, 1) << c.what;
  }
}

// ---------------------------------------------------------------------------------------------------
// Output order.

TEST(Mpeg2Order, ReferencePicturesComeOutOneReferenceLate) {
  const StreamPlan plan;
  const PicturePlan pictures[] = {{.coding_type = 1, .temporal_reference = 0},
                                  {.coding_type = 2, .temporal_reference = 3},
                                  {.coding_type = 3, .temporal_reference = 1},
                                  {.coding_type = 3, .temporal_reference = 2},
                                  {.coding_type = 2, .temporal_reference = 4}};
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  std::vector<std::vector<int>> per_call;
  Bytes head = concat({mpeg2_head(), group_unit()});
  for (std::size_t i = 0; i < std::size(pictures); ++i) {
    // Each call ends with the last slice of its picture and no start code after it, so that
    // picture is completed only during the next call.
    const Bytes units = concat({i == 0 ? head : Bytes{}, picture_header_unit(pictures[i].coding_type, pictures[i].temporal_reference),
                                coding_extension(), picture_units(plan, pictures[i])});
    const DecodeResult result = mpeg2_decode(decoder, units, std::uint64_t{1000} * pictures[i].temporal_reference);
    ASSERT_TRUE(result.has_value());
    per_call.push_back(temporal_references(*result));
    // A picture finished during the next call must still carry the PTS of the call that brought
    // its header, not that of the call that returns it.
    for (const FramePtr& frame : *result) EXPECT_EQ(frame->pts, std::uint64_t{1000} * frame->temporal_reference);
  }
  const DecodeResult flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(flushed.has_value());
  per_call.push_back(temporal_references(*flushed));
  // The third call completes P3, which pushes out I0. The next two complete the B pictures 1 and
  // 2, which come out at once. The flush completes P4, which releases 3, and then hands out 4
  // itself.
  const std::vector<std::vector<int>> expected{{}, {}, {0}, {1}, {2}, {3, 4}};
  EXPECT_EQ(per_call, expected);
  // After a flush the decoder must hold no references, or later pictures could predict from a
  // stream that has ended.
  EXPECT_EQ(decoder.newest_reference, nullptr);
  EXPECT_EQ(decoder.older_reference, nullptr);
}

TEST(Mpeg2Order, LowDelayPicturesComeOutWhenComplete) {
  const StreamPlan plan{.low_delay = true};
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  std::vector<std::vector<int>> per_call;
  // mpeg2_head() leaves low_delay clear, so the head is built here with the flag set. The decoder
  // learns the mode from this extension and not from the plan.
  const Bytes head = concat({sequence_header_unit({}), sequence_extension_unit({.low_delay = true})});
  for (int i = 0; i < 3; ++i) {
    const PicturePlan picture{.coding_type = i == 0 ? 1 : 2, .temporal_reference = i};
    const Bytes units = concat({i == 0 ? head : Bytes{}, picture_header_unit(picture.coding_type, i), coding_extension(),
                                picture_units(plan, picture)});
    const DecodeResult result = mpeg2_decode(decoder, units);
    ASSERT_TRUE(result.has_value());
    per_call.push_back(temporal_references(*result));
  }
  // The sequence end code completes the last picture.
  const DecodeResult ended = mpeg2_decode(decoder, concat({sequence_end_unit(), sequence_end_unit()}));
  ASSERT_TRUE(ended.has_value());
  per_call.push_back(temporal_references(*ended));
  const DecodeResult flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(flushed.has_value());
  per_call.push_back(temporal_references(*flushed));
  // Compared with normal order each picture comes one call after its bytes, reference or not,
  // because no B picture can be waiting to go before it.
  const std::vector<std::vector<int>> expected{{}, {0}, {1}, {2}, {}};
  EXPECT_EQ(per_call, expected);
}

TEST(Mpeg2Order, InputSplitAnywhereDecodesTheSame) {
  const StreamPlan plan{.width = 48, .height = 32};
  // Three macroblock columns of different luma make a wrong vector visible. The odd components are
  // half-sample positions: 7 is three and a half samples to the right, -3 one and a half up.
  const PicturePlan pictures[] = {{.coding_type = 1, .temporal_reference = 0, .y = 40, .column_luma = {30, 120, 220}},
                                  {.coding_type = 2, .temporal_reference = 2, .vector = {7, -3}},
                                  {.coding_type = 3, .temporal_reference = 1, .vector = {-5, 2}}};
  const Bytes stream = write_stream(plan, pictures);
  const auto whole = decode_whole(stream);
  ASSERT_EQ(whole.size(), 3u);
  // Pieces of one to three bytes cannot hold a four-byte start code, so it must be recognised
  // across calls. With one byte at a time it takes four calls to arrive.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{5}, std::size_t{64}}) {
    const auto split = decode_whole(stream, nullptr, piece);
    ASSERT_EQ(split.size(), whole.size()) << piece;
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(split[i]->temporal_reference, whole[i]->temporal_reference);
      EXPECT_TRUE(std::ranges::equal(split[i]->luma.span(), whole[i]->luma.span())) << piece << " picture " << i;
      EXPECT_TRUE(std::ranges::equal(split[i]->cb.span(), whole[i]->cb.span())) << piece << " picture " << i;
    }
  }
}

TEST(Mpeg2Order, TheLastUnitIsDecodedAtTheEndOfTheStream) {
  // No sequence end code: the last slice has no start code after it until the flush.
  const StreamPlan plan;
  const PicturePlan pictures[] = {{.y = 77}};
  const auto frames = decode_whole(write_stream(plan, pictures, false));
  ASSERT_EQ(frames.size(), 1u);
  // The last sample of the 32 x 32 picture lies in the last slice, so it is right only if the
  // flush decoded that slice.
  EXPECT_NEAR(luma_at(*frames[0], 31, 31), 77, 1);
}

// ---------------------------------------------------------------------------------------------------
// Pictures.

struct FormatCase {
  bool mpeg2;
  ChromaFormat format;
  // The coded value, not a number of bits: 0 to 3 stand for DC coefficients of 8 to 11 bits.
  int dc_precision;
  bool intra_vlc;
};

TEST(Mpeg2Pictures, SolidColoursInEveryChromaFormatAndSyntaxVariant) {
  const FormatCase cases[] = {
      {false, ChromaFormat::k420, 0, false}, {true, ChromaFormat::k420, 0, false}, {true, ChromaFormat::k420, 3, true},
      {true, ChromaFormat::k422, 1, false},  {true, ChromaFormat::k444, 2, true},  {true, ChromaFormat::k444, 0, false},
  };
  for (const FormatCase& c : cases) {
    // Neither side is a multiple of 16, so the planes are larger than the visible picture: 40 x 24
    // is stored as 48 x 32.
    const StreamPlan plan{.width = 40, .height = 24, .mpeg2 = c.mpeg2, .chroma_format = c.format,
                          .intra_dc_precision = c.dc_precision, .intra_vlc_format = c.intra_vlc};
    const PicturePlan pictures[] = {{.y = 30, .cb = 200, .cr = 90}, {.y = 222, .cb = 16, .cr = 240}};
    std::string failure;
    const auto frames = decode_whole(write_stream(plan, pictures), &failure);
    const std::string what = "format " + std::to_string(static_cast<int>(c.format)) + " precision " +
                             std::to_string(c.dc_precision) + (c.mpeg2 ? " mpeg2" : " mpeg1");
    EXPECT_EQ(failure, "") << what;
    ASSERT_EQ(frames.size(), 2u) << what;
    for (std::size_t i = 0; i < 2; ++i) {
      const Mpeg2Frame& frame = *frames[i];
      EXPECT_EQ(frame.width, 40u);
      EXPECT_EQ(frame.height, 24u);
      EXPECT_EQ(frame.chroma_format, c.format);
      EXPECT_EQ(frame.luma_stride, 48u);
      // The chroma planes follow the rounded luma size. For 4:2:0 that is 24 x 16 samples, for
      // 4:2:2 it is 24 x 32, and for 4:4:4 it is 48 x 32.
      EXPECT_EQ(frame.cb_stride, 48u >> chroma_shift_x(c.format));
      EXPECT_EQ(frame.cb.size(), frame.cb_stride * (32u >> chroma_shift_y(c.format)));
      // The plane must start on a 32-byte boundary, the width of one AVX2 register.
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame.luma.data()) % 32, 0u);
      // The loop covers whole planes, including the columns and rows outside the visible picture,
      // since later pictures may predict from them.
      for (const auto& [plane, value] : {std::pair{&frame.luma, pictures[i].y}, std::pair{&frame.cb, pictures[i].cb},
                                         std::pair{&frame.cr, pictures[i].cr}})
        for (const std::uint8_t sample : plane->span()) ASSERT_NEAR(sample, value, 1) << what << " picture " << i;
    }
  }
}

TEST(Mpeg2Pictures, VectorsOutsideThePictureReadTheReplicatedEdge) {
  const StreamPlan plan{.width = 64, .height = 32};
  const std::vector<std::uint8_t> columns{20, 90, 160, 230};
  // Vectors count half samples: -40 moves 20 samples left, beyond the left edge for the first
  // macroblock, and 41 moves 20 and a half to the right, beyond the right edge for the last two.
  for (const MotionVector vector : {MotionVector{-40, 0}, MotionVector{41, -37}, MotionVector{-63, 63}}) {
    const PicturePlan pictures[] = {{.coding_type = 1, .column_luma = columns},
                                    {.coding_type = 2, .temporal_reference = 1, .vector = vector}};
    std::string failure;
    const auto frames = decode_whole(write_stream(plan, pictures), &failure);
    EXPECT_EQ(failure, "");
    ASSERT_EQ(frames.size(), 2u);
    const Mpeg2Frame& reference = *frames[0];
    const Mpeg2Frame& moved = *frames[1];
    // The arithmetic shift rounds down and the low bit is the remaining half, which holds for
    // negative vectors too: -37 gives -19 and 1, together -18.5.
    const int dx = vector.x >> 1, dy = vector.y >> 1, hx = vector.x & 1, hy = vector.y & 1;
    // Clamping the coordinates repeats the outermost row or column without end, which is the rule
    // the decoder's prediction is held to.
    auto sample = [&](int x, int y) { return int{luma_at(reference, std::clamp(x, 0, 63), std::clamp(y, 0, 31))}; };
    for (int y = 0; y < 32; ++y)
      for (int x = 0; x < 64; ++x) {
        const int a = sample(x + dx, y + dy), b = sample(x + dx + hx, y + dy), c = sample(x + dx, y + dy + hy),
                  d = sample(x + dx + hx, y + dy + hy);
        // Averages round halves up. Between columns of 20 and 90 a horizontal half position gives
        // (20 + 90 + 1) >> 1 = 55; with both halves, four samples are added with 2 and shifted by
        // 2.
        const int expected = hx && hy ? (a + b + c + d + 2) >> 2 : hx ? (a + b + 1) >> 1 : hy ? (a + c + 1) >> 1 : a;
        // The match is exact because the expected value is computed from the decoded reference, so
        // its rounding is already included.
        ASSERT_EQ(luma_at(moved, x, y), expected) << "vector " << vector.x << "," << vector.y << " at " << x << "," << y;
      }
  }
}

TEST(Mpeg2Pictures, ASizeChangeLetsTheOldReferencesGo) {
  const PicturePlan small[] = {{.coding_type = 1, .temporal_reference = 0, .y = 50},
                               {.coding_type = 2, .temporal_reference = 1, .vector = {4, 4}}};
  // The larger sequence opens with a P picture, so the only pictures it could refer to are those
  // of the old size.
  const PicturePlan large[] = {{.coding_type = 2, .temporal_reference = 0, .vector = {-9, 3}}};
  const Bytes stream = concat({write_stream({.width = 32, .height = 32}, small, false),
                               write_stream({.width = 80, .height = 48}, large)});
  std::string failure;
  const auto frames = decode_whole(stream, &failure);
  EXPECT_EQ(failure, "");
  // All three come out in order: the P picture of the small sequence, still held as a reference,
  // must be returned and not dropped when the size changes.
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0]->width, 32u);
  EXPECT_EQ(frames[1]->width, 32u);
  EXPECT_EQ(frames[2]->width, 80u);
  EXPECT_EQ(frames[2]->height, 48u);
  // Without a reference of its size the P picture predicts mid-grey.
  EXPECT_EQ(luma_at(*frames[2], 70, 40), 128);
}

TEST(Mpeg2Pictures, ASequenceExtensionWithinAPictureDoesNotResizeIt) {
  // The extension after the picture header widens the sequence past the picture being decoded.
  const StreamPlan plan;
  const PicturePlan picture{.y = 99};
  // A width extension of 1 adds 4096, so the sequence becomes 4128 wide while the picture's planes
  // were laid out for 32. Slices read with the new width would write far past them, which is why
  // they are refused.
  const Bytes stream = concat({sequence_header_unit({}), sequence_extension_unit({}), picture_header_unit(1, 0),
                               coding_extension(), sequence_extension_unit({.width_extension = 1}),
                               picture_units(plan, picture), sequence_end_unit()});
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  std::size_t warnings = 0;
  decoder.warning_sink = [&](std::string_view, std::string_view text) {
    EXPECT_TRUE(text.ends_with("sequence changed within the picture")) << text;
    ++warnings;
  };
  auto result = mpeg2_decode(decoder, stream);
  ASSERT_TRUE(result.has_value());
  auto flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(flushed.has_value());
  // The picture is still delivered, with the size it had when it began, although none of its
  // slices was decoded.
  ASSERT_EQ(flushed->size(), 1u);
  const Mpeg2Frame& frame = *flushed->front();
  EXPECT_EQ(frame.width, 32u);
  EXPECT_EQ(warnings, 2u);  // both slices
  for (const std::uint8_t sample : frame.luma.span()) ASSERT_EQ(sample, 0);  // no slice reached it
}

TEST(Mpeg2Pictures, PicturesAreReusedOnceReleased) {
  const StreamPlan plan;
  std::vector<PicturePlan> pictures;
  for (int i = 0; i < 24; ++i) pictures.push_back({.coding_type = i % 3 == 0 ? 1 : 2, .temporal_reference = i});
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  const Bytes stream = write_stream(plan, pictures);
  const std::uint8_t* first_luma = nullptr;
  bool reused = false;
  std::size_t pool_at_half = 0;
  for (std::size_t at = 0; at < stream.size(); at += 97) {
    // Zero means not yet noted, so the size is taken once, at the first piece in the second half.
    // By then the pool should have reached its final size.
    if (pool_at_half == 0 && at >= stream.size() / 2) pool_at_half = decoder.pool.size();
    // The result lives for one pass of the loop, so its frames are released before the next call.
    // Keeping them would stop the decoder from using their buffers again.
    const DecodeResult result = mpeg2_decode(decoder, std::span(stream).subspan(at, std::min<std::size_t>(97, stream.size() - at)));
    ASSERT_TRUE(result.has_value());
    for (const FramePtr& frame : *result) {
      // The address is kept only for comparison and never read through, since the buffer may by
      // then hold another picture.
      if (first_luma == nullptr) first_luma = frame->luma.data();
      else if (frame->luma.data() == first_luma) reused = true;
    }
  }
  EXPECT_TRUE(reused);
  // The second half of the stream allocated no picture.
  EXPECT_EQ(decoder.pool.size(), pool_at_half);
}

// ---------------------------------------------------------------------------------------------------
// Field pictures: each fills every other line of its frame, and a field's macroblock rows are rows of
// that field.

// The luma of every macroblock of a field: distinct per macroblock and per field.
std::vector<std::uint8_t> field_luma(int count, int seed) {
  std::vector<std::uint8_t> out;
  // The values stay between 24 and 231. Because 37 and 208 have no common factor, a field of up to
  // 208 macroblocks has no value twice; seed 1 starts with 95 and 132, seed 2 with 166.
  for (int i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(24 + (seed * 71 + i * 37) % 208));
  return out;
}

std::uint8_t chroma_at(const Mpeg2Frame& frame, int x, int y) {
  return frame.cb.data()[static_cast<std::size_t>(y) * frame.cb_stride + static_cast<std::size_t>(x)];
}

struct FieldPairCase {
  ChromaFormat format;
  int height;
  // Says which field is coded first. The lines a field fills depend on its structure alone, so
  // both orders must give the same layout.
  bool top_first;
};

TEST(Mpeg2FieldPictures, AnIntraFieldPairFillsAlternateLinesOfOneFrame) {
  const FieldPairCase cases[] = {{ChromaFormat::k420, 64, true}, {ChromaFormat::k420, 80, false},
                                 {ChromaFormat::k422, 64, false}, {ChromaFormat::k444, 96, true}};
  for (const FieldPairCase& c : cases) {
    const StreamPlan plan{.width = 48, .height = c.height, .progressive_sequence = false, .chroma_format = c.format};
    // A macroblock row of a field is 16 field lines, which spread over 32 lines of the frame, so
    // the height is rounded up to a multiple of 32: 80 lines need 3 rows per field.
    const int field_rows = (c.height + 31) / 32;
    // [parity]: the top field's picture and the bottom field's.
    const PicturePlan fields[2] = {
        {.cb = 60, .macroblock_luma = field_luma(3 * field_rows, 1), .structure = 1},
        {.cb = 190, .macroblock_luma = field_luma(3 * field_rows, 2), .structure = 2}};
    // The fields array stays indexed by line parity for the checks below; only this copy follows
    // the coding order.
    const PicturePlan in_order[2] = {fields[c.top_first ? 0 : 1], fields[c.top_first ? 1 : 0]};
    std::string failure;
    const auto frames = decode_whole(write_stream(plan, in_order), &failure);
    const std::string what = "format " + std::to_string(static_cast<int>(c.format)) + " height " + std::to_string(c.height);
    EXPECT_EQ(failure, "") << what;
    ASSERT_EQ(frames.size(), 1u) << what;
    const Mpeg2Frame& frame = *frames[0];
    EXPECT_EQ(frame.height, static_cast<std::uint64_t>(c.height));
    // The stored height is that of whole field rows: 96 lines for a picture of 80, while height
    // keeps the visible 80.
    ASSERT_EQ(frame.aligned_height(), static_cast<std::uint64_t>(32 * field_rows));
    for (int y = 0; y < 32 * field_rows; ++y)
      for (int x = 0; x < 48; ++x) {
        const PicturePlan& field = fields[y & 1];
        ASSERT_EQ(luma_at(frame, x, y), field.macroblock_luma[static_cast<std::size_t>((y / 2 / 16) * 3 + x / 16)])
            << what << " at " << x << "," << y;
      }
    // Chroma lines alternate between the fields too, whatever the subsampling.
    const int chroma_rows = static_cast<int>(frame.cb.size() / frame.cb_stride);
    for (int y = 0; y < chroma_rows; ++y) ASSERT_EQ(chroma_at(frame, 0, y), fields[y & 1].cb) << what << " chroma row " << y;
  }
}

TEST(Mpeg2FieldPictures, PredictedFieldsReadTheFieldTheySelect) {
  // Whole-sample vectors, so every predicted sample is one sample of the field it selects.
  const StreamPlan plan{.width = 48, .height = 64, .progressive_sequence = false};
  // Vectors count half samples, and vertically they count lines of a field, not of the frame: {4,
  // -6} is 2 samples right and 3 field lines up, {-6, 2} is 3 left and 1 down.
  const PicturePlan pictures[] = {
      {.coding_type = 1, .macroblock_luma = field_luma(6, 3), .structure = 1},
      {.coding_type = 1, .macroblock_luma = field_luma(6, 4), .structure = 2},
      // The first field reads the reference frame's bottom field.
      {.coding_type = 2, .temporal_reference = 1, .vector = {4, -6}, .structure = 1, .field_select = {1, 0}},
      // The second field reads its own frame's first field, except where skipped macroblocks copy the
      // reference frame's field of its own parity.
      {.coding_type = 2, .temporal_reference = 1, .vector = {-6, 2}, .structure = 2, .field_select = {0, 0},
       .skip_inside = true},
  };
  std::string failure;
  const auto frames = decode_whole(write_stream(plan, pictures), &failure);
  EXPECT_EQ(failure, "");
  ASSERT_EQ(frames.size(), 2u);
  const Mpeg2Frame& reference = *frames[0];
  const Mpeg2Frame& predicted = *frames[1];
  // Sample (x, y) of field `parity` of a frame, edges replicated within the field.
  auto field_sample = [](const Mpeg2Frame& frame, int parity, int x, int y) {
    return luma_at(frame, std::clamp(x, 0, 47), 2 * std::clamp(y, 0, 31) + parity);
  };
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 48; ++x) {
      ASSERT_EQ(luma_at(predicted, x, 2 * y), field_sample(reference, 1, x + 2, y - 3)) << "top field " << x << "," << y;
      // With skip_inside the middle one of the three macroblocks in a row is skipped, which is
      // columns 16 to 31.
      const bool skipped = x / 16 == 1;
      const std::uint8_t expected =
          skipped ? field_sample(reference, 1, x, y) : field_sample(predicted, 0, x - 3, y + 1);
      ASSERT_EQ(luma_at(predicted, x, 2 * y + 1), expected) << "bottom field " << x << "," << y;
    }
}

struct PairingCase {
  const char* what;
  std::vector<PicturePlan> pictures;
  std::vector<int> temporal_references;  // of the frames, in output order
};

TEST(Mpeg2FieldPictures, FieldsPairIntoFramesInDisplayOrder) {
  const PicturePlan i_top{.coding_type = 1, .temporal_reference = 0, .y = 40, .structure = 1};
  const PicturePlan i_bottom{.coding_type = 1, .temporal_reference = 0, .y = 50, .structure = 2};
  const PicturePlan p_top{.coding_type = 2, .temporal_reference = 3, .structure = 1};
  const PicturePlan p_bottom{.coding_type = 2, .temporal_reference = 3, .structure = 2};
  const PicturePlan b_top{.coding_type = 3, .temporal_reference = 1, .structure = 1};
  const PicturePlan b_bottom{.coding_type = 3, .temporal_reference = 1, .structure = 2};
  const PicturePlan frame{.coding_type = 1, .temporal_reference = 5};
  // A frame made of two fields keeps the temporal reference of the first: i_bottom with p_top is
  // frame 0, not 3. It comes after the B frame because it is still held as a reference when that
  // one is complete. In the last case the B field ends the lone i_top, so i_bottom starts a frame
  // of its own and 0 appears twice.
  const PairingCase cases[] = {
      {"I, P and B pairs", {i_top, i_bottom, p_top, p_bottom, b_top, b_bottom}, {0, 1, 3}},
      {"an I field and a P field make one reference frame", {i_bottom, p_top, b_top, b_bottom}, {1, 0}},
      {"two fields of one parity make two frames", {i_top, {.coding_type = 1, .temporal_reference = 2, .structure = 1}},
       {0, 2}},
      {"a lone field before a frame picture", {i_top, frame}, {0, 5}},
      {"a B field does not pair with a reference field", {i_top, b_bottom, i_bottom}, {1, 0, 0}},
  };
  for (const PairingCase& c : cases) {
    const StreamPlan plan{.width = 32, .height = 64, .progressive_sequence = false};
    std::string failure;
    const auto frames = decode_whole(write_stream(plan, c.pictures), &failure);
    EXPECT_EQ(failure, "") << c.what;
    EXPECT_EQ(temporal_references(frames), c.temporal_references) << c.what;
  }
  // A lone top field leaves the bottom field's lines at zero.
  const auto lone = decode_whole(write_stream({.width = 32, .height = 64, .progressive_sequence = false},
                                              std::vector<PicturePlan>{i_top}));
  ASSERT_EQ(lone.size(), 1u);
  EXPECT_EQ(luma_at(*lone[0], 5, 10), 40);
  EXPECT_EQ(luma_at(*lone[0], 5, 11), 0);
}

TEST(Mpeg2FieldPictures, AFrameOfTwoFieldsTakesTheFirstFieldsPts) {
  const StreamPlan plan{.width = 32, .height = 64, .progressive_sequence = false};
  const PicturePlan top{.structure = 1}, bottom{.structure = 2};
  // With an empty list of pictures the writer produces only the units that precede them, which are
  // passed in a call of their own without a PTS.
  const Bytes head = write_stream(plan, std::span<const PicturePlan>{}, false);
  Bytes first = picture_header_unit(1, 0);
  Bytes second = picture_header_unit(1, 0);
  PictureCodingFields fields;
  for (auto [units, structure] : {std::pair{&first, 1}, std::pair{&second, 2}}) {
    fields.picture_structure = structure;
    // Field pictures must have both flags clear in MPEG-2. The fields object is shared by the two
    // passes of the loop, so only the structure differs between the pictures.
    fields.frame_pred_frame_dct = false;
    fields.progressive_frame = false;
    const Bytes extension = picture_coding_extension_unit(fields);
    const Bytes slices = picture_units(plan, structure == 1 ? top : bottom);
    units->insert(units->end(), extension.begin(), extension.end());
    units->insert(units->end(), slices.begin(), slices.end());
  }
  Mpeg2Decoder decoder = mpeg2_decoder_new();
  ASSERT_TRUE(mpeg2_decode(decoder, head).has_value());
  // mpeg2_decode takes one PTS per call, so the two fields go in separate calls to have different
  // ones. The second field joins the frame that the first began, and its 12600 must not replace
  // the 9000 already there.
  ASSERT_TRUE(mpeg2_decode(decoder, first, 9000).has_value());
  ASSERT_TRUE(mpeg2_decode(decoder, second, 12600).has_value());
  auto flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(flushed.has_value());
  ASSERT_EQ(flushed->size(), 1u);
  EXPECT_EQ(flushed->front()->pts, std::optional<std::uint64_t>(9000));
}

}  // namespace
