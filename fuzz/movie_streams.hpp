#pragma once
// Movie files around an MPEG video stream, for the seeds and for the game folder of the graph-call
// target: a program stream (video in PES packets, optionally with a sound stream beside it) and a
// transport stream.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quillmere::fuzz {

using MovieBytes = std::vector<std::uint8_t>;

// `video` in MPEG-2 PES packets of at most 1,000 bytes after a pack header, the first with a timestamp,
// and a padding packet between two of them; `audio`, when given, in one MPEG audio packet (stream 0xC0)
// after the first video packet.
inline MovieBytes program_stream(const MovieBytes& video, const MovieBytes& audio = {}) {
  MovieBytes out = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};
  const auto packet = [&](std::uint8_t stream, const std::uint8_t* bytes, std::size_t take, bool timed) {
    const std::size_t length = 3 + (timed ? 5 : 0) + take;
    out.insert(out.end(), {0x00, 0x00, 0x01, stream, static_cast<std::uint8_t>(length >> 8),
                           static_cast<std::uint8_t>(length), 0x80, static_cast<std::uint8_t>(timed ? 0x80 : 0),
                           static_cast<std::uint8_t>(timed ? 5 : 0)});
    if (timed) out.insert(out.end(), {0x21, 0x00, 0x07, 0xD8, 0x61});  // 90,000 + 3,600 * 0
    out.insert(out.end(), bytes, bytes + take);
  };
  for (std::size_t at = 0; at < video.size(); at += 1000) {
    packet(0xE0, video.data() + at, std::min<std::size_t>(1000, video.size() - at), at == 0);
    if (at != 0) continue;
    out.insert(out.end(), {0x00, 0x00, 0x01, 0xBE, 0x00, 0x02, 0xFF, 0xFF});
    if (!audio.empty()) packet(0xC0, audio.data(), std::min<std::size_t>(audio.size(), 1000), true);
  }
  return out;
}

// `video` as one PES packet without a length on PID 0x100, in 188-byte packets.
inline MovieBytes transport_stream(const MovieBytes& video) {
  MovieBytes pes = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x00, 0x80, 0x00, 0x00};
  pes.insert(pes.end(), video.begin(), video.end());
  MovieBytes out;
  for (std::size_t at = 0; at < pes.size(); at += 184) {
    const MovieBytes header = {0x47, static_cast<std::uint8_t>((at == 0 ? 0x40 : 0x00) | 0x01), 0x00, 0x10};
    out.insert(out.end(), header.begin(), header.end());
    const std::size_t take = std::min<std::size_t>(184, pes.size() - at);
    out.insert(out.end(), pes.begin() + static_cast<std::ptrdiff_t>(at), pes.begin() + static_cast<std::ptrdiff_t>(at + take));
    out.resize(out.size() + (184 - take), 0xFF);
  }
  return out;
}

}  // namespace quillmere::fuzz
