#include "quillmere-hexaplume/src/status.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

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
  for (const char c : message) {
    if (c == '\0') continue;
    // A character starts at every byte that is not a UTF-8 continuation byte.
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    if (starts_character && characters++ == kLastErrorCharacters) break;
    text.push_back(c);
  }
  last_error_store() = std::move(text);
}

const char* last_error() { return last_error_store().c_str(); }

}  // namespace quillmere::hexaplume
