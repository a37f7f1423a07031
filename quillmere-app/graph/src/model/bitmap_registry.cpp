/*
 * Maps bitmap numbers to pictures: a slot gives a number the key of a picture in the named-image
 * store, while separate records keep its size, format and window placement. Readers first plan
 * where a picture comes from (stored, the rendered scene or a blank) and then lend, copy or make
 * it. Writers either swap pixels under the key a slot already has, or write a new slot with a
 * fresh revision, which makes bitmap references taken earlier out of date. Replacing a number
 * outright first detaches what depends on it, then drops its old slot and picture, and installs
 * the new ones last. Size and budget checks come before the first change in the calls that can
 * refuse.
 */
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

namespace {

// The one process-wide value of the registry: slot revisions stay unique across the runtimes of a process.
std::atomic<std::uint64_t> g_slot_revision{1};

// -v for a copy offset; -INT32_MIN lies as far outside every picture as INT32_MAX does.
std::int32_t negated(std::int32_t v) {
  // Negating the smallest 32-bit value overflows, which is undefined in C++, so that one value is
  // mapped to the largest instead.
  return v == std::numeric_limits<std::int32_t>::min() ? std::numeric_limits<std::int32_t>::max() : -v;
}

// Takes a new revision even when the key is the same as before, so a reference recorded against
// the earlier slot no longer matches in `bitmap_reference_current`.
void write_slot(GraphState& graph, BitmapNumber number, std::string key) {
  graph.bitmap_slots.insert_or_assign(number, BitmapSlot{std::move(key), next_slot_revision()});
}

// Size and format are written as a pair, so a new picture never keeps the format entry of the one
// it replaced.
void record_size_and_format(GraphState& graph, BitmapNumber number, std::uint32_t width, std::uint32_t height,
                            std::int32_t format) {
  graph.bitmap_sizes.insert_or_assign(number, BitmapSize{width, height});
  graph.bitmap_formats.insert_or_assign(number, format);
}

// Every step of `reset_bitmap_slot`, with the picture that becomes the number's (already size-checked).
void install_new_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number,
                        image::RgbaImage picture, std::int32_t format) {
  // The caller must have finished reading the number's old picture, because it is erased below;
  // `picture` comes by value and so may have been cut from that old one.
  GraphState& graph = runtime.graph;
  release_items_using_bitmap(runtime, neighbours, number);
  // The text caches, style and source text of the number.
  neighbours.messages->forget_bitmap(runtime, number);
  // Has to run while the number's old window record still exists: its position is the origin that
  // freed records and cached images are moved by. The fresh record inserted further down would
  // lose it.
  unbind_bitmap_from_objects(runtime, neighbours, number);
  neighbours.effects->forget_bitmap(runtime, number);
  neighbours.sound->forget_bitmap(runtime, number);
  graph.bitmap_slots.erase(number);
  remove_bitmap_aux_record(graph, number);
  std::string key = runtime_bitmap_key(number);
  erase_named_image(graph.images, key);
  // Read before the picture is moved into the store, since the size is needed for the records and
  // must not be taken from a moved-from image.
  const std::uint32_t width = picture.width;
  const std::uint32_t height = picture.height;
  record_size_and_format(graph, number, width, height, format);
  graph.windows.insert_or_assign(number, new_window_record(number, width, height, false));
  put_named_image(graph.images, key, std::move(picture));
  // The key is given away here, so this stays after the last use of `key`.
  write_slot(graph, number, std::move(key));
}

}  // namespace

