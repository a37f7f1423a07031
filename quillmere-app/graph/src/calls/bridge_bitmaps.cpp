/*
 * Carries pictures between the bitmap registry and plain byte buffers. On the way out, a bitmap
 * number is resolved to its RGBA picture, which is read pixel by pixel, rewritten in its format's
 * native byte layout, or encoded from that layout. On the way in, bytes are decoded under the
 * script and image-budget limits before a bitmap is registered or the bytes are kept as a preload.
 * A preload is stored under lower-cased names and leaves the state when a load takes it. The
 * auxiliary pair of a bitmap is kept beside the picture and does not alter it.
 */
#include "quillmere-app/graph/src/calls/bridge_bitmaps.hpp"

#include <algorithm>

#include "platform/bytes/checked.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_kernels.hpp"
#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"

namespace quillmere::app {

namespace {

constexpr std::string_view kBridgeBitmapsTarget = "quillmere_app::graph::bridge_bitmaps";
// A picture of 2048 x 2048 has 4194304 pixels and still passes; 2049 x 2048 does not.
constexpr std::uint64_t kEncodePixelLimit = 0x400001;  // this many pixels and more are refused
constexpr std::uint32_t kEncodeSideLimit = 0xFFFF;

// A bitmap's picture: the stored one where the registry names one (no copy), else what the registry
// makes up for the number (a capture or a blank).
class ResolvedBitmapPicture {
public:
  // The pointer leads either into the registry's image store or to this object's own `made_`. The
  // registry entry must therefore stay in place while the object is used, and the object must not
  // be copied, since the copy would point at the first one's `made_`.
  ResolvedBitmapPicture(RuntimeState& runtime, GraphNeighbours& neighbours, std::int32_t bitmap) {
    const GraphState& graph = runtime.graph;
    if (const auto slot = graph.bitmap_slots.find(bitmap); slot != graph.bitmap_slots.end())
      if (const auto stored = graph.images.images.find(slot->second.key); stored != graph.images.images.end()) {
        picture_ = &stored->second;
        return;
      }
    // Also reached when a slot exists but its key names no stored picture.
    made_ = bitmap_image(runtime, neighbours, bitmap);
    if (made_) picture_ = &*made_;
  }
  [[nodiscard]] const image::RgbaImage* get() const { return picture_; }

private:
  std::optional<image::RgbaImage> made_;
  // Stays null when neither source has a picture; callers test for it before anything else.
  const image::RgbaImage* picture_ = nullptr;
};

// The limits of a picture a script hands over: a bitmap's size limit, and the decoders' own below it.
image::ImageLimits script_picture_limits() {
  // Taking the smaller of both values means a tighter decoder default is never loosened. The
  // factor 4 turns the pixel limit into RGBA bytes.
  image::ImageLimits limits;
  limits.max_dimension = std::min(limits.max_dimension, kMaxBitmapSide);
  limits.max_bytes = std::min(limits.max_bytes, kMaxBitmapPixels * 4);
  return limits;
}

// Storing and taking both build their key here, so names differing in ASCII case meet. The pair
// keeps the two names apart: "a" with "bc" is not "ab" with "c".
std::pair<std::string, std::string> preload_key(std::string_view archive, std::string_view resource) {
  return {platform::text::ascii_lower(archive), platform::text::ascii_lower(resource)};
}

}  // namespace

// The 0 for other formats doubles as a refusal: `bitmap_native_bytes` gives nothing for them.
std::uint32_t native_layout_bytes(std::int32_t format) {
  switch (format) {
    case 0: return 2;
    case 1: return 3;
    case 2: return 4;
    case 3: return 1;
    default: return 0;
  }
}

// Checks no lengths itself. The caller must supply width x height x 4 picture bytes and an output
// of width x height x `native_layout_bytes(format)`; both callers here check the first and
// allocate the second.
void convert_to_native_layout(const image::RgbaImage& picture, std::int32_t format, std::span<std::uint8_t> out) {
  const std::size_t count = std::size_t{picture.width} * picture.height;
  const std::uint8_t* in = picture.pixels.data();
  std::uint8_t* o = out.data();
  switch (format) {
    case 0:
      // Five bits a channel, red on top and the highest bit clear. Red 255, green 128, blue 8 give
      // 0x7C00 | 0x0200 | 0x0001 = 0x7E01, stored low byte first.
      for (std::size_t i = 0; i < count; ++i, in += 4, o += 2)
        platform::store_le<std::uint16_t>(
            o, static_cast<std::uint16_t>(((in[0] << 7) & 0x7C00) | ((in[1] / 8) << 5) | (in[2] >> 3)));
      break;
    case 1:
      // Blue comes first and the alpha byte is dropped.
      for (std::size_t i = 0; i < count; ++i, in += 4, o += 3) {
        o[0] = in[2];
        o[1] = in[1];
        o[2] = in[0];
      }
      break;
    case 2:
      for (std::size_t i = 0; i < count; ++i, in += 4, o += 4) {
        o[0] = in[2];
        o[1] = in[1];
        o[2] = in[0];
        o[3] = in[3];
      }
      break;
    case 3:
      // The first byte of the pixel carries the whole value; `fill_pixel` puts the low colour byte
      // there for this format.
      for (std::size_t i = 0; i < count; ++i, in += 4) *o++ = in[0];
      break;
    default:
      break;
  }
}

// All or nothing: a buffer too small for the whole picture gets no partial copy, and the caller
// cannot tell that case from a missing bitmap or a format without a native layout.
std::optional<std::vector<std::uint8_t>> bitmap_native_bytes(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                             std::int32_t bitmap, std::uint32_t capacity) {
  const ResolvedBitmapPicture resolved(runtime, neighbours, bitmap);
  const image::RgbaImage* picture = resolved.get();
  if (picture == nullptr) return std::nullopt;
  const std::int32_t format = bitmap_format_code(runtime.graph, bitmap);
  const std::uint32_t per_pixel = native_layout_bytes(format);
  if (per_pixel == 0) return std::nullopt;
  // Taken in 64 bits, since 32768 x 32768 x 4 would wrap to 0 in 32 and pass any capacity. The
  // comparison comes before the allocation.
  const std::uint64_t size = std::uint64_t{picture->width} * picture->height * per_pixel;
  if (size > capacity) return std::nullopt;
  // A picture whose bytes fall short of its size is not read past its end.
  if (picture->pixels.size() < std::uint64_t{picture->width} * picture->height * 4) return std::nullopt;
  std::vector<std::uint8_t> out(static_cast<std::size_t>(size));
  convert_to_native_layout(*picture, format, out);
  return out;
}

std::optional<std::uint32_t> read_bitmap_pixel(RuntimeState& runtime, GraphNeighbours& neighbours,
                                               std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  const ResolvedBitmapPicture resolved(runtime, neighbours, bitmap);
  const image::RgbaImage* picture = resolved.get();
  if (picture == nullptr || x < 0 || y < 0) return std::nullopt;
  const auto ux = static_cast<std::uint32_t>(x), uy = static_cast<std::uint32_t>(y);
  if (ux >= picture->width || uy >= picture->height) return std::nullopt;
  // In a picture 10 pixels wide, (3, 2) is pixel 23 and starts at byte 92.
  const std::uint64_t offset = (std::uint64_t{uy} * picture->width + ux) * 4;
  if (offset + 4 > picture->pixels.size()) return std::nullopt;
  const std::uint8_t* p = picture->pixels.data() + offset;
  // Red lands in the lowest byte, the reverse of the fill call's colour order: bytes 11 22 33 44
  // in hex give 0x44332211.
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

// The order of the checks decides which code the caller sees when several apply: an oversized
// picture with an unknown selector answers `kEncodeTooManyPixels`. The parameter matters for
// selector 1 alone; selector 0 ignores it.
std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(RuntimeState& runtime,
                                                                               GraphNeighbours& neighbours,
                                                                               std::int32_t bitmap,
                                                                               std::int32_t selector,
                                                                               std::int32_t parameter) {
  const ResolvedBitmapPicture resolved(runtime, neighbours, bitmap);
  const image::RgbaImage* picture = resolved.get();
  if (picture == nullptr) return std::unexpected(kEncodeNoBitmap);
  if (std::uint64_t{picture->width} * picture->height >= kEncodePixelLimit) return std::unexpected(kEncodeTooManyPixels);
  const GraphState& graph = runtime.graph;
  const auto entry = graph.bitmap_formats.find(bitmap);
  // A number without a format entry passes here and is encoded as `kDefaultBitmapFormat` below.
  if (entry != graph.bitmap_formats.end() && entry->second != 1 && entry->second != 2)
    return std::unexpected(kEncodeUnsupported);
  if (selector == 1) {
    // As unsigned, -1 becomes 0xFFFFFFFF, so one comparison refuses negative values as well as
    // those above 100.
    if (static_cast<std::uint32_t>(parameter) > 100) return std::unexpected(kEncodeBadParameter);
  } else if (selector != 0) {
    return std::unexpected(kEncodeBadSelector);
  }
  // The pixel count alone does not bound a side: 70000 x 1 passes it, yet its width would be cut
  // short in the 16-bit record fields.
  if (picture->width > kEncodeSideLimit || picture->height > kEncodeSideLimit) return std::unexpected(kEncodeUnsupported);
  if (picture->pixels.size() < std::uint64_t{picture->width} * picture->height * 4) return std::unexpected(kEncodeNoBitmap);

  const std::int32_t format = entry != graph.bitmap_formats.end() ? entry->second : kDefaultBitmapFormat;
  image::CbgImageRecord record;
  record.width = static_cast<std::uint16_t>(picture->width);
  record.height = static_cast<std::uint16_t>(picture->height);
  // The depth, the buffer size and the layout passed to the conversion must agree. For 100 x 50
  // pixels, format 1 needs 15000 bytes, and the other case 20000.
  record.bits_per_pixel = format == 1 ? 24 : 32;
  record.format_hint = static_cast<std::uint16_t>(format);
  std::vector<std::uint8_t> pixels(std::size_t{picture->width} * picture->height * (record.bits_per_pixel / 8));
  convert_to_native_layout(*picture, format == 1 ? 1 : 2, pixels);
  // The low 32 bits of the engine clock, so encoding the same picture at another clock value
  // passes another key.
  const auto key = static_cast<std::uint32_t>(runtime.frame.engine_clock);
  auto encoded = selector == 0 ? image::encode_cbg_v1(record, pixels, key)
                               : image::encode_cbg_v2(record, pixels, static_cast<std::uint32_t>(parameter), key);
  if (!encoded) {
    QM_DEBUG(kBridgeBitmapsTarget, "GraphEncodeBitmapToBuffer bitmap={} selector={} refused: {}", bitmap, selector,
             encoded.error().display());
    return std::unexpected(kEncodeFailed);
  }
  return std::move(*encoded);
}

bool register_bg_resource_data(RuntimeState& runtime, std::string_view archive, std::string_view resource,
                               std::span<const std::uint8_t> bytes) {
  // The check decodes the whole picture: it is held to what the image budget has left.
  if (!image::decode_image(bytes, store_decode_limits(runtime.graph.images, "", script_picture_limits()))) return false;
  // The decoded picture served as a check and is dropped; the original bytes are what is kept. A
  // second registration under the same names replaces the first, while a refused one leaves it
  // alone.
  runtime.graph.preloaded_resources.insert_or_assign(preload_key(archive, resource),
                                                     std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return true;
}

std::optional<std::vector<std::uint8_t>> take_preloaded_resource(GraphState& graph, std::string_view archive,
                                                                 std::string_view resource) {
  const auto it = graph.preloaded_resources.find(preload_key(archive, resource));
  if (it == graph.preloaded_resources.end()) return std::nullopt;
  // Moved out before the erase destroys the entry. The caller then owns the bytes, and a second
  // take finds nothing.
  std::vector<std::uint8_t> bytes = std::move(it->second);
  graph.preloaded_resources.erase(it);
  return bytes;
}

// Answers -1 for empty input, 0 when done, 1 when decoding fails or the size is refused, and 2 for
// a kind of image not accepted here. The error string is kept for a bitmap number out of range.
std::expected<std::int32_t, std::string> decode_bitmap_buffer(RuntimeState& runtime, std::int32_t bitmap,
                                                              std::string_view archive, std::string_view resource,
                                                              std::span<const std::uint8_t> bytes, bool cache) {
  const auto answer = [&](std::int32_t status) {
    QM_LOG_FIELDS(platform::log::Level::Debug, kBridgeBitmapsTarget,
                  ({"bitmap", std::to_string(bitmap)}, {"archive", std::string(archive)},
                   {"name", std::string(resource)}, {"bytes", std::to_string(bytes.size())},
                   {"cache", cache ? "true" : "false"}, {"status", std::to_string(status)}),
                  "GraphDecodeBitmapBuffer");
    return status;
  };
  if (bytes.empty()) return answer(-1);
  // Must precede the number check, which would refuse -1. Here it means no bitmap, just an
  // optional preload, and the answer is 0 even if that preload is refused.
  if (bitmap == -1) {
    if (cache) (void)register_bg_resource_data(runtime, archive, resource, bytes);
    return answer(0);
  }
  // Every number outside 0..0x3FFF, negative ones included, is refused.
  if (auto checked = validate_bitmap_number(bitmap); !checked) return std::unexpected(std::move(checked.error()));
  const image::ImageKind kind = image::sniff_image_kind(bytes);
  if (kind != image::ImageKind::CompressedBg && kind != image::ImageKind::RawMvkImage) return answer(2);
  // Held to the image budget before the decoder allocates: the picture becomes the number's own.
  auto decoded =
      image::decode_image(bytes, store_decode_limits(runtime.graph.images, runtime_bitmap_key(bitmap), script_picture_limits()));
  if (!decoded || !check_bitmap_size(decoded->width, decoded->height)) return answer(1);
  // Read from the source bytes, as the decoded picture is RGBA and is moved away on the next line.
  const auto format = static_cast<std::int32_t>(image_bitmap_format(bytes));
  register_runtime_bitmap(runtime.graph, bitmap, std::move(*decoded), format);
  // Decodes the same bytes a second time as its own check. The bitmap is already registered, so a
  // refusal leaves the answer at 0.
  if (cache) (void)register_bg_resource_data(runtime, archive, resource, bytes);
  return answer(0);
}

// A pair is stored for numbers that `query_bitmap_info` finds valid, which includes text surfaces
// and the current bitmap; for others nothing changes.
bool set_bitmap_aux_pair(RuntimeState& runtime, std::int32_t bitmap, std::int32_t x, std::int32_t y) {
  const bool found = query_bitmap_info(runtime, bitmap).valid;
  if (found) runtime.graph.bitmap_reference_points.insert_or_assign(bitmap, IntPoint{x, y});
  QM_DEBUG(kBridgeBitmapsTarget, "GraphSetBitmapAuxiliaryPair bitmap={} x={} y={} stored={}", bitmap, x, y, found);
  return found;
}

std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(const RuntimeState& runtime,
                                                                        std::int32_t bitmap) {
  if (!query_bitmap_info(runtime, bitmap).valid) return std::nullopt;
  const auto& points = runtime.graph.bitmap_reference_points;
  const auto it = points.find(bitmap);
  // A known bitmap without a pair answers (-1, -1), while an unknown number answers nothing. A
  // stored pair of (-1, -1) reads the same as none.
  if (it == points.end()) return std::pair{-1, -1};
  return std::pair{it->second.x, it->second.y};
}

}  // namespace quillmere::app
