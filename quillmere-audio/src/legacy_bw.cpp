#include "quillmere-audio/src/legacy_bw.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string_view>

#include "platform/bytes/checked.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"

namespace quillmere::audio {
namespace {

using platform::load_le;
using platform::range_fits;
using platform::store_le;
using Bytes = std::span<const std::uint8_t>;

constexpr std::string_view kOggMagic = "OggS";
constexpr std::string_view kRiffMagic = "RIFF";
constexpr std::string_view kBwTag = "bw  ";
constexpr std::uint32_t kFirstLegacyOther = 3;  // codec modes from here on are not legacy codecs
// The largest Ogg page: the 27-byte header, 255 lacing values and 255 segments of 255 bytes.
constexpr std::size_t kMaxOggPage = 27 + 255 + 255 * 255;
constexpr std::size_t kOggPageHeader = 27;

bool has_tag(Bytes bytes, std::uint64_t at, std::string_view tag) {
  return range_fits(at, tag.size(), bytes.size()) && std::memcmp(bytes.data() + at, tag.data(), tag.size()) == 0;
}

std::uint32_t u32_at(Bytes bytes, std::size_t at) { return load_le<std::uint32_t>(bytes.data() + at); }

// The four bytes at the header size: the wrapped file's magic, when they lie inside the bytes.
enum class PayloadTag : std::uint8_t { Ogg, Riff, Other };
PayloadTag payload_tag(Bytes bytes, const BwSoundHeader& header) {
  if (has_tag(bytes, header.header_size, kOggMagic)) return PayloadTag::Ogg;
  if (has_tag(bytes, header.header_size, kRiffMagic)) return PayloadTag::Riff;
  return PayloadTag::Other;
}

bool is_legacy_mode(const BwSoundHeader& header) { return header.codec_mode < kFirstLegacyOther; }

// An MP4 file ("ftyp" box first) or an ADTS stream at `at`: AAC, which no decoder here reads.
bool aac_at(Bytes bytes, std::uint64_t at) {
  if (at >= bytes.size()) return false;
  const Bytes rest = bytes.subspan(static_cast<std::size_t>(at));
  const bool adts = rest.size() >= 2 && rest[0] == 0xFF && (rest[1] & 0xF6) == 0xF0;
  return adts || has_tag(rest, 4, "ftyp");
}

// A BW header in front of AAC, wherever the header says its payload is: read as legacy data it would
// play as noise, so it is refused by name.
bool wraps_aac(Bytes bytes, const BwSoundHeader& header) {
  return aac_at(bytes, header.header_size) || aac_at(bytes, kBwHeaderBytes);
}

// The granule of the last page when it is the first page's stream; the page must end exactly at the end.
std::optional<std::uint64_t> ogg_frame_count(Bytes bytes) {
  constexpr std::size_t kSerialAt = 14;
  constexpr std::size_t kGranuleAt = 6;
  constexpr std::size_t kVersionAt = 4;
  constexpr std::size_t kSegmentsAt = 26;
  if (bytes.size() < kSerialAt + 4) return std::nullopt;
  if (bytes.size() < kOggPageHeader) return std::nullopt;
  const std::size_t lowest = bytes.size() > kMaxOggPage ? bytes.size() - kMaxOggPage : 0;
  for (std::size_t p = bytes.size() - kOggPageHeader + 1; p-- > lowest;) {
    if (!has_tag(bytes, p, kOggMagic)) continue;
    const std::size_t remaining = bytes.size() - p;
    const std::size_t segments = bytes[p + kSegmentsAt];
    if (kOggPageHeader + segments > remaining) continue;
    std::size_t body = 0;
    for (std::size_t i = 0; i < segments; ++i) body += bytes[p + kOggPageHeader + i];
    if (kOggPageHeader + segments + body != remaining || bytes[p + kVersionAt] != 0) continue;
    if (u32_at(bytes, p + kSerialAt) != u32_at(bytes, kSerialAt)) return std::nullopt;
    const auto granule = load_le<std::int64_t>(bytes.data() + p + kGranuleAt);
    // -1 means no packet ends on the page; any other negative value is no length either.
    if (granule < 0) return std::nullopt;
    return static_cast<std::uint64_t>(granule);
  }
  return std::nullopt;
}

std::unexpected<std::string> load_failed(const std::string& reason) {
  return std::unexpected("load audio bytes failed: " + reason);
}

// --- The legacy codecs ---

constexpr std::size_t kLegacyDataAt = kBwHeaderBytes;
constexpr std::int32_t kInitialStep = 127;
constexpr std::int32_t kMaxStep = 0x6000;
constexpr std::size_t kWaveHeaderBytes = 44;

std::int16_t clamp_sample(std::int64_t predictor) {
  return static_cast<std::int16_t>(std::clamp<std::int64_t>(predictor, -32768, 32767));
}

std::int32_t clamp_step(std::int64_t step) { return static_cast<std::int32_t>(std::clamp<std::int64_t>(step, kInitialStep, kMaxStep)); }

// A 16-bit PCM RIFF/WAVE image of `count` samples, its samples still to be written at offset 44.
std::expected<std::vector<std::uint8_t>, std::string> wave_image(const BwSoundHeader& header, std::uint64_t count) {
  const std::uint64_t data_bytes = 2 * count;
  if (data_bytes > std::numeric_limits<std::uint32_t>::max() - (kWaveHeaderBytes - 8))
    return load_failed("MVK 1.00 sound of " + std::to_string(count) + " samples does not fit a RIFF/WAVE file");
  std::vector<std::uint8_t> image(kWaveHeaderBytes + static_cast<std::size_t>(data_bytes));
  const auto channels = static_cast<std::uint16_t>(header.channels);
  std::uint8_t* p = image.data();
  std::memcpy(p, "RIFF", 4);
  store_le<std::uint32_t>(p + 4, static_cast<std::uint32_t>(data_bytes + 36));
  std::memcpy(p + 8, "WAVEfmt ", 8);
  store_le<std::uint32_t>(p + 16, 16);
  store_le<std::uint16_t>(p + 20, 1);  // PCM
  store_le<std::uint16_t>(p + 22, channels);
  store_le<std::uint32_t>(p + 24, header.sample_rate);
  // The byte rate is a 32-bit field whatever the rate; the readers take the rate from its own field.
  store_le<std::uint32_t>(p + 28, static_cast<std::uint32_t>(std::uint64_t{header.sample_rate} * channels * 2));
  store_le<std::uint16_t>(p + 32, static_cast<std::uint16_t>(channels * 2));
  store_le<std::uint16_t>(p + 34, 16);
  std::memcpy(p + 36, "data", 4);
  store_le<std::uint32_t>(p + 40, static_cast<std::uint32_t>(data_bytes));
  return image;
}

// Refuses a file that would decode to more than the cap; the message names what the header declares.
std::expected<void, std::string> check_output(std::uint64_t count, std::uint64_t declared, const LegacyBwLimits& limits) {
  if (count <= limits.max_samples) return {};
  return load_failed("MVK 1.00 sound declares " + std::to_string(declared) + " samples, more than the " +
                     std::to_string(limits.max_samples) + " allowed");
}

// Mode 0: one nibble a sample, the low nibble first; channels interleave sample by sample.
std::expected<std::vector<std::uint8_t>, std::string> decode_adpcm(Bytes data, const BwSoundHeader& header,
                                                                  std::uint64_t total, const LegacyBwLimits& limits) {
  static constexpr std::array<std::int32_t, 8> kStepScale{57, 57, 57, 57, 77, 102, 128, 153};
  const std::uint64_t count = std::min<std::uint64_t>(2 * std::uint64_t{data.size()}, total);
  if (auto fits = check_output(count, total, limits); !fits) return std::unexpected(std::move(fits).error());
  auto image = wave_image(header, count);
  if (!image) return image;
  // The predictor is never clamped, only the sample: 64 bits keep a long run of one sign from overflowing.
  std::array<std::int64_t, 2> predictor{0, 0};
  std::array<std::int32_t, 2> step{kInitialStep, kInitialStep};
  const unsigned channel_mask = header.channels == 2 ? 1 : 0;
  std::uint8_t* out = image->data() + kWaveHeaderBytes;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint8_t byte = data[static_cast<std::size_t>(i / 2)];
    const unsigned nibble = (i & 1) ? byte >> 4 : byte & 0x0F;
    const unsigned c = nibble & 7;
    const unsigned ch = static_cast<unsigned>(i) & channel_mask;
    const std::int64_t delta = (static_cast<std::int64_t>(2 * c + 1) * step[ch]) >> 3;
    predictor[ch] += nibble < 8 ? delta : -delta;
    step[ch] = clamp_step((static_cast<std::int64_t>(step[ch]) * kStepScale[c]) >> 6);
    store_le<std::int16_t>(out + 2 * i, clamp_sample(predictor[ch]));
  }
  return image;
}

// Mode 1: the samples as they are.
std::expected<std::vector<std::uint8_t>, std::string> copy_pcm(Bytes data, const BwSoundHeader& header,
                                                              std::uint64_t total, const LegacyBwLimits& limits) {
  const std::uint64_t count = std::min<std::uint64_t>(total, data.size() / 2);
  if (auto fits = check_output(count, total, limits); !fits) return std::unexpected(std::move(fits).error());
  auto image = wave_image(header, count);
  if (!image) return image;
  if (count > 0) std::memcpy(image->data() + kWaveHeaderBytes, data.data(), static_cast<std::size_t>(2 * count));
  return image;
}

// Mode 2: a binary code tree of 255 inner nodes (256..510) whose leaves are ADPCM codes, read from a bit
// stream most significant bit first.
std::expected<std::vector<std::uint8_t>, std::string> decode_code_tree(Bytes file, std::size_t end,
                                                                      const BwSoundHeader& header,
                                                                      std::uint64_t total,
                                                                      const LegacyBwLimits& limits) {
  constexpr std::size_t kRootAt = 72;
  constexpr std::size_t kNodesAt = 76;
  constexpr std::size_t kBitsAt = kNodesAt + 255 * 4;
  constexpr std::int64_t kFirstNode = 256;
  constexpr std::int64_t kLastNode = 510;
  if (end < kBitsAt) return load_failed("MVK 1.00 sound payload is " + std::to_string(end - kLegacyDataAt) +
                                              " bytes, shorter than its code tree");
  // Unlike the other modes its output is not bounded by the data, so the declared count itself is capped.
  if (auto fits = check_output(total, total, limits); !fits) return std::unexpected(std::move(fits).error());
  const auto root = static_cast<std::int32_t>(u32_at(file, kRootAt));
  const auto child = [&](std::int64_t node, unsigned bit) {
    return static_cast<std::int64_t>(load_le<std::int16_t>(file.data() + kNodesAt + 4 * (node - kFirstNode) + 2 * bit));
  };
  const std::uint64_t bit_count = std::uint64_t{end - kBitsAt} * 8;
  const unsigned v = ((std::uint64_t{header.tree_shift} + 1) >> 1) & 31;
  const std::uint64_t k = std::uint64_t{1} << v;
  const unsigned channel_mask = header.channels == 2 ? 1 : 0;
  // A leaf root reads no bits, so only it can reach the declared count from little data; otherwise each
  // sample takes at least one bit. A negative root fails at the first sample.
  std::vector<std::int16_t> samples;
  const std::uint64_t reachable = root < 0 ? 0 : root < kFirstNode ? total : std::min(total, bit_count);
  samples.reserve(static_cast<std::size_t>(reachable));
  std::array<std::int64_t, 2> predictor{0, 0};
  std::array<std::int64_t, 2> step{kInitialStep, kInitialStep};
  std::uint64_t bit_at = 0;
  for (std::uint64_t i = 0; i < total; ++i) {
    std::int64_t node = root;
    bool out_of_bits = false;
    while (node >= kFirstNode) {
      if (bit_at == bit_count) {
        out_of_bits = true;
        break;
      }
      if (node > kLastNode) return load_failed("MVK 1.00 sound tree node " + std::to_string(node) + " is out of range");
      const std::uint8_t byte = file[kBitsAt + static_cast<std::size_t>(bit_at / 8)];
      const unsigned bit = (byte >> (7 - bit_at % 8)) & 1;
      ++bit_at;
      node = child(node, bit);
    }
    if (out_of_bits) break;
    if (node < 0) return load_failed("MVK 1.00 sound tree has a negative leaf " + std::to_string(node));
    const auto leaf = static_cast<std::uint32_t>(node);
    const std::uint32_t g = leaf & 0x7F;
    const unsigned ch = static_cast<unsigned>(i) & channel_mask;
    const std::uint32_t delta =
        v == 31 ? 0 : static_cast<std::uint32_t>(((2 * std::uint64_t{g} + 1) * static_cast<std::uint64_t>(step[ch])) >> (v + 1));
    predictor[ch] += (leaf & 0x80) ? -std::int64_t{delta} : std::int64_t{delta};
    std::int64_t scaled = 0;
    if (g < k) {
      scaled = step[ch] * 57;
    } else {
      const auto t = static_cast<std::int64_t>(static_cast<double>(std::int64_t{g} - static_cast<std::int64_t>(k)) * -25.6);
      scaled = (77 - t) * step[ch];
    }
    step[ch] = clamp_step(scaled / 64);
    samples.push_back(clamp_sample(predictor[ch]));
  }
  auto image = wave_image(header, samples.size());
  if (!image) return image;
  for (std::size_t i = 0; i < samples.size(); ++i) store_le<std::int16_t>(image->data() + kWaveHeaderBytes + 2 * i, samples[i]);
  return image;
}

}  // namespace

