#pragma once
// Streamed sounds: long sounds, and music made of an intro played once before a looping main part. The
// mixer pulls chunks of stereo frames from an `IntroLoopDecoder` on its decoder thread and seeks it when
// the sound loops. The decoder reports one timeline (the intro, converted to the main part's rate, then
// the main part), so a loop region can start anywhere in the main part.
//
// A part is read by the audio decoders' own streaming decoder (our WAVE reader, libvorbisfile, libFLAC,
// libmpg123) over the part's bytes. Their seeks land on the frame asked for, so a seek goes straight to its
// target; should one land early, the frames before the target are decoded and dropped.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/mixer/mixer.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/legacy_bw.hpp"
#include "quillmere-audio/src/sound_start.hpp"

namespace quillmere::audio {

inline constexpr std::string_view kNoSampleRate = "Could not detect the sample rate of the audio";

// A sound's bytes as the decoders read them, with the exact length its own bytes state.
struct StreamSource {
  AudioBytes bytes;
  std::optional<std::uint64_t> frame_count;
};

// `decode_legacy_bw` of the bytes, copied; the length from `sound_frame_count` of the given bytes. A BW
// file over a RIFF file is read from its RIFF payload (the decoders know files by their first bytes).
[[nodiscard]] std::expected<StreamSource, std::string> decode_bw_for_stream(std::span<const std::uint8_t> bytes,
                                                                          const LegacyBwLimits& limits = {});

// One opened part. The decoder thread's (or the engine thread's before the sound starts).
struct StreamPart {
  bool seeking = false;          // frames before `seek_target` are still to be dropped
  std::uint64_t seek_target = 0;
  std::vector<StereoFrame> pending;  // decoded by a seek, handed out by the next decode when `has_pending`
  bool has_pending = false;
  std::unique_ptr<platform::mixer::StreamDecoder> decoder;
  std::uint64_t frame_limit = 0;       // frames this part delivers at most
  std::uint64_t frames_delivered = 0;  // position of the next frame
  std::uint32_t sample_rate = 0;       // Hz, above 0
};

// Opens the decoders over the source. The limit is the decoder's length lowered to the source's exact
// one; with neither known, or no sample rate, the part is refused with kNoSampleRate.
[[nodiscard]] std::expected<StreamPart, std::string> open_stream_part(const StreamSource& source);
// The same over a decoder already open (for decoders of our own making, and the tests).
[[nodiscard]] std::expected<StreamPart, std::string> open_stream_part(
    std::unique_ptr<platform::mixer::StreamDecoder> decoder, std::optional<std::uint64_t> exact_frames);

// The next frames (empty at the end), valid until the next call on the part.
[[nodiscard]] std::expected<std::span<const StereoFrame>, std::string> decode_stream_chunk(StreamPart& part);
// Moves to `target` and answers the frame the next decode starts at.
[[nodiscard]] std::expected<std::uint64_t, std::string> seek_stream_part(StreamPart& part, std::uint64_t target);

// An intro played once, resampled to the main part's rate by linear interpolation when the rates differ,
// then the main part; the decode gain applied to every chunk.
class IntroLoopDecoder final : public platform::mixer::StreamDecoder {
public:
  IntroLoopDecoder(StreamPart main, std::optional<StreamPart> intro, float decode_gain);

  [[nodiscard]] std::uint32_t sample_rate() const override { return main_.sample_rate; }
  [[nodiscard]] std::optional<std::uint64_t> frame_count() const override;
  [[nodiscard]] std::expected<std::span<const StereoFrame>, std::string> decode() override;
  [[nodiscard]] std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override;

  // The intro's length in main-rate frames: floor(intro frames / rate ratio); 0 without an intro.
  [[nodiscard]] std::uint64_t intro_length() const { return intro_length_; }

private:
  [[nodiscard]] bool same_rate() const;
  [[nodiscard]] std::expected<std::span<const StereoFrame>, std::string> decode_intro();
  [[nodiscard]] std::expected<std::span<const StereoFrame>, std::string> resample_intro();

  StreamPart main_;
  std::optional<StreamPart> intro_;
  std::vector<StereoFrame> resample_buffer_;  // intro frames waiting to be interpolated
  double rate_ratio_ = 1;                     // intro rate / main rate
  double resample_position_ = 0;              // fractional index into the resample buffer
  std::uint64_t intro_length_ = 0;
  bool intro_ended_ = false;
  float decode_gain_ = 1;
  bool in_main_ = true;
  std::vector<StereoFrame> chunk_;  // what decode() hands out when it is not a part's own chunk
};

// Opens the main part, then the intro; the first failure is returned. `decode_gain` below 0 or NaN is 0.
[[nodiscard]] std::expected<std::unique_ptr<IntroLoopDecoder>, std::string> create_intro_loop_decoder(
    const std::optional<StreamSource>& intro, const StreamSource& main, double decode_gain);

[[nodiscard]] std::uint64_t intro_frame_count(const IntroLoopDecoder& decoder);

// Starts `main` (after `intro`, when given) streamed on `channel`; when looped the loop runs from the
// main part's frame `loop_start` to the end.
[[nodiscard]] SoundStartResult start_streamed_sound(AudioOutput& output, std::int32_t channel,
                                                    std::optional<std::span<const std::uint8_t>> intro,
                                                    std::span<const std::uint8_t> main, double decode_gain,
                                                    bool looped, std::uint64_t loop_start,
                                                    const platform::mixer::SoundSettings& settings);

}  // namespace quillmere::audio
