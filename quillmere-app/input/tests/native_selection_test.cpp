// Selection windows: the start's failures and what it registers (rectangles, scopes, modal order, ids),
// the icons' hit masks, the selection layers of extended icons and the highlight, and the pointer layers
// the icons join.

#include <gtest/gtest.h>

#include <limits>

#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/input/tests/selection_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::kSelectionOrderKey;
using testing::kSelectionWindow;
using testing::SelectionFixture;
using testing::selection_picture;

// Checks what start_selection_window builds from an item or icon request and what later calls do
// with it. A start that succeeds stores a SelectionWindow under a new id and draws its items or
// icons. set_current_icon and draw_item_highlight then keep extra layer objects, filed by window
// and layer number, while icon_hit_test and selection_hits_at_pointer answer for the pointer. The
// helper here fills the first four words of an icon record, x, y, bitmap and second bitmap, and
// leaves the other twelve at 0.
std::array<std::int32_t, 16> selection_icon_record(std::int32_t x, std::int32_t y, std::int32_t bitmap, std::int32_t second = -1) {
  std::array<std::int32_t, 16> record{};
  record[0] = x;
  record[1] = y;
  record[2] = bitmap;
  record[3] = second;
  return record;
}

TEST(SelectionStart, FailuresNameTheCallAndRegisterNothing) {
  struct Case {
    const char* name;
    void (*prepare)(SelectionFixture&, vm::SelectionRequest&);
    bool icon;
    const char* error;
  };
  const Case cases[] = {
      {"no window", [](SelectionFixture&, vm::SelectionRequest& r) { r.window = static_cast<std::int32_t>(0xB0000009u); },
       true, "Graph90:B0 invalid Window"},
      {"not a message window",
       [](SelectionFixture& f, vm::SelectionRequest& r) {
         // A text window filed under 0x30 is refused just like an absent one, so having a text
         // window is not enough.
         r.window = 0x30;
         f.graph.text_windows[0x30] = f.graph.text_windows.at(kSelectionWindow);
       },
       true, "Graph90:B0 invalid Window"},
      {"no order key", [](SelectionFixture& f, vm::SelectionRequest&) { f.runtime.graph.display_objects.clear(); },
       false, "Graph90:A0 Window has no native sort key"},
      {"font size 0",
       [](SelectionFixture& f, vm::SelectionRequest&) { f.runtime.messages.windows[kSelectionWindow].font_size = 0; },
       false, "Graph90:A0 Window font is not configured"},
      {"no font settings",
       [](SelectionFixture& f, vm::SelectionRequest&) { f.runtime.messages.windows.clear(); },
       false, "Graph90:A0 Window font is not configured"},
      {"icon without image", [](SelectionFixture& f, vm::SelectionRequest&) { f.graph.bitmaps.erase(4); }, true,
       "Graph90:B0 icon bitmap does not exist"},
      {"icons not drawn", [](SelectionFixture& f, vm::SelectionRequest&) { f.graph.icons_drawable = false; }, true,
       "Graph90:B0 could not draw icon selection"},
  };
  for (const Case& c : cases) {
    SelectionFixture f;
    // Image 4 exists at first in every case, and the request is made before prepare runs, so that
    // prepare can spoil either the fixture or the request.
    f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
    vm::SelectionRequest request = c.icon ? f.icons({selection_icon_record(0, 0, 4)}, 3, false, false) : f.items(2, 1);
    c.prepare(f, request);
    auto id = start_selection_window(f.services(), request);
    ASSERT_FALSE(id) << c.name;
    EXPECT_EQ(id.error(), c.error) << c.name;
    // Holds even for the last case, where the failure comes as late as the drawing of the icons: a
    // failed start leaves neither a window nor a pointer scope behind.
    EXPECT_TRUE(f.runtime.input.selections.windows.empty()) << c.name;
    EXPECT_TRUE(f.runtime.input.pointer_scopes.empty()) << c.name;
  }
}

