/*
 * Applies a background effect call to the current background object and renders the result into
 * one layer image. A call is checked, stored as a record under the object's handle with the slot
 * revisions of its input bitmaps, and rendered at once. Rendering is also an entry of its own: it
 * reads the record together with the object's present transparency and parameters, so it can be
 * run again as those change. It compares a signature of these inputs with the one kept from the
 * last finished render and stops when they agree. The picture is stored by name, and a cache entry
 * under the handle refers to it.
 */
#include "quillmere-app/effects/src/background_effects.hpp"

#include <cmath>
#include <numbers>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/model/background_state.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

using Result = std::expected<void, std::string>;

// The operation numbers also serve as the kind kept in a record and, less kClassBase, as the
// object's class.
constexpr std::uint16_t kFrameTable = 0x44;
constexpr std::uint16_t kDistortion = 0x45;
constexpr std::uint16_t kGradation = 0x46;
constexpr std::uint16_t kStretch = 0x48;
constexpr std::uint16_t kRotation = 0x49;
constexpr std::uint16_t kMosaic = 0x4A;
constexpr std::uint16_t kClassBase = 0x3F;
// Fills the third argument of a distortion call that has no second displacement map.
constexpr std::int32_t kNoMap = -1;
// These two values replace the back bitmap of a mosaic call with a plain fill, so they must not be
// looked up as bitmaps.
constexpr std::int32_t kBlackBack = 0x7000;
constexpr std::int32_t kWhiteBack = 0x7001;
constexpr std::uint32_t kEffectMapFormat = 4;
// Both ends are allowed: 2 and 32 frames pass, 1 and 33 are refused.
constexpr std::size_t kFewestFrames = 2, kMostFrames = 32;
// The numbered parameters a render reads: BackRtt's zoom and turn over t, its scale and angle, BackStr's
// target rectangle.
constexpr std::uint32_t kTurnOverT = 128;
constexpr std::uint32_t kScaleAngle = 257;
constexpr std::uint32_t kTargetRect = 258;

Result refusal(std::string text) { return std::unexpected(std::move(text)); }
std::uint32_t unsigned_of(std::int32_t value) { return static_cast<std::uint32_t>(value); }

// Zero means the number is no background effect, as for 0x47, which lies between the others. The
// counts are minimums, and the code below indexes the arguments relying on them.
std::size_t argument_count(std::uint16_t number) {
  switch (number) {
    case kFrameTable:
    case kGradation:
    case kRotation: return 3;
    case kDistortion:
    case kStretch:
    case kMosaic: return 5;
    default: return 0;
  }
}

// 0x44 gives class 5 and 0x4A gives class 11. The render uses the same mapping to see whether an
// object still has the class its record was made for.
GraphObjectKind effect_class(std::uint16_t number) { return static_cast<GraphObjectKind>(number - kClassBase); }

// The name depends on the handle alone, so every render for handle 7 is stored as
// runtime:background-effect:7.
std::string image_name(std::int32_t handle) { return fmt::format("runtime:background-effect:{}", handle); }

// The bitmaps a call names, in the order they are checked.
std::vector<std::int32_t> listed_bitmaps(std::uint16_t number, std::span<const std::int32_t> a,
                                         std::span<const std::int32_t> frames) {
  // Positions carry meaning for the checks that follow: in a distortion, index 0 is the picture
  // and later ones are maps; in a mosaic, index 0 is the front and index 1 the back.
  switch (number) {
    case kFrameTable: return {frames.begin(), frames.end()};
    case kDistortion:
      if (a[2] == kNoMap) return {a[0], a[1]};
      return {a[0], a[1], a[2]};
    case kMosaic:
      if (a[1] == kBlackBack || a[1] == kWhiteBack) return {a[0]};
      return {a[0], a[1]};
    default: return {a[0]};
  }
}

enum class ListFailure : std::uint8_t { Missing, Mismatch };

