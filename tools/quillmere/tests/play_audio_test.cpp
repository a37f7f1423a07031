// What a host hears from the sample game: `quillmere play --wav` runs it through the exported C functions
// for 10 s of 16 ms frames after its opening film, and sox measures the WAV. Once the film has ended the
// sample fades its looping 480 Hz theme in from silence over 2 s on music channel 0 and plays a 2 kHz
// chime on a sound-effect channel 6 s later. Times below count from the frame the theme starts in. The levels
// expected are computed here from the channel gain law, stepped once per frame as the engine steps it, so a
// fault anywhere between the script and the pull (a call not routed, a fade stepped wrongly, a gap at the
// loop's seam, a pull that does not reach the session's mixer) shows as a level out of tolerance.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "tools/quillmere/tests/sox_measure.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::archive::fixtures::ScratchDir;
using quillmere::play::testing::Ran;
using quillmere::play::testing::run_shell;
using quillmere::play::testing::shell_quoted;
using quillmere::play::testing::sox_db;
using quillmere::play::testing::stats_value;

const std::string kSample = std::string(QUILLMERE_SOURCE_DIR) + "/samples/hello";
constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrameMs = 16;
constexpr std::uint32_t kFrameSamples = kRate / 1000 * kFrameMs;
// The opening film (125 frames) and its title's frame, then 10 s, and four frames more, so the 10 s after
// the theme's start fit in the run even when the film opens a frame or two later.
constexpr std::uint32_t kFilmFrames = 126;
constexpr std::uint32_t kFrames = kFilmFrames + 625 + 4;
constexpr std::uint32_t kSamples = kFrames * kFrameSamples;
constexpr double kThemeAmplitude = 0.5;
constexpr double kChimeAmplitude = 0.4;
constexpr std::uint32_t kChimeSamples = kRate / 2;
constexpr std::uint32_t kChimeEdge = kRate * 5 / 1000;
constexpr double kFadeMs = 2000;

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

double rms_of(const fs::path& wav, double start, double length, const std::string& filter = "") {
  char trim[64];
  std::snprintf(trim, sizeof trim, "trim %.3f %.3f", start, length);
  return std::pow(10.0, sox_db(wav, std::string(trim) + " " + filter, "RMS lev dB") / 20.0);
}
double db(double level) { return 20.0 * std::log10(level); }

// The band-pass filters: sox's sinc with its default transition band is wider than these bands and takes
// 2.3 dB off 2 kHz in 1800-2200 (8.7 dB off 480 Hz in 400-560); a 50 Hz transition keeps both flat.
const std::string kChimeBand = "sinc -t 50 1800-2200";
const std::string kThemeBand = "sinc -t 50 400-560";

// The channel gain of a channel whose other three banks are full: e = trunc((128 - b) / 2.66666666).
double bank_gain(int bank) {
  if (bank <= 0) return 0.0;
  const auto e = static_cast<int>((128 - bank) / 2.66666666);
  return (128.0 - e) / 128.0;
}

// The levels the law gives for the run: the theme starts silent in the frame the script starts it, and
// from the next frame its channel volume ramps linearly to 128 over 2 s, one step per frame; the chime
// plays at full gain from the frame the script plays it. A frame's volume is heard in the audio pulled
// after that frame.
struct Expected {
  std::uint32_t music_frame = 0;  // the frame in which the theme starts (1-based)
  std::uint32_t chime_frame = 0;

  [[nodiscard]] int music_bank(std::uint32_t frame) const {
    if (frame <= music_frame) return 0;
    const double x = (frame - music_frame) * double{kFrameMs} / kFadeMs;
    return x < 1.0 ? static_cast<int>(x * 128) : 128;
  }
  [[nodiscard]] double music_gain_at(std::uint32_t sample) const { return bank_gain(music_bank(sample / kFrameSamples + 1)); }
  [[nodiscard]] double chime_envelope_at(std::uint32_t sample) const {
    const std::uint32_t start = (chime_frame - 1) * kFrameSamples;
    if (sample < start || sample >= start + kChimeSamples) return 0.0;
    const std::uint32_t i = sample - start;
    return static_cast<double>(std::min({i, kChimeSamples - i, kChimeEdge})) / kChimeEdge;
  }
  // The RMS of the sum over [start, start + length) s: the two tones' mean squares add.
  [[nodiscard]] double rms(double start, double length, bool music = true, bool chime = true) const {
    const auto from = static_cast<std::uint32_t>(std::lround(start * kRate));
    const auto to = std::min(kSamples, static_cast<std::uint32_t>(std::lround((start + length) * kRate)));
    double sum = 0;
    for (std::uint32_t n = from; n < to; ++n) {
      if (music) sum += std::pow(kThemeAmplitude * music_gain_at(n), 2) / 2;
      if (chime) sum += std::pow(kChimeAmplitude * chime_envelope_at(n), 2) / 2;
    }
    return std::sqrt(sum / (to - from));
  }
};

