// Ogg Vorbis through libvorbisfile, reading from memory through its callbacks.

#include <vorbis/vorbisfile.h>

#include <cstdio>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/decoders/memory_source.hpp"

namespace quillmere::audio {
namespace {

std::unexpected<std::string> vorbis_fail(std::string_view what) {
  return std::unexpected("Ogg Vorbis: " + std::string(what));
}

std::size_t vorbis_read(void* out, std::size_t size, std::size_t count, void* source) {
  if (size == 0) return 0;
  return static_cast<MemorySource*>(source)->read(out, size * count) / size;
}
int vorbis_seek(void* source, ogg_int64_t offset, int whence) {
  return static_cast<MemorySource*>(source)->seek(offset, whence) ? 0 : -1;
}
long vorbis_tell(void* source) { return static_cast<long>(static_cast<MemorySource*>(source)->tell()); }

class VorbisStream final : public platform::mixer::StreamDecoder {
public:
  explicit VorbisStream(AudioBytes bytes) : source_(std::move(bytes)), chunk_(kDecodeChunkFrames) {}
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;
  ~VorbisStream() override {
    if (open_) ov_clear(&file_);
  }

  std::expected<void, std::string> open() {
    const ov_callbacks callbacks{vorbis_read, vorbis_seek, nullptr, vorbis_tell};
    if (ov_open_callbacks(&source_, &file_, nullptr, 0, callbacks) != 0) return vorbis_fail("not a readable Vorbis stream");
    open_ = true;
    const vorbis_info* info = ov_info(&file_, -1);
    if (!info || info->channels < 1 || info->rate <= 0 || info->rate > 1'536'000) return vorbis_fail("bad stream header");
    if (info->channels > 2) return std::unexpected(std::string(kTooManyChannels));
    channels_ = info->channels;
    rate_ = static_cast<std::uint32_t>(info->rate);
    const ogg_int64_t total = ov_pcm_total(&file_, -1);
    if (total >= 0) frames_ = static_cast<std::uint64_t>(total);
    return {};
  }

  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::uint64_t> frame_count() const override { return frames_; }

  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    for (;;) {
      float** pcm = nullptr;
      int link = 0;
      const long n = ov_read_float(&file_, &pcm, static_cast<int>(chunk_.size()), &link);
      if (n == OV_HOLE) continue;  // a gap in the pages: decoding goes on after it
      if (n < 0) return vorbis_fail("corrupt stream");
      if (n == 0) return std::span<const StereoFrame>();
      // Chained streams may change their layout; the mixer was told one rate and channel count.
      const vorbis_info* info = ov_info(&file_, link);
      if (!info || info->channels != channels_ || info->rate != static_cast<long>(rate_))
        return vorbis_fail("a chained stream changes the channel count or the sample rate");
      const auto frames = static_cast<std::size_t>(std::min<long>(n, static_cast<long>(chunk_.size())));
      for (std::size_t i = 0; i < frames; ++i)
        chunk_[i] = {pcm[0][i], channels_ == 2 ? pcm[1][i] : pcm[0][i]};
      return std::span<const StereoFrame>(chunk_.data(), frames);
    }
  }

  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    if (frames_ && frame > *frames_) frame = *frames_;
    if (ov_pcm_seek(&file_, static_cast<ogg_int64_t>(frame)) != 0) return vorbis_fail("seek failed");
    const ogg_int64_t at = ov_pcm_tell(&file_);
    return at < 0 ? frame : static_cast<std::uint64_t>(at);
  }

private:
  MemorySource source_;
  OggVorbis_File file_{};
  bool open_ = false;
  int channels_ = 0;
  std::uint32_t rate_ = 0;
  std::optional<std::uint64_t> frames_;
  std::vector<StereoFrame> chunk_;
};

}  // namespace

std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_vorbis_stream(AudioBytes bytes) {
  return open_library_stream<VorbisStream>(std::move(bytes), "Ogg Vorbis");
}

}  // namespace quillmere::audio
