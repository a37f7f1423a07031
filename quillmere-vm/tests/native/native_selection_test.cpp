// The input-configuration natives, the checks and reads that start item and icon selections, and the
// extended icon-input descriptor reader.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/native_selection.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::thread_running;

// Pushes the arguments in call order, so the last one ends up on top of the stack and is the first
// the native takes. The arguments are taken by value because each one is moved onto the stack.
NativeCallResult run_input(VmThread& thread, FakeRuntime& runtime, std::uint16_t number, std::vector<VmValue> args) {
  for (VmValue& v : args) push_value(thread, std::move(v));
  return run_input_native(thread, runtime, number, 0x80, false);
}

// Writes consecutive 4-byte words. Words are passed as 64-bit so that one list can mix unsigned
// addresses with negative numbers; the cast keeps the low 32 bits, so -1 is stored as 0xFFFFFFFF.
// The helper must return void for ASSERT_TRUE to compile, and a failed write leaves only this
// helper, not the calling test.
void poke_words(VmThread& thread, std::uint32_t address, std::initializer_list<std::int64_t> words) {
  for (const std::int64_t w : words) {
    ASSERT_TRUE(write_vm_int(thread, address, 2, static_cast<std::uint32_t>(w)));
    address += 4;
  }
}

TEST(InputNatives, ClassDescriptorsAcceptOneRedefinableClass) {
  struct Case {
    std::uint32_t mask;
    bool accepted;
  };
  // A single set bit is necessary but not sufficient: 0x3 and 0xC0 fail with two bits and 0x0 with
  // none, while 0x400 and 0x10000 fail although they have exactly one. The two highest bits are
  // both accepted, which also covers a mask that is negative once passed as a signed int.
  const Case cases[] = {{0x3, false},   {0x400, false},      {0x40, true},       {0x8000, true},
                        {0x0, false},   {0x80000000, true},  {0x40000000, true}, {0xC0, false}, {0x10000, false}};
  for (const Case& c : cases) {
    FakeRuntime runtime;
    VmThread thread = thread_running("ret");
    // Two descriptors followed by a zero that ends the list. The expected log entry holds 7 and 8
    // but not the terminator.
    poke_words(thread, 0x1000, {7, 8, 0});
    const NativeCallResult result =
        run_input(thread, runtime, 0x1B, {VmValue::Int(static_cast<std::int32_t>(c.mask)), VmValue::Int(0x1000)});
    if (c.accepted) {
      ASSERT_TRUE(result.is_done()) << result.error();
      // The mask is logged as unsigned decimal, so 0x80000000 must appear as 2147483648 even
      // though it was pushed as a negative int.
      EXPECT_EQ(runtime.log, std::vector<std::string>{"register_input_class_descriptors " + std::to_string(c.mask) + " 7 8"});
    } else {
      ASSERT_TRUE(result.is_failed());
      EXPECT_EQ(result.error(), fmt::format("Sys80_1B input class 0x{:X} cannot be redefined", c.mask));
      // A refused mask must be caught before the runtime is called, so nothing may be logged.
      EXPECT_TRUE(runtime.log.empty());
    }
  }
}

