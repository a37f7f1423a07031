#pragma once
// The create-time boot of a session (quillmere-app/runtime/src/engine_boot.hpp) and the session's view
// of the runtime it built: the host step, input, pause, close and renderer go to the runtime's host
// handlers (the frames come from the stand-in renderer until the frame build exists), the host services
// to their handlers over the runtime's records, and every command runs with the runtime's file policy
// and CPU font session installed.

#include <cstdint>
#include <memory>

#include "quillmere-hexaplume/src/session_runtime.hpp"

namespace quillmere::hexaplume {

// The boot with the engine's own services (FreeType fonts, the audio mixer); the failure's display text.
[[nodiscard]] EngineResult<std::unique_ptr<SessionRuntime>> boot_engine_from_create(const BootConfig& config);

}  // namespace quillmere::hexaplume
