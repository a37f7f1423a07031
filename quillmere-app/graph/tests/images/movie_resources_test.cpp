#include "quillmere-app/graph/src/images/movie_resources.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-archive/tests/fixtures/dsc_encoder.hpp"

namespace quillmere::app {
namespace {

using testing::ImageGame;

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
    EXPECT_EQ(region->page_offset(), 5000 % page);
    EXPECT_EQ(region->mapped_length(), 300 + 5000 % page);
    std::vector<std::uint8_t> read(300);
    ASSERT_EQ(::pread(fd, read.data(), read.size(), 5000), 300);
    EXPECT_TRUE(std::ranges::equal(region->data(), read));
  }
  EXPECT_FALSE(map_file_region(fd, 5000, 0));
  EXPECT_FALSE(map_file_region(fd, std::numeric_limits<std::uint64_t>::max() - 10, 100));
  ::close(fd);
  EXPECT_FALSE(map_file_region(fd, 0, 100));  // a closed descriptor
}

TEST_F(Mapping, PlainEntriesAreMappedOthersCopied) {
  const auto movie = counting(6000, 1);
  const auto plain = counting(777, 2);
  std::vector<std::uint8_t> short_dsc{'D', 'S', 'C', ' ', 'F', 'O', 'R', 'M', 'A', 'T', ' ', '1', '.', '0'};
  write("movie.arc", {{"pad", counting(4000, 9)},
                      {"movie.mpg", movie},
                      {"packed.mpg", archive::fixtures::encode_dsc(plain)},
                      {"short.mpg", short_dsc},
                      {"empty.mpg", {}}});
  image::testing::write_file(game() / "loose.mpg", plain);
  mount();

  struct Case {
    std::string_view entry;
    bool mapped;
    std::vector<std::uint8_t> bytes;
  };
  const Case cases[] = {{"movie.mpg", true, movie}, {"packed.mpg", false, plain}, {"short.mpg", true, short_dsc},
                        {"loose.mpg", false, plain}};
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
    EXPECT_FALSE((*empty)->mapped());
  }
  EXPECT_FALSE(open_mapped_resource(*runtime, "movie.arc", "absent.mpg"));
  // A holder keeps the mapping alive after the others let go.
  const MovieBytes kept = *mapped;
  EXPECT_TRUE(std::ranges::equal(kept->bytes(), movie));
}

}  // namespace
}  // namespace quillmere::app
