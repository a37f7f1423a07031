#pragma once
// The game identifier the boot program compares, and where it came from: a record every area may hold.

#include <string>
#include <string_view>

namespace quillmere::app {

// The identifier used when the boot program names none.
inline constexpr std::string_view kFallbackGameId = "QUILLMERE";
inline constexpr std::string_view kGameIdFromProgram = "system.arc:ipl._tp";
inline constexpr std::string_view kGameIdFallbackSource = "fallback";

struct GameId {
  std::string id;
  std::string source;  // kGameIdFromProgram or kGameIdFallbackSource

  friend bool operator==(const GameId&, const GameId&) = default;
};

}  // namespace quillmere::app