// Turns a float side into a whole one of at least 1. NaN, negatives and fractions below 1 give 1,
// 2.9 is cut to 2, and 2^32 or more gives the largest 32-bit value. The tests come first because
// converting a float outside the target's range is undefined.
std::uint32_t record_side(float side) {
  if (std::isnan(side) || side < 1.0f) return 1;
  if (side >= 4294967296.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(side);
}

// Relaxed order is enough because callers need only distinct values, which the atomic add gives by
// itself. Counting starts at 1, so the first slot does not get revision 0.
std::uint64_t next_slot_revision() { return g_slot_revision.fetch_add(1, std::memory_order_relaxed); }

// Number 12 gives "runtime:bitmap:12". Whether a number owns its picture is decided by comparing
// its slot's key with this text, so the form must stay the same in every use.
std::string runtime_bitmap_key(BitmapNumber number) { return fmt::format("runtime:bitmap:{}", number); }

// A separate key family from the runtime one, so a movie frame for number 12 does not overwrite
// the picture under that number's runtime key.
std::string movie_bitmap_key(BitmapNumber number) { return fmt::format("runtime:movie:{}", number); }

// Takes signed 64-bit sides so that negative script values arrive intact and are refused. The side
// test short-circuits the area test, so a negative never reaches the unsigned casts. A zero side
// passes; callers that mind must test for it themselves.
std::expected<void, std::string> check_bitmap_size(std::int64_t width, std::int64_t height) {
  const bool sides = width >= 0 && height >= 0 && width <= kMaxBitmapSide && height <= kMaxBitmapSide;
  if (sides && static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) <= kMaxBitmapPixels) return {};
  return std::unexpected(fmt::format("bitmap size {}x{} exceeds the engine limit", width, height));
}

// Formats 4 and 6 carry a map with one cell per pixel besides the picture; 0 means the format
// needs no map memory.
std::uint64_t effect_map_cell_bytes(std::int32_t format) {
  if (format == 4) return sizeof(DisplacementCell);
  if (format == 6) return sizeof(VectorMapCell);
  return 0;
}

// Asks whether the budget can hold the number's new picture, plus its map for formats 4 and 6, and
// changes nothing. With cells of 8 bytes, for example, 100x50 would ask for 100 * 50 * (4 + 8) =
// 60000 bytes.
std::expected<void, std::string> admit_bitmap(const GraphState& graph, BitmapNumber number, std::uint64_t width,
                                              std::uint64_t height, std::int32_t format) {
  const std::string what = fmt::format("bitmap {}", number);
  const std::uint64_t cell_bytes = effect_map_cell_bytes(format);
  if (cell_bytes == 0) return admit_named_image(graph.images, runtime_bitmap_key(number), width, height, what);
  // The pixels and the cells as one picture of 4 + cell bytes a pixel, rounded up to whole pixels.
  std::uint64_t released = 0;
  // Bytes the number holds now, in either kind of map and in the picture under its own key, are
  // counted as released, because the new bitmap takes their place. Without this, replacing a large
  // bitmap by one of equal size could be refused.
  if (const auto map = graph.vector_maps.find(number); map != graph.vector_maps.end()) released += map->second.charge.bytes();
  if (const auto map = graph.displacement_maps.find(number); map != graph.displacement_maps.end())
    released += map->second.charge.bytes();
  if (const auto picture = graph.images.images.find(runtime_bitmap_key(number)); picture != graph.images.images.end())
    released += picture->second.pixels.size();
  // Guards the product below against 64-bit wrap by keeping width * height * 16 in range, which
  // covers cells of up to 12 bytes. A larger cell type would need a larger divisor here. The zero
  // test avoids dividing by a zero width.
  if (width != 0 && height > std::numeric_limits<std::uint64_t>::max() / 16 / width)
    return std::unexpected(fmt::format("{} of {}x{} pixels is too large", what, width, height));
  auto fits = graph.images.budget.admit(width * height * (4 + cell_bytes), what, released);
  if (!fits) return std::unexpected(std::move(fits.error().message));
  return {};
}

// A number without a format entry counts as having the default format, so this cannot tell an
// unknown number from a default one; `bitmap_info_valid` answers that.
std::int32_t bitmap_format_code(const GraphState& graph, BitmapNumber number) {
  const auto it = graph.bitmap_formats.find(number);
  return it == graph.bitmap_formats.end() ? kDefaultBitmapFormat : it->second;
}

std::optional<std::string> bitmap_resource_key(const GraphState& graph, BitmapNumber number) {
  const auto it = graph.bitmap_slots.find(number);
  if (it == graph.bitmap_slots.end()) return std::nullopt;
  return it->second.key;
}

