// `quillmere play` as a person and CI run it: the CLI started as a process on the sample game.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <expected>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-app/runtime/tests/seeded_snow_program.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-vm/src/data/sdc.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "samples/sample_pictures.hpp"
#include "tools/quillmere/play/input_script.hpp"
#include "tools/quillmere/tests/frame_analysis.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::archive::fixtures::ScratchDir;

const std::string kSample = std::string(QUILLMERE_SOURCE_DIR) + "/samples/hello";

// Variables set in the child's environment on top of the test's own.
using ExtraEnv = std::vector<std::pair<std::string, std::string>>;

// A child process running the CLI, its standard output and error read through pipes.
class Child {
public:
  explicit Child(std::vector<std::string> args, const ExtraEnv& env = {}) {
    int out[2];
    int err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::close(out[0]), ::close(out[1]), ::close(err[0]), ::close(err[1]);
      for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
      std::vector<char*> argv;
      args.insert(args.begin(), QUILLMERE_CLI);
      for (std::string& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]), ::close(err[1]);
    out_ = out[0], err_ = err[0];
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (pid_ > 0 && !reaped_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // The next line of standard output, or nothing at its end.
  std::optional<std::string> line() {
    for (;;) {
      if (const auto nl = out_text_.find('\n', consumed_); nl != std::string::npos) {
        std::string l = out_text_.substr(consumed_, nl - consumed_);
        consumed_ = nl + 1;
        return l;
      }
      if (out_ < 0) return std::nullopt;
      read_some();
    }
  }
  void kill() { ::kill(pid_, SIGKILL); }
  // Reads everything, then the exit status (-signal when killed).
  int wait() {
    while (line()) {
    }
    while (err_ >= 0) read_some();
    int status = 0;
    ::waitpid(pid_, &status, 0);
    reaped_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  [[nodiscard]] const std::string& out() const { return out_text_; }
  [[nodiscard]] const std::string& err() const { return err_text_; }

private:
  // Reads what either open pipe has (both are watched, so the child never blocks on a full one); a pipe
  // at its end is closed.
  void read_some() {
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      int& fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? out_text_ : err_text_).append(buffer, static_cast<std::size_t>(n));
      }
    }
  }
  pid_t pid_ = -1;
  bool reaped_ = false;
  int out_ = -1;
  int err_ = -1;
  std::string out_text_;
  std::size_t consumed_ = 0;
  std::string err_text_;
};

struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run_play(std::vector<std::string> args, const ExtraEnv& env = {}) {
  args.insert(args.begin(), "play");
  Child child(std::move(args), env);
  const int status = child.wait();
  return {status, child.out(), child.err()};
}

std::vector<std::string> lines_starting(const std::string& text, std::string_view prefix) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t nl = std::min(text.find('\n', at), text.size());
    const std::string l = text.substr(at, nl - at);
    if (l.starts_with(prefix)) lines.push_back(l);
    at = nl + 1;
  }
  return lines;
}

// The window titles of a run as "event frame=N text=T", one line for each frame where the title changed.
std::vector<std::string> changed_titles(const std::string& out) {
  std::vector<std::string> titles;
  std::string last;
  for (const std::string& l : lines_starting(out, "event frame=")) {
    if (l.find("kind=title") == std::string::npos) continue;
    const std::string text = l.substr(l.find(" text="));
    if (text != last) titles.push_back(l.substr(0, l.find(' ', 12)) + text);
    last = text;
  }
  return titles;
}

std::vector<std::uint8_t> read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The run count and the last save's number the sample keeps in the global data block, read from MVK.gdb
// by the engine's own readers; an error when the file is not a whole global data file.
std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> sample_counters(const fs::path& gdb) {
  const std::vector<std::uint8_t> bytes = read_bytes(gdb);
  auto image = quillmere::vm::decode_sdc_container(bytes);
  if (!image) return std::unexpected("SDC: " + image.error());
  const auto thread = quillmere::vm::construct_vm_thread(quillmere::vm::MemoryBuffer::zeroed(0x1000), {});
  auto parsed = quillmere::vm::parse_global_data_image(thread, *image);
  if (!parsed) return std::unexpected("image: " + parsed.error());
  const auto& block = parsed->data_block;
  if (block.size() < 8) return std::unexpected(std::string("short data block"));
  const auto u32 = [&](std::size_t at) {
    return block[at] | (block[at + 1] << 8) | (block[at + 2] << 16) | (std::uint32_t{block[at + 3]} << 24);
  };
  return std::pair{u32(0), u32(4)};
}

// One event line of a run: its frame, kind and text.
struct PlayEvent {
  std::uint64_t frame = 0;
  std::string kind;
  std::string text;
};
std::vector<PlayEvent> play_events(const std::string& out) {
  std::vector<PlayEvent> events;
  for (const std::string& l : lines_starting(out, "event frame=")) {
    PlayEvent e;
    e.frame = std::stoull(l.substr(12));
    const std::size_t kind = l.find(" kind=");
    const std::size_t text = l.find(" text=");
    if (kind == std::string::npos || text == std::string::npos) continue;
    e.kind = l.substr(kind + 6, l.find(' ', kind + 6) - kind - 6);
    e.text = l.substr(text + 6);
    events.push_back(std::move(e));
  }
  return events;
}
// The frame of the first title that starts with `text`, or nothing.
std::optional<std::uint64_t> title_frame(const std::vector<PlayEvent>& events, std::string_view text) {
  for (const PlayEvent& e : events)
    if (e.kind == "title" && e.text.starts_with(text)) return e.frame;
  return std::nullopt;
}