TEST(InputNatives, EachCallReachesItsBackEnd) {
  FakeRuntime runtime;
  runtime.message_serial = 17;
  runtime.input_gate = 1;
  runtime.input_bits = 0x80000001;
  runtime.class_level = 4;
  runtime.drained_events = 2;
  VmThread thread = thread_running("ret");
  // The 32 input bits come back unchanged in a signed VM int, so a set top bit gives a negative
  // result.
  EXPECT_EQ(run_input(thread, runtime, 0x1A, {VmValue::Int(2)}).value().as_int(), static_cast<std::int32_t>(0x80000001));
  // The scope argument 2 lands in the upper half of the sampled scope and the lower 16 bits are
  // all ones: 2 << 16 | 0xFFFF = 0x2FFFF.
  EXPECT_EQ(runtime.sampled_scopes, std::vector<std::uint32_t>{0x2FFFF});
  EXPECT_EQ(run_input(thread, runtime, 0x13, {}).value().as_int(), 17);
  EXPECT_EQ(run_input(thread, runtime, 0x17, {}).value().as_int(), 1);
  EXPECT_EQ(run_input(thread, runtime, 0x1C, {VmValue::Int(0x40)}).value().as_int(), 4);
  // input_descriptor is the last argument (taken first), scope the first.
  EXPECT_EQ(run_input(thread, runtime, 0x1D, {VmValue::Int(5), VmValue::Int(9)}).value().as_int(), 2);
  // Each function number doubles as its own argument, so the decimal value in the log shows which
  // call produced the entry: 0x10 gives 16, 0x19 gives 25.
  for (const std::uint16_t n : {0x10, 0x14, 0x15, 0x18, 0x19}) EXPECT_TRUE(run_input(thread, runtime, n, {VmValue::Int(n)}).is_done());
  EXPECT_TRUE(run_input(thread, runtime, 0x16, {}).is_done());
  // Entries must match in call order. The first three calls, 0x1A, 0x13 and 0x17, add nothing
  // here; they are checked through their return values, and 0x1A through sampled_scopes as well.
  EXPECT_EQ(runtime.log, (std::vector<std::string>{"query_input_class_level 64", "drain_scoped_input_events 9 5",
                                                   "reset_input_configuration 16", "set_input_master_gate 20",
                                                   "set_input_latched_state 21", "register_input_scope 24",
                                                   "query_and_unregister_input_scope 25", "sample_configured_input"}));
  // An empty stack shows that every native above removed exactly the arguments it was given, and
  // that results travel in the return value and are not pushed.
  EXPECT_TRUE(thread.value_stack.empty());
  // A call that is not handled must leave the stack as it was. One value is pushed, then an
  // unknown number (0x11) and a known number under another group (0x81) are tried, and the value
  // has to survive both.
  push_value(thread, VmValue::Int(3));
  EXPECT_TRUE(run_input_native(thread, runtime, 0x11, 0x80, false).is_not_handled());
  EXPECT_TRUE(run_input_native(thread, runtime, 0x1A, 0x81, false).is_not_handled());
  EXPECT_EQ(thread.value_stack.size(), 1u);
}

// Arguments of an item selection (call order) with the given count, initial item, columns and window.
std::vector<VmValue> item_args(std::int32_t count, std::int32_t initial, std::int32_t columns, std::uint32_t window,
                               std::uint32_t strings, std::size_t total = 8) {
  std::vector<VmValue> args = {VmValue::Int(static_cast<std::int32_t>(window)), VmValue::Int(count),
                               VmValue::Ptr(strings), VmValue::Int(columns), VmValue::Int(1), VmValue::Int(2),
                               VmValue::Int(initial), VmValue::Int(1)};
  // Arguments past the first eight hold 100 plus their index, so a misplaced read is visible. With
  // a total of 14, indexes 8 to 13 hold 108 to 113.
  for (std::size_t i = args.size(); i < total; ++i) args.push_back(VmValue::Int(static_cast<std::int32_t>(100 + i)));
  return args;
}