// A number's own slot wins over an alias, and an alias is followed for one step only. The result
// may still have no slot.
BitmapNumber bitmap_slot_number(const GraphState& graph, BitmapNumber number) {
  if (graph.bitmap_slots.contains(number)) return number;
  const auto alias = graph.bitmap_aliases.find(number);
  return alias == graph.bitmap_aliases.end() ? number : alias->second;
}

// Needs both the slot and the picture under its key; a slot whose key has no picture gives none,
// like a missing slot. The rectangle is always the whole picture, from (0, 0).
std::optional<BitmapImageEntry> bitmap_image_entry(const GraphState& graph, BitmapNumber number) {
  const auto slot = graph.bitmap_slots.find(number);
  if (slot == graph.bitmap_slots.end()) return std::nullopt;
  const auto picture = graph.images.images.find(slot->second.key);
  if (picture == graph.images.images.end()) return std::nullopt;
  return BitmapImageEntry{slot->second.key, 0, 0, static_cast<float>(picture->second.width),
                          static_cast<float>(picture->second.height)};
}

std::optional<BitmapSize> bitmap_size(const GraphState& graph, BitmapNumber number) {
  const auto it = graph.bitmap_sizes.find(number);
  if (it == graph.bitmap_sizes.end()) return std::nullopt;
  return it->second;
}

// Any one trace makes a number known, even without pixels: a recorded size, a window record, a
// stored picture, or being the current bitmap. An unset current bitmap equals no number.
bool bitmap_info_valid(const GraphState& graph, BitmapNumber number) {
  return graph.bitmap_sizes.contains(number) || graph.windows.contains(number) ||
         bitmap_image_entry(graph, number).has_value() || graph.current_bitmap == number;
}

namespace {

// Where `bitmap_image` takes the number's picture from, and the picture's size.
enum class PictureSource : std::uint8_t { None, Stored, Scene, Blank };
// `stored` points into the image store and is set for the Stored source only. Use the plan before
// anything changes the store, or the pointer may dangle.
struct PicturePlan {
  PictureSource source = PictureSource::None;
  const image::RgbaImage* stored = nullptr;
  BitmapSize size;
};

// Decides without rendering or allocating, so size queries and budget checks can run first. The
// order matters: stored pixels win, then the scene, then a blank of the known size. A slot whose
// picture is gone falls through to the later cases.
PicturePlan plan_bitmap_image(const RuntimeState& runtime, BitmapNumber number) {
  const GraphState& graph = runtime.graph;
  // The entry's source rectangle is always the whole stored picture, so its cut-out is a plain copy.
  if (const auto slot = graph.bitmap_slots.find(number); slot != graph.bitmap_slots.end()) {
    if (const auto picture = graph.images.images.find(slot->second.key); picture != graph.images.images.end())
      return {PictureSource::Stored, &picture->second, {picture->second.width, picture->second.height}};
  }

  const std::optional<BitmapSize> recorded = bitmap_size(graph, number);
  // With a current bitmap set, only that number stands for the scene. With none set, any number
  // recorded at exactly the screen size does: on a 1280x720 screen, a pictureless bitmap recorded
  // as 1280x720 shows the scene, one of 1280x719 is blank.
  const bool screen = graph.current_bitmap ? *graph.current_bitmap == number
                                           : recorded && *recorded == runtime.display.screen_size();
  if (screen) return {PictureSource::Scene, nullptr, runtime.display.screen_size()};

  BitmapSize size;
  if (recorded) {
    size = *recorded;
  } else if (const auto record = graph.windows.find(number); record != graph.windows.end()) {
    size = {record_side(record->second.width), record_side(record->second.height)};
  } else {
    return {};
  }
  // `record_side` gives at least 1, so a zero side can come only from a recorded size. Window
  // sides may be huge, hence the limit check before a blank is planned.
  if (size.width == 0 || size.height == 0 || !check_bitmap_size(size.width, size.height)) return {};
  return {PictureSource::Blank, nullptr, size};
}

// Carries out a plan made just before. The stored case returns a full copy, so the caller may
// change the result without touching the store.
std::optional<image::RgbaImage> make_planned_image(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                   const PicturePlan& plan) {
  switch (plan.source) {
    case PictureSource::Stored: return *plan.stored;
    case PictureSource::Scene: return neighbours.raster->render_scene_cpu(runtime, std::nullopt, true);
    case PictureSource::Blank: return image::make_rgba_image(plan.size.width, plan.size.height);
    case PictureSource::None: break;
  }
  return std::nullopt;
}

// Charges the planned size before any pixels exist, so a refusal costs neither a render nor an
// allocation.
std::expected<image::ImageCharge, std::string> admit_planned_image(const RuntimeState& runtime, BitmapNumber number,
                                                                  const PicturePlan& plan) {
  return admit_working_pixels(runtime.graph.images, plan.size.width, plan.size.height,
                              fmt::format("a working copy of bitmap {}", number));
}

}  // namespace

