/*
 * Gathers the non-ASCII strings of one script into the caller's sample. The image is parsed as a
 * compiled script first and listed as bare code second; the string positions in its instructions
 * are then followed back into the image, where a string runs up to its NUL.
 */
#include "quillmere-app/files/src/script_text_sample.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "quillmere-script/src/compiled_script.hpp"

namespace quillmere::app {

void collect_script_text_sample(std::span<const std::uint8_t> image, std::vector<std::uint8_t>& sample) {
  std::optional<script::CompiledScript> script = script::parse_compiled_script(image);
  if (!script) script = script::list_compiled_script(image);
  if (!script) return;

  const std::size_t start = sample.size();
  // With 57,343 bytes held the limit is 65,535; from 57,344 on it is 65,536, so neither branch
  // passes the maximum.
  const std::size_t limit = start < kTextSampleShortBelow ? start + kTextSampleCallBytes : kTextSampleMaxBytes;
  std::unordered_set<std::uint64_t> visited;
  for (const script::ScenarioInstruction& instruction : script->instructions) {
    for (const script::ScriptStringRef& reference : instruction.strings) {
      const std::uint64_t offset = reference.position;
      // Repeats are told by offset, not by content.
      if (!visited.insert(offset).second || offset >= image.size()) continue;
      const std::span<const std::uint8_t> rest = image.subspan(static_cast<std::size_t>(offset));
      const auto* nul = static_cast<const std::uint8_t*>(std::memchr(rest.data(), 0, rest.size()));
      if (!nul) continue;  // runs to the end of the image: not a string the game could show
      const std::span<const std::uint8_t> text = rest.first(static_cast<std::size_t>(nul - rest.data()));
      if (std::ranges::none_of(text, [](std::uint8_t b) { return b >= 0x80; })) continue;
      // Strictly below the limit, which leaves room for the line feed.
      if (sample.size() + text.size() >= limit) continue;
      sample.insert(sample.end(), text.begin(), text.end());
      sample.push_back('\n');
    }
  }
}

}  // namespace quillmere::app
