/*
 * Finds the runs of video and audio payload in a movie held in memory and reports each as a pair
 * of byte offsets into it, with a timestamp where the packet header carries one. The public
 * functions build an Index, which either collects the entries or hands them to a sink, and pass it
 * to demux_into with a cursor. demux_into settles the container layout once, then lets the
 * transport walk or the packetised walk run up to a stop offset. The cursor carries position,
 * layout, chosen PIDs and packet count between calls, so a walk done in pieces needs the same data
 * and the same cursor throughout.
 */
#include "na_mpeg2_decoder/src/demux.hpp"

#include <algorithm>
#include <limits>

namespace na_mpeg2 {

namespace {

constexpr std::size_t kTsPacket = 188;
constexpr std::size_t kPackSearch = 4096;

using Bytes = std::span<const std::uint8_t>;

bool prefix_at(Bytes data, std::size_t at) {
  return at + 3 <= data.size() && data[at] == 0 && data[at + 1] == 0 && data[at + 2] == 1;
}

// The first 00 00 01 prefix at or after `from` that has its id byte, or data.size().
std::size_t next_prefix(Bytes data, std::size_t from) {
  // The fourth byte is part of the loop condition because callers read data[result + 3] with no
  // check beyond comparing the result to data.size().
  for (std::size_t at = from; at + 4 <= data.size(); ++at) {
    if (data[at + 2] > 1) {
      at += 2;  // none of the next two offsets can start a prefix either
      continue;
    }
    if (prefix_at(data, at)) return at;
  }
  return data.size();
}

// Collects entries until the cap; false once an entry past it was refused.
class Index {
 public:
  // `already` is the count from earlier calls on the same cursor, so the cap covers the whole walk
  // and not one piece of it. The sink is kept by pointer and must outlive the Index.
  Index(std::size_t max_packets, std::size_t already, const DemuxSink* sink = nullptr)
      : max_(max_packets), sink_(sink), count_(already) {}

  // Exactly max_ entries fit: with a cap of 2 the third call is refused and sets over_, so a movie
  // that just fills the cap is no error.
  bool add(std::uint64_t start, std::uint64_t end, PacketKind kind, std::optional<std::uint64_t> pts) {
    if (count_ >= max_) {
      over_ = true;
      return false;
    }
    ++count_;
    // With a sink nothing is stored, so take() would return an empty vector.
    if (sink_ != nullptr) (*sink_)(DemuxedPacket{pts, start, end, kind});
    else packets_.push_back({pts, start, end, kind});
    return true;
  }
  bool over() const { return over_; }
  std::size_t count() const { return count_; }
  std::vector<DemuxedPacket> take() { return std::move(packets_); }

