// Lookups run for every text drawn: a miss must not allocate; a hostile nesting in the host's JSON must
// be refused before it builds anything; and an overlay file is read straight into its maps. This test
// program counts the calling thread's allocations while each runs.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>

#include "quillmere-app/host/src/host_json.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/host/src/translation_overlay.hpp"

namespace {
thread_local std::size_t g_allocations = 0;
}  // namespace

// GCC, once it inlines these at -O1 and above, takes the free() of memory from operator new for a
// mismatch; here both sides are ours and use malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// The nothrow form too (the library's stable sort takes its buffer with it): left to a sanitizer's own,
// its memory would come back here to free().
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++g_allocations;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace quillmere::app {
namespace {

TEST(TranslationLookupAllocations, AMissAllocatesNothingAndAHitOnlyItsResult) {
  TranslationState state;
  state.enabled = true;
  for (TranslationMap* map : {&state.host_dialogue, &state.host_strings, &state.overlay_dialogue, &state.overlay_strings})
    for (int i = 0; i < 100; ++i) map->emplace("a rather long source text that no small-string buffer holds " + std::to_string(i), "t");
  const std::string misses[] = {"an unknown line of text that is long enough", "\x01  【 An unknown name 】\n", "   "};
  for (const std::string& text : misses) {
    const std::size_t before = g_allocations;
    EXPECT_FALSE(translate_display_text(state, text));
    EXPECT_FALSE(translate_message_text(state, text));
    EXPECT_EQ(g_allocations, before) << text;
  }
  const std::string hit = "  a rather long source text that no small-string buffer holds 7\n";
  const std::size_t before = g_allocations;
  EXPECT_EQ(translate_display_text(state, hit), "t\n");
  EXPECT_EQ(g_allocations, before);  // a short result fits the string itself
}

TEST(HostJsonAllocations, ADeepNestingIsRefusedBeforeItIsBuilt) {
  // A 100,000-deep answer (200 kB) would build 100,000 nested arrays; refused at level 65, it builds at
  // most those 64, however deep the text goes.
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::size_t before = g_allocations;
  const auto parsed = parse_host_json(deep);
  const std::size_t spent = g_allocations - before;
  ASSERT_FALSE(parsed);
  EXPECT_LT(spent, 1000u);
}

TEST(OverlayAllocations, EachEntryCostsItsMapNodeAndItsTwoTexts) {
  // An overlay is read straight into the maps: a document of the whole file built first (a tree node, a
  // key and a value per member, then copied) would about double the peak memory of a 64 MiB file.
  constexpr int kEntries = 2000;
  std::string text = R"({"dialogue":{)";
  for (int i = 0; i < kEntries; ++i) {
    if (i != 0) text += ',';
    text += "\"A line of dialogue long enough to need its own buffer " + std::to_string(i) +
            "\":\"Une ligne de dialogue assez longue pour son propre tampon " + std::to_string(i) + "\"";
  }
  text += "}}";
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) / "overlay-allocations.json";
  std::ofstream(path, std::ios::binary) << text;
  TranslationState state;
  const std::size_t before = g_allocations;
  const auto count = host_load_translation_overlay(state, path.string());
  const std::size_t spent = g_allocations - before;
  std::filesystem::remove(path);
  ASSERT_EQ(count, static_cast<std::uint64_t>(kEntries));
  // The file's bytes and the maps' bucket arrays grow a few dozen times in all.
  EXPECT_LT(spent, 3u * kEntries + 100) << spent;
}

}  // namespace
}  // namespace quillmere::app
