/*
 * Loads script programs by archive and file name through a bounded cache, and substitutes a
 * one-instruction program when the file cannot be read. `load_program` therefore returns a program
 * even on a read failure; callers can tell the substitute by its warning.
 */
#include "quillmere-app/runtime/src/program_loading.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"

namespace quillmere::app {

script::TpProgram generated_empty_program(std::string name) {
  constexpr std::uint8_t kRet = 0x17;
  script::TpProgram program;
  // The one code byte backs the whole program: the instruction store is built on this slice and
  // the instruction's `raw` is the same slice, so offset 0 and a module size of 1 agree with it.
  program.code = script::make_program_slice({kRet});
  script::TpInstructionData ret;
  ret.offset = 0;
  ret.opcode = script::TpOpcode::make_known(kRet, "ret");
  ret.raw = program.code;
  ret.warning = std::string(kEmptyProgramWarning);
  program.instructions = script::CopyOnWrite(script::TpInstructionStore(program.code));
  program.instructions.write().push_back(ret);
  program.warnings = {std::string(kEmptyProgramWarning)};
  program.module_size = 1;
  program.script_name = std::move(name);
  return program;
}

script::TpProgram load_program(RuntimeState& runtime, GameFolderService& game_folder, std::string_view archive,
                               std::string_view file, std::string_view syscall) {
  std::string key = program_cache_key(archive, file);
  ProgramCache& cache = runtime.program_cache;
  if (const auto hit = cache.programs.find(key); hit != cache.programs.end()) {
    QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_app",
                  ({"archive", std::string(archive)}, {"file", std::string(file)}, {"syscall", std::string(syscall)}),
                  "LoadProgram cache hit");
    return hit->second;  // a copy shares the code, texts and tables
  }

  script::TpProgram program;
  auto bytes = game_folder.read_program_file(runtime.game.archives.get(), archive, file);
  if (bytes) {
    program = script::load_tp_program(key, *bytes);
  } else {
    // The denial is recorded only when a file policy is installed and `report_flag` is set;
    // otherwise the failure shows only in the log.
    if (game_folder.file_policy_installed() && runtime.capabilities.report_flag)
      runtime.capabilities.last_capability_denial = std::string(kEmptyProgramDenial);
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app",
                  ({"archive", std::string(archive)}, {"file", std::string(file)}, {"syscall", std::string(syscall)},
                   {"err", bytes.error()}),
                  "LoadProgram fell back to empty program");
    program = generated_empty_program(key);
  }

  // Only misses get here, so a full cache still serves what it holds, while other programs are
  // read again on each call. The warning is logged once per cache.
  if (cache.programs.size() >= kProgramCacheCap) {
    if (!cache.warned_full) {
      cache.warned_full = true;
      QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app",
                    ({"archive", std::string(archive)}, {"file", std::string(file)},
                     {"cap", std::to_string(kProgramCacheCap)}),
                    "LoadProgram cache is full; further programs are loaded without being kept");
    }
    return program;
  }
  // The empty substitute is kept as well, so after a failed read the same key is answered from the
  // cache without another attempt. The key is moved only here, after its last other use.
  return cache.programs.emplace(std::move(key), std::move(program)).first->second;
}

}  // namespace quillmere::app
