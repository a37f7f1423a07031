/*
 * Starts and draws two kinds of selection inside a text window, icons and text items, and finds
 * which entry lies under the pointer. start_selection_window fills a record through one of two
 * form-specific starters, and only on success takes input scopes, joins the modal list and stores
 * the record under a new id. Later calls work on that record and show its current entry through
 * overlay layers, text records or direct redraws into the window. Layers are keyed by window and
 * number, so a window's layers are cleared as a group. Hit tests work in the window's base
 * coordinates.
 */
#include "quillmere-app/input/src/native_selection.hpp"

#include <algorithm>
#include <limits>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-app/host/src/sjis_fit.hpp"
#include "quillmere-app/host/src/translation.hpp"
#include "quillmere-app/input/src/pointer_owner.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/item_grid.hpp"
#include "quillmere-app/text/src/text_style.hpp"

namespace quillmere::app {
namespace {

// Accepts the sixteen handles 0xB0000000 to 0xB000000F. The cast matters because such a handle is
// negative as a signed value; 0xB0000010 keeps a bit above the low four and is refused.
bool selection_window_handle(std::int32_t handle) {
  return (static_cast<std::uint32_t>(handle) & ~0xFu) == 0xB0000000u;
}

std::int32_t clamp_selection_i32(std::int64_t value) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::uint64_t selection_deadline_ms(std::uint64_t now, std::uint64_t delay) {
  // The test subtracts rather than adds, so it cannot wrap itself. With a delay of 50, a clock 20
  // short of the maximum yields the maximum.
  return now > std::numeric_limits<std::uint64_t>::max() - delay ? std::numeric_limits<std::uint64_t>::max()
                                                                  : now + delay;
}

// The pointer as the hit tests take it: valid flag and position.
PointerState selection_pointer(const RuntimeState& runtime) {
  const std::optional<FramePoint>& pointer = runtime.input.pointer_position;
  return pointer ? PointerState{1, pointer->x, pointer->y} : PointerState{};
}

// The pointer in the window's base coordinates: truncated, the anchoring offset taken off.
std::pair<std::int32_t, std::int32_t> selection_base_point(const std::map<ObjectHandle, WindowObject>& windows,
                                                 std::int32_t window, const PointerState& pointer) {
  // Pointer and anchor are truncated separately before subtracting: 120.7 and 20.9 give 120 - 20 =
  // 100, whereas truncating the difference 99.8 would give 99.
  const auto [ax, ay] = window_anchor_chain(windows, window);
  return {clamp_selection_i32(std::int64_t{saturating_i32(pointer.x)} - saturating_i32(ax)),
          clamp_selection_i32(std::int64_t{saturating_i32(pointer.y)} - saturating_i32(ay))};
}

bool selection_rect_holds(const SelectionRect& rect, std::int32_t x, std::int32_t y) {
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

bool icon_mask_pixel_hits(const IconHitEntry& entry, std::uint32_t x, std::uint32_t y) {
  const std::vector<std::uint8_t>& pixels = *entry.mask_pixels;
  // Four bytes per pixel, row by row: at a mask width of 32, pixel (3, 2) starts at (2 * 32 + 3) *
  // 4 = 268. A pixel beyond the end of the data counts as a miss.
  const std::uint64_t at = (std::uint64_t{y} * entry.mask_width + x) * 4;
  if (at + 4 > pixels.size()) return false;
  const std::uint8_t r = pixels[at], g = pixels[at + 1], b = pixels[at + 2], a = pixels[at + 3];
  // The mode picks the channel that decides: any colour channel for 0 and 1, alpha for 2, red for
  // 3. An unknown mode never hits.
  switch (entry.mask_mode) {
    case 0: case 1: return r != 0 || g != 0 || b != 0;
    case 2: return a != 0;
    case 3: return r != 0;
    default: return false;
  }
}

// The - 1 makes the edges inclusive, as selection_rect_holds expects: a picture 32 wide at x 10
// covers 10 to 41.
SelectionRect icon_image_rect(std::int64_t x, std::int64_t y, const image::RgbaImage& image) {
  return {clamp_selection_i32(x), clamp_selection_i32(y), clamp_selection_i32(x + image.width - 1),
          clamp_selection_i32(y + image.height - 1)};
}

std::string selection_layer_image_name(std::int32_t window, std::uint64_t layer) {
  return fmt::format("runtime:selection:{}:{}", window, layer);
}

void remove_selection_layer_image(RuntimeState& runtime, std::int32_t window, std::uint64_t layer, std::int32_t handle) {
  runtime.graph.image_cache.erase(handle);
  (void)erase_named_image(runtime.graph.images, selection_layer_image_name(window, layer));
}

// Step 10 of a start: asks the host for the item texts that have no translation yet.
void request_item_translations(TranslationState& translation, std::uint64_t id,
                               const std::vector<std::string>& untranslated) {
  if (!translation.enabled || !translation.dynamic) return;
  // One text with a visible letter and no translation is enough to send the whole list. The empty
  // list left by a start that found every translation sends nothing.
  const bool wanted = std::ranges::any_of(untranslated, [&](const std::string& text) {
    return has_visible_letter(text) && !translate_message_text(translation, text);
  });
  if (!wanted) return;
  OptionsRequest request;
  request.selection_key = id;
  request.options = untranslated;
  request.serial = next_translation_serial(translation);
  request.generation = translation.generation;
  translation.options_request = std::move(request);
  (void)build_translation_request(translation);
}

using SelectionStartResult = std::expected<void, std::string>;

// Checks and collects all icons first and draws them in one batch, so a missing picture fails the
// start before anything is drawn. In an icon record, slots 0 and 1 are the position relative to
// the window's valid region, 2 is the picture, 3 the second picture of the plain form, and 15 the
// hit bitmap of the extended form, or -1.
SelectionStartResult start_icon_selection(SelectionServices s, SelectionWindow& record, const vm::IconSelection& icons,
                                 const TextWindowGeometry& window) {
  const std::int32_t origin_x = window.valid_region[0];
  const std::int32_t origin_y = window.valid_region[1];
  const auto item_id = static_cast<std::int32_t>(record.order_key + kSelectionItemKeyOffset);
  std::vector<std::array<std::int32_t, 4>> quads;
  quads.reserve(icons.icons.size());
  for (const std::array<std::int32_t, 16>& icon : icons.icons) {
    const std::optional<image::RgbaImage> picture = s.graph.bitmap_image(s.runtime, icon[2]);
    if (!picture) return std::unexpected(std::string("icon bitmap does not exist"));
    const std::int32_t hit_bitmap = icons.extended && icon[15] != -1 ? icon[15] : icon[2];
    IconHitEntry entry;
    entry.item_id = item_id;
    // Without mask pixels the hit test accepts the whole rectangle; that holds when masks are
    // turned off and when the hit bitmap does not exist.
    if (icons.extra_image_enabled) {
      std::optional<image::RgbaImage> mask = hit_bitmap == icon[2] ? picture : s.graph.bitmap_image(s.runtime, hit_bitmap);
      if (mask) {
        entry.mask_width = mask->width;
        entry.mask_height = mask->height;
        entry.mask_pixels = std::move(mask->pixels);
        const auto format = s.runtime.graph.bitmap_formats.find(hit_bitmap);
        entry.mask_mode = format == s.runtime.graph.bitmap_formats.end() ? 2u : static_cast<std::uint32_t>(format->second);
      }
    }
    // item_rects and icon_hits grow together, so one index means the same icon in both and in the
    // request's icon list.
    entry.rect = icon_image_rect(std::int64_t{icon[0]} + origin_x, std::int64_t{icon[1]} + origin_y, *picture);
    record.item_rects.push_back(entry.rect);
    record.icon_hits.push_back(std::move(entry));
    // In the extended form slot 3 belongs to the first overlay layer and is no second picture, so
    // the picture itself is passed twice.
    quads.push_back({icon[0], icon[1], icon[2], icons.extended ? icon[2] : icon[3]});
  }
  if (!s.graph.draw_icon_batch(s.runtime, window.handle, quads))
    return std::unexpected(std::string("could not draw icon selection"));
  const bool codes = icons.input_table.has_value();
  // Mode 3 takes both scopes and starts open; modes 1 and 2 go on the modal list instead. An input
  // table takes the keyboard scope in whatever mode.
  record.holds_pointer_scope = icons.input_mode == 3;
  record.holds_keyboard_scope = codes || icons.input_mode == 3;
  record.modal = icons.input_mode == 1 || icons.input_mode == 2;
  record.open = icons.input_mode == 3;
  // Reading the codes once drains what was pressed before the selection began.
  if (codes)
    for (const std::int32_t code : *icons.input_table) (void)s.input.input_code_active(s.runtime, code);
  return {};
}

// Checks brackets and font before drawing, so those failures leave the grid undrawn. The
// untranslated list is filled for the caller, which sends it on once the selection has an id.
SelectionStartResult start_item_selection_window(SelectionServices s, SelectionWindow& record, const vm::ItemSelection& items,
                                        std::int32_t window, std::vector<std::string>& untranslated) {
  if (items.overlays) {
    for (const std::int32_t bracket : {(*items.overlays)[0], (*items.overlays)[3]})
      if (bracket != -1 && !s.graph.bitmap_image(s.runtime, bracket))
        return std::unexpected(std::string("selection bracket bitmap does not exist"));
  }
  const auto font = s.runtime.messages.windows.find(window);
  if (font == s.runtime.messages.windows.end() || font->second.font_size < 1)
    return std::unexpected(std::string("Window font is not configured"));
  std::vector<std::string> texts;
  bool missing = false;
  for (const std::vector<std::uint8_t>& bytes : items.item_texts) {
    std::string text = selection_item_text(bytes);
    std::optional<std::string> translated = translate_message_text(s.runtime.translation, text);
    missing = missing || !translated;
    texts.push_back(translated ? std::move(*translated) : text);
    untranslated.push_back(std::move(text));
  }
  // One missing translation keeps the full list of originals, in item order; it is emptied only
  // when all were found.
  if (!missing) untranslated.clear();
  if (!draw_item_selection_grid(s.runtime, s.graph, window, texts, items.column_count, items.layout_mode,
                                items.text_style))
    return std::unexpected(std::string("could not draw selection text"));
  std::vector<SelectionRect> rects = selection_item_rects(s.runtime, s.graph, window);
  record.item_rects.insert(record.item_rects.end(), rects.begin(), rects.end());
  if (items.overlays)
    record.brackets = bitmap_image_pair(s.runtime, s.graph, (*items.overlays)[0], (*items.overlays)[3]);
  // Stored without a range check: draw_item_highlight treats an index outside the item list as no
  // highlight.
  record.current = items.initial_selection;
  record.confirming = items.blink ? 1 : 0;
  record.holds_pointer_scope = 1;
  record.holds_keyboard_scope = 1;
  record.open = 1;
  return {};
}

}  // namespace

std::string selection_item_text(const std::vector<std::uint8_t>& bytes) {
  // The VM reads the string table into engine text already; decoding it again would garble every
  // character beyond ASCII.
  return {bytes.begin(), bytes.end()};
}

std::expected<std::uint64_t, std::string> start_selection_window(SelectionServices s,
                                                                 const vm::SelectionRequest& request) {
  const auto fail = [&](std::string_view message) {
    return std::unexpected(fmt::format("Graph90:{:02X} {}", request.call_number, message));
  };
  RuntimeState& runtime = s.runtime;
  const std::int32_t window = request.window;
  const std::optional<TextWindowGeometry> geometry =
      selection_window_handle(window) ? s.graph.text_window(runtime, window) : std::nullopt;
  if (!geometry) return fail("invalid Window");
  const std::optional<std::uint32_t> order_key = object_order_key(runtime.graph, window);
  if (!order_key) return fail("Window has no native sort key");

  SelectionWindow record;
  record.request = request;
  record.order_key = *order_key;
  record.next_redraw_ms = runtime.frame.engine_clock;
  const PointerState pointer = selection_pointer(runtime);
  record.pointer_valid = pointer.kind;
  record.pointer_x = pointer.x;
  record.pointer_y = pointer.y;
  // Layers left by an earlier selection in this window go before the new one draws. They are gone
  // even when the start then fails.
  clear_selection_layers(runtime, s.graph, window);

  std::vector<std::string> untranslated;
  const SelectionStartResult started =
      std::holds_alternative<vm::IconSelection>(request.form)
          ? start_icon_selection(s, record, std::get<vm::IconSelection>(request.form), *geometry)
          : start_item_selection_window(s, record, std::get<vm::ItemSelection>(request.form), window, untranslated);
  // A failed start returns before any scope is taken, a modal entry is made or an id is used up.
  if (!started) return fail(started.error());

  InputState& input = runtime.input;
  if (record.holds_pointer_scope) acquire_input_scope(input.pointer_scopes, record.order_key);
  if (record.holds_keyboard_scope) acquire_input_scope(input.keyboard_scopes, record.order_key);
  SelectionState& selections = input.selections;
  if (record.modal) {
    // The modal list runs from the greatest order key down, and a new entry goes before its
    // equals. Inserting 20 into 30, 20, 10 gives 30, new 20, old 20, 10.
    const auto before = std::ranges::find_if(selections.modal, [&](const auto& entry) { return entry.first <= record.order_key; });
    selections.modal.insert(before, {record.order_key, window});
  }
  // Wraps to 1, not 0, so 0 is never handed out as an id.
  selections.last_id = selections.last_id == std::numeric_limits<std::uint64_t>::max() ? 1 : selections.last_id + 1;
  const std::uint64_t id = selections.last_id;
  const std::uint32_t order = record.order_key;
  const bool icon = std::holds_alternative<vm::IconSelection>(request.form);
  selections.windows.insert_or_assign(id, std::move(record));
  request_item_translations(runtime.translation, id, untranslated);
  // Reading the bits once drains what was pressed before the selection began.
  (void)s.input.scope_event_bits(runtime, order, order, false);
  if (icon) set_current_icon(s, selections.windows.at(id), -1);
  return id;
}

// The first use of a window and layer pair takes a new handle and registers a sprite node; later
// uses get the same handle until clear_selection_layers drops it. The 0 in try_emplace is only a
// placeholder.
std::int32_t selection_layer_handle(RuntimeState& runtime, std::int32_t window, std::uint64_t layer) {
  const auto [it, inserted] = runtime.input.selections.layers.try_emplace({window, layer}, 0);
  if (inserted) {
    it->second = take_generated_object_handle(runtime.graph);
    (void)ensure_object_node(runtime.graph, it->second, GraphObjectKind::Sprite);
  }
  return it->second;
}

void clear_selection_layers(RuntimeState& runtime, GraphService& graph, std::int32_t window) {
  auto& layers = runtime.input.selections.layers;
  // Keys sort by window first, then by layer, so a window's layers stand together from (window, 0)
  // on.
  auto it = layers.lower_bound({window, 0});
  while (it != layers.end() && it->first.first == window) {
    // Key and handle are copied out, since the erase destroys the entry they came from. Both image
    // and text are removed, as layer 0 carries text for items but a picture for icons.
    const auto [key, handle] = *it;
    it = layers.erase(it);
    remove_selection_layer_image(runtime, window, key.second, handle);
    (void)remove_bitmap_text_record(runtime, graph, handle);
  }
}

void put_selection_layer_image(RuntimeState& runtime, std::int32_t window, std::uint64_t layer, image::RgbaImage image,
                               std::int32_t x, std::int32_t y) {
  const std::int32_t handle = selection_layer_handle(runtime, window, layer);
  std::string name = selection_layer_image_name(window, layer);
  ObjectImageCacheEntry entry;
  entry.image_key = name;
  entry.hit_handle = handle;
  entry.window_binding = window;
  entry.x = static_cast<float>(x);
  entry.y = static_cast<float>(y);
  entry.width = static_cast<float>(image.width);
  entry.height = static_cast<float>(image.height);
  entry.priority = kSelectionLayerDepth + static_cast<std::int32_t>(std::min<std::uint64_t>(layer, 1000));
  entry.visible = 1;
  (void)put_named_image(runtime.graph.images, std::move(name), std::move(image));
  runtime.graph.image_cache.insert_or_assign(handle, std::move(entry));
}

// Shows the current item by laying a coloured copy of its text over the grid and putting brackets
// beside it, then sets the time of the next redraw. An icon selection is left alone, its deadline
// included.
void draw_item_highlight(SelectionServices s, SelectionWindow& selection) {
  RuntimeState& runtime = s.runtime;
  const std::int32_t window = selection.request.window;
  const auto* items = std::get_if<vm::ItemSelection>(&selection.request.form);
  if (items == nullptr) return;
  const auto index = static_cast<std::size_t>(selection.current);
  if (selection.current < 0 || index >= selection.item_rects.size()) {
    clear_selection_layers(runtime, s.graph, window);
  } else {
    const SelectionRect rect = selection.item_rects[index];
    const SelectionHighlightStyles& styles = runtime.graph_calls.selection_highlight_styles;
    // Phase 0 uses style_a, any other phase style_b. A colour of 0 means no text overlay, so one
    // zero style makes the overlay blink on and off.
    const auto colour = static_cast<std::uint32_t>(selection.blink_phase == 0 ? styles.style_a : styles.style_b);
    // Taken even for colour 0, since the handle is needed to erase the text shown in the previous
    // phase.
    const std::int32_t layer0 = selection_layer_handle(runtime, window, 0);
    if (colour != 0) {
      const TextState style = resolve_message_text_style(runtime, s.graph, kWindowTargetKind, window);
      const std::optional<TextWindowGeometry> geometry = s.graph.text_window(runtime, window);
      BitmapText text;
      if (index < items->item_texts.size())
        text.source_text = item_text_window_shows(runtime, s.graph, window, selection_item_text(items->item_texts[index]));
      text.target = window;
      text.colour = {static_cast<float>((colour >> 16) & 0xFF) / 255.0f,
                     static_cast<float>((colour >> 8) & 0xFF) / 255.0f, static_cast<float>(colour & 0xFF) / 255.0f,
                     1.0f};
      text.x = static_cast<float>(rect.left);
      text.y = static_cast<float>(rect.top);
      text.font_size = style.font_size;
      text.line_height = style.font_size;
      text.depth = geometry ? geometry->depth : 3001;
      text.shown = 1;
      runtime.messages.text_records.insert_or_assign(layer0, std::move(text));
    } else {
      runtime.messages.text_records.erase(layer0);
    }
    const auto& overlay = items->overlays;
    // Slots 0 to 2 are the first bracket's bitmap and its offset from the item's top left; 3 to 5
    // are the second's, measured from just past the right edge. With right at 99 and an offset of
    // 4, the second starts at 99 + 1 + 4 = 104. It is drawn only when slot 0 names a bitmap too.
    if (overlay && (*overlay)[0] != -1 && selection.brackets) {
      if (selection.brackets->first)
        put_selection_layer_image(runtime, window, 1, *selection.brackets->first,
                                  clamp_selection_i32(std::int64_t{rect.left} + (*overlay)[1]),
                                  clamp_selection_i32(std::int64_t{rect.top} + (*overlay)[2]));
      if ((*overlay)[3] != -1 && selection.brackets->second)
        put_selection_layer_image(runtime, window, 2, *selection.brackets->second,
                                  clamp_selection_i32(std::int64_t{rect.right} + 1 + (*overlay)[4]),
                                  clamp_selection_i32(std::int64_t{rect.top} + (*overlay)[5]));
    }
  }
  // Used as a delay in milliseconds, whatever its name says. The unsigned cast turns -1 into
  // 4294967295, a wait of more than 49 days.
  const auto interval = static_cast<std::uint32_t>(runtime.graph_calls.selection_input_mask);
  selection.next_redraw_ms = selection_deadline_ms(runtime.frame.engine_clock, items->blink ? 50 : interval);
  runtime.input.selections.interaction_state = 0;
}

// Makes the icon at index current; -1 or another index outside the list means none. The extended
// form rebuilds its overlay layers, while the plain form repaints the old and the new icon
// straight into the window.
void set_current_icon(SelectionServices s, SelectionWindow& selection, std::int32_t index) {
  RuntimeState& runtime = s.runtime;
  const std::int32_t window = selection.request.window;
  const auto* icons = std::get_if<vm::IconSelection>(&selection.request.form);
  if (icons == nullptr) return;
  const std::optional<TextWindowGeometry> geometry = s.graph.text_window(runtime, window);
  const std::int64_t origin_x = geometry ? geometry->valid_region[0] : 0;
  const std::int64_t origin_y = geometry ? geometry->valid_region[1] : 0;
  const auto record_at = [&](std::int32_t i) -> const std::array<std::int32_t, 16>* {
    return i >= 0 && static_cast<std::size_t>(i) < icons->icons.size() ? &icons->icons[static_cast<std::size_t>(i)]
                                                                          : nullptr;
  };
  if (icons->extended) {
    clear_selection_layers(runtime, s.graph, window);
    // Layers 0 to 3 only: a record holds four (x, y, bitmap) triples before its hit bitmap.
    if (const auto* record = record_at(index)) {
      for (std::size_t layer = 0; layer < 4; ++layer) {
        // Layer 0 reads x, y and bitmap from slots 3 to 5 and layer 3 from 12 to 14, which leaves
        // 15 for the hit bitmap. A triple without a bitmap only leaves out its own layer.
        const std::int32_t bitmap = (*record)[5 + 3 * layer];
        std::optional<image::RgbaImage> picture = s.graph.bitmap_image(runtime, bitmap);
        if (!picture) continue;
        put_selection_layer_image(runtime, window, layer, std::move(*picture),
                                  clamp_selection_i32((*record)[3 + 3 * layer] + origin_x),
                                  clamp_selection_i32((*record)[4 + 3 * layer] + origin_y));
      }
    }
  } else {
    // The current icon is drawn with its two bitmaps in swapped order.
    const auto redraw = [&](const std::array<std::int32_t, 16>& record, bool current) {
      if (!s.graph.bitmap_image(runtime, record[3])) return;
      const std::int32_t x = clamp_selection_i32(record[0] + origin_x);
      const std::int32_t y = clamp_selection_i32(record[1] + origin_y);
      const std::int32_t under = current ? record[2] : record[3];
      const std::int32_t over = current ? record[3] : record[2];
      (void)s.graph.blit_bitmap(runtime, window, under, x, y, 64, 1);
      (void)s.graph.blit_bitmap(runtime, window, over, x, y, 0, 0);
    };
    // The old icon is restored first, while selection.current still names it. When old and new are
    // the same, the second redraw wins and the icon stays marked.
    if (const auto* previous = record_at(selection.current)) redraw(*previous, false);
    if (const auto* next = record_at(index)) redraw(*next, true);
  }
  selection.current = index;
  runtime.input.selections.interaction_state = 0;
}

std::int32_t item_under_pointer(const RuntimeState& runtime, const SelectionWindow& selection) {
  const PointerState pointer = selection_pointer(runtime);
  // Without focus or a valid pointer nothing is under it. Otherwise the first rectangle in item
  // order wins where two overlap.
  if (selection.focused == 0 || pointer.kind != 1) return -1;
  const auto [x, y] = selection_base_point(runtime.graph.windows, selection.request.window, pointer);
  for (std::size_t i = 0; i < selection.item_rects.size(); ++i)
    if (selection_rect_holds(selection.item_rects[i], x, y)) return static_cast<std::int32_t>(i);
  return -1;
}

// Tests the rectangle first and then the mask, if there is one; the hit carries the position
// inside the icon. With left at 10, x 25 gives a local x of 15, which is also the mask column, as
// masks are not scaled. Points beyond a smaller mask miss.
IconHit icon_hit_test(const std::map<ObjectHandle, WindowObject>& windows, std::int32_t window,
                      const IconHitEntry& entry, const PointerState& pointer) {
  if (pointer.kind != 1) return {};
  const auto [x, y] = selection_base_point(windows, window, pointer);
  if (!selection_rect_holds(entry.rect, x, y)) return {};
  const std::int64_t local_x = std::int64_t{x} - entry.rect.left;
  const std::int64_t local_y = std::int64_t{y} - entry.rect.top;
  const IconHit hit{true, clamp_selection_i32(local_x), clamp_selection_i32(local_y)};
  if (!entry.mask_pixels) return hit;
  if (local_x >= entry.mask_width || local_y >= entry.mask_height) return {};
  return icon_mask_pixel_hits(entry, static_cast<std::uint32_t>(local_x), static_cast<std::uint32_t>(local_y)) ? hit
                                                                                                         : IconHit{};
}

// The first hit in list order wins and its local position is saved on the selection. A miss leaves
// hit_x and hit_y at their earlier values.
std::int32_t icon_under_pointer(const RuntimeState& runtime, SelectionWindow& selection) {
  if (selection.focused == 0 || selection.icon_hits.empty()) return -1;
  const PointerState pointer = selection_pointer(runtime);
  for (std::size_t i = 0; i < selection.icon_hits.size(); ++i) {
    const IconHit hit = icon_hit_test(runtime.graph.windows, selection.request.window, selection.icon_hits[i], pointer);
    if (!hit.hit) continue;
    selection.hit_x = hit.x;
    selection.hit_y = hit.y;
    return static_cast<std::int32_t>(i);
  }
  return -1;
}

// Reports each icon of an eligible window, hit or not, with a flag telling them apart. Unlike
// icon_under_pointer it does not ask for focus.
std::vector<KeyedHit> selection_hits_at_pointer(const RuntimeState& runtime, const PointerState& pointer) {
  std::vector<KeyedHit> hits;
  if (pointer.kind != 1 || !pointer_on_logical_screen(runtime, FramePoint{pointer.x, pointer.y})) return hits;
  for (const auto& [id, selection] : runtime.input.selections.windows) {
    if (!object_hit_eligible(runtime.graph, selection.request.window)) continue;
    for (const IconHitEntry& entry : selection.icon_hits)
      hits.push_back({static_cast<std::uint32_t>(entry.item_id),
                      icon_hit_test(runtime.graph.windows, selection.request.window, entry, pointer).hit});
  }
  return hits;
}

// Only strictly greater keys block, so a selection does not block itself and equal keys count as
// topmost together. Selections that are not open are passed over, as are regions without an
// enabled area.
bool selection_input_topmost(const RuntimeState& runtime, std::uint32_t order_key) {
  for (const auto& [id, selection] : runtime.input.selections.windows)
    if (selection.open != 0 && selection.order_key > order_key) return false;
  for (const auto& [processor, region] : runtime.graph.input_regions) {
    const bool enabled = std::ranges::any_of(region.areas, [](const InputRegionArea& area) { return !area.disabled; });
    if (enabled && region.scope_key > order_key) return false;
  }
  return true;
}

// -1 leaves its side empty without a lookup, so whoever draws the pair has to test each side, as
// draw_item_highlight does.
BracketImages bitmap_image_pair(RuntimeState& runtime, GraphService& graph, std::int32_t first, std::int32_t second) {
  BracketImages images;
  if (first != -1) images.first = graph.bitmap_image(runtime, first);
  if (second != -1) images.second = graph.bitmap_image(runtime, second);
  return images;
}

}  // namespace quillmere::app
