// The format probe, by magic only, and the dispatch to the decoder of the format found.

#include <algorithm>
#include <array>
#include <cstring>

#include "platform/bytes/checked.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"

namespace quillmere::audio {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::size_t at, std::string_view magic) {
  return platform::range_fits(at, magic.size(), bytes.size()) && std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

// The first packet of the first Ogg page starts with Vorbis's identification header.
std::expected<AudioFormat, std::string> probe_ogg(std::span<const std::uint8_t> bytes) {
  constexpr std::size_t kPageHeader = 27;
  if (bytes.size() < kPageHeader) return std::unexpected(std::string(kOggNotVorbis));
  const std::size_t segments = bytes[26];
  const std::size_t payload = kPageHeader + segments;
  if (!starts_with(bytes, payload, std::string_view("\x01vorbis", 7))) return std::unexpected(std::string(kOggNotVorbis));
  return AudioFormat::OggVorbis;
}

// The length in bytes of the MPEG audio frame whose header starts at `at`, when that header is valid
// (free-format frames have no length of their own and do not count).
std::optional<std::size_t> mpeg_frame_length(std::span<const std::uint8_t> bytes, std::size_t at) {
  if (!platform::range_fits(at, 4, bytes.size())) return std::nullopt;
  const std::uint8_t b1 = bytes[at + 1], b2 = bytes[at + 2];
  if (bytes[at] != 0xFF || (b1 & 0xE0) != 0xE0) return std::nullopt;
  const unsigned version = (b1 >> 3) & 3;  // 0: 2.5, 1: reserved, 2: 2, 3: 1
  const unsigned layer = (b1 >> 1) & 3;    // 1: III, 2: II, 3: I
  const unsigned bitrate_index = b2 >> 4;
  const unsigned rate_index = (b2 >> 2) & 3;
  const unsigned padding = (b2 >> 1) & 1;
  if (version == 1 || layer == 0 || bitrate_index == 0 || bitrate_index == 15 || rate_index == 3) return std::nullopt;
  static constexpr std::array<std::array<std::uint16_t, 15>, 5> kBitrates{{
      {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},  // 1, I
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},     // 1, II
      {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},      // 1, III
      {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},     // 2 and 2.5, I
      {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},          // 2 and 2.5, II and III
  }};
  static constexpr std::array<std::uint32_t, 3> kRates{44100, 48000, 32000};
  const bool v1 = version == 3;
  const std::size_t table = v1 ? 3 - layer : (layer == 3 ? 3 : 4);
  const std::uint32_t bitrate = kBitrates[table][bitrate_index] * 1000u;
  const std::uint32_t rate = kRates[rate_index] >> (v1 ? 0 : version == 2 ? 1 : 2);
  if (layer == 3) return (12 * bitrate / rate + padding) * 4;
  if (layer == 1 && !v1) return 72 * bitrate / rate + padding;
  return 144 * bitrate / rate + padding;
}

// A valid MPEG audio frame header at `at` followed by another right after its frame.
bool mpeg_frames_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  const auto first = mpeg_frame_length(bytes, at);
  return first && mpeg_frame_length(bytes, at + *first).has_value();
}

bool is_mpeg_audio_from_start(std::span<const std::uint8_t> bytes) {
  return (starts_with(bytes, 0, "ID3") && bytes.size() >= 10) || mpeg_frames_at(bytes, 0);
}

// A track cut inside a frame (a movie's sound whose first packet starts mid-frame): its first two
// frames in a row within the window the decoder resynchronises over.
bool is_mpeg_audio_within_window(std::span<const std::uint8_t> bytes) {
  const std::size_t window = std::min(bytes.size(), kMpegSyncWindow);
  for (std::size_t at = 1; at < window; ++at)
    if (bytes[at] == 0xFF && mpeg_frames_at(bytes, at)) return true;
  return false;
}

