// The game folder's outside formats: aPLib decoding (in the 256 KiB blocks of a packed package file)
// beside zlib inflating the same 4 MiB of text (bench/licence_text.hpp), and native runtime profile
// detection over 256 system programs beside a bare loop that reads and decodes each of them once.
// The paired benchmarks report each side's thread CPU time and ratio = ours / reference.

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/licence_text.hpp"
#include "bench/thread_clock.hpp"
#include "platform/fs/file_reader.hpp"
#include "quillmere-app/files/src/aplib.hpp"
#include "quillmere-app/files/src/native_runtime_profile.hpp"
#include "quillmere-app/files/tests/fixtures/aplib_encoder.hpp"
#include "quillmere-app/files/tests/fixtures/game_folder_writer.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-script/src/tp_program.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Clock = quillmere::bench::ThreadCpuClock;

// 4 MiB in 256 KiB blocks gives 4194304 / 262144 = 16 aPLib blocks, while zlib gets the same text
// as one stream.
constexpr std::size_t kFormatsPlainSize = 4u << 20;
constexpr std::size_t kFormatsBlockSize = 0x40000;

// Built on the first call and kept for the whole run, so both codecs work on the very same bytes.
// It may be empty, which the benchmark checks before it divides by the size.
const Bytes& formats_plain_data() {
  static const Bytes data = quillmere::bench::licence_text(kFormatsPlainSize);
  return data;
}

// Each block is encoded on its own, in the order of the text, so decoding them one after another
// restores the whole. The std::min shortens the last block when the size is no multiple of the
// block size, and empty text gives no blocks.
const std::vector<Bytes>& aplib_blocks() {
  static const std::vector<Bytes> blocks = [] {
    std::vector<Bytes> out;
    const Bytes& plain = formats_plain_data();
    for (std::size_t at = 0; at < plain.size(); at += kFormatsBlockSize)
      out.push_back(quillmere::app::fixtures::encode_aplib(
          std::span(plain).subspan(at, std::min(kFormatsBlockSize, plain.size() - at))));
    return out;
  }();
  return blocks;
}

const Bytes& formats_zlib_stream() {
  static const Bytes stream = quillmere::bench::zlib_compress(formats_plain_data());
  return stream;
}

// Decodes all blocks into one fresh buffer and returns the thread CPU time. Allocating and zeroing
// that buffer counts too. The blocks and the plain text must already exist, or the first call
// would also time the encoding.
Clock::duration time_aplib(benchmark::State& state) {
  const auto start = Clock::now();
  Bytes out(formats_plain_data().size());
  std::size_t at = 0;
  for (const Bytes& block : aplib_blocks()) {
    // The decoder gets all the room left rather than one block's worth; the count it produced
    // moves the start for the next block.
    const auto result = quillmere::app::decode_aplib_block(block, std::span(out).subspan(at));
    if (!result) state.SkipWithError("aPLib block did not decode");
    at += result ? result->produced : 0;
  }
  benchmark::DoNotOptimize(out.data());
  return Clock::now() - start;
}

Clock::duration formats_time_zlib() {
  const auto start = Clock::now();
  Bytes out = quillmere::bench::zlib_inflate(formats_zlib_stream(), formats_plain_data().size());
  benchmark::DoNotOptimize(out.data());
  return Clock::now() - start;
}

void BM_AplibAgainstZlib(benchmark::State& state) {
  if (formats_plain_data().empty()) {
    state.SkipWithError("no licence texts to compress");
    return;
  }
  // Builds both compressed inputs here, because their first use inside the loop would charge the
  // compression to the decoders.
  benchmark::DoNotOptimize(aplib_blocks().data());
  benchmark::DoNotOptimize(formats_zlib_stream().data());
  Clock::duration aplib{}, zlib{};
  for (auto _ : state) {
    // Both sides run in each iteration, so a change in machine speed tends to hit both. The
    // library's own time covers the two together, and only the counters tell them apart.
    aplib += time_aplib(state);
    zlib += formats_time_zlib();
  }
  const double n = static_cast<double>(state.iterations());
  const double aplib_ms = std::chrono::duration<double, std::milli>(aplib).count() / n;
  const double zlib_ms = std::chrono::duration<double, std::milli>(zlib).count() / n;
  std::size_t packed = 0;
  for (const Bytes& block : aplib_blocks()) packed += block.size();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * formats_plain_data().size()));
  state.counters["aplib_ms"] = aplib_ms;
  state.counters["zlib_ms"] = zlib_ms;
  // Bytes / 1000 / ms equals decimal megabytes per second: 4194304 bytes in 10 ms give 4194.3 /
  // 10, about 419 MB/s.
  state.counters["aplib_MBps"] = aplib_ms > 0 ? static_cast<double>(formats_plain_data().size()) / 1e3 / aplib_ms : 0;
  state.counters["ratio"] = zlib_ms > 0 ? aplib_ms / zlib_ms : 0;
  // Packed size as a share of the plain size, so 0.4 means the blocks take 40% of the text.
  state.counters["aplib_packed"] = static_cast<double>(packed) / static_cast<double>(formats_plain_data().size());
}
BENCHMARK(BM_AplibAgainstZlib)->Unit(benchmark::kMillisecond);