TEST(SelectionStart, AnItemSelectionRegistersItsLinesScopesAndAFreshId) {
  SelectionFixture f;
  f.runtime.input.selections.last_id = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t id = f.start(f.items(3, 2, 1));
  EXPECT_EQ(id, 1u) << "the id after the largest u64 is 1";
  const SelectionWindow& s = f.selection(id);
  EXPECT_EQ(s.item_rects, (std::vector<SelectionRect>{{100, 200, 119, 219}, {300, 200, 319, 219}, {100, 230, 119, 249}}));
  EXPECT_EQ(s.current, 1);
  EXPECT_EQ(s.order_key, kSelectionOrderKey);
  EXPECT_EQ(s.open, 1);
  EXPECT_EQ(f.runtime.input.pointer_scopes.at(kSelectionOrderKey), 1u);
  EXPECT_EQ(f.runtime.input.keyboard_scopes.at(kSelectionOrderKey), 1u);
  EXPECT_EQ(f.runtime.messages.item_record_keys.at(kSelectionWindow).size(), 3u);
  EXPECT_EQ(f.start(f.items(1, 1)), 2u);
}

// The VM reads the items as engine text: they are drawn as they come, not decoded a second time.
TEST(SelectionStart, ItemTextsAreDrawnAsTheVmGivesThem) {
  SelectionFixture f;
  vm::SelectionRequest request = f.items(2, 1);
  auto& texts = std::get<vm::ItemSelection>(request.form).item_texts;
  texts.clear();
  // Plain ASCII could survive a second decoding unnoticed; these multi-byte characters would not
  // come out the same. The iterator pair copies their bytes as they are.
  for (const std::string_view item : {"はい", "いいえ"}) texts.emplace_back(item.begin(), item.end());
  f.start(request);
  const std::vector<std::int32_t>& keys = f.runtime.messages.item_record_keys.at(kSelectionWindow);
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(f.runtime.messages.text_records.at(keys[0]).source_text, "はい");
  EXPECT_EQ(f.runtime.messages.text_records.at(keys[1]).source_text, "いいえ");
}

TEST(SelectionStart, TranslatedItemsAreDrawnAndTheOthersAskedOfTheHost) {
  for (const bool dynamic : {false, true}) {
    SelectionFixture f;
    TranslationState& translation = f.runtime.translation;
    translation.enabled = true;
    translation.dynamic = dynamic;
    store_translation(translation.host_dialogue, "i0", "zero");
    const std::uint64_t id = f.start(f.items(2, 1));
    const std::vector<std::int32_t>& keys = f.runtime.messages.item_record_keys.at(kSelectionWindow);
    EXPECT_EQ(f.runtime.messages.text_records.at(keys[0]).source_text, "zero");
    EXPECT_EQ(f.runtime.messages.text_records.at(keys[1]).source_text, "i1");
    // At 10 pixels a character, "zero" is 40 wide and ends at 139; measuring the untranslated i0
    // would give 119.
    EXPECT_EQ(f.selection(id).item_rects[0].right, 100 + 40 - 1) << "the drawn text is measured";
    ASSERT_EQ(translation.options_request.has_value(), dynamic);
    if (!dynamic) continue;
    EXPECT_EQ(translation.options_request->selection_key, id);
    // The host is sent the untranslated texts, including the one that already has a translation.
    EXPECT_EQ(translation.options_request->options, (std::vector<std::string>{"i0", "i1"}));
    EXPECT_FALSE(translation.request_json.empty());
  }
}

TEST(SelectionStart, ModalSelectionsWithEqualKeysPutTheLaterFirst) {
  SelectionFixture f;
  constexpr auto kOther = static_cast<std::int32_t>(0xB0000004u);
  // Equal order keys leave the start order to decide the modal list, so the window started second
  // stands in front.
  testing::prepare_selection_window(f.runtime, f.graph, kOther, kSelectionOrderKey);
  f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
  (void)f.start(f.icons({selection_icon_record(0, 0, 4)}, 1, false, false));
  vm::SelectionRequest later = f.icons({selection_icon_record(0, 0, 4)}, 2, false, false);
  later.window = kOther;
  const std::uint64_t second = f.start(later);
  using Modal = std::vector<std::pair<std::uint32_t, std::int32_t>>;
  EXPECT_EQ(f.runtime.input.selections.modal, (Modal{{kSelectionOrderKey, kOther}, {kSelectionOrderKey, kSelectionWindow}}));
  EXPECT_TRUE(f.poll(second, 0, true).has_value());  // forced: it leaves the list
  EXPECT_EQ(f.runtime.input.selections.modal, (Modal{{kSelectionOrderKey, kSelectionWindow}}));
}

