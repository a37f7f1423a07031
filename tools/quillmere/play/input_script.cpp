/*
 * Turns script text into a flat, sorted list of timed engine inputs and text answers.
 * read_input_script loads a file of limited size and hands it to parse_input_script, which splits
 * it into lines and words and adds one to three entries for each action. The number helpers accept
 * a word only when all of it is a number. The first bad line rejects the whole script, so a caller
 * never gets part of one.
 */
#include "tools/quillmere/play/input_script.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-app/input/src/scripted_keys.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::play {
namespace {

// The largest frame a script may name: far beyond any run, and N + 1 cannot wrap.
constexpr std::uint64_t kMaxFrame = 1ull << 40;

// The words are views into the line, not copies. The text action depends on this: it finds its
// place in the line from a word's address.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // Trailing blanks leave the start at the end of the line; without this test they would add an
    // empty word, and callers could no longer take front() of a word.
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// from_chars skips no blanks and takes no plus sign, and a number too large for T is an error. The
// end check refuses leftovers, so "12x" is not read as 12.
template <typename T>
std::optional<T> whole_number(std::string_view text, int base = 10) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<float> coordinate(std::string_view text) {
  float value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars also reads "inf" and "nan", which are no position in a picture.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<std::int32_t> key_code(std::string_view text) {
  // from_chars does not accept the 0x prefix even in base 16, so it is cut off first: "0x1B" gives
  // 27, and a bare "0x" gives nothing. The range is left to the caller.
  if (text.starts_with("0x") || text.starts_with("0X")) return whole_number<std::int32_t>(text.substr(2), 16);
  return whole_number<std::int32_t>(text);
}

}  // namespace

std::expected<std::vector<ScriptedInput>, std::string> parse_input_script(std::string_view text) {
  std::vector<ScriptedInput> inputs;
  std::size_t number = 0;
  while (!text.empty()) {
    // A last line without a newline makes find() return npos, which the minimum turns into the end
    // of the text. The next line clamps likewise, since removing more than is there is undefined.
    const std::size_t end = std::min(text.find('\n'), text.size());
    std::string_view line = text.substr(0, end);
    text.remove_prefix(std::min(end + 1, text.size()));
    // Counted before blank and comment lines are skipped, so errors give the line number an editor
    // shows.
    ++number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::vector<std::string_view> w = words_of(line);
    if (w.empty() || w[0].starts_with('#')) continue;
    const auto fail = [&](std::string_view why) {
      return std::unexpected(fmt::format("input script line {}: {}", number, why));
    };
    if (w[0] != "frame" || w.size() < 3)
      return fail("expected 'frame N click X Y' or 'frame N key VK' or 'frame N key NAME'");
    const std::optional<std::uint64_t> frame = whole_number<std::uint64_t>(w[1]);
    if (!frame || *frame == 0 || *frame > kMaxFrame) return fail(fmt::format("bad frame number '{}'", w[1]));
    if (w[2] == "click") {
      if (w.size() != 5) return fail("expected 'frame N click X Y'");
      const std::optional<float> x = coordinate(w[3]);
      const std::optional<float> y = coordinate(w[4]);
      if (!x || !y) return fail("bad click coordinates");
      inputs.push_back({*frame, HXMVK_INPUT_POINTER_MOVE, 0, *x, *y});
      inputs.push_back({*frame, HXMVK_INPUT_POINTER_PRESS, 1, *x, *y});
      // A release in the same frame would leave no step between down and up. "frame 10 click 100
      // 50" gives a move and a press at 10 and the release at 11.
      inputs.push_back({*frame + 1, HXMVK_INPUT_POINTER_RELEASE, 1, *x, *y});
    } else if (w[2] == "key") {
      if (w.size() != 4) return fail("expected 'frame N key VK' or 'frame N key NAME'");
      // A word that starts with a digit is a code ("7" is the code 7, the key "7" is 55); any other a name,
      // which the engine's key-name table turns into its code here, so a name it has no key for stops the
      // run before it starts. Either way the code goes down and up as one stroke.
      std::optional<std::int32_t> code;
      if (const char first = w[3].front(); first < '0' || first > '9') {
        code = app::headless_key_to_vk(w[3]);
        if (!code) return fail(fmt::format("{} '{}'", app::kUnsupportedHeadlessKey, w[3]));
      } else {
        code = key_code(w[3]);
        // The sign is checked here because key_code reads a signed number: "0x-5" comes back as
        // -5.
        if (!code || *code < 0 || *code > 0xFF) return fail(fmt::format("bad virtual-key code '{}'", w[3]));
      }
      inputs.push_back({*frame, HXMVK_INPUT_KEY_DOWN, *code, 0, 0});
      inputs.push_back({*frame + 1, HXMVK_INPUT_KEY_UP, *code, 0, 0});
    } else if (w[2] == "text") {
      // Cut from the line rather than joined from the words, so blanks inside the answer survive.
      // One separator is removed next; a second blank belongs to the answer.
      std::string_view rest = line.substr(static_cast<std::size_t>(w[2].data() - line.data()) + w[2].size());
      if (!rest.empty()) rest.remove_prefix(1);
      // The answer travels to the engine inside a JSON document, which only UTF-8 text can be.
      if (!platform::text::is_valid_utf8(rest)) return fail("the text answer is not valid UTF-8");
      inputs.push_back({*frame, kScriptedTextAnswer, 0, 0, 0, std::string(rest)});
    } else {
      return fail(fmt::format("unknown action '{}'", w[2]));
    }
  }
  // Needed because releases lie one frame ahead of their line. Stability keeps a move before its
  // press, and for clicks written at frames 5 and 6 it puts the first release before the second
  // press.
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const ScriptedInput& a, const ScriptedInput& b) { return a.frame < b.frame; });
  return inputs;
}

std::expected<std::vector<ScriptedInput>, std::string> read_input_script(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fmt::format("cannot read the input script {}", path));
  // Checked before the buffer is allocated, so the file's size cannot demand more memory than the
  // limit.
  if (size > kMaxInputScriptBytes)
    return std::unexpected(fmt::format("the input script {} is larger than {} bytes", path, kMaxInputScriptBytes));
  std::ifstream in(path, std::ios::binary);
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file that shrank after its size was taken reads short and is refused. An empty file passes
  // and gives an empty list.
  if (!in || static_cast<std::size_t>(in.gcount()) != text.size())
    return std::unexpected(fmt::format("cannot read the input script {}", path));
  return parse_input_script(text);
}

}  // namespace quillmere::play
