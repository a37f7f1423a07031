#include "quillmere-vm/src/program_image.hpp"

#include "quillmere-vm/src/vm_panic.hpp"

namespace quillmere::vm {

// The loaded-program type lives in quillmere-script and has not been built yet; no Program value can
// exist before it is, so these are unreachable until then and say so loudly if ever reached.
std::optional<std::string_view> program_script_name(const script::TpProgram&) {
  throw VmPanic("program_script_name: the loaded-program type (quillmere-script tp_program) is not built yet");
}

}  // namespace quillmere::vm
