// MPEG-2 decoding against libavcodec's mpeg2video decoder in the same run: 1280x720 and 1920x1080
// clips of ffmpeg's testsrc2 (GOP 12, two B pictures, made by ffmpeg when the benchmark starts), cut
// into picture packets by libavcodec's parser, and both decoders fed the same packets on one thread.
// Each side keeps its decoder from pass to pass (flushed at the end of each), as a movie keeps its
// decoder: picture buffers come from its pool, not from fresh pages. The paired benchmarks report both times per clip and `speed_vs_libavcodec` = libavcodec's time /
// ours (1 means as fast, above 1 faster). Also YCbCr to RGBA of one 1080p picture in ms.

#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "na_mpeg2_decoder/src/decoder.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The calling thread's processor time in seconds: the machine's other work does not count.
double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}
constexpr int kFrames = 36;

struct Clip {
  std::vector<Bytes> packets;  // one picture (with any headers before it) each
  std::string error;           // why there is no clip
};

// Picture packets as libavcodec's parser cuts the stream.
std::vector<Bytes> parse_packets(const Bytes& stream) {
  std::vector<Bytes> packets;
  AVCodecParserContext* parser = av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  AVCodecContext* context = avcodec_alloc_context3(avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO));
  if (parser == nullptr || context == nullptr) return packets;
  std::size_t at = 0;
  for (;;) {
    std::uint8_t* out = nullptr;
    int out_size = 0;
    const int remaining = static_cast<int>(stream.size() - at);
    const int used = av_parser_parse2(parser, context, &out, &out_size, remaining > 0 ? stream.data() + at : nullptr,
                                      remaining, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    at += static_cast<std::size_t>(used);
    if (out_size > 0) packets.emplace_back(out, out + out_size);
    if (remaining == 0 && out_size == 0) break;
  }
  av_parser_close(parser);
  avcodec_free_context(&context);
  return packets;
}

const Clip& clip(int width, int height) {
  static std::map<int, Clip> clips;
  auto [entry, made] = clips.try_emplace(width);
  if (!made) return entry->second;
  Clip& clip = entry->second;
  const auto path = std::filesystem::temp_directory_path() / ("quillmere_mpeg2_bench_" + std::to_string(width) + ".m2v");
  const std::string command = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(width) + "x" +
                              std::to_string(height) + ":rate=25 -frames:v " + std::to_string(kFrames) +
                              " -c:v mpeg2video -g 12 -bf 2 -b:v 8M -threads 1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact -f mpeg2video '" + path.string() + "'";
  if (std::system(command.c_str()) != 0) {
    clip.error = "ffmpeg could not make the clip (scripts/setup installs it)";
    return clip;
  }
  std::ifstream in(path, std::ios::binary);
  const Bytes stream((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(path);
  clip.packets = parse_packets(stream);
  if (clip.packets.empty()) clip.error = "libavcodec's parser found no pictures";
  return clip;
}

// Seconds to decode every packet with our decoder; `pictures` counts what came out.
double time_ours(na_mpeg2::Mpeg2Decoder& decoder, const Clip& clip, std::size_t& pictures) {
  const double start = thread_seconds();
  pictures = 0;
  for (const Bytes& packet : clip.packets) {
    auto result = na_mpeg2::mpeg2_decode(decoder, packet);
    pictures += result ? result->size() : 0;
  }
  auto flushed = na_mpeg2::mpeg2_flush(decoder);
  pictures += flushed ? flushed->size() : 0;
  return thread_seconds() - start;
}

// libavcodec's decoder on one thread, with its packet and frame.
struct Libavcodec {
  AVCodecContext* context = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  Libavcodec() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    context = avcodec_alloc_context3(codec);
    context->thread_count = 1;
    avcodec_open2(context, codec, nullptr);
  }
  ~Libavcodec() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
  }
  Libavcodec(const Libavcodec&) = delete;
  Libavcodec& operator=(const Libavcodec&) = delete;
};

// Seconds to decode every packet with libavcodec.
double time_libavcodec(Libavcodec& decoder, const Clip& clip, std::size_t& pictures) {
  const double start = thread_seconds();
  AVCodecContext* context = decoder.context;
  AVPacket* packet = decoder.packet;
  AVFrame* frame = decoder.frame;
  pictures = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(context, frame) == 0) {
      ++pictures;
      av_frame_unref(frame);
    }
  };
  for (const Bytes& bytes : clip.packets) {
    packet->data = const_cast<std::uint8_t*>(bytes.data());
    packet->size = static_cast<int>(bytes.size());
    avcodec_send_packet(context, packet);
    drain();
  }
  avcodec_send_packet(context, nullptr);
  drain();
  avcodec_flush_buffers(context);
  return thread_seconds() - start;
}

void BM_Mpeg2DecodeVsLibavcodec(benchmark::State& state) {
  const Clip& made = clip(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  if (!made.error.empty()) {
    state.SkipWithError(made.error.c_str());
    return;
  }
  double ours = 0, theirs = 0;
  std::size_t our_pictures = 0, their_pictures = 0;
  na_mpeg2::Mpeg2Decoder our_decoder = na_mpeg2::mpeg2_decoder_new();
  Libavcodec their_decoder;
  for (auto _ : state) {
    ours += time_ours(our_decoder, made, our_pictures);
    theirs += time_libavcodec(their_decoder, made, their_pictures);
  }
  if (our_pictures != their_pictures) state.SkipWithError("the decoders returned different picture counts");
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n * 1e3;
  state.counters["libavcodec_ms"] = theirs / n * 1e3;
  state.counters["speed_vs_libavcodec"] = theirs / ours;
  state.counters["ours_fps"] = static_cast<double>(our_pictures) * n / ours;
}
BENCHMARK(BM_Mpeg2DecodeVsLibavcodec)->Args({1280, 720})->Args({1920, 1080})->Unit(benchmark::kMillisecond);

void BM_Mpeg2YcbcrToRgba1080p(benchmark::State& state) {
  na_mpeg2::Mpeg2Frame frame = na_mpeg2::allocate_picture(1920, 1088, na_mpeg2::ChromaFormat::k420);
  frame.width = 1920;
  frame.height = 1080;
  for (std::size_t i = 0; i < frame.luma.size(); ++i) frame.luma.data()[i] = static_cast<std::uint8_t>(i * 7);
  for (std::size_t i = 0; i < frame.cb.size(); ++i) frame.cb.data()[i] = static_cast<std::uint8_t>(i * 3);
  for (std::size_t i = 0; i < frame.cr.size(); ++i) frame.cr.data()[i] = static_cast<std::uint8_t>(i * 5);
  std::vector<std::uint8_t> rgba(1920 * 1080 * 4);
  for (auto _ : state) {
    (void)na_mpeg2::ycbcr_to_rgba8(frame, rgba);
    benchmark::DoNotOptimize(rgba.data());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Mpeg2YcbcrToRgba1080p)->Unit(benchmark::kMillisecond);

}  // namespace
