// Icon-input processors as the script sees them: ids that count up and are never reused, release,
// the event pop with its unattended-run title rule, the object-event answer for handles that are no
// processor, extended item states, and icon batches drawn into windows.

#include "quillmere-app/graph/src/calls/icon_input.hpp"

#include <limits>

#include <gtest/gtest.h>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/windows.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::GraphCallFixture;

// Covers icon-input processors, icon batches and key assignment tables. 0xB8 and 0xB9 go through
// the dispatcher to create and release processors, while event pops, item states, batches and key
// tables are reached by direct function calls. Several tests write processors, layouts and queued
// events straight into the graph, so they must keep related fields in step themselves. Results are
// then read from the return value, the graph, the input state or the recorded input log.
constexpr ObjectHandle kWindow = static_cast<ObjectHandle>(0xB0000002u);

// A failed call and an answer that is not an integer both become an empty optional, which equals
// no number, so a comparison fails without reading a wrong kind of value.
std::optional<std::int32_t> int_of(const vm::NativeCallResult& answer) {
  if (!answer.is_done() || !answer.value().is_int()) return std::nullopt;
  return answer.value().as_int();
}

TEST(IconInputProcessors, IdsCountUpAndAreNeverReused) {
  GraphCallFixture f;
  EXPECT_EQ(int_of(f.call(0xB8, {kWindow})), 1);
  EXPECT_EQ(int_of(f.call(0xB8, {kWindow})), 2);
  EXPECT_EQ(int_of(f.call(0xB8, {7})), 3) << "any window value is taken";
  EXPECT_EQ(f.runtime->graph.icon_inputs.at(3).window, 7);
  const std::uint64_t changes = f.runtime->graph.graph_change_counter;
  // Release answers 1 when it removed a processor and 0 when the id is unknown, which is not a
  // failed call.
  EXPECT_EQ(int_of(f.call(0xB9, {2})), 1);
  EXPECT_GT(f.runtime->graph.graph_change_counter, changes);
  EXPECT_FALSE(f.runtime->graph.icon_inputs.contains(2));
  // Id 2 is free again at this point, but the next id follows the highest one given out.
  EXPECT_EQ(int_of(f.call(0xB8, {kWindow})), 4);
  EXPECT_EQ(int_of(f.call(0xB9, {2})), 0) << "a released id is unknown";

  // The call is built by hand to carry a text argument. Processor 1 still exists, so reading the
  // text as the number 1 would release it and the check below would fail.
  vm::NativeCall text = testing::graph_call(0x90, 0xB9, {vm::VmValue::Str("1")});
  GraphCallContext context{*f.runtime, f.neighbours, f.unhandled};
  EXPECT_EQ(int_of(f.dispatcher.dispatch_graph_call(context, text)), 0) << "a text reads as id 0";
  EXPECT_TRUE(f.runtime->graph.icon_inputs.contains(1));
}

TEST(IconInputProcessors, TheLastIdIsTheLargestThirtyTwoBitOne) {
  GraphCallFixture f;
  // Leaves exactly one id to give out. The counter must stay at its limit after a refusal, so the
  // creation is tried twice more: a counter that stepped on would wrap or start giving out ids
  // again.
  f.runtime->graph.last_icon_input_id = std::numeric_limits<std::int32_t>::max() - 1;
  EXPECT_EQ(int_of(f.call(0xB8, {kWindow})), std::numeric_limits<std::int32_t>::max());
  GraphCallFixture::expect_failure(f.call(0xB8, {kWindow}), "icon input processor ids exhausted");
  GraphCallFixture::expect_failure(f.call(0xB8, {kWindow}), "icon input processor ids exhausted");
  EXPECT_EQ(f.runtime->graph.icon_inputs.size(), 1u);
}

// Sets only the two fields that identify an item and leaves the rest at their defaults.
IconInputItem item_of(std::int32_t group, std::int32_t index) {
  IconInputItem item;
  item.group = group;
  item.index = index;
  return item;
}

