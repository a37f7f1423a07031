#pragma once
// Renumbering of native calls by engine variant. Games built for different releases of the engine family
// number some calls differently; before dispatch the interpreter passes each call through this function with
// its thread's engine variant and dispatches the pair that comes back, which is the numbering the catalogue
// and the dispatchers use. Applied once per call: its result is never renumbered again.

#include <cstdint>

namespace quillmere::script {

struct NativeCallId {
  std::uint8_t group = 0;
  std::uint16_t number = 0;

  friend constexpr bool operator==(const NativeCallId&, const NativeCallId&) = default;
};

// Pure; pairs no rule names, and every pair of variants other than 4 to 8, come back unchanged.
NativeCallId remap_native_for_variant(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number);

}  // namespace quillmere::script
