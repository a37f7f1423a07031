// `quillmere mpeg decode` started as a process on streams our own writer makes: raw planes equal the
// library's pictures, PNG pictures are written one per picture, a bad stream fails with its message
// after the pictures decoded before it, and a wrong call prints the usage.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/decoder.hpp"
#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"
#include "na_mpeg2_decoder/tests/fixtures/stream_writer.hpp"
#include "quillmere-image/src/png.hpp"

namespace {

namespace fs = std::filesystem;
using namespace na_mpeg2;
using namespace na_mpeg2::testing;

// The exit status of the CLI with `arguments`, its standard output in `output`.
int run_cli(const std::string& arguments, std::string& output, const fs::path& folder) {
  const fs::path log = folder / "stdout.txt";
  // Standard error goes into the same file, so the tests can look for error messages in `output`
  // as well.
  const std::string command = std::string(QUILLMERE_CLI) + " " + arguments + " >'" + log.string() + "' 2>&1";
  const int status = std::system(command.c_str());
  const Bytes bytes = read_file(log);
  output.assign(bytes.begin(), bytes.end());
  // -1 stands for a shell that did not exit normally, and so equals none of the statuses 0, 1 and
  // 2 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Three pictures in coding order I, P, B with temporal references 0, 2, 1, so they are shown as I,
// B, P: the B picture needs both references decoded before it. 40x24 is not a whole number of
// 16x16 macroblocks either way, which brings the cropping of the coded area into the test.
Bytes sample_stream() {
  const StreamPlan plan{.width = 40, .height = 24, .chroma_format = ChromaFormat::k422};
  const PicturePlan pictures[] = {{.coding_type = 1, .temporal_reference = 0, .y = 60, .cb = 90, .cr = 200},
                                  {.coding_type = 2, .temporal_reference = 2, .vector = {3, 1}},
                                  {.coding_type = 3, .temporal_reference = 1, .vector = {-2, 0}}};
  return write_stream(plan, pictures);
}

TEST(QuillmereMpeg, PlanesAreTheDecodersPictures) {
  const fs::path folder = scratch_folder("cli_planes");
  const Bytes stream = sample_stream();
  ASSERT_TRUE(write_file(folder / "in.m2v", stream));
  std::string output;
  ASSERT_EQ(run_cli("mpeg decode '" + (folder / "in.m2v").string() + "' --planes '" + (folder / "out.yuv").string() + "'",
                    output, folder),
            0)
      << output;
  // Pictures are numbered from 0 in display order: the B picture is written third in the stream
  // but comes out as number 1.
  EXPECT_NE(output.find("picture 1: B, temporal reference 1, 40x24 4:2:2"), std::string::npos) << output;
  EXPECT_NE(output.find("3 pictures, 0 slice warnings"), std::string::npos) << output;

  Mpeg2Decoder decoder = mpeg2_decoder_new();
  auto result = mpeg2_decode(decoder, stream);
  // Pictures still held back for reordering come out only at the flush, so its list is appended
  // after the one from mpeg2_decode.
  auto flushed = mpeg2_flush(decoder);
  ASSERT_TRUE(result && flushed);
  Bytes expected;
  for (const auto* list : {&*result, &*flushed})
    for (const FramePtr& frame : *list) {
      const Bytes planes = visible_planes(*frame);
      expected.insert(expected.end(), planes.begin(), planes.end());
    }
  EXPECT_EQ(read_file(folder / "out.yuv"), expected);
}

TEST(QuillmereMpeg, PngPicturesAndABadStream) {
  const fs::path folder = scratch_folder("cli_png");
  Bytes stream = sample_stream();
  // A picture header of type 5 after the pictures: the stream fails once the third picture is done.
  stream.resize(stream.size() - 4);
  const Bytes bad = picture_header_unit(5, 3);
  stream.insert(stream.end(), bad.begin(), bad.end());
  const Bytes end = sequence_end_unit();
  stream.insert(stream.end(), end.begin(), end.end());
  ASSERT_TRUE(write_file(folder / "in.m2v", stream));
  std::string output;
  // EXPECT rather than ASSERT, so the pictures are still checked when the status is wrong. The
  // test does not make the png folder itself; the CLI has to.
  EXPECT_EQ(run_cli("mpeg decode '" + (folder / "in.m2v").string() + "' --png '" + (folder / "png").string() + "'",
                    output, folder),
            1);
  EXPECT_NE(output.find("the stream failed: picture type"), std::string::npos) << output;
  // The B picture came with the error, the two references at the flush.
  for (const char* name : {"frame_00000.png", "frame_00001.png", "frame_00002.png"}) {
    const Bytes png = read_file(folder / "png" / name);
    const auto image = quillmere::image::decode_png(png);
    ASSERT_TRUE(image.has_value()) << name;
    EXPECT_EQ(image->width, 40u);
    EXPECT_EQ(image->height, 24u);
  }
  // The header of type 5 must not leave a fourth picture behind.
  EXPECT_FALSE(fs::exists(folder / "png" / "frame_00003.png"));
}

// Movies with sound as ffmpeg muxes them: the video is found among the audio packets and decodes to
// ffmpeg's own pictures.
TEST(QuillmereMpeg, ProgramAndTransportStreamsDecodeToFfmpegsPictures) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  for (const char* format : {"vob", "mpegts"}) {
    const fs::path folder = scratch_folder(std::string("cli_muxed_") + format);
    const fs::path movie = folder / "movie.bin";
    const fs::path reference = folder / "reference.yuv";
    // 0.6 s at 25 pictures a second gives the 15 pictures expected below. -bf 2 allows B pictures,
    // so reordering is covered, and -g 6 spreads the 15 over at least three groups of pictures.
    ASSERT_TRUE(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=96x64:rate=25 -f lavfi -i "
                            "sine=frequency=440:sample_rate=44100 -t 0.6 -c:v mpeg2video -bf 2 -g 6 -c:a mp2 " +
                            std::string(na_mpeg2::testing::kExactEncoding) + " -f " +
                            std::string(format) + " '" + movie.string() + "'"));
    // The reference is decoded with a fixed IDCT and bit-exact flags because the comparison is
    // made on raw samples. Passthrough keeps ffmpeg from repeating or dropping pictures to hold a
    // frame rate, which would shift every later one.
    ASSERT_TRUE(run_command("ffmpeg -v error -y -idct simple -flags +bitexact -i '" + movie.string() +
                            "' -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + reference.string() +
                            "'"));
    std::string output;
    ASSERT_EQ(run_cli("mpeg decode '" + movie.string() + "' --planes '" + (folder / "out.yuv").string() + "'", output,
                      folder),
              0)
        << format << ": " << output;
    EXPECT_NE(output.find("15 pictures, 0 slice warnings"), std::string::npos) << format << ": " << output;
    const Bytes ours = read_file(folder / "out.yuv");
    const auto difference = first_difference(ours, read_file(reference), 96, 64, ChromaFormat::k420);
    // The message is evaluated only when the check fails, so an empty `difference` is not
    // dereferenced.
    EXPECT_FALSE(difference.has_value()) << format << ": " << *difference;
    // Equal sizes show that neither side has extra pictures: a 96x64 picture in 4:2:0 takes 9216
    // bytes, 15 of them 138240.
    EXPECT_EQ(ours.size(), read_file(reference).size()) << format;
  }
}

TEST(QuillmereMpeg, AWrongCallPrintsTheUsage) {
  const fs::path folder = scratch_folder("cli_usage");
  std::string output;
  // Naming no output is a wrong call and exits with 2; a correct call whose input cannot be read
  // exits with 1. run_cli replaces `output` on each call, so every search sees only the latest
  // run.
  EXPECT_EQ(run_cli("mpeg decode only-a-file.m2v", output, folder), 2);
  EXPECT_NE(output.find("usage: quillmere mpeg decode FILE --planes OUT.yuv"), std::string::npos) << output;
  EXPECT_EQ(run_cli("mpeg decode '" + (folder / "missing.m2v").string() + "' --planes x.yuv", output, folder), 1);
  EXPECT_NE(output.find("cannot read"), std::string::npos) << output;
  EXPECT_EQ(run_cli("--help", output, folder), 0);
  EXPECT_NE(output.find("mpeg"), std::string::npos);
}

}  // namespace
