// The input is one system program (`._tp`): loaded, then decoded on demand at offsets it names.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-script/src/tp_program.hpp"

using namespace quillmere::script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  (void)tp_code_region(bytes);
  TpProgram program = load_tp_program("fuzz._tp", bytes);
  // Jumps land on offsets the program computes; the last bytes of the input choose a few.
  for (std::size_t i = 0; i + 4 <= std::min<std::size_t>(bytes.size(), 16); i += 4) {
    const std::uint32_t offset = bytes[bytes.size() - 1 - i] | (std::uint32_t{bytes[bytes.size() - 2 - i]} << 8);
    (void)instruction_index_at(program, offset);
  }
  return 0;
}
