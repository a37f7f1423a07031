#include "quillmere-vm/src/data/vm_memory_readers.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

constexpr std::uint32_t kUnmapped = 0x7FFFFFF0;  // no VM memory answers there

struct Memory {
  VmThread thread = construct_root_vm_thread();
  void word(std::uint32_t address, std::uint32_t value) { ASSERT_TRUE(write_vm_int(thread, address, 2, value)); }
  void words(std::uint32_t address, std::initializer_list<std::uint32_t> values) {
    for (std::uint32_t v : values) word(std::exchange(address, address + 4), v);
  }
  void text(std::uint32_t address, std::string_view bytes) { ASSERT_TRUE(write_c_string_bytes(thread, address, as_bytes(bytes))); }
  static std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }
};

TEST(StringPointerList, ReadsToTheZeroEntryWithinTheMaximum) {
  constexpr std::uint32_t kList = 0x10000;
  Memory m;
  m.text(0x20000, "data01.arc");
  m.text(0x20100, "\x83\x66\x81\x5B\x83\x5E");  // "データ" in Shift_JIS

  m.words(kList, {0});
  EXPECT_EQ(read_string_pointer_list(m.thread, kList, 8).value(), std::vector<std::string>{});

  m.words(kList, {0x20000, 0x20100, 0});
  EXPECT_EQ(read_string_pointer_list(m.thread, kList, 8).value(),
            (std::vector<std::string>{"data01.arc", "\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF"}));
  EXPECT_EQ(read_string_pointer_list(m.thread, kList, 3).value().size(), 2u) << "the zero is the third entry";

  // Exactly the maximum without a zero among them: the zero beyond is never reached.
  auto unterminated = read_string_pointer_list(m.thread, kList, 2);
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(vm_error_display(unterminated.error()), "unterminated native string-pointer list at 0x00010000");

  // A string a script stored at the entry's address is the entry, though the word there reads 0.
  ASSERT_TRUE(store_vm_value(m.thread, kList + 4, 2, VmValue::Str("stored")));
  ASSERT_EQ(read_vm_int(m.thread, kList + 4, 2).value(), 0u);
  EXPECT_EQ(read_string_pointer_list(m.thread, kList, 8).value(), (std::vector<std::string>{"data01.arc", "stored"}));

  // An entry whose string cannot be read fails with the memory error.
  m.words(kList, {kUnmapped, 0});
  EXPECT_FALSE(read_string_pointer_list(m.thread, kList, 8));
  EXPECT_FALSE(read_string_pointer_list(m.thread, kUnmapped, 8));
}

TEST(VmVec4, ReadsFourLanes) {
  Memory m;
  m.words(0x10000, {0x00010000, 0xFFFF8000, 7, 0x7FFFFFFF});
  EXPECT_EQ(read_vm_vec4(m.thread, 0x10000).value(), (std::array<std::int32_t, 4>{0x10000, -0x8000, 7, 0x7FFFFFFF}));
  EXPECT_FALSE(read_vm_vec4(m.thread, kUnmapped));
}

// A compact descriptor: root at kRoot, groups at kGroups (52 bytes apart), items at kItems + 0x1000 * g.
constexpr std::uint32_t kRoot = 0x10000;
constexpr std::uint32_t kGroups = 0x11000;
constexpr std::uint32_t kItems = 0x20000;

struct Descriptor : Memory {
  void root(std::int32_t count, std::uint32_t groups = kGroups) {
    words(kRoot, {static_cast<std::uint32_t>(count), groups, 102, 103, 104, 105, 106, 107});
  }
  // Group g: count word, item pointer, current item, three switches, exclusion key.
  void group(std::uint32_t g, std::uint32_t count_word, std::int32_t current, std::uint32_t stride = 52,
             std::optional<std::uint32_t> items = std::nullopt) {
    words(kGroups + stride * g, {count_word, items.value_or(kItems + 0x1000 * g), static_cast<std::uint32_t>(current),
                                 1, 0, 1, 900 + g});
  }
  // Item k of group g: word 0, words 1 and 2, four bitmaps, and word 14 at 56.
  void item(std::uint32_t g, std::uint32_t k, std::uint32_t word0) {
    const std::uint32_t at = kItems + 0x1000 * g + 60 * k;
    words(at, {word0, 10 * k, 20 * k, 30, 31, 32, 33});
    word(at + 56, 14);
  }
};