constexpr int kSystemPrograms = 256;

// A system program of a few thousand instructions without any call the detection looks for, so every
// scan reads all 256.
std::string system_program_source(int seed) {
  std::string source = ".func main\n";
  // 600 rounds of four instructions and the final ret make 2401. The seed shifts the pushed
  // values: seed 0 starts at 0, seed 1 at 31, seed 40 at 1240 % 1000 = 240. The 256 seeds all
  // start with a different value, so no two programs are equal.
  for (int i = 0; i < 600; ++i)
    source += "    push_word " + std::to_string((seed * 31 + i) % 1000) + "\n    push_word 2\n    add\n    grp1 0x10\n";
  return source + "    ret\n";
}

struct DetectionInputs {
  Bytes boot;
  std::shared_ptr<quillmere::archive::ArchiveSet> archives;
};

// Assembles the programs and packs them into one archive on the first call only; every later call
// returns the same set.
const DetectionInputs& detection_inputs() {
  static const DetectionInputs inputs = [] {
    std::vector<quillmere::archive::fixtures::FixtureEntry> entries;
    for (int i = 0; i < kSystemPrograms; ++i)
      entries.push_back({"p" + std::to_string(i) + "._tp",
                         quillmere::app::fixtures::assemble_program_bytes(system_program_source(i))});
    std::vector<quillmere::archive::ArchiveFile> files;
    files.push_back({"sysprg.arc", std::make_unique<quillmere::platform::fs::MemoryReader>(
                                       quillmere::archive::fixtures::write_archive(
                                           quillmere::archive::ArchiveKind::Arc20, entries))});
    auto set = quillmere::archive::open_archive_set(".", std::move(files), quillmere::archive::kDefaultArchiveLimits);
    // There is no benchmark state here to report an error to, and going on would dereference a
    // failed result.
    if (!set) std::abort();
    return DetectionInputs{quillmere::app::fixtures::assemble_program_bytes(".func main\n    ret\n"), *set};
  }();
  return inputs;
}

void BM_ProfileDetectionAgainstLoadLoop(benchmark::State& state) {
  // Fetched before the loop so that assembling and packing stay out of both times.
  const DetectionInputs& in = detection_inputs();
  Clock::duration detect{}, bare{};
  for (auto _ : state) {
    auto start = Clock::now();
    benchmark::DoNotOptimize(quillmere::app::detect_native_runtime_profile(in.archives.get(), in.boot));
    detect += Clock::now() - start;
    start = Clock::now();
    // Detection is handed the boot program as well, so the bare loop decodes it too and both sides
    // start from the same inputs.
    benchmark::DoNotOptimize(quillmere::script::load_tp_program("ipl._tp", in.boot));
    // Listing the entries and reading each one count towards the bare time along with the
    // decoding.
    for (const auto& entry : in.archives->list_resource_entries()) {
      auto bytes = in.archives->read_resource(entry);
      if (bytes) benchmark::DoNotOptimize(quillmere::script::load_tp_program(entry.entry_name, *bytes));
    }
    bare += Clock::now() - start;
  }
  const double n = static_cast<double>(state.iterations());
  const double detect_ms = std::chrono::duration<double, std::milli>(detect).count() / n;
  const double bare_ms = std::chrono::duration<double, std::milli>(bare).count() / n;
  state.counters["detect_ms"] = detect_ms;
  state.counters["load_loop_ms"] = bare_ms;
  // A ratio of 1.5 means detection costs half as much again as just loading the programs.
  state.counters["ratio"] = bare_ms > 0 ? detect_ms / bare_ms : 0;
}
BENCHMARK(BM_ProfileDetectionAgainstLoadLoop)->Unit(benchmark::kMillisecond);

}  // namespace