 private:
  std::size_t max_;
  const DemuxSink* sink_;
  std::size_t count_;
  bool over_ = false;
  std::vector<DemuxedPacket> packets_;
};

std::optional<std::uint64_t> pts_of(const PesHeader& header) {
  if (header.outcome == PesHeader::Outcome::Timestamp) return header.pts;
  return std::nullopt;
}

bool is_transport_stream(Bytes data) {
  // Three sync bytes in a row, at 0, 188 and 376, are asked for because a single 0x47 could open
  // other data too.
  return data.size() >= 3 * kTsPacket && data[0] == 0x47 && data[kTsPacket] == 0x47 && data[2 * kTsPacket] == 0x47;
}

bool is_program_stream(Bytes data) {
  for (std::size_t at = 0; at < kPackSearch && at + 4 <= data.size(); ++at)
    if (prefix_at(data, at) && data[at + 3] == 0xBA) return true;
  return false;
}

// The first pack header at or after `from`, or data.size().
std::size_t next_pack(Bytes data, std::size_t from) {
  // The search resumes at the id byte, not after it, since an id of 0 may itself begin the next
  // prefix.
  for (std::size_t at = next_prefix(data, from); at < data.size(); at = next_prefix(data, at + 3))
    if (data[at + 3] == 0xBA) return at;
  return data.size();
}

// The TS packets that start before `bound`, from the cursor's.
void demux_transport_stream(Bytes data, Index& index, DemuxCursor& cursor, std::size_t bound) {
  // A partial packet at the end of the data is not counted and so never read.
  const std::size_t count = data.size() / kTsPacket;
  // Both divisions round up, so a packet belongs to the call whose range holds its first byte. A
  // bound of 189 gives 2, as packets 0 and 1 start at 0 and 188; a next call from offset 189
  // begins at packet 2.
  const std::size_t last = std::min(count, (bound + kTsPacket - 1) / kTsPacket);
  std::size_t k = static_cast<std::size_t>((cursor.offset + kTsPacket - 1) / kTsPacket);
  const auto stop_at = [&](std::size_t next, bool ended) {
    cursor.offset = std::uint64_t{next} * kTsPacket;
    cursor.ended = ended;
  };
  for (; k < last; ++k) {
    const std::size_t offset = k * kTsPacket;
    const Bytes packet = data.subspan(offset, kTsPacket);
    // A packet without its sync byte is passed over alone; the walk stays on the 188-byte grid and
    // does not search for a new alignment.
    if (packet[0] != 0x47) continue;
    const unsigned control = (packet[3] >> 4) & 3;
    if (control == 0 || control == 2) continue;  // no payload
    // With an adaptation field, byte 4 holds its length: a length of 7 puts the payload at 12. A
    // length of 183 or more leaves no payload byte, which the next check catches before any
    // subspan is taken.
    const std::size_t payload = (packet[3] & 0x20) ? 5 + std::size_t{packet[4]} : 4;
    if (payload > kTsPacket - 1) continue;
    const auto pid = static_cast<std::uint16_t>(((packet[1] & 0x1F) << 8) | packet[2]);
    const bool unit_start = (packet[1] & 0x40) != 0;

    // The limit on `payload` keeps the stream id at payload + 3 inside the packet.
    if (unit_start && payload < kTsPacket - 3 && prefix_at(packet, payload)) {
      const std::uint8_t stream_id = packet[payload + 3];
      // The first PID seen with a video or an audio id is kept in the cursor, so further PIDs of
      // that kind are dropped, in later calls as well.
      if (stream_id >= 0xE0 && stream_id <= 0xEF && !cursor.video_pid) cursor.video_pid = pid;
      if (stream_id >= 0xC0 && stream_id <= 0xDF && !cursor.audio_pid) cursor.audio_pid = pid;
    }
    PacketKind kind;
    if (pid == cursor.video_pid) kind = PacketKind::Video;
    else if (pid == cursor.audio_pid) kind = PacketKind::Audio;
    else continue;

    if (unit_start) {
      const Bytes pes = packet.subspan(payload);
      const PesHeader header = parse_pes_header(pes);
      const std::size_t header_length = header.outcome == PesHeader::Outcome::Invalid ? 0 : header.length;
      // A header that fills the rest of the packet leaves nothing to report; the payload then
      // starts in a following packet of the PID, which goes out without a timestamp.
      if (header_length >= pes.size()) continue;
      if (!index.add(offset + payload + header_length, offset + kTsPacket, kind, pts_of(header))) return stop_at(k, true);
    } else if (!index.add(offset + payload, offset + kTsPacket, kind, std::nullopt)) {
      return stop_at(k, true);
    }
  }
  // Reaching the bound alone leaves the cursor open; it ends only when no whole packet is left.
  stop_at(k, k >= count);
}

// The PES packets that start before `bound`, from the cursor's offset.
void demux_packetised_stream(Bytes data, Index& index, DemuxCursor& cursor, std::size_t bound) {
  // Only prefixes that start before the bound are looked for: the rest is the next call's.
  const Bytes searched = data.first(std::min(data.size(), bound + 3));
  std::size_t at = static_cast<std::size_t>(cursor.offset);
  const auto stop_at = [&](std::size_t next, bool ended) {
    cursor.offset = next;
    cursor.ended = ended;
  };
  while (at < bound) {
    const std::size_t prefix = next_prefix(searched, at);
    // If `searched` already reaches the end of the data, the few bytes past the bound cannot hold
    // a prefix with its id, so the walk is over and not merely paused.
    if (prefix >= searched.size()) return stop_at(bound, searched.size() == data.size());
    const std::uint8_t stream_id = data[prefix + 3];
    PacketKind kind;
    if ((stream_id & 0xF0) == 0xE0) kind = PacketKind::Video;
    else if ((stream_id & 0xE0) == 0xC0) kind = PacketKind::Audio;
    else {
      at = prefix + 4;  // pack and system headers, padding, private streams
      continue;
    }
    if (prefix + 6 > data.size()) return stop_at(data.size(), true);  // the length field itself is cut off
    // The length counts the bytes after its own field: 07 EC is 2028, so the packet ends 2034
    // bytes after its prefix.
    const std::size_t declared = (std::size_t{data[prefix + 4]} << 8) | data[prefix + 5];
    std::size_t end;
    if (declared == 0) {
      // Unbounded video: up to the next system-level start code (pack, system header, another PES).
      end = prefix + 6;
      while (true) {
        // This searches `data` and not `searched`, because a packet that starts before the bound
        // may end beyond it. The start codes up to 0xB8 belong to the video itself and are stepped
        // over; with no later code the packet runs to the end of the data.
        end = next_prefix(data, end);
        if (end >= data.size() || data[end + 3] > 0xB8) break;
        end += 3;
      }
    } else {
      end = prefix + 6 + declared;
      if (end > data.size()) return stop_at(data.size(), true);  // a truncated last packet ends the index
    }
    // The span stops at the packet's end, so a damaged header length cannot reach into the next
    // packet.
    const PesHeader header = parse_pes_header(data.subspan(prefix, end - prefix));
    const std::size_t header_length = header.outcome == PesHeader::Outcome::Invalid ? 4 : header.length;
    if (header_length < end - prefix && !index.add(prefix + header_length, end, kind, pts_of(header)))
      return stop_at(prefix, true);
    at = end;
  }
  // `at` may lie past the bound here, and the next call goes on from there, so no packet is
  // reported twice.
  stop_at(at, at >= data.size());
}

// Adds the entries that start before `stop` and moves the cursor on; a cursor that has ended makes
// this a no-op. The layout is tested only while unknown, transport first.
void demux_into(Bytes data, Index& index, DemuxCursor& cursor, std::uint64_t stop) {
  if (cursor.ended) return;
  if (cursor.layout == DemuxCursor::Layout::Unknown) {
    if (is_transport_stream(data)) cursor.layout = DemuxCursor::Layout::Transport;
    else if (is_program_stream(data)) cursor.layout = DemuxCursor::Layout::Program;
    else cursor.layout = DemuxCursor::Layout::Bare;
    // A walk begun inside the file starts at a pack header, where the system layer is sure to begin.
    if (cursor.layout == DemuxCursor::Layout::Program && cursor.offset > 0)
      cursor.offset = next_pack(data, static_cast<std::size_t>(std::min<std::uint64_t>(cursor.offset, data.size())));
  }
  const std::size_t bound = static_cast<std::size_t>(std::min<std::uint64_t>(stop, data.size()));
  switch (cursor.layout) {
    case DemuxCursor::Layout::Transport: demux_transport_stream(data, index, cursor, bound); break;
    case DemuxCursor::Layout::Program: demux_packetised_stream(data, index, cursor, bound); break;
    default:
      // A bare stream is one entry whatever `stop` says, and only a walk from offset 0 reports it.
      // A refusal by the cap shows in index.over(), which the callers check.
      if (cursor.offset == 0 && !data.empty()) index.add(0, data.size(), PacketKind::Video, std::nullopt);
      cursor.offset = data.size();
      cursor.ended = true;
      break;
  }
  cursor.packets = index.count();
}

std::string too_many_packets(std::size_t max_packets) {
  return "the movie holds more than " + std::to_string(max_packets) + " packets";
}

}  // namespace

// The 33 bits lie in groups of 3, 15 and 15, each followed by a marker bit that the masks and
// shifts drop. For 21 00 05 BF 21 the parts are 2 << 15, 191 << 7 and 16, which add up to 90000,
// one second of the 90 kHz clock.
std::uint64_t read_pes_timestamp(std::span<const std::uint8_t, 5> b) {
  const auto at = [&](std::size_t i) { return std::uint64_t{b[i]}; };
  return ((at(0) & 0x0E) << 29) | (at(1) << 22) | ((at(2) >> 1) << 15) | (at(3) << 7) | (at(4) >> 1);
}

// `data` must begin at the packet's 00 00 01 prefix, and the resulting length is counted from
// there, so it is the offset of the payload.
PesHeader parse_pes_header(std::span<const std::uint8_t> data) {
  PesHeader header;
  if (data.size() < 9 || !prefix_at(data, 0)) return header;
  if ((data[6] & 0xC0) == 0x80) {  // MPEG-2 syntax
    const std::size_t length = 9 + std::size_t{data[8]};
    if (data.size() < length) return header;
    header.length = length;
    const unsigned flags = data[7] >> 6;
    // Values 2 (PTS) and 3 (PTS and DTS) both put the PTS first. Asking for 5 header bytes keeps
    // the read within the length checked above.
    if ((flags == 2 || flags == 3) && data[8] >= 5) {
      header.outcome = PesHeader::Outcome::Timestamp;
      header.pts = read_pes_timestamp(data.subspan(9).first<5>());
    } else {
      header.outcome = PesHeader::Outcome::NoTimestamp;
    }
    return header;
  }
  // MPEG-1 syntax: stuffing, the optional STD buffer fields, then the timestamp flags.
  header.outcome = PesHeader::Outcome::NoTimestamp;
  std::size_t at = 6;
  while (at < data.size() && data[at] == 0xFF) ++at;
  // This step may carry `at` past the end of a short packet; the check below then gives the whole
  // packet as header, so callers see no payload.
  if (at < data.size() && (data[at] & 0xC0) == 0x40) at += 2;
  if (at >= data.size()) {
    header.length = data.size();
    return header;
  }
  const std::uint8_t flags = data[at];
  // A high nibble of 2 announces a PTS alone, 3 a PTS followed by a DTS; only the first five bytes
  // are decoded, but both fields count as header.
  const std::size_t fields = (flags & 0xF0) == 0x20 ? 5 : (flags & 0xF0) == 0x30 ? 10 : 0;
  if (fields != 0) {
    if (at + fields > data.size()) {
      header.length = at;
      return header;
    }
    header.outcome = PesHeader::Outcome::Timestamp;
    header.pts = read_pes_timestamp(data.subspan(at).first<5>());
    header.length = at + fields;
  } else {
    // 0x0F is the one-byte mark for no timestamp and is skipped; another value is taken as the
    // first payload byte.
    header.length = flags == 0x0F ? at + 1 : at;
  }
  return header;
}

std::vector<DemuxedPacket> demux_program_stream(std::span<const std::uint8_t> data) {
  Index index(std::numeric_limits<std::size_t>::max(), 0);
  DemuxCursor cursor;
  demux_into(data, index, cursor, data.size());
  return index.take();
}

// Past the cap the caller gets only the error; the entries gathered so far are discarded.
std::expected<std::vector<DemuxedPacket>, std::string> demux_program_stream(std::span<const std::uint8_t> data,
                                                                           std::size_t max_packets) {
  Index index(max_packets, 0);
  DemuxCursor cursor;
  demux_into(data, index, cursor, data.size());
  if (index.over()) return std::unexpected(too_many_packets(max_packets));
  return index.take();
}

std::expected<void, std::string> demux_program_stream_each(std::span<const std::uint8_t> data, std::size_t max_packets,
                                                           const DemuxSink& sink) {
  DemuxCursor cursor;
  return demux_program_stream_until(data, cursor, data.size(), max_packets, sink);
}

// Call it with a rising `stop` until cursor.ended is set. When the cap is exceeded, the sink has
// already received the entries below it, and the cursor is ended.
std::expected<void, std::string> demux_program_stream_until(std::span<const std::uint8_t> data, DemuxCursor& cursor,
                                                            std::uint64_t stop, std::size_t max_packets,
                                                            const DemuxSink& sink) {
  Index index(max_packets, cursor.packets, &sink);
  demux_into(data, index, cursor, stop);
  if (index.over()) return std::unexpected(too_many_packets(max_packets));
  return {};
}

}  // namespace na_mpeg2
