#pragma once
// The game's runtime profile: which engine generation its programs were built for and the limits that
// generation had. The engine boot infers it from the game's own programs and hands it to the VM
// (`set_runtime_profile`); every thread of the VM refers to the one record.

#include <cstdint>

namespace quillmere::vm {

struct NativeRuntimeProfile {
  std::uint64_t se_channel_count = 128;  // sound-effect channels
  std::uint32_t code_area_size = 0x100000;  // bytes of a thread's code area
  std::uint32_t data_area_size = 0x40000;   // bytes of a thread's data (stack) area
  std::uint8_t abi = 0;                     // the engine variant, 0..8
  friend bool operator==(const NativeRuntimeProfile&, const NativeRuntimeProfile&) = default;
};

}  // namespace quillmere::vm
