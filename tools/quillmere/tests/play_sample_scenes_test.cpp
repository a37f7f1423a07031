// The sample game's scenes as a player sees and hears them through `quillmere play` (the exported C
// functions): the opening film against ffmpeg's own decoding of the same file, the picture wiped in
// through its grey rule picture, the snow that falls the same way in every run, and the screen shake
// after the choice. Each test runs the sample as far as its scene and saves the frames of the scene.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/picture.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-image/src/image.hpp"
#include "samples/sample_pictures.hpp"
#include "tools/quillmere/tests/frame_analysis.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::archive::fixtures::ScratchDir;
using quillmere::image::RgbaImage;
using quillmere::play::testing::read_png_file;
using quillmere::play::testing::saved_frame_name;

const std::string kSample = std::string(QUILLMERE_SOURCE_DIR) + "/samples/hello";
constexpr int kWidth = 800, kHeight = 600;
constexpr std::uint32_t kFrameMs = 16;
constexpr std::uint32_t kRate = 48000;
// The film: 2 s at 25 pictures a second.
constexpr int kFilmPictures = 50;
constexpr std::uint32_t kPictureMs = 40;

std::string shell_quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// `quillmere play` on the sample with the arguments given; its standard output, or nothing when it failed.
std::optional<std::string> play_sample(const std::string& arguments, const fs::path& folder) {
  const fs::path out = folder / "out.txt";
  const std::string command = std::string(QUILLMERE_CLI) + " play " + shell_quoted(kSample) + " " + arguments + " >" +
                              shell_quoted(out) + " 2>" + shell_quoted(folder / "err.txt");
  if (std::system(command.c_str()) != 0) {
    ADD_FAILURE() << command << "\n" << read_text(folder / "err.txt");
    return std::nullopt;
  }
  return read_text(out);
}

// The frame of the first title event whose text starts with `text`.
std::optional<std::uint64_t> title_frame(const std::string& out, std::string_view text) {
  const std::size_t at = out.find(" kind=title id=0 value=0 text=" + std::string(text));
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = out.rfind('\n', at) + 1;
  if (out.compare(line, 12, "event frame=") != 0) return std::nullopt;
  return std::strtoull(out.c_str() + line + 12, nullptr, 10);
}

// The RGB of a pixel, and whether two pixels lie within `tolerance` in every channel.
const std::uint8_t* pixel(const RgbaImage& image, int x, int y) {
  return image.pixels.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x)) * 4;
}
bool near(const std::uint8_t* a, const std::uint8_t* b, int tolerance) {
  for (int c = 0; c < 3; ++c)
    if (std::abs(int{a[c]} - int{b[c]}) > tolerance) return false;
  return true;
}

// The share of the pixels on a grid of `step` pixels (inside `box`) where `frame` shows `want` moved
// right by `dx`, within `tolerance`.
struct Box {
  int left = 0, top = 0, right = kWidth, bottom = kHeight;  // right and bottom excluded
};
double share_near(const RgbaImage& frame, const RgbaImage& want, int tolerance, int step, Box box = {}, int dx = 0) {
  std::size_t hits = 0, all = 0;
  for (int y = box.top; y < box.bottom; y += step)
    for (int x = box.left; x < box.right; x += step) {
      if (x - dx < 0 || x - dx >= kWidth) continue;
      ++all;
      if (near(pixel(frame, x, y), pixel(want, x - dx, y), tolerance)) ++hits;
    }
  return all == 0 ? 0.0 : static_cast<double>(hits) / static_cast<double>(all);
}

// The sample's "hello" picture as the engine shows it (CBG stores blue first; frames are RGBA).
RgbaImage still_picture() {
  const quillmere::samples::SamplePicture drawn = quillmere::samples::draw_hello_picture();
  RgbaImage image{drawn.width, drawn.height, std::vector<std::uint8_t>(drawn.pixels.size())};
  for (std::size_t i = 0; i < drawn.pixels.size(); i += 4) {
    image.pixels[i] = drawn.pixels[i + 2];
    image.pixels[i + 1] = drawn.pixels[i + 1];
    image.pixels[i + 2] = drawn.pixels[i];
    image.pixels[i + 3] = 255;
  }
  return image;
}

