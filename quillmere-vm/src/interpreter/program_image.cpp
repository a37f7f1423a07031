#include "quillmere-vm/src/interpreter/program_image.hpp"

#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::vm {

std::optional<std::string_view> program_script_name(const script::TpProgram& program) {
  if (program.script_name) return std::string_view(*program.script_name);
  return std::nullopt;
}

script::TpProgram clone_program_image(const script::TpProgram& program) {
  // TpProgram's copy shares the code and every decoded table through their reference counts and
  // copies the small per-program fields (name, warnings, module size); that is exactly the image copy.
  return program;
}

}  // namespace quillmere::vm
