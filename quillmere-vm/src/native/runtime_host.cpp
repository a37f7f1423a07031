#include "quillmere-vm/src/native/runtime_host.hpp"

#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::vm {

// A runtime that reports nothing about the sizes loads such a program as any other.
std::optional<script::TpProgram> RuntimeHost::load_program_ex(std::string_view archive, std::string_view file,
                                                              std::span<const VmValue> sizes) {
  (void)sizes;
  return load_program(archive, file);
}

}  // namespace quillmere::vm
