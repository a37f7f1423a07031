/*
 * Translates a call's group and number for engine variants 4 to 8, with one helper for each group
 * that has rules. A helper matches the number as the game wrote it and returns at the first hit,
 * so one rule's result never feeds another. A call may change group as well as number, and two
 * calls may end on the same pair. No state is kept.
 */
#include "quillmere-script/src/native_remap.hpp"

namespace quillmere::script {
namespace {

constexpr std::uint8_t kSys80 = 0x80;
constexpr std::uint8_t kGraph90 = 0x90;
constexpr std::uint8_t kGraph91 = 0x91;
constexpr std::uint8_t kGraph92 = 0x92;
constexpr std::uint8_t kSoundA0 = 0xA0;
constexpr std::uint8_t kUserC0 = 0xC0;

// The rules overlap by value: 0x1B becomes 0x1A while 0x1A becomes 0x1D. Returning at once keeps
// 0x1B from travelling on to 0x1D.
NativeCallId remap_sys80(std::uint8_t v, std::uint16_t n) {
  if (v >= 5) {
    switch (n) {
      case 0x1A: return {kSys80, 0x1D};
      case 0x1B: return {kSys80, 0x1A};
      case 0x1C: return {kSys80, 0x1F};
      case 0xFC: return {kSys80, 0xFD};
      default: break;
    }
  }
  if (v >= 6) {
    // From variant 6 on, 0x62 and 0x6C trade places; as two separate returns the swap needs no
    // temporary.
    if (n == 0x62) return {kSys80, 0x6C};
    if (n == 0x6C) return {kSys80, 0x62};
  }
  return {kSys80, n};
}

NativeCallId remap_graph90(std::uint8_t v, std::uint16_t n) {
  // Variant 4 must leave before the shared switch: its 0x8C keeps its number in Graph92, where
  // later variants get 0x8E.
  if (v == 4) {
    if (n == 0x8C || n == 0x8D) return {kGraph92, n};
    return {kGraph90, n};
  }
  switch (n) {
    case 0x48: return {kGraph90, 0x4C};
    case 0x55: return {kGraph90, 0x56};
    case 0x56: return {kGraph90, 0x58};
    case 0x8C: return {kGraph92, 0x8E};
    default: break;
  }
  if (v == 6) {
    switch (n) {
      case 0x1A: return {kGraph92, 0x1C};
      case 0x1B: return {kGraph92, 0x1D};
      case 0x1D: return {kGraph92, 0x18};
      case 0x1E: return {kGraph92, 0x19};
      default: break;
    }
  } else if (v >= 7) {
    switch (n) {
      case 0x17: return {kGraph90, 0x16};
      case 0x44: return {kGraph90, 0x4C};
      case 0x1A: return {kGraph92, 0x1C};
      case 0x1B: return {kGraph92, 0x1D};
      case 0x1C: return {kGraph92, 0x18};
      case 0x1D: return {kGraph92, 0x19};
      case 0x1E: return {kGraph92, 0x19};
      default: break;
    }
  }
  return {kGraph90, n};
}

NativeCallId remap_graph91(std::uint8_t v, std::uint16_t n) {
  if (v >= 5 && (n == 0x18 || n == 0x19 || n == 0x1C || n == 0x1D)) return {kGraph92, n};
  return {kGraph91, n};
}

NativeCallId remap_graph92(std::uint8_t v, std::uint16_t n) {
  if (v == 4) {
    switch (n) {
      case 0x1C: return {kGraph92, 0x18};
      case 0x1D: return {kGraph92, 0x19};
      case 0x1E: return {kGraph92, 0x1C};
      default: break;
    }
  }
  return {kGraph92, n};
}

NativeCallId remap_sound_a0(std::uint8_t v, std::uint16_t n) {
  if (v >= 7) {
    if (n == 0x11) return {kSoundA0, 0x14};
    if (n == 0x21) return {kSoundA0, 0x22};
  }
  // Reached by variants 4 to 8, after the two special cases: 0x12 becomes 0x14 and 0x15 becomes
  // 0x17.
  if (n >= 0x12 && n <= 0x15) return {kSoundA0, static_cast<std::uint16_t>(n + 2)};
  return {kSoundA0, n};
}

NativeCallId remap_user_c0(std::uint8_t v, std::uint16_t n) {
  if (v >= 6) {
    switch (n) {
      case 0x10: return {kUserC0, 0x20};
      case 0x14: return {kUserC0, 0x24};
      case 0x15: return {kUserC0, 0x25};
      default: break;
    }
  }
  return {kUserC0, n};
}

}  // namespace

NativeCallId remap_native_for_variant(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  // The helpers test open ranges such as v >= 5, so they rely on this check for the upper limit of
  // 8.
  if (engine_variant < 4 || engine_variant > 8) return {group, number};
  switch (group) {
    case kSys80: return remap_sys80(engine_variant, number);
    case kGraph90: return remap_graph90(engine_variant, number);
    case kGraph91: return remap_graph91(engine_variant, number);
    case kGraph92: return remap_graph92(engine_variant, number);
    case kSoundA0: return remap_sound_a0(engine_variant, number);
    case kUserC0: return remap_user_c0(engine_variant, number);
    default: return {group, number};
  }
}

}  // namespace quillmere::script