// Copies or makes the picture without asking the budget. `view_bitmap_image` and
// `copy_bitmap_image` take the same plan but charge the working pixels they make.
std::optional<image::RgbaImage> bitmap_image(RuntimeState& runtime, GraphNeighbours& neighbours,
                                             BitmapNumber number) {
  return make_planned_image(runtime, neighbours, plan_bitmap_image(runtime, number));
}

// Uses the same plan as `bitmap_image`, so both agree on the source and its size, but no pixels
// are copied or rendered.
std::optional<BitmapSize> bitmap_image_size(const RuntimeState& runtime, BitmapNumber number) {
  const PicturePlan plan = plan_bitmap_image(runtime, number);
  if (plan.source == PictureSource::None) return std::nullopt;
  return plan.size;
}

// Has three outcomes: an error when the budget refuses, an empty optional when the number has no
// picture, else a view. A stored picture is lent by pointer, uncopied and uncharged, so the view
// must not outlive a change to the store. A scene or blank is made, and its charge travels in the
// view.
std::expected<std::optional<BitmapView>, std::string> view_bitmap_image(RuntimeState& runtime,
                                                                       GraphNeighbours& neighbours,
                                                                       BitmapNumber number) {
  const PicturePlan plan = plan_bitmap_image(runtime, number);
  if (plan.source == PictureSource::None) return std::nullopt;
  BitmapView view;
  if (plan.source == PictureSource::Stored) {
    view.stored = plan.stored;
    return view;
  }
  auto charge = admit_planned_image(runtime, number, plan);
  if (!charge) return std::unexpected(std::move(charge.error()));
  view.charge = std::move(*charge);
  view.made = make_planned_image(runtime, neighbours, plan);
  if (!view.made) return std::nullopt;
  return view;
}

// Unlike the view, this charges a stored picture too, because the caller gets its own copy.
// `charge` is left as it was when there is no picture or the budget refuses.
std::expected<std::optional<image::RgbaImage>, std::string> copy_bitmap_image(RuntimeState& runtime,
                                                                             GraphNeighbours& neighbours,
                                                                             BitmapNumber number,
                                                                             image::ImageCharge& charge) {
  const PicturePlan plan = plan_bitmap_image(runtime, number);
  if (plan.source == PictureSource::None) return std::nullopt;
  auto admitted = admit_planned_image(runtime, number, plan);
  if (!admitted) return std::unexpected(std::move(admitted.error()));
  charge = std::move(*admitted);
  return make_planned_image(runtime, neighbours, plan);
}

// Both checks come before the install, so a refusal leaves the old bitmap whole. The content
// generation moves only once the new picture is in place.
std::expected<void, std::string> reset_bitmap_slot(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                   BitmapNumber number, std::uint32_t width, std::uint32_t height,
                                                   std::int32_t format) {
  if (auto size = check_bitmap_size(width, height); !size) return size;
  if (auto fits = admit_bitmap(runtime.graph, number, width, height, format); !fits) return fits;
  install_new_bitmap(runtime, neighbours, number, image::make_rgba_image(width, height), format);
  ++runtime.graph.bitmap_content_generation;
  return {};
}

