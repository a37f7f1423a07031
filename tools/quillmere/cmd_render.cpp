// quillmere render: draws a small JSON description of frame items with the GPU renderer and writes the
// read-back frame as a PNG, so the renderer can be tried from a shell. Text runs are drawn with a font
// store over the font named by --font, or over the system CJK font fontconfig finds, as a session does.
// quillmere render-cpu draws the same list on the CPU raster (pictures as the scene capture draws them,
// text runs as text blocks), so the two pictures of one list can be compared.

#include <algorithm>
#include <cstdio>
#include <memory>
#include <expected>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "quillmere-app/raster/src/capture/bitmap_transform.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/raster/src/text/glyph_cache.hpp"
#include "quillmere-app/raster/src/text/text_blocks.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "quillmere-render/src/font/font_store.hpp"
#include "quillmere-render/src/font/font_store_font.hpp"
#include "quillmere-render/src/font/freetype_face.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"
#include "quillmere-render/src/render_frame.hpp"
#include "quillmere-render/src/text_raster.hpp"
#include "tools/quillmere/commands.hpp"
#include "tools/quillmere/play/system_font.hpp"

namespace quillmere::tools {

namespace {

namespace app = quillmere::app;

using nlohmann::json;
using render::FrameItem;
using render::OffscreenRenderer;

int usage() {
  std::fprintf(stderr,
               "usage: quillmere render [--font FILE] ITEMS.json OUT.png\n"
               "\n"
               "Draws frame items on the GPU (OpenGL ES 3 over EGL) and writes the frame as PNG.\n"
               "ITEMS.json is an object:\n"
               "  {\"width\": 640, \"height\": 360,        target pixels (default 1280 x 720)\n"
               "   \"logical\": [1280, 720],              logical frame size (default: the target size)\n"
               "   \"items\": [\n"
               "     {\"clear\": [r, g, b, a]},\n"
               "     {\"image\": \"picture.png\", \"dest\": [x, y, w, h], ...},   any picture the engine decodes\n"
               "     {\"color\": [r, g, b, a], \"dest\": [x, y, w, h], ...},   a solid quad\n"
               "     {\"text\": \"words\\nmore\", \"x\": 10, \"y\": 10, \"size\": 24, ...}]}   a text run\n"
               "Quads also take \"source\" [u, v, w, h] (0..1, default the whole texture), \"clip\" [x, y, w, h],\n"
               "\"corners\" [[x, y] x 4], \"opacity\", \"blend\" (the engine's blend word), \"rotation\" (degrees),\n"
               "\"order\", \"filter\" (1 linear, 0 nearest) and \"ignore_source_alpha\". Colours are 0..1;\n"
               "relative image paths are read from the folder of ITEMS.json.\n"
               "Text runs also take \"color\" [r, g, b, a] (default white), \"line_height\", \"box_width\" (aligns\n"
               "right-to-left text), \"clip\", \"order\", \"spans\" [{\"start\", \"end\" (character indexes),\n"
               "\"color\" [r, g, b] (0..255), \"bold\", \"italic\"}] and \"outline\" {\"radius\": [x, y],\n"
               "\"color\" [r, g, b] (0..255), \"strength\" (0..256)}. They are drawn with FILE (face 0), else\n"
               "with the system CJK font fontconfig finds; characters it lacks come from the system fonts.\n");
  return kExitUsage;
}

// Reads an array of exactly count numbers. A missing key is an error here too, so callers with an
// optional key test for it first.
std::expected<std::vector<float>, std::string> numbers(const json& item, const char* key, std::size_t count) {
  const auto it = item.find(key);
  if (it == item.end() || !it->is_array() || it->size() != count)
    return std::unexpected(fmt::format("\"{}\" must be an array of {} numbers", key, count));
  std::vector<float> out;
  for (const json& v : *it) {
    if (!v.is_number()) return std::unexpected(fmt::format("\"{}\" must hold numbers", key));
    out.push_back(v.get<float>());
  }
  return out;
}

// Has three outcomes: an absent key gives a successful empty optional, a well-formed array gives a
// rectangle, and anything else gives an error. Callers choose their own default for the empty
// case.
std::expected<std::optional<render::Rect>, std::string> rect(const json& item, const char* key) {
  if (!item.contains(key)) return std::nullopt;
  auto n = numbers(item, key, 4);
  if (!n) return std::unexpected(n.error());
  return render::Rect{(*n)[0], (*n)[1], (*n)[2], (*n)[3]};
}

// Only an absent key gives the fallback; a value of the wrong kind is an error. JSON true and
// false are not numbers, so flags must be written as 0 or 1. With an integer T a fraction is cut
// off, 1.9 becoming 1.
template <typename T>
std::expected<T, std::string> number_or(const json& item, const char* key, T fallback) {
  const auto it = item.find(key);
  if (it == item.end()) return fallback;
  if (!it->is_number()) return std::unexpected(fmt::format("\"{}\" must be a number", key));
  return it->get<T>();
}

std::optional<std::vector<std::uint8_t>> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // An empty file gives an empty vector, which is different from the empty optional of a file that
  // cannot be opened.
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Loads (once per path) and uploads the pictures the items name.
class Pictures {
public:
  // Keeps a reference to the renderer, which must outlive this object. The folder is either empty
  // or ends in a slash, because names are appended to it directly.
  Pictures(OffscreenRenderer& renderer, std::string folder) : renderer_(renderer), folder_(std::move(folder)) {}

