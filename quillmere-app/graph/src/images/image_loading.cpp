/*
 * Loads pictures by archive and entry name into the graph's named image store and, when a target
 * is given, registers them as that numbered bitmap. A plain name is looked for in the store, then
 * in the evicted queue, then as a loose file or archive resource; a name with '/' is composed from
 * separately loaded layers. The key "archive:entry" ties the pixels to the side tables of formats
 * and embedded points, which have to change together with them. The header is classified before
 * decoding, and if either step fails nothing is stored or registered. A fitting system graphic can
 * also change the screen size on the way.
 */
#include "quillmere-app/graph/src/images/image_loading.hpp"

#include <charconv>
#include <utility>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/log/log.hpp"
#include "platform/text/white_space.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-image/src/bmp.hpp"
#include "quillmere-image/src/cbg.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/raw_image.hpp"

namespace quillmere::app {

namespace {

using platform::log::Level;
using Bytes = std::vector<std::uint8_t>;

// What the header says of a picture before it is decoded.
struct NativeFormat {
  std::uint32_t code = kNative32Bit;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> cbg;  // bit depth, subtype
  // Set only for a CBG picture whose header flag is 1; the other kinds leave it empty.
  std::optional<IntPoint> point;
};

// `{:?}` of an optional value: Some(value) or None.
template <typename T>
std::string debug_form(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}
std::string debug_form(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& value) {
  return value ? fmt::format("Some(({}, {}))", value->first, value->second) : std::string("None");
}
std::string debug_form(const std::optional<IntPoint>& value) {
  return value ? fmt::format("Some(({}, {}))", value->x, value->y) : std::string("None");
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds the 26 ASCII letters and nothing else, so the result does not depend on the locale and
    // other bytes have to match exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Takes the key out of the evicted-image queue (the others keep their order) and stores it again.
bool revive_evicted_image(GraphState& graph, std::string_view key) {
  EvictedImageQueue& queue = graph.loaded_images.evicted;
  for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
    if (it->key != key) continue;
    // Has to be counted before the image is moved out, since the moved-from pixel buffer no longer
    // tells its size and the queue's total would drift.
    queue.bytes -= it->image.pixels.size();
    EvictedImage revived = std::move(*it);
    // Erasing ends the use of this iterator; the function returns right after storing the image
    // instead of going on with the loop.
    queue.items.erase(it);
    put_named_image(graph.images, std::move(revived.key), std::move(revived.image));
    return true;
  }
  return false;
}

// The registration of a loaded picture as the target bitmap, in the order every reader expects.
void register_loaded_bitmap(GraphState& graph, BitmapNumber target, const std::string& key, std::uint32_t width,
                            std::uint32_t height, std::uint32_t format, std::optional<IntPoint> point) {
  // A fresh revision is taken even when the key stays the same, so a reloaded slot differs from
  // the earlier one.
  graph.bitmap_slots.insert_or_assign(target, BitmapSlot{key, next_slot_revision()});
  graph.bitmap_sizes.insert_or_assign(target, BitmapSize{width, height});
  graph.bitmap_formats.insert_or_assign(target, static_cast<std::int32_t>(format));
  // Runs before the new point is stored, so whatever it clears for this number cannot take that
  // point away again.
  remove_bitmap_aux_record(graph, target);
  if (point) graph.bitmap_reference_points.insert_or_assign(target, *point);
  // An earlier record under this number is replaced whole, so nothing set on it carries over to
  // the new picture.
  graph.windows.insert_or_assign(target, new_window_record(target, width, height, false));
}

std::optional<IntPoint> stored_point(const LoadedImageState& loaded, std::string_view key) {
  const auto it = loaded.embedded_points.find(key);
  return it == loaded.embedded_points.end() ? std::nullopt : std::optional<IntPoint>(it->second);
}

// A key without an entry in the table is reported as 32-bit, the same default a fresh NativeFormat
// has.
std::uint32_t stored_format(const LoadedImageState& loaded, std::string_view key) {
  const auto it = loaded.formats.find(key);
  return it == loaded.formats.end() ? kNative32Bit : it->second;
}

// The bytes of the entry: a loose file named like it, the named archive, the first archive holding it.
std::optional<Bytes> read_image_bytes(const archive::ArchiveSet& archives, std::string_view archive,
                                      std::string_view entry) {
  const HostRoots roots{game_root_absolute(archives), std::nullopt};
  // The loose file is looked up by entry name alone, so it takes precedence over the resource
  // whichever archive was asked for.
  if (auto loose = read_loose_game_file(archives, roots, entry)) return loose;
  if (const auto found = lookup_resource_by_archive(archives, archive, entry)) {
    // Once the named archive has the entry, a failed read ends the search; the other archives are
    // not tried as a substitute.
    auto bytes = archives.read_resource(*found);
    return bytes ? std::optional<Bytes>(std::move(*bytes)) : std::nullopt;
  }
  // A blank archive or entry name stops here, so the search across the mounted archives runs only
  // for requests that name both.
  if (platform::text::trim_white_space(archive).empty() || platform::text::trim_white_space(entry).empty())
    return std::nullopt;
  // Searches by entry name without regard to the archive, which can return a resource of the same
  // name from elsewhere; the warning below records which archive answered.
  const auto alternate = archives.find_resource_entry(entry);
  if (!alternate) return std::nullopt;
  auto bytes = archives.read_resource(*alternate);
  if (!bytes) return std::nullopt;
  QM_LOG_FIELDS(Level::Warn, kImageLogTarget,
                ({"requested_archive", std::string(archive)},
                 {"resolved_archive", alternate->archive_path.filename().string()},
                 {"resource", std::string(entry)}),
                "resolved missing archive image resource from alternate mounted archive");
  return std::move(*bytes);
}

// The native format code from the header; none (logged where the refusal is the file's fault) when the
// picture is refused.
std::optional<NativeFormat> native_format(std::span<const std::uint8_t> bytes, std::string_view archive,
                                          std::string_view entry) {
  // The kinds are tested in the order CBG, BMP, raw, and the first match decides. Bytes that match
  // none of them are still accepted at the end.
  if (image::is_cbg_image(bytes)) {
    const auto header = image::parse_cbg_header(bytes);
    if (!header) return std::nullopt;
    // The extra header bytes are read as little-endian 16-bit values: subtype at 0, flag at 2, and
    // the point's x and y at 4 and 6.
    const std::uint16_t subtype = platform::load_le<std::uint16_t>(header->extra.data());
    const std::uint16_t flag = platform::load_le<std::uint16_t>(header->extra.data() + 2);
    // 0 means no point and 1 means a point follows; a larger value refuses the whole picture, not
    // just its point.
    if (flag > 1) {
      QM_LOG_FIELDS(Level::Warn, kImageLogTarget,
                    ({"archive", std::string(archive)}, {"resource", std::string(entry)}, {"flag", fmt::format("{}", flag)}),
                    "rejecting CBG with invalid embedded-point flag");
      return std::nullopt;
    }
    NativeFormat format;
    format.cbg = std::pair<std::uint32_t, std::uint32_t>{header->bits_per_pixel, subtype};
    switch (header->bits_per_pixel) {
      case 8: format.code = kNativeGrey; break;
      case 16: format.code = kNative16Bit; break;
      case 24: format.code = kNative24Bit; break;
      case 32: {
        // Indexed by subtype less 4: subtypes 4, 5, 6 and 7 give codes 4, 5, 2 and 1. The range
        // test below guards the index, and other subtypes become plain 32-bit.
        static constexpr std::uint32_t kBySubtype[] = {4, 5, 2, 1};
        format.code = subtype >= 4 && subtype <= 7 ? kBySubtype[subtype - 4] : kNative32Bit;
        break;
      }
      case 48: format.code = kNative48Bit; break;
      default:
        QM_LOG_FIELDS(Level::Warn, kImageLogTarget,
                      ({"archive", std::string(archive)}, {"resource", std::string(entry)},
                       {"bpp", fmt::format("{}", header->bits_per_pixel)}, {"subtype", fmt::format("{}", subtype)}),
                      "rejecting CBG with unsupported native bitmap format");
        return std::nullopt;
    }
    if (flag == 1)
      format.point = IntPoint{platform::load_le<std::uint16_t>(header->extra.data() + 4),
                              platform::load_le<std::uint16_t>(header->extra.data() + 6)};
    return format;
  }
  if (bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M') {
    // The result is used as the format code here; the pixels come later from decode_image.
    const auto code = image::decode_bmp_image(bytes);
    if (!code) return std::nullopt;
    return NativeFormat{*code, std::nullopt, std::nullopt};
  }
  if (const auto raw = image::raw_image_bitmap_format(bytes)) return NativeFormat{*raw, std::nullopt, std::nullopt};
  // Unrecognised bytes also get a code here, grey or 32-bit. Whether they are a picture at all is
  // left to the decoder in load_image_bytes.
  return NativeFormat{image::image_is_grayscale(bytes) ? kNativeGrey : kNative32Bit, std::nullopt, std::nullopt};
}

// The first system graphic of a display mode's size fixes the screen size, once per runtime.
void infer_screen_size(RuntimeState& runtime, GraphService& graph, std::string_view archive, std::string_view entry,
                       const image::RgbaImage& picture) {
  // Becomes 1 only after a picture has matched a display mode, so graphics of other sizes leave
  // the question open for later ones.
  if (runtime.graph.loaded_images.screen_size_inferred != 0) return;
  if (!ascii_iequal(archive, kSystemGraphicsArchive)) return;
  if (picture.width < 640 || picture.height < 480) return;
  bool listed = false;
  for (const DisplayMode& mode : runtime.display.modes)
    listed = listed || (mode.enabled == 1 && mode.width == picture.width && mode.height == picture.height);
  if (!listed) return;
  // Set before the comparison with the current size, so a graphic that merely confirms the size
  // settles the matter too.
  runtime.graph.loaded_images.screen_size_inferred = 1;
  if (runtime.display.screen_size() == BitmapSize{picture.width, picture.height}) return;
  // Both sides are at most 16384 here: the decoder's picture budget keeps them there.
  const auto width = static_cast<std::int32_t>(picture.width);
  const auto height = static_cast<std::int32_t>(picture.height);
  runtime.display.logical_width = width;
  runtime.display.logical_height = height;
  runtime.system.window.display = SizeI32{width, height};
  // Called once the new size is in both the display and the window state, because it is handed the
  // runtime and would otherwise find the old size there.
  graph.refresh_all_quad_backgrounds(runtime);
  QM_LOG_FIELDS(Level::Info, kImageLogTarget,
                ({"width", fmt::format("{}", width)}, {"height", fmt::format("{}", height)},
                 {"resource", std::string(entry)}),
                "InferredScreenSize");
}

// Builds the composite under `key`; false when a layer name is empty or no layer loads.
bool build_composite(RuntimeState& runtime, GraphService& graph, std::string_view archive, std::string_view entry,
                     const std::string& key) {
  const auto layers = parse_layer_specs(entry);
  // One empty layer name anywhere fails the whole composite before a single layer is loaded.
  if (!layers) return false;
  std::optional<std::pair<image::RgbaImage, std::uint32_t>> accumulator;
  for (const LayerSpec& layer : *layers) {
    // Layers are loaded without a target, so they enter the store but take no bitmap number. Their
    // names hold no '/', so this call does not build another composite. A layer that fails is
    // skipped, and the next one that loads may become the base.
    if (!load_image_into_bitmap(runtime, graph, std::nullopt, archive, layer.name)) continue;
    const std::string layer_key = fmt::format("{}:{}", archive, layer.name);
    const auto stored = runtime.graph.images.images.find(layer_key);
    if (stored == runtime.graph.images.images.end()) continue;
    const std::uint32_t format = stored_format(runtime.graph.loaded_images, layer_key);
    if (!accumulator) {
      // The base is copied because the stored layer stays usable under its own key. Its position,
      // blend and opacity are not applied; they matter from the second loaded layer on.
      accumulator.emplace(stored->second, format);
      continue;
    }
    // An explicit position wins, then the layer's embedded point, and with neither the layer goes
    // to 0,0.
    IntPoint at{};
    if (layer.has_position) {
      at = IntPoint{static_cast<std::int32_t>(layer.x), static_cast<std::int32_t>(layer.y)};
    } else if (const auto point = stored_point(runtime.graph.loaded_images, layer_key)) {
      at = *point;
    }
    blit_bitmap_blended(accumulator->first, accumulator->second, stored->second, format, at.x, at.y, layer.op,
                        static_cast<std::int32_t>(layer.opacity));
  }
  if (!accumulator) return false;
  LoadedImageState& loaded = runtime.graph.loaded_images;
  loaded.formats.insert_or_assign(key, accumulator->second);
  // A composite carries no embedded point, so one left from an earlier picture under this key has
  // to go, or load_image would register it with the new pixels.
  if (const auto it = loaded.embedded_points.find(key); it != loaded.embedded_points.end())
    loaded.embedded_points.erase(it);
  // The store is written last, after the layers have been blended, so a half-built composite is
  // not visible under the key.
  put_named_image(runtime.graph.images, key, std::move(accumulator->first));
  return true;
}

}  // namespace

// Hands out the comma-separated pieces in order, empty ones included: "a,,b" gives "a", "" and
// "b", and a trailing comma gives a last empty piece. The done flag is what separates an empty
// last piece from the end.
std::optional<std::string_view> LayerPieces::next() {
  if (done_) return std::nullopt;
  const std::size_t comma = rest_.find(',');
  if (comma == std::string_view::npos) {
    done_ = true;
    return rest_;
  }
  const std::string_view piece = rest_.substr(0, comma);
  rest_.remove_prefix(comma + 1);
  return piece;
}

// Keeps a missing piece apart from an unreadable one: no piece gives no value, while an empty,
// signed, overflowing or partly numeric piece gives 0. So " 12 " is 12, and "-3" and "4x" are 0.
std::optional<std::uint32_t> next_delimited_number(LayerPieces& pieces) {
  const auto piece = pieces.next();
  if (!piece) return std::nullopt;
  const std::string_view text = platform::text::trim_white_space(*piece);
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return 0;
  return value;
}

// Splits at '/' into layers and each layer at ',' into name, x, y, blend and opacity.
// "bg/face,10,20,1,128" gives bg with no position, op 0 and opacity 0, then face at 10,20 with op
// 33 and opacity 128.
std::optional<std::vector<LayerSpec>> parse_layer_specs(std::string_view entry) {
  std::vector<LayerSpec> layers;
  while (true) {
    const std::size_t slash = entry.find('/');
    // On the last layer the slash position is npos, and the substring then runs to the end of the
    // text.
    const std::string_view text = entry.substr(0, slash);
    LayerPieces pieces(text);
    LayerSpec layer;
    layer.name = std::string(platform::text::trim_white_space(pieces.next().value_or("")));
    // Names are trimmed first, so "a//b", a trailing slash and a name of blanks all refuse the
    // entry.
    if (layer.name.empty()) return std::nullopt;
    const auto x = next_delimited_number(pieces);
    const auto y = next_delimited_number(pieces);
    const auto blend = next_delimited_number(pieces);
    const auto opacity = next_delimited_number(pieces);
    // Both numbers must be present, though not readable: "a,5" has no position, while "a,," has
    // the position 0,0 and so overrides an embedded point.
    layer.has_position = x && y;
    layer.x = x.value_or(0);
    layer.y = y.value_or(0);
    // An omitted blend gives 0, the values 0 to 7 give 32 to 39, and 8 or more gives 128.
    layer.op = !blend ? 0 : *blend >= 8 ? 128 : *blend + 32;
    // A value above 256 is not capped but becomes 0, the same as an omitted one.
    layer.opacity = opacity && *opacity <= 256 ? *opacity : 0;
    layers.push_back(std::move(layer));
    if (slash == std::string_view::npos) return layers;
    entry.remove_prefix(slash + 1);
  }
}

// Drops the error text for callers such as build_composite, which need to know only whether the
// picture loaded.
bool load_image_into_bitmap(RuntimeState& runtime, GraphService& graph, std::optional<BitmapNumber> target,
                            std::string_view archive, std::string_view entry) {
  return load_image(runtime, graph, target, archive, entry).has_value();
}

bool load_image_bytes_into_bitmap(RuntimeState& runtime, GraphService& graph, std::optional<BitmapNumber> target,
                                  std::string_view archive, std::string_view entry,
                                  std::span<const std::uint8_t> bytes) {
  return load_image_bytes(runtime, graph, target, archive, entry, bytes).has_value();
}

std::expected<void, std::string> load_image(RuntimeState& runtime, GraphService& graph,
                                            std::optional<BitmapNumber> target, std::string_view archive,
                                            std::string_view entry) {
  const auto not_found = std::unexpected(std::string(kImageNotFound));
  GraphState& state = runtime.graph;
  const std::string key = fmt::format("{}:{}", archive, entry);
  // A composite missing from the store is rebuilt from its layers before the evicted queue is
  // consulted. After a successful build the lookup below finds it like any cached picture.
  if (entry.find('/') != std::string_view::npos && !state.images.images.contains(key) &&
      !build_composite(runtime, graph, archive, entry, key))
    return not_found;
  // Bringing back an evicted image saves reading and decoding it again. Its format and point are
  // then taken from the side tables, not from the queue.
  if (!state.images.images.contains(key)) revive_evicted_image(state, key);

  if (const auto stored = state.images.images.find(key); stored != state.images.images.end()) {
    // Size comes from the stored pixels, format and point from the side tables, so a cached
    // picture registers just as it did after decoding.
    if (target)
      register_loaded_bitmap(state, *target, key, stored->second.width, stored->second.height,
                             stored_format(state.loaded_images, key), stored_point(state.loaded_images, key));
    if (runtime.graph_calls.debug_ring_enabled)
      push_debug_log_line(runtime.graph_calls, fmt::format("load image #{} {} (cached)", debug_form(target), key));
    return {};
  }

  // Without archives even a loose file is not looked for, because the game's root directory is
  // derived from the archive set.
  if (!runtime.game.archives) return not_found;
  const std::optional<Bytes> bytes = read_image_bytes(*runtime.game.archives, archive, entry);
  if (!bytes) return not_found;
  return load_image_bytes(runtime, graph, target, archive, entry, *bytes);
}

// Does not consult the store: the given bytes are decoded even if the key is already present, and
// the result is stored under that key. load_image makes the cache check before it comes here.
std::expected<void, std::string> load_image_bytes(RuntimeState& runtime, GraphService& graph,
                                                  std::optional<BitmapNumber> target, std::string_view archive,
                                                  std::string_view entry, std::span<const std::uint8_t> bytes) {
  GraphState& state = runtime.graph;
  const std::string key = fmt::format("{}:{}", archive, entry);
  // Refused bytes return here, before the decoder runs and before the tables or the store are
  // touched.
  const std::optional<NativeFormat> format = native_format(bytes, archive, entry);
  if (!format)
    return std::unexpected(fmt::format("the picture [ {} : {} ] is damaged or of a kind the engine does not read",
                                       archive, entry));
  // The decoder holds the picture to what the image budget has left before it allocates.
  auto decoded = image::decode_image(bytes, store_decode_limits(state.images, key));
  if (!decoded) {
    QM_LOG_FIELDS(Level::Warn, kImageLogTarget,
                  ({"archive", std::string(archive)}, {"resource", std::string(entry)}, {"err", decoded.error().display()}),
                  "bitmap decode failed");
    return std::unexpected(fmt::format("the picture [ {} : {} ] cannot be loaded: {}", archive, entry,
                                       decoded.error().display()));
  }
  // Counts successful decodes only; cached, revived and refused pictures do not raise it.
  ++state.loaded_images.decodes;
  image::RgbaImage picture = std::move(*decoded);
  note_native_work(runtime, picture.pixels.size() * kDecodeWorkPerByte);

  LoadedImageState& loaded = state.loaded_images;
  loaded.formats.insert_or_assign(key, format->code);
  if (format->point) {
    loaded.embedded_points.insert_or_assign(key, *format->point);
  } else if (const auto it = loaded.embedded_points.find(key); it != loaded.embedded_points.end()) {
    // A new picture without a point must not inherit the one an earlier picture left under the
    // same key.
    loaded.embedded_points.erase(it);
  }
  // The field strings are built only when the level is enabled, which spares the formatting on
  // ordinary loads.
  if (platform::log::enabled(Level::Info)) {
    std::vector<platform::log::Field> fields{
        {"target", debug_form(target)},
        {"archive", std::string(archive)},
        {"resource", std::string(entry)},
        {"width", fmt::format("{}", picture.width)},
        {"height", fmt::format("{}", picture.height)},
        {"native_bitmap_format", fmt::format("{}", format->code)}};
    if (format->cbg) {
      fields.push_back({"cbg_bpp", fmt::format("{}", format->cbg->first)});
      fields.push_back({"cbg_subtype", fmt::format("{}", format->cbg->second)});
    }
    if (format->point) fields.push_back({"auxiliary_pair", fmt::format("({}, {})", format->point->x, format->point->y)});
    platform::log::emit(Level::Info, kImageLogTarget, "GraphImageNativeFormat", fields, __FILE__, __LINE__);
  }
  // Runs before the target is registered, so the new bitmap's records are written after a possible
  // change of screen size.
  infer_screen_size(runtime, graph, archive, entry, picture);
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("load image #{} {} -> {}x{} format={} cbg={} aux={}", debug_form(target), key,
                                    picture.width, picture.height, format->code, debug_form(format->cbg),
                                    debug_form(format->point)));
  if (target)
    register_loaded_bitmap(state, *target, key, picture.width, picture.height, format->code, format->point);
  // The move empties the local picture, so the size check, the log lines and the registration
  // above have to read it first.
  put_named_image(state.images, key, std::move(picture));
  return {};
}

}  // namespace quillmere::app
