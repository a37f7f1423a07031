// The font store's glyph lookup: a warm hit (the character cache) beside FreeType's own character map
// lookup on the same face, with the ratio; a cold script-fallback search for an Arabic character over the
// font folders fontconfig lists (as `quillmere play` hands them to a session); the mount's choice of
// the system CJK face; and game-font discovery over a 30 MB executable beside one memmem pass per name
// key over the same data.

#include <benchmark/benchmark.h>

#include <ft2build.h>
#include FT_FREETYPE_H

#include <string.h>  // memmem

#include <fcntl.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/thread_clock.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/tests/fixtures/evb_writer.hpp"
#include "quillmere-app/files/tests/fixtures/font_name_writer.hpp"
#include "quillmere-app/text/src/game_fonts.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/system_fonts.hpp"
#include "tools/quillmere/play/system_font.hpp"

namespace {

namespace render = quillmere::render;
using Clock = quillmere::bench::ThreadCpuClock;

constexpr char kLatinFont[] = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr char kCjkSample[] = "A\u65E5\u672C\u8A9E\u4E2D\u6587";

using quillmere::bench::ns_between;

render::GlyphFontRef load(const char* path) {
  auto bytes = render::read_font_file_bytes(path);
  if (!bytes) return nullptr;
  auto face = render::load_font_face(std::move(*bytes), 0);
  return face ? *face : nullptr;
}

// Both sides look up the same 52 letters, round after round; the store's side after one warming round.
void BM_FontLookupWarmHit(benchmark::State& state) {
  const render::GlyphFontRef face = load(kLatinFont);
  FT_Library library = nullptr;
  FT_Face reference = nullptr;
  if (!face || FT_Init_FreeType(&library) != 0 || FT_New_Face(library, kLatinFont, 0, &reference) != 0) {
    state.SkipWithError("DejaVu Sans is installed by scripts/setup");
    return;
  }
  render::FontRegistry registry;
  const render::CreatedFontStore created =
      render::create_font_store(face, {}, false, false, {.search = {}, .read_file = render::read_font_file_bytes,
                                                         .registry = &registry});
  std::u32string letters;
  for (char32_t c = U'A'; c <= U'Z'; ++c) letters += {c, c + 0x20};
  for (const char32_t c : letters) benchmark::DoNotOptimize(created.font->glyph_id(c));

  double ours = 0;
  double theirs = 0;
  std::uint64_t lookups = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    for (const char32_t c : letters) benchmark::DoNotOptimize(created.font->glyph_id(c));
    auto middle = Clock::now();
    for (const char32_t c : letters) benchmark::DoNotOptimize(FT_Get_Char_Index(reference, c));
    ours += ns_between(start, middle);
    theirs += ns_between(middle, Clock::now());
    lookups += letters.size();
  }
  state.counters["lookup_ns"] = ours / static_cast<double>(lookups);
  state.counters["ft_get_char_index_ns"] = theirs / static_cast<double>(lookups);
  state.counters["ratio"] = ours / theirs;
  FT_Done_Face(reference);
  FT_Done_FreeType(library);
}
BENCHMARK(BM_FontLookupWarmHit);

// A new store each round over a CJK primary without Arabic: the first Arabic letter searches the host's
// font folders by name, then the fixed paths, and loads the face found.
void BM_FontFallbackColdArabic(benchmark::State& state) {
  const auto primary = render::load_system_cjk_font(kCjkSample);
  if (!primary) {
    state.SkipWithError("fonts-noto-cjk is installed by scripts/setup");
    return;
  }
  const std::vector<std::string> folders = quillmere::play::system_font_folders();
  render::FontRegistry registry;
  double total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const render::CreatedFontStore created = render::create_font_store(
        *primary, {}, false, false, {.search = render::FontSearchPaths::system(),
                                     .read_file = render::read_font_file_bytes,
                                     .registry = &registry});
    for (const std::string& folder : folders) render::add_font_dir(*created.store, folder);
    state.ResumeTiming();
    const auto start = Clock::now();
    const render::GlyphId id = created.font->glyph_id(0x0628);
    total += ns_between(start, Clock::now());
    if (id == 0) state.SkipWithError("no Arabic face found (fonts-noto-core is installed by scripts/setup)");
  }
  state.counters["search_ms"] = total / 1e6 / static_cast<double>(state.iterations());
  state.counters["folders"] = static_cast<double>(folders.size());
}
BENCHMARK(BM_FontFallbackColdArabic)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_LoadSystemCjkFont(benchmark::State& state) {
  double total = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto face = render::load_system_cjk_font(kCjkSample);
    total += ns_between(start, Clock::now());
    if (!face) state.SkipWithError(face.error().c_str());
  }
  state.counters["load_ms"] = total / 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_LoadSystemCjkFont)->Unit(benchmark::kMillisecond)->Iterations(10);

