#include "quillmere-hexaplume/src/status.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "platform/text/utf8.hpp"

namespace quillmere::hexaplume {
namespace {

constexpr std::size_t kLastErrorCharacters = 16384;

struct WordGroup {
  std::array<std::string_view, 5> words;
  std::int32_t code;
};

// Order matters: "unsupported font" is unsupported (-10), "font access denied" is host policy (-5).
constexpr std::array kWordGroups = {
    WordGroup{{"host_policy:", "denied", "roots"}, HXMVK_HOST_POLICY},
    WordGroup{{"unsupported"}, HXMVK_UNSUPPORTED},
    WordGroup{{"font", "glyph"}, HXMVK_FONT_ERROR},
    WordGroup{{"surface", "adapter", "GPU", "GLES", "device lost"}, HXMVK_GPU_ERROR},
    WordGroup{{"audio"}, HXMVK_AUDIO_ERROR},
    WordGroup{{"VM"}, HXMVK_VM_ERROR},
};

std::string& last_error_store() {
  thread_local std::string text;
  return text;
}

}  // namespace

std::int32_t classify_engine_error(std::string_view message) {
  for (const WordGroup& group : kWordGroups)
    for (std::string_view word : group.words)
      if (!word.empty() && message.find(word) != std::string_view::npos) return group.code;
  return HXMVK_ENGINE_ERROR;
}

void set_last_error(std::string_view message) {
  std::string text;
  text.reserve(std::min(message.size(), kLastErrorCharacters * 4));
  std::size_t characters = 0;
  for (std::size_t pos = 0; pos < message.size() && characters < kLastErrorCharacters;) {
    const platform::text::Utf8Char c = platform::text::next_utf8(message, pos);
    // A host reading the text through a strict UTF-8 conversion (JNI's, for one) aborts on a stray byte,
    // and messages may quote the host's or a file's raw bytes: those become U+FFFD.
    if (!c.valid)
      platform::text::append_utf8(text, platform::text::kReplacementCharacter);
    else if (c.code_point != 0)
      text.append(message.substr(pos, c.length));
    if (c.code_point != 0) ++characters;
    pos += c.length;
  }
  last_error_store() = std::move(text);
}

const char* last_error() { return last_error_store().c_str(); }

}  // namespace quillmere::hexaplume