TEST(IconInputProcessors, EventsPopOldestFirstAndUnknownHandlesAskTheObjectPoll) {
  GraphCallFixture f;
  IconInputProcessor& p = f.runtime->graph.icon_inputs[1];
  p.layout.items = {item_of(1, 5)};
  // An existing processor with an empty queue answers an all-zero event; the object poll is for
  // handles that no processor has.
  EXPECT_EQ(pop_icon_input_event(*f.runtime, f.neighbours, 1), (IconInputEvent{0, 0, 0}));
  p.events = {{0x10000004, 0x00010005, 3}, {kIconActivationEvent, 0x00010005, 1}};
  // The events were written directly into the queue, so the count of waiting activations has to be
  // set to match the one activation among them.
  p.activation_queued = 1;
  EXPECT_EQ(pop_icon_input_event(*f.runtime, f.neighbours, 1), (IconInputEvent{0x10000004, 0x00010005, 3}));
  // The first event taken was of another kind, so the count must not drop yet.
  EXPECT_EQ(p.activation_queued, 1);
  EXPECT_EQ(pop_icon_input_event(*f.runtime, f.neighbours, 1), (IconInputEvent{kIconActivationEvent, 0x00010005, 1}));
  EXPECT_EQ(p.activation_queued, 0) << "the last waiting activation was taken";
  EXPECT_EQ(f.runtime->input.last_activated_item, (std::pair<std::int32_t, std::int32_t>{0, 0}))
      << "only an unattended run resolves the activation";

  // The recording input's object poll delivers value 7 for any handle.
  EXPECT_EQ(pop_icon_input_event(*f.runtime, f.neighbours, 99), (IconInputEvent{kObjectEventKind, 7, 0}));
  // The log shows that the unknown handle was passed on to the input unchanged.
  EXPECT_EQ(f.log->calls.back(), "poll_object_event 99");
}

TEST(IconInputProcessors, AnUnattendedActivationSetsTheTitleFlagByItem) {
  struct Case {
    std::int32_t item;
    std::uint8_t flag;
  };
  // Items 0, 5 and 8 set the title flag to 1, and items 1, 7 and 9 set it to 0.
  for (const Case c : {Case{0, 1}, Case{1, 0}, Case{5, 1}, Case{7, 0}, Case{8, 1}, Case{9, 0}}) {
    // A fresh fixture for each item keeps the flag and the last activated item of one case out of
    // the next.
    GraphCallFixture f;
    f.runtime->scripted_clicks.title_click = true;
    // Starts at 7, which is neither expected result, so a pop that leaves the flag alone fails for
    // every item.
    f.runtime->input.title_depart_on_main = 7;
    IconInputProcessor& p = f.runtime->graph.icon_inputs[1];
    p.layout.items = {item_of(0, c.item)};
    p.events = {{kIconActivationEvent, c.item, 1}};
    (void)pop_icon_input_event(*f.runtime, f.neighbours, 1);
    EXPECT_EQ(f.runtime->input.title_depart_on_main, c.flag) << "item " << c.item;
    EXPECT_EQ(f.runtime->input.last_activated_item, (std::pair<std::int32_t, std::int32_t>{c.item, c.item}));
  }
}

TEST(IconInputProcessors, ExtendedItemStates) {
  GraphCallFixture f;
  GraphState& g = f.runtime->graph;
  IconInputProcessor& base = g.icon_inputs[1];
  base.layout.groups.resize(1);
  base.layout.items = {item_of(0, 0)};
  IconInputProcessor& extended = g.icon_inputs[2];
  extended.extended = 1;
  extended.layout.groups.resize(2);
  extended.layout.items = {item_of(0, 0), item_of(1, 0), item_of(1, 1)};
  // Both cached objects belong to one entry, so the later checks show that the item position
  // decides which of them changes.
  g.icon_input_items[{1, 2}].owned_objects = {50, 51};
  g.image_cache[50].binding_kind = 1;
  // The position counts through the layout's items as one flat list: position 2 is item (1, 1) and
  // position 1 is item (1, 0). Changing item (1, 1) must therefore reach object 50 and not 51.
  g.image_cache[50].item_position = 2;
  g.image_cache[51].binding_kind = 1;
  g.image_cache[51].item_position = 1;

  struct Case {
    const char* name;
    std::int32_t processor, group, item, status;
  };
  // The answers are status numbers, with 0 for success. The base processor is given a group and an
  // item it does not have, yet answers 4, so its kind is checked before either of them.
  for (const Case c : {Case{"unknown processor", 3, 0, 0, 1}, Case{"a base processor before any check", 1, 9, 9, 4},
                       Case{"group past the declared ones", 2, 2, 0, 2}, Case{"no such item", 2, 1, 2, 3}})
    EXPECT_EQ(set_extended_icon_item_state(*f.runtime, c.processor, c.group, c.item, 1), c.status) << c.name;

  EXPECT_EQ(set_extended_icon_item_state(*f.runtime, 2, 1, 1, 0), 0);
  EXPECT_EQ((extended.item_states.at({1, 1})), 0);
  EXPECT_EQ(g.image_cache.at(50).visible, 0) << "the item's layer hides";
  EXPECT_EQ(g.image_cache.at(51).visible, 1) << "another item's layer stays";
  // A state other than 0 shows the layer again, here after it was hidden.
  EXPECT_EQ(set_extended_icon_item_state(*f.runtime, 2, 1, 1, 3), 0);
  EXPECT_EQ(g.image_cache.at(50).visible, 1);
}