  std::expected<std::uint64_t, std::string> texture_for(const std::string& name) {
    // The key is the name as written in the list, so "a.png" and "./a.png" are loaded and uploaded
    // separately.
    if (auto known = ids_.find(name); known != ids_.end()) return known->second;
    const std::string path = !name.empty() && name[0] == '/' ? name : folder_ + name;
    auto bytes = read_all(path);
    if (!bytes) return std::unexpected(fmt::format("cannot read {}", path));
    auto decoded = image::decode_image(*bytes);
    if (!decoded) return std::unexpected(fmt::format("{}: {}", path, decoded.error().message));
    auto uploaded = render::upload_texture(renderer_, *decoded);
    if (!uploaded) return std::unexpected(uploaded.error());
    // Reached only after a successful upload, so a name that failed is never remembered.
    ids_.emplace(name, uploaded->id);
    return uploaded->id;
  }

  // A colour becomes a texture of one pixel, which lets solid quads take the same path as
  // pictures. Nothing is cached, so each coloured item uploads its own texture.
  std::expected<std::uint64_t, std::string> solid(const std::vector<float>& color) {
    std::array<std::uint8_t, 4> rgba{};
    for (std::size_t i = 0; i < 4; ++i)
      rgba[i] = static_cast<std::uint8_t>(std::clamp(color[i], 0.0f, 1.0f) * 255.0f + 0.5f);
    // The components were clamped to 0..1 before scaling, since converting an out-of-range float
    // to a byte is undefined. Adding 0.5 rounds to nearest: 0.5 gives 128.0 and is stored as 128,
    // and 1.0 gives 255.5 and is stored as 255.
    image::RgbaImage pixel{1, 1, {rgba[0], rgba[1], rgba[2], rgba[3]}};
    auto uploaded = render::upload_texture(renderer_, pixel);
    if (!uploaded) return std::unexpected(uploaded.error());
    return uploaded->id;
  }

private:
  OffscreenRenderer& renderer_;
  std::string folder_;
  std::map<std::string, std::uint64_t> ids_;
};

// Shared by both commands: the texture is an uploaded id for the GPU and a picture index for the
// CPU, and this code only stores it.
std::expected<FrameItem, std::string> parse_quad(const json& item, std::uint64_t texture) {
  render::Quad q;
  q.texture_id = texture;
  const auto dest = QM_TRY(rect(item, "dest"));
  // An absent "dest" is not an error for rect, so the requirement is enforced here.
  if (!dest) return std::unexpected(std::string("a quad needs \"dest\""));
  q.dest = *dest;
  q.source = QM_TRY(rect(item, "source")).value_or(render::Rect{0, 0, 1, 1});
  // Stays empty when the key is absent, which cpu_placement reads as no clipping.
  q.clip = QM_TRY(rect(item, "clip"));
  if (item.contains("corners")) {
    // The item is const, so operator[] may only be used for a key known to exist; the contains
    // test above is what permits it.
    const json& c = item["corners"];
    if (!c.is_array() || c.size() != 4) return std::unexpected(std::string("\"corners\" must hold 4 points"));
    render::Corners corners;
    // The points are kept in the order listed. Each one is checked fully before it is read,
    // because get would throw on a value of another type.
    for (std::size_t i = 0; i < 4; ++i) {
      if (!c[i].is_array() || c[i].size() != 2 || !c[i][0].is_number() || !c[i][1].is_number())
        return std::unexpected(std::string("a corner must be [x, y]"));
      corners[i] = render::Point{c[i][0].get<float>(), c[i][1].get<float>()};
    }
    q.corners = corners;
  }
  q.opacity = QM_TRY(number_or<float>(item, "opacity", 1.0f));
  q.blend = QM_TRY(number_or<std::int32_t>(item, "blend", 0));
  q.rotation = QM_TRY(number_or<float>(item, "rotation", 0.0f));
  q.order = QM_TRY(number_or<std::int32_t>(item, "order", 0));
  // Any non-zero whole number selects 1, so 2 means the same as 1. The next flag keeps only the
  // lowest bit, so there 2 means 0.
  q.filter = static_cast<std::uint8_t>(QM_TRY(number_or<int>(item, "filter", 1)) != 0);
  q.ignore_source_alpha = static_cast<std::uint8_t>(QM_TRY(number_or<int>(item, "ignore_source_alpha", 0)) & 1);
  return q;
}

// Span and outline colours are on a 0..255 scale, unlike the 0..1 colours of items. Values are
// clamped and then cut off without rounding, so 127.9 gives 127 and 300 gives 255.
std::expected<std::array<std::uint8_t, 3>, std::string> color_bytes(const json& item, const char* key) {
  auto c = numbers(item, key, 3);
  if (!c) return std::unexpected(c.error());
  std::array<std::uint8_t, 3> out{};
  for (std::size_t i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(std::clamp((*c)[i], 0.0f, 255.0f));
  return out;
}

// Keeps "not given" apart from a given zero, which matters where the default depends on another
// field, as with the line height. The T{} fallback is never used, because the key is known to
// exist at that point.
template <typename T>
std::expected<std::optional<T>, std::string> optional_number(const json& item, const char* key) {
  if (!item.contains(key)) return std::nullopt;
  return QM_TRY(number_or<T>(item, key, T{}));
}

std::expected<FrameItem, std::string> parse_text_run(const json& item) {
  render::TextRun run;
  // Needs "text" to be present, which parse_items has tested before calling; operator[] on a const
  // object has no answer for a missing key.
  if (!item["text"].is_string()) return std::unexpected(std::string("\"text\" must be a string"));
  run.text = item["text"].get<std::string>();
  run.x = QM_TRY(number_or<float>(item, "x", 0.0f));
  run.y = QM_TRY(number_or<float>(item, "y", 0.0f));
  run.size = QM_TRY(number_or<float>(item, "size", 24.0f));
  run.color = {1.0f, 1.0f, 1.0f, 1.0f};
  if (item.contains("color")) {
    // These components are passed on as given, without the clamping that solid applies to the
    // colour of a quad.
    const std::vector<float> c = QM_TRY(numbers(item, "color", 4));
    run.color = {c[0], c[1], c[2], c[3]};
  }
  run.line_height = QM_TRY(optional_number<float>(item, "line_height"));
  run.box_width = QM_TRY(optional_number<float>(item, "box_width"));
  run.clip = QM_TRY(rect(item, "clip"));
  run.order = QM_TRY(number_or<std::int32_t>(item, "order", 0));
  // Spans are stored in list order and their ranges are not compared with the text or with each
  // other here.
  if (item.contains("spans")) {
    if (!item["spans"].is_array()) return std::unexpected(std::string("\"spans\" must be an array"));
    for (const json& s : item["spans"]) {
      if (!s.is_object()) return std::unexpected(std::string("a span must be an object"));
      render::TextRunSpan span;
      span.start = QM_TRY(number_or<std::uint64_t>(s, "start", 0));
      span.end = QM_TRY(number_or<std::uint64_t>(s, "end", 0));
      // Without a colour the span's own field stays unset, and draw_cpu_text_run then leaves the
      // style's colour unset as well.
      if (s.contains("color")) span.color = QM_TRY(color_bytes(s, "color"));
      span.bold = static_cast<std::uint8_t>(QM_TRY(number_or<int>(s, "bold", 0)) & 1);
      span.italic = static_cast<std::uint8_t>(QM_TRY(number_or<int>(s, "italic", 0)) & 1);
      run.spans.push_back(span);
    }
  }
  if (item.contains("outline")) {
    const json& o = item["outline"];
    if (!o.is_object()) return std::unexpected(std::string("\"outline\" must be an object"));
    // An outline must state its radius; strength and colour may be left out.
    const std::vector<float> radius = QM_TRY(numbers(o, "radius", 2));
    // The range is tested before the conversion to unsigned, which is undefined for values of -1
    // and below. Fractions are then cut off, so 2.7 becomes a radius of 2.
    if (radius[0] < 0 || radius[1] < 0 || radius[0] > 64 || radius[1] > 64)
      return std::unexpected(std::string("outline radii must be 0..64"));
    render::TextOutline outline;
    outline.radius_x = static_cast<std::uint32_t>(radius[0]);
    outline.radius_y = static_cast<std::uint32_t>(radius[1]);
    outline.strength = static_cast<std::uint32_t>(std::clamp(QM_TRY(number_or<int>(o, "strength", 256)), 0, 256));
    if (o.contains("color")) outline.color = QM_TRY(color_bytes(o, "color"));
    run.outline = outline;
  }
  return run;
}

// The pictures of `render-cpu`: decoded once per path and kept by index, the index standing for the
// texture id of the GPU side.
class CpuPictures {
public:
  explicit CpuPictures(std::string folder) : folder_(std::move(folder)) {}

  // Has the same signature and lookup rules as Pictures::texture_for, because parse_items is a
  // template that calls either one.
  std::expected<std::uint64_t, std::string> texture_for(const std::string& name) {
    if (auto known = ids_.find(name); known != ids_.end()) return known->second;
    const std::string path = !name.empty() && name[0] == '/' ? name : folder_ + name;
    auto bytes = read_all(path);
    if (!bytes) return std::unexpected(fmt::format("cannot read {}", path));
    auto decoded = image::decode_image(*bytes);
    if (!decoded) return std::unexpected(fmt::format("{}: {}", path, decoded.error().message));
    pictures_.push_back(std::move(*decoded));
    ids_.emplace(name, pictures_.size() - 1);
    // The id is the position of the picture just appended: the first is 0, the next 1. Entries are
    // never removed or reordered, so ids given out earlier stay valid.
    return pictures_.size() - 1;
  }

  // Uses the same rounding as the GPU side, so both commands start from the same bytes for a
  // colour. The pixel takes the next index but gets no name in the map.
  std::expected<std::uint64_t, std::string> solid(const std::vector<float>& color) {
    image::RgbaImage pixel{1, 1, {}};
    for (std::size_t i = 0; i < 4; ++i)
      pixel.pixels.push_back(static_cast<std::uint8_t>(std::clamp(color[i], 0.0f, 1.0f) * 255.0f + 0.5f));
    pictures_.push_back(std::move(pixel));
    return pictures_.size() - 1;
  }

  // The reference points into the vector, and adding a picture may move its contents. It should be
  // taken only once the list is parsed, as run_render_cpu does. An unknown id throws.
  [[nodiscard]] const image::RgbaImage& picture(std::uint64_t id) const { return pictures_.at(id); }

private:
  std::string folder_;
  std::map<std::string, std::uint64_t> ids_;
  std::vector<image::RgbaImage> pictures_;
};

// Turns the list into frame items in the same order and stops at the first bad one. Pictures are
// loaded or uploaded along the way, so the picture source must be ready before the call.
template <typename PictureSource>
std::expected<std::vector<FrameItem>, std::string> parse_items(const json& items, PictureSource& pictures) {
  if (!items.is_array()) return std::unexpected(std::string("\"items\" must be an array"));
  std::vector<FrameItem> out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const json& item = items[i];
    // Puts the zero-based position in front of the reason, so the third entry is reported as "item
    // 2".
    auto fail = [i](const std::string& why) { return std::unexpected(fmt::format("item {}: {}", i, why)); };
    if (!item.is_object()) return fail("not an object");
    // Text is tested first because a text run may carry "color" too and would otherwise be taken
    // for a solid quad. An item with several of these keys is decided by the order text, clear,
    // image, color.
    if (item.contains("text")) {
      auto run = parse_text_run(item);
      if (!run) return fail(run.error());
      out.push_back(std::move(*run));
      continue;
    }
    if (item.contains("clear")) {
      auto c = numbers(item, "clear", 4);
      if (!c) return fail(c.error());
      out.push_back(render::ClearColor{{(*c)[0], (*c)[1], (*c)[2], (*c)[3]}});
      continue;
    }
    // Starts out as the error, which remains if neither branch below replaces it. An "image" that
    // is not a string falls through to "color" when there is one.
    std::expected<std::uint64_t, std::string> texture = std::unexpected(std::string("needs \"clear\", \"image\" or \"color\""));
    if (item.contains("image") && item["image"].is_string()) {
      texture = pictures.texture_for(item["image"].get<std::string>());
    } else if (item.contains("color")) {
      auto c = numbers(item, "color", 4);
      if (!c) return fail(c.error());
      texture = pictures.solid(*c);
    }
    if (!texture) return fail(texture.error());
    auto quad = parse_quad(item, *texture);
    if (!quad) return fail(quad.error());
    out.push_back(std::move(*quad));
  }
  return out;
}

// The font text is drawn with: `font_path` (face 0), else the system CJK font.
std::expected<render::GlyphFontRef, std::string> text_font(const std::optional<std::string>& font_path) {
  std::string path;
  std::uint32_t face = 0;
  if (font_path) {
    path = *font_path;
  } else if (const std::optional<play::FontChoice> system = play::find_system_cjk_font()) {
    path = system->path;
    // A negative face index from the search is turned into face 0 before the conversion to
    // unsigned.
    face = static_cast<std::uint32_t>(std::max(system->face_index, 0));
  } else {
    return std::unexpected(std::string("fontconfig finds no Japanese font for text runs: name one with --font"));
  }
  // A font named with --font that cannot be read or loaded is an error; the system font is not
  // tried in its place.
  auto bytes = render::read_font_file_bytes(path);
  if (!bytes) return std::unexpected(fmt::format("{}: {}", path, bytes.error()));
  auto font = render::load_font_face(std::move(*bytes), face);
  if (!font) return std::unexpected(fmt::format("{}: {}", path, font.error()));
  return std::move(*font);
}

// The store font text runs are drawn with: over `font_path` (face 0), else the system CJK font.
std::expected<std::shared_ptr<const render::TextRunRasterizer>, std::string> text_raster(
    const std::optional<std::string>& font_path) {
  // Fails with the same message as text_font, so a missing font is reported alike by both
  // commands.
  auto primary = text_font(font_path);
  if (!primary) return std::unexpected(primary.error());
  const render::CreatedFontStore created = render::create_font_store(std::move(*primary), {}, false, false);
  return std::make_shared<render::TextRaster>(created.font);
}

// A quad as the scene capture places a draw entry: the source window from texture fractions to pixels.
app::DrawItem cpu_placement(const render::Quad& q, const image::RgbaImage& picture) {
  app::DrawItem p;
  if (q.corners) {
    std::array<app::DrawPoint, 4> corners;
    // Copied one by one in the same order, as the raster has its own point type.
    for (std::size_t i = 0; i < 4; ++i) corners[i] = {(*q.corners)[i].x, (*q.corners)[i].y};
    p.corners = corners;
  }
  if (q.clip) {
    // The flag is set together with the rectangle and only when the quad has a clip; otherwise
    // both keep their defaults.
    p.clip_flags = app::kClipValid;
    p.clip_rect = {q.clip->x, q.clip->y, q.clip->width, q.clip->height};
  }
  p.dest_rect = {q.dest.x, q.dest.y, q.dest.width, q.dest.height};
  const auto w = static_cast<float>(picture.width);
  const auto h = static_cast<float>(picture.height);
  // For a picture of 200 x 100, the source [0.5, 0, 0.5, 1] becomes [100, 0, 100, 100], its right
  // half. The default source covers the whole picture.
  p.source_rect = {q.source.x * w, q.source.y * h, q.source.width * w, q.source.height * h};
  p.opacity = q.opacity;
  p.rotation = q.rotation;
  p.blend_mode = static_cast<std::uint32_t>(q.blend);
  p.ignore_source_alpha = q.ignore_source_alpha != 0 ? 1 : 0;
  p.linear_filter = q.filter != 0 ? 1 : 0;
  return p;
}

// A text run as a text block: its spans as style runs, its box width as the block's fixed width, its
// outline as a glow.
void draw_cpu_text_run(image::RgbaImage& raster, const render::TextRun& run) {
  app::BitmapText block;
  block.source_text = run.text;
  block.x = run.x;
  block.y = run.y;
  block.font_size = run.size;
  block.colour = run.color;
  for (const render::TextRunSpan& span : run.spans) {
    app::StyleRun style{span.start, span.end, std::nullopt, span.bold, span.italic != 0};
    // Packs the three bytes as 0xRRGGBB, so [255, 128, 0] becomes 0xFF8000. Each byte is widened
    // to 32 bits before it is shifted.
    if (span.color) style.colour = std::uint32_t{(*span.color)[0]} << 16 | std::uint32_t{(*span.color)[1]} << 8 |
                                   std::uint32_t{(*span.color)[2]};
    block.style_runs.push_back(style);
  }
  app::TextBlockLayout layout;
  // Without "line_height" the lines are spaced by the font size itself: a run of size 24 uses 24.
  layout.line_height = run.line_height.value_or(run.size);
  if (run.box_width) {
    layout.has_wrap_width = true;
    layout.wrap_width = *run.box_width;
  }
  app::BlockShadow shadow;
  // Without an outline the shadow keeps its default value. The casts to signed lose nothing,
  // because parse_text_run limits the radii to 64 and the strength to 256.
  if (run.outline) {
    const std::array<std::uint8_t, 3> c = run.outline->color;
    shadow = app::TextShadow{2, static_cast<std::int32_t>(run.outline->radius_x),
                             static_cast<std::int32_t>(run.outline->radius_y),
                             std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2],
                             static_cast<std::int32_t>(run.outline->strength)};
  }
  app::ClipRect clip;
  if (run.clip) clip = {true, run.clip->x, run.clip->y, run.clip->width, run.clip->height};
  app::draw_text_block_cpu(raster, app::kFormatRgb, block, layout, shadow, clip, {});
}

int cpu_usage() {
  std::fprintf(stderr,
               "usage: quillmere render-cpu [--font FILE] ITEMS.json OUT.png\n"
               "\n"
               "Draws the item list of `quillmere render` on the CPU raster and writes it as PNG: pictures and\n"
               "colours as the scene capture draws draw entries, text runs as styled text blocks (\"outline\"\n"
               "becomes a glow), items in list order (\"order\" is not used). The list is drawn at the logical\n"
               "size and scaled to width x height. Text is drawn with FILE (face 0), else with the system CJK\n"
               "font fontconfig finds.\n");
  return kExitUsage;
}

}  // namespace

