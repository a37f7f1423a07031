/*
 * Turns the bytes of a sound, or of an intro and a main part, into one stream decoder and starts
 * it on the mixer. `start_streamed_sound` unwraps both inputs, opens them as parts, joins them in
 * an `IntroLoopDecoder` and shifts the loop start by the intro's length. From then on the mixer's
 * calls to `decode` and `seek` go through `decode_stream_chunk` and `seek_stream_part`, which keep
 * the position of a part in `frames_delivered`. An empty chunk means the end on these paths, so a
 * chunk that was dropped whole must not be returned as one.
 */
#include "quillmere-audio/src/streamed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "platform/bytes/checked.hpp"

namespace quillmere::audio {
namespace {

using platform::mixer::PlayRefusal;

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// Loop starts stay below 2^63, valid as signed frame positions wherever they are converted.
constexpr std::uint64_t kMaxLoopStart = std::uint64_t{std::numeric_limits<std::int64_t>::max()};
// Frames one resampling round hands out at most; the next decode goes on where it stopped, so this only
// bounds the chunk (an intro at a far lower rate than the main part would make one chunk huge).
constexpr std::size_t kMaxResampledChunk = 2 * kDecodeChunkFrames;

// A sum past 64 bits stays at the largest value instead of wrapping round to a small frame
// position.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return platform::checked_add(a, b).value_or(kMaxU64); }

// A non-negative double to frames, saturating.
std::uint64_t to_frames(double value) {
  // Written as a negated comparison so that NaN gives 0 too; casting NaN or a negative value below
  // -1 to an unsigned integer is undefined.
  if (!(value > 0)) return 0;
  // The bound is 2^64, which a double holds exactly. Values from there on do not fit the integer,
  // so they are caught before the cast.
  return value >= 18446744073709551616.0 ? kMaxU64 : static_cast<std::uint64_t>(value);
}

SoundStartError not_played(std::string text) { return {SoundStartErrorKind::NotPlayed, std::move(text)}; }

}  // namespace

std::expected<StreamSource, std::string> decode_bw_for_stream(std::span<const std::uint8_t> bytes,
                                                             const LegacyBwLimits& limits) {
  auto decoded = decode_legacy_bw(bytes, limits);
  if (!decoded) return std::unexpected(std::move(decoded).error());
  StreamSource source{.bytes = nullptr, .frame_count = sound_frame_count(bytes)};
  if (auto* image = std::get_if<std::vector<std::uint8_t>>(&*decoded)) {
    source.bytes = std::make_shared<const std::vector<std::uint8_t>>(std::move(*image));
    return source;
  }
  std::span<const std::uint8_t> payload = decoded_bytes(*decoded);
  // A BW file over RIFF passes through whole, header and all; the decoders know a file by its first
  // bytes, so they are given the RIFF file itself.
  if (const SoundPayloadProbe probe = probe_sound_payload(bytes);
      probe.kind == SoundPayloadKind::BwOther && probe.inner_format == kInnerRiff)
    payload = bytes.subspan(static_cast<std::size_t>(*probe.payload_offset));
  // The payload can be a view of the caller's bytes, so the source takes its own copy; the stream
  // goes on reading after this call has returned.
  source.bytes = std::make_shared<const std::vector<std::uint8_t>>(payload.begin(), payload.end());
  return source;
}

std::expected<StreamPart, std::string> open_stream_part(const StreamSource& source) {
  auto decoder = open_audio_stream(source.bytes);
  if (!decoder) return std::unexpected(std::move(decoder).error());
  return open_stream_part(std::move(*decoder), source.frame_count);
}

std::expected<StreamPart, std::string> open_stream_part(std::unique_ptr<platform::mixer::StreamDecoder> decoder,
                                                        std::optional<std::uint64_t> exact_frames) {
  if (!decoder) return std::unexpected(std::string(kUnknownAudioFormat));
  // A rate of 0 would make the intro's rate ratio 0 and its resampling endless.
  const std::uint32_t rate = decoder->sample_rate();
  if (rate == 0) return std::unexpected(std::string(kNoSampleRate));
  const std::optional<std::uint64_t> own = decoder->frame_count();
  std::uint64_t limit = 0;
  // The shorter length wins: a decoder reporting 1000 frames and a stated length of 900 give a
  // limit of 900, and the last 100 are not handed out.
  if (own && exact_frames) limit = std::min(*own, *exact_frames);
  else if (own || exact_frames) limit = own ? *own : *exact_frames;
  else return std::unexpected(std::string(kNoSampleRate));
  StreamPart part;
  // Rate and length were read above because `decoder` is null after this move.
  part.decoder = std::move(decoder);
  part.frame_limit = limit;
  part.sample_rate = rate;
  return part;
}

std::expected<std::span<const StereoFrame>, std::string> decode_stream_chunk(StreamPart& part) {
  if (part.has_pending) {
    // The vector itself is left alone, as the returned span views it. The position was already
    // moved past these frames when the seek decoded them.
    part.has_pending = false;
    return std::span<const StereoFrame>(part.pending);
  }
  while (part.frames_delivered < part.frame_limit) {
    auto chunk = part.decoder->decode();
    if (!chunk) return std::unexpected(std::move(chunk).error());
    if (chunk->empty()) {
      // The decoder ran out before the limit. Moving the position to the limit makes later calls
      // answer empty without asking the decoder again, until a seek moves it back.
      part.frames_delivered = part.frame_limit;
      break;
    }
    std::span<const StereoFrame> frames = *chunk;
    if (part.seeking) {
      // Landing at 1000 for a target of 1100 with chunks of 64 drops 64 frames, then 36, and the
      // second chunk's other 28 are delivered. The subtraction cannot wrap, since `seeking` holds
      // only while the position is below the target.
      const std::uint64_t drop = std::min<std::uint64_t>(frames.size(), part.seek_target - part.frames_delivered);
      frames = frames.subspan(static_cast<std::size_t>(drop));
      // Dropping stops at the limit too: beyond it there is nothing to deliver.
      part.frames_delivered = std::min(part.frames_delivered + drop, part.frame_limit);
      part.seeking = part.frames_delivered < part.seek_target && part.frames_delivered < part.frame_limit;
    }
    // Cuts the chunk that crosses the limit: at position 960 of 1000, a chunk of 64 gives 40
    // frames.
    frames = frames.first(static_cast<std::size_t>(
        std::min<std::uint64_t>(frames.size(), part.frame_limit - part.frames_delivered)));
    part.frames_delivered += frames.size();
    if (!frames.empty()) return frames;
  }
  return std::span<const StereoFrame>();
}

std::expected<std::uint64_t, std::string> seek_stream_part(StreamPart& part, std::uint64_t target) {
  // A refused seek returns before the part's own fields change, so its position and pending frames
  // stay as they were.
  auto reached = part.decoder->seek(target);
  if (!reached) return std::unexpected(std::move(reached).error());
  // Cleared before the decode below, which would otherwise hand back frames from an earlier seek.
  part.has_pending = false;
  part.frames_delivered = *reached;
  part.seek_target = target;
  part.seeking = *reached < target;
  if (!part.seeking) return *reached;
  // Landed early: the frames up to the target are decoded and dropped now, so that the answer is the frame
  // the next decode starts at.
  auto chunk = decode_stream_chunk(part);
  if (!chunk) return std::unexpected(std::move(chunk).error());
  part.pending.assign(chunk->begin(), chunk->end());
  part.has_pending = !part.pending.empty();
  // The decode moved the position past the kept frames, so they are taken off again. Landing at
  // 1088 for target 1100 with a chunk of 64 keeps 52 frames at position 1152, and the answer is
  // 1100.
  return part.frames_delivered - part.pending.size();
}

// `in_main_` is set from the member `intro_`, which works because the class declares `intro_`
// first. Without an intro the length stays 0 and the ratio 1.
IntroLoopDecoder::IntroLoopDecoder(StreamPart main, std::optional<StreamPart> intro, float decode_gain)
    : main_(std::move(main)), intro_(std::move(intro)), decode_gain_(decode_gain), in_main_(!intro_) {
  chunk_.reserve(kMaxResampledChunk);
  if (!intro_) return;
  // A 22050 Hz intro before a 44100 Hz main part gives a ratio of 0.5, so 1000 intro frames last
  // 2000 on the joint timeline. The lower bound of 1 keeps the division defined for a part built
  // with rate 0.
  rate_ratio_ = static_cast<double>(intro_->sample_rate) / std::max<std::uint32_t>(main_.sample_rate, 1);
  intro_length_ = to_frames(std::floor(static_cast<double>(intro_->frame_limit) / rate_ratio_));
}

// Different whole-number rates of 32 bits give a ratio at least 2^-32 away from 1, far outside
// this tolerance, so it accepts equal rates alone.
bool IntroLoopDecoder::same_rate() const { return std::abs(rate_ratio_ - 1.0) <= 0x1p-52; }

std::optional<std::uint64_t> IntroLoopDecoder::frame_count() const {
  return saturating_add(main_.frame_limit, intro_length_);
}

std::expected<std::span<const StereoFrame>, std::string> IntroLoopDecoder::decode() {
  std::expected<std::span<const StereoFrame>, std::string> out;
  if (!in_main_) {
    out = decode_intro();
    if (out && out->empty()) {
      in_main_ = true;
      // The main part may stand anywhere after earlier playing or a seek, so it is rewound here.
      // It is then decoded in the same call, because handing on the intro's empty chunk would read
      // as the end of the sound.
      if (auto start = seek_stream_part(main_, 0); !start) return std::unexpected(std::move(start).error());
      out = decode_stream_chunk(main_);
    }
  } else {
    out = decode_stream_chunk(main_);
  }
  if (!out || out->empty() || !gain_changes_samples(decode_gain_)) return out;
  // A resampled chunk already lies in `chunk_` and is scaled in place; assigning a vector from its
  // own range is undefined. Other chunks belong to a part or its decoder and are copied before
  // scaling.
  if (out->data() != chunk_.data()) chunk_.assign(out->begin(), out->end());
  scale_samples(chunk_, decode_gain_);
  return std::span<const StereoFrame>(chunk_);
}

std::expected<std::span<const StereoFrame>, std::string> IntroLoopDecoder::decode_intro() {
  if (same_rate()) return decode_stream_chunk(*intro_);
  return resample_intro();
}

// Linear interpolation in 32-bit floats at the fractional position, which steps by the rate ratio; the
// intro's last frame is held until the position passes the end, so the intro lasts its length in main-rate
// frames.
std::expected<std::span<const StereoFrame>, std::string> IntroLoopDecoder::resample_intro() {
  chunk_.clear();
  std::vector<StereoFrame>& buffer = resample_buffer_;
  for (;;) {
    for (;;) {
      const double whole = std::floor(resample_position_);
      const auto index = static_cast<std::size_t>(whole);
      // Interpolation needs the next frame too: with 4 frames buffered, position 2.5 mixes frames
      // 2 and 3, while position 3 waits for more input.
      if (index + 1 >= buffer.size() || chunk_.size() == kMaxResampledChunk) break;
      const StereoFrame a = buffer[index];
      const StereoFrame b = buffer[index + 1];
      const auto t = static_cast<float>(resample_position_ - whole);
      chunk_.push_back({a.left + (b.left - a.left) * t, a.right + (b.right - a.right) * t});
      resample_position_ += rate_ratio_;
    }
    // Holds the last frame, one output per call. With a ratio of 0.5 and 3 intro frames, positions
    // 0 to 1.5 are interpolated and 2 and 2.5 held: 6 frames, the same as the intro's computed
    // length.
    if (intro_ended_ && chunk_.empty() && std::floor(resample_position_) < static_cast<double>(buffer.size())) {
      chunk_.push_back(buffer.back());
      resample_position_ += rate_ratio_;
    }
    // The position can lie past the buffer when the intro's rate is the higher one. At ratio 3,
    // position 6 in a buffer of 5 erases all 5 and leaves 1, which skips a frame of the next
    // input.
    const auto used = static_cast<std::size_t>(
        std::min(static_cast<double>(buffer.size()), std::floor(resample_position_)));
    buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(used));
    resample_position_ -= static_cast<double>(used);
    if (!chunk_.empty() || intro_ended_) return std::span<const StereoFrame>(chunk_);
    auto next = decode_stream_chunk(*intro_);
    if (!next) return std::unexpected(std::move(next).error());
    // The loop goes round once more after this, so that the held last frame is still produced.
    if (next->empty()) intro_ended_ = true;
    buffer.insert(buffer.end(), next->begin(), next->end());
  }
}