// The kind decides the wording before the failure does. A frame table lists all its frames
// whichever one failed, and a mosaic tells only front from back, so Missing and Mismatch read
// differently just for the remaining effects.
std::string list_message(std::uint16_t number, std::size_t index, std::int32_t bitmap, ListFailure failure,
                         std::span<const std::int32_t> frames) {
  if (number == kFrameTable)
    return fmt::format("指定されたビットマップ [ {} ] の中に無効もしくは背景として表示できないものが含まれています",
                       fmt::join(frames, " , "));
  if (number == kMosaic)
    return index == 0 ? fmt::format("指定された表側ビットマップ [ {} ] は存在しないか、背景には使用できません", bitmap)
                      : fmt::format("指定された裏側ビットマップ [ {} ] は存在しないか、背景には使用できません", bitmap);
  if (failure == ListFailure::Missing) return fmt::format("指定されたビットマップ [ {} ] は存在しません", bitmap);
  if (number == kDistortion && index > 0)
    return fmt::format("指定されたビットマップ [ {} ] はベクトルマップではない、\n\n或いはスクリーンサイズと一致していません",
                       bitmap);
  return fmt::format("指定されたビットマップ [ {} ] はスクリーンサイズと一致していません", bitmap);
}

// Formats 1 and 2 are interchangeable and others must be equal: 1 passes where 2 is required, 4
// does not.
bool formats_match(std::uint32_t format, std::uint32_t required) {
  const auto true_colour = [](std::uint32_t f) { return f == 1 || f == 2; };
  return format == required || (true_colour(format) && true_colour(required));
}

// The checked bitmaps with their slot numbers and revisions, or the first failure's message.
std::expected<std::vector<BitmapReference>, std::string> check_bitmaps(const RuntimeState& runtime,
                                                                       std::uint16_t number,
                                                                       std::span<const std::int32_t> listed,
                                                                       std::span<const std::int32_t> frames) {
  const GraphState& graph = runtime.graph;
  const BitmapInfo reference = query_bitmap_info(runtime, kQuadFormatReference);
  const std::uint32_t screen_format = reference.valid ? reference.format : 1;
  const BitmapSize screen = runtime.display.screen_size();
  // Stretching and rotating resample the source to the screen size, so their source is not held to
  // the screen's size or format.
  const bool sized = number != kStretch && number != kRotation;
  std::vector<BitmapReference> inputs;
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::int32_t bitmap = listed[i];
    const auto fail = [&](ListFailure failure) {
      return std::unexpected(list_message(number, i, bitmap, failure, frames));
    };
    const BitmapInfo info = query_bitmap_info(runtime, bitmap);
    if (!info.valid) return fail(ListFailure::Missing);
    // Only the maps of a distortion need the map format; its picture at index 0 follows the screen
    // like the other effects' bitmaps.
    const std::uint32_t required = number == kDistortion && i > 0 ? kEffectMapFormat : screen_format;
    if (sized && (info.width != screen.width || info.height != screen.height || !formats_match(info.format, required)))
      return fail(ListFailure::Mismatch);
    const std::int32_t slot_number = bitmap_slot_number(graph, bitmap);
    const auto slot = graph.bitmap_slots.find(slot_number);
    if (slot == graph.bitmap_slots.end()) return fail(ListFailure::Missing);
    // A bitmap listed twice gets two entries, which keeps the index in this list equal to the
    // frame number the render looks up. The revision lets the render notice a slot that was made
    // anew.
    inputs.push_back({slot_number, slot->second.revision});
  }
  return inputs;
}

