/*
 * Carries out the bitmap-to-bitmap calls: crossfade, displacement warp, blur, region scaling,
 * rotation with zoom, and the alpha plane turned into a grey bitmap. `bitmap_transform_call`
 * checks the call number and argument count, then hands the arguments to one function, which
 * checks them in a fixed order and answers with the first failure's message. Those functions read
 * pictures through a `Transform`, obtain a picture to write as a `Changed`, run a pixel kernel and
 * store the result or report the change made in place. Picture memory is admitted against the
 * registry's budget before the pixels are made, and successful Graph90 calls are charged as work.
 * `outline_alpha_mask` stands apart: it works on a plain picture and touches no registry.
 */
#include "quillmere-app/effects/src/bitmap_transforms.hpp"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/effect_kernels.hpp"
#include "quillmere-app/effects/src/effect_maps.hpp"
#include "quillmere-app/effects/src/fixed_math.hpp"
#include "quillmere-app/effects/src/transform_kernels.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {
namespace {

using Result = std::expected<void, std::string>;
using Picture = std::optional<image::RgbaImage>;
using View = std::optional<BitmapView>;

// Levels run from 0 to 256 inclusive, so a blend can divide by shifting right 8 bits.
constexpr std::uint32_t kMaxLevel = 256;
// As the number of an optional bitmap (mask, second map, second alpha source), this means that the
// argument is not used.
constexpr std::int32_t kNoBitmap = -1;
constexpr std::int32_t kGreyFormat = 3;
// The warp takes the pixels of such bitmaps from the graph's `displacement_maps` by number, not
// from a picture view.
constexpr std::int32_t kDisplacementFormat = 4;
// The margin must be no smaller than the largest radius. At radius 8, output column 0 stands for
// source column -8, whose window just reaches source column 0; a narrower margin would cut the
// halo off.
constexpr std::int32_t kHaloMargin = 8;
constexpr std::int32_t kMaxHaloRadius = 8;

// Lets one comparison refuse both ends of a range: -1 becomes 4294967295, so `as_unsigned(v) >
// kMaxLevel` catches negative values as well as those above 256.
std::uint32_t as_unsigned(std::int32_t value) { return static_cast<std::uint32_t>(value); }

Result refuse(std::string text) { return std::unexpected(std::move(text)); }

std::string invalid_destination(std::int32_t number) {
  return fmt::format("格納先として指定されたビットマップ [ {} ] は無効です", number);
}
std::string invalid_source(std::int32_t number) {
  return fmt::format("参照元として指定されたビットマップ [ {} ] は無効です", number);
}
std::string modes_differ(std::int32_t destination, std::int32_t source) {
  return fmt::format("格納先ビットマップ [ {} ] と参照元ビットマップ [ {} ] のピクセルモードが一致していません",
                     destination, source);
}
std::string invalid_level(std::int32_t value) { return fmt::format("無効なエフェクトレベル [ {} ] が指定されました", value); }
// One message serves both a wrong format and a wrong size; `which` is the ordinal put in front of
// it, first or second.
std::string not_a_vector_map(std::string_view which, std::int32_t map, std::int32_t destination) {
  return fmt::format("{}ベクトルマップとして指定されたビットマップ [ {} ] はベクトルマップではない、\n\n"
                     "若しくは格納先ビットマップ [ {} ] とサイズが一致していません",
                     which, map, destination);
}

// One call's view of the registry: the pictures, formats and infos it reads, and the write-back.
struct Transform {
  // Both references are borrowed, so a `Transform` must not outlive the call it was built for.
  RuntimeState& runtime;
  GraphNeighbours& neighbours;
  // The group and number only label diagnostics: group 0x90 and number 0x1A give "90:1A: " before
  // the text.
  std::uint8_t group;
  std::uint16_t number;

