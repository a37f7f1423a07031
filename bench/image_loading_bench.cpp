// Loading a game picture into a bitmap: a photo-like 1280x720 32-bit CBG (pictures.hpp) in an archive
// of a game folder, loaded as a first load (archive read, header, decode, registration), as a cached
// load (the key is in the image store) and as a revival from the evicted-image queue, beside
// decode_image alone on the same file. The cached and revived loads should cost well under 1 % of a
// decode. Also one sweep of an image store of 2,000 pictures of which 200 are shown by bitmaps.
// Each side is timed on the thread's CPU clock around the measured call only.

#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/pictures.hpp"
#include "bench/thread_clock.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/images/image_sweep.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"

namespace {

namespace app = quillmere::app;
namespace archive_fixtures = quillmere::archive::fixtures;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr std::uint16_t kLoadWidth = 1280;
constexpr std::uint16_t kLoadHeight = 720;
constexpr std::string_view kArchive = "data01.arc";
constexpr std::string_view kEntry = "bg.cbg";
const std::string kKey = "data01.arc:bg.cbg";
constexpr app::BitmapNumber kTarget = 7;

std::vector<std::uint8_t> make_cbg() {
  const auto rgb = quillmere::bench::photo_like_rgb(kLoadWidth, kLoadHeight, 3);
  const auto bgra = quillmere::bench::reorder_pixels(rgb, {2, 1, 0}, true);
  auto file = quillmere::image::encode_cbg_v1(quillmere::image::CbgImageRecord{kLoadWidth, kLoadHeight, 32}, bgra, 0x5EED);
  if (!file) throw std::runtime_error("benchmark CBG could not be made");
  return std::move(*file);
}

// A game folder whose one archive holds the picture, mounted on a fresh runtime state.
struct LoadBench {
  std::vector<std::uint8_t> cbg = make_cbg();
  archive_fixtures::ScratchDir scratch{"image-loading-bench"};
  app::RuntimeServices services = app::library_services();
  std::unique_ptr<app::RuntimeState> runtime = std::make_unique<app::RuntimeState>();

  LoadBench() {
    const archive_fixtures::FixtureEntry entries[] = {{std::string(kEntry), cbg}};
    archive_fixtures::write_fixture_file(scratch / kArchive,
                                 archive_fixtures::write_archive(quillmere::archive::ArchiveKind::PackFile, entries));
    auto archives = quillmere::archive::open_archive_folder(scratch.path(), quillmere::archive::kDefaultArchiveLimits);
    if (!archives) throw std::runtime_error("benchmark archive could not be opened");
    runtime->game.archives = std::move(*archives);
  }
  bool load() { return app::load_image_into_bitmap(*runtime, *services.graph, kTarget, kArchive, kEntry); }
  // Takes the picture out of the store into the evicted-image queue, as the sweep does.
  void evict() {
    auto node = runtime->graph.images.images.extract(kKey);
    runtime->graph.images.revisions.erase(kKey);
    app::EvictedImageQueue& queue = runtime->graph.loaded_images.evicted;
    queue.bytes += node.mapped().pixels.size();
    queue.items.push_back(app::EvictedImage{kKey, std::move(node.mapped())});
  }
};

template <typename Prepare, typename Measure>
void timed(benchmark::State& state, Prepare prepare, Measure measure) {
  for (auto _ : state) {
    prepare();
    const auto start = Clock::now();
    const bool ok = measure();
    const auto stop = Clock::now();
    if (!ok) {
      state.SkipWithError("the picture did not load");
      return;
    }
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
  }
}

void BM_LoadImageFirst(benchmark::State& state) {
  LoadBench bench;
  timed(state, [&] { bench.runtime->graph.images.images.erase(kKey); }, [&] { return bench.load(); });
}

void BM_LoadImageCached(benchmark::State& state) {
  LoadBench bench;
  bench.load();
  timed(state, [] {}, [&] { return bench.load(); });
}

void BM_LoadImageRevived(benchmark::State& state) {
  LoadBench bench;
  bench.load();
  timed(state, [&] { bench.evict(); }, [&] { return bench.load(); });
}

void BM_DecodeImageAlone(benchmark::State& state) {
  const std::vector<std::uint8_t> cbg = make_cbg();
  // The picture is freed outside the clock, as the first load's previous picture is.
  std::optional<quillmere::image::ImageResult<quillmere::image::RgbaImage>> picture;
  timed(state, [&] { picture.reset(); }, [&] {
    picture = quillmere::image::decode_image(cbg);
    return picture->has_value();
  });
}

// The sweep's filter as the title work will give it, for a store of archive pictures only: every key
// after `after` that nothing keeps.
class ArchivePictureFilter final : public quillmere::app::testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  std::optional<std::string> next_sweepable_image_name(app::RuntimeState& runtime,
                                                       const std::set<std::string, std::less<>>& keep,
                                                       std::string_view after) override {
    const auto& images = runtime.graph.images.images;
    for (auto it = after.empty() ? images.begin() : images.upper_bound(after); it != images.end(); ++it)
      if (!keep.contains(it->first)) return it->first;
    return std::nullopt;
  }
};

void BM_SweepStore2000Keep200(benchmark::State& state) {
  constexpr int kPictures = 2000;
  constexpr int kKept = 200;
  app::GraphState full;
  for (int i = 0; i < kPictures; ++i) {
    const std::string key = "data02.arc:pic" + std::to_string(i);
    app::put_named_image(full.images, key, quillmere::image::RgbaImage{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 9)});
    if (i % (kPictures / kKept) == 0) full.bitmap_slots[i] = app::BitmapSlot{key, 1};
  }
  app::RuntimeServices services = app::library_services();
  services.input = std::make_shared<ArchivePictureFilter>(std::make_shared<quillmere::app::testing::CallLog>());
  app::GraphNeighbours neighbours = app::graph_neighbours(services);
  auto runtime = std::make_unique<app::RuntimeState>();
  timed(
      state,
      [&] {
        runtime->graph.images = full.images;
        runtime->graph.bitmap_slots = full.bitmap_slots;
        runtime->graph.loaded_images.evicted = {};
        runtime->graph.loaded_images.sweep_countdown = 0;
      },
      [&] {
        app::sweep_archive_images(*runtime, neighbours);
        return runtime->graph.images.images.size() == kKept;
      });
}

BENCHMARK(BM_LoadImageFirst)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadImageCached)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LoadImageRevived)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DecodeImageAlone)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SweepStore2000Keep200)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
