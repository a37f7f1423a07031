// Ogg Vorbis through libvorbisfile, reading from memory through its callbacks.

#include <vorbis/vorbisfile.h>

#include <algorithm>
#include <compare>
#include <cstdio>
#include <iterator>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/src/decoders/memory_source.hpp"

namespace quillmere::audio {
namespace {

std::unexpected<std::string> vorbis_fail(std::string_view what) {
  return std::unexpected("Ogg Vorbis: " + std::string(what));
}

// Has the shape of fread: the library expects a count of whole items, while the source counts
// bytes, hence the division. With size 1, count 4096 and 100 bytes left it returns 100; 0 tells
// the library that the data has ended.
std::size_t vorbis_read(void* out, std::size_t size, std::size_t count, void* source) {
  if (size == 0) return 0;
  return static_cast<MemorySource*>(source)->read(out, size * count) / size;
}
// Follows fseek, 0 for success and -1 for failure. A refused seek leaves the source's position
// where it was.
int vorbis_seek(void* source, ogg_int64_t offset, int whence) {
  return static_cast<MemorySource*>(source)->seek(offset, whence) ? 0 : -1;
}
long vorbis_tell(void* source) { return static_cast<long>(static_cast<MemorySource*>(source)->tell()); }

// Once open() has run, file_ holds the address of source_, so the object must stay where it was
// built. That is why copying is deleted and the stream is created on the heap before it is opened.
class VorbisStream final : public platform::mixer::StreamDecoder {
public:
  explicit VorbisStream(AudioBytes bytes) : source_(std::move(bytes)), chunk_(kDecodeChunkFrames) {}
  VorbisStream(const VorbisStream&) = delete;
  VorbisStream& operator=(const VorbisStream&) = delete;
  ~VorbisStream() override {
    // After a failed ov_open_callbacks the library has already released its own state, so only a
    // successful open is cleared here.
    if (open_) ov_clear(&file_);
  }

  std::expected<void, std::string> open() {
    // The close callback is null because the library owns nothing to close: the bytes belong to
    // source_.
    const ov_callbacks callbacks{vorbis_read, vorbis_seek, nullptr, vorbis_tell};
    if (ov_open_callbacks(&source_, &file_, nullptr, 0, callbacks) != 0) return vorbis_fail("not a readable Vorbis stream");
    // Set before the header checks, so that a stream refused by one of them is still cleared by
    // the destructor.
    open_ = true;
    const vorbis_info* info = ov_info(&file_, -1);
    if (!info || info->channels < 1 || info->rate <= 0 || info->rate > 1'536'000) return vorbis_fail("bad stream header");
    if (info->channels > 2) return std::unexpected(std::string(kTooManyChannels));
    channels_ = info->channels;
    rate_ = static_cast<std::uint32_t>(info->rate);
    // Link -1 asks for the total over all chained links. A negative answer leaves frames_ empty,
    // meaning the length is unknown.
    const ogg_int64_t total = ov_pcm_total(&file_, -1);
    if (total >= 0) frames_ = static_cast<std::uint64_t>(total);
    return {};
  }

  std::uint32_t sample_rate() const override { return rate_; }
  std::optional<std::uint64_t> frame_count() const override { return frames_; }

  std::expected<std::span<const StereoFrame>, std::string> decode() override {
    // At the end the planes are null with 0 frames, so nothing is copied and the caller gets an
    // empty span. Otherwise the span points into chunk_, which the next decode() overwrites.
    auto planes = read_planes(chunk_.size());
    if (!planes) return std::unexpected(std::move(planes).error());
    std::copy_n(PlaneFrames{planes->left, planes->right, 0}, planes->frames, chunk_.begin());
    return std::span<const StereoFrame>(chunk_.data(), planes->frames);
  }

  // The library's planes are interleaved straight into `out`: the whole-sound decode makes no copy of
  // its own.
  std::expected<std::size_t, std::string> decode_append(std::vector<StereoFrame>& out, std::size_t most) override {
    auto planes = read_planes(most);
    if (!planes) return std::unexpected(std::move(planes).error());
    // The count serves as the end iterator's index, so insert can take the distance by subtraction
    // and grow the vector once. It may be below `most`, since one call appends a single library
    // read; 0 means the end.
    const auto n = static_cast<std::ptrdiff_t>(planes->frames);
    // Made in place from the planes: no chunk between, and no zeros written first.
    out.insert(out.end(), PlaneFrames{planes->left, planes->right, 0}, PlaneFrames{planes->left, planes->right, n});
    return planes->frames;
  }