namespace {

// What registering makes of a number once its own key holds the new picture: a new slot on that key, the
// picture's size and the format, and a fresh bitmap record.
void finish_registration(GraphState& graph, BitmapNumber number, std::string key, std::uint32_t width,
                         std::uint32_t height, std::int32_t format) {
  // The window record is replaced whole, so an earlier position or anchor is lost. Objects and
  // texts tied to the number are not detached here, unlike in `install_new_bitmap`.
  write_slot(graph, number, std::move(key));
  record_size_and_format(graph, number, width, height, format);
  graph.windows.insert_or_assign(number, new_window_record(number, width, height, false));
}

}  // namespace

void register_runtime_bitmap(GraphState& graph, BitmapNumber number, image::RgbaImage image, std::int32_t format) {
  std::string key = runtime_bitmap_key(number);
  const std::uint32_t width = image.width;
  const std::uint32_t height = image.height;
  put_named_image(graph.images, key, std::move(image));
  finish_registration(graph, number, std::move(key), width, height, format);
}

// Null unless the slot is on the number's own runtime key and that key has a picture. A number
// showing a movie frame therefore gives null, and a caller cannot mistake that picture for one it
// may work on in place.
image::RgbaImage* own_runtime_bitmap_picture(GraphState& graph, BitmapNumber number) {
  const auto slot = graph.bitmap_slots.find(number);
  if (slot == graph.bitmap_slots.end() || slot->second.key != runtime_bitmap_key(number)) return nullptr;
  const auto picture = graph.images.images.find(slot->second.key);
  return picture == graph.images.images.end() ? nullptr : &picture->second;
}

// For a caller that has already changed the pixels through `own_runtime_bitmap_picture`. The
// outcome matches `register_runtime_bitmap`, with a new slot revision, size, format and window
// record, but no second picture is needed. Does nothing when the number does not own its picture.
void register_runtime_bitmap_in_place(GraphState& graph, BitmapNumber number, std::int32_t format) {
  const image::RgbaImage* picture = own_runtime_bitmap_picture(graph, number);
  if (picture == nullptr) return;
  const std::uint32_t width = picture->width;
  const std::uint32_t height = picture->height;
  std::string key = runtime_bitmap_key(number);
  // The rewrite moves the key's name revision and counts the bytes, as the put of a new picture would.
  (void)rewrite_named_image(graph.images, key, width, height);
  finish_registration(graph, number, std::move(key), width, height, format);
}

void register_bitmap_image(GraphState& graph, image::RgbaImage frame, BitmapNumber number) {
  const BitmapSize size{frame.width, frame.height};
  // A frame of the recorded size only replaces the pixels under the slot's present key. Slot
  // revision, format and window record stay, so references to the number remain current from one
  // frame to the next.
  if (graph.bitmap_slots.contains(number) && bitmap_size(graph, number) == size) {
    store_bitmap_image(graph, number, std::move(frame));
    return;
  }
  std::string key = movie_bitmap_key(number);
  put_named_image(graph.images, key, std::move(frame));
  write_slot(graph, number, std::move(key));
  record_size_and_format(graph, number, size.width, size.height, kDefaultBitmapFormat);
  // An existing window record keeps its position; only its size, view size and link are brought up
  // to date below. A missing one is created complete.
  auto [record, inserted] =
      graph.windows.try_emplace(number, new_window_record(number, size.width, size.height, false));
  if (inserted) return;
  WindowObject& window = record->second;
  window.width = window.view_width = static_cast<float>(size.width);
  window.height = window.view_height = static_cast<float>(size.height);
  window.bitmap_link = number;
}

// Gives the picture under whatever key the slot has, movie keys included, where
// `own_runtime_bitmap_picture` accepts the runtime key alone.
image::RgbaImage* stored_bitmap_picture(GraphState& graph, BitmapNumber number) {
  const auto slot = graph.bitmap_slots.find(number);
  if (slot == graph.bitmap_slots.end()) return nullptr;
  const auto picture = graph.images.images.find(slot->second.key);
  return picture == graph.images.images.end() ? nullptr : &picture->second;
}