// The interleaved 32-bit float samples of the data chunk of a WAVE file `play --wav` wrote.
std::vector<float> wave_samples(const std::string& bytes) {
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    std::uint32_t size = 0;
    std::memcpy(&size, bytes.data() + at + 4, 4);
    if (bytes.compare(at, 4, "data") == 0) {
      const std::size_t count = std::min<std::size_t>(size, bytes.size() - at - 8) / 4;
      std::vector<float> samples(count);
      std::memcpy(samples.data(), bytes.data() + at + 8, count * 4);
      return samples;
    }
    at += 8 + size + (size & 1);
  }
  return {};
}
double rms(const std::vector<float>& samples, double start_s, double length_s, int channels = 2) {
  const auto from = static_cast<std::size_t>(start_s * kRate) * static_cast<std::size_t>(channels);
  const auto to = std::min(samples.size(), static_cast<std::size_t>((start_s + length_s) * kRate) * static_cast<std::size_t>(channels));
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{samples[i]} * samples[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// A run of the sample in a folder of its own: its standard output and its saved frames.
class SampleRun {
public:
  SampleRun(const std::string& name, const std::string& arguments) : dir_(name) {
    if (auto out = play_sample("--user " + shell_quoted(dir_ / "user") + " " + arguments + " --png-every 1 " +
                                   shell_quoted(dir_ / "frames") + " --wav " + shell_quoted(dir_ / "out.wav"),
                               dir_.path()))
      out_ = std::move(*out);
  }
  [[nodiscard]] bool ran() const { return !out_.empty(); }
  [[nodiscard]] const std::string& out() const { return out_; }
  [[nodiscard]] const ScratchDir& dir() const { return dir_; }
  [[nodiscard]] std::uint64_t title(std::string_view text) const {
    const auto frame = title_frame(out_, text);
    EXPECT_TRUE(frame) << "no title '" << text << "' in\n" << out_;
    return frame.value_or(0);
  }
  // A saved frame; black (and a failed test) when it was not saved.
  [[nodiscard]] RgbaImage frame(std::uint64_t number) const {
    auto image = read_png_file(dir_ / "frames" / saved_frame_name(number));
    EXPECT_TRUE(image) << image.error();
    if (!image || image->width != kWidth || image->height != kHeight)
      return RgbaImage{kWidth, kHeight, std::vector<std::uint8_t>(std::size_t{kWidth} * kHeight * 4)};
    return std::move(*image);
  }

private:
  ScratchDir dir_;
  std::string out_;
};

// The sample's film as ffmpeg decodes it: its pictures through the engine's own colour conversion and its
// sound as 48 kHz stereo floats.
struct DecodedFilm {
  std::vector<RgbaImage> pictures;
  std::vector<float> sound;
};
std::optional<DecodedFilm> decode_sample_film(const ScratchDir& dir) {
  auto archives = quillmere::archive::open_archive_folder(kSample, quillmere::archive::kDefaultArchiveLimits);
  if (!archives) return std::nullopt;
  const auto film = (*archives)->read_resource_in_archive("movie.arc", "opening.mpg");
  if (!film) return std::nullopt;
  const fs::path mpg = dir / "opening.mpg";
  std::ofstream(mpg, std::ios::binary)
      .write(reinterpret_cast<const char*>(film->data()), static_cast<std::streamsize>(film->size()));
  const fs::path yuv = dir / "film.yuv";
  const fs::path sound = dir / "film.f32";
  const std::string decode = "ffmpeg -v error -nostdin -y -idct simple -flags +bitexact -i " + shell_quoted(mpg) +
                             " -map 0:v -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + shell_quoted(yuv) +
                             " -map 0:a -f f32le -ac 2 -ar 48000 " + shell_quoted(sound);
  if (std::system(decode.c_str()) != 0) return std::nullopt;
  DecodedFilm decoded;
  const std::string planes = read_text(yuv);
  constexpr std::size_t kLuma = std::size_t{kWidth} * kHeight, kChroma = kLuma / 4;
  for (std::size_t at = 0; at + kLuma + 2 * kChroma <= planes.size(); at += kLuma + 2 * kChroma) {
    na_mpeg2::Mpeg2Frame frame = na_mpeg2::allocate_picture(kWidth, kHeight, na_mpeg2::ChromaFormat::k420);
    frame.width = kWidth;
    frame.height = kHeight;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(planes.data()) + at;
    std::copy_n(bytes, kLuma, frame.luma.span().begin());
    std::copy_n(bytes + kLuma, kChroma, frame.cb.span().begin());
    std::copy_n(bytes + kLuma + kChroma, kChroma, frame.cr.span().begin());
    RgbaImage image{kWidth, kHeight, std::vector<std::uint8_t>(kLuma * 4)};
    if (!na_mpeg2::ycbcr_to_rgba8(frame, image.pixels)) return std::nullopt;
    decoded.pictures.push_back(std::move(image));
  }
  const std::string floats = read_text(sound);
  decoded.sound.resize(floats.size() / 4);
  std::memcpy(decoded.sound.data(), floats.data(), decoded.sound.size() * 4);
  return decoded;
}

// The film's picture a frame shows: the index of ffmpeg's picture nearest to it on a coarse grid, and
// the share of the grid within 4 levels of it.
std::pair<int, double> film_picture_shown(const RgbaImage& shown, const std::vector<RgbaImage>& pictures) {
  std::pair<int, double> best{-1, -1.0};
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const double share = share_near(shown, pictures[i], 4, 10);
    if (share > best.second) best = {static_cast<int>(i), share};
  }
  return best;
}

// During the film every frame shows one of its pictures as ffmpeg decodes it, each picture in turn for
// its 40 ms (two or three frames of 16 ms), from the first to the last; three of them match ffmpeg's
// pixel for pixel within a few levels. Its sound is the film's tone at the level ffmpeg decodes; the
// film gives way and the game goes on to its title once it has ended.
TEST(SampleScenes, TheOpeningFilmShowsItsPicturesAndSoundThenTheTitle) {
  // The film and a few dark frames after it.
  const SampleRun run("play-sample-film", "--frames 132");
  ASSERT_TRUE(run.ran());
  const auto film = decode_sample_film(run.dir());
  ASSERT_TRUE(film) << "ffmpeg could not decode the sample's film (scripts/setup installs ffmpeg)";
  const std::vector<RgbaImage>& pictures = film->pictures;
  ASSERT_EQ(pictures.size(), static_cast<std::size_t>(kFilmPictures));
  const std::uint64_t started = run.title("hello: film started, 2000 ms");
  const std::uint64_t played = run.title("hello: film played");
  // The film opens before anything else of the game, in one of its first frames; its 2000 ms take 125
  // frames of 16 ms.
  EXPECT_GE(started, 1u);
  EXPECT_LE(started, 3u);
  EXPECT_GE(played, started + 124);
  EXPECT_LE(played, started + 126);

  // The first picture comes with the frame after the one that opened the film.
  const std::uint64_t first = started + 1;
  EXPECT_LT(film_picture_shown(run.frame(started), pictures).second, 0.5) << "the film shows before it opens";
  std::vector<int> shown;  // by frame, from `first`
  for (std::uint64_t f = first; f < played; ++f) {
    const auto [index, share] = film_picture_shown(run.frame(f), pictures);
    EXPECT_GE(share, 0.99) << "frame " << f << " is no picture of the film (nearest " << index << ")";
    shown.push_back(index);
  }
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.front(), 0);
  EXPECT_EQ(shown.back(), kFilmPictures - 1);
  std::map<int, int> frames_of;
  for (std::size_t i = 0; i < shown.size(); ++i) {
    ++frames_of[shown[i]];
    if (i == 0) continue;
    EXPECT_GE(shown[i], shown[i - 1]) << "frame " << first + i;
    EXPECT_LE(shown[i], shown[i - 1] + 1) << "frame " << first + i << " skips a picture";
    // The picture of the film's position: the frames' 16 ms summed against the pictures' 40 ms.
    const auto position_ms = static_cast<std::int64_t>(i * kFrameMs);
    EXPECT_LE(std::abs(shown[i] - static_cast<int>(position_ms / kPictureMs)), 1) << "frame " << first + i;
  }
  EXPECT_EQ(frames_of.size(), static_cast<std::size_t>(kFilmPictures)) << "every picture is shown";
  for (const auto& [index, count] : frames_of) {
    if (index == 0 || index == kFilmPictures - 1) continue;
    EXPECT_GE(count, 2) << "picture " << index;
    EXPECT_LE(count, 3) << "picture " << index;
  }
  // Three pictures in full: near the start, in the middle and near the end.
  for (const std::uint64_t f : {std::uint64_t{10}, std::uint64_t{62}, played - 3}) {
    const int index = shown[f - first];
    EXPECT_GE(share_near(run.frame(f), pictures[static_cast<std::size_t>(index)], 4, 1), 0.995)
        << "frame " << f << " against picture " << index;
  }

  // The tone: the film's sound between 0.5 s and 1.5 s against ffmpeg's decoding of the same stretch.
  const std::vector<float> heard = wave_samples(read_text(run.dir() / "out.wav"));
  const double want = rms(film->sound, 0.5, 1.0);
  EXPECT_GT(want, 0.05) << "ffmpeg's tone is at 1/8 of full scale";
  EXPECT_NEAR(rms(heard, 0.5, 1.0) / want, 1.0, 0.05);

  // After the film: the next frames no longer show it (the screen stays dark until the picture wipes in)
  // and the game goes on.
  for (std::uint64_t f = played + 1; f <= played + 4; ++f) {
    const RgbaImage after = run.frame(f);
    const std::uint8_t black[3] = {0, 0, 0};
    std::size_t dark = 0;
    for (int y = 0; y < kHeight; y += 10)
      for (int x = 0; x < kWidth; x += 10) dark += near(pixel(after, x, y), black, 3) ? 1 : 0;
    EXPECT_EQ(dark, std::size_t{kWidth / 10} * (kHeight / 10)) << "frame " << f;
  }
  EXPECT_EQ(run.title("hello: started"), played + 1);
}

