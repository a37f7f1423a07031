#pragma once
// The runtime a game folder boots with, as the commands that show or try it build it: the folder's
// archives, the bootstrap program system.arc:ipl._tp and the VM host around it.

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::tools {

struct BootedGame {
  std::shared_ptr<archive::ArchiveSet> archives;
  app::VmHost host;
};

// Fails with the text of the first step that failed.
[[nodiscard]] std::expected<BootedGame, std::string> boot_game_folder(std::string_view dir,
                                                                      const app::RuntimeServices& services);

}  // namespace quillmere::tools
