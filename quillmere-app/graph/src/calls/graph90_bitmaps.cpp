/*
 * Carries out the bitmap calls of the Graph90 family: loading, importing, saving, flipping,
 * shrinking, scaling and transforming. Each handler pops its arguments last one first, checks
 * them, hands the pixel work to the bitmap operations or the effects service and turns the outcome
 * into a call result. Refusals take two forms: a script error with a message, or a status number
 * that lets the script go on. Pictures, formats, sizes and slots live in the runtime's graph
 * state, so what one call registers is what the next one reads.
 */
#include "quillmere-app/graph/src/calls/graph90_bitmaps.hpp"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/graph/src/calls/graph90_handler.hpp"
#include "quillmere-app/graph/src/calls/graph92_preload.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/model/bitmap_ops.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/graph/src/model/dc_cache.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kGraph90BitmapsTarget = "quillmere_app::graph::graph90_bitmaps";

using graph_call_results::none;
using graph_call_results::fail;
using graph_call_results::pop_int;

vm::NativeCallResult status(std::int32_t value) { return vm::NativeCallResult::done(vm::VmValue::Int(value)); }

// A missing text argument becomes an empty string here, so the handlers go on with it rather than
// failing at the pop.
std::string pop_text(vm::NativeCall& call) { return pop_call_string_arg(call.args).value_or(std::string()); }

std::string invalid_destination(std::int32_t bitmap) {
  return fmt::format("出力先に指定されたビットマップ [ {} ] は無効です", bitmap);
}
std::string invalid_source(std::int32_t bitmap) {
  return fmt::format("参照元に指定されたビットマップ [ {} ] は無効です", bitmap);
}
std::string missing_file(std::string_view name_space, std::string_view name) {
  return fmt::format("指定されたファイル [ {} : {} ] は存在しません", name_space, name);
}
std::string not_bg_file(std::string_view name_space, std::string_view name) {
  return fmt::format("指定されたファイル [ {} : {} ] はBG形式ではありません", name_space, name);
}

// The destination and the source of a bitmap-to-bitmap call, both valid numbers.
std::optional<std::string> check_bitmap_pair(std::int32_t destination, std::int32_t source) {
  // The destination is checked first, so when both numbers are bad the message names the
  // destination.
  if (auto checked = validate_bitmap_number(destination); !checked) return checked.error();
  if (auto checked = validate_bitmap_number(source); !checked) return checked.error();
  return std::nullopt;
}

// Without a game folder there is no policy either; the pointer is tested before it is used.
bool file_policy_installed(GraphCallContext& context) {
  return context.neighbours.game_folder && context.neighbours.game_folder->file_policy_installed();
}

// Decides how many values are popped, so a wrong number here would shift every argument the
// effects service sees.
std::size_t synthesis_arity(std::uint16_t number) {
  switch (number) {
    case 0x19: return 7;
    case 0x1A: return 6;
    case 0x1C: return 10;
    default: return 4;  // 1B, 1D
  }
}

// Statuses of C4 and C5.
constexpr std::int32_t kImportBadMode = -1;
constexpr std::int32_t kImportUnreadable = 1;
constexpr std::int32_t kImportUndecodable = 2;
// The same number as kImportUndecodable: under a file policy a picture that decodes and one that
// does not give the script the same answer.
constexpr std::int32_t kImportUnderPolicy = 2;
constexpr std::int32_t kSaveNoImage = -1;
constexpr std::int32_t kSaveBadFormat = 4;
constexpr std::int32_t kSaveFailed = 5;
// A format number as the script passes it, not a status; that kSaveBadFormat is also 4 has no
// bearing on it.
constexpr std::int32_t kPngFormat = 4;

