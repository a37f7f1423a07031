#pragma once
// The diagnostics line: a one-line summary of the engine for logs and quick checks, cheaper and shorter
// than the engine-state document. Built on the engine thread from one gathered input. It carries no path
// but the program label, which is shortened as the document shortens it.

#include <string>
#include <string_view>

#include "quillmere-app/host/src/engine_state_input.hpp"

namespace quillmere::app {

// "stop=... pc=... steps=... time_ms=... screen=WxH surfaces=... textures=... renderer=... pending=...
// program=... vm=... image_bytes=... blob_bytes=... program_cache=... cached_instructions=...
// vm_programs=... vm_instructions=... movies=[...] engine_frames=...", without a line break.
[[nodiscard]] std::string diagnostics_text(const EngineStateInput& input);

// Gathers the input (without the trace) and formats the line. Engine thread only.
[[nodiscard]] std::string diagnostics_text(EngineStateReader& reader);

// `text` between double quotes with backslash, quote and control characters escaped (\\, \", \0, \n,
// \r, \t, others as \u{hex}).
[[nodiscard]] std::string quoted_label(std::string_view text);

}  // namespace quillmere::app