// Runs after the bitmap checks, so a call with both a bad bitmap and a bad value reports the
// bitmap.
Result check_values(std::uint16_t number, std::span<const std::int32_t> a) {
  switch (number) {
    case kGradation:
      // The unsigned comparison refuses negative values as well, since -1 becomes 4294967295.
      if (unsigned_of(a[1]) > 1) return refusal(fmt::format("無効なグラデーションタイプ [ {} ] が指定されました", a[1]));
      break;
    case kStretch:
      if (unsigned_of(a[3]) < 2 || unsigned_of(a[4]) < 2)
        return refusal(fmt::format("無効な参照範囲 [ {} , {} ] が指定されました", a[3], a[4]));
      break;
    case kRotation:
      if (a[1] == 0) return refusal(fmt::format("無効な伸縮倍率 [ {} ] が指定されました", a[1]));
      break;
    case kMosaic:
      if (a[2] != 0) return refusal(fmt::format("無効なスタイル [ {} ] が指定されました", a[2]));
      if (unsigned_of(a[4]) > 1) return refusal(fmt::format("無効な連動状態 [ {} ] が指定されました", a[4]));
      break;
    default: break;
  }
  return {};
}

std::pair<std::int32_t, std::int32_t> parameter(const DisplayObject& object, std::uint32_t number) {
  const auto it = object.parameters.find(number);
  return it == object.parameters.end() ? std::pair(0, 0) : it->second;
}

// Keeps an unset parameter apart from one set to zeros, so that the render can fall back to the
// call's own arguments.
std::optional<std::pair<std::int32_t, std::int32_t>> optional_parameter(const DisplayObject& object,
                                                                        std::uint32_t number) {
  const auto it = object.parameters.find(number);
  if (it == object.parameters.end()) return std::nullopt;
  return it->second;
}

// Goes through 32 unsigned bits to avoid sign extension: -1 becomes 0xFFFFFFFF in the 64-bit word.
std::uint64_t word(std::int32_t value) { return unsigned_of(value); }

// The stored class position, 16.16, when the object has one.
std::optional<std::pair<std::int64_t, std::int64_t>> stored_position(const DisplayObject& object) {
  // The object must have a background state here; the render checks that before it gets this far.
  const BackgroundState::ClassPosition& position = object.background->class_position;
  if (position.tag == 0) return std::nullopt;
  // Widened to 64 bits before scaling, because a coordinate of 40000 times 65536 no longer fits in
  // 32 signed bits.
  return std::pair(std::int64_t{position.point.x} * 65536, std::int64_t{position.point.y} * 65536);
}

// The render's inputs as a list of words, or none when an input bitmap is gone or was made anew.
std::optional<std::vector<std::uint64_t>> render_signature(const RuntimeState& runtime, const BackgroundEffect& effect,
                                                           const DisplayObject& object) {
  const GraphState& graph = runtime.graph;
  const BitmapSize screen = runtime.display.screen_size();
  std::vector<std::uint64_t> signature{word(object.transparency), graph.effect_map_generation, screen.width,
                                       screen.height};
  for (const BitmapReference& input : effect.inputs) {
    const auto slot = graph.bitmap_slots.find(input.bitmap);
    // A slot number can be reused, so finding the slot is not enough: its revision must still be
    // the one recorded by the call.
    if (slot == graph.bitmap_slots.end() || slot->second.revision != input.revision) return std::nullopt;
    // This second revision follows the image stored under the slot's key, so changed pixels in an
    // unchanged slot also alter the signature. An image with no revision counts as 0.
    const auto revision = graph.images.revisions.find(slot->second.key);
    signature.push_back(revision == graph.images.revisions.end() ? 0 : revision->second);
  }
  for (const std::uint32_t number : {kTurnOverT, kScaleAngle, kTargetRect}) {
    const auto [value, extra] = parameter(object, number);
    signature.push_back(word(value));
    signature.push_back(word(extra));
  }
  const BackgroundState::ClassPosition& position = object.background->class_position;
  // A stored position adds three words. The number of inputs is fixed for a record, so gaining or
  // losing a position changes the length and the signatures differ.
  if (position.tag != 0) {
    signature.push_back(word(position.tag));
    signature.push_back(word(position.point.x));
    signature.push_back(word(position.point.y));
  }
  return signature;
}

