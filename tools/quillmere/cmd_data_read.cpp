// quillmere data: the VM's file natives from a shell, on the road without a file policy.
//   quillmere data read GAME_DIR FILE [--archive A] [--offset N --length N]
// reads FILE as a script's ranged load does (loose files below the game folder first, then the archive
// A; DSC payloads unpacked, CBG pictures as raw image buffers) and writes the bytes to standard output.
// Without --offset and --length the whole file is read. A status other than 0 is printed and fails.

#include <cstdio>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-vm/src/data/resource_io.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "tools/assembler/src/assembler.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

constexpr std::uint32_t kDestination = 0x100000;

int usage() {
  std::fprintf(stderr, "usage: quillmere data read GAME_DIR FILE [--archive A] [--offset N --length N]\n");
  return kExitUsage;
}

int fail(std::string_view what) {
  fmt::print(stderr, "quillmere data: {}\n", what);
  return kExitFailure;
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
  std::uint32_t value = 0;
  if (text.empty() || text.size() > 10) return std::nullopt;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t next = std::uint64_t{value} * 10 + static_cast<std::uint32_t>(c - '0');
    if (next > 0xFFFFFFFF) return std::nullopt;
    value = static_cast<std::uint32_t>(next);
  }
  return value;
}

}  // namespace

int run_data_read(Args args) {
  if (args.size() < 3 || args[0] != "read") return usage();
  const std::string game(args[1]);
  const std::string file(args[2]);
  std::optional<std::string> archive;
  std::optional<std::uint32_t> offset, length;
  for (std::size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    if (args[i] == "--archive") archive = std::string(args[i + 1]);
    else if (args[i] == "--offset") offset = parse_u32(args[i + 1]);
    else if (args[i] == "--length") length = parse_u32(args[i + 1]);
    else return usage();
    if ((args[i] == "--offset" && !offset) || (args[i] == "--length" && !length)) return usage();
  }
  if (offset.has_value() != length.has_value()) return usage();

  auto archives = archive::open_archive_folder(game, archive::kDefaultArchiveLimits);
  if (!archives) return fail(archives.error().display());
  // A runtime around a program of one "ret": the natives need a thread and the runtime's back ends only.
  auto program = assembler::assemble(".header 16\nret\n");
  if (!program) return fail(program.error().text());
  const app::RuntimeServices services = app::library_services();
  app::VmHost host = app::build_vm_host({"data", *program, *archives, std::filesystem::path(game)}, {}, 0,
                                        vm::default_runtime_profile(), services, vm::process_environment);
  app::EngineRuntime runtime(std::move(host), services);
  vm::VmThread& thread = *runtime.vm_host().root;

  std::uint32_t count = length.value_or(0);
  if (!length) {
    auto size = vm::Sys80_35_FileSize(thread, runtime, archive, file);
    if (!size) return fail(vm::vm_error_display(size.error()));
    if (size->as_int() <= 0) return fail("status 1 (not found, empty or undecodable)");
    count = static_cast<std::uint32_t>(size->as_int());
  }
  auto status = vm::Sys80_31_ReadFileRange(thread, runtime, kDestination, archive, file, offset.value_or(0), count);
  if (!status) return fail(vm::vm_error_display(status.error()));
  if (status->as_int() != 0) return fail(fmt::format("status {}", status->as_int()));
  auto range = vm::resolve_vm_range(thread, kDestination, count);
  if (!range) return fail(vm::vm_error_display(range.error()));
  std::fwrite(thread.memory.data() + range->start, 1, count, stdout);
  return std::fflush(stdout) == 0 ? kExitOk : fail("cannot write the output");
}

}  // namespace quillmere::tools
