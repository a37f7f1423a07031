#pragma once
// Programs loaded at run time by the LoadProgram system calls. Every program is loaded once per
// runtime and kept in the runtime's cache under "{archive}:{file}" (byte for byte, no case folding), so
// a key resolves the same way for the runtime's life. A program that cannot be read becomes a generated
// program of one `ret`, cached like any other: the script goes on instead of failing.
//
// The cache holds at most kProgramCacheCap entries; past that, programs are still loaded and returned
// but not kept (one WARN per runtime), so scripts that invent names cannot grow memory without bound.
// Engine thread only, inside a native call.

#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::app {

inline constexpr std::string_view kEmptyProgramWarning = "generated empty program after runtime load failure";
inline constexpr std::string_view kEmptyProgramDenial =
    "unsupported or denied host capability: missing TP program; empty-program fallback denied";

// The program named by (archive, file): a new instance sharing the cached program's immutable parts.
// `syscall` ("LoadProgram" or "LoadProgramEx") only names the caller in log events. Never fails.
[[nodiscard]] script::TpProgram load_program(RuntimeState& runtime, GameFolderService& game_folder,
                                             std::string_view archive, std::string_view file,
                                             std::string_view syscall);

// The program of one `ret` (0x17) named `name`, carrying kEmptyProgramWarning.
[[nodiscard]] script::TpProgram generated_empty_program(std::string name);

}  // namespace quillmere::app
