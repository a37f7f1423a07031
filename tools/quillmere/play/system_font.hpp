#pragma once
// The text font a desktop host hands the engine when none is chosen: the system's Japanese-capable font
// as fontconfig matches it (on Debian, Noto Sans CJK from fonts-noto-cjk).

#include <cstdint>
#include <optional>
#include <string>

namespace quillmere::play {

struct FontChoice {
  std::string path;
  std::int32_t face_index = 0;
};

// The best match for Japanese text that covers Japanese, or nothing (no fontconfig configuration, or no
// installed font covers it).
[[nodiscard]] std::optional<FontChoice> find_system_cjk_font();

}  // namespace quillmere::play