TEST(Play, SampleGameRunsSavesAndReportsThroughEvents) {
  const ScratchDir dir("play-sample");
  const fs::path user = dir / "user" / "nested";  // created when missing
  const fs::path png = dir / "hello.png";
  const fs::path state = dir / "state.json";
  // The summary comes 6 s (375 frames) after the start, once the chime has played; the start comes
  // after the opening film's 2 s (125 frames) and its title.
  const Finished run = run_play(
      {kSample, "--frames", "526", "--user", user.string(), "--png", png.string(), "--state", state.string()});
  ASSERT_EQ(run.status, 0) << run.err;

  const std::vector<std::string> titles = lines_starting(run.out, "event frame=");
  std::vector<std::string> expected = {"kind=title id=0 value=0 text=hello: film started, 2000 ms",
                                       "kind=title id=0 value=0 text=hello: film played",
                                       "kind=title id=0 value=0 text=hello: started"};
  for (int i = 1; i <= 8; ++i) expected.push_back("kind=title id=0 value=0 text=hello: save " + std::to_string(i) + " of 8");
  expected.push_back("kind=title id=0 value=0 text=hello: picture 800x600, 1920016 bytes");  // the raw image
  expected.push_back("kind=title id=0 value=0 text=hello: wipe started");
  expected.push_back("kind=title id=0 value=0 text=hello: wipe done");
  expected.push_back("kind=title id=0 value=0 text=hello: snow");
  expected.push_back("kind=title id=0 value=0 text=hello: picture shown, sprite moving");
  expected.push_back("kind=title id=0 value=0 text=hello: sprite arrived");
  expected.push_back("kind=title id=0 value=0 text=hello: asked, answered=1 choice=left");
  expected.push_back(
      "kind=title id=0 value=0 text=hello: done load=1 run=1 saved=8/8 reload=0 run=1 random=286 waited=256ms sprite=arrived bgm=0 se=0");
  expected.push_back("kind=title id=0 value=0 text=hello: message shown");  // and it waits for a click
  std::vector<std::string> seen;
  for (const std::string& l : titles)
    if (l.find("kind=title") != std::string::npos) seen.push_back(l.substr(l.find("kind=")));
  EXPECT_EQ(seen, expected) << run.out;
  // The question reaches the host as a dialog request and gets the first choice.
  EXPECT_NE(run.out.find("kind=dialog id=1 value=1 text=select\nanswer id=1 {\"accepted\":true,\"texts\":[],\"index\":0}\n"),
            std::string::npos)
      << run.out;
  // The dialog's frame runs no tick; the engine draws while the film plays and from the wipe on (the
  // snow is drawn again every frame), not while the game saves between the two.
  EXPECT_NE(run.out.find("end: frames 526, ticks 525, last frame 414, 800x600, running"), std::string::npos) << run.out;

  const auto document = nlohmann::json::parse(read_bytes(state), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document.value("schema", ""), "hexaplume.engine_state.v1");
  EXPECT_EQ(document.value("engineId", ""), "quillmere");
  EXPECT_EQ(document["execution"].value("frameCount", 0), 525);
  EXPECT_EQ(document["media"].value("logicalWidth", 0), 800);

  const auto counters = sample_counters(user / "MVK.gdb");
  ASSERT_TRUE(counters) << counters.error();
  EXPECT_EQ(*counters, (std::pair<std::uint32_t, std::uint32_t>{1, 8}));

  const auto picture = quillmere::image::decode_png(read_bytes(png));
  ASSERT_TRUE(picture) << picture.error();
  EXPECT_EQ(picture->width, 800u);
  EXPECT_EQ(picture->height, 600u);

  // A second run finds the first run's data.
  const Finished again = run_play({kSample, "--frames", "526", "--user", user.string()});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("text=hello: done load=0 run=2 saved=8/8 reload=0 run=2"), std::string::npos) << again.out;
  EXPECT_EQ(sample_counters(user / "MVK.gdb").value(), (std::pair<std::uint32_t, std::uint32_t>{2, 8}));
}

TEST(Play, TheSameRunTwiceGivesTheSameLinesAndFrames) {
  const ScratchDir dir("play-determinism");
  std::vector<std::string> outs;
  for (const char* name : {"a", "b"}) {
    const Finished run = run_play({kSample, "--frames", "90", "--png-every", "30", (dir / name).string()});
    ASSERT_EQ(run.status, 0) << run.err;
    outs.push_back(run.out);
  }
  EXPECT_EQ(outs[0], outs[1]);
  for (const char* frame : {"frame-000030.png", "frame-000060.png", "frame-000090.png"}) {
    const auto a = read_bytes(dir / "a" / frame);
    ASSERT_FALSE(a.empty()) << frame;
    EXPECT_EQ(a, read_bytes(dir / "b" / frame)) << frame;
  }
}

