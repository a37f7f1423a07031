/*
 * Tests how a movie's bytes are found, mapped or copied, and then opened as the runtime's global
 * movie. The first fixture maps a file region by descriptor and offset, then opens whole entries
 * by archive and entry name. The second opens movies through effects that keep the bytes they are
 * given and can be told to refuse a load; results are read back from the runtime's sound and graph
 * state and from the movie records. Tests that open entries write their files first, then call
 * mount(), then open.
 */
#include "quillmere-app/graph/src/images/movie_resources.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace quillmere::app {
namespace {

using testing::ImageGame;

// Neighbouring bytes differ by 7 and wrap at 256, so seed 3 gives 3, 10, 17; the seed tells files
// apart.
std::vector<std::uint8_t> counting(std::size_t size, std::uint8_t seed) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + seed);
  return bytes;
}

struct Mapping : ::testing::Test, ImageGame {};

TEST_F(Mapping, RegionStartsAtThePageHoldingTheOffset) {
  const auto file = counting(10000, 3);
  image::testing::write_file(scratch / "plain.bin", file);
  const int fd = ::open((scratch / "plain.bin").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  {
    const auto region = map_file_region(fd, 5000, 300);
    ASSERT_TRUE(region);
    // A mapping can only begin on a page boundary, so the region also covers the bytes before the
    // offset. With 4096-byte pages, offset 5000 gives a page offset of 904 and a mapped length of
    // 1204, while data() shows just the 300 bytes asked for.
    EXPECT_EQ(region->page_offset(), 5000 % page);
    EXPECT_EQ(region->mapped_length(), 300 + 5000 % page);
    std::vector<std::uint8_t> read(300);
    ASSERT_EQ(::pread(fd, read.data(), read.size(), 5000), 300);
    EXPECT_TRUE(std::ranges::equal(region->data(), read));
  }
  EXPECT_FALSE(map_file_region(fd, 5000, 0));
  // Offset plus length wraps in 64 bits to 89, which would look like a valid end within the file
  // if it were not caught.
  EXPECT_FALSE(map_file_region(fd, std::numeric_limits<std::uint64_t>::max() - 10, 100));
  ::close(fd);
  EXPECT_FALSE(map_file_region(fd, 0, 100));  // a closed descriptor
}

TEST_F(Mapping, PlainEntriesAreMappedOthersCopied) {
  const auto movie = counting(6000, 1);
  const auto plain = counting(777, 2);
  // Just the 14 signature bytes with nothing behind them: the signature alone does not make an
  // entry packed, so it comes back mapped and unchanged.
  std::vector<std::uint8_t> short_dsc{'D', 'S', 'C', ' ', 'F', 'O', 'R', 'M', 'A', 'T', ' ', '1', '.', '0'};
  write("movie.arc", {{"pad", counting(4000, 9)},
                      {"movie.mpg", movie},
                      {"packed.mpg", archive::fixtures::encode_dsc(plain)},
                      {"short.mpg", short_dsc},
                      {"empty.mpg", {}}});
  // These two files lie outside the archive, yet the loop asks for them under movie.arc too, so
  // the lookup must also reach loose files.
  image::testing::write_file(game() / "loose.mpg", plain);
  image::testing::write_file(game() / "loosepacked.mpg", archive::fixtures::encode_dsc(plain));
  mount();

  struct Case {
    std::string_view entry;
    bool mapped;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{"movie.mpg", true, movie}, {"packed.mpg", false, plain}, {"short.mpg", true, short_dsc},
                        {"loose.mpg", true, plain}, {"loosepacked.mpg", false, plain}};
  for (const Case& c : cases) {
    const auto bytes = open_mapped_resource(*runtime, "movie.arc", c.entry);
    ASSERT_TRUE(bytes) << c.entry;
    EXPECT_EQ((*bytes)->mapped(), c.mapped) << c.entry;
    EXPECT_TRUE(std::ranges::equal((*bytes)->bytes(), c.bytes)) << c.entry;
  }
  const auto mapped = open_mapped_resource(*runtime, "movie.arc", "movie.mpg");
  const auto& region = std::get<MappedRegion>((*mapped)->storage);
  std::uint64_t offset = 0;
  for (const auto& e : runtime->game.archives->archives()[0].entries)
    if (e.name == "movie.mpg") offset = e.offset;
  EXPECT_EQ(region.page_offset(), offset % static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE)));
  // An empty entry is never mapped; a missing one is nothing.
  if (const auto empty = open_mapped_resource(*runtime, "movie.arc", "empty.mpg")) {
    // Opening may succeed or fail here; only a mapped result is wrong.
    EXPECT_FALSE((*empty)->mapped());
  }
  EXPECT_FALSE(open_mapped_resource(*runtime, "movie.arc", "absent.mpg"));
  // A holder keeps the mapping alive after the others let go.
  const MovieBytes kept = *mapped;
  EXPECT_TRUE(std::ranges::equal(kept->bytes(), movie));
}

struct GlobalMovie : ::testing::Test, ImageGame {
  GlobalMovie() {
    // Loads leave their records in this table; a test that clears the pointer gets loads that
    // report success without leaving a record.
    effects->movies = &movies->records;
    write("movie.arc", {{"op.mpg", counting(3000, 4)}, {"ed.mpg", counting(2000, 5)}});
    mount();
  }
  std::optional<std::pair<ObjectHandle, std::int32_t>> open(std::string_view entry, std::int32_t w = 640,
                                                            std::int32_t h = 480) {
    return open_global_movie(*runtime, neighbours, "movie.arc", entry, w, h);
  }
};