// The wipe: from its start the share of the picture's pixels rises frame by frame, the corner of the
// rule's darkest grey first and its brightest last, until the frame is the still picture.
TEST(SampleScenes, ThePictureWipesInThroughItsRule) {
  const SampleRun run("play-sample-wipe", "--frames 240 --png-from 150");
  ASSERT_TRUE(run.ran());
  const std::uint64_t started = run.title("hello: wipe started");
  const std::uint64_t done = run.title("hello: wipe done");
  // 64 steps of one frame each, from level 4 to 256.
  EXPECT_GE(done - started, 63u);
  EXPECT_LE(done - started, 66u);
  const RgbaImage still = still_picture();
  std::vector<double> shares;
  for (std::uint64_t f = started; f <= done; ++f) shares.push_back(share_near(run.frame(f), still, 3, 4));
  EXPECT_LT(shares.front(), 0.05);
  for (std::size_t i = 1; i < shares.size(); ++i)
    EXPECT_GE(shares[i], shares[i - 1]) << "frame " << started + i;
  EXPECT_GE(shares.back(), 0.99);
  std::size_t rises = 0;
  for (std::size_t i = 1; i < shares.size(); ++i) rises += shares[i] > shares[i - 1] ? 1 : 0;
  EXPECT_GE(rises, 40u) << "the picture appears over the frames, not at once";

  // Halfway: the rule's dark top-left corner shows the picture, its bright bottom-right corner nothing
  // yet (black), and the pixels between go over from one to the other along the diagonal.
  const RgbaImage half = run.frame(started + (done - started) / 2);
  EXPECT_TRUE(near(pixel(half, 20, 20), pixel(still, 20, 20), 3));
  const std::uint8_t black[3] = {0, 0, 0};
  EXPECT_TRUE(near(pixel(half, 780, 580), black, 3));
  EXPECT_GE(share_near(half, still, 3, 4, {0, 0, 300, 200}), 0.99);
  EXPECT_LE(share_near(half, still, 3, 4, {500, 400, 800, 600}), 0.01);
}

