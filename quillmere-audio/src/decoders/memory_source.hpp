#pragma once
// A read position over shared in-memory bytes, the common ground of the libraries' read and seek
// callbacks.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>

#include "quillmere-audio/src/decoders/audio_decoders.hpp"

namespace quillmere::audio {

class MemorySource {
public:
  explicit MemorySource(AudioBytes bytes) : bytes_(std::move(bytes)) {}

  [[nodiscard]] std::size_t size() const { return bytes_->size(); }
  [[nodiscard]] std::size_t tell() const { return position_; }
  [[nodiscard]] bool at_end() const { return position_ >= bytes_->size(); }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return *bytes_; }

  std::size_t read(void* out, std::size_t count) {
    const std::size_t n = std::min(count, bytes_->size() - position_);
    if (n > 0) std::memcpy(out, bytes_->data() + position_, n);
    position_ += n;
    return n;
  }
  // whence as for lseek; false (position unchanged) outside 0..size.
  bool seek(std::int64_t offset, int whence) {
    std::int64_t base = 0;
    if (whence == SEEK_CUR) base = static_cast<std::int64_t>(position_);
    else if (whence == SEEK_END) base = static_cast<std::int64_t>(bytes_->size());
    else if (whence != SEEK_SET) return false;
    std::int64_t target = 0;
    if (__builtin_add_overflow(base, offset, &target) || target < 0 ||
        static_cast<std::uint64_t>(target) > bytes_->size())
      return false;
    position_ = static_cast<std::size_t>(target);
    return true;
  }

private:
  AudioBytes bytes_;
  std::size_t position_ = 0;
};

}  // namespace quillmere::audio

namespace quillmere::audio {

// Opens a library-backed decoder `Stream` (constructed from the bytes and `extra`, then `open()`ed).
template <typename Stream, typename... Extra>
std::expected<std::unique_ptr<platform::mixer::StreamDecoder>, std::string> open_library_stream(AudioBytes bytes,
                                                                                              std::string_view format,
                                                                                              Extra&&... extra) {
  if (!bytes) return std::unexpected(std::string(format) + ": no bytes");
  auto stream = std::make_unique<Stream>(std::move(bytes), std::forward<Extra>(extra)...);
  if (auto opened = stream->open(); !opened) return std::unexpected(std::move(opened).error());
  return stream;
}

}  // namespace quillmere::audio
