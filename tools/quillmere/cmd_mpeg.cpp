// quillmere mpeg decode: the video of an MPEG-1/MPEG-2 program stream, transport stream or bare
// elementary stream through the engine's demultiplexer and decoder, fed packet by packet as a movie is, written as raw planes (the layout of ffmpeg's rawvideo output,
// for comparing) or as one RGBA PNG per picture, with one line per picture on standard output.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "na_mpeg2_decoder/src/decoder.hpp"
#include "na_mpeg2_decoder/src/demux.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"
#include "quillmere-image/src/png.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {

namespace {

// Decodes a movie held whole in memory and hands each finished picture to an Output, which prints
// a line and stores the pixels. run_decode walks the demultiplexed packets, feeds the video ones
// to the decoder in pieces of at most this size, and flushes it at the end for the pictures it
// still holds. Two kinds of failure are kept apart: a stream error stops the feeding, while a
// failed write is only remembered in Output and turns the exit status into failure once decoding
// is over.
constexpr std::size_t kPacketBytes = 64 * 1024;

int usage() {
  std::fprintf(stderr,
               "usage: quillmere mpeg decode FILE --planes OUT.yuv\n"
               "       quillmere mpeg decode FILE --png DIR\n"
               "\n"
               "decode  every picture of an MPEG-1 or MPEG-2 movie, in display order: FILE is a program\n"
               "        stream (.mpg, .vob), a transport stream (.ts) or a bare video stream (.m2v), its\n"
               "        video packets taken as the engine's demultiplexer finds them (audio is skipped);\n"
               "        --planes writes the visible Y, Cb and Cr planes of each picture one after the\n"
               "        other (raw planar video); --png writes DIR/frame_NNNNN.png in RGBA (BT.601\n"
               "        limited range). Slice warnings go to standard error; a stream that goes bad\n"
               "        keeps the pictures decoded before it and ends with its message.\n");
  return kExitUsage;
}

// The switch has no default; a value outside the three named formats falls through to "?".
const char* chroma_name(na_mpeg2::ChromaFormat format) {
  switch (format) {
    case na_mpeg2::ChromaFormat::k420: return "4:2:0";
    case na_mpeg2::ChromaFormat::k422: return "4:2:2";
    case na_mpeg2::ChromaFormat::k444: return "4:4:4";
  }
  return "?";
}

char type_letter(std::uint8_t type) { return type == 1 ? 'I' : type == 2 ? 'P' : type == 3 ? 'B' : '?'; }

// Collects the pictures of one run. run_decode sets exactly one of planes and png_folder, and
// write tests each by itself.
struct Output {
  std::optional<std::ofstream> planes;
  std::optional<std::filesystem::path> png_folder;
  // Counts from zero across all calls of take, and serves as the number in the printed line and in
  // the PNG name.
  std::size_t pictures = 0;
  // Once set it stays set. Later pictures are still decoded and tried, so one bad write does not
  // end the run.
  bool failed = false;

  void write(const na_mpeg2::Mpeg2Frame& frame) {
    std::printf("picture %zu: %c, temporal reference %u, %llux%llu %s\n", pictures, type_letter(frame.coding_type),
                frame.temporal_reference, static_cast<unsigned long long>(frame.width),
                static_cast<unsigned long long>(frame.height), chroma_name(frame.chroma_format));
    if (planes) {
      // This code adds no header or separator between pictures, so a reader of the raw file needs
      // the size and chroma format from the printed lines.
      const std::vector<std::uint8_t> bytes = na_mpeg2::visible_planes(frame);
      planes->write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!*planes) failed = true;
    }
    if (png_folder) {
      image::RgbaImage rgba{static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height), {}};
      // The converter writes into this buffer, so it must already have its full size, four bytes a
      // pixel: 720x480 needs 1,382,400.
      rgba.pixels.resize(static_cast<std::size_t>(frame.width) * frame.height * 4);
      (void)na_mpeg2::ycbcr_to_rgba8(frame, rgba.pixels);
      // Large enough for the widest number: 6 characters of prefix, up to 20 digits, 4 of suffix
      // and the closing zero make 31. Numbers from 100000 on simply use more than five digits.
      char name[32];
      std::snprintf(name, sizeof name, "frame_%05zu.png", pictures);
      if (auto written = image::write_rgba_png(rgba, *png_folder / name); !written) {
        std::fprintf(stderr, "quillmere mpeg: %s\n", written.error().message.c_str());
        failed = true;
      }
    }
    ++pictures;
  }

  // The pictures of one call; false once the stream failed (its message printed).
  bool take(const na_mpeg2::DecodeResult& result) {
    // A failed result also carries the pictures finished before the error; they are written first,
    // so the message follows the last good picture.
    for (const na_mpeg2::FramePtr& frame : result ? *result : result.error().pictures) write(*frame);
    if (result) return true;
    std::fprintf(stderr, "quillmere mpeg: the stream failed: %.*s\n", static_cast<int>(result.error().message.size()),
                 result.error().message.data());
    return false;
  }
};

