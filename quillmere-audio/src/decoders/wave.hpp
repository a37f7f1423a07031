#pragma once
// Our RIFF/WAVE reader: PCM of 8 (unsigned), 16, 24 and 32 bits, IEEE float of 32 and 64 bits, and
// WAVE_FORMAT_EXTENSIBLE with those subformats; one or two channels. Every chunk size is checked against
// the buffer; chunks of odd size are followed by a pad byte.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"

namespace quillmere::audio {

enum class WaveSample : std::uint8_t { U8, S16, S24, S32, F32, F64 };

struct WaveLayout {
  std::uint16_t channels = 0;     // 1 or 2
  std::uint32_t sample_rate = 0;  // Hz
  WaveSample sample = WaveSample::S16;
  std::uint16_t block_align = 0;  // bytes per frame
  std::size_t data_offset = 0;    // of the first frame
  std::uint64_t frames = 0;       // whole frames in the data chunk
};

// The format and the place of the samples, or what is wrong with the file.
[[nodiscard]] std::expected<WaveLayout, std::string> read_wave_layout(std::span<const std::uint8_t> bytes);

// Converts `out.size()` frames starting at frame `first` (the caller checked the range).
void convert_wave_frames(std::span<const std::uint8_t> bytes, const WaveLayout& layout, std::uint64_t first,
                         std::span<StereoFrame> out);

}  // namespace quillmere::audio