// The checks run from the cheapest to the dearest and the first failure answers: mode, folder,
// read, decode. A bad mode therefore gives -1 even when the file does not exist. `destination` is
// used for the log only.
std::int32_t import_status(GraphCallContext& context, std::int32_t destination, const std::string& file,
                           std::int32_t pixel_mode) {
  if (pixel_mode != -1 && pixel_mode != 1 && pixel_mode != 2 && pixel_mode != 3) return kImportBadMode;
  const bool policy = file_policy_installed(context);
  // Without a policy nothing confines the read but this: only files inside the game folder.
  if (!policy && !path_inside_folder(file)) return kImportUnreadable;
  const std::shared_ptr<archive::ArchiveSet>& archives = context.runtime.game.archives;
  // Missing archives and a failed read both leave this empty and share one status.
  const std::optional<std::vector<std::uint8_t>> bytes =
      archives ? load_resource_bytes(*archives, "", file) : std::nullopt;
  if (!bytes) return kImportUnreadable;
  // Decoded only to be checked, but still held to what the image budget has left.
  const auto decoded = image::decode_image(*bytes, store_decode_limits(context.runtime.graph.images, ""));
  if (!decoded) return kImportUndecodable;
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"destination", std::to_string(destination)}, {"width", std::to_string(decoded->width)},
                 {"height", std::to_string(decoded->height)}),
                "GraphImportExternalImage decoded");
  return policy ? kImportUnderPolicy : 0;
}

std::int32_t save_status(GraphCallContext& context, const std::string& file, std::int32_t format, std::int32_t bitmap) {
  // The cast folds negative formats into the refusal: -1 becomes 0xFFFFFFFF, which is not below 5.
  if (static_cast<std::uint32_t>(format) >= 5) return kSaveBadFormat;
  const std::optional<image::RgbaImage> picture = bitmap_image(context.runtime, context.neighbours, bitmap);
  if (!picture) return kSaveNoImage;
  // Formats 0 to 3 pass the range check but are not written: they answer kSaveFailed for a bitmap
  // with a picture and kSaveNoImage for one without, because the picture is looked up first.
  if (format != kPngFormat) return kSaveFailed;
  auto png = image::encode_rgba_png(*picture);
  if (!png) {
    QM_WARN(kGraph90BitmapsTarget, "Graph90:C5 could not encode bitmap {} as PNG: {}", bitmap, png.error().display());
    return kSaveFailed;
  }
  // The host does the writing, so its absence is tested just before the write. By then the picture
  // has been found and encoded, and the earlier statuses do not depend on a host.
  if (context.host == nullptr) {
    QM_WARN(kGraph90BitmapsTarget, "Graph90:C5 could not save {}: the call came without a host to save through", file);
    return kSaveFailed;
  }
  if (auto written = context.host->write_file_bytes(file, *png); !written) {
    QM_WARN(kGraph90BitmapsTarget, "Graph90:C5 could not save {}: {}", file, written.error());
    return kSaveFailed;
  }
  return 0;
}

}  // namespace

// One handler serves several call numbers: the number sets the argument count and goes on to the
// effects service, together with the family 0x90, to pick the operation.
vm::NativeCallResult graph90_bitmap_transform(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> args = pop_graph90_int_args(call, synthesis_arity(call.number));
  auto done = context.neighbours.effects->bitmap_transform_call(context.runtime, 0x90, call.number, args);
  return done ? none() : fail(std::move(done.error()));
}

// Judges the leading bytes, not the file name. A failed read counts as no BG file, and the length
// is tested before the two letters so that an empty or one-byte file is not read past its end.
// Taking the result by value lets the bytes be moved out.
bool resource_is_cbg_or_bmp(archive::ArchiveResult<std::vector<std::uint8_t>> read) {
  if (!read) return false;
  const std::vector<std::uint8_t> bytes = std::move(*read);
  return image::is_cbg_image(bytes) || (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M');
}

vm::NativeCallResult graph90_load_bg_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::string name = pop_text(call);
  const std::string name_space = pop_text(call);
  const std::int32_t bitmap = pop_int(call);
  if (auto checked = validate_bitmap_number(bitmap); !checked) return fail(std::move(checked.error()));
  RuntimeState& runtime = context.runtime;
  const std::shared_ptr<archive::ArchiveSet>& archives = runtime.game.archives;
  // An entry can only be found when `archives` is set, so the check below also covers the use of
  // `archives` after it.
  const auto entry = archives ? lookup_resource_by_archive(*archives, name_space, name) : std::nullopt;
  if (!entry) return fail(missing_file(name_space, name));
  const bool bg = resource_is_cbg_or_bmp(archives->read_resource_raw(*entry));
  if (context.service == nullptr) return fail("Graph90:C0 reached without the graph service that loads images");
  // The order matters: for a file of another kind the load is never started, so the bitmap keeps
  // what it had. Both failures give the same message.
  if (!bg || !load_image_into_bitmap(runtime, *context.service, bitmap, name_space, name))
    return fail(not_bg_file(name_space, name));

  // The bitmap keeps the BG image's size and format and is cleared to the format's empty colour.
  GraphState& graph = runtime.graph;
  // Runs after the load because size and format come from what the load registered. Without a size
  // entry the loaded picture is left as it is.
  if (const std::optional<BitmapSize> size = bitmap_size(graph, bitmap)) {
    const auto format = graph.bitmap_formats.find(bitmap);
    // A bitmap without a format entry counts as format 2, the one with alpha.
    const bool transparent = format == graph.bitmap_formats.end() || format->second == 2;
    // The product is formed in size_t, so large sides do not wrap at 32 bits; 800 x 600 needs
    // 1,920,000 bytes. All zero means transparent black.
    image::RgbaImage cleared{size->width, size->height,
                             std::vector<std::uint8_t>(std::size_t{size->width} * size->height * 4, 0)};
    // Touches every fourth byte from index 3, the alpha of each RGBA pixel, which turns the
    // picture into opaque black.
    if (!transparent)
      for (std::size_t i = 3; i < cleared.pixels.size(); i += 4) cleared.pixels[i] = 255;
    std::string key = runtime_bitmap_key(bitmap);
    // The key is copied into the picture store first and moved into the slot afterwards; the other
    // way round the picture would be stored under a moved-from name.
    put_named_image(graph.images, key, std::move(cleared));
    graph.bitmap_slots.insert_or_assign(bitmap, BitmapSlot{std::move(key), next_slot_revision()});
  }
  return none();
}