int run_decode(Args args) {
  if (args.size() != 3 || (args[1] != "--planes" && args[1] != "--png")) return usage();
  const std::string path(args[0]);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "quillmere mpeg: cannot read %s\n", path.c_str());
    return kExitFailure;
  }
  // Packets refer to this buffer by offset, so it must stay unchanged until the last piece is
  // decoded.
  const std::vector<std::uint8_t> stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  Output output;
  if (args[1] == "--planes") {
    output.planes.emplace(std::string(args[2]), std::ios::binary | std::ios::trunc);
    if (!*output.planes) {
      std::fprintf(stderr, "quillmere mpeg: cannot write %.*s\n", static_cast<int>(args[2].size()), args[2].data());
      return kExitFailure;
    }
  } else {
    output.png_folder = std::filesystem::path(args[2]);
  }

  na_mpeg2::Mpeg2Decoder decoder = na_mpeg2::mpeg2_decoder_new();
  // Set before the first decode call, so that warnings from the first piece on are printed.
  decoder.warning_sink = [](std::string_view target, std::string_view text) {
    std::fprintf(stderr, "warning %.*s: %.*s\n", static_cast<int>(target.size()), target.data(),
                 static_cast<int>(text.size()), text.data());
  };
  bool good = true;
  for (const na_mpeg2::DemuxedPacket& packet : na_mpeg2::demux_program_stream(stream)) {
    if (packet.kind != na_mpeg2::PacketKind::Video) continue;
    // A bare stream is one packet of the whole file: it still goes in in movie-sized pieces.
    std::optional<std::uint64_t> pts = packet.pts;
    // A packet of 150,000 bytes goes in as 65,536, 65,536 and 18,928. Testing good here drops the
    // remaining pieces after a stream error, and the break below drops the remaining packets.
    for (std::uint64_t at = packet.start; at < packet.end && good; at += kPacketBytes) {
      const std::size_t size = static_cast<std::size_t>(std::min<std::uint64_t>(kPacketBytes, packet.end - at));
      good = output.take(na_mpeg2::mpeg2_decode(decoder, std::span(stream).subspan(at, size), pts));
      // The time stamp belongs to the start of the packet, so only its first piece carries it;
      // otherwise later pieces would repeat the same time.
      pts.reset();
    }
    if (!good) break;
  }
  // The flush stands left of && so that it runs even after a stream error, while good on the right
  // keeps that earlier failure in the result.
  good = output.take(na_mpeg2::mpeg2_flush(decoder)) && good;
  std::printf("%zu pictures, %zu slice warnings\n", output.pictures, decoder.slice_warnings);
  // Success needs both a stream that decoded to its end and output without a write error; slice
  // warnings alone do not change the status.
  return good && !output.failed ? kExitOk : kExitFailure;
}

}  // namespace

// No word, or one other than "decode", ends in the usage text; run_decode receives only what
// follows the word.
int run_mpeg(Args args) {
  if (args.empty()) return usage();
  if (args[0] == "decode") return run_decode(args.subspan(1));
  return usage();
}

}  // namespace quillmere::tools