TEST(IconInputDescriptor, ReadsRootGroupsAndItems) {
  Descriptor d;
  d.root(2);
  d.group(0, 0x00030002, 1);
  d.item(0, 0, 1);
  d.item(0, 1, 1);
  d.group(1, 0x00070001, 0, 52, 0);  // no item address: the current item stays as read
  const IconInputDescriptor read = read_icon_input_descriptor(d.thread, kRoot).value();
  EXPECT_EQ(read.root_words, (std::array<std::int32_t, 6>{102, 103, 104, 105, 106, 107}));
  EXPECT_EQ(read.compact_flags, (std::array<std::uint8_t, 2>{1, 1}));
  ASSERT_EQ(read.groups.size(), 2u);
  EXPECT_EQ(read.groups[0], (IconInputGroup{3, 0, 1, 900, 0, true, false, true}));
  EXPECT_EQ(read.groups[1], (IconInputGroup{7, 1, 0, 901, 0, true, false, true}));
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0], (IconInputItem{0, 0, 0, 1, 0, 0, 0, 0, 30, 31, 32, -1, 33, 14, false, 0}));
  EXPECT_EQ(read.items[1], (IconInputItem{0, 1, 1, 1, 10, 20, 0, 0, 30, 31, 32, -1, 33, 14, true, 0}));

  const GraphInputDescriptor graph = graph_input_descriptor_of(read);
  EXPECT_EQ(graph.compact, 1);
  EXPECT_TRUE(graph.pointer_input_enabled);
  EXPECT_EQ(graph.root_words, (std::array<std::int32_t, 8>{102, 103, 104, 105, 106, 107, 0, 0}));
  ASSERT_EQ(graph.regions.size(), 2u);
  const GraphInputRegion& r = graph.regions[1];
  EXPECT_EQ((std::array<std::int32_t, 14>{r.group, r.index, r.serial, r.enabled, r.x, r.y, r.width, r.height,
                                          r.normal_resource, r.selected_resource, r.hover_resource,
                                          r.hover_selected_resource, r.mask_resource, r.flags}),
            (std::array<std::int32_t, 14>{0, 1, 1, 1, 10, 20, 0, 0, 30, 31, 32, -1, 33, 14}));
  EXPECT_TRUE(r.current);
  EXPECT_EQ(graph.groups[0].group_code, 3);
  EXPECT_EQ(graph.groups[0].exclusion_key, 900);
}

TEST(IconInputDescriptor, CountsAreBoundedAndCurrentItemsChecked) {
  struct Case {
    std::int32_t count;
    std::size_t groups;
  };
  for (const Case c : {Case{300, 256}, Case{-1, 0}, Case{0, 0}}) {
    Descriptor d;
    d.root(c.count);
    for (std::uint32_t g = 0; g < 256; ++g) d.group(g, 0x00000001, -1, 52, 0);
    EXPECT_EQ(d.thread.engine_variant, 0);
    const auto read = read_icon_input_descriptor(d.thread, kRoot);
    ASSERT_TRUE(read) << c.count;
    EXPECT_EQ(read->groups.size(), c.groups) << c.count;
  }

  // 0x00030005: group word 3 and five items; the current item 2 has word 0 equal to 0, so the group has
  // no current item and nothing is selected.
  Descriptor d;
  d.root(1);
  d.group(0, 0x00030005, 2);
  for (std::uint32_t k = 0; k < 5; ++k) d.item(0, k, k == 2 ? 0 : 1);
  const IconInputDescriptor read = read_icon_input_descriptor(d.thread, kRoot).value();
  EXPECT_EQ(read.groups[0].group_word, 3);
  EXPECT_EQ(read.items.size(), 5u);
  EXPECT_EQ(read.groups[0].current_item, -1);
  for (const IconInputItem& item : read.items) EXPECT_FALSE(item.selected);

  // An item count above 256 reads 256 items; a current item past the items is dropped too.
  Descriptor many;
  many.root(1);
  many.group(0, 0x0000FFFF, 400);
  const IconInputDescriptor wide = read_icon_input_descriptor(many.thread, kRoot).value();
  EXPECT_EQ(wide.items.size(), 256u);
  EXPECT_EQ(wide.items.back().item_number, 255);
  EXPECT_EQ(wide.groups[0].current_item, -1);

  // A groups address that leads nowhere fails with the memory error.
  Descriptor broken;
  broken.root(1, kUnmapped);
  EXPECT_FALSE(read_icon_input_descriptor(broken.thread, kRoot));
}

TEST(IconInputDescriptor, TheShorterGroupLayoutHasNoExclusionKey) {
  // Later engines lay groups out 48 bytes apart when that layout reads as valid and the 52-byte one
  // does not: the second group's item pointer (0x21000) then lands on the longer layout's count word.
  Descriptor d;
  d.thread.engine_variant = 6;
  d.root(2);
  for (std::uint32_t g = 0; g < 2; ++g) {
    d.group(g, 0x00000001, 0, 48);
    d.item(g, 0, 1);
  }
  const IconInputDescriptor read = read_icon_input_descriptor(d.thread, kRoot).value();
  ASSERT_EQ(read.groups.size(), 2u);
  EXPECT_EQ(read.groups[1].exclusion_key, -1);
  EXPECT_EQ(read.groups[1].current_item, 0);
  EXPECT_EQ(read.items.size(), 2u);
}

TEST(ExtendedIconInputGroups, InvalidWhenAFirstWordLeavesOneTo256) {
  struct Case {
    std::int32_t count;
    std::uint32_t second_first_word;
    bool invalid;
  };
  for (const Case c : {Case{2, 5, false}, Case{2, 0, true}, Case{2, 257, true}, Case{0, 0, false},
                       Case{-3, 0, false}, Case{1, 0, false}}) {
    Memory m;
    m.words(kRoot, {static_cast<std::uint32_t>(c.count), kGroups});
    m.word(kGroups, 256);
    m.word(kGroups + 64, c.second_first_word);
    EXPECT_EQ(extended_icon_input_groups_invalid(m.thread, kRoot).value(), c.invalid)
        << c.count << " " << c.second_first_word;
  }
}

}  // namespace
}  // namespace quillmere::vm