namespace app = quillmere::app;
namespace app_fixtures = quillmere::app::fixtures;
namespace stdfs = std::filesystem;

// A game folder of five name-table fonts of ten names each (half ASCII, half Japanese, so a name has two
// to five keys) and one executable of 30 MB of pseudo-random section bytes. Only the last name of the
// last font is in the data, at its end: every other key is searched through all of it.
struct DiscoveryFolder {
  quillmere::archive::fixtures::ScratchDir scratch{"font-bench-discovery"};
  std::vector<std::vector<std::uint8_t>> keys;  // every key in search order
  std::vector<std::uint8_t> data;               // what discovery searches in the executable

  DiscoveryFolder() {
    for (int font = 0; font < 5; ++font) {
      std::vector<app_fixtures::FontNameRecord> records;
      for (int name = 0; name < 10; ++name) {
        const std::u16string text = name % 2 ? u"ベンチ明朝 " + std::u16string(1, u'0' + font) + std::u16string(1, u'0' + name)
                                             : u"Bench Face " + std::u16string(1, u'0' + font) + std::u16string(1, u'0' + name);
        records.push_back({.platform = 3, .name_id = 1, .text = app_fixtures::utf16be(text)});
        std::string utf8;
        for (const char16_t unit : text) quillmere::platform::text::append_utf8(utf8, unit);
        for (std::vector<std::uint8_t>& key : app::face_name_keys(utf8)) keys.push_back(std::move(key));
      }
      write(scratch / ("font" + std::to_string(font) + ".ttf"), app_fixtures::write_named_face(records));
    }
    std::vector<std::uint8_t> rdata(30'000'000 - keys.back().size());
    std::uint64_t seed = 0x9E3779B97F4A7C15ull;
    for (std::uint8_t& byte : rdata) {
      seed = seed * 6364136223846793005ull + 1442695040888963407ull;
      byte = static_cast<std::uint8_t>(seed >> 56);
    }
    rdata.insert(rdata.end(), keys.back().begin(), keys.back().end());
    write(scratch / "game.exe", app_fixtures::write_rdata_executable(rdata));
    auto fd = quillmere::platform::fs::open_at(AT_FDCWD, (scratch / "game.exe").c_str(), O_RDONLY);
    if (fd) data = app::executable_search_data(fd->get());
  }
  static void write(const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  std::vector<app::FontCandidate> candidates() const {
    std::vector<app::FontCandidate> out;
    for (const char* name : {"font0.ttf", "font1.ttf", "font2.ttf", "font3.ttf", "font4.ttf", "game.exe"})
      if (auto fd = quillmere::platform::fs::open_at(AT_FDCWD, (scratch / name).c_str(), O_RDONLY))
        out.push_back({name, std::move(*fd)});
    return out;
  }
};

void BM_DiscoverGameFonts(benchmark::State& state) {
  static const DiscoveryFolder folder;
  if (folder.data.empty()) {
    state.SkipWithError("the benchmark's executable was not written");
    return;
  }
  double ours = 0;
  double floor = 0;
  double read = 0;
  for (auto _ : state) {
    std::vector<app::FontCandidate> candidates = folder.candidates();
    auto reading = Clock::now();
    benchmark::DoNotOptimize(app::executable_search_data(candidates.back().file.get()).size());
    read += ns_between(reading, Clock::now());
    auto start = Clock::now();
    const std::optional<app::GameFontChoice> found = app::discover_game_fonts(std::move(candidates));
    auto middle = Clock::now();
    std::size_t hits = 0;
    for (const std::vector<std::uint8_t>& key : folder.keys)
      hits += memmem(folder.data.data(), folder.data.size(), key.data(), key.size()) != nullptr;
    ours += ns_between(start, middle);
    floor += ns_between(middle, Clock::now());
    if (!found || found->file != "font4.ttf" || hits != 1) state.SkipWithError("the last name was not the one found");
  }
  const auto rounds = static_cast<double>(state.iterations());
  state.counters["discover_ms"] = ours / 1e6 / rounds;
  state.counters["memmem_floor_ms"] = floor / 1e6 / rounds;
  state.counters["ratio"] = ours / floor;
  state.counters["exe_read_ms"] = read / 1e6 / rounds;
  state.counters["keys"] = static_cast<double>(folder.keys.size());
  state.counters["data_mb"] = static_cast<double>(folder.data.size()) / 1e6;
}
BENCHMARK(BM_DiscoverGameFonts)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
