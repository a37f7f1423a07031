// The archive image sweep's filter over the image store's names.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/image_sweep_filter.hpp"

namespace quillmere::app {
namespace {

// Each row starts from a fresh RuntimeState, so a registration or a protected name can't leak into
// the next row. The same name recurs with different inputs: "runtime:bitmap:12" may be swept with
// neither the registry nor the keep set holding it, and either one alone is enough to keep it.
TEST(ImageSweepFilter, NamesTable) {
  struct Case {
    std::string_view name;
    bool registered_12;  // bitmap 12 is in the registry
    bool protected_name;
    bool sweepable;
  };
  const Case cases[] = {
      {"sysgrp.arc:SGTitle000000", false, false, true},
      {"sysgrp.arc:SGTitle000000", false, true, false},
      {"nocolon", false, false, false},
      {"runtime:bitmap:12", true, false, false},
      {"runtime:bitmap:12", false, false, true},
      {"runtime:bitmap:12", false, true, false},
      {"runtime:bitmap:12:object-capture", false, false, true},
      {"runtime:bitmap:16384:x", false, false, false},
      {"runtime:bitmap:abc", false, false, false},
      {"runtime:bitmap:-1", false, false, false},
      {"runtime:bitmap:", false, false, false},
      {"runtime:selection:1:2", false, false, false},
      {"runtime:color-adjusted:7:foo", false, false, true},
      {"runtime:color-adjusted:7:foo", false, true, false},
  };
  for (const Case& c : cases) {
    RuntimeState runtime;
    if (c.registered_12) runtime.graph.bitmap_slots[12] = {};
    // The transparent std::less<> lets a set of std::string be searched with a string_view without
    // building a string. Filling it needs emplace, since std::string's constructor from a
    // string_view is explicit.
    std::set<std::string, std::less<>> keep;
    if (c.protected_name) keep.emplace(c.name);
    EXPECT_EQ(image_name_sweepable(runtime, keep, c.name), c.sweepable) << c.name;
  }
}

TEST(ImageSweepFilter, SizesAndWindowsHoldABitmapName) {
  RuntimeState runtime;
  runtime.graph.bitmap_sizes[3] = {};
  runtime.graph.windows[4] = {};
  // An entry in bitmap_sizes or in windows holds the id even when bitmap_slots has none, and a
  // suffix after the number doesn't free the name. Id 5 is in neither map, so it may go.
  EXPECT_FALSE(image_name_sweepable(runtime, {}, "runtime:bitmap:3"));
  EXPECT_FALSE(image_name_sweepable(runtime, {}, "runtime:bitmap:4:object-capture"));
  EXPECT_TRUE(image_name_sweepable(runtime, {}, "runtime:bitmap:5"));
}

TEST(ImageSweepFilter, WalksTheStoreInOrderAfterTheLastName) {
  RuntimeState runtime;
  for (const char* name : {"a.arc:x", "keep.arc:y", "plain", "runtime:bitmap:1", "z.arc:w"})
    runtime.graph.images.images[name] = {};
  runtime.graph.bitmap_slots[1] = {};
  const std::set<std::string, std::less<>> keep{"keep.arc:y"};
  std::vector<std::string> yielded;
  std::string after;
  // The empty start string sorts before each stored name. Feeding the result back ends the loop
  // only if the search resumes strictly after it; returning the same name again would loop
  // forever.
  while (auto name = next_sweepable_image_name(runtime, keep, after)) {
    after = *name;
    yielded.push_back(*name);
  }
  EXPECT_EQ(yielded, (std::vector<std::string>{"a.arc:x", "z.arc:w"}));
}

}  // namespace
}  // namespace quillmere::app