// The frame of the first title event whose text starts with `text`.
std::optional<std::uint32_t> title_frame(const std::string& out, std::string_view text) {
  const std::size_t at = out.find(" text=" + std::string(text));
  if (at == std::string::npos) return std::nullopt;
  const std::size_t line = out.rfind('\n', at) + 1;
  if (out.compare(line, 12, "event frame=") != 0) return std::nullopt;
  return static_cast<std::uint32_t>(std::strtoul(out.c_str() + line + 12, nullptr, 10));
}

// One 10 s run of the sample, written into a folder of its own.
class SampleAudio : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(run_shell("command -v sox").ok) << "sox is missing (scripts/setup installs it)";
    const std::string command = std::string(QUILLMERE_CLI) + " play " + shell_quoted(kSample) + " --frames " +
                                std::to_string(kFrames) + " --user " + shell_quoted(dir_ / "user") + " --wav " +
                                shell_quoted(wav_) + " >" + shell_quoted(dir_ / "out.txt") + " 2>" + shell_quoted(dir_ / "err.txt");
    status_ = std::system(command.c_str());
    out_ = read_text(dir_ / "out.txt");
    err_ = read_text(dir_ / "err.txt");
    ASSERT_EQ(status_, 0) << err_;
    const auto started = title_frame(out_, "hello: started");
    const auto done = title_frame(out_, "hello: done ");
    ASSERT_TRUE(started && done) << out_;
    expected_ = {.music_frame = *started, .chime_frame = *done};
    lead_ = (*started - 1) * double{kFrameMs} / 1000.0;
  }
  // The time in the WAV `seconds` after the start of the frame the theme starts in.
  [[nodiscard]] double at(double seconds) const { return lead_ + seconds; }

  ScratchDir dir_{"play-audio"};
  fs::path wav_ = dir_ / "out.wav";
  int status_ = -1;
  std::string out_;
  std::string err_;
  Expected expected_;
  double lead_ = 0;
};

TEST_F(SampleAudio, TheRunReportsItsSoundsAndWritesTenSecondsOfStereoAfterTheFilm) {
  const std::size_t done = out_.find("text=hello: done ");
  const std::string summary = out_.substr(done, out_.find('\n', done) - done);
  EXPECT_TRUE(summary.ends_with(" sprite=arrived bgm=0 se=0")) << summary;
  for (const char* unwanted : {"script sound not played", "runtime sndcall stub"}) {
    EXPECT_EQ(out_.find(unwanted), std::string::npos) << unwanted;
    EXPECT_EQ(err_.find(unwanted), std::string::npos) << unwanted;
  }
  // The theme starts in the frame after the film's end; the chime 6 s (375 frames) after it, give or
  // take the frame the wait ends in.
  const auto played = title_frame(out_, "hello: film played");
  ASSERT_TRUE(played) << out_;
  EXPECT_EQ(expected_.music_frame, *played + 1);
  EXPECT_LE(*played, kFilmFrames + 2) << "the film is 125 frames long";
  EXPECT_GE(expected_.chime_frame, expected_.music_frame + 375);
  EXPECT_LE(expected_.chime_frame, expected_.music_frame + 377);

  struct Field {
    const char* option;
    const char* value;
  };
  for (const Field& f : {Field{"-D", "12.080000"}, Field{"-r", "48000"}, Field{"-c", "2"}}) {
    const Ran ran = run_shell("soxi " + std::string(f.option) + " " + shell_quoted(wav_));
    EXPECT_TRUE(ran.ok) << ran.out;
    EXPECT_EQ(ran.out, std::string(f.value) + "\n") << f.option;
  }
}

