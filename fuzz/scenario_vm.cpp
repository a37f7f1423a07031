// The input is a settings byte (engine variant, text mode, whether the game's function table is open)
// and one compiled scenario script, read into VM memory as the data services read it.

#include <cstring>

#include "fuzz/fuzz_target.hpp"
#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/scenario/scenario_files.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

using namespace quillmere::vm;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  constexpr std::uint32_t kLoad = 0x60000;
  constexpr std::size_t kMemory = 0x100000;
  const auto bytes = quillmere::fuzz::input(data, size);
  if (bytes.empty() || bytes.size() - 1 > kMemory - kLoad) return 0;
  const std::uint8_t settings = bytes[0];
  const auto file = bytes.subspan(1);
  VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(kMemory), {});
  thread.memory_growth_limit = 0x2000000;  // as the VM target: a few whole-memory instructions stay quick
  thread.engine_variant = (settings & 1) ? 2 : 1;
  thread.system81->lock()->text_mode = (settings >> 1) & 3;
  if (settings & 8) {
    (void)Sys80_D0_RecordTableOpen(thread, kFunctionTableHandleOffset, 8);
    quillmere::platform::store_le<std::uint32_t>(thread.memory.data() + kLoadingScriptIndexOffset, 3);
  }
  if (!file.empty()) std::memcpy(thread.memory.data() + kLoad, file.data(), file.size());
  (void)preprocess_loaded_scenario(thread, "fuzz.tcs", kLoad, file);
  return 0;
}