// The snow over the picture in the frames, where the still picture alone would be: pixels brighter than
// the picture there (the flakes are white), outside the moving sprite's row.
std::size_t snow_pixels(const RgbaImage& frame, const RgbaImage& still) {
  std::size_t count = 0;
  for (int y = 0; y < 380; ++y)
    for (int x = 0; x < kWidth; ++x) {
      const std::uint8_t* p = pixel(frame, x, y);
      const std::uint8_t* q = pixel(still, x, y);
      if (p[0] + p[1] + p[2] > q[0] + q[1] + q[2] + 60) ++count;
    }
  return count;
}

// Snow falls while the sprite moves and after: the flakes move from frame N to N + 10; a second run,
// with the run counter of the global data one higher (so the game's own random draw differs), shows the
// same snow in the same frames, byte for byte, as the snow seeds its sequence itself.
TEST(SampleScenes, SnowFallsTheSameWayInEveryRun) {
  const SampleRun run("play-sample-snow", "--frames 420 --png-from 260");
  ASSERT_TRUE(run.ran());
  const std::uint64_t snow = run.title("hello: snow");
  EXPECT_EQ(snow, run.title("hello: wipe done") + 1);
  const RgbaImage still = still_picture();
  std::vector<std::uint64_t> sampled;
  for (std::uint64_t f = (snow + 49) / 10 * 10; f <= snow + 160; f += 10) sampled.push_back(f);
  for (const std::uint64_t f : sampled) {
    const RgbaImage now = run.frame(f);
    const RgbaImage later = run.frame(f + 10);
    EXPECT_GT(snow_pixels(now, still), 50u) << "frame " << f;
    std::size_t moved = 0;
    for (int y = 0; y < 380; ++y)
      for (int x = 0; x < kWidth; ++x) moved += near(pixel(now, x, y), pixel(later, x, y), 0) ? 0 : 1;
    EXPECT_GT(moved, 50u) << "frames " << f << " and " << f + 10;
  }

  const ScratchDir again("play-sample-scenes-again");
  fs::copy(run.dir() / "user", again / "user", fs::copy_options::recursive);
  const std::uint64_t last = sampled.back() + 10;
  // On to the summary, which tells the run count.
  const auto second = play_sample("--frames 520 --user " + shell_quoted(again / "user") + " --png-from " +
                                      std::to_string(sampled.front()) + " --png-every 10 " +
                                      shell_quoted(again / "frames"),
                                  again.path());
  ASSERT_TRUE(second);
  EXPECT_NE(second->find("text=hello: done load=0 run=2 "), std::string::npos) << *second;
  for (std::uint64_t f = sampled.front(); f <= last; f += 10) {
    EXPECT_EQ(read_text(again / "frames" / saved_frame_name(f)),
              read_text(run.dir() / "frames" / saved_frame_name(f)))
        << "frame " << f;
  }
}

