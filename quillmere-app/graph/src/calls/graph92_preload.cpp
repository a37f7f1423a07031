/*
 * Carries out the preload call and its cancel. A composite name is split into file names, refused
 * if one of them is empty, and then passes through three stages in order: raw bytes go into the
 * drawing-surface cache, the image loader builds the composed picture in the image store, and a
 * packed copy of that picture goes into `bitmap_preloads`. The last stage reads what the second
 * one stored, so it runs only after a successful load. Warming the cache is best effort; the load
 * alone decides the control request left in the call.
 */
#include "quillmere-app/graph/src/calls/graph92_preload.hpp"

#include <array>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/model/dc_cache.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/visible_text.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::fail;
using graph_call_results::none;

constexpr std::string_view kGraph92PreloadTarget = "quillmere_app::graph92";
constexpr std::size_t kPreloadHeaderSize = 16;

// The file name of each segment of a composite name: its text up to the first ','.
std::vector<std::string_view> composite_segment_names(std::string_view composite_name) {
  // The names are views into the composite name's storage, which must outlive them.
  // "a.bmp,1,2/b.bmp" gives "a.bmp" and "b.bmp"; an empty text gives one empty name and "a.bmp/" a
  // second, empty one, so the caller can refuse both.
  std::vector<std::string_view> names;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = composite_name.find('/', start);
    const std::string_view part = composite_name.substr(start, end == std::string_view::npos ? composite_name.size() - start : end - start);
    names.push_back(part.substr(0, part.find(',')));
    if (end == std::string_view::npos) return names;
    start = end + 1;
  }
}

// Reads each named resource into the drawing-surface cache unless it is there already; a resource that is
// missing or unreadable is skipped.
void warm_preload_dc_cache(RuntimeState& runtime, std::string_view archive,
                           const std::vector<std::string_view>& names) {
  if (!runtime.graph.dc_cache) return;
  DcCache& cache = *runtime.graph.dc_cache;
  for (const std::string_view raw_name : names) {
    const std::string_view name = trim_white_space(raw_name);
    // Lookup and insert below get the same stamp, so both judge the entry by one value.
    const std::uint32_t stamp = dc_cache_stamp(runtime);
    if (dc_cache_get(cache, archive, name, stamp)) continue;
    if (!runtime.game.archives) continue;
    const auto entry = lookup_resource_by_archive(*runtime.game.archives, archive, name);
    if (!entry) continue;
    const auto bytes = runtime.game.archives->read_resource_raw(*entry);
    // The result is dropped: a failed insert does not stop the preload, which goes on to the load.
    if (bytes) (void)dc_cache_insert(cache, archive, name, *bytes, stamp);
  }
}

// Writes the low 16 bits, low byte first, and drops the rest: 640 (0x0280) becomes 0x80, 0x02.
// `out` must already reach `at + 1`.
void store_preload_le16(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t value) {
  out[at] = static_cast<std::uint8_t>(value);
  out[at + 1] = static_cast<std::uint8_t>(value >> 8);
}

// Packs the picture stored under "{archive}:{composite_name}" into the preload table.
void keep_preloaded_picture(RuntimeState& runtime, std::string_view archive, std::string_view composite_name) {
  // The image store and its format table are searched with the names as the call gave them; only
  // the preload table's key is lower-cased.
  const std::string key = fmt::format("{}:{}", archive, composite_name);
  const GraphState& graph = runtime.graph;
  const auto picture = graph.images.images.find(key);
  if (picture == graph.images.images.end()) return;
  const auto format = graph.loaded_images.formats.find(key);
  // A picture with no recorded format counts as 2, which the encoder packs with 32 bits a pixel.
  const std::int32_t code = format == graph.loaded_images.formats.end() ? 2 : static_cast<std::int32_t>(format->second);
  auto blob = encode_preload_blob(picture->second, code);
  if (!blob) {
    // The failure ends here: the picture stays in the image store and the call still reports it as
    // loaded.
    QM_LOG_FIELDS(platform::log::Level::Warn, kGraph92PreloadTarget,
                  ({"archive", std::string(archive)}, {"composite_name", std::string(composite_name)}),
                  "Graph92PreloadBitmap kept no copy: {}", blob.error());
    return;
  }
  runtime.graph.bitmap_preloads.insert_or_assign(preloaded_bitmap_key(archive, composite_name), std::move(*blob));
}

}  // namespace

// Splits off decimal digits from the lowest up and joins the pieces in reverse: 12345 gives 五, 四十,
// 三百, 二千, 一万, joined as 一万二千三百四十五. Zero is answered apart because the loop would not run and would
// leave an empty text.
std::string kanji_numeral(std::uint32_t n) {
  if (n == 0) return "零";
  static constexpr std::array<std::string_view, 10> kDigits{"", "一", "二", "三", "四", "五", "六", "七", "八", "九"};
  static constexpr std::array<std::string_view, 4> kUnits{"", "十", "百", "千"};
  // A 32-bit number has at most ten digits, so `i / 4` reaches 2 at most; a wider parameter type
  // would need more markers.
  static constexpr std::array<std::string_view, 3> kGroups{"", "万", "億"};
  std::vector<std::string> pieces;  // lowest position first
  for (std::uint32_t i = 0; n != 0; ++i, n /= 10) {
    const std::uint32_t digit = n % 10;
    if (i % 4 == 0) {
      pieces.push_back(fmt::format("{}{}", kDigits[digit], kGroups[i / 4]));
    } else if (digit == 0) {
      pieces.emplace_back();
    } else {
      // A 1 before 十, 百 or 千 is left out: 110 gives 百十.
      pieces.push_back(fmt::format("{}{}", digit == 1 ? std::string_view() : kDigits[digit], kUnits[i % 4]));
    }
  }
  std::string out;
  for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) out += *it;
  return out;
}

