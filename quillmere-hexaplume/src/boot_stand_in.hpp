#pragma once
// The create-time boot of the game folder, which builds the real engine runtime (with the game-folder
// stand-ins of the subsystems), the session's view of that runtime (the host step, input, pause, close
// and renderer go to the runtime's host handlers; the frames come from the stand-in renderer until the
// frame build exists), and stand-ins for what the session calls in parts not built yet: the host-service
// handlers and the engine-state document, and the process-wide audio output rate. Each is replaced by
// the real thing when its library offers it.

#include <cstdint>
#include <memory>

#include "quillmere-hexaplume/src/session_runtime.hpp"

namespace quillmere::hexaplume {

// The process-wide output rate of the mixer, clamped to 8000..192000 Hz.
void set_output_sample_rate(std::uint32_t rate);
[[nodiscard]] std::uint32_t output_sample_rate();

// Checks that both roots are folders, opens the game folder's archives, reads system.arc:ipl._tp and
// builds the engine runtime around it with the boot-time VM host; keeps the roots; an audio output
// unless silent.
[[nodiscard]] EngineResult<std::unique_ptr<SessionRuntime>> boot_engine_from_create(const BootConfig& config);

}  // namespace quillmere::hexaplume
