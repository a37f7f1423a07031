#include "quillmere-vm/src/native/user_fallback.hpp"

#include <array>
#include <string_view>

#include "platform/error.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

// One row: the pops, top of the stack first ('v' a value, 't' a value read as text), and whether Int 1
// is pushed afterwards. Several counts are below the catalogue's argument counts of the same calls: the
// values under them stay on the stack, as they did in the engine family.
struct FallbackRow {
  std::uint8_t group;
  std::uint16_t number;
  std::string_view pops;
  bool pushes_one = false;
};

constexpr std::array kFallbackRows = {
    FallbackRow{0xB0, 0x03, "vv"},                  // UserB0_03_SetMainWindowPosition
    FallbackRow{0xB0, 0x05, "v"},                   // UserB0_05_SetCursorIdleTimeout
    FallbackRow{0xB0, 0x80, "t"},                   // UserB0_80_ShowMessage
    FallbackRow{0xB0, 0xC1, "vt", true},            // UserB0_C1_InternFontNameWithOption
    FallbackRow{0xB0, 0xC7, "tv"},                  // UserB0_C7_SetFontAlias
    FallbackRow{0xC0, 0x00, "vv"},                  // UserC0_00_CreateParticleScreen
    FallbackRow{0xC0, 0x01, "v"},                   // UserC0_01_ReleaseParticleScreen
    FallbackRow{0xC0, 0x04, "vv"},                  // UserC0_04_SetParticleScreenEnabled
    FallbackRow{0xC0, 0x05, "vvv"},                 // UserC0_05_ConfigureParticleScreenDisplay
    FallbackRow{0xC0, 0x09, "vv"},                  // UserC0_09_SetParticleAutoUpdate
    FallbackRow{0xC0, 0x0A, "vv"},                  // UserC0_0A_SetParticleCapacity
    FallbackRow{0xC0, 0x0B, "vvvvvvvvvv"},          // UserC0_0B_ConfigureParticleEmitterTransform
    FallbackRow{0xC0, 0x0C, "vv"},                  // UserC0_0C_SetParticleEmissionPercent
    FallbackRow{0xC0, 0x0D, "vv"},                  // UserC0_0D_AdvanceParticleScreen
    FallbackRow{0xC0, 0x0F, "v"},                   // UserC0_0F_ResetParticleScreen
    FallbackRow{0xC0, 0x18, "vv"},                  // UserC0_18_ConfigureParticleAnimationBank
    FallbackRow{0xC0, 0x1F, "v"},                   // UserC0_1F_SetParticleInterpolationMode
    FallbackRow{0xC0, 0x28, "vvvv"},                // UserC0_28_SetParticleStyle1
    FallbackRow{0xC0, 0x29, "vvvvvvvvvvvvvvvv"},    // UserC0_29_ConfigureParticleStyle1
    FallbackRow{0xC0, 0x2D, "vvvvvvvvvvvvvvvvvv"},  // UserC0_2D_ConfigureParticleAdvancedStyle
    FallbackRow{0xC0, 0x41, "v"},                   // UserC0_41_ReleaseRainScreen
};

}  // namespace

std::expected<void, VmError> user_call_fallback(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  for (const FallbackRow& row : kFallbackRows) {
    if (row.group != group || row.number != number) continue;
    for (const char pop : row.pops) {
      const VmValue value = pop_value(thread);
      if (pop == 't') (void)QM_TRY(string_arg_from_value(thread, value));
    }
    if (row.pushes_one) push_int(thread, 1);
    return {};
  }
  return {};
}

}  // namespace quillmere::vm
