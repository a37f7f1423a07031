// The drawing-surface cache: admission, eviction by stamp, hits and the budget the script sets.
#include "quillmere-app/graph/src/model/dc_cache.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmere::app {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes payload(std::size_t size, std::uint8_t value = 1) { return Bytes(size, value); }

std::vector<std::string> names(const DcCache& cache) {
  std::vector<std::string> out;
  for (const DcEntry& entry : cache.entries) out.push_back(entry.resource.value_or("-"));
  return out;
}

TEST(DcCache, AdmitsAtMostHalfTheCapacity) {
  DcCache cache{{}, 100, 0};
  EXPECT_FALSE(dc_cache_insert(cache, "a", "empty", {}, 1));
  EXPECT_FALSE(dc_cache_insert(cache, "a", "big", payload(51), 1));
  EXPECT_TRUE(cache.entries.empty());
  EXPECT_TRUE(dc_cache_insert(cache, "a", "half", payload(50), 1));
  EXPECT_EQ(cache.used, 50u);
}

TEST(DcCache, EvictsTheSmallestStampsFirstAndTiesNearestTheFront) {
  struct Step {
    const char* name;  // inserted (30 bytes each into 100) or, with a leading '?', looked up
    std::uint32_t stamp;
    std::vector<std::string> after;  // front first
  };
  const Step steps[] = {
      {"a", 10, {"a"}},
      {"b", 20, {"b", "a"}},
      {"c", 30, {"c", "b", "a"}},
      {"d", 40, {"d", "c", "b"}},       // a had the smallest stamp
      {"?b", 50, {"b", "d", "c"}},      // a hit moves b to the front with the new stamp
      {"e", 60, {"e", "b", "d"}},       // so c goes, not b
      {"?d", 60, {"d", "e", "b"}},      // d and e now share stamp 60
      {"f", 70, {"f", "d", "e"}},       // b (50) goes first
      {"g", 80, {"g", "f", "e"}},       // of d and e (both 60), d is nearer the front
  };
  DcCache cache{{}, 100, 0};
  for (const Step& step : steps) {
    const std::string name = step.name;
    if (name[0] == '?')
      EXPECT_TRUE(dc_cache_get(cache, "arc", name.substr(1), step.stamp)) << name;
    else
      EXPECT_TRUE(dc_cache_insert(cache, "arc", name, payload(30), step.stamp)) << name;
    EXPECT_EQ(names(cache), step.after) << name;
    EXPECT_EQ(cache.used, 30u * cache.entries.size()) << name;
  }
  EXPECT_EQ(cache.entries[1].stamp, 70u);
}

TEST(DcCache, LookupMatchesBothNamesBytewise) {
  DcCache cache{{}, 1000, 0};
  ASSERT_TRUE(dc_cache_insert(cache, "arc", std::nullopt, payload(3, 7), 1));
  ASSERT_TRUE(dc_cache_insert(cache, "arc", "pic", payload(2, 9), 2));
  EXPECT_EQ(dc_cache_get(cache, "arc", "pic", 5), payload(2, 9));
  EXPECT_EQ(cache.entries.front().stamp, 5u);
  EXPECT_FALSE(dc_cache_get(cache, "arc", "", 5));  // the entry without a resource name is never found
  EXPECT_FALSE(dc_cache_get(cache, "ARC", "pic", 5));
  EXPECT_FALSE(dc_cache_get(cache, "arc", "Pic", 5));
}

TEST(DcCache, TheScriptsBudget) {
  GraphState graph;
  EXPECT_EQ(initialize_dc_cache(graph, 0x20000001).error(), "無効なキャッシュサイズ [ 536870913 ] が指定されました");
  EXPECT_FALSE(graph.dc_cache);
  ASSERT_TRUE(initialize_dc_cache(graph, 0x20000000));
  EXPECT_EQ(graph.dc_cache->capacity, 0x2000000u);
  ASSERT_TRUE(dc_cache_insert(*graph.dc_cache, "a", "b", payload(4), 0));
  ASSERT_TRUE(initialize_dc_cache(graph, 4096));
  EXPECT_EQ(graph.dc_cache->capacity, 4096u);
  EXPECT_TRUE(graph.dc_cache->entries.empty());
  ASSERT_TRUE(initialize_dc_cache(graph, 0));
  EXPECT_FALSE(graph.dc_cache);
}

}  // namespace
}  // namespace quillmere::app