// Each second's RMS against the law (seconds 0 and 1 carry the ramp, 6 the chime); then the ramp in
// 100 ms windows: it starts at 81/128 of the full level, not at a small fraction, and never falls.
TEST_F(SampleAudio, TheLevelsFollowTheGainLawFrameByFrame) {
  for (int second = 0; second < 10; ++second) {
    const double want = expected_.rms(at(second), 1);
    const double got = rms_of(wav_, at(second), 1);
    EXPECT_NEAR(got / want, 1.0, 0.03) << "second " << second << ": " << db(got) << " dB, the law gives " << db(want);
  }
  EXPECT_NEAR(db(expected_.rms(at(3), 1)), db(kThemeAmplitude / std::sqrt(2.0)), 0.01) << "the steady level";

  std::vector<double> windows;
  for (int i = 0; i < 22; ++i) windows.push_back(rms_of(wav_, at(i * 0.1), 0.1));
  for (std::size_t i = 1; i < windows.size(); ++i)
    EXPECT_GE(windows[i], windows[i - 1] * 0.99) << "window " << i << " falls";
  const std::size_t first = static_cast<std::size_t>(
      std::find_if(windows.begin(), windows.end(), [](double w) { return w > 1e-3; }) - windows.begin());
  ASSERT_LT(first, windows.size());
  const double want = expected_.rms(at(first * 0.1), 0.1);
  EXPECT_NEAR(windows[first] / want, 1.0, 0.05) << "first audible window " << first;
  EXPECT_GT(windows[first], 0.5 * kThemeAmplitude / std::sqrt(2.0)) << "the ramp starts at 81/128";
}

// Over [2.5, 6.0) s, where the theme has looped at least once: 10 ms windows keep one level (a gap or an
// overlap at the seam dips or bumps one), and above 3 kHz the seam adds nothing to what sox's own joining
// of the file with itself has.
TEST_F(SampleAudio, TheLoopSeamIsContinuous) {
  char trim[32];
  std::snprintf(trim, sizeof trim, "trim %.3f 3.5", at(2.5));
  const Ran stats = run_shell("sox " + shell_quoted(wav_) + " -n " + trim + " stats -w 0.01");
  ASSERT_TRUE(stats.ok) << stats.out;
  const auto peak = stats_value(stats.out, "RMS Pk dB");
  const auto trough = stats_value(stats.out, "RMS Tr dB");
  ASSERT_TRUE(peak && trough) << stats.out;
  EXPECT_LE(*peak - *trough, 0.3) << stats.out;

  auto archives = quillmere::archive::open_archive_folder(kSample, quillmere::archive::kDefaultArchiveLimits);
  ASSERT_TRUE(archives);
  const auto theme = (*archives)->read_resource_in_archive("sound.arc", "theme.ogg");
  ASSERT_TRUE(theme);
  const fs::path ogg = dir_ / "theme.ogg";
  const fs::path joined = dir_ / "joined.wav";
  std::ofstream(ogg, std::ios::binary).write(reinterpret_cast<const char*>(theme->data()),
                                              static_cast<std::streamsize>(theme->size()));
  const Ran joining = run_shell("sox " + shell_quoted(ogg) + " " + shell_quoted(ogg) + " " + shell_quoted(ogg) + " " + shell_quoted(joined));
  ASSERT_TRUE(joining.ok) << joining.out;
  const std::string high = std::string(trim) + " highpass 3000";
  EXPECT_LE(sox_db(wav_, high, "Pk lev dB"), sox_db(joined, high, "Pk lev dB") + 6.0);
  // One 3 kHz stage leaves the 480 Hz tone itself near -38 dBFS (and its start-up transient near -29),
  // on sox's joining as on ours; two stages, once settled, leave the seam alone to speak.
  const std::string steeper = std::string(trim) + " highpass 3000 highpass 3000 trim 0.05";
  EXPECT_LT(sox_db(wav_, steeper, "Pk lev dB"), -40.0);
}

// The chime at full gain, centred, over the music; silent in its band before it plays; the music's band
// keeps its level under it (a sound effect neither ducks nor replaces the music: different channels).
TEST_F(SampleAudio, TheChimePlaysOverTheMusic) {
  const double chime = rms_of(wav_, at(6.15), 0.3, kChimeBand);
  EXPECT_NEAR(chime / (kChimeAmplitude / std::sqrt(2.0)), 1.0, 0.10) << db(chime) << " dB";
  EXPECT_LT(db(rms_of(wav_, at(5.0), 0.9, kChimeBand)), -50.0);
  const double before = rms_of(wav_, at(5.0), 0.9, kThemeBand);
  const double under = rms_of(wav_, at(6.15), 0.3, kThemeBand);
  EXPECT_NEAR(db(under), db(before), 0.5);
  EXPECT_NEAR(db(before), db(kThemeAmplitude / std::sqrt(2.0)), 0.3);
}

}  // namespace