// Reads the list, draws it at the logical size, then scales the result to the output size if they
// differ. The PNG is written last, so any earlier failure leaves the output file untouched.
int run_render_cpu(Args args) {
  std::optional<std::string> font_path;
  // The option is recognised only in front of the two paths. Cutting it off leaves exactly two
  // arguments, so the count check below serves both forms.
  if (args.size() == 4 && args[0] == "--font") {
    font_path = std::string(args[1]);
    args = args.subspan(2);
  }
  if (args.size() != 2) return cpu_usage();
  const std::string input(args[0]);
  const std::string output(args[1]);
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "quillmere render-cpu: %s\n", why.c_str());
    return kExitFailure;
  };
  auto text = read_all(input);
  if (!text) return fail("cannot read " + input);
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value that
  // the next line tests for.
  const json doc = json::parse(text->begin(), text->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail(input + " is not a JSON object");
  auto width = number_or<std::int64_t>(doc, "width", 1280);
  auto height = number_or<std::int64_t>(doc, "height", 720);
  if (!width || !height) return fail(!width ? width.error() : height.error());
  // Checked while the values are still signed 64-bit, before they are narrowed to the unsigned
  // 32-bit sizes used below.
  if (*width < 1 || *height < 1 || *width > 16384 || *height > 16384)
    return fail("width and height must be 1..16384");
  std::array<float, 2> logical{static_cast<float>(*width), static_cast<float>(*height)};
  if (doc.contains("logical")) {
    auto given = numbers(doc, "logical", 2);
    if (!given) return fail(given.error());
    // Both ends are limited because the logical size is the real size of the raster allocated
    // below. In run_render it is only a setting of the renderer and has no upper limit there.
    logical = {std::clamp((*given)[0], 1.0f, 16384.0f), std::clamp((*given)[1], 1.0f, 16384.0f)};
  }
  // Keeps the slash: "lists/a.json" gives "lists/", and a bare "a.json" gives an empty folder, so
  // names resolve against the working directory.
  const std::size_t slash = input.find_last_of('/');
  CpuPictures pictures(slash == std::string::npos ? std::string() : input.substr(0, slash + 1));
  auto items = parse_items(doc.contains("items") ? doc["items"] : json::array(), pictures);
  if (!items) return fail(items.error());

  // Declared outside the if so that the installed font session lasts until all text is drawn. It
  // stays empty, and no font is searched for, when the list has no text run.
  std::optional<app::CpuFontSessionGuard> session;
  if (std::ranges::any_of(*items, [](const FrameItem& item) { return std::holds_alternative<render::TextRun>(item); })) {
    auto font = text_font(font_path);
    if (!font) return fail(font.error());
    session.emplace(app::install_cpu_font_session(std::move(*font), std::make_shared<app::CpuGlyphCache>()));
  }
  // A fractional logical size is cut off here, so 1280.5 gives a raster 1280 pixels wide.
  std::optional<image::RgbaImage> raster =
      app::new_rgba_raster(static_cast<std::uint32_t>(logical[0]), static_cast<std::uint32_t>(logical[1]));
  if (!raster) return fail(app::take_cpu_raster_error().value_or("no raster"));
  // Items are painted in list order, each over the earlier ones.
  for (const FrameItem& item : *items) {
    if (const auto* clear = std::get_if<render::ClearColor>(&item)) {
      // Pixels hold four bytes each, so i % 4 selects the colour component. Every byte is
      // replaced, so a clear in the middle of the list wipes what was drawn before it.
      for (std::size_t i = 0; i < raster->pixels.size(); ++i)
        raster->pixels[i] = static_cast<std::uint8_t>(std::clamp(clear->color[i % 4], 0.0f, 1.0f) * 255.0f + 0.5f);
    } else if (const auto* quad = std::get_if<render::Quad>(&item)) {
      const image::RgbaImage& picture = pictures.picture(quad->texture_id);
      app::draw_bitmap_transformed(*raster, picture, cpu_placement(*quad, picture));
    } else if (const auto* run = std::get_if<render::TextRun>(&item)) {
      draw_cpu_text_run(*raster, *run);
    }
  }
  // The drawing calls above report nothing by return value, so the error is collected once after
  // the loop. It only causes a warning; the frame is still scaled and written.
  if (const std::optional<std::string> error = app::take_cpu_raster_error())
    std::fprintf(stderr, "quillmere render-cpu: warning: %s\n", error->c_str());
  image::RgbaImage picture = std::move(*raster);
  // Compares with the raster's actual whole-pixel size. With "logical" [1280, 720] and an output
  // of 640 x 360 the frame is halved in each direction; with no "logical" the sizes agree and this
  // step is skipped.
  if (picture.width != static_cast<std::uint32_t>(*width) || picture.height != static_cast<std::uint32_t>(*height)) {
    std::optional<image::RgbaImage> scaled =
        app::new_rgba_raster(static_cast<std::uint32_t>(*width), static_cast<std::uint32_t>(*height));
    if (!scaled) return fail(app::take_cpu_raster_error().value_or("no raster"));
    app::transform_blit_kernel(*scaled, picture, image::kBlendSourceOver, {}, true,
                               {0, 0, static_cast<float>(*width), static_cast<float>(*height)},
                               {0, 0, static_cast<float>(picture.width), static_cast<float>(picture.height)}, 1.0f);
    picture = std::move(*scaled);
  }
  if (auto written = image::write_rgba_png(picture, output); !written) return fail(written.error().message);
  std::printf("%ux%u CPU frame -> %s\n", picture.width, picture.height, output.c_str());
  return kExitOk;
}