struct IconBatch : GraphCallFixture {
  IconBatch() {
    runtime->graph.windows.insert_or_assign(kWindow, new_window_record(kWindow, 8, 4, true));
    // Bitmap 5: a 2 x 1 icon, red then green, opaque.
    register_runtime_bitmap(runtime->graph, 5, image::RgbaImage{2, 1, {255, 0, 0, 255, 0, 255, 0, 255}}, 2);
  }
  // Each icon starts with x, y and the bitmap number, so {3, 2, 5, 0} puts bitmap 5 at (3, 2).
  bool draw(std::vector<std::array<std::int32_t, 4>> icons, ObjectHandle window = kWindow) {
    return draw_icon_batch(*runtime, neighbours, window, icons);
  }
  const image::RgbaImage& window_picture() { return runtime->graph.images.images.at(runtime_bitmap_key(kWindow)); }
  // Pixels lie row by row with four bytes each: (3, 2) in a picture 8 wide starts at byte (2 * 8 +
  // 3) * 4 = 76. Nothing checks the bounds, so callers must stay inside the picture.
  static std::array<std::uint8_t, 4> pixel(const image::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
    const std::size_t at = (std::size_t{y} * image.width + x) * 4;
    return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
  }
};

TEST(IconBatches, DrawOverTheWindowsBackingOnlyWhenItHasTheWindowsSize) {
  struct Case {
    const char* name;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> backing;
    std::array<std::uint8_t, 4> corner;
  };
  // The corner pixel tells the cases apart. It holds the backing's 9s only when the sizes match,
  // and is fully transparent otherwise.
  for (const Case& c : {Case{"no backing", std::nullopt, {0, 0, 0, 0}},
                        Case{"a backing of another size", std::pair{4u, 4u}, {0, 0, 0, 0}},
                        Case{"a backing of the window's size", std::pair{8u, 4u}, {9, 9, 9, 9}}}) {
    IconBatch f;
    if (c.backing)
      put_named_image(f.runtime->graph.images, window_backing_key(kWindow),
                      image::RgbaImage{c.backing->first, c.backing->second,
                                       std::vector<std::uint8_t>(std::size_t{c.backing->first} * c.backing->second * 4, 9)});
    // The second icon names a bitmap that does not exist. It is skipped without refusing the batch
    // or undoing the first icon.
    ASSERT_TRUE(f.draw({{{3, 2, 5, 0}}, {{0, 0, 77, 0}}})) << c.name;
    const image::RgbaImage& picture = f.window_picture();
    EXPECT_EQ(picture.width, 8u);
    EXPECT_EQ(picture.height, 4u);
    EXPECT_EQ(IconBatch::pixel(picture, 0, 0), c.corner) << c.name << ": the missing bitmap 77 draws nothing";
    EXPECT_EQ(IconBatch::pixel(picture, 3, 2), (std::array<std::uint8_t, 4>{255, 0, 0, 255})) << c.name;
    // The icon is two pixels wide, so its green half lands one column to the right of the red one.
    EXPECT_EQ(IconBatch::pixel(picture, 4, 2), (std::array<std::uint8_t, 4>{0, 255, 0, 255})) << c.name;
    EXPECT_EQ(f.runtime->graph.windows.at(kWindow).bitmap_link, kWindow);
    EXPECT_EQ(f.runtime->graph.bitmap_slots.at(kWindow).key, runtime_bitmap_key(kWindow));
  }
}