TEST(SelectionIcons, MasksHitByTheHitBitmapsFormat) {
  // A 4 x 1 hit bitmap: transparent red, opaque black, transparent black, opaque red.
  image::RgbaImage mask{4, 1, {255, 0, 0, 0, 0, 0, 0, 255, 0, 0, 0, 0, 255, 0, 0, 255}};
  struct Case {
    std::optional<std::int32_t> format;
    std::array<bool, 4> hits;
  };
  // Without a stored format, or with 2, alpha decides: the two opaque pixels hit, black included.
  // With 3 or 0 colour decides: both red pixels hit whatever their alpha. Format 7 hits nowhere.
  for (const Case c : {Case{std::nullopt, {false, true, false, true}}, Case{2, {false, true, false, true}},
                       Case{3, {true, false, false, true}}, Case{0, {true, false, false, true}},
                       Case{7, {false, false, false, false}}}) {
    SelectionFixture f;
    f.graph.bitmaps[4] = mask;
    if (c.format) f.runtime.graph.bitmap_formats[4] = *c.format;
    const std::uint64_t id = f.start(f.icons({selection_icon_record(10, 20, 4)}, 3, false, true));
    const IconHitEntry& entry = f.selection(id).icon_hits.at(0);
    // The icon position (10, 20) is added to the window's (100, 200), and the inclusive right edge
    // of a 4-pixel bitmap is 110 + 3 = 113.
    EXPECT_EQ(entry.rect, (SelectionRect{110, 220, 113, 220}));
    EXPECT_EQ(entry.item_id, static_cast<std::int32_t>(kSelectionOrderKey + 0x8000));
    for (std::int32_t x = 0; x < 4; ++x) {
      // The fraction must be cut off, not rounded: x 0 asks at 110.7 and has to test pixel 0,
      // where rounding would test pixel 1.
      const IconHit hit = icon_hit_test(f.runtime.graph.windows, kSelectionWindow, entry,
                                        PointerState{1, 110.0f + static_cast<float>(x) + 0.7f, 220.2f});
      EXPECT_EQ(hit.hit, c.hits[static_cast<std::size_t>(x)]) << "format " << c.format.value_or(-1) << " x " << x;
      if (hit.hit) {
        EXPECT_EQ(hit, (IconHit{true, x, 0}));
      }
    }
    // 114 is the first column past the rectangle. The second check uses 113, the opaque red pixel
    // that hits in all the cases but format 7, so there the 0 in the pointer state accounts for
    // the miss.
    EXPECT_FALSE(icon_hit_test(f.runtime.graph.windows, kSelectionWindow, entry, PointerState{1, 114, 220}).hit);
    EXPECT_FALSE(icon_hit_test(f.runtime.graph.windows, kSelectionWindow, entry, PointerState{0, 113, 220}).hit);
  }
}

