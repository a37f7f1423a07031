// The packet index of movie files: hand-made program and transport streams show each rule of the
// three input forms, and files that ffmpeg muxes give the video timestamps ffprobe reads from them.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "na_mpeg2_decoder/src/demux.hpp"
#include "na_mpeg2_decoder/tests/fixtures/ffmpeg_clips.hpp"

using namespace na_mpeg2;
using namespace na_mpeg2::testing;

namespace {

// The five timestamp bytes of `pts` with the given four-bit prefix (0x2 PTS only, 0x3 PTS before DTS,
// 0x1 the DTS), markers set.
void put_timestamp(Bytes& out, unsigned prefix, std::uint64_t pts) {
  out.push_back(static_cast<std::uint8_t>((prefix << 4) | ((pts >> 29) & 0x0E) | 1));
  out.push_back(static_cast<std::uint8_t>(pts >> 22));
  out.push_back(static_cast<std::uint8_t>(((pts >> 14) & 0xFE) | 1));
  out.push_back(static_cast<std::uint8_t>(pts >> 7));
  out.push_back(static_cast<std::uint8_t>(((pts << 1) & 0xFE) | 1));
}

const Bytes kPackHeader = {0x00, 0x00, 0x01, 0xBA, 0x44, 0x00, 0x04, 0x00, 0x04, 0x01, 0x01, 0x89, 0xC3, 0xF8};

// An MPEG-2 PES packet: stream id, an optional PTS, the payload; `declared` overrides the length field.
Bytes mpeg2_pes(std::uint8_t stream_id, std::optional<std::uint64_t> pts, const Bytes& payload,
                std::optional<std::size_t> declared = std::nullopt) {
  Bytes header = {0x80, static_cast<std::uint8_t>(pts ? 0x80 : 0x00), static_cast<std::uint8_t>(pts ? 5 : 0)};
  if (pts) put_timestamp(header, 0x2, *pts);
  const std::size_t length = declared.value_or(header.size() + payload.size());
  Bytes out = {0x00, 0x00, 0x01, stream_id, static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length)};
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes filler(std::size_t size, std::uint8_t value) { return Bytes(size, value); }

TEST(Demux, TimestampsReadTheThirtyThreeBitsMarkersAside) {
  for (const std::uint64_t pts : {std::uint64_t{0}, std::uint64_t{90'000}, std::uint64_t{0x1FFFFFFFF},
                                  std::uint64_t{0x123456789}}) {
    Bytes bytes;
    put_timestamp(bytes, 0x2, pts);
    EXPECT_EQ(read_pes_timestamp(std::span(bytes).first<5>()), pts);
  }
}

TEST(Demux, InputsWithoutAPackHeaderAreOneBareVideoPacket) {
  EXPECT_TRUE(demux_program_stream(Bytes{}).empty());
  for (const std::size_t size : {std::size_t{1}, std::size_t{100}, std::size_t{563}}) {
    // 0x47 every 188 bytes looks like a transport stream only from 564 bytes on.
    Bytes data = filler(size, 0x47);
    const auto packets = demux_program_stream(data);
    ASSERT_EQ(packets.size(), 1u) << size;
    EXPECT_EQ(packets[0], (DemuxedPacket{std::nullopt, 0, size, PacketKind::Video})) << size;
  }
  // A pack header later than the first 4 KB is not looked for.
  Bytes late = join({filler(4096, 0x11), kPackHeader, mpeg2_pes(0xE0, 1000, filler(8, 0x22))});
  EXPECT_EQ(demux_program_stream(late).size(), 1u);
}

TEST(Demux, ProgramStreamPacketsAreRangesOfTheInput) {
  const Bytes video = mpeg2_pes(0xE0, 3600, filler(20, 0xAA));
  const Bytes audio = mpeg2_pes(0xC0, 7200, filler(10, 0xBB));
  const Bytes padding = {0x00, 0x00, 0x01, 0xBE, 0x00, 0x02, 0xFF, 0xFF};
  const Bytes untimed = mpeg2_pes(0xE1, std::nullopt, filler(5, 0xCC));
  const Bytes data = join({kPackHeader, video, padding, audio, untimed});
  const auto packets = demux_program_stream(data);
  const std::uint64_t v = kPackHeader.size();
  const std::uint64_t a = v + video.size() + padding.size();
  const std::uint64_t u = a + audio.size();
  const std::vector<DemuxedPacket> expected = {
      {3600, v + 14, v + video.size(), PacketKind::Video},
      {7200, a + 14, a + audio.size(), PacketKind::Audio},
      {std::nullopt, u + 9, u + untimed.size(), PacketKind::Video},
  };
  EXPECT_EQ(packets, expected);
  for (const DemuxedPacket& packet : packets) {
    EXPECT_LT(packet.start, packet.end);
    EXPECT_LE(packet.end, data.size());
  }
}

TEST(Demux, ATruncatedLastPacketEndsTheIndex) {
  const Bytes first = mpeg2_pes(0xE0, 0, filler(16, 1));
  Bytes last = mpeg2_pes(0xE0, 3000, filler(40, 2));
  last.resize(last.size() - 1);
  const auto packets = demux_program_stream(join({kPackHeader, first, last}));
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0].pts, 0u);
}

