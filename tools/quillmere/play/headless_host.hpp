#pragma once
// `quillmere play`: a game folder run headless through the engine's C interface, as the Android host
// runs it, on a virtual clock: every frame advances the clock by the frame length and the engine runs as
// fast as it can. Events are printed one a line, the game's requests get a scripted default answer, and
// frames, audio and the engine-state document are written when asked.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/quillmere/play/engine_library.hpp"

namespace quillmere::play {

struct PlayOptions {
  std::string game;
  std::optional<std::string> user;  // created when missing; without it a temporary folder removed at the end
  std::uint64_t frames = 600;
  std::uint32_t frame_ms = 16;      // 1..100, as the Android host clamps a frame
  std::optional<std::string> png;   // the last frame
  std::uint64_t png_every = 0;      // with png_dir: every K-th frame as DIR/frame-NNNNNN.png
  std::uint64_t png_from = 0;       // and only from this frame on
  std::optional<std::string> png_dir;
  std::optional<std::string> state;  // the engine-state document at the end
  std::optional<std::string> input;  // an input script (input_script.hpp)
  std::optional<std::string> wav;    // the mixed audio, 48000 Hz float stereo
  std::optional<std::string> font;   // the primary text font; default: the system CJK font
  // The device font folders handed to the session; default: the folders of the fonts fontconfig lists.
  std::optional<std::vector<std::string>> font_dirs;
  std::string engine = default_engine_library();
};

// The audio rate the session is created with and the WAV file is written at.
inline constexpr std::uint32_t kSampleRate = 48000;

// The virtual clock of the first step, in nanoseconds (the Android host's own start value).
inline constexpr std::uint64_t kStartClockNs = 1'000'000;

// Runs the game. Events and the run's results go to `out`, failures to `err`; a progress line goes to
// `err` when it is a terminal. Returns 0 when the session ends the run alive (running, or closed by the
// game), 1 when it faulted or something asked for could not be done.
int play(const PlayOptions& options, std::FILE* out, std::FILE* err);

// What `folder` lacks that every game folder has ("no such folder", "not a folder", "no system.arc"),
// or nothing when it has it; said after a failed boot.
[[nodiscard]] std::optional<std::string> game_folder_lack(const std::string& folder);

// One event as `play` prints it: "event frame=F kind=NAME id=I value=V text=TEXT", with control
// characters of the text escaped so the event stays on one line.
[[nodiscard]] std::string event_line(std::uint64_t frame, std::uint32_t kind, std::uint64_t id, std::int32_t value,
                                     std::string_view text);

// The answer `play` gives a dialog request document: the first choice, empty texts (a text-input request
// given `input_text` takes it in its first field); a document it cannot read is declined with
// {"accepted":false}.
[[nodiscard]] std::string default_dialog_answer(std::string_view request_document,
                                                std::optional<std::string_view> input_text = std::nullopt);

}  // namespace quillmere::play