std::expected<std::uint64_t, std::string> IntroLoopDecoder::seek(std::uint64_t frame) {
  if (intro_ && frame < intro_length_) {
    in_main_ = false;
    if (same_rate()) return seek_stream_part(*intro_, frame);
    // The target is converted to the intro's own rate and rounded, so the answer can differ from
    // the request: at ratio 0.5, frame 301 becomes intro frame 151, which is reported as 302.
    auto reached = seek_stream_part(*intro_, to_frames(std::round(rate_ratio_ * static_cast<double>(frame))));
    if (!reached) return reached;
    resample_buffer_.clear();
    // Frames the seek already decoded become the start of the resampling buffer, so position 0 is
    // the frame reached. The flag is cleared so they are not delivered a second time.
    if (intro_->has_pending) std::swap(resample_buffer_, intro_->pending);
    intro_->has_pending = false;
    resample_position_ = 0;
    intro_ended_ = false;
    return to_frames(std::round(static_cast<double>(*reached) / rate_ratio_));
  }
  in_main_ = true;
  // Cannot wrap: `frame` is at least the intro's length here, or there is no intro and the length
  // is 0.
  auto reached = seek_stream_part(main_, frame - intro_length_);
  if (!reached) return reached;
  return saturating_add(intro_length_, *reached);
}