bool is_aac(std::span<const std::uint8_t> bytes) {
  const bool adts = bytes.size() >= 2 && bytes[0] == 0xFF && (bytes[1] & 0xF6) == 0xF0;
  return adts || starts_with(bytes, 4, "ftyp");
}

}  // namespace

std::expected<AudioFormat, std::string> probe_audio_format(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, 0, "RIFF") && starts_with(bytes, 8, "WAVE")) return AudioFormat::Wave;
  if (starts_with(bytes, 0, "OggS")) return probe_ogg(bytes);
  if (starts_with(bytes, 0, "fLaC")) return AudioFormat::Flac;
  if (is_mpeg_audio_from_start(bytes)) return AudioFormat::MpegAudio;
  if (is_aac(bytes)) return std::unexpected(std::string(kAacNotSupported));
  if (is_mpeg_audio_within_window(bytes)) return AudioFormat::MpegAudio;
  return std::unexpected(std::string(kUnknownAudioFormat));
}

std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_audio_stream(
    AudioBytes bytes, const SharedStreamScan& scan) {
  if (!bytes) return std::unexpected(std::string(kUnknownAudioFormat));
  auto format = probe_audio_format(*bytes);
  if (!format) return std::unexpected(std::move(format).error());
  switch (*format) {
    case AudioFormat::Wave: return open_wave_stream(std::move(bytes));
    case AudioFormat::OggVorbis: return open_vorbis_stream(std::move(bytes));
    case AudioFormat::Flac: return open_flac_stream(std::move(bytes));
    case AudioFormat::MpegAudio: return open_mpeg_audio_stream(std::move(bytes), scan);
  }
  return std::unexpected(std::string(kUnknownAudioFormat));
}

namespace {
// About 8 MiB of frames, three minutes at 48 kHz.
constexpr std::uint64_t kReservedFramesAtMost = std::uint64_t{1} << 20;
}  // namespace

std::expected<DecodedSound, std::string> decode_whole(platform::mixer::StreamDecoder& decoder,
                                                      const DecodeLimits& limits) {
  DecodedSound sound{decoder.sample_rate(), std::make_shared<std::vector<StereoFrame>>()};
  // A stated length is the file's claim, not its content: a few bytes of header can claim minutes of
  // sound. So only a bounded part of it is reserved at once; longer sounds grow as their frames arrive.
  if (const auto frames = decoder.frame_count(); frames && std::min(*frames, limits.keep_frames) <= limits.max_frames)
    sound.frames->reserve(static_cast<std::size_t>(std::min({*frames, limits.keep_frames, kReservedFramesAtMost})));
  // The frames go straight into the sound's own buffer; one frame past the limit is asked for so that a
  // longer sound is told apart from one of exactly the limit.
  std::vector<StereoFrame>& frames = *sound.frames;
  while (frames.size() < limits.keep_frames) {
    const std::uint64_t kept_room = limits.keep_frames - frames.size();
    const std::uint64_t limit_room = limits.max_frames >= frames.size() ? limits.max_frames - frames.size() + 1 : 1;
    const auto most = static_cast<std::size_t>(std::min({kept_room, limit_room, std::uint64_t{kDecodeChunkFrames}}));
    const std::size_t before = frames.size();
    auto added = decoder.decode_append(frames, most);
    if (!added) return std::unexpected(std::move(added).error());
    if (*added == 0) return sound;
    if (frames.size() > limits.max_frames) {
      frames.resize(before);
      return std::unexpected("the sound is longer than " + std::to_string(limits.max_frames) + " frames");
    }
  }
  return sound;
}

std::expected<DecodedSound, std::string> decode_audio(AudioBytes bytes, const DecodeLimits& limits) {
  auto decoder = open_audio_stream(std::move(bytes));
  if (!decoder) return std::unexpected(std::move(decoder).error());
  return decode_whole(**decoder, limits);
}

}  // namespace quillmere::audio