// The horizontal offsets the shake gives, one per 25 ms step, from its first step: two swings of a
// triangle wave of 8 pixels either side in ten steps each (in 1/4096 pixel, shifted down to whole pixels,
// so negative offsets round away from zero), then rest.
std::vector<int> shake_steps() {
  constexpr std::int64_t kAmplitude = 16 * 2048;  // the call's 16, in 1/4096 pixel
  constexpr std::int64_t kStepsPerSwing = 40 / 4;
  std::vector<int> offsets;
  for (int swing = 0; swing < 2; ++swing) {
    std::int64_t velocity = kAmplitude * 4 / kStepsPerSwing;
    std::int64_t position = 0;
    for (std::int64_t step = 0; step < kStepsPerSwing; ++step) {
      position = step == 0 ? velocity : position + velocity;
      if (position > kAmplitude || position < -kAmplitude) velocity = -velocity;
      if (position > kAmplitude) position = 2 * kAmplitude - position;
      if (position < -kAmplitude) position = -position - 2 * kAmplitude;
      offsets.push_back(static_cast<int>(position >> 12));
    }
  }
  return offsets;
}

// The offset of a frame's greeting against the still picture: the shift in -12..12 under which most of
// the band of its letters above the choice window matches (every column, as the letters' edges are what
// tells one shift from the next; the smaller shift where two match alike).
int greeting_offset(const RgbaImage& frame, const RgbaImage& still) {
  int best = 0;
  double best_share = -1;
  for (int size = 0; size <= 12; ++size)
    for (const int dx : {-size, size}) {
      const double share = share_near(frame, still, 3, 1, {100, 232, 700, 298}, dx);
      if (share > best_share) best = dx, best_share = share;
    }
  return best;
}