std::expected<std::unique_ptr<IntroLoopDecoder>, std::string> create_intro_loop_decoder(
    const std::optional<StreamSource>& intro, const StreamSource& main, double decode_gain) {
  auto main_part = open_stream_part(main);
  if (!main_part) return std::unexpected(std::move(main_part).error());
  std::optional<StreamPart> intro_part;
  if (intro) {
    auto opened = open_stream_part(*intro);
    if (!opened) return std::unexpected(std::move(opened).error());
    intro_part = std::move(*opened);
  }
  return std::make_unique<IntroLoopDecoder>(std::move(*main_part), std::move(intro_part),
                                            effective_decode_gain(decode_gain));
}

std::uint64_t intro_frame_count(const IntroLoopDecoder& decoder) { return decoder.intro_length(); }

SoundStartResult start_streamed_sound(AudioOutput& output, std::int32_t channel,
                                      std::optional<std::span<const std::uint8_t>> intro,
                                      std::span<const std::uint8_t> main, double decode_gain, bool looped,
                                      std::uint64_t loop_start, const platform::mixer::SoundSettings& settings) {
  std::optional<StreamSource> intro_source;
  if (intro) {
    auto source = decode_bw_for_stream(*intro);
    if (!source) return std::unexpected(not_played(std::move(source).error()));
    intro_source = std::move(*source);
  }
  auto main_source = decode_bw_for_stream(main);
  if (!main_source) return std::unexpected(not_played(std::move(main_source).error()));
  // A negative gain becomes 0 here. NaN passes through, because comparing it with 0 is false, and
  // is left to `effective_decode_gain`.
  auto decoder = create_intro_loop_decoder(intro_source, *main_source, std::max(decode_gain, 0.0));
  if (!decoder) return std::unexpected(not_played("load audio stream failed: " + std::move(decoder).error()));

  platform::mixer::SoundSettings playing = settings;
  // The caller counts from the main part's first frame, the mixer from the intro's: a 2000-frame
  // intro and a loop start of 500 give 2500. The length has to be read before the decoder is moved
  // away below.
  if (looped) playing.loop_start = std::min(saturating_add(loop_start, intro_frame_count(**decoder)), kMaxLoopStart);
  auto handle = output.mixer().play_stream(std::move(*decoder), playing);
  if (!handle) {
    // Having no free slot is an ordinary outcome, answered with false rather than an error.
    if (handle.error() == PlayRefusal::NoFreeSlot) return false;
    // A full command queue means nobody pulls the mixer now; this sound is lost, the session is not.
    return std::unexpected(not_played("play audio stream failed: " + std::string(play_refusal_text(handle.error()))));
  }
  place_channel_sound(output, channel, *handle, true);
  return true;
}

}  // namespace quillmere::audio