TEST(Demux, AnUnboundedVideoPacketEndsAtTheNextPackHeader) {
  // Picture and slice start codes (ids up to 0xB8) inside the payload do not end it.
  const Bytes payload = {0x00, 0x00, 0x01, 0x00, 0x12, 0x00, 0x00, 0x01, 0x01, 0x34, 0x00, 0x00, 0x01, 0xB8, 0x56};
  const Bytes unbounded = mpeg2_pes(0xE0, 9000, payload, 0);
  const Bytes data = join({kPackHeader, unbounded, kPackHeader, mpeg2_pes(0xE0, 12000, filler(3, 7))});
  const auto packets = demux_program_stream(data);
  ASSERT_EQ(packets.size(), 2u);
  const std::uint64_t start = kPackHeader.size();
  EXPECT_EQ(packets[0], (DemuxedPacket{9000, start + 14, start + unbounded.size(), PacketKind::Video}));
  EXPECT_EQ(packets[1].pts, 12000u);
  // Without anything after it, it runs to the end of the input.
  const auto alone = demux_program_stream(join({kPackHeader, unbounded}));
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(alone[0].end, kPackHeader.size() + unbounded.size());
}

TEST(Demux, MpegOneHeadersSkipStuffingAndBufferFieldsAndReadOnlyThePts) {
  struct Row {
    const char* name;
    Bytes header;  // after the six bytes of prefix, id and length
    std::optional<std::uint64_t> pts;
    std::size_t length;    // header length from the prefix
    std::size_t trailing;  // payload bytes after the header
  };
  Bytes pts_dts = {0xFF, 0xFF, 0x40, 0x20};  // stuffing, STD buffer fields
  put_timestamp(pts_dts, 0x3, 45000);
  put_timestamp(pts_dts, 0x1, 42000);
  Bytes pts_only;
  put_timestamp(pts_only, 0x2, 90000);
  const Row rows[] = {
      {"pts and dts", pts_dts, 45000, 6 + 4 + 10, 8},
      {"pts only", pts_only, 90000, 6 + 5, 8},
      {"no timestamp flag byte", {0x0F}, std::nullopt, 6 + 1, 8},
      {"anything else ends the header", {0x05}, std::nullopt, 6, 8},
      {"timestamp cut short", {0x21, 0x00}, std::nullopt, 6, 1},
  };
  for (const Row& row : rows) {
    Bytes pes = {0x00, 0x00, 0x01, 0xE0, 0x00, static_cast<std::uint8_t>(row.header.size() + row.trailing)};
    pes.insert(pes.end(), row.header.begin(), row.header.end());
    pes.resize(pes.size() + row.trailing, 0xEE);
    const PesHeader header = parse_pes_header(pes);
    EXPECT_EQ(header.length, row.length) << row.name;
    EXPECT_EQ(header.outcome == PesHeader::Outcome::Timestamp, row.pts.has_value()) << row.name;
    if (row.pts) {
      EXPECT_EQ(header.pts, *row.pts) << row.name;
    }
  }
}

TEST(Demux, APacketWithAnUnreadableHeaderStartsFourBytesAfterItsStartCode) {
  const Bytes shortest = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x02, 0x80, 0x80};  // eight bytes: no header fits
  const Bytes data = join({kPackHeader, shortest});
  const auto packets = demux_program_stream(data);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (DemuxedPacket{std::nullopt, kPackHeader.size() + 4, data.size(), PacketKind::Video}));
}

