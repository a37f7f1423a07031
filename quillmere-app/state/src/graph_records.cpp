/*
 * Applies changes to the plain records of the graph state so that their counters, queues and byte
 * totals stay in step. Most of it serves the image store: puts, in-place rewrites and erasures go
 * through shared helpers that advance the name revision and move the budget charge whenever the
 * map of pictures changes. The admission functions come before those, since a put itself refuses
 * nothing. The remaining functions hand out handles and ids, take icon events, build default
 * records and trim the pointer, sprite and debug lists.
 */
#include "quillmere-app/state/src/graph_records.hpp"

#include <algorithm>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

std::int32_t icon_item_depth(const IconInputItem& item) {
  // Flag 0x10 wins when both flags are set: flags 0x12 with enabled_depth 5 and y 40 give 5.
  if ((item.flags & 0x10) != 0) return item.enabled_depth;
  if ((item.flags & 0x02) != 0) return item.y;
  return item.ordinal;
}

std::int32_t icon_item_displayed_bitmap(const IconInputItem& item) {
  // A selected item without a normal bitmap still answers -1, even when its selected bitmap
  // exists.
  if (item.selected != 0 && item.selected_bitmap != -1 && item.normal_bitmap != -1) return item.selected_bitmap;
  return item.normal_bitmap;
}

IconInputEvent pop_icon_input_event(IconInputProcessor& processor) {
  if (processor.events.empty()) return {0, 0, 0};
  const IconInputEvent event = processor.events.front();
  processor.events.pop_front();
  // The event is already off the queue, so the scan sees only what remains. With two activations
  // queued, the first pop leaves the flag set and the second clears it.
  if (event[0] == kIconActivationEvent &&
      std::ranges::none_of(processor.events, [](const IconInputEvent& e) { return e[0] == kIconActivationEvent; }))
    processor.activation_queued = 0;
  return event;
}

// Running out is a broken invariant: a handle given out twice would make two layers one.
ObjectHandle take_generated_object_handle(GraphState& graph) {
  const ObjectHandle handle = graph.next_generated_object;
  // Testing before the addition keeps the signed counter from overflowing; the largest handle
  // itself is never given out.
  if (handle == std::numeric_limits<ObjectHandle>::max()) throw vm::VmPanic("the generated-object handles ran out");
  graph.next_generated_object = handle + 1;
  return handle;
}

std::expected<std::int32_t, std::string> take_icon_input_id(GraphState& graph) {
  // The counter is 64 bits wide and holds the last id given, so 2147483646 still yields 2147483647
  // and the call after that is refused.
  if (graph.last_icon_input_id >= std::numeric_limits<std::int32_t>::max())
    return std::unexpected(std::string("icon input processor ids exhausted"));
  return static_cast<std::int32_t>(++graph.last_icon_input_id);
}

ObjectTable new_object_table() {
  ObjectTable table;
  ObjectNode root;
  root.kind = GraphObjectKind::Root;
  root.serial = 0;
  table.nodes.emplace(kRootHandle, std::move(root));
  table.draw_order.push_back(kRootHandle);
  table.next_serial = 1;
  return table;
}

namespace {

// Counts the bytes really stored, not width times height, so a release matches what was charged. A
// missing key counts as 0.
std::uint64_t held_bytes(const ImageStore& store, std::string_view key) {
  const auto it = store.images.find(key);
  return it == store.images.end() ? 0 : it->second.pixels.size();
}

// The store's charge follows its pixels; it binds to the store's budget at the first change.
void recharge(ImageStore& store, std::uint64_t released, std::uint64_t taken) {
  // Also binds again after the store has been emptied, because the held charge is then back at 0.
  if (store.held.bytes() == 0 && taken != 0) store.held = store.budget.empty_charge();
  // The clamp keeps the unsigned subtraction from wrapping: 4000 held, 1000 released and 1600
  // taken give 4600, while 100 held, 150 released and 40 taken give 40.
  store.held.set(store.held.bytes() - std::min(store.held.bytes(), released) + taken);
}

}  // namespace

std::uint64_t put_named_image(ImageStore& store, std::string key, image::RgbaImage image) {
  const std::uint64_t revision = bump_name_revision(store, key);
  // Must run before the insertion, which drops the old picture whose size is read here and moves
  // the new one away.
  recharge(store, held_bytes(store, key), image.pixels.size());
  store.work_bytes += image.pixels.size();
  store.images.insert_or_assign(std::move(key), std::move(image));
  return revision;
}

std::span<std::uint8_t> rewrite_named_image(ImageStore& store, std::string_view key, std::uint32_t width,
                                            std::uint32_t height) {
  const auto it = store.images.find(key);
  if (it == store.images.end()) return {};
  image::RgbaImage& picture = it->second;
  // The product is taken in 64 bits, and the buffer length is compared too, so a picture whose
  // bytes do not match its stated size is turned down.
  if (picture.width != width || picture.height != height || picture.pixels.size() != std::uint64_t{width} * height * 4)
    return {};
  (void)bump_name_revision(store, key);
  store.work_bytes += picture.pixels.size();
  // The span points into the stored picture, so it must not be used after that key is put again or
  // erased.
  return picture.pixels;
}

namespace {

std::expected<void, std::string> admit_pixels(const ImageStore& store, std::uint64_t width, std::uint64_t height,
                                              std::string_view what, std::uint64_t released) {
  // Dividing instead of multiplying tests for overflow without causing it: 2^32 x 2^32 is refused
  // because the height exceeds 2^30 - 1. The zero test guards the division.
  if (width != 0 && height > std::numeric_limits<std::uint64_t>::max() / 4 / width)
    return std::unexpected(fmt::format("{} of {}x{} pixels is too large", what, width, height));
  auto fits = store.budget.admit(width * height * 4, what, released);
  if (!fits) return std::unexpected(std::move(fits.error().message));
  return {};
}

}  // namespace