  std::expected<std::uint64_t, std::string> seek(std::uint64_t frame) override {
    if (frames_ && frame > *frames_) frame = *frames_;
    if (ov_pcm_seek(&file_, static_cast<ogg_int64_t>(frame)) != 0) return vorbis_fail("seek failed");
    // Reports where the library really landed, and falls back to the requested frame if it cannot
    // tell.
    const ogg_int64_t at = ov_pcm_tell(&file_);
    return at < 0 ? frame : static_cast<std::uint64_t>(at);
  }

private:
  struct Planes {
    const float* left = nullptr;
    const float* right = nullptr;
    std::size_t frames = 0;  // 0 at the end
  };
  // The library's next frames, at most `most` (at least 1) of them, as its left and right planes (the one
  // plane twice for mono), valid until the next read.
  std::expected<Planes, std::string> read_planes(std::size_t most) {
    for (;;) {
      float** pcm = nullptr;
      int link = 0;
      // Capping at the chunk size also keeps the count within int, however large `most` is. `link`
      // receives the chained section these frames come from.
      const long n = ov_read_float(&file_, &pcm, static_cast<int>(std::min<std::size_t>(most, kDecodeChunkFrames)), &link);
      if (n == OV_HOLE) continue;  // a gap in the pages: decoding goes on after it
      if (n < 0) return vorbis_fail("corrupt stream");
      if (n == 0) return Planes{};
      // Chained streams may change their layout; the mixer was told one rate and channel count.
      const vorbis_info* info = ov_info(&file_, link);
      // Checked on each read, before any frame is handed out, because pcm[1] may be used only
      // while the stream still has two channels.
      if (!info || info->channels != channels_ || info->rate != static_cast<long>(rate_))
        return vorbis_fail("a chained stream changes the channel count or the sample rate");
      return Planes{pcm[0], channels_ == 2 ? pcm[1] : pcm[0], static_cast<std::size_t>(std::min<long>(n, static_cast<long>(most)))};
    }
  }

  // The frames of two planes as a random-access range, read in place.
  struct PlaneFrames {
    using iterator_category = std::random_access_iterator_tag;
    using value_type = StereoFrame;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = StereoFrame;
    // Both pointers borrow the library's buffers, so these iterators must be used up before the
    // next read or seek.
    const float* left;
    const float* right;
    std::ptrdiff_t i;
    StereoFrame operator*() const { return {left[i], right[i]}; }
    StereoFrame operator[](std::ptrdiff_t k) const { return {left[i + k], right[i + k]}; }
    PlaneFrames& operator++() { ++i; return *this; }
    PlaneFrames operator++(int) { PlaneFrames before = *this; ++i; return before; }
    PlaneFrames& operator--() { --i; return *this; }
    PlaneFrames operator--(int) { PlaneFrames before = *this; --i; return before; }
    PlaneFrames& operator+=(std::ptrdiff_t k) { i += k; return *this; }
    PlaneFrames& operator-=(std::ptrdiff_t k) { i -= k; return *this; }
    friend PlaneFrames operator+(PlaneFrames it, std::ptrdiff_t k) { return it += k; }
    friend PlaneFrames operator+(std::ptrdiff_t k, PlaneFrames it) { return it += k; }
    friend PlaneFrames operator-(PlaneFrames it, std::ptrdiff_t k) { return it -= k; }
    // Distance and comparisons look at the index alone, so they mean something only between
    // iterators over the same planes.
    friend std::ptrdiff_t operator-(const PlaneFrames& a, const PlaneFrames& b) { return a.i - b.i; }
    friend bool operator==(const PlaneFrames& a, const PlaneFrames& b) { return a.i == b.i; }
    friend auto operator<=>(const PlaneFrames& a, const PlaneFrames& b) { return a.i <=> b.i; }
  };

  MemorySource source_;
  OggVorbis_File file_{};
  bool open_ = false;
  int channels_ = 0;
  std::uint32_t rate_ = 0;
  // Empty when the library gives no total; seek() then passes the frame on without clamping it.
  std::optional<std::uint64_t> frames_;
  std::vector<StereoFrame> chunk_;
};

}  // namespace

std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_vorbis_stream(AudioBytes bytes) {
  return open_library_stream<VorbisStream>(std::move(bytes), "Ogg Vorbis");
}

}  // namespace quillmere::audio
