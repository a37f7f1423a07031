#pragma once
// The rates at which the costly native calls are charged to the calling pass (note_native_work).

#include <cstdint>

namespace quillmere::app {

// What the costly native calls cost, in the bytes of work the VM charges one step for every 64 of. A pass
// holds 2^26 of them (2^20 steps), and every rate is set so that a pass's worth of any kind of work takes
// about 48 ms on a desktop core, 0.7 ns a work byte: a loop of one call holds a host step about as long
// as a loop of any other, and no such step passes 100 ms. Each rate is measured by its row of
// bench/native_work_bench.cpp (the default -O2 build, one core, medians of three runs of ten steps), at
// the worst realistic case of its call (the dearest content, uncached glyphs, the screen's 1280 x 720 and
// the largest bitmaps allowed); the comment beside it gives what was measured, per unit.

// Text draws, per character: an uncached glyph (a new character, size or colour) laid out, rasterised and
// drawn costs 12.6 us besides its pixels, and 2.2 ns each pixel of its size x size square (size 24 13.8 us
// a character, size 200, the largest, 102 us). A cached glyph costs a tenth of that.
inline constexpr std::uint64_t kGlyphWorkBytes = 20480;
inline constexpr std::uint64_t kGlyphPixelWorkBytes = 4;
// Each byte of a decoded picture or movie frame: 7.5 ns a byte of a PNG, 7.3 ns of a TF_Movie frame of
// noise at 1280 x 720, 2.1 ns of a photo-like CBG.
inline constexpr std::uint64_t kDecodeWorkPerByte = 12;
// A sound effect started: decoded whole on the engine thread when it is short enough to be kept in memory
// (audio::start_decode_size), so it is charged a fixed part and each frame it decodes by its decoder. The
// start of a tenth of a second of WAVE costs 9 us with its frames; a frame of Ogg Vorbis (10 s of noise at
// 44.1 kHz stereo) 56 ns, of a BW file's 4-bit ADPCM 12 ns (its RIFF/WAVE image made, then converted),
// of 16-bit stereo WAVE 3.1-3.4 ns, whose loop's worst step runs to twice its mean (a start's frames are
// fresh memory, and the sounds it replaces are freed as the mixer lets them go). A streamed sound decodes
// nothing at its start.
inline constexpr std::uint64_t kSoundStartWorkBytes = 8192;
inline constexpr std::uint64_t kSoundCodedFrameWorkBytes = 96;
inline constexpr std::uint64_t kSoundLegacyFrameWorkBytes = 18;
inline constexpr std::uint64_t kSoundWaveFrameWorkBytes = 8;
// Each byte of the effect-map cells a create of a format-4 or format-6 bitmap clears beside its pixels: a
// create's fresh memory costs 0.86 ns a byte (its pages faulted in and cleared; a loop of 1024 x 1024
// creates, pixels and cells), more than the 4 a pixel the store charges for the pixels, so the cells are
// charged for that shortfall as well: a loop of 1024 x 1024 creates of format 4 / 6 holds a step 41-51 /
// 33-48 ms.
inline constexpr std::uint64_t kEffectMapCellWorkPerByte = 2;
// Per pixel (or map cell) the call computes, besides the 4 bytes a pixel its result's store charges
// (2.8 ns, more than some of the transforms cost whole).
// Graph90 0x19, crossfade or wipe: 0.82 ns a pixel at 1280 x 720, 0.95 ns at 1024 x 1024, 1.5 ns at 8192 x 8192.
inline constexpr std::uint64_t kSynthesizeWorkPerPixel = 0;
// Graph90 0x1A, two displacement maps read bilinearly: 23-24 ns a pixel at 1280 x 720.
inline constexpr std::uint64_t kCompositeWorkPerPixel = 36;
// Graph90 0x1B: the widest blur (256) 5.0 ns a pixel at 1280 x 720 and 1.9 ns at 8192 x 8192; a blur of 8
// 1.75 ns.
inline constexpr std::uint64_t kBlurWorkPerPixel = 4;
// Graph90 0x1C: 1.5 ns a pixel at 1280 x 720, 1.75 ns at 8192 x 8192.
inline constexpr std::uint64_t kScaleWorkPerPixel = 0;
// Graph90 0x1D: 1.5 ns a pixel at 1280 x 720, 3.0 ns at 1024 x 1024 and at 8192 x 8192.
inline constexpr std::uint64_t kRotateWorkPerPixel = 1;
// Graph90 0xC8, drawn in place: 5.3 ns a pixel at 1280 x 720 and at 8192 x 8192, 8 bytes with the store's 4.
inline constexpr std::uint64_t kPerspectiveWorkPerPixel = 4;
// Graph92 0x1B, each pixel of the halo: a loop of halos over 256 x 256 holds its step 54-68 ms.
inline constexpr std::uint64_t kHaloWorkPerPixel = 12;
// Graph91 0x10..0x17, one cell of the generated map (no store charge: the maps are not pictures), each
// pattern by its own cost a cell at 1280 x 720: 2.4, 4.7, 26, 46, 7.5, 12 (17-22 with a radius of 600
// over 1024 x 1024), 1.3 and 23 ns.
inline constexpr std::uint64_t kMapCellWorkBytes[8] = {4, 7, 37, 65, 11, 32, 2, 33};
[[nodiscard]] constexpr std::uint64_t map_cell_work_bytes(std::uint16_t number) {
  return number >= 0x10 && number <= 0x17 ? kMapCellWorkBytes[number - 0x10] : kMapCellWorkBytes[3];
}
// One particle slot through one simulation tick: a pass of pre-runs holds its step 36 ms on a screen of
// 4,096 particles (its redraws included), 10-21 ms on an empty screen.
inline constexpr std::uint64_t kParticleTickWorkBytes = 16;
// A particle redraw: each pattern pixel blended (or composed) and each source pixel read making a scaled
// copy, each layer pixel cleared (a plain fill), and each particle besides its pixels (its projection,
// sort and pattern look-up) as that many pixels.
inline constexpr std::uint64_t kParticleDrawWorkPerPixel = 8;
inline constexpr std::uint64_t kParticleClearWorkPerPixel = 1;
inline constexpr std::uint64_t kParticleDrawOverheadPixels = 16;
// Every redraw a call asks for, besides its particles and pixels: the particle store lent out, the redraw
// planned and its layer pictures asked of the image budget, which may refuse them. A loop of frame-table
// calls (UserC0 0x06) on an empty 4096 x 4096 screen of 16 layers, whose redraw the budget refuses,
// costs 1.6 us a call with nothing else charged to it.
inline constexpr std::uint64_t kParticleRedrawWorkBytes = 4096;

}  // namespace quillmere::app