std::optional<BwSoundHeader> read_bw_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kBwHeaderBytes || has_tag(bytes, 0, kOggMagic) || has_tag(bytes, 0, kRiffMagic) ||
      !has_tag(bytes, 4, kBwTag))
    return std::nullopt;
  return BwSoundHeader{.header_size = u32_at(bytes, 0),
                       .data_length = u32_at(bytes, 8),
                       .sample_count = u32_at(bytes, 12),
                       .sample_rate = u32_at(bytes, 16),
                       .channels = u32_at(bytes, 20),
                       .loop_flag = u32_at(bytes, 24),
                       .loop_start = u32_at(bytes, 28),
                       .codec_mode = u32_at(bytes, 48),
                       .tree_shift = u32_at(bytes, 60)};
}

SoundPayloadProbe probe_sound_payload(std::span<const std::uint8_t> bytes) {
  SoundPayloadProbe probe;
  if (bytes.size() < 4) return probe;
  if (has_tag(bytes, 0, kOggMagic)) {
    probe.kind = SoundPayloadKind::Ogg;
    probe.inner_format = kInnerOgg;
    probe.payload_offset = 0;
    return probe;
  }
  if (has_tag(bytes, 0, kRiffMagic)) {
    probe.kind = SoundPayloadKind::Riff;
    probe.inner_format = kInnerRiff;
    probe.payload_offset = 0;
    return probe;
  }
  const auto header = read_bw_header(bytes);
  if (!header) return probe;
  probe.payload_offset = header->header_size;
  probe.header_size = header->header_size;
  probe.data_length = header->data_length;
  probe.sample_count = header->sample_count;
  probe.sample_rate = header->sample_rate;
  probe.channels = header->channels;
  switch (payload_tag(bytes, *header)) {
    case PayloadTag::Ogg:
      probe.kind = SoundPayloadKind::BwOgg;
      probe.inner_format = kInnerOgg;
      break;
    case PayloadTag::Riff:
      probe.kind = SoundPayloadKind::BwOther;
      probe.inner_format = kInnerRiff;
      break;
    case PayloadTag::Other:
      probe.kind = is_legacy_mode(*header) ? SoundPayloadKind::BwLegacy : SoundPayloadKind::BwOther;
      probe.inner_format = kInnerOther;
      break;
  }
  return probe;
}

