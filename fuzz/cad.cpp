// The input is a configuration slot file after one flag byte (bit 0: integrity on, bit 1: engine
// variant 8): validated, loaded and its header read through the recording runtime. A refused load
// must leave the config as it was.

#include <cstdlib>
#include <vector>

#include "fuzz/fuzz_target.hpp"
#include "quillmere-vm/src/data/user_data.hpp"
#include "quillmere-vm/src/memory/memory_buffer.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/tests/fake_runtime.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.empty()) return 0;
  static testing::FakeRuntime runtime;
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(0x10000), std::vector<std::uint8_t>(0x100000));
  thread.save_integrity_key = bytes[0] & 1;
  thread.engine_variant = (bytes[0] & 2) ? 8 : 0;
  std::fill_n(thread.memory.span().begin(), 1024, std::uint8_t{0x5C});
  runtime.files["C:/game/MVK0007.cad"] = std::vector<std::uint8_t>(bytes.begin() + 1, bytes.end());

  const std::int32_t validated = validate_config_slot(thread, runtime, 7);
  const auto loaded = load_config_slot(thread, runtime, 7);
  if (!loaded || *loaded != validated || *loaded < 0 || *loaded > 3) std::abort();
  if (*loaded != 0 && !std::all_of(thread.memory.span().begin(), thread.memory.span().begin() + 1024,
                                   [](std::uint8_t b) { return b == 0x5C; }))
    std::abort();
  const auto header = read_config_slot_header(thread, runtime, 7, 0x2000);
  if (!header || *header < 0 || *header > 2) std::abort();
  return 0;
}