  // A bitmap's picture to read; the budget's refusal of a picture made for the call is the error.
  std::expected<View, std::string> view(std::int32_t bitmap) const { return view_bitmap_image(runtime, neighbours, bitmap); }
  // A private copy of a bitmap's picture to change, held by `charge` against the budget.
  std::expected<Picture, std::string> copy(std::int32_t bitmap, image::ImageCharge& charge) const {
    return copy_bitmap_image(runtime, neighbours, bitmap, charge);
  }
  // The pixels of a result made before it is stored, and `working_rows` rows of its width beside it.
  std::expected<image::ImageCharge, std::string> admit_result(BitmapSize size, std::uint64_t working_rows = 0) const {
    // Scratch is counted as extra rows of the result's width: a 100 x 50 result with 10 working
    // rows is admitted as 100 x 60. The caller must keep the returned charge for as long as the
    // pixels are in use.
    return admit_working_pixels(runtime.graph.images, size.width, std::uint64_t{size.height} + working_rows,
                                diagnostic("the result"));
  }
  std::int32_t format(std::int32_t bitmap) const { return bitmap_format_code(runtime.graph, bitmap); }
  std::string diagnostic(std::string_view text) const { return fmt::format("{:02X}:{:02X}: {}", group, number, text); }
  // The Graph90 results replace the existing bitmap's pixels; its cached text no longer matches them.
  void store(std::int32_t bitmap, image::RgbaImage result) const {
    (void)store_bitmap_image(runtime.graph, bitmap, std::move(result));
    neighbours.messages->clear_bitmap_text_caches(runtime, bitmap);
  }
  // The destination's stored picture to write in place, unless the call also reads that very picture
  // (then it must see the pixels as they were, and the call writes a picture of its own).
  image::RgbaImage* in_place(std::int32_t bitmap, std::initializer_list<const image::RgbaImage*> reads) const {
    image::RgbaImage* stored = stored_bitmap_picture(runtime.graph, bitmap);
    // Pictures are compared by address. A null entry in `reads`, such as an absent mask, matches
    // nothing because `stored` is already known not to be null.
    if (stored == nullptr || std::ranges::find(reads, stored) != reads.end()) return nullptr;
    return stored;
  }
  void stored_in_place(std::int32_t bitmap) const {
    // No store call takes place on this path, so the registry has to be told that the pixels under
    // this number are different now.
    note_stored_bitmap_changed(runtime.graph, bitmap);
    neighbours.messages->clear_bitmap_text_caches(runtime, bitmap);
  }
};

// The picture a call changes: the destination's own stored picture in place, or a private copy of it
// (held by the budget) that is stored when the call is done.
struct Changed {
  // Points into the registry's own picture, so the bitmap must not be replaced or released between
  // obtaining this and calling `finish`.
  image::RgbaImage* stored = nullptr;
  std::optional<image::RgbaImage> copy;
  image::ImageCharge charge;
  // A copy wins over `stored`, because `written_whole` can leave both set when the stored picture
  // has the wrong size. One of the two must be set.
  image::RgbaImage& picture() { return copy ? *copy : *stored; }
};

// The destination seen through `view` made changeable: the stored picture itself unless the call reads
// it too, else a copy; a picture made for the view is the call's own already.
std::expected<Changed, std::string> changeable(const Transform& call, std::int32_t bitmap, BitmapView& view,
                                               std::initializer_list<const image::RgbaImage*> reads) {
  Changed changed;
  // This test comes first because a made picture belongs to this call alone. Its charge moves
  // along with it, so the budget goes on counting the pixels until the `Changed` is gone.
  if (view.made) {
    changed.copy = std::move(view.made);
    changed.charge = std::move(view.charge);
  } else if (image::RgbaImage* stored = call.in_place(bitmap, reads)) {
    changed.stored = stored;
  } else {
    auto copy = call.copy(bitmap, changed.charge);
    if (!copy) return std::unexpected(std::move(copy.error()));
    // The lookup has two ways to fail: an error is the budget's refusal, while an empty success
    // means that there is no such bitmap.
    if (!*copy) return std::unexpected(invalid_destination(bitmap));
    changed.copy = std::move(*copy);
  }
  return changed;
}

// Stores the changed picture, or reports the change made in place.
void finish(const Transform& call, std::int32_t bitmap, Changed& changed) {
  // Tests the copy, not `stored`, for the same reason as `Changed::picture`: both may be set, and
  // then the pixels are in the copy.
  if (changed.copy) {
    call.store(bitmap, std::move(*changed.copy));
    return;
  }
  call.stored_in_place(bitmap);
}

// The picture a call writes whole (every pixel): the destination's stored picture in place unless the
// call reads it, else a new one of the size, admitted with `working_rows` rows of scratch beside it.
std::expected<Changed, std::string> written_whole(const Transform& call, std::int32_t bitmap, BitmapSize size,
                                                  std::initializer_list<const image::RgbaImage*> reads,
                                                  std::uint64_t working_rows = 0) {
  Changed changed;
  changed.stored = call.in_place(bitmap, reads);
  // A stored picture of another size can't be written in place, since the kernels would run with
  // the wrong row length; it falls through to a new picture.
  if (changed.stored != nullptr && changed.stored->width == size.width && changed.stored->height == size.height) {
    // The result's pixels already exist in the registry here, so only the scratch rows are
    // charged.
    auto scratch =
        admit_working_pixels(call.runtime.graph.images, size.width, working_rows, call.diagnostic("the result"));
    if (!scratch) return std::unexpected(std::move(scratch.error()));
    changed.charge = std::move(*scratch);
    return changed;
  }
  auto charge = call.admit_result(size, working_rows);
  if (!charge) return std::unexpected(std::move(charge.error()));
  changed.charge = std::move(*charge);
  changed.copy = image::make_rgba_image(size.width, size.height);
  return changed;
}

// Calls on other formats pass their checks and then succeed without changing a pixel; callers rely
// on that being no error.
bool draws_format(std::int32_t format) { return format == 1 || format == 2; }

// Offsets are worked out in `size_t` from 64-bit coordinates, four bytes to a pixel. Nothing is
// checked: x and y must lie inside the picture.
std::uint8_t* pixel(image::RgbaImage& picture, std::int64_t x, std::int64_t y) {
  return picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
}
const std::uint8_t* pixel(const image::RgbaImage& picture, std::int64_t x, std::int64_t y) {
  return picture.pixels.data() + (static_cast<std::size_t>(y) * picture.width + static_cast<std::size_t>(x)) * 4;
}

// --- Graph90 0x19: crossfade and grey-mask wipe ---

Result synthesize_bitmap(const Transform& call, std::span<const std::int32_t> a) {
  const std::int32_t destination = a[0], x = a[1], y = a[2], source = a[3], mask = a[4], shift = a[5],
                     transition = a[6];
  // The order of the checks decides which message a call with several bad arguments gets, so
  // moving one changes what is reported.
  if (auto checked = validate_bitmap_number(destination); !checked) return checked;
  if (auto checked = validate_bitmap_number(source); !checked) return checked;
  if (auto checked = validate_effect_level(transition); !checked) return checked;
  auto target = call.view(destination);
  if (!target) return refuse(std::move(target.error()));
  if (!*target) return refuse(fmt::format("指定された出力先ビットマップ [ {} ] は存在しません", destination));
  auto from = call.view(source);
  if (!from) return refuse(std::move(from.error()));
  if (!*from) return refuse(fmt::format("指定された出力元ビットマップ [ {} ] は存在しません", source));
  const std::int32_t format = call.format(destination);
  if (format != call.format(source))
    return refuse(fmt::format(
        "出力先ビットマップ [ {} ] と出力元ビットマップ [ {} ] のピクセルモードには互換性がありません", destination,
        source));
  // Both no mask and a mask number without a bitmap end with `grey` null and give a plain
  // crossfade; only a budget refusal stops the call here.
  auto grey_view = mask == kNoBitmap ? std::expected<View, std::string>(std::nullopt) : call.view(mask);
  if (!grey_view) return refuse(std::move(grey_view.error()));
  const image::RgbaImage& source_picture = (*from)->picture();
  const image::RgbaImage* grey = *grey_view ? &(*grey_view)->picture() : nullptr;
  if (grey) {
    if (call.format(mask) != kGreyFormat)
      return refuse(fmt::format("指定されたビットマップ [ {} ] はグレイスケールではありません", mask));
    // The mask has to match the source, not the destination, whose size may differ from both.
    if (grey->width != source_picture.width || grey->height != source_picture.height)
      return refuse(fmt::format("指定された参照元グレイスケール [ {} ] はサイズが無効です", mask));
  }
  // A mask on a format 2 pair is accepted but draws nothing. This stands after the checks so that
  // bad arguments are still refused.
  if (!draws_format(format) || (format == 2 && grey)) return {};
  // The crossfade is placed at x, y and may leave destination pixels alone, so it needs the old
  // pixels. Source and mask are named as reads: if either is the destination's stored picture, a
  // copy is written instead.
  auto changed = changeable(call, destination, **target, {&source_picture, grey});
  if (!changed) return refuse(std::move(changed.error()));
  crossfade_pixels(changed->picture(), source_picture, grey, format, x, y, as_unsigned(shift), transition);
  finish(call, destination, *changed);
  return {};
}

// --- Graph90 0x1A: the warp through displacement maps ---

Result composite_bitmaps(const Transform& call, BitmapSize target, std::span<const std::int32_t> a) {
  const std::int32_t destination = a[0], source = a[1], map1 = a[2], map2 = a[3], alpha = a[4], bilinear = a[5];
  auto from = call.view(source);
  if (!from) return refuse(std::move(from.error()));
  if (!*from) return refuse(invalid_source(source));
  const BitmapInfo first = query_bitmap_info(call.runtime, map1);
  if (!first.valid)
    return refuse(fmt::format("第一ベクトルマップとして指定されたビットマップ [ {} ] は無効です", map1));
  const bool two_maps = map2 != kNoBitmap;
  // With one map `second` stays default-made, and each later use of it is guarded by `two_maps`.
  const BitmapInfo second = two_maps ? query_bitmap_info(call.runtime, map2) : BitmapInfo{};
  if (two_maps && !second.valid)
    return refuse(fmt::format("第二ベクトルマップとして指定されたビットマップ [ {} ] は無効です", map2));
  if (as_unsigned(alpha) > kMaxLevel) return refuse(invalid_level(alpha));
  // The first map may be larger than the destination but not smaller, while the second must equal
  // the first exactly. For a 640 x 480 destination, an 800 x 600 first map passes and then needs
  // an 800 x 600 second one.
  if (first.format != kDisplacementFormat || first.width < target.width || first.height < target.height)
    return refuse(not_a_vector_map("第一", map1, destination));
  if (two_maps &&
      (second.format != kDisplacementFormat || second.width != first.width || second.height != first.height))
    return refuse(not_a_vector_map("第二", map2, destination));
  const std::int32_t format = call.format(destination);
  if (format != call.format(source)) return refuse(modes_differ(destination, source));
  if (!draws_format(format)) return {};
  // Held until the function returns, so the budget covers the warped picture while it is made. The
  // warp writes a picture of its own, which lets source and destination be the same bitmap.
  auto result_charge = call.admit_result(target);
  if (!result_charge) return refuse(std::move(result_charge.error()));
  Picture warped = warp_with_displacement_maps(call.runtime.graph.displacement_maps, (*from)->picture(),
                                               {target.width, target.height}, map1,
                                               two_maps ? std::optional<std::int32_t>(map2) : std::nullopt,
                                               as_unsigned(alpha), bilinear != 0);
  // The map's info can be valid while its displacement pixels are missing, and this shows only
  // once the warp asks for them. The destination is still untouched.
  if (!warped) return refuse(call.diagnostic("displacement map pixels are absent"));
  call.store(destination, std::move(*warped));
  return {};
}

// --- Graph90 0x1B: the blurred copy ---

Result copy_bitmap(const Transform& call, BitmapSize target, std::span<const std::int32_t> a) {
  const std::int32_t destination = a[0], source = a[1], edge_mode = a[2], radius = a[3];
  auto from = call.view(source);
  if (!from) return refuse(std::move(from.error()));
  if (!*from) return refuse(invalid_source(source));
  const image::RgbaImage& picture = (*from)->picture();
  const std::int32_t format = call.format(destination);
  // The blur works pixel for pixel between equal sizes, so unlike the region scale it demands the
  // same width and height.
  if (format != call.format(source) || picture.width != target.width || picture.height != target.height)
    return refuse(fmt::format(
        "格納先ビットマップ [ {} ] と参照元ビットマップ [ {} ] のサイズ又はピクセルモードが一致していません",
        destination, source));
  if (as_unsigned(edge_mode) > 5) return refuse(fmt::format("無効なグラデーションタイプ [ {} ] が指定されました", edge_mode));
  if (as_unsigned(radius) > kMaxLevel) return refuse(invalid_level(radius));
  if (!draws_format(format)) return {};
  // Both directions blur through the window's rows between the passes.
  auto result = written_whole(call, destination, target, {&picture},
                              blur_working_rows(target.height, as_unsigned(radius), as_unsigned(edge_mode)));
  // The source is named as a read, so blurring a bitmap onto itself goes into a new picture;
  // otherwise the kernel would read pixels it had already blurred.
  if (!result) return refuse(std::move(result.error()));
  blur_by_type_into(picture, result->picture(), as_unsigned(radius), as_unsigned(edge_mode));
  finish(call, destination, *result);
  return {};
}

// --- Graph90 0x1C: a region scaled into a region ---

// The 16.16 source position of the first clipped destination pixel and the step per pixel, so the
// centre of the source span lands on the centre of the `clipped` destination pixels.
ScaleAxis axis_step(std::int32_t source_at, std::int32_t source_size, std::uint32_t ratio, std::int64_t clipped) {
  // The centre of the source span in 16.16: the start times 65536 plus half the size. A span of
  // 100 from 0 gives 3276800. The unsigned arithmetic wraps instead of overflowing.
  const auto base = static_cast<std::int32_t>(as_unsigned(source_at) * 65536u + as_unsigned(source_size) * 32768u);
  // Source pixels per destination pixel, so the ratio must not be 0; `scale_bitmap_region` tests
  // that before calling.
  const double inverse = 65536.0 / ratio;
  // Steps back from the centre by half the clipped pixels. With 100 source pixels onto 200 (ratio
  // 131080), that is 3276800 - 3276600 = 200, about 0.003 of a pixel, and the step comes to 32766.
  // As the count is the clipped one, a region hanging off the edge shows the middle of its source.
  double start = base - static_cast<double>(clipped) * 32768.0 * inverse;
  // Only when shrinking, the sample moves to the middle of the source pixels that one destination
  // pixel stands for. At half size the inverse is about 2, which adds about half a source pixel.
  if (ratio < 65536) start += (inverse / 2 - 0.5) * 65536.0;
  // The start can be negative, so it is wrapped to its two's complement bits, while the step is
  // held within the signed range.
  return {wrap_to_u32(start), static_cast<std::uint32_t>(saturate_to_i32(inverse * 65536.0))};
}

Result scale_bitmap_region(const Transform& call, BitmapView& destination_view, std::span<const std::int32_t> a) {
  const std::int32_t destination = a[0], dest_x = a[1], dest_y = a[2], dest_width = a[3], dest_height = a[4],
                     source = a[5], source_x = a[6], source_y = a[7], source_width = a[8], source_height = a[9];
  auto view = call.view(source);
  if (!view) return refuse(std::move(view.error()));
  if (!*view) return refuse(invalid_source(source));
  const image::RgbaImage* from = &(*view)->picture();
  // The sizes are tested as unsigned, so 0 and 1 are both refused; this also keeps the divisors in
  // `ratio` away from 0.
  if (as_unsigned(dest_width) < 2 || as_unsigned(dest_height) < 2)
    return refuse(fmt::format("無効な出力範囲 [ {}, {} ] が指定されました", dest_width, dest_height));
  if (as_unsigned(source_width) < 2 || as_unsigned(source_height) < 2)
    return refuse(fmt::format("無効な参照範囲 [ {}, {} ] が指定されました", source_width, source_height));
  const std::int32_t format = call.format(destination);
  if (format != call.format(source)) return refuse(modes_differ(destination, source));
  if (!draws_format(format)) return {};

  // Pixels outside the region must survive, hence `changeable` and not `written_whole`.
  auto changed = changeable(call, destination, destination_view, {from});
  if (!changed) return refuse(std::move(changed.error()));
  image::RgbaImage& target = changed->picture();
  // The region is clipped to the destination in 64 bits, because a position plus an unsigned
  // 32-bit size can exceed the 32-bit range.
  const std::int64_t c0 = std::max<std::int64_t>(0, dest_x);
  const std::int64_t c1 = std::min<std::int64_t>(target.width, std::int64_t{dest_x} + as_unsigned(dest_width));
  const std::int64_t r0 = std::max<std::int64_t>(0, dest_y);
  const std::int64_t r1 = std::min<std::int64_t>(target.height, std::int64_t{dest_y} + as_unsigned(dest_height));
  const auto ratio = [](std::int32_t to, std::int32_t from_size) {
    // The factor is 65540, so equal sizes give slightly more than 65536, and 100 onto 200 gives
    // 131080. The centring in `axis_step` spreads the small difference over both ends.
    return wrap_to_u32(static_cast<double>(as_unsigned(to)) * 65540.0 / as_unsigned(from_size));
  };
  const std::uint32_t rx = ratio(dest_width, source_width);
  const std::uint32_t ry = ratio(dest_height, source_height);
  // A strong reduction can bring a ratio to 0: 200000 source pixels onto 2 give 0.65, which
  // becomes 0. Such a region, like one wholly outside the destination, draws nothing, yet the call
  // succeeds.
  if (c1 > c0 && r1 > r0 && rx != 0 && ry != 0) {
    scale_region_pixels(target, *from, c0, c1, r0, r1, axis_step(source_x, source_width, rx, c1 - c0),
                        axis_step(source_y, source_height, ry, r1 - r0));
  }
  finish(call, destination, *changed);
  return {};
}

// --- Graph90 0x1D: rotate and zoom ---

Result transform_bitmap(const Transform& call, BitmapSize target, std::span<const std::int32_t> a) {
  const std::int32_t destination = a[0], source = a[1], scale = a[2], angle = a[3];
  auto from = call.view(source);
  if (!from) return refuse(std::move(from.error()));
  if (!*from) return refuse(invalid_source(source));
  const std::int32_t format = call.format(destination);
  if (format != call.format(source))
    return refuse(fmt::format("ビットマップ [ {} ] とビットマップ [ {} ] には互換性がありません", destination, source));
  // Only 0 is refused; the kernel receives the scale as unsigned.
  if (scale == 0) return refuse(fmt::format("無効な伸縮倍率 [ {} ] が指定されました", scale));
  if (!draws_format(format)) return {};
  const image::RgbaImage& picture = (*from)->picture();
  // The rotation reads source pixels from all over the picture, so a bitmap turned onto itself
  // must go into a new picture.
  auto result = written_whole(call, destination, target, {&picture});
  if (!result) return refuse(std::move(result.error()));
  rotate_zoom_into(result->picture(), picture, as_unsigned(scale), angle);
  finish(call, destination, *result);
  return {};
}

// --- Graph92 0x1A: the alpha plane as grey ---

Result compose_alpha_at_offset(const Transform& call, std::span<const std::int32_t> a) {
  const std::int32_t destination = a[0], x = a[1], y = a[2], primary = a[3], other = a[4], transition = a[5];
  const auto invalid = [](std::int32_t number) {
    return fmt::format("参照元に指定されたビットマップ [ {} ] は無効です", number);
  };
  auto first_view = call.view(primary);
  if (!first_view) return refuse(std::move(first_view.error()));
  if (!*first_view) return refuse(invalid(primary));
  const bool mixed = other != kNoBitmap;
  auto second_view = mixed ? call.view(other) : std::expected<View, std::string>(std::nullopt);
  if (!second_view) return refuse(std::move(second_view.error()));
  if (mixed && !*second_view) return refuse(invalid(other));
  const image::RgbaImage* first = &(**first_view).picture();
  const image::RgbaImage* second = mixed ? &(**second_view).picture() : nullptr;
  // Only the number's range is checked, up to 16383. The bitmap need not exist, because this call
  // registers a new one of the screen's size.
  if (as_unsigned(destination) > 0x3FFF)
    return refuse(fmt::format("生成先に指定されたビットマップ [ {} ] は無効です", destination));
  const std::int32_t format = call.format(primary);
  if (mixed && call.format(other) != format)
    return refuse(fmt::format("参照元に指定されたビットマップ [ {} ] 及び [ {} ] のピクセルモードが一致しません",
                              primary, other));
  const BitmapSize screen = call.runtime.display.screen_size();
  // Asked before the picture is made, so a refusal leaves an existing destination as it was.
  if (auto fits = admit_bitmap(call.runtime.graph, destination, screen.width, screen.height); !fits)
    return refuse(std::move(fits.error()));
  image::RgbaImage out = image::make_rgba_image(screen.width, screen.height);
  // Only format 2 contributes alpha here; for other formats the blank picture is still registered
  // as the result.
  if (format == 2) {
    // Only the low 16 bits count, read as signed: 0x0100 is 256 and 0xFFFF is -1. No clamp to
    // 0..256 follows.
    const auto t = static_cast<std::int64_t>(static_cast<std::int16_t>(transition & 0xFFFF));
    const std::int64_t columns = first->width, rows = first->height;
    const std::int64_t other_columns = mixed ? second->width : columns, other_rows = mixed ? second->height : rows;
    const std::int64_t c0 = std::max<std::int64_t>(0, x), r0 = std::max<std::int64_t>(0, y);
    // The smaller of the two sources bounds the area, so `column - x` and `row - y` stay inside
    // both pictures.
    const std::int64_t c1 = std::min<std::int64_t>(screen.width, std::int64_t{x} + std::min(columns, other_columns));
    const std::int64_t r1 = std::min<std::int64_t>(screen.height, std::int64_t{y} + std::min(rows, other_rows));
    for (std::int64_t row = r0; row < r1; ++row)
      for (std::int64_t column = c0; column < c1; ++column) {
        std::int64_t alpha = pixel(*first, column - x, row - y)[3];
        // Moves from the first alpha toward the second by t / 256: 200 and 100 at t = 128 give 200
        // + (-12800 >> 8) = 150. The mask brings a result outside 0..255, possible with other t,
        // back into a byte.
        if (mixed) alpha = (alpha + (((pixel(*second, column - x, row - y)[3] - alpha) * t) >> 8)) & 0xFF;
        std::uint8_t* d = pixel(out, column, row);
        std::memset(d, static_cast<int>(alpha), 3);
        // Pixels in the covered area become opaque grey; those outside keep the blank picture's
        // values.
        d[3] = 255;
      }
  }
  // Registered after the last read, since `first` or `second` may be the very bitmap being
  // replaced.
  register_runtime_bitmap(call.runtime.graph, destination, std::move(out), kGreyFormat);
  return {};
}

// Doubles as the list of calls handled here: 0 means that the call is not one of them. A new
// transform needs an entry here and, in Graph90, in `transform_work_per_pixel` and the dispatch.
std::size_t argument_count(std::uint8_t group, std::uint16_t number) {
  if (group == 0x92) return number == 0x1A ? 6 : 0;
  if (group != 0x90) return 0;
  switch (number) {
    case 0x19: return 7;
    case 0x1A: return 6;
    case 0x1B:
    case 0x1D: return 4;
    case 0x1C: return 10;
    default: return 0;
  }
}

// The default stands for 0x1D, as `argument_count` has already turned away numbers outside
// 0x19..0x1D.
std::uint64_t transform_work_per_pixel(std::uint16_t number) {
  switch (number) {
    case 0x19: return kSynthesizeWorkPerPixel;
    case 0x1A: return kCompositeWorkPerPixel;
    case 0x1B: return kBlurWorkPerPixel;
    case 0x1C: return kScaleWorkPerPixel;
    default: return kRotateWorkPerPixel;
  }
}

}  // namespace