// The pixel at (x, y) of an RGBA picture as decoded, within one step per channel of `want`.
bool pixel_near(const quillmere::image::RgbaImage& picture, std::uint32_t x, std::uint32_t y,
                std::array<std::uint8_t, 4> want) {
  const std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * picture.width + x) * 4;
  for (std::size_t c = 0; c < 4; ++c)
    if (std::abs(int{p[c]} - int{want[c]}) > 1) return false;
  return true;
}
std::array<std::uint8_t, 4> pixel_at(const quillmere::image::RgbaImage& picture, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = picture.pixels.data() + (std::size_t{y} * picture.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// A picture of a game folder's sysgrp.arc, as the engine's decoder gives it.
std::expected<quillmere::image::RgbaImage, std::string> decoded_game_picture(const fs::path& game, const char* name) {
  auto archives = quillmere::archive::open_archive_folder(game, quillmere::archive::kDefaultArchiveLimits);
  if (!archives) return std::unexpected(std::string("cannot open the archives"));
  auto cbg = (*archives)->read_resource_in_archive("sysgrp.arc", name);
  if (!cbg) return std::unexpected(std::string("no ") + name);
  auto picture = quillmere::image::decode_cbg(*cbg);
  if (!picture) return std::unexpected(std::string("cannot decode ") + name);
  return std::move(*picture);
}

// The boot steps of the sprite games below: the frame cadence on, the sample's CBG picture loaded into
// bitmap 1 and shown on a sprite at (100, 50).
constexpr const char* kSpriteGameBoot = ".header 16\n"
                                        "    push_byte 1\n"
                                        "    grp1 0x01\n"  // Graph90_01_SetSchedulerGate: present frames
                                        "    push_word 1\n"
                                        "    push_string \"sysgrp.arc\"\n"
                                        "    push_string \"hello\"\n"
                                        "    grp1 0x10\n"  // Graph90_10_LoadBitmap
                                        "    grp1 0x50\n"  // Graph90_50_CreateSpriteObject
                                        "    drop\n"
                                        "    push_dword 0x80000000\n"
                                        "    push_word 100\n"
                                        "    push_word 50\n"
                                        "    push_word 1\n"
                                        "    push_byte 0\n"
                                        "    push_byte 0\n"
                                        "    push_byte 0\n"
                                        "    grp1 0x56\n"  // Graph90_56_ConfigureSpriteSingleBitmap
                                        "    push_dword 0x80000000\n"
                                        "    push_byte 1\n"
                                        "    grp1 0x54\n";  // Graph90_54_SetSpriteDrawEnabled: a new sprite is hidden
constexpr const char* kSpriteGameIdle = "idle:\n"
                                        "    push_word 1000\n"
                                        "    sys1 0x58\n"
                                        "    sys1 0x5A\n"
                                        "    drop\n"
                                        "    jmp_rel idle\n";

// Builds the game of `steps` (run after the sprite boot) in `dir`, runs it twice for 30 frames and
// counts the pixels of the frame more than one step per channel away from `want` (x, y of the 800 x 600
// frame and the game's decoded "hello" picture).
template <typename Want>
std::size_t sprite_game_pixels_off(const ScratchDir& dir, std::string_view steps, Want want) {
  std::ofstream(dir / "ipl.asm") << kSpriteGameBoot << steps << kSpriteGameIdle;
  const fs::path game = dir / "game";
  const std::string make = std::string(QUILLMERE_MAKE_SAMPLE_GAME) + " '" + dir.path().string() + "' '" +
                           game.string() + "'";
  EXPECT_EQ(std::system(make.c_str()), 0);
  const auto picture = decoded_game_picture(game, "hello");
  EXPECT_TRUE(picture) << picture.error();
  if (!picture) return SIZE_MAX;

  std::vector<std::vector<std::uint8_t>> frames;
  for (const char* name : {"a.png", "b.png"}) {
    const Finished run = run_play({game.string(), "--frames", "30", "--png", (dir / name).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    frames.push_back(read_bytes(dir / name));
  }
  EXPECT_EQ(frames[0], frames[1]) << "two runs give the same frame bytes";
  const auto frame = quillmere::image::decode_png(frames[0]);
  EXPECT_TRUE(frame) << frame.error();
  if (!frame || frame->width != 800u || frame->height != 600u) return SIZE_MAX;
  std::size_t off = 0;
  for (std::uint32_t y = 0; y < 600; ++y)
    for (std::uint32_t x = 0; x < 800; ++x)
      if (!pixel_near(*frame, x, y, want(x, y, *picture))) ++off;
  return off;
}

// A game of its own shows its picture on a sprite: the frame the host copies is that picture at the
// sprite's place (black where the sprite does not reach), within one step per channel of the software
// rasteriser; two runs give the same frame bytes.
TEST(Play, TheFrameShowsTheGamesPictureOnItsSprite) {
  const ScratchDir dir("play-sprite");
  const std::size_t off = sprite_game_pixels_off(dir, "", [](std::uint32_t x, std::uint32_t y,
                                                            const quillmere::image::RgbaImage& picture) {
    return x >= 100 && y >= 50 ? pixel_at(picture, x - 100, y - 50) : std::array<std::uint8_t, 4>{0, 0, 0, 255};
  });
  EXPECT_EQ(off, 0u) << "pixels off by more than one in a channel";
}

// After the sprite is shown, the game blits a green 20 x 10 bitmap into the sprite's bitmap at (5, 5):
// the frame shows the green block over the picture, where the sprite draws the bitmap.
TEST(Play, TheFrameShowsPixelsBlittedUnderTheSprite) {
  const ScratchDir dir("play-sprite-blit");
  const std::string steps = "    push_word 2\n"
                            "    push_word 20\n"
                            "    push_word 10\n"
                            "    push_byte 2\n"
                            "    grp1 0x11\n"  // Graph90_11_CreateBitmap: 2, 20 x 10, format 2
                            "    push_word 2\n"
                            "    push_dword 0xFF00FF00\n"
                            "    grp1 0x13\n"  // Graph90_13_FillBitmap: opaque green
                            "    push_word 1\n"
                            "    push_byte 5\n"
                            "    push_byte 5\n"
                            "    push_word 2\n"
                            "    push_word 128\n"
                            "    push_byte 0\n"
                            "    grp1 0x18\n";  // Graph90_18_BlitBitmap: 2 onto 1 at (5, 5), copied
  const std::size_t off = sprite_game_pixels_off(dir, steps, [](std::uint32_t x, std::uint32_t y,
                                                               const quillmere::image::RgbaImage& picture) {
    if (x < 100 || y < 50) return std::array<std::uint8_t, 4>{0, 0, 0, 255};
    if (x >= 105 && x < 125 && y >= 55 && y < 65) return std::array<std::uint8_t, 4>{0, 255, 0, 255};
    return pixel_at(picture, x - 100, y - 50);
  });
  EXPECT_EQ(off, 0u) << "pixels off by more than one in a channel";
}

// A game that seeds Srand and lets snow fall: two runs of the same seed end on the same frame bytes, and
// the snow is there (lit pixels on its screen) and comes from the seed (another seed, another frame).
TEST(Play, SeededSnowFallsTheSameInEveryRun) {
  const ScratchDir dir("play-seeded-snow");
  const auto last_frame_of = [&](std::uint32_t seed, const char* name) {
    const fs::path source = dir / ("seed" + std::to_string(seed));
    fs::create_directories(source);
    std::ofstream(source / "ipl.asm") << quillmere::app::testing::seeded_snow_program(seed);
    const fs::path game = dir / ("game" + std::to_string(seed));
    const std::string make =
        std::string(QUILLMERE_MAKE_SAMPLE_GAME) + " '" + source.string() + "' '" + game.string() + "'";
    EXPECT_EQ(std::system(make.c_str()), 0);
    const Finished run = run_play({game.string(), "--frames", "60", "--png", (dir / name).string()});
    EXPECT_EQ(run.status, 0) << run.err;
    return read_bytes(dir / name);
  };
  const std::vector<std::uint8_t> first = last_frame_of(4242, "a.png");
  EXPECT_EQ(first, last_frame_of(4242, "b.png")) << "the same seed, the same frame bytes";
  EXPECT_NE(first, last_frame_of(4243, "c.png")) << "the snow comes from the seed";
  const auto frame = quillmere::image::decode_png(first);
  ASSERT_TRUE(frame) << frame.error();
  std::size_t lit = 0;
  for (std::uint32_t y = 0; y < 64 && y < frame->height; ++y)
    for (std::uint32_t x = 0; x < 64 && x < frame->width; ++x)
      lit += pixel_at(*frame, x, y)[0] > 0;
  EXPECT_GT(lit, 0u) << "snow on the screen";
}

// The sample's own road through the graph calls: its picture becomes the background, the "mover" sprite
// is placed at (100, 400) and moved to (600, 400) over 1000 ms while the script waits; the frames the
// host copies show exactly that, against the decoder's own pixels.
TEST(Play, TheSampleShowsItsPictureAsBackgroundAndMovesItsSprite) {
  const ScratchDir dir("play-sample-sprite");
  const fs::path every = dir / "frames";
  const fs::path state = dir / "state.json";
  const Finished run = run_play({kSample, "--frames", "526", "--user", (dir / "user").string(), "--png-every", "4",
                                 every.string(), "--state", state.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t shown = run.out.find("text=hello: picture shown, sprite moving\n");
  const std::size_t arrived = run.out.find("text=hello: sprite arrived\n");
  const std::size_t done = run.out.find("text=hello: done ");
  ASSERT_NE(shown, std::string::npos) << run.out;
  ASSERT_NE(arrived, std::string::npos) << run.out;
  ASSERT_NE(done, std::string::npos) << run.out;
  EXPECT_LT(shown, arrived);
  EXPECT_LT(arrived, done);
  EXPECT_EQ(run.out.substr(run.out.find('\n', done) - 26, 26), " sprite=arrived bgm=0 se=0") << run.out;

  const auto hello = decoded_game_picture(kSample, "hello");
  ASSERT_TRUE(hello) << hello.error();
  // Magenta and white read the same in either channel order.
  const std::array<std::uint8_t, 4> fill = {255, 0, 255, 255};
  const std::array<std::uint8_t, 4> border = {255, 255, 255, 255};
  {
    // The packed mover is the drawn one, so its colours are the ones checked below.
    const auto mover = decoded_game_picture(kSample, "mover");
    ASSERT_TRUE(mover) << mover.error();
    EXPECT_EQ(mover->pixels, quillmere::samples::draw_mover_picture().pixels);
    EXPECT_EQ(pixel_at(*mover, 32, 32), fill);
    EXPECT_EQ(pixel_at(*mover, 0, 0), border);
  }

  // The sprite at rest: the first frame saved from the "sprite arrived" title on, before the sample's
  // message window comes over the place where it rests.
  const std::vector<PlayEvent> events = play_events(run.out);
  const std::uint64_t arrived_frame = title_frame(events, "hello: sprite arrived").value_or(0);
  const std::uint64_t at_rest = (arrived_frame + 3) / 4 * 4;
  ASSERT_LT(at_rest, title_frame(events, "hello: done ").value_or(0)) << run.out;
  const auto rest = quillmere::image::decode_png(read_bytes(every / quillmere::play::testing::saved_frame_name(at_rest)));
  ASSERT_TRUE(rest) << rest.error();
  ASSERT_EQ(rest->width, 800u);
  ASSERT_EQ(rest->height, 600u);
  struct Point {
    std::uint32_t x, y;
    const char* what;
  };
  // The background where no sprite stands: a corner, inside the greeting's H, the middle, the far corner,
  // below, where the sprite started, and left of it.
  const Point background[] = {{10, 10, "corner"},  {115, 300, "the H"},  {400, 300, "middle"}, {790, 590, "far corner"},
                              {200, 550, "below"}, {120, 420, "start"}, {50, 450, "left"},     {668, 432, "right of the sprite"}};
  for (const Point& p : background)
    EXPECT_TRUE(pixel_near(*rest, p.x, p.y, pixel_at(*hello, p.x, p.y))) << p.what << " (" << p.x << ", " << p.y << ")";
  EXPECT_TRUE(pixel_near(*rest, 632, 432, fill)) << "the sprite's fill at rest";
  EXPECT_TRUE(pixel_near(*rest, 602, 402, border)) << "the sprite's border at rest";

  // Row 432 of the frames written every fourth frame from the start of the move (the opening film before
  // it has magenta bars of its own): the fill's first column walks from 104 to 604.
  const std::uint64_t moving = title_frame(events, "hello: picture shown, sprite moving").value_or(0);
  std::vector<std::uint32_t> columns;
  for (std::uint64_t frame = (moving + 3) / 4 * 4; frame <= at_rest; frame += 4) {
    const std::string name = quillmere::play::testing::saved_frame_name(frame);
    const auto picture = quillmere::image::decode_png(read_bytes(every / name));
    ASSERT_TRUE(picture) << name;
    for (std::uint32_t x = 0; x < 800; ++x)
      if (pixel_near(*picture, x, 432, fill)) {
        columns.push_back(x);
        break;
      }
  }
  ASSERT_FALSE(columns.empty());
  EXPECT_GE(columns.front(), 104u);
  EXPECT_EQ(columns.back(), 604u);
  // 500 pixels in 1000 ms: 32 pixels in four 16 ms frames, and a frame more.
  constexpr std::uint32_t kMostPerStep = 40;
  std::size_t between = 0;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] > 104 && columns[i] < 604) ++between;
    if (i == 0) continue;
    EXPECT_GE(columns[i], columns[i - 1]) << "step " << i;
    EXPECT_LE(columns[i] - columns[i - 1], kMostPerStep) << "step " << i;
  }
  EXPECT_LE(columns.front(), 104u + kMostPerStep);
  EXPECT_GE(between, 10u);

  // The engine-state document counts the graph's objects: the background, the sprite, the chime's load
  // handle (a generic node) and the two message windows; the wipe's sprite (hidden once the background
  // shows the picture), the snow's particle screen and the layer it draws into (the opening film's
  // generic node went with the film when it was closed); and the pictures' bytes.
  const auto document = nlohmann::json::parse(read_bytes(state), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["media"].value("activeLayers", 0), 8);
  EXPECT_GE(document["engineSpecific"].value("imageBytes", std::uint64_t{0}),
            std::uint64_t{800} * 600 * 4 + std::uint64_t{64} * 64 * 4);
}

TEST(Play, AFolderThatIsNotAGameFailsWithTheBootTextAndIsLeftAlone) {
  const ScratchDir dir("play-not-a-game");
  fs::create_directories(dir / "notes");
  std::ofstream(dir / "notes" / "readme.txt") << "not a game\n";
  std::ofstream(dir / "plain-file") << "x";
  struct Case {
    fs::path game;
    const char* text;
    const char* lack;  // the line after the engine's text
  };
  const Case cases[] = {
      {dir / "notes", "resource not found in archive system.arc: ipl._tp", "no system.arc"},
      {dir / "missing", "host_policy:", "no such folder"},
      {dir / "plain-file", "host_policy:", "not a folder"},
  };
  for (const Case& c : cases) {
    std::vector<fs::path> before;
    if (fs::is_directory(c.game))
      for (const auto& e : fs::recursive_directory_iterator(c.game)) before.push_back(e.path());
    const Finished run = run_play({c.game.string(), "--frames", "5", "--user", (dir / "user").string()});
    EXPECT_EQ(run.status, 1) << c.game;
    EXPECT_NE(run.err.find(std::string("quillmere play: ")), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    const std::string lack = "quillmere play: " + c.game.string() + " is not a game folder: " + c.lack + "\n";
    EXPECT_TRUE(run.err.ends_with(lack)) << run.err;
    std::vector<fs::path> after;
    if (fs::is_directory(c.game))
      for (const auto& e : fs::recursive_directory_iterator(c.game)) after.push_back(e.path());
    std::sort(before.begin(), before.end());
    std::sort(after.begin(), after.end());
    EXPECT_EQ(before, after) << c.game;
    EXPECT_FALSE(fs::exists(dir / "missing"));
  }
}

// Every command's usage asked for goes to standard output with status 0; a wrong call still prints it
// on standard error with status 2.
TEST(Cli, HelpOnStandardOutputAndUsageErrorsOnStandardError) {
  const char* commands[] = {"image", "natives", "text", "scenario", "archive", "files",  "evb",
                            "game",  "runtime", "system", "data",   "tp",      "run",    "play",
                            "vm",    "mpeg",    "render", "capture", "plugin"};
  for (const char* command : commands)
    for (const char* flag : {"--help", "-h"}) {
      Child child({command, flag});
      const int status = child.wait();
      EXPECT_EQ(status, 0) << command << " " << flag;
      EXPECT_NE(child.out().find(std::string("usage: quillmere ") + command), std::string::npos)
          << command << ": " << child.out();
      EXPECT_EQ(child.err(), "") << command;
    }
  const std::vector<std::vector<std::string>> wrong = {
      {"play", kSample, "--frames", "ten"}, {"archive", "shuffle"}, {"run"}, {"tp", "dump"}, {"plugin"}};
  for (const std::vector<std::string>& args : wrong) {
    Child child(args);
    EXPECT_EQ(child.wait(), 2) << args[0];
    EXPECT_NE(child.err().find("usage: quillmere " + args[0]), std::string::npos) << child.err();
    EXPECT_EQ(child.out(), "") << args[0];
  }
}

TEST(Play, AFaultedSessionExitsWithItsLastError) {
  const ScratchDir dir("play-fault");
  // A game whose boot program asks for a global config the engine refuses: a script error that stops
  // the VM and faults the session in the second frame.
  std::ofstream(dir / "ipl.asm") << ".header 16\n"
                                    "    push_string \"faulty: started\"\n"
                                    "    sys1 0x66\n"
                                    "    push_byte 1\n"
                                    "    sys1 0x58\n"
                                    "    sys1 0x5A\n"
                                    "    drop\n"
                                    "    push_byte 13\n"
                                    "    sys1 0x70\n"
                                    "    ret\n";
  const std::string make = std::string(QUILLMERE_MAKE_SAMPLE_GAME) + " '" + dir.path().string() + "' '" +
                           (dir / "game").string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const Finished run = run_play({(dir / "game").string(), "--frames", "50"});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("text=faulty: started"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("end: frames 2, ticks 2, last frame 1, 800x600, faulted"), std::string::npos) << run.out;
  EXPECT_NE(run.err.find("quillmere play: the session failed at frame 2: VM stopped: Error; error: "
                         "無効なサイズ番号 [ 13 ] が指定されました"),
            std::string::npos)
      << run.err;
}

TEST(Play, WrongRequestsFailBeforeAnyFrame) {
  const ScratchDir dir("play-refusals");
  std::ofstream(dir / "bad-input.txt") << "frame 1 key 13\nframe 2 wave\n";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{kSample, "--input", (dir / "bad-input.txt").string()}, 1, "input script line 2: unknown action 'wave'"},
      {{kSample, "--frame-ms", "0"}, 2, "usage: quillmere play"},
      {{kSample, "--frames", "ten"}, 2, "usage: quillmere play"},
      {{kSample, "--png-every", "5"}, 2, "usage: quillmere play"},
      {{"--frames", "5"}, 2, "usage: quillmere play"},
  };
  for (const Case& c : cases) {
    const Finished run = run_play(c.args);
    EXPECT_EQ(run.status, c.status) << c.args.back();
    EXPECT_NE(run.err.find(c.text), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("event"), std::string::npos) << run.out;
  }
}

TEST(Play, ScriptedInputAndAudioRun) {
  const ScratchDir dir("play-input-audio");
  std::ofstream(dir / "input.txt") << "frame 2 click 400 300\nframe 3 key 0x20\n";
  const Finished run = run_play({kSample, "--frames", "10", "--frame-ms", "20", "--input", (dir / "input.txt").string(),
                                 "--wav", (dir / "out.wav").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto wav = read_bytes(dir / "out.wav");
  ASSERT_EQ(wav.size(), 58u + 10u * 960u * 8u) << "960 stereo frames of 48 kHz for each 20 ms frame";
  // The theme starts silent in the first frame and is heard from the second, as its fade-in begins.
  const auto frame_end = wav.begin() + 58 + 960 * 8;
  EXPECT_TRUE(std::all_of(wav.begin() + 58, frame_end, [](std::uint8_t b) { return b == 0; }));
  EXPECT_FALSE(std::all_of(frame_end, frame_end + 960 * 8, [](std::uint8_t b) { return b == 0; }));
}

// Host input reaches the scripts: a game that registers input scope 5 shows in its title, every frame,
// the event bits it saw and whether key 65 is down.
TEST(Play, ScriptedClicksAndKeysReachTheScriptsInTheirFrame) {
  const ScratchDir dir("play-input-bits");
  quillmere::app::fixtures::GameFolderWriter(dir / "game").system_arc(R"(.header 16
.func main
    push_byte 5
    sys1 0x18                   ; Sys80_18_RegisterInputScope
poll:
    push_byte 5
    sys1 0x1A                   ; Sys80_1A_QueryInputEventBits
    push_dword 0x4000
    move_arg 2
    push_byte 65
    sys1 0x11                   ; Sys80_11_QueryKeyDown
    push_dword 0x4004
    move_arg 2
    load_abs 0x80004004
    load_abs 0x80004000
    push_dword 0x4100
    push_string "bits=%d key65=%d"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 1
    sys1 0x58                   ; SetThreadTimer
    sys1 0x5A                   ; WaitTiming: one frame
    drop
    jmp_rel poll
)");
  // The key by its code and by its name reach the script alike, down in frame 20 and up in frame 21; a
  // name the engine has no key for is refused when the script is read, naming its line, and no frame runs.
  const std::vector<std::string> keyed = {
      "event frame=1 text=bits=0 key65=0", "event frame=10 text=bits=1 key65=0", "event frame=11 text=bits=0 key65=0",
      "event frame=20 text=bits=0 key65=1", "event frame=21 text=bits=0 key65=0"};
  struct Case {
    const char* key;
    int status;
    std::vector<std::string> titles;  // the frames where the title changed
    const char* error;
  };
  const Case cases[] = {
      {"65", 0, keyed, ""},
      {"a", 0, keyed, ""},
      {"F5", 1, {}, "quillmere play: input script line 2: unsupported headless input key 'F5'\n"},
  };
  for (const Case& c : cases) {
    std::ofstream(dir / "input.txt") << "frame 10 click 100 100\nframe 20 key " << c.key << "\n";
    const Finished run = run_play({(dir / "game").string(), "--frames", "30", "--input", (dir / "input.txt").string()});
    ASSERT_EQ(run.status, c.status) << c.key << "\n" << run.err;
    EXPECT_EQ(changed_titles(run.out), c.titles) << c.key << "\n" << run.out;
    if (c.status != 0) {
      EXPECT_EQ(run.err, c.error) << c.key;
    }
  }
}

// The game's edit control asks the host for its text at the next step; the input script's text line
// answers that request, the engine cuts the answer to the control's eight characters, and the script
// reads it back into its window title.
TEST(Play, TheEditControlTakesTheScriptedTextAnswer) {
  const ScratchDir dir("play-edit-control");
  quillmere::app::fixtures::GameFolderWriter(dir / "game").system_arc(R"(.header 16
.func main
    push_byte 10                ; x
    push_byte 10                ; y
    push_word 200               ; width
    push_byte 30                ; height
    push_byte 0                 ; font slot
    push_byte 16                ; font size
    push_byte 8                 ; characters kept
    push_byte 1                 ; focus
    usr1 0x20                   ; UserB0_20_CreateEditControl
poll:
    push_dword 0x4000
    usr1 0x27                   ; UserB0_27_GetEditText
    drop
    push_dword 0x4000
    push_dword 0x4100
    push_string "name=[%s]"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 1
    sys1 0x58                   ; SetThreadTimer
    sys1 0x5A                   ; WaitTiming: one frame
    drop
    jmp_rel poll
)");
  std::ofstream(dir / "input.txt") << "frame 1 text Hanako-san and more\n";
  const Finished run = run_play({(dir / "game").string(), "--frames", "10", "--input", (dir / "input.txt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::size_t asked = run.out.find("kind=dialog");
  ASSERT_NE(asked, std::string::npos) << "one text-input request: " << run.out;
  EXPECT_EQ(run.out.find("kind=dialog", asked + 1), std::string::npos) << "and only one: " << run.out;
  EXPECT_NE(run.out.find(R"("texts":["Hanako-san and more"])"), std::string::npos) << run.out;
  const std::vector<std::string> titles = changed_titles(run.out);
  ASSERT_FALSE(titles.empty()) << run.out;
  EXPECT_NE(titles.back().find("text=name=[Hanako-s]"), std::string::npos) << run.out;
}

// An icon menu of the game's own (tools/quillmere/tests/icon_menu.asm): three items in one group that
// takes its keys through its own input scope. The right arrow moves the selection from item 0 to item 1
// and the processor's event poll reads (0x10000004, group 0 item 1, direction 1). Laid out again to read
// its keys through action-map slot 4, whose table the game registered with Graph91_BF, the same key
// goes to the previous item: from item 0 it wraps to item 2 with direction -1.
TEST(Play, ArrowKeysMoveTheSelectionOfAnIconMenu) {
  const ScratchDir dir("play-icon-menu");
  std::ifstream source(std::string(QUILLMERE_SOURCE_DIR) + "/tools/quillmere/tests/icon_menu.asm");
  const std::string program{std::istreambuf_iterator<char>(source), std::istreambuf_iterator<char>()};
  ASSERT_FALSE(program.empty());
  quillmere::app::fixtures::GameFolderWriter(dir / "game").system_arc(program);
  std::ofstream(dir / "input.txt") << "frame 10 key 39\nframe 20 key 39\n";  // VK_RIGHT
  const Finished run = run_play({(dir / "game").string(), "--frames", "30", "--input", (dir / "input.txt").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<std::string> expected = {"event frame=1 text=menu ready",
                                             "event frame=10 text=event 0x10000004 0x1 1",
                                             "event frame=20 text=event 0x10000004 0x2 -1"};
  EXPECT_EQ(changed_titles(run.out), expected) << run.out;
}

// The unattended run's user click: a game shows a message on a window (its thread then waits for the
// player) while a second thread polls the object event of the picture sprite that covers the screen. With
// QUILLMERE_AUTO_USER_CLICK the runtime clicks by itself once the message waits, after its delay and hover
// frames, and the click reaches the poll as an object click; without it nothing ever arrives.
TEST(Play, TheAutomaticUserClickReachesAGameWaitingOnItsMessage) {
  const ScratchDir dir("play-auto-user-click");
  std::ofstream(dir / "ipl.asm") << R"(.header 16
    push_byte 1
    grp1 0x01                   ; Graph90_01_SetSchedulerGate: present frames
    push_word 1
    push_string "sysgrp.arc"
    push_string "hello"
    grp1 0x10                   ; Graph90_10_LoadBitmap
    grp1 0x50                   ; Graph90_50_CreateSpriteObject: 0x80000000
    drop
    push_dword 0x80000000
    push_byte 0
    push_byte 0
    push_word 1
    push_byte 0
    push_byte 0
    push_byte 0
    grp1 0x56                   ; Graph90_56_ConfigureSpriteSingleBitmap at (0, 0)
    push_dword 0x80000000
    push_byte 1
    grp1 0x54                   ; Graph90_54_SetSpriteDrawEnabled
    push_string "system.arc"
    push_string "poller._tp"
    push_word 4096
    push_dword 0x10000
    push_dword 0x10000
    sys1 0x44                   ; Sys80_44_LoadProgramThread
    drop
    push_word 320
    push_word 100
    grp1 0x80                   ; Graph90_80_CreateWindowObject
    push_dword 0x4000
    move_arg 2
    load_abs 0x80004000
    push_string "hello"
    push_byte 0
    push_byte 0
    push_byte 0
    push_byte 0
    grp1 0x90                   ; Graph90_90_StartWindowMessageProcedure: waits for the player
idle:
    push_word 1000
    sys1 0x58
    sys1 0x5A
    drop
    jmp_rel idle
)";
  std::ofstream(dir / "poller.asm") << R"(.header 16
poll:
    push_dword 0x4000
    push_dword 0x80000000
    grp1 0xBF                   ; Graph90_BF_PopIconInputEvent of the sprite, no processor
    drop
    load_abs 0x80004000
    cmp_jmp_imm 0x80, wait, 0   ; no event
    load_abs 0x80004004
    load_abs 0x80004000
    push_dword 0x4100
    push_string "event=%x value=%x"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
wait:
    push_byte 1
    sys1 0x58
    sys1 0x5A
    drop
    jmp_rel poll
)";
  const fs::path game = dir / "game";
  const std::string make = std::string(QUILLMERE_MAKE_SAMPLE_GAME) + " '" + dir.path().string() + "' '" +
                           game.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);

  // The frame of each title the game set.
  const auto events = [&](const ExtraEnv& env) {
    const Finished run = run_play({game.string(), "--frames", "40"}, env);
    EXPECT_EQ(run.status, 0) << run.err;
    std::vector<std::pair<int, std::string>> titles;
    for (const std::string& l : lines_starting(run.out, "event frame=")) {
      if (l.find("kind=title") == std::string::npos) continue;
      titles.emplace_back(std::stoi(l.substr(12)), l.substr(l.find(" text=") + 6));
    }
    return titles;
  };
  EXPECT_TRUE(events({}).empty()) << "no click arrives unless the run clicks by itself";
  const auto at_once = events({{"QUILLMERE_AUTO_USER_CLICK", "1"},
                               {"QUILLMERE_AUTO_USER_CLICK_DELAY_FRAMES", "0"},
                               {"QUILLMERE_AUTO_USER_CLICK_HOVER_FRAMES", "0"}});
  const auto later = events({{"QUILLMERE_AUTO_USER_CLICK", "1"}});
  // One object click on the sprite (its handle 0x80000000 gives the value 0), once.
  ASSERT_EQ(at_once.size(), 1u);
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(at_once[0].second, "event=10000006 value=0");
  EXPECT_EQ(later[0].second, at_once[0].second);
  EXPECT_EQ(later[0].first, at_once[0].first + 8 + 2) << "eight frames of delay and two of hover by default";
}

// SIGKILL at random moments of the sample's saves: MVK.gdb is always a whole file, the old one or the
// new one.
TEST(Play, KilledDuringSavesLeavesTheOldOrTheNewGlobalData) {
  const ScratchDir dir("play-kill");
  const fs::path user = dir / "user";
  // The saves come after the opening film, from frame 128 on.
  ASSERT_EQ(run_play({kSample, "--frames", "186", "--user", user.string()}).status, 0);
  std::uint32_t runs = sample_counters(user / "MVK.gdb").value().first;

  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int after_save = std::uniform_int_distribution<int>(1, 7)(random);
    const int delay_us = std::uniform_int_distribution<int>(0, 40'000)(random);
    Child child({"play", kSample, "--frames", "186", "--user", user.string()});
    const std::string mark = "text=hello: save " + std::to_string(after_save) + " of 8";
    while (auto l = child.line())
      if (l->find(mark) != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    child.kill();
    (void)child.wait();

    const auto counters = sample_counters(user / "MVK.gdb");
    ASSERT_TRUE(counters) << "seed " << seed << " attempt " << attempt << ": " << counters.error();
    const auto [run, save] = *counters;
    ASSERT_TRUE(run == runs || run == runs + 1) << "seed " << seed << ": run " << run << " after " << runs;
    EXPECT_GE(save, 1u);
    EXPECT_LE(save, 8u);
    if (run == runs + 1) {
      EXPECT_GE(save, static_cast<std::uint32_t>(after_save)) << "seed " << seed;
    }
    runs = run;
  }
}

// The sample's message and choice windows as the frames show them (samples/hello/message.asm): the text
// boxes are the windows' valid regions (16 pixels inside each edge) on the logical screen.
namespace sample_windows {
using quillmere::play::testing::ScreenBox;
constexpr ScreenBox kMessageText{56, 446, 743, 553};     // window 0 at (40, 430), 720 x 140
constexpr std::uint32_t kFontSize = 28;
constexpr ScreenBox kFirstItem{56, 316, 323, 343};       // window 1 at (40, 300), 300 x 100: rows of 28
constexpr ScreenBox kSecondItem{56, 344, 323, 371};
constexpr ScreenBox kMessageWindowCorner{40, 430, 47, 437};  // window 0's own margin, never text
// The highlight's two styles (no bracket bitmaps: they alternate every 600 ms).
constexpr quillmere::play::testing::Rgb kHighlightA{0xFF, 0x00, 0x00};
constexpr quillmere::play::testing::Rgb kHighlightB{0xFF, 0xFF, 0x00};
constexpr int kHighlightTolerance = 40;
}  // namespace sample_windows

// The frames of the clicks of an input script: the frames their presses are due in.
std::vector<std::uint64_t> click_frames(const fs::path& script) {
  const auto inputs = quillmere::play::read_input_script(script.string());
  EXPECT_TRUE(inputs) << inputs.error();
  std::vector<std::uint64_t> frames;
  for (const quillmere::play::ScriptedInput& in : inputs.value_or(std::vector<quillmere::play::ScriptedInput>{}))
    if (in.kind == HXMVK_INPUT_POINTER_PRESS) frames.push_back(in.frame);
  return frames;
}

// The sample's message road through the C interface, as a player sees it: a Japanese line appears
// character by character in the message window, waits for a click, and a choice of two items is
// answered by a click on the second. The frames of samples/hello/play.input are fixed; the margins this
// test relies on are checked first and named with their frames when the sample's timing moves.
TEST(Play, TheSampleShowsAMessageWaitsForAClickAndAsksAChoice) {
  using namespace sample_windows;
  using quillmere::play::testing::read_png_file;
  using quillmere::play::testing::saved_frame_name;
  using quillmere::play::testing::text_pixels;
  using quillmere::play::testing::pixels_near;
  const ScratchDir dir("play-message");
  const fs::path script = kSample + "/play.input";
  const std::vector<std::uint64_t> clicks = click_frames(script);
  ASSERT_EQ(clicks.size(), 2u);
  // The run goes on a while after the last click, so the script alone says when the sample's timing moved.
  const std::uint64_t run_frames = clicks.back() + 120;
  const std::string frame_count = std::to_string(run_frames);
  const fs::path frames = dir / "frames";
  const Finished run = run_play({kSample, "--frames", frame_count, "--user", (dir / "user").string(), "--input",
                                 script.string(), "--png-every", "2", frames.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::vector<PlayEvent> events = play_events(run.out);

  // The titles from the summary on, in this order, each click answered within three frames; the screen
  // shake follows the choice.
  std::vector<std::string> titles;
  bool after_summary = false;
  for (const PlayEvent& e : events) {
    if (e.kind != "title") continue;
    after_summary = after_summary || e.text.starts_with("hello: done ");
    if (after_summary) titles.push_back(e.text);
  }
  ASSERT_EQ(titles.size(), 6u) << run.out;
  EXPECT_EQ(std::vector<std::string>(titles.begin() + 1, titles.end()),
            (std::vector<std::string>{"hello: message shown", "hello: message acknowledged", "hello: chose 1",
                                      "hello: shaking", "hello: shaken"}));
  const std::uint64_t shown = title_frame(events, "hello: message shown").value_or(0);
  const std::uint64_t acknowledged = title_frame(events, "hello: message acknowledged").value_or(0);
  const std::uint64_t chosen = title_frame(events, "hello: chose").value_or(0);
  EXPECT_GE(acknowledged, clicks[0]);
  EXPECT_LE(acknowledged, clicks[0] + 3) << "the first click at frame " << clicks[0];
  EXPECT_GE(chosen, clicks[1]);
  EXPECT_LE(chosen, clicks[1] + 3) << "the second click at frame " << clicks[1];
  // No part of the road says it is missing.
  for (const PlayEvent& e : events) {
    if (e.kind != "notice" || e.text.find("not built") == std::string::npos) continue;
    for (const char* part : {"message", "input", "selection"})
      EXPECT_EQ(e.text.find(part), std::string::npos) << "frame " << e.frame << ": " << e.text;
  }

  const quillmere::play::testing::Rgb background = quillmere::samples::kMessageWindowRgb;
  struct Saved {
    std::uint64_t frame;
    quillmere::play::testing::BoxText text;
  };
  // Before the message: the empty window shows its background colour only (earlier frames show the
  // picture behind, where the window is not yet).
  std::size_t empty_windows = 0;
  std::vector<Saved> reveal;  // from the "message shown" frame to the first click
  for (std::uint64_t f = 2; f < clicks[0]; f += 2) {
    const auto frame = read_png_file(frames / saved_frame_name(f));
    ASSERT_TRUE(frame) << frame.error();
    const quillmere::play::testing::BoxText text = text_pixels(*frame, kMessageText, background);
    if (f < shown) {
      if (pixels_near(*frame, kMessageWindowCorner, background, 0) != 64) continue;
      ++empty_windows;
      EXPECT_EQ(text.pixels, 0u) << "frame " << f << " shows text before the message";
    } else {
      reveal.push_back({f, text});
    }
  }
  EXPECT_GE(empty_windows, 3u) << "saved frames with the empty window before frame " << shown;

  // The reveal: the count of text pixels grows in at least five steps, starting in the first two
  // character cells, and is complete well before the first click.
  ASSERT_FALSE(reveal.empty());
  const auto first = std::find_if(reveal.begin(), reveal.end(), [](const Saved& s) { return s.text.pixels > 0; });
  ASSERT_NE(first, reveal.end()) << "no text in the message window before the click at frame " << clicks[0];
  EXPECT_LT(first->text.rightmost, kMessageText.left + 2 * kFontSize) << "frame " << first->frame;
  std::vector<std::size_t> counts;
  for (std::size_t i = 0; i < reveal.size(); ++i) {
    if (i > 0) {
      EXPECT_GE(reveal[i].text.pixels, reveal[i - 1].text.pixels) << "frame " << reveal[i].frame;
    }
    if (counts.empty() || counts.back() != reveal[i].text.pixels) counts.push_back(reveal[i].text.pixels);
  }
  EXPECT_GE(counts.size(), 6u) << "zero and at least five growing counts";
  const std::size_t whole = reveal.back().text.pixels;
  const auto complete =
      std::find_if(reveal.begin(), reveal.end(), [whole](const Saved& s) { return s.text.pixels == whole; });
  constexpr std::uint64_t kClickMargin = 10;  // frames between the end of the reveal and the click
  EXPECT_LE(complete->frame + kClickMargin, clicks[0])
      << "the message is complete at frame " << complete->frame << ", the click comes at frame " << clicks[0];

  // The choice: both items, the highlight on the first only; the message stays on screen. The two
  // highlight styles alternate, and in the second the first item's text is lit as well.
  std::size_t lit_both = 0;
  for (std::uint64_t f = acknowledged + 2 - acknowledged % 2; f < clicks[1]; f += 2) {
    const auto frame = read_png_file(frames / saved_frame_name(f));
    ASSERT_TRUE(frame) << frame.error();
    const auto highlight = [&](ScreenBox row) {
      return pixels_near(*frame, row, kHighlightA, kHighlightTolerance) +
             pixels_near(*frame, row, kHighlightB, kHighlightTolerance);
    };
    EXPECT_GT(highlight(kFirstItem), 0u) << "frame " << f;
    EXPECT_EQ(highlight(kSecondItem), 0u) << "frame " << f;
    EXPECT_GT(text_pixels(*frame, kSecondItem, background).pixels, 0u) << "frame " << f;
    EXPECT_EQ(text_pixels(*frame, kMessageText, background).pixels, whole) << "frame " << f;
    if (text_pixels(*frame, kFirstItem, background).pixels > 0) ++lit_both;
  }
  EXPECT_GT(lit_both, 0u) << "no frame from " << acknowledged << " to the click at " << clicks[1]
                          << " shows the second highlight style (600 ms after the choice starts)";

  // A second run gives the same lines and the same pictures.
  const fs::path again = dir / "again";
  const Finished second = run_play({kSample, "--frames", frame_count, "--user", (dir / "user2").string(), "--input",
                                    script.string(), "--png-every", "2", again.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, run.out);
  for (std::uint64_t f = 2; f <= run_frames; f += 2)
    ASSERT_EQ(read_bytes(again / saved_frame_name(f)), read_bytes(frames / saved_frame_name(f))) << "frame " << f;

  // Without the clicks the message waits: all of it shown at the end, never acknowledged.
  const Finished waiting = run_play(
      {kSample, "--frames", frame_count, "--user", (dir / "user3").string(), "--png", (dir / "last.png").string()});
  ASSERT_EQ(waiting.status, 0) << waiting.err;
  EXPECT_EQ(waiting.out.find("hello: message acknowledged"), std::string::npos) << waiting.out;
  const auto last = read_png_file(dir / "last.png");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(text_pixels(*last, kMessageText, background).pixels, whole);
}

// A dialog whose output buffer is no address stops the thread that asked at the call, with the engine's
// pointer message, as any other call with a bad address does; the host is never asked, so no answer can
// fail the session later. Here a thread the boot program started asks for an input dialog into
// 0x00F00000 while the boot program counts frames in the window title.
TEST(Play, ADialogIntoABadBufferStopsItsThreadAtTheCall) {
  const ScratchDir dir("play-dialog-pointer");
  std::ofstream(dir / "ipl.asm") << R"(.header 16
    push_string "system.arc"
    push_string "asker._tp"
    push_word 4096
    push_dword 0x10000
    push_dword 0x10000
    sys1 0x44                   ; Sys80_44_LoadProgramThread
    drop
frame:
    load_abs 0x80004000
    add_imm 1
    push_dword 0x4000
    move_arg 2
    load_abs 0x80004000
    push_dword 0x4100
    push_string "frame %d"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
    push_byte 1
    sys1 0x58
    sys1 0x5A
    drop
    jmp_rel frame
)";
  std::ofstream(dir / "asker.asm") << R"(.header 16
    push_dword 0x00F00000
    push_string "Title"
    push_string "initial"
    push_byte 5
    usr1 0x84                   ; UserB0_84_ShowInputDialog
    push_string "asker: answered"
    sys1 0x66
    ret
)";
  const fs::path game = dir / "game";
  const std::string make = std::string(QUILLMERE_MAKE_SAMPLE_GAME) + " '" + dir.path().string() + "' '" +
                           game.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  const Finished run = run_play({game.string(), "--frames", "20"});
  EXPECT_EQ(run.out.find("kind=dialog"), std::string::npos) << "the host is never asked: " << run.out;
  EXPECT_EQ(run.out.find("asker: answered"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("event frame=2 kind=notice id=0 value=2001 text=[WARN quillmere_vm] VM instruction failed "
                         "program=system.arc:asker._tp#instance=1 pc=4"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.err.find("VM stopped: Error; error: 無効なポインタ [ $00F00000 ] にアクセスしようとしました"),
            std::string::npos)
      << run.err;
}

}  // namespace
