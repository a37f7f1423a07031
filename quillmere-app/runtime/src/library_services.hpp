#pragma once
// The library's own service set: the game folder through the file policy, the system calls, the graph
// calls, the GLES renderer, the frame steps (`EngineFrameSteps`), and a not-built stand-in for every
// subsystem that is not built yet.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

// The game folder through the calling thread's file policy (none in a standalone run): the identifier
// the boot program compares, the runtime profile its programs show, and program files with their loose
// copies and literal recoding (quillmere-app/files/src/game_identity.hpp, native_runtime_profile.hpp).
class GameFolderFiles final : public GameFolderService {
public:
  bool file_policy_installed() override;
  GameIdentity detect_game_id(const archive::ArchiveSet* archives) override;
  vm::RuntimeProfile load_title_program(const archive::ArchiveSet* archives,
                                        std::span<const std::uint8_t> program) override;
  std::expected<std::vector<std::uint8_t>, std::string> read_program_file(const archive::ArchiveSet* archives,
                                                                          std::string_view archive,
                                                                          std::string_view file) override;
};

// The library's set: the game folder's service, the system calls, the graph calls, the text area's font
// service (character substitution), the GLES renderer with the frame build, the frame steps and a not-built stand-in for
// every other subsystem.
[[nodiscard]] RuntimeServices library_services();

}  // namespace quillmere::app
