// Builds a sample game folder from its sources: make_sample_game SOURCE_DIR OUT_DIR [--ffmpeg PATH]
//
// Every `NAME.asm` of SOURCE_DIR is assembled into `NAME._tp` and packed into `system.arc`; the sample's
// pictures (samples/sample_pictures.hpp) are packed, as lossless CBG files, into `sysgrp.arc`, and its
// sounds (the looping theme, an Ogg Vorbis file, and the chime, a RIFF/WAVE file) into `sound.arc`. The
// compiled scenario "main", written by our scenario writer, goes into `data01000.arc` with the picture and
// the sound it uses (the engine plays it with QUILLMERE_SCENARIO_SHADOW=1).
// A game whose programs include `film.asm` plays an opening film: ffmpeg (the PATH given) makes it, an
// MPEG program stream, packed into `movie.arc`; without ffmpeg such a game is not built at all. Each archive
// is written beside itself and renamed into place, so two builds sharing the source folder never leave a
// half-written archive behind, and an archive whose bytes did not change is left alone.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <numbers>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"
#include "samples/sample_pictures.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-script/tests/fixtures/scenario_writer.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::archive::ArchiveKind;
using quillmere::archive::fixtures::FixtureEntry;

bool fail(const std::string& message) {
  std::fprintf(stderr, "make_sample_game: %s\n", message.c_str());
  return false;
}

bool read_text(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Replaces `path` with `bytes` by a rename unless it already holds them; then it is only touched, so the
// build sees it as newer than its sources.
bool write_if_changed(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::string current;
  std::error_code ec;
  if (read_text(path, current) && current.size() == bytes.size() &&
      std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(current.data()))) {
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return !ec || fail("cannot touch " + path.string());
  }
  const fs::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return fail("cannot replace " + path.string());
  }
  return true;
}

// The theme: a 480 Hz sine at half amplitude, 2 s of 48 kHz stereo, exactly 960 whole periods, so the
// loop's seam continues the phase. The Vorbis encoder is deterministic for fixed input and a fixed stream
// serial, so the archive's bytes do not change between builds.
std::vector<std::uint8_t> theme_ogg() {
  const auto frames = quillmere::audio::fixtures::sine(480.0, 48000, 2.0, 0.5);
  return quillmere::audio::fixtures::encode_vorbis(frames, 2, 48000, 0.6f);
}

// A tone of `seconds` of 48 kHz 16-bit stereo at `amplitude`, faded in and out over 5 ms so its edges do
// not click.
std::vector<std::uint8_t> tone_wav(double frequency, double amplitude, double seconds) {
  constexpr std::uint32_t kRate = 48000;
  const auto frame_count = static_cast<std::size_t>(seconds * kRate);
  constexpr std::size_t kEdge = kRate * 5 / 1000;
  std::vector<quillmere::audio::StereoFrame> frames(frame_count);
  for (std::size_t i = 0; i < frame_count; ++i) {
    const double edge = static_cast<double>(std::min({i, frame_count - i, kEdge})) / kEdge;
    const auto v = static_cast<float>(amplitude * edge * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(i) / kRate));
    frames[i] = {v, v};
  }
  return quillmere::audio::fixtures::write_wave({.channels = 2, .sample_rate = kRate}, frames);
}

// The chime: a 2 kHz sine at amplitude 0.4, 500 ms.
std::vector<std::uint8_t> chime_wav() { return tone_wav(2000.0, 0.4, 0.5); }

// The compiled scenario "main": it shows its background ("bg_tiles") and plays its sound ("se_tone"),
// then ends; the picture stays.
std::vector<std::uint8_t> scenario_main() {
  constexpr std::uint32_t kNargs = 0x3F;
  constexpr std::uint32_t kBackground = 0x260;
  constexpr std::uint32_t kSound = 0x180;
  quillmere::script::fixtures::ScenarioWriter w;
  w.push_string("bg_tiles");
  w.op(kNargs, {1});
  w.op(kBackground);
  w.push_string("se_tone");
  w.op(kNargs, {1});
  w.op(kSound);
  w.ret();
  w.append_tail(std::vector<std::uint8_t>(28, 0));  // a compiled scenario holds 28 bytes past its code
  return w.build();
}

// The scenario's archive: "main" and what it shows and plays. Its sound, a 1.25 kHz sine at amplitude
// 0.3 for 1.5 s, lies in a band of its own, between the theme's 480 Hz and the chime's 2 kHz.
bool scenario_archive(std::vector<FixtureEntry>& entries) {
  const quillmere::samples::SamplePicture background = quillmere::samples::draw_scenario_background();
  const quillmere::image::CbgImageRecord record{background.width, background.height, 32};
  auto cbg = quillmere::image::encode_cbg_v1(record, background.pixels, 0);
  if (!cbg) return fail(background.name + ": " + cbg.error().message);
  entries = {{.name = "main", .data = scenario_main()},
             {.name = background.name, .data = std::move(*cbg)},
             {.name = "se_tone", .data = tone_wav(1250.0, 0.3, 1.5)}};
  return true;
}