Result bitmap_transform_call(RuntimeState& runtime, GraphNeighbours& neighbours, std::uint8_t group,
                             std::uint16_t number, std::span<const std::int32_t> arguments) {
  const Transform call{runtime, neighbours, group, number};
  const std::size_t count = argument_count(group, number);
  if (count == 0) return refuse(call.diagnostic("not a bitmap transform"));
  if (arguments.size() < count)
    return refuse(call.diagnostic(fmt::format("takes {} arguments, {} given", count, arguments.size())));
  // Leaves before the destination is looked up, since that bitmap may not exist yet. No work is
  // noted for this call.
  if (group == 0x92) return compose_alpha_at_offset(call, arguments);
  // The destination's size: the transforms below read it, and every call is charged by its pixels, so a
  // loop of transforms yields its pass by their work.
  const std::int32_t destination = arguments[0];
  // Measured before the transform runs and kept by value, so the charge doesn't depend on what the
  // call does to the bitmap.
  const std::optional<BitmapSize> target = bitmap_image_size(runtime, destination);
  const auto charge = [&](Result done) {
    // Refused calls cost nothing, while a call that succeeds without drawing is charged in full.
    // For 640 x 480 the count is 307200 pixels at the call's own rate.
    if (done && target)
      note_native_work(runtime, std::uint64_t{target->width} * target->height, transform_work_per_pixel(number));
    return done;
  };
  // Goes ahead of the size check because the crossfade has its own message for a missing
  // destination and checks the numbers and level first.
  if (number == 0x19) return charge(synthesize_bitmap(call, arguments));

  // The region scale changes the destination's pixels where its region falls; the others write them
  // whole.
  if (!target) return refuse(invalid_destination(destination));
  switch (number) {
    case 0x1A: return charge(composite_bitmaps(call, *target, arguments));
    case 0x1B: return charge(copy_bitmap(call, *target, arguments));
    case 0x1C: {
      // The view is made here so that a missing destination is reported before the source is
      // looked at.
      auto view = call.view(destination);
      if (!view) return refuse(std::move(view.error()));
      if (!*view) return refuse(invalid_destination(destination));
      return charge(scale_bitmap_region(call, **view, arguments));
    }
    default: return charge(transform_bitmap(call, *target, arguments));
  }
}

