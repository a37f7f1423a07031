#include "quillmere-vm/src/program_image.hpp"

#include "quillmere-vm/src/vm_panic.hpp"

// The loaded-program type arrives with the program loader in quillmere-script; until it is in the tree
// no Program value can hold a program (only a null one), so the name lookup cannot be reached.
#if __has_include("quillmere-script/src/tp_program.hpp")
#include "quillmere-script/src/tp_program.hpp"
#define QUILLMERE_VM_HAS_TP_PROGRAM 1
#endif

namespace quillmere::vm {

std::optional<std::string_view> program_script_name([[maybe_unused]] const script::TpProgram& program) {
#ifdef QUILLMERE_VM_HAS_TP_PROGRAM
  if (program.script_name) return std::string_view(*program.script_name);
  return std::nullopt;
#else
  throw VmPanic("program_script_name: the loaded-program type (quillmere-script tp_program) is not built yet");
#endif
}

}  // namespace quillmere::vm