TEST(SelectionStart, CountsAreCheckedBeforeTheWindow) {
  FakeRuntime runtime;
  runtime.selection_windows = {0xB0000001};
  VmThread thread = thread_running("ret");
  // Builds a table of 16 string pointers at 0x1000, with the strings 16 bytes apart from 0x2000.
  // Entry 15 sits at 0x103C and points to 0x20F0, so the largest accepted count can be read in
  // full.
  for (std::uint32_t i = 0; i < 16; ++i) {
    ASSERT_TRUE(write_c_string(thread, 0x2000 + 16 * i, "item"));
    poke_words(thread, 0x1000 + 4 * i, {0x2000 + 16 * i});
  }
  struct Case {
    std::uint16_t number;
    std::vector<VmValue> args;
    std::string error;  // empty: accepted
  };
  // Each row reports a single error. The row with count 0 also names an unregistered window,
  // 0x1234, and must still report the count, which fixes the order of the checks. Limits are tried
  // on both sides: 16 items pass and 17 fail, and the initial item must lie from 0 to count - 1,
  // so 4 of 4 fails and 15 of 16 passes.
  const std::vector<Case> cases = {
      {0xA0, item_args(17, 0, 1, 0xB0000001, 0x1000), "無効な項目数 [ 17 ] が指定されました"},
      {0xA0, item_args(4, -1, 1, 0xB0000001, 0x1000), "無効な初期選択項目番号 [ -1 ] が指定されました"},
      {0xA0, item_args(4, 4, 1, 0xB0000001, 0x1000), "無効な初期選択項目番号 [ 4 ] が指定されました"},
      {0xA0, item_args(4, 0, 17, 0xB0000001, 0x1000), "無効な縦列数 [ 17 ] が指定されました"},
      {0xA0, item_args(0, 0, 1, 0x1234, 0x1000), "無効な項目数 [ 0 ] が指定されました"},
      {0xA0, item_args(16, 15, 1, 0xB0000010, 0x1000), "無効なウィンドウハンドルが指定されました"},
      {0xA0, item_args(16, 15, 1, 0xB0000002, 0x1000), "無効なウィンドウハンドルが指定されました"},
      {0xA0, item_args(16, 15, 1, 0xB0000001, 0x1000), ""},
      {0xA2, item_args(2, 0, 1, 0xB0000001, 0x1000), "selection call Graph90:0xA2 needs 14 arguments, got 8"},
  };
  for (const Case& c : cases) {
    auto request = start_item_selection(thread, runtime, c.number, c.args);
    if (c.error.empty()) {
      ASSERT_TRUE(request.has_value()) << request.error();
      const auto& items = std::get<ItemSelection>(request->form);
      EXPECT_EQ(items.item_texts.size(), 16u);
      EXPECT_EQ(std::string(items.item_texts[15].begin(), items.item_texts[15].end()), "item");
    } else {
      ASSERT_FALSE(request.has_value());
      EXPECT_EQ(request.error(), c.error);
    }
  }
}

TEST(SelectionStart, RequestsCarryTheirForm) {
  FakeRuntime runtime;
  runtime.selection_windows = {0xB0000003};
  VmThread thread = thread_running("ret");
  thread.thread_id = 5;
  ASSERT_TRUE(write_c_string(thread, 0x2000, "yes"));
  // The second string pointer is null. It must yield an empty item text and not fail the request.
  poke_words(thread, 0x1000, {0x2000, 0});
  auto plain = start_item_selection(thread, runtime, 0xA0, item_args(2, 1, 1, 0xB0000003, 0x1000));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->thread_id, 5);
  EXPECT_EQ(plain->call_group, 0x90);
  EXPECT_TRUE(plain->flag);
  EXPECT_FALSE(std::get<ItemSelection>(plain->form).overlays.has_value());
  EXPECT_TRUE(std::get<ItemSelection>(plain->form).item_texts[1].empty());
  auto blink = start_item_selection(thread, runtime, 0xA3, item_args(2, 1, 1, 0xB0000003, 0x1000, 14));
  ASSERT_TRUE(blink.has_value()) << blink.error();
  const auto& form = std::get<ItemSelection>(blink->form);
  EXPECT_TRUE(form.blink);
  // The six overlays are the arguments at indexes 8 to 13, in call order.
  EXPECT_EQ(form.overlays, (std::array<std::int32_t, 6>{108, 109, 110, 111, 112, 113}));

  // Icons: window, count, records, input table, focus mode, procedure state, extra image.
  auto icon_args = [](std::int32_t count, std::uint32_t records, std::uint32_t table, std::int32_t mode) {
    return std::vector<VmValue>{VmValue::Int(static_cast<std::int32_t>(0xB0000003u)), VmValue::Int(count),
                                VmValue::Int(static_cast<std::int32_t>(records)), VmValue::Int(static_cast<std::int32_t>(table)),
                                VmValue::Int(mode), VmValue::Int(0), VmValue::Int(1)};
  };
  EXPECT_EQ(start_item_selection(thread, runtime, 0xB0, icon_args(2, 0x3000, 0, 4)).error(),
            "無効なフォーカスモード [ 4 ] が指定されました");
  EXPECT_EQ(start_item_selection(thread, runtime, 0xB0, icon_args(65, 0x3000, 0, 0)).error(),
            "無効なアイコン数 [ 65 ] が指定されました");
  // Word k of the block holds k + 1, and the 32 words cover two 64-byte records. The same block
  // therefore serves both record sizes, and each value read back tells which word it came from.
  for (std::int32_t i = 0; i < 32; ++i) poke_words(thread, 0x3000 + 4 * static_cast<std::uint32_t>(i), {i + 1});
  // Focus mode 3 is the highest accepted value, next to the rejected 4 above. A zero input table
  // address means there is no table.
  auto icons = start_item_selection(thread, runtime, 0xB0, icon_args(2, 0x3000, 0, 3));
  ASSERT_TRUE(icons.has_value()) << icons.error();
  const auto& small = std::get<IconSelection>(icons->form);
  EXPECT_EQ(small.icons[1][0], 5);  // 16-byte records
  // A short record fills only the first four words of the icon. The fifth stays 0; reading on
  // would have given 9.
  EXPECT_EQ(small.icons[1][4], 0);
  EXPECT_FALSE(small.input_table.has_value());
  EXPECT_FALSE(icons->flag);
  // The input table shares the address of the records. It holds one word per icon, so two icons
  // read back 1 and 2.
  auto extended = start_item_selection(thread, runtime, 0xB1, icon_args(2, 0x3000, 0x3000, 0));
  ASSERT_TRUE(extended.has_value()) << extended.error();
  const auto& wide = std::get<IconSelection>(extended->form);
  EXPECT_EQ(wide.icons[1][0], 17);  // 64-byte records
  EXPECT_EQ(wide.icons[1][15], 32);
  EXPECT_EQ(wide.input_table, (std::vector<std::int32_t>{1, 2}));
  EXPECT_TRUE(wide.extended);
  EXPECT_TRUE(wide.extra_image_enabled);
  // Records that run past memory fail before anything is read.
  const auto end = static_cast<std::uint32_t>(thread.memory.size());
  // Two 64-byte records need 128 bytes but only 64 remain, so the first record would fit and the
  // second would not.
  EXPECT_FALSE(start_item_selection(thread, runtime, 0xB1, icon_args(2, end - 64, 0, 0)).has_value());
}

