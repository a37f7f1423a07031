// FLAC through libFLAC's stream decoder, reading from memory through its callbacks.

#include <FLAC/stream_decoder.h>

#include <cstdio>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/decoders/memory_source.hpp"

namespace quillmere::audio {
namespace {

std::unexpected<std::string> fail(std::string_view what) { return std::unexpected("FLAC: " + std::string(what)); }

// libFLAC pulls bytes from `source_` through the read and seek callbacks and pushes each decoded
// block into `buffer_` through `write_cb`; `decode()` steps it until frames turn up. `open()` must
// succeed before `decode()` or `seek()` is called, since both use `decoder_` unchecked.
class FlacStream final : public platform::mixer::StreamDecoder {
public:
  explicit FlacStream(AudioBytes bytes) : source_(std::move(bytes)) { buffer_.reserve(kDecodeChunkFrames); }
  FlacStream(const FlacStream&) = delete;
  FlacStream& operator=(const FlacStream&) = delete;
  ~FlacStream() override {
    if (decoder_) FLAC__stream_decoder_delete(decoder_);
  }

  std::expected<void, std::string> open() {
    decoder_ = FLAC__stream_decoder_new();
    if (!decoder_) return fail("no decoder");
    // `this` becomes the callbacks' data pointer, so the object must stay at one address for as
    // long as the decoder lives.
    if (FLAC__stream_decoder_init_stream(decoder_, read_cb, seek_cb, tell_cb, length_cb, eof_cb, write_cb,
                                         metadata_cb, error_cb, this) != FLAC__STREAM_DECODER_INIT_STATUS_OK)
      return fail("decoder set-up failed");
    // Reaching the end of the metadata does not prove that a STREAMINFO block arrived, so
    // `info_seen_` is checked as well.
    if (!FLAC__stream_decoder_process_until_end_of_metadata(decoder_) || !info_seen_) return fail("no stream header");
    if (channels_ > 2) return std::unexpected(std::string(kTooManyChannels));
    if (channels_ == 0 || rate_ == 0) return fail("bad stream header");
    return {};
  }

  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::uint64_t> frame_count() const override { return frames_; }

  // The returned span points into `buffer_` and holds only until the next `decode()` or `seek()`.
  // An empty span means the end of the stream.
  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    if (handed_out_) buffer_.clear();
    handed_out_ = true;
    if (at_end_) return std::span<const StereoFrame>();
    // One step may yield no frames, for instance when it reads metadata or meets a damaged frame,
    // so stepping goes on until a block arrives, the stream ends or an error shows.
    while (buffer_.empty()) {
      if (failure_) return fail(*failure_);
      if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_END_OF_STREAM) break;
      if (!FLAC__stream_decoder_process_single(decoder_)) return fail(failure_ ? *failure_ : "corrupt stream");
    }
    // Frames already waiting after a seek skip the loop and its check, so a recorded failure is
    // looked for here too.
    if (failure_) return fail(*failure_);
    return std::span<const StereoFrame>(buffer_);
  }

  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    // Must come before the libFLAC seek, which can deliver the block holding the target through
    // `write_cb` before it returns. Clearing `handed_out_` makes the next `decode()` keep those
    // frames rather than drop them.
    buffer_.clear();
    handed_out_ = false;
    // In a stream of 1000 frames, a seek to 1500 returns 1000 and the next `decode()` gives an
    // empty span. With no stated length, the target goes to libFLAC as it is.
    if (frames_ && frame >= *frames_) {
      at_end_ = true;  // nothing more to decode until the next seek
      return *frames_;
    }
    at_end_ = false;
    if (!FLAC__stream_decoder_seek_absolute(decoder_, frame)) {
      // libFLAC stays in its seek-error state until it is flushed or reset; the flush lets later
      // calls decode or seek again.
      if (FLAC__stream_decoder_get_state(decoder_) == FLAC__STREAM_DECODER_SEEK_ERROR)
        FLAC__stream_decoder_flush(decoder_);
      return fail("seek failed");
    }
    return frame;
  }

