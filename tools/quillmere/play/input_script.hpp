#pragma once
// Scripted input for headless runs. One action a line:
//   frame N click X Y    a primary-button click at (X, Y) in frame pixels: move and press before frame
//                        N, release before frame N + 1
//   frame N key VK       a key stroke: down before frame N, up before frame N + 1 (VK decimal or 0x hex)
//   frame N key NAME     the same stroke by the engine's key names ("enter", "esc", "space", "up", "a",
//                        ...), turned into its code when the script is read; a name without a key is
//                        refused then
//   frame N text TEXT    from frame N on, the next text-input request is answered with TEXT (the rest of
//                        the line after one blank, UTF-8; it may be empty) in its first field; text that
//                        is not UTF-8 is refused when the script is read
// Blank lines and lines starting with '#' are skipped. Frames count from 1, the first stepped frame.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::play {

// The kind of a scripted answer to a text-input request: no input call, `text` joins the answers.
inline constexpr std::int32_t kScriptedTextAnswer = -1;

// One call of hxmvk_input, due before the step of `frame`, or a text answer that becomes due then.
struct ScriptedInput {
  std::uint64_t frame = 0;
  std::int32_t kind = 0;  // HXMVK_INPUT_*, or kScriptedTextAnswer
  std::int32_t code = 0;
  float x = 0;
  float y = 0;
  std::string text{};  // the answer of a kScriptedTextAnswer
  friend bool operator==(const ScriptedInput&, const ScriptedInput&) = default;
};

// Input scripts larger than this are refused: no hand-written script comes near it.
inline constexpr std::size_t kMaxInputScriptBytes = 16u << 20;

// The inputs of a script in the order they are due (by frame, then as written). The error names the
// line: "input script line L: ...".
[[nodiscard]] std::expected<std::vector<ScriptedInput>, std::string> parse_input_script(std::string_view text);

// Reads and parses a script file within kMaxInputScriptBytes.
[[nodiscard]] std::expected<std::vector<ScriptedInput>, std::string> read_input_script(const std::string& path);

}  // namespace quillmere::play