// A descriptor at 0x10000 with groups at 0x11000 and regions from 0x12000.
struct DescriptorFixture {
  VmThread thread = thread_running("ret");
  static constexpr std::uint32_t kRoot = 0x10000, kGroups = 0x11000;
  // Ten words: the group count, the address of the groups, then the eight values that come back as
  // root_words.
  void root(std::int64_t count) { poke_words(thread, kRoot, {count, kGroups, 1, 2, 3, 4, 5, 6, 0, 8}); }
  // Groups are 64 bytes apart, and only the first four words are set here. The group code is 0x100
  // + n, so it identifies the group when read back.
  void group(std::uint32_t n, std::int64_t region_word, std::uint32_t regions, std::int32_t current) {
    poke_words(thread, kGroups + 64 * n, {region_word, 0x100 + n, regions, current});
  }
  // Regions are 196 bytes apart. The resource words start at byte 32, and the fifth of them, 99 at
  // byte 48, is the mask, which counts only if mask_present is set.
  void region(std::uint32_t regions, std::uint32_t i, std::int32_t enabled, std::int32_t mask_present = 0) {
    const std::uint32_t at = regions + 196 * i;
    poke_words(thread, at, {mask_present, enabled, 10, 20, 30, 40});
    poke_words(thread, at + 32, {1, 2, 3, 4, 99});
  }
};

TEST(GraphInputDescriptor, CountsAreClamped) {
  // The group count is limited to the range 0 to 256: 300 becomes 256, and -5 becomes 0 and does
  // not wrap to a huge count.
  for (const auto& [count, groups] : std::vector<std::pair<std::int64_t, std::size_t>>{{300, 256}, {-5, 0}, {0, 0}, {2, 2}}) {
    DescriptorFixture f;
    f.root(count);
    auto read = read_graph_input_descriptor(f.thread, DescriptorFixture::kRoot);
    ASSERT_TRUE(read.has_value()) << vm_error_display(read.error());
    EXPECT_EQ(read->groups.size(), groups) << count;
    EXPECT_EQ(read->root_words, (std::array<std::int32_t, 8>{1, 2, 3, 4, 5, 6, 0, 8}));
    EXPECT_TRUE(read->pointer_input_enabled);
  }
  // Only the low 16 bits of the region word are the count, so 0x00010003 gives 3. They are taken
  // as unsigned and then capped: 0xFFFF is 65535, not -1, and gives 256.
  for (const auto& [word, regions] : std::vector<std::pair<std::int64_t, std::size_t>>{{0x00010003, 3}, {0xFFFF, 256}}) {
    DescriptorFixture f;
    f.root(1);
    f.group(0, word, 0x12000, -1);
    auto read = read_graph_input_descriptor(f.thread, DescriptorFixture::kRoot);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->regions.size(), regions);
  }
}

