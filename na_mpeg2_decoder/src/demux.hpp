#pragma once
// Cuts a movie file into an index of its elementary-stream packets: transport streams, program streams
// (MPEG-1 and MPEG-2 PES syntax) and, failing both, the whole buffer as one bare video stream. Entries
// are byte ranges of the caller's buffer, never copies, so a mapped file stays mapped and unread until
// the decoder asks for a packet. Malformed input yields fewer packets, never an error.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace na_mpeg2 {

enum class PacketKind : std::uint8_t { Video = 0, Audio = 1 };

struct DemuxedPacket {
  std::optional<std::uint64_t> pts;  // 33-bit, 90 kHz units; absent when the PES header has none
  std::uint64_t start = 0;           // first payload byte, an offset into the input
  std::uint64_t end = 0;             // one past the last payload byte
  PacketKind kind = PacketKind::Video;

  friend bool operator==(const DemuxedPacket&, const DemuxedPacket&) = default;
};

struct PesHeader {
  enum class Outcome : std::uint8_t { Timestamp, NoTimestamp, Invalid };
  Outcome outcome = Outcome::Invalid;
  std::uint64_t pts = 0;     // meaningful with Outcome::Timestamp only
  std::size_t length = 0;    // bytes from the first byte of the start code to the payload
};

// The 33-bit timestamp of five PES bytes; marker bits are not checked.
std::uint64_t read_pes_timestamp(std::span<const std::uint8_t, 5> bytes);

// The PES header at the start of `data`, which begins with the 00 00 01 prefix.
PesHeader parse_pes_header(std::span<const std::uint8_t> data);

// Every packet of `data` in file order.
std::vector<DemuxedPacket> demux_program_stream(std::span<const std::uint8_t> data);

// The same index, refused once it would hold more than `max_packets` entries: a movie file is handed
// to us by a game folder, and its index grows with the file, not with anything we control.
std::expected<std::vector<DemuxedPacket>, std::string> demux_program_stream(std::span<const std::uint8_t> data,
                                                                           std::size_t max_packets);

// The same packets handed to `sink` one at a time in file order instead of collected, so a caller walking
// a mapped file keeps only what it needs of them and can give the pages behind the walk back as it goes.
// The refusal past `max_packets` comes after the packets before it were handed over.
using DemuxSink = std::function<void(const DemuxedPacket&)>;
std::expected<void, std::string> demux_program_stream_each(std::span<const std::uint8_t> data, std::size_t max_packets,
                                                           const DemuxSink& sink);

// Where a walk through a file stands between two calls of demux_program_stream_until: the file's layout
// (found by the first call), the next byte to read and the packets handed over so far. A walk begun
// at an offset other than 0 starts at the first pack header there (a program stream) or at the next
// 188-byte packet (a transport stream), so the tail of a file can be read without its head.
struct DemuxCursor {
  enum class Layout : std::uint8_t { Unknown, Transport, Program, Bare };
  Layout layout = Layout::Unknown;
  std::uint64_t offset = 0;
  std::size_t packets = 0;
  std::optional<std::uint16_t> video_pid, audio_pid;  // a transport stream's, as first seen
  bool ended = false;  // the whole file was walked, or the walk stopped at a refusal
};

// Hands `sink` the packets that start before `stop` (the last may end past it) from where the cursor
// stands, and moves it on. The same packets, in the same order, as one walk of the whole file: a caller
// can index a long file a slice at a time. Past `max_packets` the walk ends with the refusal.
std::expected<void, std::string> demux_program_stream_until(std::span<const std::uint8_t> data, DemuxCursor& cursor,
                                                            std::uint64_t stop, std::size_t max_packets,
                                                            const DemuxSink& sink);

}  // namespace na_mpeg2
