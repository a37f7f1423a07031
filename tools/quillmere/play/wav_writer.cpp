/*
 * Writes float samples to a WAV file whose length is not known until the end. create puts down a
 * header with zero sizes, append adds sample bytes behind it and counts them, and finish goes back
 * to the start and writes the same header again with the real sizes. Both headers have the same
 * length, so the second covers the first exactly and leaves the samples alone.
 */
#include "tools/quillmere/play/wav_writer.hpp"

#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillmere::play {
namespace {

// RIFF header, a non-PCM "fmt " chunk (format 3, IEEE float, with its empty extension), "fact" and the
// "data" chunk header.
constexpr std::size_t kHeaderBytes = 12 + 8 + 18 + 8 + 4 + 8;
// The RIFF size field counts all but its own first 8 bytes, so 58 - 8 = 50 header bytes share its
// 32 bits with the data: at most 4294967245 data bytes.
constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

void put16(std::uint8_t*& p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v), p[1] = static_cast<std::uint8_t>(v >> 8);
  p += 2;
}
void put32(std::uint8_t*& p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  p += 4;
}
void tag(std::uint8_t*& p, const char (&t)[5]) {
  std::memcpy(p, t, 4);
  p += 4;
}

std::array<std::uint8_t, kHeaderBytes> header(std::uint32_t sample_rate, std::uint32_t data_bytes) {
  // The writes below must add up to exactly kHeaderBytes; a new field needs the constant raised
  // too, since p is not checked against the end.
  std::array<std::uint8_t, kHeaderBytes> h{};
  std::uint8_t* p = h.data();
  tag(p, "RIFF");
  put32(p, static_cast<std::uint32_t>(kHeaderBytes - 8 + data_bytes));
  tag(p, "WAVE");
  tag(p, "fmt ");
  put32(p, 18);
  put16(p, 3);               // IEEE float
  put16(p, 2);               // channels
  put32(p, sample_rate);
  put32(p, sample_rate * 8);  // bytes per second
  put16(p, 8);               // bytes per frame
  put16(p, 32);              // bits per sample
  put16(p, 0);               // no extension
  tag(p, "fact");
  put32(p, 4);
  put32(p, data_bytes / 8);  // frames
  tag(p, "data");
  put32(p, data_bytes);
  return h;
}

}  // namespace

std::expected<WavWriter, std::string> WavWriter::create(const std::string& path, std::uint32_t sample_rate) {
  std::unique_ptr<std::FILE, Close> file(std::fopen(path.c_str(), "wb"));
  if (!file) return std::unexpected(fmt::format("cannot create {}", path));
  const auto h = header(sample_rate, 0);
  if (std::fwrite(h.data(), 1, h.size(), file.get()) != h.size()) return std::unexpected(fmt::format("cannot write {}", path));
  WavWriter writer(std::move(file), path);
  writer.sample_rate_ = sample_rate;
  return writer;
}

std::expected<void, std::string> WavWriter::append(std::span<const float> samples) {
  const std::uint64_t bytes = samples.size() * sizeof(float);
  // Subtracting on the right cannot wrap, because data_bytes_ grows only after passing this check.
  if (bytes > kMaxDataBytes - data_bytes_) return std::unexpected(fmt::format("{} would pass the 4 GiB a WAV file can hold", path_));
  // Little-endian float bytes, whatever the machine.
  std::vector<std::uint8_t> out(bytes);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &samples[i], 4);
    std::uint8_t* p = &out[i * 4];
    put32(p, bits);
  }
  if (std::fwrite(out.data(), 1, out.size(), file_.get()) != out.size())
    return std::unexpected(fmt::format("cannot write {}", path_));
  data_bytes_ += bytes;
  return {};
}

std::expected<void, std::string> WavWriter::finish() {
  if (!file_) return std::unexpected(fmt::format("{} is already finished", path_));
  // The cast loses nothing: append keeps data_bytes_ within kMaxDataBytes.
  const auto h = header(sample_rate_, static_cast<std::uint32_t>(data_bytes_));
  const bool ok = std::fseek(file_.get(), 0, SEEK_SET) == 0 && std::fwrite(h.data(), 1, h.size(), file_.get()) == h.size() &&
                  std::fflush(file_.get()) == 0;
  // Released so that fclose's result can be seen, as the last buffered bytes may fail there. It
  // also leaves file_ null, which makes a second finish report an error.
  std::FILE* file = file_.release();
  const bool closed = std::fclose(file) == 0;
  if (!ok || !closed) return std::unexpected(fmt::format("cannot write {}", path_));
  return {};
}

}  // namespace quillmere::play