// Moves the source rectangle in a straight line towards the target rectangle as transparency goes
// from 0 to 256. With widths 640 and 320 and a transparency of 128, the width used is 480. Without
// a target both rectangles are the same and transparency has no effect.
image::RgbaImage stretched(const image::RgbaImage& source, const BackgroundEffect& effect, const DisplayObject& object,
                           BitmapSize screen) {
  const std::span<const std::int32_t> a = effect.arguments;
  // Positions are held in 16.16 and sizes in whole pixels, which is why only x and y are divided
  // by 65536 below. A stored position wins over the one in the arguments.
  const auto [sx, sy] = stored_position(object).value_or(std::pair(std::int64_t{a[1]} * 65536, std::int64_t{a[2]} * 65536));
  const double sw = a[3], sh = a[4];
  double tx = static_cast<double>(sx), ty = static_cast<double>(sy), tw = sw, th = sh;
  if (const auto target = optional_parameter(object, kTargetRect)) {
    const auto [value, extra] = *target;
    // The first number packs x in its low half and y in its high half, both signed: 0xFFF00010 is
    // x 16, y -16. The second packs width and height the same way but unsigned, so 0x01E00280 is
    // 640 by 480.
    tx = static_cast<double>(static_cast<std::int16_t>(unsigned_of(value) & 0xFFFF)) * 65536;
    ty = static_cast<double>(static_cast<std::int16_t>(unsigned_of(value) >> 16)) * 65536;
    tw = unsigned_of(extra) & 0xFFFF;
    th = unsigned_of(extra) >> 16;
  }
  const double d = object.transparency / 256.0;
  const double x = ((tx - static_cast<double>(sx)) * d + static_cast<double>(sx)) / 65536;
  const double y = ((ty - static_cast<double>(sy)) * d + static_cast<double>(sy)) / 65536;
  return stretch_rect_to_screen(source, screen.width, screen.height, x, y, (tw - sw) * d + sw, (th - sh) * d + sh);
}

image::RgbaImage rotated(const image::RgbaImage& source, const BackgroundEffect& effect, const DisplayObject& object,
                         BitmapSize screen) {
  const std::int64_t t = object.transparency;
  // Scale and angle set on the object replace those of the call as a pair.
  auto [scale, angle] = optional_parameter(object, kScaleAngle).value_or(std::pair(effect.arguments[1], effect.arguments[2]));
  if (const auto turn = optional_parameter(object, kTurnOverT)) {
    const auto [a, b] = *turn;
    // At 256 the whole turn is added and at 128 half of it. The product is taken in 64 bits, and
    // the sum is then cut to 32 bits, so it wraps.
    angle = static_cast<std::int32_t>(static_cast<std::uint32_t>(angle + ((std::int64_t{b} * t) >> 8)));
    // A zoom of 0 has to be skipped: the ratio would be 0 and the term 1 - s would still change
    // the scale. At transparency 0 there is no growth to add.
    if (t != 0 && a != 0) {
      const double s = std::sin(static_cast<double>(t) * std::numbers::pi / 512);
      const double magnitude = std::abs(static_cast<double>(a));
      // The ratio starts at 1 or -1 and the 1 - s term cancels that start, so growth begins at 0
      // and ends at a / 65536. With a = 131072, transparency 128 gives s of about 0.707, a ratio
      // of about 1.547 and growth of about 1.254; transparency 256 gives growth 2, which adds
      // exactly a to the scale.
      const double ratio = a / (magnitude - s * (magnitude - 65536));
      const double growth = a > 0 ? ratio - (1 - s) : ratio + (1 - s);
      scale = saturate_to_i32(scale + 65536 * growth);
    }
  }
  return rotate_zoom_image(source, screen.width, screen.height, unsigned_of(scale), angle);
}