// Builds a white halo around the picture's opaque parts. The window sum of alpha over a (2r + 1)
// square is taken in two passes, rows through prefix sums and then columns through a running sum,
// so the cost per pixel doesn't grow with the radius. The result is 16 pixels wider and higher,
// with the source at (8, 8); a width below 1 gives it blank.
image::RgbaImage outline_alpha_mask(const image::RgbaImage& image, std::int32_t width) {
  const std::uint32_t out_width = image.width + 2 * kHaloMargin;
  const std::uint32_t out_height = image.height + 2 * kHaloMargin;
  image::RgbaImage out = image::make_rgba_image(out_width, out_height);
  if (width < 1 || image.pixels.size() < std::size_t{image.width} * image.height * 4) return out;
  const std::int64_t r = std::min(width, kMaxHaloRadius);
  const std::int64_t w = image.width, h = image.height;
  const auto alpha = [&](std::int64_t x, std::int64_t y) -> std::uint32_t { return pixel(image, x, y)[3]; };

  // Across: for every source row, the window sum around each output column (source column x - 8).
  std::vector<std::uint32_t> across(static_cast<std::size_t>(out_width) * image.height);
  std::vector<std::uint32_t> prefix(static_cast<std::size_t>(w) + 1);
  for (std::int64_t y = 0; y < h; ++y) {
    // `prefix[x]` is the sum of the alphas left of x, and `prefix[0]` stays 0. Alphas 0, 255, 255
    // give 0, 0, 255, 510, so the last two columns sum to 510 - 0.
    for (std::int64_t x = 0; x < w; ++x) prefix[x + 1] = prefix[x] + alpha(x, y);
    for (std::int64_t x = 0; x < out_width; ++x) {
      const std::int64_t centre = x - kHaloMargin;
      // Clamping both ends lets windows reach into the margin; one wholly outside the row has low
      // equal to high and sums to 0.
      const std::int64_t low = std::clamp<std::int64_t>(centre - r, 0, w);
      const std::int64_t high = std::clamp<std::int64_t>(centre + r + 1, 0, w);
      across[static_cast<std::size_t>(y * out_width + x)] = high > low ? prefix[high] - prefix[low] : 0;
    }
  }
  // Down: a running sum of the rows centre - r .. centre + r for each output column.
  std::vector<std::uint32_t> window(out_width, 0);
  const auto add_row = [&](std::int64_t row, bool adding) {
    // Rows above or below the picture count as transparent, so adding or dropping them changes
    // nothing.
    if (row < 0 || row >= h) return;
    const std::uint32_t* line = across.data() + row * out_width;
    for (std::uint32_t x = 0; x < out_width; ++x) window[x] = adding ? window[x] + line[x] : window[x] - line[x];
  };
  // Primes the window with all but the last row of the first output line. The loop below can then
  // add one row before using the window and drop one after, and it subtracts only rows that were
  // added.
  for (std::int64_t row = -kHaloMargin - r; row < -kHaloMargin + r; ++row) add_row(row, true);
  for (std::int64_t y = 0; y < out_height; ++y) {
    const std::int64_t centre = y - kHaloMargin;
    add_row(centre + r, true);
    for (std::int64_t x = 0; x < out_width; ++x) {
      const std::int64_t sx = x - kHaloMargin;
      // The source's own alpha here, taken as 0 in the margin, where reading the picture would run
      // out of bounds.
      const std::uint32_t v = (sx >= 0 && sx < w && centre >= 0 && centre < h) ? alpha(sx, centre) : 0;
      // Fully opaque source pixels get no halo; their output stays blank.
      if (v == 255) continue;
      std::uint8_t* d = pixel(out, x, y);
      std::memset(d, 255, 3);
      // The halo fills what the source leaves uncovered. With v = 100 and a sum of 255 or more,
      // alpha is 155; with v = 0 and a sum of 51 it is 51. Capping the sum at 255 keeps the result
      // within a byte.
      d[3] = static_cast<std::uint8_t>((255 - v) * std::min<std::uint32_t>(window[x], 255) / 255);
    }
    add_row(centre - r, false);
  }
  return out;
}

}  // namespace quillmere::app
