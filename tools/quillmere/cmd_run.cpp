// quillmere run: a game folder played headless through the engine's C interface, on a virtual clock.
//   quillmere run GAME_DIR [--frames N] [--hz H] [--user DIR] [--frame-png OUT]
// Steps the session N times (default 60) at H steps per second (default 60), printing every host event
// as it is polled, then the engine information record and the diagnostics line; --frame-png writes the
// newest frame. Without --user the saves go to a fresh temporary folder.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-image/src/png.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr, "usage: quillmere run GAME_DIR [--frames N] [--hz H] [--user DIR] [--frame-png OUT]\n");
  return kExitUsage;
}

std::optional<std::uint64_t> positive_number(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value == 0) return std::nullopt;
  return value;
}

struct RunOptions {
  std::string game;
  std::string user;
  std::uint64_t frames = 60;
  std::uint64_t hz = 60;
  std::optional<std::string> frame_png;
};

std::optional<RunOptions> parse(Args args) {
  if (args.empty()) return std::nullopt;
  RunOptions options;
  options.game = std::string(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return std::nullopt;
    const std::string_view name = args[i];
    const std::string_view value = args[++i];
    if (name == "--frames" || name == "--hz") {
      const auto number = positive_number(value);
      if (!number) return std::nullopt;
      (name == "--frames" ? options.frames : options.hz) = *number;
    } else if (name == "--user") {
      options.user = std::string(value);
    } else if (name == "--frame-png") {
      options.frame_png = std::string(value);
    } else {
      return std::nullopt;
    }
  }
  return options;
}

void print_events(SessionHandle* session) {
  std::uint32_t kind = 0;
  std::uint64_t id = 0;
  std::int32_t value = 0;
  std::vector<char> text(4096);
  while (hxmvk_poll_event(session, &kind, &id, &value, text.data(), text.size()) == 1)
    fmt::print("event kind={} id={} value={} text={}\n", kind, id, value, text.data());
}

// The newest frame as a PNG; false when there is none or it cannot be written.
bool write_frame(SessionHandle* session, const std::string& path) {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint64_t token = 0;
  if (hxmvk_copy_frame(session, nullptr, 0, &width, &height, &token) == 0 || width <= 0 || height <= 0) {
    fmt::print(stderr, "quillmere run: no frame was published\n");
    return false;
  }
  image::RgbaImage frame{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), {}};
  frame.pixels.resize(std::size_t{frame.width} * frame.height * 4);
  if (hxmvk_copy_frame(session, frame.pixels.data(), frame.pixels.size(), &width, &height, &token) != 1) return false;
  if (auto written = image::write_rgba_png(frame, path); !written) {
    fmt::print(stderr, "quillmere run: {}\n", written.error().display());
    return false;
  }
  fmt::print("frame {} ({}x{}) written to {}\n", token, width, height, path);
  return true;
}

}  // namespace

int run_run(Args args) {
  // A flag where the game folder goes is no folder: it asks for the usage.
  if (!args.empty() && args[0].starts_with('-')) return usage();
  std::optional<RunOptions> options = parse(args);
  if (!options) return usage();
  std::optional<std::filesystem::path> scratch;
  if (options->user.empty()) {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-run-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) {
      fmt::print(stderr, "quillmere run: no temporary user folder\n");
      return kExitFailure;
    }
    scratch = pattern;
    options->user = pattern;
  }

  const EngineConfig config{options->game.c_str(), options->user.c_str(), nullptr, 0, 0, HXMVK_OPTION_SILENT, 0,
                            nullptr, 0};
  std::uint32_t status = 0;
  SessionHandle* session = hxmvk_create(&config, &status);
  int exit_status = kExitOk;
  if (!session) {
    fmt::print(stderr, "quillmere run: {} (status {})\n", hxmvk_last_error(), static_cast<std::int32_t>(status));
    exit_status = kExitFailure;
  } else {
    const std::uint64_t interval_ns = 1'000'000'000 / options->hz;
    std::uint64_t now = 1'000'000'000;
    print_events(session);
    for (std::uint64_t frame = 0; frame <= options->frames; ++frame, now += interval_ns) {
      if (const std::int32_t stepped = hxmvk_step(session, now); stepped != HXMVK_OK) {
        fmt::print("step {} failed: {} (status {})\n", frame, hxmvk_last_error(), stepped);
        exit_status = kExitFailure;
        break;
      }
      print_events(session);
    }
    hxmvk_barrier(session);  // the last step's outputs are published after its reply
    print_events(session);
    EngineInfo info{};
    hxmvk_info(session, &info);
    fmt::print("info: logical {}x{} ticks {} last frame {} steps {} pending requests {} closing {} faulted {}\n",
               info.logical_width, info.logical_height, info.ticks_run, info.last_frame_id, info.steps_received,
               info.pending_host_requests, info.closing, info.faulted);
    if (auto line = hexaplume::session_diagnostics_text(*session)) fmt::print("diagnostics: {}\n", *line);
    if (options->frame_png && !write_frame(session, *options->frame_png)) exit_status = kExitFailure;
    hxmvk_destroy(session);
  }
  if (scratch) {
    std::error_code ec;
    std::filesystem::remove_all(*scratch, ec);
  }
  return exit_status;
}

}  // namespace quillmere::tools