vm::NativeCallResult graph90_flip_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t direction = pop_int(call);
  const std::int32_t source = pop_int(call);
  const std::int32_t destination = pop_int(call);
  if (auto refused = check_bitmap_pair(destination, source)) return fail(std::move(*refused));
  const BitmapOpResult flipped = flip_bitmap(context.runtime, context.neighbours, destination, source, direction);
  if (flipped) return none();
  switch (flipped.error()) {
    case BitmapOpCode::InvalidDestination: return fail(invalid_destination(destination));
    case BitmapOpCode::NoSourceImage: return fail(invalid_source(source));
    // Any code other than the two above is reported as a bad direction, so a new operation code
    // would need its own case here.
    default: return fail(fmt::format("無効な方向 [ {} ] が指定されました", direction));
  }
}

// Only a source that is too small has its own message; each other failure of the operation is
// reported as an invalid source, even one that concerned the destination.
vm::NativeCallResult graph90_downsample_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t source = pop_int(call);
  const std::int32_t destination = pop_int(call);
  if (auto refused = check_bitmap_pair(destination, source)) return fail(std::move(*refused));
  const BitmapOpResult halved = downsample_bitmap_half(context.runtime, context.neighbours, destination, source);
  if (halved) return none();
  if (halved.error() == BitmapOpCode::SourceTooSmall)
    return fail(fmt::format("参照元に指定されたビットマップ [ {} ] は小さすぎます", source));
  return fail(invalid_source(source));
}

vm::NativeCallResult graph90_import_image(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t pixel_mode = pop_int(call);
  const std::string file = pop_text(call);
  const std::int32_t destination = pop_int(call);
  const std::int32_t answer = import_status(context, destination, file, pixel_mode);
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"destination", std::to_string(destination)}, {"file", file},
                 {"pixel_mode", std::to_string(pixel_mode)}, {"status", std::to_string(answer)}),
                "GraphImportExternalImage");
  // Failures reach the script as this status and never as a script error, unlike those of the flip
  // and downsample calls.
  return status(answer);
}

vm::NativeCallResult graph90_save_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  // Refused before any argument is popped, so under a file policy no picture is looked up and
  // nothing is encoded.
  if (file_policy_installed(context)) return fail(std::string(kExternalExportRefused));
  const std::int32_t bitmap = pop_int(call);
  // Popped to reach the arguments below it; the value goes to the log only.
  const std::int32_t quality = pop_int(call);
  const std::int32_t format = pop_int(call);
  const std::string file = pop_text(call);
  const std::int32_t answer = save_status(context, file, format, bitmap);
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"bitmap", std::to_string(bitmap)}, {"file", file}, {"format", std::to_string(format)},
                 {"quality", std::to_string(quality)}, {"status", std::to_string(answer)}),
                "GraphSaveBitmapToImageFile");
  return status(answer);
}