std::optional<std::uint64_t> sound_frame_count(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < 4) return std::nullopt;
  if (has_tag(bytes, 0, kOggMagic)) return ogg_frame_count(bytes);
  const auto header = read_bw_header(bytes);
  if (!header) return std::nullopt;
  switch (payload_tag(bytes, *header)) {
    case PayloadTag::Ogg: return header->sample_count;
    case PayloadTag::Riff: return std::nullopt;
    case PayloadTag::Other: break;
  }
  if (!is_legacy_mode(*header)) return std::nullopt;
  return header->sample_count;
}

std::uint32_t bw_loop_start(std::span<const std::uint8_t> bytes) {
  const auto header = read_bw_header(bytes);
  if (!header) return 0;
  switch (payload_tag(bytes, *header)) {
    case PayloadTag::Ogg: return header->loop_start;
    case PayloadTag::Riff: return 0;
    case PayloadTag::Other: break;
  }
  return is_legacy_mode(*header) && header->loop_flag != 0 ? header->loop_start : 0;
}

std::optional<std::uint32_t> bw_loop_point(std::span<const std::uint8_t> bytes) {
  // Only the tag is asked for here, not the rest of what makes a BW file.
  if (bytes.size() < kBwHeaderBytes || !has_tag(bytes, 4, kBwTag)) return std::nullopt;
  if (u32_at(bytes, 48) >= kFirstLegacyOther || u32_at(bytes, 24) == 0) return std::nullopt;
  return u32_at(bytes, 28);
}