// One 188-byte transport packet on `pid`; `pes` is its payload, cut or padded with 0xFF.
Bytes ts_packet(std::uint16_t pid, bool unit_start, const Bytes& pes) {
  Bytes out = {0x47, static_cast<std::uint8_t>((unit_start ? 0x40 : 0) | (pid >> 8)), static_cast<std::uint8_t>(pid),
               0x10};
  out.insert(out.end(), pes.begin(), pes.end());
  out.resize(188, 0xFF);
  return out;
}

TEST(Demux, ATransportStreamFollowsTheFirstVideoPidAndTheFirstAudioPid) {
  const Bytes data = join({
      ts_packet(0x0000, true, filler(20, 0)),                          // a table: no PES
      ts_packet(0x0100, true, mpeg2_pes(0xE0, 1800, filler(4, 1))),    // the video PID
      ts_packet(0x0200, true, mpeg2_pes(0xE0, 5400, filler(4, 2))),    // a second video PID: ignored
      ts_packet(0x0101, true, mpeg2_pes(0xC0, 2700, filler(4, 3))),    // the audio PID
      ts_packet(0x0100, false, filler(184, 4)),                        // a continuation
      ts_packet(0x0200, false, filler(184, 5)),
  });
  const auto packets = demux_program_stream(data);
  const std::vector<DemuxedPacket> expected = {
      {1800, 188 + 4 + 14, 2 * 188, PacketKind::Video},
      {2700, 3 * 188 + 4 + 14, 4 * 188, PacketKind::Audio},
      {std::nullopt, 4 * 188 + 4, 5 * 188, PacketKind::Video},
  };
  EXPECT_EQ(packets, expected);
}

TEST(Demux, TheCapRefusesAnIndexThatWouldGrowPastIt) {
  const Bytes one = mpeg2_pes(0xE0, 0, filler(4, 1));
  const Bytes data = join({kPackHeader, one, one, one});
  EXPECT_EQ(demux_program_stream(data, 3).value().size(), 3u);
  const auto refused = demux_program_stream(data, 2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the movie holds more than 2 packets");
}

// ffprobe's video packets of `file`: their PTS in order (the 90 kHz values of the container).
// The timestamps the video PES headers themselves carry, as ffprobe reads them without its parser
// (which would cut the stream into pictures and interpolate a timestamp for a picture starting inside a
// packet) and without filling in missing ones.
std::optional<std::vector<std::uint64_t>> ffprobe_video_pts(const std::filesystem::path& file) {
  const std::filesystem::path listing = file.string() + ".pts";
  if (!run_command("ffprobe -v error -fflags +noparse+nofillin -select_streams v:0 -show_entries packet=pts "
                   "-of csv=p=0 '" + file.string() + "' > '" + listing.string() + "'"))
    return std::nullopt;
  const Bytes text = read_file(listing);
  std::istringstream in(std::string(text.begin(), text.end()));
  std::vector<std::uint64_t> pts;
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line != "N/A") pts.push_back(std::stoull(line));
  return pts;
}

struct MuxedClip {
  const char* name;
  const char* format;  // ffmpeg's -f
  const char* extension;
};

class MuxedByFfmpeg : public ::testing::TestWithParam<MuxedClip> {};

// The clip of `clip`'s format: a second of 320 x 240 pictures with MP2 sound, or nothing when ffmpeg
// could not make it. In a folder of the running test's own: the tests run side by side.
std::optional<std::filesystem::path> mux_clip(const MuxedClip& clip) {
  const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string("demux_") + (test != nullptr ? test->name() : clip.name);
  std::replace(name.begin(), name.end(), '/', '_');
  const std::filesystem::path folder = scratch_folder(name);
  const std::filesystem::path file = folder / (std::string("clip.") + clip.extension);
  if (!run_command(std::string("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -f lavfi -i "
                               "sine=frequency=440:sample_rate=44100 -t 1 -c:v mpeg2video -q:v 2 -g 5 -bf 0 "
                               "-c:a mp2 ") +
                   kExactEncoding + " -f " + clip.format + " '" + file.string() + "'"))
    return std::nullopt;
  return file;
}

