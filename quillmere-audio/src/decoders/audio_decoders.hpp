#pragma once
// The audio decoders behind a format probe: RIFF/WAVE (our own reader), Ogg Vorbis (libvorbisfile),
// FLAC (libFLAC) and MPEG audio layers I to III (libmpg123). Each reads an in-memory byte source, either
// whole into stereo float frames or piece by piece as the mixer's streaming decoder. The format is told
// by the bytes, never by a file name. AAC (ADTS or an ISO-BMFF file) is recognised and refused: no
// decoder of ours reads it.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/mixer/mixer.hpp"

namespace quillmere::audio {

using platform::mixer::StereoFrame;
// The bytes a sound is read from, shared with whoever loaded them (a streaming decoder keeps them alive).
using AudioBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

enum class AudioFormat : std::uint8_t { Wave, OggVorbis, Flac, MpegAudio };

inline constexpr std::string_view kUnknownAudioFormat = "unknown audio format";
inline constexpr std::string_view kOggNotVorbis = "Ogg stream is not Vorbis";
inline constexpr std::string_view kAacNotSupported = "AAC audio is not supported";
inline constexpr std::string_view kTooManyChannels = "Only mono and stereo audio is supported";

struct DecodeLimits {
  std::uint64_t max_frames = std::uint64_t{1} << 26;  // a whole-file decode's cap: 512 MiB of frames
  // Frames wanted at most: decoding stops once it has them (the file's own stated length, say), and the
  // rest is neither decoded nor counted against the cap.
  std::uint64_t keep_frames = UINT64_MAX;
};

// A sound decoded whole: mono is copied to both channels. The frames are the caller's to change.
struct DecodedSound {
  std::uint32_t sample_rate = 0;
  std::shared_ptr<std::vector<StereoFrame>> frames;
};

// How far into MPEG audio the first frame may lie: a track cut inside a frame starts with the rest of
// it, which the decoder skips while it looks for a frame header (bytes).
inline constexpr std::size_t kMpegSyncWindow = 65'536;

// The format of `bytes`, by their first bytes: "RIFF"/"WAVE", "OggS" with a Vorbis identification
// packet, "fLaC", an ID3v2 tag, or two consecutive valid MPEG audio frame headers starting within the
// first kMpegSyncWindow bytes (an AAC ADTS header at the start is AAC). Otherwise the reason.
[[nodiscard]] std::expected<AudioFormat, std::string> probe_audio_format(std::span<const std::uint8_t> bytes);

// What a scan of a whole stream found (its exact length and its seek index), kept beside bytes that
// are opened again and again (a movie's sound, at every start, seek and loop) so that only their first
// open scans. Filled by that open; used by one thread at a time (the one that opens).
struct StreamScan {
  bool done = false;
  std::optional<std::uint64_t> frames;
  std::vector<std::int64_t> seek_offsets;  // byte offsets of every `seek_step`-th frame
  std::int64_t seek_step = 0;
};
using SharedStreamScan = std::shared_ptr<StreamScan>;

// A streaming decoder over `bytes` (probed first). `scan`, when given, is filled by a decoder that scans
// (MPEG audio) and spares the scan once filled.
[[nodiscard]] std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_audio_stream(
    AudioBytes bytes, const SharedStreamScan& scan = nullptr);

// The whole sound (probed first), within `limits`.
[[nodiscard]] std::expected<DecodedSound, std::string> decode_audio(AudioBytes bytes, const DecodeLimits& limits = {});

// Reads a decoder to its end, within `limits`.
[[nodiscard]] std::expected<DecodedSound, std::string> decode_whole(platform::mixer::StreamDecoder& decoder,
                                                                  const DecodeLimits& limits);

// The per-format streaming decoders, for the probe's dispatch and the tests.
[[nodiscard]] std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_wave_stream(
    AudioBytes bytes);
[[nodiscard]] std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_vorbis_stream(
    AudioBytes bytes);
[[nodiscard]] std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_flac_stream(
    AudioBytes bytes);
[[nodiscard]] std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_mpeg_audio_stream(
    AudioBytes bytes, const SharedStreamScan& scan = nullptr);

// How many frames one decode() hands out at most.
inline constexpr std::size_t kDecodeChunkFrames = 4096;

}  // namespace quillmere::audio
