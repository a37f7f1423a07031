#pragma once
// The game's native runtime profile: which generation of the engine a game was built against, as the
// game folder infers it from the game's own programs. The runtime attaches one record to the root VM
// (and through it to every thread that VM starts); the record is shared and never changes once made.

#include <cstdint>
#include <memory>

namespace quillmere::vm {

struct RuntimeProfile {
  std::uint64_t se_channel_count = 128;     // sound-effect channels the game expects
  std::uint32_t code_area_size = 0x100000;  // VM code-area size, bytes
  std::uint32_t data_area_size = 0x40000;   // VM data-area size, bytes
  // The engine variant: 0 Brenwick, 1 Solvanne, 2 Modern, 3 Legacy, 4 Legacy151, 5 Early, 6 Pre140,
  // 7 Pre122, 8 Mvk100.
  std::uint8_t abi = 0;
  friend bool operator==(const RuntimeProfile&, const RuntimeProfile&) = default;
};

using RuntimeProfileRef = std::shared_ptr<const RuntimeProfile>;

// The built-in default record, one per process (immutable, so sharing it is harmless).
[[nodiscard]] inline const RuntimeProfileRef& default_runtime_profile() {
  static const RuntimeProfileRef kDefault = std::make_shared<const RuntimeProfile>();
  return kDefault;
}

}  // namespace quillmere::vm
