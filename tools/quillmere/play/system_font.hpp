#pragma once
// The text font a desktop host hands the engine when none is chosen: the system's Japanese-capable font
// as fontconfig matches it (on Debian, Noto Sans CJK from fonts-noto-cjk).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::play {

struct FontChoice {
  std::string path;
  std::int32_t face_index = 0;
};

// The best match for Japanese text that covers Japanese, or nothing (no fontconfig configuration, or no
// installed font covers it).
[[nodiscard]] std::optional<FontChoice> find_system_cjk_font();

// The folders that hold the fonts fontconfig lists, sorted, each once: the device font folders a desktop
// host hands the engine, as the Android host hands its system font folders.
[[nodiscard]] std::vector<std::string> system_font_folders();

}  // namespace quillmere::play