// Call after writing through the pointer from `stored_bitmap_picture`. The slot's own revision
// does not move, so references stay current. A non-null picture proves that the slot exists, which
// is why `at` below cannot throw.
void note_stored_bitmap_changed(GraphState& graph, BitmapNumber number) {
  const image::RgbaImage* picture = stored_bitmap_picture(graph, number);
  if (picture == nullptr) return;
  // A picture changed where it lies is a rewrite of its key: a new revision, its bytes counted as work.
  (void)rewrite_named_image(graph.images, graph.bitmap_slots.at(number).key, picture->width, picture->height);
}

// Hands out the stored bytes for the caller to overwrite. The span is empty when there is no slot
// or when the recorded size is absent or differs from `size`, so test it before writing.
std::span<std::uint8_t> rewrite_bitmap_image(GraphState& graph, BitmapNumber number, BitmapSize size) {
  const auto slot = graph.bitmap_slots.find(number);
  if (slot == graph.bitmap_slots.end() || bitmap_size(graph, number) != size) return {};
  return rewrite_named_image(graph.images, slot->second.key, size.width, size.height);
}

// With a slot, only the picture under its key changes; recorded size, format and window record
// stay as they are. Without one, a negative number is refused and any other is registered with the
// format already recorded for it, or the default.
bool store_bitmap_image(GraphState& graph, BitmapNumber number, image::RgbaImage image) {
  if (const auto slot = graph.bitmap_slots.find(number); slot != graph.bitmap_slots.end()) {
    put_named_image(graph.images, slot->second.key, std::move(image));
    return true;
  }
  if (number < 0) return false;
  register_runtime_bitmap(graph, number, std::move(image), bitmap_format_code(graph, number));
  return true;
}

// Makes the destination a width x height cut of the source at (x, y), in the source's format.
// Script mistakes come back as slot codes, size and budget refusals as error text. The tests run
// in a fixed order: a zero size with a bad destination reports the zero size.
std::expected<std::int32_t, std::string> create_bitmap_slot(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                             BitmapNumber destination, BitmapNumber source,
                                                             std::int32_t x, std::int32_t y, std::int32_t width,
                                                             std::int32_t height) {
  GraphState& graph = runtime.graph;
  if (!bitmap_info_valid(graph, source)) return kSlotSourceMissing;
  const std::int32_t format = bitmap_format_code(graph, source);
  if (width == 0 || height == 0) return kSlotZeroSize;
  // The unsigned cast lets one comparison refuse both ends: -1 becomes 0xFFFFFFFF, far above
  // 0x3FFF (16383), the highest number accepted.
  if (width < 0 || height < 0 || static_cast<std::uint32_t>(destination) > 0x3FFF) return kSlotInvalidDestination;
  if (auto size = check_bitmap_size(width, height); !size) return std::unexpected(std::move(size.error()));
  if (auto fits = admit_bitmap(graph, destination, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                               format);
      !fits)
    return std::unexpected(std::move(fits.error()));
  // Fetched before the install, which erases the destination's old picture; the source may be that
  // same number.
  const std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, source);
  if (!picture) return kSlotSourceMissing;

  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(height);
  // Source and copy share the format, so the copy is the pixels as they are, for every format code
  // (the format-aware copy would leave a region of a map-carrying bitmap blank).
  image::RgbaImage region = image::make_rgba_image(w, h);
  // The offsets are negated because the source is placed relative to the region: with x = 10 it is
  // laid at -10, so its column 10 lands on column 0. Parts of the region beyond the source stay
  // blank.
  copy_bitmap_pixels(region, *picture, negated(x), negated(y));
  install_new_bitmap(runtime, neighbours, destination, std::move(region), format);
  // The map is created after the install, which tells the effects to forget the destination, and
  // then filled from the source's map at the same negated offsets as the pixels.
  if (format == 6 || format == 4) {
    if (format == 6)
      neighbours.effects->create_vector_map(runtime, destination, w, h);
    else
      neighbours.effects->create_distance_map(runtime, destination, w, h);
    neighbours.effects->copy_vector_map_block(runtime, destination, source, negated(x), negated(y));
  }
  // Also has to follow the install, since that makes the messages forget the destination's text.
  neighbours.messages->transfer_bitmap_text(runtime, source, destination, x, y, width, height);
  ++runtime.graph.bitmap_content_generation;
  return kSlotCreated;
}