// The shake after the choice: the frames' content moves left and right by the shake's triangle wave,
// step by step at 25 ms a step, for half a second, and is at rest again before and after it.
TEST(SampleScenes, TheScreenShakesAfterTheChoice) {
  const SampleRun run("play-sample-shake",
                      "--frames 720 --png-from 650 --input " + shell_quoted(kSample + "/play.input"));
  ASSERT_TRUE(run.ran());
  const std::uint64_t chosen = run.title("hello: chose 1");
  const std::uint64_t shaking = run.title("hello: shaking");
  const std::uint64_t shaken = run.title("hello: shaken");
  EXPECT_EQ(shaking, chosen + 1);
  // 20 steps of 25 ms: 500 ms, 31 or 32 frames.
  EXPECT_GE(shaken - shaking, 30u);
  EXPECT_LE(shaken - shaking, 33u);

  const RgbaImage still = still_picture();
  std::vector<int> offsets;  // from the frame before the shake starts to ten frames after it ends
  for (std::uint64_t f = shaking - 1; f <= shaken + 10; ++f) offsets.push_back(greeting_offset(run.frame(f), still));
  EXPECT_EQ(offsets.front(), 0) << "at rest before";
  for (std::size_t i = offsets.size() - 10; i < offsets.size(); ++i) EXPECT_EQ(offsets[i], 0) << "at rest after, frame " << shaking - 1 + i;

  // The offset of frame k of the shake (k = 0 the frame of its first step): the step the 16 ms frames
  // have reached, with one step at once when it starts.
  const std::vector<int> steps = shake_steps();
  const auto model = [&](std::int64_t k) {
    if (k < 0) return 0;
    const std::int64_t step = (k * kFrameMs + kFrameMs) / 25;  // the frame's elapsed time counts too
    // The last step ends the shake: its offset is cleared at once.
    return step + 1 < static_cast<std::int64_t>(steps.size()) ? steps[static_cast<std::size_t>(step)] : 0;
  };
  // Where the first step lands, within the first three frames of the call.
  std::optional<int> lead;
  for (int first = 0; first <= 3 && !lead; ++first) {
    bool all = true;
    for (std::size_t i = 0; i < offsets.size(); ++i)
      all = all && offsets[i] == model(static_cast<std::int64_t>(i) - 1 - first);
    if (all) lead = first;
  }
  std::string seen;
  for (const int o : offsets) seen += std::to_string(o) + " ";
  EXPECT_TRUE(lead) << "offsets from frame " << shaking - 1 << ": " << seen;
  // Ten steps a swing never land on the wave's peaks: 6 pixels either side at most.
  EXPECT_EQ(*std::max_element(offsets.begin(), offsets.end()), 6) << seen;
  EXPECT_EQ(*std::min_element(offsets.begin(), offsets.end()), -7) << seen;
}

// The film is made when the game is built, by the ffmpeg the build found: a game whose programs play one
// (film.asm) is not built at all without ffmpeg, or when ffmpeg fails, and the message says why; with it
// the film is an MPEG program stream in movie.arc, the same bytes in every build.
TEST(SampleScenes, AGameWithAFilmIsBuiltOnlyWithItsFilm) {
  const ScratchDir dir("play-sample-film-build");
  std::ofstream(dir / "ipl.asm") << ".header 16\n    ret\n";
  std::ofstream(dir / "film.asm") << ".header 16\n    ret\n";
  const auto build = [&](const std::string& game, const std::string& ffmpeg) {
    const std::string command = std::string(QUILLMERE_MAKE_SAMPLE_GAME) + " " + shell_quoted(dir.path()) + " " +
                                shell_quoted(dir / game) + (ffmpeg.empty() ? "" : " --ffmpeg " + ffmpeg) + " 2>" +
                                shell_quoted(dir / (game + ".err"));
    const int status = std::system(command.c_str());
    return std::pair{status, read_text(dir / (game + ".err"))};
  };
  struct Refusal {
    std::string game;
    std::string ffmpeg;
    std::string message;
  };
  const Refusal refusals[] = {
      {"none", "", "the opening film (film.asm) is made by ffmpeg, and the build found no ffmpeg"},
      {"not-found", "QUILLMERE_FFMPEG-NOTFOUND", "the build found no ffmpeg"},
      {"failing", "/bin/false", "ffmpeg (/bin/false) could not make the opening film"},
  };
  for (const Refusal& r : refusals) {
    const auto [status, err] = build(r.game, r.ffmpeg);
    EXPECT_NE(status, 0) << r.game;
    EXPECT_NE(err.find(r.message), std::string::npos) << r.game << ": " << err;
    EXPECT_FALSE(fs::exists(dir / r.game / "system.arc")) << r.game << ": no archive of a game without its film";
  }

  std::vector<std::string> films;
  for (const char* game : {"first", "second"}) {
    const auto [status, err] = build(game, "ffmpeg");
    ASSERT_EQ(status, 0) << err;
    auto archives = quillmere::archive::open_archive_folder(dir / game, quillmere::archive::kDefaultArchiveLimits);
    ASSERT_TRUE(archives);
    const auto film = (*archives)->read_resource_in_archive("movie.arc", "opening.mpg");
    ASSERT_TRUE(film) << game;
    films.emplace_back(film->begin(), film->end());
  }
  ASSERT_GE(films[0].size(), 4u);
  EXPECT_EQ(films[0].substr(0, 4), std::string("\0\0\1\xBA", 4)) << "a program stream's pack header";
  EXPECT_EQ(films[0], films[1]);
}

}  // namespace