std::expected<void, std::string> admit_named_image(const ImageStore& store, std::string_view key, std::uint64_t width,
                                                   std::uint64_t height, std::string_view what) {
  // Replacing an 800x600 picture with a 1024x768 one asks for 3145728 bytes with 1920000 counted
  // as released.
  return admit_pixels(store, width, height, what, held_bytes(store, key));
}

std::expected<image::ImageCharge, std::string> admit_working_pixels(const ImageStore& store, std::uint64_t width,
                                                                   std::uint64_t height, std::string_view what) {
  // Nothing is released here, as the stored pictures stay. Passing this check also means the
  // product in the charge below cannot wrap.
  if (auto fits = admit_pixels(store, width, height, what, 0); !fits) return std::unexpected(std::move(fits.error()));
  return store.budget.charge(width * height * 4);
}

image::ImageLimits store_decode_limits(const ImageStore& store, std::string_view key, image::ImageLimits base) {
  // The limits keep a pointer into the store, which must therefore outlive the decoding that uses
  // them.
  base.budget = &store.budget;
  base.budget_released = held_bytes(store, key);
  return base;
}

// Moves only the charge; the name revision and the work bytes are left as they were.
void note_image_resized(ImageStore& store, std::uint64_t old_bytes, std::uint64_t new_bytes) {
  recharge(store, old_bytes, new_bytes);
}

std::map<std::string, image::RgbaImage, std::less<>>::iterator erase_image_at(
    ImageStore& store, std::map<std::string, image::RgbaImage, std::less<>>::iterator it) {
  // The size has to be read before the erasure invalidates the iterator.
  recharge(store, it->second.pixels.size(), 0);
  return store.images.erase(it);
}

std::uint64_t bump_name_revision(ImageStore& store, std::string_view key) {
  const std::uint64_t revision = store.next_revision;
  // Skips 0 on wrapping.
  store.next_revision = revision == std::numeric_limits<std::uint64_t>::max() ? 1 : revision + 1;
  if (const auto it = store.revisions.find(key); it != store.revisions.end())
    it->second = revision;
  else
    store.revisions.emplace(std::string(key), revision);
  return revision;
}

bool erase_named_image(ImageStore& store, std::string_view key) {
  bool erased = false;
  if (const auto it = store.images.find(key); it != store.images.end()) {
    erase_image_at(store, it);
    erased = true;
  }
  // A revision can outlive its picture after erase_image_at, so it is looked up separately. The
  // store's counter is not reset, so a later put under the key does not get its old number back.
  if (const auto it = store.revisions.find(key); it != store.revisions.end()) {
    store.revisions.erase(it);
    erased = true;
  }
  return erased;
}

namespace {

// round(max(side, 1)) as the record's inclusive region sees it, saturating to i32.
std::int32_t region_side(std::uint32_t side) {
  // A side of 0 becomes 1, and one above INT32_MAX becomes INT32_MAX, so the cast cannot turn
  // negative.
  return static_cast<std::int32_t>(std::min<std::uint32_t>(std::max<std::uint32_t>(side, 1), INT32_MAX));
}

}  // namespace

WindowObject new_window_record(std::int32_t key, std::uint32_t width, std::uint32_t height, bool is_window) {
  WindowObject record;
  record.is_window = is_window ? 1 : 0;
  if (!is_window) record.bitmap_link = key;
  record.text_style_key = key;
  record.width = static_cast<float>(width);
  record.height = static_cast<float>(height);
  record.view_width = record.width;
  record.view_height = record.height;
  // Inclusive edges: 640x480 gives (0, 0, 639, 479), and 0x0 gives the single pixel (0, 0, 0, 0)
  // although width and height stay 0.
  record.valid_region = {0, 0, region_side(width) - 1, region_side(height) - 1};
  return record;
}

bool remove_sprite_target(SpriteTargetRegistry& registry, ObjectHandle sprite) {
  // Other registrations of the same sprite remain; a caller that wants them all gone repeats the
  // call until it answers false.
  const auto it = std::find_if(registry.targets.begin(), registry.targets.end(),
                               [&](const SpriteTarget& target) { return target.sprite == sprite; });
  if (it == registry.targets.end()) return false;
  registry.targets.erase(it);
  return true;
}

void unregister_pointer_target(PointerTargetList& list, ObjectHandle handle) {
  const auto it =
      std::find_if(list.begin(), list.end(), [&](const PointerTarget& target) { return target.handle == handle; });
  // An unlisted handle is ignored.
  if (it != list.end()) list.erase(it);
}

void push_debug_log_line(GraphCallState& graph_calls, std::string line) {
  if (!graph_calls.debug_ring_enabled) return;
  // Logged first, because the next statement moves the text away.
  QM_LOG(platform::log::Level::Info, "graph_tree", "{}", line);
  graph_calls.debug_ring.push_back(std::move(line));
  while (graph_calls.debug_ring.size() > kDebugRingCapacity) graph_calls.debug_ring.pop_front();
}

void push_debug_log_str(GraphCallState& graph_calls, std::string_view line) {
  if (!graph_calls.debug_ring_enabled) return;
  push_debug_log_line(graph_calls, std::string(line));
}

}  // namespace quillmere::app