// Our packets carry the timestamps of the PES headers, in file order. Frames large enough that each
// starts a PES packet of its own (made by one encoder thread, so the packets do not follow the cores)
// give every picture its own timestamp.
TEST_P(MuxedByFfmpeg, VideoTimestampsAreFfprobes) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const auto file = mux_clip(GetParam());
  ASSERT_TRUE(file.has_value());
  const auto expected = ffprobe_video_pts(*file);
  ASSERT_TRUE(expected.has_value());
  ASSERT_EQ(expected->size(), 25u);
  const Bytes data = read_file(*file);
  std::vector<std::uint64_t> ours;
  std::size_t audio = 0;
  for (const DemuxedPacket& packet : demux_program_stream(data)) {
    ASSERT_LT(packet.start, packet.end);
    ASSERT_LE(packet.end, data.size());
    if (packet.kind == PacketKind::Audio) ++audio;
    else if (packet.pts) ours.push_back(*packet.pts);
  }
  EXPECT_EQ(ours, *expected);
  EXPECT_GT(audio, 0u);
}

// A walk a slice at a time hands over the packets of one whole walk, whatever the slice (slices shorter
// than a packet, a prefix or a TS packet included); a walk begun inside the file hands over the whole
// walk's packets from a point on; and the cap stops a sliced walk where it stops a whole one.
TEST_P(MuxedByFfmpeg, ASlicedWalkHandsOverTheWholeWalksPackets) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const auto file = mux_clip(GetParam());
  ASSERT_TRUE(file.has_value());
  const Bytes data = read_file(*file);
  const std::vector<DemuxedPacket> whole = demux_program_stream(data);
  ASSERT_GT(whole.size(), 10u);
  for (const std::uint64_t slice : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{187}, std::uint64_t{1000},
                                    std::uint64_t{65'536}}) {
    DemuxCursor cursor;
    std::vector<DemuxedPacket> sliced;
    std::size_t calls = 0;
    while (!cursor.ended && calls++ < data.size() + 2) {
      const std::uint64_t before = cursor.offset;
      ASSERT_TRUE(demux_program_stream_until(data, cursor, cursor.offset + slice, 1'000'000,
                                             [&](const DemuxedPacket& packet) { sliced.push_back(packet); }));
      ASSERT_TRUE(cursor.ended || cursor.offset > before) << "slice " << slice << " stood still at " << before;
    }
    EXPECT_EQ(sliced, whole) << "slice " << slice;
    EXPECT_EQ(cursor.packets, whole.size());
  }

  DemuxCursor tail;
  tail.offset = data.size() / 2;
  std::vector<DemuxedPacket> from_middle;
  ASSERT_TRUE(demux_program_stream_until(data, tail, data.size(), 1'000'000,
                                         [&](const DemuxedPacket& packet) { from_middle.push_back(packet); }));
  EXPECT_TRUE(tail.ended);
  ASSERT_FALSE(from_middle.empty());
  ASSERT_LT(from_middle.size(), whole.size());
  EXPECT_TRUE(std::equal(from_middle.begin(), from_middle.end(), whole.end() - static_cast<std::ptrdiff_t>(from_middle.size())));

  DemuxCursor capped;
  std::size_t handed = 0;
  std::optional<std::string> refusal;
  while (!capped.ended && !refusal) {
    auto walked = demux_program_stream_until(data, capped, capped.offset + 4096, 7, [&](const DemuxedPacket&) { ++handed; });
    if (!walked) refusal = walked.error();
  }
  EXPECT_EQ(handed, 7u);
  EXPECT_EQ(refusal, "the movie holds more than 7 packets");
}

INSTANTIATE_TEST_SUITE_P(Formats, MuxedByFfmpeg,
                         ::testing::Values(MuxedClip{"vob", "vob", "vob"}, MuxedClip{"mpegts", "mpegts", "ts"},
                                           MuxedClip{"mpeg", "mpeg", "mpg"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Demux, ABareElementaryStreamIsOnePacket) {
  if (auto why = ffmpeg_unavailable()) GTEST_SKIP() << *why;
  const std::filesystem::path folder = scratch_folder("demux_bare");
  const std::filesystem::path file = folder / "clip.m1v";
  ASSERT_TRUE(run_command("ffmpeg -v error -y -f lavfi -i testsrc2=size=64x48:rate=25 -t 0.4 -c:v mpeg1video "
                          + std::string(kExactEncoding) + " -f mpeg1video '" + file.string() + "'"));
  const Bytes data = read_file(file);
  const auto packets = demux_program_stream(data);
  ASSERT_EQ(packets.size(), 1u);
  EXPECT_EQ(packets[0], (DemuxedPacket{std::nullopt, 0, data.size(), PacketKind::Video}));
}

}  // namespace
