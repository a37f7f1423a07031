#pragma once
// Real text for the decoder benchmarks: the licence texts every Debian system has in
// /usr/share/common-licenses, in name order, repeated to the size asked (each repeat lies far beyond the
// decoders' windows, so it is coded as fresh text). Empty when the folder is missing or holds no text.
// Beside it, zlib as the reference decoder the paired benchmarks compare against.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include <zlib.h>

namespace quillmere::bench {

inline std::vector<std::uint8_t> licence_text(std::size_t size) {
  std::vector<std::filesystem::path> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/share/common-licenses", error))
    if (entry.is_regular_file() && !entry.is_symlink()) names.push_back(entry.path());
  std::sort(names.begin(), names.end());
  std::vector<std::uint8_t> text;
  for (const auto& name : names) {
    std::ifstream in(name, std::ios::binary);
    text.insert(text.end(), std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::vector<std::uint8_t> out;
  while (!text.empty() && out.size() < size)
    out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(std::min(text.size(), size - out.size())));
  return out;
}

// zlib's stream of `plain` at level 6.
inline std::vector<std::uint8_t> zlib_compress(const std::vector<std::uint8_t>& plain) {
  uLongf size = compressBound(plain.size());
  std::vector<std::uint8_t> out(size);
  compress2(out.data(), &size, plain.data(), plain.size(), 6);
  out.resize(size);
  return out;
}

// The `plain_size` bytes of a zlib stream; aborts when it does not inflate (a broken benchmark).
inline std::vector<std::uint8_t> zlib_inflate(const std::vector<std::uint8_t>& stream, std::size_t plain_size) {
  std::vector<std::uint8_t> out(plain_size);
  uLongf size = out.size();
  if (uncompress(out.data(), &size, stream.data(), stream.size()) != Z_OK) std::abort();
  return out;
}

}  // namespace quillmere::bench