std::expected<std::vector<std::uint8_t>, std::string> encode_preload_blob(const image::RgbaImage& image,
                                                                         std::int32_t format) {
  // Besides fitting the header fields, the limit bounds the picture to 2^28 pixels, so the sizes
  // computed below cannot overflow.
  if (image.width > kMaxPreloadSide || image.height > kMaxPreloadSide)
    return std::unexpected(fmt::format("a preloaded picture of {}x{} is larger than {} a side", image.width,
                                       image.height, kMaxPreloadSide));
  const std::uint64_t count = std::uint64_t{image.width} * image.height;
  // The packing loop reads four bytes a pixel with no check of its own, so the size has to match
  // here.
  if (image.pixels.size() != count * 4)
    return std::unexpected(fmt::format("a preloaded picture of {}x{} holds {} bytes, not {}", image.width,
                                       image.height, image.pixels.size(), count * 4));
  const std::size_t bytes_per_pixel = format == 1 ? 3 : format == 3 ? 1 : 4;
  // The zero fill supplies the header bytes that are not written below. A 2x1 picture of format 1
  // takes 16 + 2 * 3 = 22 bytes.
  std::vector<std::uint8_t> blob(kPreloadHeaderSize + count * bytes_per_pixel, 0);
  store_preload_le16(blob, 0, image.width);
  store_preload_le16(blob, 2, image.height);
  store_preload_le16(blob, 4, static_cast<std::uint32_t>(bytes_per_pixel * 8));
  std::uint8_t* out = blob.data() + kPreloadHeaderSize;
  for (std::size_t i = 0; i < count; ++i, out += bytes_per_pixel) {
    const std::uint8_t* p = image.pixels.data() + 4 * i;  // R, G, B, A
    if (bytes_per_pixel == 1) {
      out[0] = p[0];
      continue;
    }
    // Red and blue change places: 10, 20, 30, 40 is stored as 30, 20, 10, 40, or without the 40 in
    // format 1.
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
    if (bytes_per_pixel == 4) out[3] = p[3];
  }
  return blob;
}

PreloadedBitmap preloaded_bitmap_key(std::string_view archive, std::string_view composite_name) {
  PreloadedBitmap key;
  // The empty test comes first because `front()` of an empty view is undefined. Archive texts "0"
  // and "0x" end in the same key for one composite name.
  if (archive.empty() || archive.front() != '0') key.archive = platform::text::ascii_lower(archive);
  key.composite_name = platform::text::ascii_lower(composite_name);
  return key;
}

vm::NativeCallResult graph92_preload_bitmap_resource(GraphCallContext& context, vm::NativeCall& call) {
  const std::string composite_name = pop_call_string_arg(call.args).value_or(std::string());
  const std::string archive = pop_call_string_arg(call.args).value_or(std::string());
  const std::vector<std::string_view> names = composite_segment_names(composite_name);
  // Runs before a cache or store is touched. Parts are counted from 1 in the message:
  // "a.bmp//b.bmp" is refused for 第二パート.
  for (std::size_t part = 0; part < names.size(); ++part)
    if (names[part].empty())
      return fail(fmt::format("指定された合成ファイル名 [ {} ] の第{}パートにファイル名が記述されていません", composite_name,
                              kanji_numeral(static_cast<std::uint32_t>(part + 1))));
  if (context.service == nullptr) return fail("92:14 reached without the graph service that loads images");

  RuntimeState& runtime = context.runtime;
  warm_preload_dc_cache(runtime, archive, names);
  const bool loaded = load_image_into_bitmap(runtime, *context.service, std::nullopt, archive, composite_name);
  if (loaded) keep_preloaded_picture(runtime, archive, composite_name);
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph92PreloadTarget,
                ({"archive", archive}, {"composite_name", composite_name}, {"loaded", loaded ? "true" : "false"}), "Graph92PreloadBitmap");
  // Written for a failed load too, with tag -1; the calls refused above leave the request alone.
  // The call answers no value, so this is where the outcome shows.
  call.control_request.payload = 0;
  call.control_request.tag = loaded ? 1 : -1;
  call.control_request.trailing = kPreloadRequestTrailing;
  return none();
}

// Drops the packed copies only; the composed pictures and the cached raw bytes stay.
vm::NativeCallResult graph92_cancel_pending_bitmap_preloads(GraphCallContext& context, vm::NativeCall&) {
  context.runtime.graph.bitmap_preloads.clear();
  return none();
}

}  // namespace quillmere::app