TEST(GraphInputDescriptor, SerialsRunAcrossGroupsAndCurrentItemsAreChecked) {
  DescriptorFixture f;
  f.root(4);
  f.group(0, 2, 0x12000, 1);
  f.group(1, 3, 0x13000, 2);  // region 2 disabled: no current item
  f.group(2, 3, 0x14000, 5);  // past the regions
  f.group(3, 0, 0, 7);        // no region table: kept as read
  // The last argument is mask_present, so region 0 has no mask flag and region 1 has one, although
  // both store 99 as the mask word.
  for (std::uint32_t i = 0; i < 2; ++i) f.region(0x12000, i, 1, i);
  for (std::uint32_t i = 0; i < 3; ++i) f.region(0x13000, i, i == 2 ? 0 : 1);
  for (std::uint32_t i = 0; i < 3; ++i) f.region(0x14000, i, 1);
  auto read = read_graph_input_descriptor(f.thread, DescriptorFixture::kRoot);
  ASSERT_TRUE(read.has_value()) << vm_error_display(read.error());
  std::vector<std::int32_t> serials;
  for (const GraphInputRegion& r : read->regions) serials.push_back(r.serial);
  // Regions of all groups share one flat list, and serials do not restart per group: 2 + 3 + 3 + 0
  // regions give 0 to 7.
  EXPECT_EQ(serials, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(read->groups[0].current_item, 1);
  EXPECT_TRUE(read->regions[1].current);
  EXPECT_EQ(read->groups[1].current_item, -1);
  // Group 1 starts at flat index 2, so its region 2 is index 4. That region is disabled, so it is
  // not marked current and the group's current item becomes -1.
  EXPECT_FALSE(read->regions[4].current);
  EXPECT_EQ(read->groups[2].current_item, -1);
  EXPECT_EQ(read->groups[3].current_item, 7);
  EXPECT_EQ(read->regions[0].mask_resource, -2);  // mask word present but not flagged
  EXPECT_EQ(read->regions[1].mask_resource, 99);
  EXPECT_EQ(read->regions[0].normal_resource, 1);
  EXPECT_EQ(read->regions[0].hover_resource, 2);
  EXPECT_EQ(read->regions[0].selected_resource, 3);
  EXPECT_EQ(read->groups[1].group_code, 0x101);
  // A region table past memory fails the whole read.
  f.group(0, 2, static_cast<std::uint32_t>(f.thread.memory.size()) - 100, 1);
  EXPECT_FALSE(read_graph_input_descriptor(f.thread, DescriptorFixture::kRoot).has_value());
}

TEST(GraphInputDescriptor, AddressValues) {
  VmThread thread = thread_running("ret");
  // Three typed values are stored in neighbouring 4-byte slots. A pointer reads as its address, an
  // int keeps its sign, and a string, which has no address to give, reads as 0 and not as an
  // error.
  ASSERT_TRUE(store_vm_value(thread, 0x100, 2, VmValue::Ptr(0x1234)));
  ASSERT_TRUE(store_vm_value(thread, 0x104, 2, VmValue::Str("text")));
  ASSERT_TRUE(store_vm_value(thread, 0x108, 2, VmValue::Int(-7)));
  EXPECT_EQ(read_vm_address_value(thread, 0x100).value(), 0x1234);
  EXPECT_EQ(read_vm_address_value(thread, 0x104).value(), 0);
  EXPECT_EQ(read_vm_address_value(thread, 0x108).value(), -7);
  // The memory size is the first address outside memory, so this read has to fail.
  EXPECT_FALSE(read_vm_address_value(thread, static_cast<std::uint32_t>(thread.memory.size())).has_value());
}

}  // namespace
}  // namespace quillmere::vm