// The opening film: 2 s of ffmpeg's test pattern (its frame counter running) at 800 x 600 and 25 frames a
// second, MPEG-2 video with B pictures, and a 440 Hz tone at ffmpeg's default level (1/8 of full scale)
// as stereo MP2 at 48 kHz, muxed as a DVD program stream, the road the movies of the family take.
// One encoder thread and the bit-exact flags keep the bytes the same from build to build and machine to
// machine (the slices threads cut depend on the cores), so the archive is left alone.
constexpr const char* kFilmArchive = "movie.arc";
constexpr const char* kFilmName = "opening.mpg";

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

bool make_opening_film(const std::string& ffmpeg, const fs::path& out, std::vector<std::uint8_t>& film) {
  if (ffmpeg.empty() || ffmpeg.ends_with("NOTFOUND"))
    return fail("the opening film (film.asm) is made by ffmpeg, and the build found no ffmpeg: install it "
                "(scripts/setup does) and configure again");
  const fs::path temporary = out / (std::string(".film.tmp-") + std::to_string(::getpid()) + ".mpg");
  const std::string command =
      shell_quoted(ffmpeg) +
      " -v error -nostdin -y -f lavfi -i testsrc=size=800x600:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
      " -t 2 -c:v mpeg2video -q:v 3 -g 12 -bf 2 -threads 1 -c:a mp2 -b:a 192k -ac 2 -ar 48000"
      " -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -f vob " +
      shell_quoted(temporary.string());
  const int status = std::system(command.c_str());
  std::string bytes;
  const bool made = status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0 && read_text(temporary, bytes);
  std::error_code ec;
  fs::remove(temporary, ec);
  if (!made || bytes.empty()) return fail("ffmpeg (" + ffmpeg + ") could not make the opening film");
  film.assign(bytes.begin(), bytes.end());
  return true;
}

bool build(const fs::path& source, const fs::path& out, const std::string& ffmpeg) {
  std::vector<fs::path> sources;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(source, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".asm") sources.push_back(entry.path());
  if (ec) return fail("cannot list " + source.string());
  if (sources.empty()) return fail("no .asm sources in " + source.string());
  std::sort(sources.begin(), sources.end());

  std::vector<FixtureEntry> programs;
  bool plays_film = false;
  for (const fs::path& path : sources) {
    plays_film = plays_film || path.filename() == "film.asm";
    std::string text;
    if (!read_text(path, text)) return fail("cannot read " + path.string());
    auto assembled = quillmere::assembler::assemble(text);
    if (!assembled) return fail(path.string() + ": " + assembled.error().text());
    programs.push_back({.name = path.stem().string() + "._tp", .data = std::move(*assembled)});
  }

  std::vector<FixtureEntry> pictures;
  std::vector<quillmere::samples::SamplePicture> packed = quillmere::samples::sample_pictures();
  for (quillmere::samples::SamplePicture& title : quillmere::samples::title_pictures()) packed.push_back(std::move(title));
  for (const quillmere::samples::SamplePicture& picture : packed) {
    const quillmere::image::CbgImageRecord record{picture.width, picture.height, picture.bits_per_pixel};
    auto cbg = quillmere::image::encode_cbg_v1(record, picture.pixels, 0);
    if (!cbg) return fail(picture.name + ": " + cbg.error().message);
    pictures.push_back({.name = picture.name, .data = std::move(*cbg)});
  }

  const std::vector<FixtureEntry> sounds = {{.name = "theme.ogg", .data = theme_ogg()},
                                            {.name = "chime.wav", .data = chime_wav()}};
  std::vector<FixtureEntry> scenario;
  if (!scenario_archive(scenario)) return false;

  fs::create_directories(out, ec);
  using quillmere::archive::fixtures::write_archive;
  if (plays_film) {
    std::vector<std::uint8_t> film;
    if (!make_opening_film(ffmpeg, out, film)) return false;
    const std::vector<FixtureEntry> movies = {{.name = kFilmName, .data = std::move(film)}};
    if (!write_if_changed(out / kFilmArchive, write_archive(ArchiveKind::PackFile, movies))) return false;
  }
  return write_if_changed(out / "system.arc", write_archive(ArchiveKind::PackFile, programs)) &&
         write_if_changed(out / "sysgrp.arc", write_archive(ArchiveKind::PackFile, pictures)) &&
         write_if_changed(out / "sound.arc", write_archive(ArchiveKind::PackFile, sounds)) &&
         write_if_changed(out / "data01000.arc", write_archive(ArchiveKind::PackFile, scenario));
}

}  // namespace

int main(int argc, char** argv) {
  const bool with_ffmpeg = argc == 5 && std::string_view(argv[3]) == "--ffmpeg";
  if (argc != 3 && !with_ffmpeg) {
    std::fprintf(stderr, "usage: make_sample_game SOURCE_DIR OUT_DIR [--ffmpeg PATH]\n");
    return 2;
  }
  return build(argv[1], argv[2], with_ffmpeg ? argv[4] : "") ? 0 : 1;
}
