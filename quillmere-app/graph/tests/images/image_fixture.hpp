#pragma once
// A game folder for the image loader: archives made by our archive writer holding CBG pictures (our
// encoder) and a PNG (ImageMagick, when installed), mounted as a runtime's archive set.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/files/tests/game_files_test_support.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/tests/fixtures/test_pictures.hpp"

namespace quillmere::app::testing {

// A version-1 CBG of width x height at the depth, with the header's subtype and embedded-point fields.
inline std::vector<std::uint8_t> make_cbg(std::uint16_t width, std::uint16_t height, std::uint16_t bits,
                                          std::uint16_t subtype = 0, std::uint16_t flag = 0, std::uint16_t px = 0,
                                          std::uint16_t py = 0, std::uint32_t seed = 1) {
  image::CbgImageRecord record;
  record.width = width;
  record.height = height;
  record.bits_per_pixel = bits;
  record.format_hint = subtype;
  record.embedded_point = flag;
  record.spare = px | (std::uint32_t{py} << 16);
  const auto pixels = image::testing::make_pattern(width, height, bits / 8, seed);
  auto file = image::encode_cbg_v1(record, pixels, 0x1234 + seed);
  if (!file) throw std::runtime_error("cbg: " + file.error().display());
  return std::move(*file);
}

// A small PNG made by ImageMagick from its command-line arguments, or nothing without it.
inline std::optional<std::vector<std::uint8_t>> make_png(const stdfs::path& folder, const std::string& convert_args) {
  const auto convert = image::testing::find_convert();
  if (!convert) return std::nullopt;
  const stdfs::path out = folder / "made.png";
  if (!image::testing::run_command(*convert + " " + convert_args + " png:" + out.string())) return std::nullopt;
  auto bytes = image::testing::read_file(out);
  stdfs::remove(out);
  return bytes;
}

struct ImageGame : GraphFixture {
  ScratchDir scratch{"image-game"};
  std::shared_ptr<RecordingGraph> graph = std::make_shared<RecordingGraph>(log);

  ImageGame() { stdfs::create_directories(scratch / "game"); }
  [[nodiscard]] stdfs::path game() const { return scratch / "game"; }

  void write(const std::string& archive_name, const std::vector<std::pair<std::string, std::vector<std::uint8_t>>>& entries) {
    std::vector<FixtureEntry> fixture;
    for (const auto& [name, data] : entries) fixture.push_back(FixtureEntry{name, data});
    archive::fixtures::write_fixture_file(game() / archive_name,
                                          archive::fixtures::write_archive(archive::ArchiveKind::PackFile, fixture));
  }
  void mount() { runtime->game.archives = open_game_archives(game()); }

  bool load(std::optional<BitmapNumber> target, std::string_view archive, std::string_view entry) {
    return load_image_into_bitmap(*runtime, *graph, target, archive, entry);
  }
  [[nodiscard]] const image::RgbaImage* stored(const std::string& key) const {
    const auto it = runtime->graph.images.images.find(key);
    return it == runtime->graph.images.images.end() ? nullptr : &it->second;
  }
};

}  // namespace quillmere::app::testing