private:
  static FlacStream& self(void* data) { return *static_cast<FlacStream*>(data); }

  // `*bytes` carries the room in `out` on entry and the number of bytes read on return.
  static FLAC__StreamDecoderReadStatus read_cb(const FLAC__StreamDecoder*, FLAC__byte out[], size_t* bytes, void* d) {
    *bytes = self(d).source_.read(out, *bytes);
    return *bytes == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
  }
  static FLAC__StreamDecoderSeekStatus seek_cb(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* d) {
    // The source takes a signed offset, so a larger value would turn negative in the cast.
    if (offset > static_cast<FLAC__uint64>(INT64_MAX)) return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return self(d).source_.seek(static_cast<std::int64_t>(offset), SEEK_SET) ? FLAC__STREAM_DECODER_SEEK_STATUS_OK
                                                                             : FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
  }
  static FLAC__StreamDecoderTellStatus tell_cb(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* d) {
    *offset = self(d).source_.tell();
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
  }
  static FLAC__StreamDecoderLengthStatus length_cb(const FLAC__StreamDecoder*, FLAC__uint64* length, void* d) {
    *length = self(d).source_.size();
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
  }
  static FLAC__bool eof_cb(const FLAC__StreamDecoder*, void* d) { return self(d).source_.at_end(); }

  static FLAC__StreamDecoderWriteStatus write_cb(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                 const FLAC__int32* const channels[], void* d) {
    FlacStream& s = self(d);
    const unsigned count = frame->header.channels;
    const unsigned bits = frame->header.bits_per_sample;
    // Guards the code below: `channels[1]` exists only for two channels, and a depth of 0 would
    // make the shift count wrap. The reason goes into `failure_` because the abort status carries
    // no text.
    if (count == 0 || count > 2 || count != s.channels_ || bits == 0 || bits > 32) {
      s.failure_ = count > 2 ? std::string(kTooManyChannels) : std::string("a frame changes the stream's layout");
      return FLAC__STREAM_DECODER_WRITE_STATUS_ABORT;
    }
    // Scales by the sample's full range: at 16 bits the divisor is 32768, so -32768 becomes -1.0
    // and 16384 becomes 0.5. At 32 bits the shift is 31, which needs the wide type.
    const float scale = 1.0f / static_cast<float>(std::uint64_t{1} << (bits - 1));
    const unsigned n = frame->header.blocksize;
    for (unsigned i = 0; i < n; ++i) {
      const float left = static_cast<float>(channels[0][i]) * scale;
      s.buffer_.push_back({left, count == 2 ? static_cast<float>(channels[1][i]) * scale : left});
    }
    return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
  }
  static void metadata_cb(const FLAC__StreamDecoder*, const FLAC__StreamMetadata* metadata, void* d) {
    if (metadata->type != FLAC__METADATA_TYPE_STREAMINFO) return;
    FlacStream& s = self(d);
    const auto& info = metadata->data.stream_info;
    s.info_seen_ = true;
    s.channels_ = info.channels;
    s.rate_ = info.sample_rate;
    // A total of 0 means unknown in FLAC, so `frames_` stays empty. The total counts samples per
    // channel, which equals stereo frames.
    if (info.total_samples > 0) s.frames_ = info.total_samples;
  }
  static void error_cb(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {
    // Lost sync and bad frames: libFLAC skips to the next frame it can read.
  }

  MemorySource source_;
  FLAC__StreamDecoder* decoder_ = nullptr;
  bool info_seen_ = false;
  unsigned channels_ = 0;
  std::uint32_t rate_ = 0;
  std::optional<std::uint64_t> frames_;
  std::vector<StereoFrame> buffer_;  // the frames of the last decoded block
  // False while `buffer_` may hold frames that `decode()` has not returned yet.
  bool handed_out_ = false;
  // Set only by a seek to or past the stated length; a stream that runs out by itself is told by
  // libFLAC's state.
  bool at_end_ = false;
  // Set by `write_cb` and never cleared, not even by `seek()`.
  std::optional<std::string> failure_;
};

}  // namespace

std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_flac_stream(AudioBytes bytes) {
  return open_library_stream<FlacStream>(std::move(bytes), "FLAC");
}

}  // namespace quillmere::audio