TEST(IconBatches, RefusedWindowsAndCounts) {
  IconBatch f;
  EXPECT_FALSE(f.draw({{{0, 0, 5, 0}}}, static_cast<ObjectHandle>(0xB0000003u))) << "no window record";
  // Handle 5 now has a window record, so the refusal below cannot come from a missing one.
  f.runtime->graph.windows.insert_or_assign(5, new_window_record(5, 8, 4, false));
  EXPECT_FALSE(f.draw({{{0, 0, 5, 0}}}, 5)) << "a bitmap's record is no window";
  EXPECT_FALSE(f.draw({}));
  // Together with the empty batch above and the 64 icons below, this fixes the accepted count at 1
  // to 64.
  EXPECT_FALSE(f.draw(std::vector<std::array<std::int32_t, 4>>(65, {0, 0, 5, 0})));
  EXPECT_TRUE(f.draw(std::vector<std::array<std::int32_t, 4>>(64, {0, 0, 5, 0})));
}

// Graph91_BF's tables: the script's slots 4 to 7 land in the action tables of action-map modes 4 to 7,
// which count from then on; a word that is no byte is no action rather than the action its low byte
// names (0x105 is not action 5).
TEST(KeyAssignmentSlots, WordsBecomeTheActionTableOfTheirSlot) {
  GraphState graph;
  std::array<std::int32_t, 24> words{};
  // Repeats after 20, so words 20 to 23 hold 0 to 3 and all ordinary values stay within a byte.
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = static_cast<std::int32_t>(i % 20);
  words[3] = 0x105;
  words[4] = -1;
  words[5] = 255;
  register_key_assignment_slot(graph, 1, words);
  // Script slot 1 is stored at index 4 + 1 = 5.
  const InputSlotTable& table = graph.input_slot_tables[5];
  EXPECT_EQ(table.valid, 1);
  std::array<std::uint8_t, 24> expected{};
  for (std::size_t i = 0; i < expected.size(); ++i) expected[i] = static_cast<std::uint8_t>(i % 20);
  expected[3] = 0;
  // Cutting -1 down to its low byte would give 255, so the range has to be checked before the word
  // is narrowed. A real 255 is kept, as the next entry shows.
  expected[4] = 0;
  expected[5] = 255;
  EXPECT_EQ(table.actions, expected);
  for (const std::size_t other : {0u, 3u, 4u, 6u, 7u}) EXPECT_EQ(graph.input_slot_tables[other].valid, 0) << other;

  // Registering the slot again replaces the whole table; the 255 from the first round must not
  // survive.
  register_key_assignment_slot(graph, 1, std::array<std::int32_t, 24>{});
  EXPECT_EQ(graph.input_slot_tables[5].valid, 1) << "an all-zero table still counts";
  EXPECT_EQ(graph.input_slot_tables[5].actions, (std::array<std::uint8_t, 24>{}));
  register_key_assignment_slot(graph, 3, words);
  EXPECT_EQ(graph.input_slot_tables[7].valid, 1);
  // Captures the graph by reference, so each call reads the flags as they are at that moment.
  const auto valid_flags = [&graph] {
    std::array<std::uint8_t, 8> flags{};
    std::ranges::transform(graph.input_slot_tables, flags.begin(), &InputSlotTable::valid);
    return flags;
  };
  const std::array<std::uint8_t, 8> before = valid_flags();
  // The values just outside slots 0 to 3. With the offset of 4 they would reach index 3, a table
  // of another mode, and index 8, beyond the last slot's table at 7.
  for (const std::int32_t outside : {-1, 4}) {
    register_key_assignment_slot(graph, outside, words);
    EXPECT_EQ(valid_flags(), before) << outside;
  }
}

}  // namespace
}  // namespace quillmere::app