TEST_F(GlobalMovie, HandlesCountFromTenThousandAndTheLastOpenedIsCurrent) {
  // Set before opening, because each record takes its volume from the global state when the movie
  // is opened.
  runtime->sound.global_movie.volume = 64;
  effects->movie_duration_ms = 4321;
  EXPECT_EQ(open("op.mpg"), (std::pair<ObjectHandle, std::int32_t>{10000, 4321}));
  EXPECT_EQ(open("ed.mpg", 800, 600), (std::pair<ObjectHandle, std::int32_t>{10001, 4321}));

  const GlobalMovieState& global = runtime->sound.global_movie;
  EXPECT_EQ(global.current, 10001);
  EXPECT_EQ(global.width, 800);
  EXPECT_EQ(global.height, 600);
  EXPECT_EQ(movies->active, (std::vector<std::int32_t>{10000, 10001}));
  for (const ObjectHandle handle : {10000, 10001}) {
    ASSERT_TRUE(runtime->graph.objects.nodes.contains(handle));
    EXPECT_EQ(runtime->graph.objects.nodes.at(handle).kind, GraphObjectKind::Generic);
    const BitmapMovieRecord& record = movies->records.at(handle);
    EXPECT_EQ(record.playing, 1);
    EXPECT_EQ(record.paused, 0);
    EXPECT_EQ(record.position_ms, 0);
    EXPECT_EQ(record.last_frame, -1);
    EXPECT_EQ(record.start_counter, 1u);
    EXPECT_EQ(record.volume, 64);
  }
  EXPECT_EQ(effects->decoder_resets, 2);
  // The plain entry reached the loader as a mapping of the archive file.
  ASSERT_EQ(effects->loaded_movies.size(), 2u);
  EXPECT_TRUE(effects->loaded_movies[0]->mapped());
  EXPECT_TRUE(std::ranges::equal(effects->loaded_movies[0]->bytes(), counting(3000, 4)));
}

TEST_F(GlobalMovie, OpeningSweepsAtOnceAndDropsTheEvictedQueue) {
  runtime->graph.loaded_images.sweep_countdown = 5;
  runtime->graph.loaded_images.evicted.items.push_back(EvictedImage{"a.arc:x", image::RgbaImage{1, 1, {1, 2, 3, 4}}});
  // The byte total is kept apart from the items, so it is set by hand to match the 1 x 1 picture's
  // four bytes.
  runtime->graph.loaded_images.evicted.bytes = 4;
  ASSERT_TRUE(open("op.mpg"));
  EXPECT_EQ(runtime->graph.loaded_images.sweep_countdown, 9);
  EXPECT_TRUE(runtime->graph.loaded_images.evicted.items.empty());
  EXPECT_EQ(runtime->graph.loaded_images.evicted.bytes, 0u);
}

TEST_F(GlobalMovie, AFailedLoadRemovesItsObjectButKeepsTheHandleTaken) {
  effects->movie_load_error = MovieLoadRefusal{2, "not an MPEG stream"};
  EXPECT_FALSE(open("op.mpg"));
  EXPECT_FALSE(runtime->graph.objects.nodes.contains(10000));
  EXPECT_EQ(std::ranges::count(runtime->graph.objects.draw_order, 10000), 0);
  EXPECT_FALSE(runtime->sound.global_movie.current);
  EXPECT_TRUE(movies->active.empty());

  // A resource found nowhere takes no handle at all.
  EXPECT_FALSE(open("absent.mpg"));
  effects->movie_load_error.reset();
  // The refused load used up 10000 and the absent entry used none, so this one gets 10001. The
  // failed open below then uses 10002 and leaves 10001 current.
  EXPECT_EQ(open("op.mpg")->first, 10001);

  // A load that claims success but leaves no record is a failure too.
  effects->movies = nullptr;
  EXPECT_FALSE(open("ed.mpg"));
  EXPECT_FALSE(runtime->graph.objects.nodes.contains(10002));
  EXPECT_EQ(runtime->sound.global_movie.current, 10001);
}

TEST_F(GlobalMovie, ANodeMadeBeforeForTheHandleStays) {
  // 10000 is the first handle an open will take, so the node is already there when the load fails;
  // the clean-up may remove only a node that the open itself made.
  ensure_object_node(runtime->graph, 10000, GraphObjectKind::Generic);
  effects->movie_load_error = MovieLoadRefusal{2, "bad"};
  EXPECT_FALSE(open("op.mpg"));
  EXPECT_TRUE(runtime->graph.objects.nodes.contains(10000));
}

TEST_F(GlobalMovie, WithoutADecoderNeitherResetNorVolume) {
  effects->movie_decoder = false;
  runtime->sound.global_movie.volume = 10;
  ASSERT_TRUE(open("op.mpg"));
  EXPECT_EQ(effects->decoder_resets, 0);
  // The global volume of 10 is not applied without a decoder, so the record holds 128; the movie
  // is still started once.
  EXPECT_EQ(movies->records.at(10000).volume, 128);
  EXPECT_EQ(movies->records.at(10000).start_counter, 1u);
}

}  // namespace
}  // namespace quillmere::app
