#pragma once
// The rates at which the costly native calls are charged to the calling pass (note_native_work).

#include <cstdint>

namespace quillmere::app {

// What the costly native calls cost, in the bytes of work the VM charges one step for every 64 of. Each
// rate is measured (bench/native_work_bench.cpp, one row per rate): a pass's worth of any of them, 2^20
// steps, takes about 50 ms on a desktop core, so a loop of one call holds a host step no longer than a
// loop of plain instructions at the watchdog's pace would.
inline constexpr std::uint64_t kGlyphWorkBytes = 8192;      // one character laid out and drawn
inline constexpr std::uint64_t kGlyphPixelWorkBytes = 4;    // each pixel of the character's size x size square
inline constexpr std::uint64_t kDecodeWorkPerByte = 16;     // each byte of a decoded picture or movie frame
inline constexpr std::uint64_t kSoundStartWorkBytes = std::uint64_t{1} << 20;  // one sound effect started
// Per pixel (or map cell) the call computes, besides the 4 bytes a pixel its result's store charges.
inline constexpr std::uint64_t kSynthesizeWorkPerPixel = 4;  // Graph90 0x19, crossfade or wipe
inline constexpr std::uint64_t kBlurWorkPerPixel = 40;       // Graph90 0x1B
inline constexpr std::uint64_t kScaleWorkPerPixel = 12;      // Graph90 0x1C
inline constexpr std::uint64_t kRotateWorkPerPixel = 8;      // Graph90 0x1D
inline constexpr std::uint64_t kPerspectiveWorkPerPixel = 32;  // Graph90 0xC8
inline constexpr std::uint64_t kHaloWorkPerPixel = 12;         // Graph92 0x1B, each pixel of the halo
inline constexpr std::uint64_t kMapCellWorkBytes = 32;         // Graph91 0x10..0x17, one cell generated
inline constexpr std::uint64_t kParticleTickWorkBytes = 16;    // one particle slot through one simulation tick
// A particle redraw: each pattern pixel blended (or composed) and each source pixel read making a scaled
// copy, each layer pixel cleared (a plain fill), and each particle besides its pixels (its projection,
// sort and pattern look-up) as that many pixels.
inline constexpr std::uint64_t kParticleDrawWorkPerPixel = 8;
inline constexpr std::uint64_t kParticleClearWorkPerPixel = 1;
inline constexpr std::uint64_t kParticleDrawOverheadPixels = 16;

}  // namespace quillmere::app
