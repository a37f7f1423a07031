// The sample game's compiled scenario "main" played by the engine's scenario player: `quillmere play` runs
// the sample twice for 300 frames, once with QUILLMERE_SCENARIO_SHADOW=1 and once without it. The
// sample's scenario driver takes its title down and reads "main" in the first frame; with the switch the
// player shows the scenario's tiled background over the sample's picture (the sample's sprite stays above
// it) and plays its 1.25 kHz tone once, which sox finds in the WAV. The game's own run is the same in both.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "samples/sample_pictures.hpp"
#include "tools/quillmere/tests/sox_measure.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::archive::fixtures::ScratchDir;
using quillmere::play::testing::run_shell;
using quillmere::play::testing::shell_quoted;
using quillmere::play::testing::sox_db;

const std::string kSample = std::string(QUILLMERE_SOURCE_DIR) + "/samples/hello";
// The scenario's tone: 1.25 kHz at amplitude 0.3 for 1.5 s from the first frames; the band holds neither
// the sample's 480 Hz theme nor its 2 kHz chime (which comes after 300 frames anyway).
constexpr double kToneAmplitude = 0.3;
const std::string kToneBand = "sinc -t 50 1150-1350";
// Where the sample's sprite rests from frame 100 on, over the background.
constexpr std::uint32_t kSpriteLeft = 600;
constexpr std::uint32_t kSpriteTop = 400;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::expected<quillmere::image::RgbaImage, std::string> read_frame(const fs::path& png) {
  const std::string bytes = read_text(png);
  return quillmere::image::decode_png(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

// The RMS level of [start, start + length) s of the WAV in the tone's band, in dB.
double band_db(const fs::path& wav, double start, double length) {
  char trim[64];
  std::snprintf(trim, sizeof trim, "trim %.3f %.3f", start, length);
  return sox_db(wav, std::string(trim) + " " + kToneBand, "RMS lev dB");
}

// One 300-frame run of the sample with the switch on or off (off: removed from the child's environment,
// whatever the test's own says).
struct SampleRun {
  int status = -1;
  std::string out;
  fs::path png;
  fs::path wav;
};
SampleRun run_sample(const ScratchDir& dir, bool shadow) {
  const std::string name = shadow ? "on" : "off";
  SampleRun run;
  run.png = dir / (name + ".png");
  run.wav = dir / (name + ".wav");
  const fs::path out = dir / (name + ".txt");
  const std::string env = shadow ? "env QUILLMERE_SCENARIO_SHADOW=1 " : "env -u QUILLMERE_SCENARIO_SHADOW ";
  const std::string command = env + shell_quoted(QUILLMERE_CLI) + " play " + shell_quoted(kSample) +
                              " --frames 300 --user " + shell_quoted(dir / (name + "-user")) + " --png " +
                              shell_quoted(run.png) + " --wav " + shell_quoted(run.wav) + " >" + shell_quoted(out) +
                              " 2>&1";
  run.status = std::system(command.c_str());
  run.out = read_text(out);
  return run;
}

// The event lines of a run (the session's own account of the game).
std::vector<std::string> event_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t nl = std::min(out.find('\n', at), out.size());
    if (out.compare(at, 6, "event ") == 0) lines.push_back(out.substr(at, nl - at));
    at = nl + 1;
  }
  return lines;
}

bool in_sprite(std::uint32_t x, std::uint32_t y) {
  return x >= kSpriteLeft && x < kSpriteLeft + quillmere::samples::kMoverSize && y >= kSpriteTop &&
         y < kSpriteTop + quillmere::samples::kMoverSize;
}

// Whether a frame pixel is the background's, or the background under a snowflake: the sample's flakes
// are white at some opacity, so each colour channel lies the same share of the way from the background's
// value up to 255 (within two steps for the rounding of the blend).
bool background_or_flake(const std::uint8_t* got, const int* want) {
  if (std::abs(int{got[3]} - want[3]) > 1) return false;
  int widest = 0;
  for (int c = 1; c < 3; ++c)
    if (255 - want[c] > 255 - want[widest]) widest = c;
  const int room = 255 - want[widest];
  const double share = room == 0 ? 0.0 : static_cast<double>(got[widest] - want[widest]) / room;
  if (share < -1.0 / 255) return false;
  for (int c = 0; c < 3; ++c)
    if (std::abs(got[c] - (want[c] + share * (255 - want[c]))) > 2.0) return false;
  return true;
}

// The pixels of the 800 x 600 frame outside the resting sprite that are neither the scenario's background
// (stored blue, green, red, alpha; the frame is red, green, blue, alpha) nor that background under the
// sample's falling snow.
std::size_t pixels_off_the_background(const quillmere::image::RgbaImage& frame,
                                      const quillmere::samples::SamplePicture& background) {
  std::size_t off = 0;
  for (std::uint32_t y = 0; y < frame.height; ++y)
    for (std::uint32_t x = 0; x < frame.width; ++x) {
      if (in_sprite(x, y)) continue;
      const std::uint8_t* got = frame.pixels.data() + (std::size_t{y} * frame.width + x) * 4;
      const std::uint8_t* want = background.pixels.data() + (std::size_t{y} * background.width + x) * 4;
      const int want_rgba[4] = {want[2], want[1], want[0], want[3]};
      if (!background_or_flake(got, want_rgba)) ++off;
    }
  return off;
}

TEST(ScenarioPlay, TheSwitchPlaysTheSamplesCompiledMainOverTheGamesOwnRun) {
  ASSERT_TRUE(run_shell("command -v sox").ok) << "sox is missing (scripts/setup installs it)";
  const ScratchDir dir("scenario-play");
  const SampleRun on = run_sample(dir, true);
  ASSERT_EQ(on.status, 0) << on.out;
  const SampleRun off = run_sample(dir, false);
  ASSERT_EQ(off.status, 0) << off.out;
  // The player runs beside the game: the game's titles, dialog and notices come as they do without it.
  EXPECT_EQ(event_lines(on.out), event_lines(off.out)) << on.out;
  EXPECT_NE(on.out.find("text=hello: asked, answered=1 choice=left"), std::string::npos) << on.out;

  const quillmere::samples::SamplePicture background = quillmere::samples::draw_scenario_background();
  const auto shown = read_frame(on.png);
  ASSERT_TRUE(shown) << shown.error();
  ASSERT_EQ(shown->width, 800u);
  ASSERT_EQ(shown->height, 600u);
  EXPECT_EQ(pixels_off_the_background(*shown, background), 0u) << "the last frame is the scenario's background";
  // The sample's sprite keeps its place above it: its magenta fill.
  const std::uint8_t* fill = shown->pixels.data() + (std::size_t{kSpriteTop + 32} * shown->width + kSpriteLeft + 32) * 4;
  EXPECT_EQ((std::vector<int>{fill[0], fill[1], fill[2]}), (std::vector<int>{255, 0, 255}));

  const auto plain = read_frame(off.png);
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_GT(pixels_off_the_background(*plain, background), std::size_t{800} * 600 * 9 / 10)
      << "without the switch the sample's own picture shows";

  // The tone at its level while it sounds, once: silence in its band after its 1.5 s, and no tone
  // without the switch.
  EXPECT_NEAR(band_db(on.wav, 0.2, 1.0), 20.0 * std::log10(kToneAmplitude / std::sqrt(2.0)), 0.5);
  EXPECT_LT(band_db(on.wav, 2.0, 2.5), -50.0);
  EXPECT_LT(band_db(off.wav, 0.2, 1.0), -50.0);
}

}  // namespace