vm::NativeCallResult graph90_register_bg_data(GraphCallContext&, vm::NativeCall& call) {
  const std::int32_t size = pop_int(call);
  const std::int32_t data = pop_int(call);
  const std::string name = pop_text(call);
  const std::string name_space = pop_text(call);
  // The bytes live in VM memory, which only the interpreter's own arm of this call can read.
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"namespace", name_space}, {"name", name}, {"source_pointer", std::to_string(data)},
                 {"size", std::to_string(size)}),
                "GraphRegisterBgResourceData fallback");
  // Status 0 is given whatever the arguments were, as nothing is read or kept on this path.
  return status(0);
}

vm::NativeCallResult graph90_load_cached_bg(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t consume = pop_int(call);
  // Both names are lower-cased before either table is asked, since registered data is kept under
  // lower-cased names.
  const std::string name = platform::text::ascii_lower(pop_text(call));
  const std::string name_space = platform::text::ascii_lower(pop_text(call));
  const std::int32_t bitmap = pop_int(call);
  if (auto checked = validate_bitmap_number(bitmap); !checked) return fail(std::move(checked.error()));

  RuntimeState& runtime = context.runtime;
  std::optional<std::vector<std::uint8_t>> bytes;
  auto& preloads = runtime.graph.bitmap_preloads;
  // The preloads are asked first and the cache only when they have nothing. A nonzero `consume`
  // takes the entry out even if its bytes then fail to decode; zero copies it, so the next call
  // finds it again. `consume` has no effect on the cache.
  if (const auto preloaded = preloads.find(preloaded_bitmap_key(name_space, name)); preloaded != preloads.end()) {
    if (consume != 0) {
      // Moved out before the erase, which destroys the entry and ends the iterator.
      bytes = std::move(preloaded->second);
      preloads.erase(preloaded);
    } else {
      bytes = preloaded->second;
    }
  }
  if (!bytes && runtime.graph.dc_cache)
    bytes = dc_cache_get(*runtime.graph.dc_cache, name_space, name, dc_cache_stamp(runtime));
  // Stays 0 both when no bytes were found and when they do not decode; in either case the bitmap
  // is left untouched.
  std::int32_t loaded = 0;
  if (bytes) {
    // The format is read from the encoded bytes, since the decoded picture is RGBA whatever the
    // file held.
    const BitmapFormat format = image_bitmap_format(*bytes);
    if (auto decoded = image::decode_image(*bytes, store_decode_limits(runtime.graph.images, runtime_bitmap_key(bitmap)))) {
      register_runtime_bitmap(runtime.graph, bitmap, std::move(*decoded), static_cast<std::int32_t>(format));
      loaded = 1;
    }
  }
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"bitmap", std::to_string(bitmap)}, {"namespace", name_space}, {"name", name},
                 {"consume", std::to_string(consume)}, {"loaded", std::to_string(loaded)}),
                "GraphLoadCachedBgBitmap");
  return status(loaded);
}