image::RgbaImage mosaic(RuntimeState& runtime, GraphNeighbours& neighbours, const image::RgbaImage& front,
                        const BackgroundEffect& effect, const DisplayObject& object) {
  const std::int32_t t = object.transparency;
  const std::int32_t back = effect.arguments[1];
  const bool linked = effect.arguments[4] == 1;
  image::RgbaImage base = image::make_rgba_image(front.width, front.height);
  // Only a linked effect draws its back. Otherwise the front is blended onto the newly made base.
  if (linked) {
    if (back == kBlackBack || back == kWhiteBack) {
      const std::uint8_t level = back == kWhiteBack ? 255 : 0;
      for (std::size_t i = 0; i < base.pixels.size(); i += 4) {
        base.pixels[i] = base.pixels[i + 1] = base.pixels[i + 2] = level;
        base.pixels[i + 3] = 255;
      }
    } else if (const std::optional<image::RgbaImage> picture = bitmap_image(runtime, neighbours, back)) {
      // The back gets the complement of the front's amount: at transparency 64 it is blended with
      // 192 and the front with 64. If its picture cannot be had, the base stays as it was made.
      mosaic_blend(base, *picture, 0, unsigned_of(256 - t));
    }
  }
  mosaic_blend(base, front, linked ? t : 0, unsigned_of(t));
  return base;
}

}  // namespace

Result background_effect_call(RuntimeState& runtime, GraphNeighbours& neighbours, std::uint16_t number,
                              std::span<const std::int32_t> a, std::span<const std::int32_t> frames) {
  const std::size_t count = argument_count(number);
  if (count == 0) return refusal(fmt::format("Graph90:{:02X}: not a background effect", number));
  if (a.size() < count) return refusal(fmt::format("Graph90:{:02X}: takes {} arguments, {} given", number, count, a.size()));
  // Comes ahead of the value checks, so a call refused further down has already set the class.
  const ObjectHandle handle = set_current_object_class(runtime, effect_class(number));
  if (number == kDistortion || number == kGradation) {
    // The level sits in argument 3 for a distortion and argument 2 for a gradation. Both 0 and 256
    // are accepted, and negative values fail the unsigned comparison.
    const std::int32_t alpha = a[number == kDistortion ? 3 : 2];
    if (unsigned_of(alpha) > 256)
      return refusal(fmt::format(
          "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ {} ] が指定されました", alpha));
  }
  if (number == kFrameTable && (frames.size() < kFewestFrames || frames.size() > kMostFrames))
    return refusal(fmt::format("無効なビットマップ数 [ {} ] が指定されました", frames.size()));
  const std::vector<std::int32_t> listed = listed_bitmaps(number, a, frames);
  auto inputs = check_bitmaps(runtime, number, listed, frames);
  if (!inputs) return refusal(std::move(inputs.error()));
  if (auto checked = check_values(number, a); !checked) return checked;

  // The record and the object's fields are written from here on, after the last check, so a
  // refusal does not leave them half changed.
  GraphState& graph = runtime.graph;
  DisplayObject& object = display_object_entry(graph, handle);
  // A frame table takes its bitmaps from the separate frame list, so its first argument is not
  // one.
  if (number != kFrameTable) object.primary_bitmap = a[0];
  if (number == kStretch && object.background)
    object.background->class_position = {class_position_tag(GraphObjectKind::BackStr), {a[1], a[2]}};
  // Values left from an earlier rotation would override or add to the new call's scale and angle
  // in the render.
  if (number == kRotation) {
    object.parameters.erase(kTurnOverT);
    object.parameters.erase(kScaleAngle);
  }
  // The new record replaces the handle's old one and carries no signature from it, so the render
  // below does not take the earlier picture for a current one.
  BackgroundEffect effect;
  effect.arguments.assign(a.begin(), a.end());
  effect.inputs = std::move(*inputs);
  effect.kind = number;
  graph.background_effects.insert_or_assign(handle, std::move(effect));
  // For a frame table transparency is the frame number, and it must be set before the render picks
  // its frame.
  if (number == kFrameTable) object.transparency = a[2];
  render_background_effect(runtime, neighbours, handle);
  return {};
}

