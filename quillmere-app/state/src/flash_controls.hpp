#pragma once
// The Flash controls of a runtime: one SWF player per bitmap number drawing off screen, created paused,
// started, advanced every frame and finally captured into its bitmap and discarded
// (quillmere-app/effects/src/flash/flash_controls.hpp). Engine thread only; a player sits behind a lock
// of its own because its GPU side may hand work to other threads.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "platform/swf/swf_player.hpp"
#include "platform/sync/poisonable_mutex.hpp"

namespace quillmere::app {

using SwfPlayerSlot = platform::sync::PoisonableMutex<std::unique_ptr<platform::swf::SwfPlayer>>;

struct FlashControl {
  std::shared_ptr<SwfPlayerSlot> player;  // never null; the player draws into its own target
  std::uint32_t width = 0, height = 0;
  std::string parameter;  // the creation call's fifth argument, kept for the script
  std::uint8_t started = 0;
  std::uint8_t failed = 0;  // a start or tick failed or panicked: never started or advanced again
};

struct FlashControlRegistry {
  // What builds the players; none in the engine build (no SWF player is part of it), so every creation
  // is refused.
  std::shared_ptr<platform::swf::SwfPlayerFactory> factory;
  // The GPU context every control draws with, made by the first creation that needs it and kept.
  std::shared_ptr<platform::swf::SwfGpuContext> gpu;
  std::map<std::int32_t, FlashControl> controls;  // by bitmap number
};

}  // namespace quillmere::app