// After the pop, a[0] is the destination, a[3] the source, and the other sixteen values are
// parameters of the transform.
vm::NativeCallResult graph90_transform_general(GraphCallContext& context, vm::NativeCall& call) {
  std::vector<std::int32_t> a = pop_graph90_int_args(call, 18);
  a.resize(18, 0);  // a shorter call leaves its last values 0
  RuntimeState& runtime = context.runtime;
  // The call registers the destination anew with the drawn picture. When the destination shows its own
  // picture and the source is another, the picture is drawn where it lies; otherwise (a picture other
  // numbers show, one made for the call, or the source itself) into a private copy held by the image
  // budget, a copy past it refusing the call. The source is read in place.
  const bool own_picture = own_runtime_bitmap_picture(runtime.graph, a[0]) != nullptr;
  // Declared before `copy` so that it is destroyed after it: the budget stays charged for as long
  // as the copy exists.
  image::ImageCharge copy_charge;
  std::optional<image::RgbaImage> copy;
  // Fills `copy` and answers nothing, or answers the refusal to return: an error from the copying
  // itself, or a destination without a picture.
  const auto copy_destination = [&]() -> std::optional<vm::NativeCallResult> {
    auto copied = copy_bitmap_image(runtime, context.neighbours, a[0], copy_charge);
    if (!copied) return fail(std::move(copied.error()));
    if (!*copied) return fail(fmt::format("生成先に指定されたビットマップ [ {} ] は無効です", a[0]));
    copy = std::move(*copied);
    return std::nullopt;
  };
  if (!own_picture)
    if (auto refused = copy_destination()) return std::move(*refused);
  auto viewed = view_bitmap_image(runtime, context.neighbours, a[3]);
  if (!viewed) return fail(std::move(viewed.error()));
  if (!*viewed) return fail(invalid_source(a[3]));
  // Refers into `viewed`, which must therefore stay alive until the transform is done.
  const image::RgbaImage& source = (*viewed)->picture();
  // Looked up after the source: a screen capture made for it may have put pictures.
  image::RgbaImage* in_place = own_picture ? own_runtime_bitmap_picture(runtime.graph, a[0]) : nullptr;
  // The private copy is needed after all when the capture took the picture away from this bitmap,
  // or when source and destination are the same picture: drawing in place would then read pixels
  // already overwritten.
  if (own_picture && (in_place == nullptr || in_place == &source)) {
    in_place = nullptr;
    if (auto refused = copy_destination()) return std::move(*refused);
  }
  // Exactly one of the two is available here: whenever `in_place` is null, one of the calls above
  // has filled `copy`.
  image::RgbaImage& destination = in_place != nullptr ? *in_place : *copy;
  const std::int32_t destination_format = bitmap_format_code(runtime.graph, a[0]);
  const std::int32_t source_format = bitmap_format_code(runtime.graph, a[3]);
  // Closes the gap left by the source number: a[1] and a[2] come first, then a[4] lands at index 2
  // and a[17] at index 15. The last two values are also passed on their own below.
  std::array<std::int32_t, 16> parameters{a[1], a[2]};
  std::copy(a.begin() + 4, a.end(), parameters.begin() + 2);
  const bool changed = context.neighbours.effects->perspective_blit(
      runtime, destination, static_cast<std::uint32_t>(destination_format), source,
      static_cast<std::uint32_t>(source_format), parameters, a[16], a[17]);
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"destination", std::to_string(a[0])}, {"source", std::to_string(a[3])},
                 {"changed", changed ? "true" : "false"}),
                "GraphTransformBitmapGeneral");
  // When nothing changed, nothing is registered and no work is noted; a private copy is simply
  // dropped.
  if (changed) {
    // Must stay ahead of the registration: `destination` may refer to `copy`, which is moved away
    // there. The product is widened to 64 bits first.
    note_native_work(runtime, std::uint64_t{destination.width} * destination.height, kPerspectiveWorkPerPixel);
    if (in_place != nullptr)
      register_runtime_bitmap_in_place(runtime.graph, a[0], destination_format);
    else
      register_runtime_bitmap(runtime.graph, a[0], std::move(*copy), destination_format);
  }
  return none();
}

vm::NativeCallResult graph90_scale_aspect_fit(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t source = pop_int(call);
  const std::int32_t destination = pop_int(call);
  RuntimeState& runtime = context.runtime;
  // These lookups stand in for a number check: a number without a picture is refused, the
  // destination before the source. Should the scaling itself then answer false, the call still
  // succeeds and only the log shows it.
  if (!bitmap_image(runtime, context.neighbours, destination)) return fail(invalid_destination(destination));
  if (!bitmap_image(runtime, context.neighbours, source)) return fail(invalid_source(source));
  const bool scaled = scale_bitmap_aspect_fit(runtime, context.neighbours, destination, source);
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"destination", std::to_string(destination)}, {"source", std::to_string(source)},
                 {"scaled", scaled ? "true" : "false"}),
                "GraphScaleBitmapAspectFit");
  return none();
}

vm::NativeCallResult graph90_encode_bitmap(GraphCallContext&, vm::NativeCall& call) {
  const std::int32_t parameter = pop_int(call);
  const std::int32_t format = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  const std::int32_t size_out = pop_int(call);
  const std::int32_t destination = pop_int(call);
  // The buffer lives in VM memory, which only the interpreter's own arm of this call can write.
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph90BitmapsTarget,
                ({"destination", std::to_string(destination)}, {"size_out", std::to_string(size_out)},
                 {"bitmap", std::to_string(bitmap)}, {"format", std::to_string(format)},
                 {"parameter", std::to_string(parameter)}),
                "GraphEncodeBitmapToBuffer fallback");
  // Ends without a status, so the script gets no encode error code from this path.
  return none();
}

}  // namespace quillmere::app
