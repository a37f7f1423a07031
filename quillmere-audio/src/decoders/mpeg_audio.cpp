// MPEG audio layers I, II and III through libmpg123, reading from memory through its replaced reader
// (a handle with read and seek callbacks), with float output.

#include <mpg123.h>

#include <cstdio>
#include <mutex>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/decoders/memory_source.hpp"

namespace quillmere::audio {
namespace {

std::unexpected<std::string> mpeg_fail(std::string_view what) {
  return std::unexpected("MPEG audio: " + std::string(what));
}

mpg123_ssize_t read_cb(void* source, void* out, std::size_t count) {
  return static_cast<mpg123_ssize_t>(static_cast<MemorySource*>(source)->read(out, count));
}
off_t seek_cb(void* source, off_t offset, int whence) {
  auto& s = *static_cast<MemorySource*>(source);
  return s.seek(offset, whence) ? static_cast<off_t>(s.tell()) : -1;
}

class MpegAudioStream final : public platform::mixer::StreamDecoder {
public:
  MpegAudioStream(AudioBytes bytes, SharedStreamScan scan)
      : source_(std::move(bytes)), scan_(std::move(scan)), chunk_(kDecodeChunkFrames) {}
  MpegAudioStream(const MpegAudioStream&) = delete;
  MpegAudioStream& operator=(const MpegAudioStream&) = delete;
  ~MpegAudioStream() override {
    if (handle_) {
      mpg123_close(handle_);
      mpg123_delete(handle_);
    }
  }

  std::expected<void, std::string> open() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });
    int error = MPG123_OK;
    handle_ = mpg123_new(nullptr, &error);
    if (!handle_) return mpeg_fail(mpg123_plain_strerror(error));
    // ID3v2 tags are skipped unread: nothing here uses them, and the library would allocate whatever size a
    // tag declares (a few bytes of a file could ask for hundreds of megabytes).
    mpg123_param(handle_, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_FORCE_FLOAT | MPG123_SKIP_ID3V2, 0);
    mpg123_param(handle_, MPG123_RESYNC_LIMIT, static_cast<long>(kMpegSyncWindow), 0);
    mpg123_format_none(handle_);
    const long* rates = nullptr;
    std::size_t count = 0;
    mpg123_rates(&rates, &count);
    for (std::size_t i = 0; i < count; ++i)
      mpg123_format(handle_, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
    if (mpg123_replace_reader_handle(handle_, read_cb, seek_cb, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle_, &source_) != MPG123_OK)
      return mpeg_fail(mpg123_strerror(handle_));
    long rate = 0;
    int channels = 0;
    int encoding = 0;
    if (mpg123_getformat(handle_, &rate, &channels, &encoding) != MPG123_OK) return mpeg_fail("no audio frame");
    if (channels > 2) return std::unexpected(std::string(kTooManyChannels));
    if (rate <= 0 || channels < 1 || encoding != MPG123_ENC_FLOAT_32) return mpeg_fail("unsupported output format");
    rate_ = static_cast<std::uint32_t>(rate);
    channels_ = channels;
    if (scan_ && scan_->done) {
      reuse_scan(*scan_);
      return {};
    }
    // The length and the seek index from a full scan of the frames, which reads the whole track: done
    // once for bytes opened again and again.
    if (mpg123_scan(handle_) == MPG123_OK) {
      const off_t length = mpg123_length(handle_);
      if (length >= 0) frames_ = static_cast<std::uint64_t>(length);
    }
    if (scan_) keep_scan(*scan_);
    return {};
  }

  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::uint64_t> frame_count() const override { return frames_; }

  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    for (;;) {
      std::size_t bytes = 0;
      // At most one chunk of frames: a mono stream must not fill the whole stereo-sized sample buffer.
      const std::size_t wanted = kDecodeChunkFrames * static_cast<std::size_t>(channels_) * sizeof(float);
      const int status = mpg123_read(handle_, samples_.data(), wanted, &bytes);
      if (status == MPG123_NEW_FORMAT) {
        long rate = 0;
        int channels = 0;
        int encoding = 0;
        mpg123_getformat(handle_, &rate, &channels, &encoding);
        if (rate != static_cast<long>(rate_) || channels != channels_ || encoding != MPG123_ENC_FLOAT_32)
          return mpeg_fail("the stream changes its channel count or sample rate");
        if (bytes == 0) continue;
      } else if (status == MPG123_DONE) {
        if (bytes == 0) return std::span<const StereoFrame>();
      } else if (status != MPG123_OK) {
        return mpeg_fail(mpg123_strerror(handle_));
      }
      const std::size_t frames = bytes / (sizeof(float) * static_cast<std::size_t>(channels_));
      if (frames == 0) continue;
      for (std::size_t i = 0; i < frames; ++i) {
        const float left = samples_[i * channels_];
        chunk_[i] = {left, channels_ == 2 ? samples_[i * 2 + 1] : left};
      }
      return std::span<const StereoFrame>(chunk_.data(), frames);
    }
  }

  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    if (frames_ && frame > *frames_) frame = *frames_;
    const off_t at = mpg123_seek(handle_, static_cast<off_t>(frame), SEEK_SET);
    if (at < 0) return mpeg_fail(mpg123_strerror(handle_));
    return static_cast<std::uint64_t>(at);
  }

private:
  void keep_scan(StreamScan& scan) const {
    scan = StreamScan{};
    scan.done = true;
    scan.frames = frames_;
    off_t* offsets = nullptr;
    off_t step = 0;
    std::size_t fill = 0;
    if (mpg123_index(handle_, &offsets, &step, &fill) != MPG123_OK || offsets == nullptr) return;
    scan.seek_offsets.assign(offsets, offsets + fill);
    scan.seek_step = step;
  }
  void reuse_scan(const StreamScan& scan) {
    frames_ = scan.frames;
    if (scan.seek_offsets.empty() || scan.seek_step <= 0) return;
    std::vector<off_t> offsets(scan.seek_offsets.begin(), scan.seek_offsets.end());
    // The library copies the index; without it a seek reads its way frame by frame, as before a scan.
    (void)mpg123_set_index(handle_, offsets.data(), static_cast<off_t>(scan.seek_step), offsets.size());
  }

  MemorySource source_;
  SharedStreamScan scan_;
  mpg123_handle* handle_ = nullptr;
  std::uint32_t rate_ = 0;
  int channels_ = 0;
  std::optional<std::uint64_t> frames_;
  std::vector<StereoFrame> chunk_;
  std::array<float, kDecodeChunkFrames * 2> samples_{};
};

}  // namespace

std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_mpeg_audio_stream(
    AudioBytes bytes, const SharedStreamScan& scan) {
  return open_library_stream<MpegAudioStream>(std::move(bytes), "MPEG audio", scan);
}

}  // namespace quillmere::audio
