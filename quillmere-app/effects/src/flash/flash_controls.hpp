#pragma once
// The Flash controls: an SWF movie shown through a player that draws off screen, created paused for a
// bitmap number, started, advanced every frame and finally captured into the bitmap and discarded. The
// player and its GPU side are outside components (platform/swf/); whatever they fail or throw never
// reaches the script as an error: creation and start answer 2, capture 1, with a warning in the log. A
// control whose start or tick failed stays failed and its player is not touched again until capture
// removes it. Statuses: 0 done, 1 no such control (or an empty path, or no frame), 2 creation or start
// failed, 4 a bitmap number above 0x3FFF or a size below 1. Engine thread only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/flash_controls.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

inline constexpr std::int32_t kFlashDone = 0;
inline constexpr std::int32_t kFlashNoControl = 1;
inline constexpr std::int32_t kFlashFailed = 2;
inline constexpr std::int32_t kFlashBadBitmap = 4;
// How much script time a movie's loading may take: a player that needs more fails the creation or the
// start instead of holding the engine thread.
inline constexpr std::chrono::milliseconds kFlashPreloadLimit{10'000};

// The text of a caught exception: its message for a standard exception or a string, else
// "non-string panic payload".
[[nodiscard]] std::string panic_payload_message(const std::exception_ptr& payload);
// "file:///mvk/" and the path's last component ("\" counts as "/"; "movie.swf" when empty) with every
// blank as "%20".
[[nodiscard]] std::string flash_movie_url(std::string_view path);

// Builds the control of bitmap `bitmap` paused on its first frame, replacing any control it had.
[[nodiscard]] std::int32_t create_flash_control(FlashControlRegistry& registry, std::int32_t bitmap,
                                                std::int32_t width, std::int32_t height, std::string_view path,
                                                std::string_view parameter, std::span<const std::uint8_t> swf);
// Preloads the movie and sets it playing.
[[nodiscard]] std::int32_t start_flash_control(FlashControlRegistry& registry, std::int32_t bitmap);
// Removes the control, whatever comes of it, and renders its current frame (status 0 with the picture).
[[nodiscard]] FlashCapture capture_flash_control(FlashControlRegistry& registry, std::int32_t bitmap);
// Advances every started control that has not failed, in ascending bitmap order; nothing for a frame
// without elapsed time.
void tick_flash_controls(FlashControlRegistry& registry, std::int64_t elapsed_ms);

}  // namespace quillmere::app
