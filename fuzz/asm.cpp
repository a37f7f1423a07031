// The input is assembly text (`tp asm`): assembled, and when it assembles, loaded as a program.

#include "fuzz/fuzz_target.hpp"
#include "tools/assembler/src/assembler.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  (void)quillmere::assembler::assemble_program(source, "fuzz._tp");
  return 0;
}