TEST(SelectionIcons, ExtendedIconsShowTheirLayersAndNoneWithoutACurrentIcon) {
  SelectionFixture f;
  f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
  f.graph.bitmaps[5] = selection_picture(2, 2, {9, 9, 9, 255});
  std::array<std::int32_t, 16> record = selection_icon_record(0, 0, 4);
  record[15] = -1;
  // Layer n takes three words from 3 + 3n: x, y and bitmap. Layer 3 thus sits in words 12 to 14.
  // Layer 2 keeps its zeros and, like layer 1, yields no layer object.
  record[3] = 1, record[4] = 2, record[5] = 5;   // layer 0
  record[6] = 3, record[7] = 4, record[8] = 99;  // layer 1: no image
  record[12] = 5, record[13] = 6, record[14] = 5;  // layer 3
  const std::uint64_t id = f.start(f.icons({record}, 3, true, false));
  EXPECT_EQ(f.graph.icon_batches.at(0), (std::vector<std::array<std::int32_t, 4>>{{0, 0, 4, 4}}));
  SelectionWindow& s = f.selection(id);
  set_current_icon(f.services(), s, 0);
  using Layers = std::map<std::pair<std::int32_t, std::uint64_t>, std::int32_t>;
  const Layers& layers = f.runtime.input.selections.layers;
  ASSERT_EQ(layers.size(), 2u);
  const std::int32_t layer0 = layers.at({kSelectionWindow, 0});
  EXPECT_EQ(f.runtime.graph.image_cache.at(layer0).x, 101.0f);
  EXPECT_EQ(f.runtime.graph.image_cache.at(layer0).y, 202.0f);
  // The key holds the window handle as a signed decimal, 0xB0000002 as -1342177278, and then the
  // layer number.
  EXPECT_EQ(f.runtime.graph.image_cache.at(layer0).image_key, "runtime:selection:-1342177278:0");
  EXPECT_EQ(f.runtime.graph.objects.nodes.at(layer0).kind, GraphObjectKind::Sprite);
  EXPECT_TRUE(layers.contains({kSelectionWindow, 3}));
  // Index -1 means no current icon; the layer entries, the cached image and the stored picture
  // have to go together.
  set_current_icon(f.services(), s, -1);
  EXPECT_TRUE(layers.empty());
  EXPECT_FALSE(f.runtime.graph.image_cache.contains(layer0));
  EXPECT_FALSE(f.runtime.graph.images.images.contains("runtime:selection:-1342177278:0"));
}

TEST(SelectionIcons, BaseIconsAreRedrawnWithTheirBitmapsSwapped) {
  SelectionFixture f;
  f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
  f.graph.bitmaps[6] = selection_picture(8, 8, {2, 2, 2, 255});
  const std::uint64_t id = f.start(f.icons({selection_icon_record(0, 0, 4, 6), selection_icon_record(20, 0, 4, 6)}, 3, false, false));
  EXPECT_TRUE(f.graph.blits.empty()) << "no icon is current at the start";
  set_current_icon(f.services(), f.selection(id), 1);
  set_current_icon(f.services(), f.selection(id), 0);
  using Blits = std::vector<std::array<std::int32_t, 6>>;
  // A swap is a pair of blits at the same place: the outgoing bitmap with 64 and 1 as its last
  // words, then the incoming one with 0 and 0. The second call first gives icon 1 its bitmap 4
  // back and then switches icon 0 from 4 to 6, which makes three swaps in all.
  EXPECT_EQ(f.graph.blits, (Blits{{kSelectionWindow, 4, 120, 200, 64, 1},
                                  {kSelectionWindow, 6, 120, 200, 0, 0},
                                  {kSelectionWindow, 6, 120, 200, 64, 1},
                                  {kSelectionWindow, 4, 120, 200, 0, 0},
                                  {kSelectionWindow, 4, 100, 200, 64, 1},
                                  {kSelectionWindow, 6, 100, 200, 0, 0}}));
}