// Can be called for any handle: one without a record, or whose object is gone or has taken another
// class, is left alone.
void render_background_effect(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t handle) {
  GraphState& graph = runtime.graph;
  const auto found = graph.background_effects.find(handle);
  if (found == graph.background_effects.end()) return;
  const auto object_it = graph.display_objects.find(handle);
  if (object_it == graph.display_objects.end() || !object_it->second.background ||
      object_it->second.background->background_class != effect_class(found->second.kind))
    return;
  const DisplayObject& object = object_it->second;
  const BackgroundEffect& effect = found->second;
  std::optional<std::vector<std::uint64_t>> signature = render_signature(runtime, effect, object);
  // An input that is gone or was made anew takes the layer away, since the picture can no longer
  // be rebuilt from what the call named.
  if (!signature) {
    graph.image_cache.erase(handle);
    return;
  }
  if (*signature == effect.signature) return;

  const std::int32_t t = object.transparency;
  std::int32_t source_bitmap = effect.arguments[0];
  if (effect.kind == kFrameTable) {
    // The unsigned comparison also catches a negative frame number. With 3 frames, 0 to 2 are
    // usable.
    if (unsigned_of(t) >= effect.inputs.size()) {
      graph.image_cache.erase(handle);
      return;
    }
    source_bitmap = effect.inputs[static_cast<std::size_t>(t)].bitmap;
  }
  // Copies: the picture lookups may add records to the maps the references above point into.
  const BackgroundEffect record = effect;
  const DisplayObject settings = object;
  std::optional<image::RgbaImage> source = bitmap_image(runtime, neighbours, source_bitmap);
  // Leaves before the signature is stored, so the same inputs are tried again on the next render.
  if (!source) return;
  const BitmapSize screen = runtime.display.screen_size();
  std::optional<image::RgbaImage> output;
  const std::span<const std::int32_t> a = record.arguments;
  switch (record.kind) {
    case kFrameTable: output = std::move(*source); break;
    case kDistortion:
      // The first map is required and the second is passed as absent for kNoMap. Transparency, not
      // the call's level argument, sets the strength.
      output = warp_with_displacement_maps(graph.displacement_maps, *source, {screen.width, screen.height}, a[1],
                                           a[2] == kNoMap ? std::nullopt : std::optional(a[2]), unsigned_of(t),
                                           a[4] != 0);
      break;
    case kGradation: output = box_blur_lines(*source, unsigned_of(t), a[1] != 0, BlurDirection::Rows); break;
    case kStretch: output = stretched(*source, record, settings, screen); break;
    case kRotation: output = rotated(*source, record, settings, screen); break;
    case kMosaic: output = mosaic(runtime, neighbours, *source, record, settings); break;
    default: return;
  }
  if (!output) return;
  // Index 3 is the first alpha byte of the RGBA pixels. The layer is made opaque whatever alpha
  // the effect produced.
  for (std::size_t i = 3; i < output->pixels.size(); i += 4) output->pixels[i] = 255;
  // Read before the image is moved into the store, because the cache entry needs the size
  // afterwards.
  const std::uint32_t width = output->width, height = output->height;
  std::string name = image_name(handle);
  (void)put_named_image(graph.images, name, std::move(*output));
  ObjectImageCacheEntry layer;
  layer.image_key = std::move(name);
  layer.owner = handle;
  layer.hit_handle = handle;
  layer.width = static_cast<float>(width);
  layer.height = static_cast<float>(height);
  layer.priority = settings.priority;
  graph.image_cache.insert_or_assign(handle, std::move(layer));
  graph.layer_sets[handle].insert(handle);
  // Stored last, so that only a finished render counts as current, and looked up anew because the
  // earlier reference may not have survived the picture lookups.
  graph.background_effects.at(handle).signature = std::move(*signature);
}

}  // namespace quillmere::app
