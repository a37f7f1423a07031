#pragma once
// The library's own service set: the game folder through the file policy, the system calls, the graph
// calls with the landscape back end, the GLES renderer, the CPU raster, the sound channels, the fonts, the
// text records, input routing, the effects, the movies, the scenario player and the frame steps
// (`EngineFrameSteps`).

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

// The library's set, its services wired to one another.
[[nodiscard]] RuntimeServices library_services();

}  // namespace quillmere::app
