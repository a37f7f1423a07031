#pragma once
// A WAV file of 32-bit float stereo samples written as they come: the header's sizes are filled in when
// the file is finished. A file that would pass the format's 4 GiB limit is refused, not wrapped.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <memory>
#include <span>
#include <string>

namespace quillmere::play {

class WavWriter {
public:
  // Creates (or truncates) the file and writes a header for `sample_rate` Hz.
  [[nodiscard]] static std::expected<WavWriter, std::string> create(const std::string& path, std::uint32_t sample_rate);

  // Appends interleaved left/right samples (an even count).
  [[nodiscard]] std::expected<void, std::string> append(std::span<const float> samples);
  // Writes the sizes into the header and closes the file.
  [[nodiscard]] std::expected<void, std::string> finish();

  [[nodiscard]] std::uint64_t frames_written() const { return data_bytes_ / 8; }

private:
  struct Close {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  WavWriter(std::unique_ptr<std::FILE, Close> file, std::string path) : file_(std::move(file)), path_(std::move(path)) {}

  std::unique_ptr<std::FILE, Close> file_;
  std::string path_;
  std::uint32_t sample_rate_ = 0;
  std::uint64_t data_bytes_ = 0;
};

}  // namespace quillmere::play