std::span<const std::uint8_t> decoded_bytes(const BwDecoded& decoded) {
  if (const auto* slice = std::get_if<std::span<const std::uint8_t>>(&decoded)) return *slice;
  return std::get<std::vector<std::uint8_t>>(decoded);
}

std::expected<BwDecoded, std::string> decode_legacy_bw(std::span<const std::uint8_t> bytes,
                                                       const LegacyBwLimits& limits) {
  const auto header = read_bw_header(bytes);
  if (!header) return bytes;
  switch (payload_tag(bytes, *header)) {
    case PayloadTag::Ogg: return bytes.subspan(header->header_size);
    case PayloadTag::Riff: return bytes;
    case PayloadTag::Other: break;
  }
  if (wraps_aac(bytes, *header)) return std::unexpected(std::string(kAacNotSupported));
  if (!is_legacy_mode(*header)) return bytes;
  if (header->channels != 1 && header->channels != 2)
    return load_failed("MVK 1.00 sound has " + std::to_string(header->channels) + " channels");
  if (header->sample_rate == 0) return load_failed("MVK 1.00 sound has no sample rate");
  const std::size_t end = static_cast<std::size_t>(
      std::min<std::uint64_t>(kLegacyDataAt + std::uint64_t{header->data_length}, bytes.size()));
  const Bytes data = bytes.subspan(kLegacyDataAt, end - kLegacyDataAt);
  const std::uint64_t total = std::uint64_t{header->sample_count} * header->channels;
  std::expected<std::vector<std::uint8_t>, std::string> image;
  switch (header->codec_mode) {
    case 0: image = decode_adpcm(data, *header, total, limits); break;
    case 1: image = copy_pcm(data, *header, total, limits); break;
    default: image = decode_code_tree(bytes, end, *header, total, limits); break;
  }
  if (!image) return std::unexpected(std::move(image).error());
  return std::move(*image);
}

}  // namespace quillmere::audio
