/*
 * Keeps SWF players in a registry the caller passes in, at most one control per bitmap number. A
 * creation parses and preloads the movie and leaves it paused; a start sets it playing, ticks then
 * pass it the elapsed time, and a capture takes the control out of the registry and returns its
 * picture. Calls on a player are made under its slot's lock, and exceptions caught on the way
 * become warnings, with a result code where the function returns one. Once a control's `failed` is
 * set, starts and ticks leave its player alone until a new creation replaces the record.
 */
#include "quillmere-app/effects/src/flash/flash_controls.hpp"

#include <memory>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/white_space.hpp"

namespace quillmere::app {

namespace {

namespace swf = platform::swf;

constexpr std::string_view kFlashTarget = "quillmere_app::effects::flash_controls";
constexpr std::string_view kFlashTickTarget = "quillmere_app::graph_flash";

// The cast folds both ends into one comparison: -1 becomes 4294967295 and is rejected like 16384,
// while 0 to 16383 pass.
bool bitmap_out_of_range(std::int32_t bitmap) { return static_cast<std::uint32_t>(bitmap) > 0x3FFF; }

// Steps 3 to 7 of a creation: the GPU context, the movie, the target and the paused player. The error
// is the creation-failed warning's reason.
std::expected<std::shared_ptr<SwfPlayerSlot>, std::string> build_player(FlashControlRegistry& registry,
                                                                        std::uint32_t width, std::uint32_t height,
                                                                        std::string_view path,
                                                                        std::span<const std::uint8_t> swf_bytes) {
  if (!registry.factory) return std::unexpected(std::string("no SWF player is available"));
  // The GPU context is opened by the first creation that needs it and kept in the registry for
  // later ones. A failed open stores nothing, so the next creation tries again.
  if (!registry.gpu) {
    auto opened = swf::SwfGpuContext::open();
    if (!opened) return std::unexpected("no GPU context for SWF players: " + opened.error());
    registry.gpu = std::move(*opened);
  }
  auto movie = registry.factory->parse(swf_bytes, flash_movie_url(path));
  if (!movie) return std::unexpected("the movie does not parse: " + movie.error());
  auto target = swf::SwfRenderTarget::create(registry.gpu, width, height);
  if (!target) return std::unexpected(std::move(target).error());
  auto player = registry.factory->create(std::move(*movie), std::move(*target), swf::SwfViewport{width, height, 1.0});
  if (!player) return std::unexpected("no player for the movie: " + player.error());
  // A successful result can still hold a null player, which the preload below would dereference.
  if (!*player) return std::unexpected(std::string("the factory made no player"));
  auto slot = std::make_shared<SwfPlayerSlot>(std::move(*player));
  std::optional<SwfPlayerSlot::Guard> locked = slot->lock();
  if (!locked) return std::unexpected(std::string("the player's lock is poisoned"));
  if (auto loaded = (**locked)->preload(kFlashPreloadLimit); !loaded)
    return std::unexpected("the movie does not preload: " + loaded.error());
  (**locked)->set_playing(false);
  // Releases the lock before the slot is handed to the caller.
  locked.reset();
  return slot;
}

}  // namespace

// Rethrows the stored exception to find its type, since an exception_ptr can't be inspected
// directly. A null pointer is answered first because rethrowing it is undefined behaviour.
std::string panic_payload_message(const std::exception_ptr& payload) {
  if (!payload) return "non-string panic payload";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception& error) {
    return error.what();
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    // Building a std::string from a null pointer is undefined, so a thrown null takes the fixed
    // text.
    return text != nullptr ? std::string(text) : std::string("non-string panic payload");
  } catch (...) {
    return "non-string panic payload";
  }
}

std::string flash_movie_url(std::string_view path) {
  std::string name(path);
  for (char& c : name)
    if (c == '\\') c = '/';
  if (const std::size_t slash = name.rfind('/'); slash != std::string::npos) name.erase(0, slash + 1);
  if (name.empty()) name = "movie.swf";
  std::string escaped;
  for (char c : name) {
    if (c == ' ')
      escaped += "%20";
    else
      escaped += c;
  }
  return "file:///mvk/" + escaped;
}

std::int32_t create_flash_control(FlashControlRegistry& registry, std::int32_t bitmap, std::int32_t width,
                                  std::int32_t height, std::string_view path, std::string_view parameter,
                                  std::span<const std::uint8_t> swf) {
  // The order of the checks decides the answer: a bad number or size wins over a blank path, and a
  // blank path over empty movie bytes.
  if (bitmap_out_of_range(bitmap) || width < 1 || height < 1) return kFlashBadBitmap;
  if (platform::text::trim_white_space(path).empty()) return kFlashNoControl;
  if (swf.empty()) return kFlashFailed;
  std::expected<std::shared_ptr<SwfPlayerSlot>, std::string> player;
  try {
    player = build_player(registry, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), path, swf);
  } catch (...) {
    QM_WARN(kFlashTarget, "SWF player: Flash control {} creation panicked: {}", bitmap,
            panic_payload_message(std::current_exception()));
    return kFlashFailed;
  }
  if (!player) {
    QM_WARN(kFlashTarget, "SWF player: Flash control {} creation failed: {}", bitmap, player.error());
    return kFlashFailed;
  }
  // Reached only with a complete player, so a failed creation leaves an earlier control of this
  // number in place. On success the whole record is replaced, a failed one included.
  registry.controls.insert_or_assign(
      bitmap, FlashControl{std::move(*player), static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                           std::string(parameter), 0, 0});
  return kFlashDone;
}