// Returns 0 when the two may be used together, 1 when `a` is unknown, 2 when `b` is, and 3 when
// the formats differ. `a` is tested first, so two unknown numbers give 1. Formats 1 and 2 count as
// compatible in either order.
std::int32_t bitmap_formats_compatible(const GraphState& graph, BitmapNumber a, BitmapNumber b) {
  if (!bitmap_info_valid(graph, a)) return 1;
  if (!bitmap_info_valid(graph, b)) return 2;
  const std::int32_t fa = bitmap_format_code(graph, a);
  const std::int32_t fb = bitmap_format_code(graph, b);
  const bool screen_pair = (fa == 1 && fb == 2) || (fa == 2 && fb == 1);
  return fa == fb || screen_pair ? 0 : 3;
}

void release_items_using_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number) {
  GraphState& graph = runtime.graph;
  // Handles are gathered first and removed after the loop, so no object is removed while the items
  // are being walked, and a handle owned by two items is removed once.
  std::set<ObjectHandle> owned;
  for (auto it = graph.icon_input_items.begin(); it != graph.icon_input_items.end();) {
    if (it->second.bitmap != number) {
      ++it;
      continue;
    }
    // `merge` moves the handles out of the item; duplicates stay behind and go with the item when
    // it is erased on the next line.
    owned.merge(it->second.owned_objects);
    it = graph.icon_input_items.erase(it);
  }
  for (ObjectHandle handle : owned) {
    graph.image_cache.erase(handle);
    remove_object_node(graph, handle);
    neighbours.messages->remove_bitmap_text_record(runtime, handle);
  }
}

// Turns positions relative to the number into free-standing ones. With the number at (100, 40), a
// record anchored at offset (5, -3) ends at (105, 37). Run it before the number's window record is
// replaced or removed.
void unbind_bitmap_from_objects(RuntimeState& runtime, GraphNeighbours& neighbours, BitmapNumber number) {
  GraphState& graph = runtime.graph;
  FramePoint origin;
  if (const auto own = graph.windows.find(number); own != graph.windows.end()) origin = {own->second.x, own->second.y};
  // An anchored record lay at the number's place plus its offset; freed, it stays there.
  for (auto& [key, record] : graph.windows) {
    if (record.anchor_kind == 0 || record.anchor != number) continue;
    record.anchor_kind = 0;
    record.x = origin.x + record.anchor_offset_x;
    record.y = origin.y + record.anchor_offset_y;
  }
  // A cached image keeps its offset from the owner in x and y themselves, so the origin is added,
  // not assigned. Clearing the owner keeps a second call from shifting it again.
  for (auto& [handle, entry] : graph.image_cache) {
    if (entry.owner != number) continue;
    entry.owner.reset();
    entry.x += origin.x;
    entry.y += origin.y;
  }
  neighbours.messages->unanchor_bitmap_text(runtime, number, origin);
}

void remove_bitmap_aux_record(GraphState& graph, BitmapNumber number) { graph.bitmap_reference_points.erase(number); }
void remove_object_aux_entry(GraphState& graph, ObjectHandle handle) { graph.object_position_records.erase(handle); }

// False once the slot is gone or has been written anew. A change of pixels under the same slot
// leaves the revision alone, so the reference stays current.
bool bitmap_reference_current(const GraphState& graph, const BitmapReference& reference) {
  const auto slot = graph.bitmap_slots.find(reference.bitmap);
  return slot != graph.bitmap_slots.end() && slot->second.revision == reference.revision;
}

// One out-of-date input is enough for false. An object without a background effect, or with an
// effect that lists no inputs, gives true.
bool effect_inputs_present(const GraphState& graph, ObjectHandle handle) {
  const auto effect = graph.background_effects.find(handle);
  if (effect == graph.background_effects.end()) return true;
  for (const BitmapReference& input : effect->second.inputs)
    if (!bitmap_reference_current(graph, input)) return false;
  return true;
}

}  // namespace quillmere::app