// The order is fixed by what each step needs: the font raster goes into the renderer, the renderer
// must exist before pictures can be uploaded, and the items refer to the uploaded textures.
int run_render(Args args) {
  std::optional<std::string> font_path;
  if (args.size() == 4 && args[0] == "--font") {
    font_path = std::string(args[1]);
    args = args.subspan(2);
  }
  if (args.size() != 2) return usage();
  const std::string input(args[0]);
  const std::string output(args[1]);
  auto text = read_all(input);
  if (!text) {
    std::fprintf(stderr, "quillmere render: cannot read %s\n", input.c_str());
    return kExitFailure;
  }
  const json doc = json::parse(text->begin(), text->end(), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    std::fprintf(stderr, "quillmere render: %s is not a JSON object\n", input.c_str());
    return kExitFailure;
  }
  auto fail = [](const std::string& why) {
    std::fprintf(stderr, "quillmere render: %s\n", why.c_str());
    return kExitFailure;
  };
  auto width = number_or<std::int64_t>(doc, "width", 1280);
  auto height = number_or<std::int64_t>(doc, "height", 720);
  if (!width || !height) return fail(!width ? width.error() : height.error());
  if (*width < 1 || *height < 1 || *width > 16384 || *height > 16384)
    return fail("width and height must be 1..16384");
  // Fonts are looked for only when something draws text.
  const json& listed = doc.contains("items") ? doc["items"] : json::array();
  std::shared_ptr<const render::TextRunRasterizer> raster;
  // Runs on unparsed JSON, so it checks the kinds itself. A list that is not an array is passed
  // over here and reported by parse_items later.
  if (listed.is_array() && std::ranges::any_of(listed, [](const json& item) {
        return item.is_object() && item.contains("text");
      })) {
    auto made = text_raster(font_path);
    if (!made) return fail(made.error());
    raster = std::move(*made);
  }
  // The raster pointer is still null when no item has text.
  auto renderer = render::create_offscreen_renderer(std::move(raster), static_cast<std::uint32_t>(*width),
                                                    static_cast<std::uint32_t>(*height));
  if (!renderer) return fail(renderer.error());
  // A plain reference into the object that renderer owns, so renderer must stay in scope for as
  // long as r and pictures are used.
  OffscreenRenderer& r = **renderer;
  r.logical_size = {static_cast<float>(*width), static_cast<float>(*height)};
  if (doc.contains("logical")) {
    auto logical = numbers(doc, "logical", 2);
    if (!logical) return fail(logical.error());
    // Only a lower limit of 1 is applied, which keeps zero and negative sizes out of the renderer.
    r.logical_size = {std::max((*logical)[0], 1.0f), std::max((*logical)[1], 1.0f)};
  }
  const std::size_t slash = input.find_last_of('/');
  Pictures pictures(r, slash == std::string::npos ? std::string() : input.substr(0, slash + 1));
  auto items = parse_items(doc.contains("items") ? doc["items"] : json::array(), pictures);
  if (!items) return fail(items.error());
  // The items must be handed over before render_frame, and the readback is taken only after it has
  // succeeded.
  render::set_frame_items(r, std::move(*items));
  if (auto rendered = render::render_frame(r); !rendered) return fail(rendered.error());
  const auto frame = render::frame_readback(r);
  if (!frame) return fail("the renderer read back no frame");
  // Copies the pixels out of the readback into an image of the type the PNG writer takes.
  const image::RgbaImage picture{frame->width, frame->height, {frame->rgba.begin(), frame->rgba.end()}};
  if (auto written = image::write_rgba_png(picture, output); !written) return fail(written.error().message);
  std::printf("%ux%u frame -> %s\n", frame->width, frame->height, output.c_str());
  return kExitOk;
}

}  // namespace quillmere::tools
