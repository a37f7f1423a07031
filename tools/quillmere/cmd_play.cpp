// quillmere play: a game folder run headless through libengine_quillmere.so, as the Android host runs it.
//   quillmere play GAME_DIR [--user DIR] [--frames N] [--frame-ms MS] [--png OUT.png] [--png-every K DIR]
//                  [--png-from F] [--state OUT.json] [--input SCRIPT] [--wav OUT.wav] [--font F]
//                  [--font-dir DIR]...

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdio>
#include <optional>
#include <string>

#include "tools/quillmere/commands.hpp"
#include "tools/quillmere/play/headless_host.hpp"

namespace quillmere::tools {
namespace {

int usage() {
  std::fprintf(stderr,
               "usage: quillmere play GAME_DIR [--user DIR] [--frames N] [--frame-ms MS] [--png OUT.png]\n"
               "                      [--png-every K DIR] [--png-from F] [--state OUT.json] [--input SCRIPT]\n"
               "                      [--wav OUT.wav] [--font F] [--font-dir DIR]...\n"
               "\n"
               "Runs N frames (default 600) of MS milliseconds (1..100, default 16) on a virtual clock and\n"
               "prints the session's events. The saves go to --user DIR (created when missing), else to a\n"
               "temporary folder removed at the end. --png writes the last frame, --png-every every K-th\n"
               "frame into DIR (from frame F on with --png-from); --state writes the engine-state document; --input feeds a script of lines\n"
               "'frame N click X Y' and 'frame N key VK'; --wav writes the mixed audio; --font chooses the\n"
               "text font (default: the system CJK font fontconfig finds); --font-dir (repeatable) gives the\n"
               "font folders the engine falls back to per script (default: every folder of a font\n"
               "fontconfig lists).\n");
  return kExitUsage;
}

// Accepts plain decimal digits only and treats both bounds as inclusive. Every failure gives an
// empty result, which parse turns into the usage text.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t low, std::uint64_t high) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing end with the end of the text refuses trailing characters such as "16ms". A value too
  // large for 64 bits arrives as an error code, and a minus sign does not parse for an unsigned
  // type.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < low || value > high)
    return std::nullopt;
  return value;
}

// The options that take one path.
struct PathOption {
  std::string_view name;
  // A pointer to member, so one assignment in parse can serve every row of the table below.
  std::optional<std::string> play::PlayOptions::*field;
};
// A further option with a single path needs only a row here, provided PlayOptions has an optional
// string for it.
constexpr PathOption kPathOptions[] = {
    {"--user", &play::PlayOptions::user},   {"--png", &play::PlayOptions::png},
    {"--state", &play::PlayOptions::state}, {"--input", &play::PlayOptions::input},
    {"--wav", &play::PlayOptions::wav},     {"--font", &play::PlayOptions::font},
};

// Gives a complete set of options or nothing; the caller does not learn which argument was wrong.
// Options are not checked against each other, so --png-from is accepted without --png-every.
std::optional<play::PlayOptions> parse(Args args) {
  // The game folder must come first. A leading option is refused here rather than being taken for
  // a folder name.
  if (args.empty() || args[0].starts_with("--")) return std::nullopt;
  play::PlayOptions o;
  o.game = std::string(args[0]);
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string_view name = args[i];
    const std::size_t values = name == "--png-every" ? 2 : 1;
    // Checks that all values of the option exist before any is read. For "GAME --png-every 5" the
    // size is 3 and i + values is 1 + 2 = 3, so the missing DIR is caught and args[i + 2] below
    // stays in range.
    if (i + values >= args.size()) return std::nullopt;
    const std::string value(args[i + 1]);
    if (name == "--frames") {
      const auto n = number(value, 1, 1ull << 40);
      if (!n) return std::nullopt;
      o.frames = *n;
    } else if (name == "--frame-ms") {
      const auto n = number(value, 1, 100);
      if (!n) return std::nullopt;
      o.frame_ms = static_cast<std::uint32_t>(*n);
    } else if (name == "--font-dir") {
      // The list is created by the first --font-dir, so an absent option stays distinguishable
      // from a given one. Later uses append, while repeating any other option overwrites its
      // earlier value.
      if (!o.font_dirs) o.font_dirs.emplace();
      o.font_dirs->push_back(value);
    } else if (name == "--png-from") {
      const auto n = number(value, 0, 1ull << 40);
      if (!n) return std::nullopt;
      o.png_from = *n;
    } else if (name == "--png-every") {
      const auto n = number(value, 1, 1ull << 40);
      if (!n) return std::nullopt;
      o.png_every = *n;
      o.png_dir = std::string(args[i + 2]);
    } else {
      const auto path = std::find_if(std::begin(kPathOptions), std::end(kPathOptions),
                                     [&](const PathOption& p) { return p.name == name; });
      // An unknown option ends up here, but only if a value follows it; without one the length
      // check above has already refused it.
      if (path == std::end(kPathOptions)) return std::nullopt;
      o.*(path->field) = value;
    }
    // Skips the values just used, and the loop's own increment then moves on to the next option
    // name.
    i += values;
  }
  return o;
}

}  // namespace

int run_play(Args args) {
  const std::optional<play::PlayOptions> options = parse(args);
  if (!options) return usage();
  // The result of play becomes the exit code of the command.
  return play::play(*options, stdout, stderr);
}

}  // namespace quillmere::tools