// Preloads again before playing, with the same limit as the creation. A poisoned lock, a preload
// error or an exception marks the control failed, and later starts then answer `kFlashFailed`
// without touching the player.
std::int32_t start_flash_control(FlashControlRegistry& registry, std::int32_t bitmap) {
  if (bitmap_out_of_range(bitmap)) return kFlashBadBitmap;
  const auto found = registry.controls.find(bitmap);
  if (found == registry.controls.end()) return kFlashNoControl;
  FlashControl& control = found->second;
  if (control.failed != 0) return kFlashFailed;
  try {
    std::optional<SwfPlayerSlot::Guard> locked = control.player->lock();
    if (!locked) {
      control.failed = 1;
      QM_WARN(kFlashTarget, "SWF player: Flash control {} start failed: the player's lock is poisoned", bitmap);
      return kFlashFailed;
    }
    if (auto loaded = (**locked)->preload(kFlashPreloadLimit); !loaded) {
      control.failed = 1;
      QM_WARN(kFlashTarget, "SWF player: Flash control {} start failed: {}", bitmap, loaded.error());
      return kFlashFailed;
    }
    (**locked)->set_playing(true);
  } catch (...) {
    control.failed = 1;
    QM_WARN(kFlashTarget, "SWF player: Flash control {} start panicked: {}", bitmap,
            panic_payload_message(std::current_exception()));
    return kFlashFailed;
  }
  // Set only after the player accepted the call; ticks skip a control until this is 1.
  control.started = 1;
  return kFlashDone;
}

FlashCapture capture_flash_control(FlashControlRegistry& registry, std::int32_t bitmap) {
  if (bitmap_out_of_range(bitmap)) return {kFlashBadBitmap, std::nullopt};
  // Extracting first makes a capture one-shot: the control leaves the registry even if rendering
  // fails below, and a second capture answers `kFlashNoControl`. A control already marked failed
  // gets that same answer here, unlike in a start.
  auto node = registry.controls.extract(bitmap);
  if (node.empty()) return {kFlashNoControl, std::nullopt};
  const FlashControl control = std::move(node.mapped());
  if (control.failed != 0) return {kFlashNoControl, std::nullopt};
  // Holds either the picture or the reason there is none, so lock, render and size errors share
  // one warning below. A 640x480 control, for instance, accepts only a frame of 640 x 480 x 4 =
  // 1228800 bytes.
  std::expected<swf::SwfFrame, std::string> frame;
  try {
    std::optional<SwfPlayerSlot::Guard> locked = control.player->lock();
    if (!locked)
      frame = std::unexpected(std::string("the player's lock is poisoned"));
    else
      frame = (**locked)->render_and_capture();
  } catch (...) {
    QM_WARN(kFlashTarget, "SWF player: Flash control {} capture panicked: {}", bitmap,
            panic_payload_message(std::current_exception()));
    return {kFlashNoControl, std::nullopt};
  }
  // The frame comes from outside: it must be the control's size and hold every pixel of it.
  if (frame && (frame->width != control.width || frame->height != control.height ||
                frame->rgba.size() != std::size_t{control.width} * control.height * 4))
    frame = std::unexpected(fmt::format("a {}x{} frame of {} bytes for a {}x{} control", frame->width, frame->height,
                                        frame->rgba.size(), control.width, control.height));
  if (!frame) {
    QM_WARN(kFlashTarget, "SWF player: no capture frame for Flash control {}: {}", bitmap, frame.error());
    return {kFlashNoControl, std::nullopt};
  }
  return {kFlashDone, image::RgbaImage{control.width, control.height, std::move(frame->rgba)}};
}

void tick_flash_controls(FlashControlRegistry& registry, std::int64_t elapsed_ms) {
  if (elapsed_ms <= 0) return;
  // The frame's warnings carry the control and the reason as fields, under the frame's own target.
  const auto give_up = [](FlashControl& control, std::int32_t bitmap, std::string_view field, std::string_view what,
                          const std::string& reason) {
    // Marking the control keeps later ticks from retrying it and repeating the warning. It stays
    // in the map, so the loop that calls this can go on iterating.
    control.failed = 1;
    QM_LOG_FIELDS(platform::log::Level::Warn, kFlashTickTarget,
                  ({"bitmap", std::to_string(bitmap)}, {field, reason}), "SWF player: Flash control {} tick {}: {}",
                  bitmap, what, reason);
  };
  for (auto& [bitmap, control] : registry.controls) {
    if (control.started != 1 || control.failed != 0) continue;
    // The try sits inside the loop so that an exception from one player costs only that control
    // its tick and the rest still advance.
    try {
      std::optional<SwfPlayerSlot::Guard> locked = control.player->lock();
      if (!locked) {
        give_up(control, bitmap, "error", "failed", "the player's lock is poisoned");
        continue;
      }
      if (auto ticked = (**locked)->tick(static_cast<double>(elapsed_ms)); !ticked)
        give_up(control, bitmap, "error", "failed", ticked.error());
    } catch (...) {
      give_up(control, bitmap, "panic", "panicked", panic_payload_message(std::current_exception()));
    }
  }
}

}  // namespace quillmere::app