TEST(SelectionPointerLayers, IconsJoinThePointerLayersAndOpenWindowsAboveTakeTheTop) {
  SelectionFixture f;
  f.graph.bitmaps[4] = selection_picture(8, 8, {1, 1, 1, 255});
  (void)f.start(f.icons({selection_icon_record(0, 0, 4), selection_icon_record(50, 0, 4)}, 0, false, false));
  const auto item = static_cast<std::uint32_t>(kSelectionOrderKey + 0x8000);
  // At (103, 203) the pointer is within the first icon, 100 to 107, and left of the second, which
  // starts at 150. Both report the same key, and the missed one stays in the list as uncaught.
  EXPECT_EQ(selection_hits_at_pointer(f.runtime, PointerState{1, 103, 203}),
            (std::vector<KeyedHit>{{item, true}, {item, false}}));
  EXPECT_TRUE(selection_hits_at_pointer(f.runtime, PointerState{1, -1, 203}).empty());
  EXPECT_TRUE(selection_hits_at_pointer(f.runtime, PointerState{0, 103, 203}).empty());

  EXPECT_TRUE(selection_input_topmost(f.runtime, kSelectionOrderKey - 1)) << "mode 0 is not open";
  (void)f.start(f.items(1, 1));
  // The item selection is open at the order key itself, so a key one lower is no longer on top
  // while the equal key still is.
  EXPECT_FALSE(selection_input_topmost(f.runtime, kSelectionOrderKey - 1));
  EXPECT_TRUE(selection_input_topmost(f.runtime, kSelectionOrderKey));
  f.runtime.graph.input_regions[1] = InputRegion{{InputRegionArea{}}, 0, 0xFFFF0000u, 0, false, false};
  EXPECT_FALSE(selection_input_topmost(f.runtime, kSelectionOrderKey));
}

TEST(SelectionHighlight, LayerZeroCarriesTheCurrentItemInTheHighlightColour) {
  SelectionFixture f;
  const std::uint64_t id = f.start(f.items(2, 1, 1));
  SelectionWindow& s = f.selection(id);
  // The next redraw is counted from this clock: 1000 + 600 = 1600.
  f.runtime.frame.engine_clock = 1000;
  draw_item_highlight(f.services(), s);
  const std::int32_t layer0 = f.runtime.input.selections.layers.at({kSelectionWindow, 0});
  const BitmapText& text = f.runtime.messages.text_records.at(layer0);
  EXPECT_EQ(text.source_text, "i1");
  EXPECT_EQ(text.colour, (std::array<float, 4>{1.0f, 0.0f, 0.0f, 1.0f}));
  EXPECT_EQ(text.x, 100.0f);
  EXPECT_EQ(text.y, 230.0f);
  EXPECT_EQ(s.next_redraw_ms, 1600u) << "the item-selection interval";
  f.runtime.graph_calls.selection_highlight_styles.style_b = 0;
  // Together with style_b 0, this phase makes the redraw remove the text record instead of keeping
  // one in an invisible colour.
  s.blink_phase = 1;
  draw_item_highlight(f.services(), s);
  EXPECT_FALSE(f.runtime.messages.text_records.contains(layer0)) << "colour 0 shows no text";
  // Without a current item the layers themselves are removed, not just their text.
  s.current = -1;
  draw_item_highlight(f.services(), s);
  EXPECT_TRUE(f.runtime.input.selections.layers.empty());
}

// The highlight is redrawn every interval (600 ms here, every 38th frame at 16 ms) and drawn every frame
// with the current item's text: it keeps what the grid keeps of a huge item, not its 100,000 characters.
TEST(SelectionHighlight, AHugeItemIsHighlightedAsTheGridKeepsIt) {
  SelectionFixture f;
  vm::SelectionRequest request = f.items(2, 1, 0);
  auto& texts = std::get<vm::ItemSelection>(request.form).item_texts;
  // Item 0 is both the huge one and the current one, so the highlight has to draw it.
  texts[0].assign(100'000, 'a');
  SelectionWindow& s = f.selection(f.start(request));
  draw_item_highlight(f.services(), s);
  const std::vector<std::int32_t>& keys = f.runtime.messages.item_record_keys.at(kSelectionWindow);
  const std::string& kept = f.runtime.messages.text_records.at(keys[0]).source_text;
  // Shows that the grid did shorten the text; without this, the equality at the end would also
  // hold for two full copies.
  ASSERT_LT(kept.size(), 100'000u);
  const std::int32_t layer0 = f.runtime.input.selections.layers.at({kSelectionWindow, 0});
  EXPECT_EQ(f.runtime.messages.text_records.at(layer0).source_text, kept);
}

}  // namespace
}  // namespace quillmere::app
