/*
 * Boots a game folder in three dependent steps: the archive set is opened, the bootstrap program
 * is read out of it, and the VM host is built from both. Each step returns early on error, so a
 * BootedGame exists only when all three succeeded.
 */
#include "tools/quillmere/game_boot.hpp"

#include <filesystem>

#include <fmt/format.h>

namespace quillmere::tools {

std::expected<BootedGame, std::string> boot_game_folder(std::string_view dir, const app::RuntimeServices& services) {
  const std::filesystem::path root(dir);
  auto archives = archive::open_archive_folder(root, archive::kDefaultArchiveLimits);
  if (!archives) return std::unexpected(archives.error().display());
  auto program = services.game_folder->read_program_file(archives->get(), "system.arc", "ipl._tp");
  if (!program) return std::unexpected(fmt::format("no bootstrap program: {}", program.error()));
  auto host = app::build_vm_host_at_boot({{}, *program, *archives, root}, {}, services, vm::process_environment);
  if (!host) return std::unexpected(host.error());
  // The archive set is moved only now, because the host build above still uses it.
  return BootedGame{std::move(*archives), std::move(*host)};
}

}  // namespace quillmere::tools
