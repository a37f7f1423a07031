/*
 * Turns the renderer's stored frame items into pixels in the target's CPU frame. render_frame
 * takes the sorted entries of work_list, gets a texture for each text run, and lets add_quad
 * append vertices and batches to a FrameBuild. submit_and_read_back then uploads the vertices,
 * draws the batches in that order and copies the result back row by row. Positions go from logical
 * points through the fit to target pixels and last to clip space. The target's dirty flag is
 * cleared only after a complete read-back, so a failed frame is still due.
 */
#include "quillmere-render/src/render_frame.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"
#include "quillmere-render/src/text_run_textures.hpp"

namespace quillmere::render {

namespace {

constexpr float kDegreesToRadians = 0.017453292f;

// Float to unsigned with saturation: NaN and negatives give 0.
std::uint32_t saturate_u32(float value) {
  if (!(value > 0.0f)) return 0;
  // As a float this limit is 2^32 itself; converting a value that large to u32 would be undefined,
  // so it is caught first.
  if (value >= 4294967295.0f) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(value);
}

// NaN becomes 0, because fmax returns the operand that is a number.
float clamp01(float value) { return std::fmin(std::fmax(value, 0.0f), 1.0f); }

// y grows downward here, so a positive angle turns clockwise as seen in the frame: the offset (1,
// 0) turned by 90 degrees becomes (0, 1), which is below the centre.
Point rotate_about(Point p, Point centre, float sn, float cs) {
  const float dx = p.x - centre.x;
  const float dy = p.y - centre.y;
  return Point{centre.x + dx * cs - dy * sn, centre.y + dx * sn + dy * cs};
}

// Corners of a rectangle (top-left, bottom-left, bottom-right, top-right), turned by `degrees` about
// its centre.
Corners rect_corners(Rect r, float degrees) {
  Corners c{Point{r.x, r.y}, Point{r.x, r.y + r.height}, Point{r.x + r.width, r.y + r.height},
            Point{r.x + r.width, r.y}};
  if (degrees != 0.0f) {
    const float angle = degrees * kDegreesToRadians;
    const float sn = std::sin(angle);
    const float cs = std::cos(angle);
    const Point centre{r.x + r.width / 2.0f, r.y + r.height / 2.0f};
    for (Point& p : c) p = rotate_about(p, centre, sn, cs);
  }
  return c;
}

// One working-list entry: a quad (a tile quad already split) or a text run of the stored list.
struct Entry {
  std::int32_t order = 0;
  // Quads are held by value because split tiles exist nowhere else. Text runs are pointers into
  // renderer.frame_items, so that list must not change while entries are in use.
  std::variant<Quad, const TextRun*> item;
};

// Everything one frame builds on the CPU before the pass.
struct FrameBuild {
  std::vector<Vertex> vertices;
  // Batches refer to vertices by index, so vertices may only be appended once a batch exists.
  std::vector<FrameBatch> batches;
};

// Steps that turn one quad over a single texture into six vertices and a batch; a quad whose clip or
// texture leaves nothing to draw adds nothing.
std::expected<void, std::string> add_quad(const OffscreenRenderer& renderer, const Quad& quad, FrameBuild& build) {
  const auto record = renderer.single_textures.find(quad.texture_id);
  // A quad whose texture is not in the table is left out, and the rest of the frame is still
  // drawn.
  if (record == renderer.single_textures.end()) return {};

  const float tw = static_cast<float>(renderer.target_configuration.width);
  const float th = static_cast<float>(renderer.target_configuration.height);
  const float lw = renderer.logical_size[0];
  const float lh = renderer.logical_size[1];
  const LogicalFit fit = fit_logical_frame(tw, th, lw, lh);
  const auto scissor = clip_scissor(quad.clip, lw, lh, fit, renderer.target_configuration.width,
                                    renderer.target_configuration.height);
  // Decided before any vertex is added, so a fully clipped quad leaves no unused vertices behind.
  if (!scissor) return {};

  const PipelineChoice choice =
      choose_pipeline(quad.blend, quad.opacity, quad.ignore_source_alpha, record->second.all_opaque);

  Corners p;
  // Explicit corners are logical points and replace both dest and rotation.
  if (quad.corners) {
    for (std::size_t i = 0; i < 4; ++i)
      p[i] = Point{fit.offset_x + (*quad.corners)[i].x * fit.scale, fit.offset_y + (*quad.corners)[i].y * fit.scale};
  } else {
    // Turning after scaling keeps the angle, as the fit uses one scale for both axes.
    p = rect_corners(Rect{fit.offset_x + quad.dest.x * fit.scale, fit.offset_y + quad.dest.y * fit.scale,
                          quad.dest.width * fit.scale, quad.dest.height * fit.scale},
                     quad.rotation);
  }

  const float u_left = clamp01(quad.source.x);
  const float v_top = clamp01(quad.source.y);
  // A negative source width puts u_right left of u_left, which mirrors the image; the same holds
  // for the height.
  const float u_right = clamp01(quad.source.x + quad.source.width);
  const float v_bottom = clamp01(quad.source.y + quad.source.height);
  // Only the lowest bit counts, so a value of 2 still uses the texture's alpha.
  const float ignore = (quad.ignore_source_alpha & 1) != 0 ? 1.0f : 0.0f;
  // Pixels to clip space with y flipped: in an 800x600 target, (0, 0) becomes (-1, 1) and (200,
  // 300) becomes (-0.5, 0).
  auto vertex = [&](Point at, float u, float v) {
    return Vertex{at.x / tw * 2.0f - 1.0f, 1.0f - at.y / th * 2.0f, u, v, choice.vertex_opacity, ignore};
  };

  // Vertex indexes are GL's signed ints; a frame never comes near, but the count is checked all the same.
  if (build.vertices.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() - 6))
    return std::unexpected(std::string("frame has too many vertices"));
  const auto first = static_cast<std::uint32_t>(build.vertices.size());
  // Two triangles that share the diagonal from top-left to bottom-right: corners 0, 1, 2 and then
  // 0, 2, 3.
  build.vertices.push_back(vertex(p[0], u_left, v_top));
  build.vertices.push_back(vertex(p[1], u_left, v_bottom));
  build.vertices.push_back(vertex(p[2], u_right, v_bottom));
  build.vertices.push_back(vertex(p[0], u_left, v_top));
  build.vertices.push_back(vertex(p[2], u_right, v_bottom));
  build.vertices.push_back(vertex(p[3], u_right, v_top));
  // The quad's raw opacity is stored as the blend constant, separate from the opacity already
  // written into the vertices.
  build.batches.push_back(FrameBatch{quad.texture_id, first, first + 6, 1, scissor->x, scissor->y, scissor->width,
                                     scissor->height, quad.opacity, choice.pipeline, quad.filter});
  return {};
}

// Used for text runs, whose textures are first obtained while the frame is built. Stored quads
// were already split by work_list and go straight to add_quad.
std::expected<void, std::string> add_quad_or_tiles(const OffscreenRenderer& renderer, const Quad& quad,
                                                   FrameBuild& build) {
  const auto tiled = renderer.tiled_textures.find(quad.texture_id);
  if (tiled == renderer.tiled_textures.end()) return add_quad(renderer, quad, build);
  for (const Quad& tile : split_tiled_quad(quad, tiled->second)) QM_TRY(add_quad(renderer, tile, build));
  return {};
}

std::vector<Entry> work_list(const OffscreenRenderer& renderer) {
  std::vector<Entry> entries;
  entries.reserve(renderer.frame_items.size());
  for (const FrameItem& item : renderer.frame_items) {
    if (const auto* run = std::get_if<TextRun>(&item)) {
      entries.push_back(Entry{run->order, run});
    } else if (const auto* quad = std::get_if<Quad>(&item)) {
      const auto tiled = renderer.tiled_textures.find(quad->texture_id);
      if (tiled == renderer.tiled_textures.end()) {
        entries.push_back(Entry{quad->order, *quad});
      } else {
        // Each tile takes its quad's order, so the tiles stay together in the sort below.
        for (Quad& tile : split_tiled_quad(*quad, tiled->second)) entries.push_back(Entry{quad->order, std::move(tile)});
      }
    }
  }
  // Must be stable: items with equal order keep their place in the stored list, and later ones are
  // drawn on top.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  return entries;
}

// The quad that draws a text run's texture at the texture's pixel size. Its source is the whole
// texture, so a run kept as tiles splits across them like any image.
Quad text_run_quad(const TextRun& run, const TextRunTexture& texture) {
  Quad q;
  q.texture_id = texture.texture_id;
  q.clip = run.clip;
  q.dest = Rect{run.x, run.y, static_cast<float>(texture.width), static_cast<float>(texture.height)};
  // Source rectangles are fractions of the texture, so this covers all of it.
  q.source = Rect{0.0f, 0.0f, 1.0f, 1.0f};
  q.opacity = 1.0f;
  // choose_pipeline has no case of its own for 1, so this takes the default alpha pipeline.
  q.blend = 1;
  q.order = run.order;
  q.filter = 1;
  return q;
}

std::expected<void, std::string> submit_and_read_back(OffscreenRenderer& renderer, const FrameBuild& build) {
  platform::gpu::GpuDevice& device = *renderer.device;
  OffscreenTarget& target = *renderer.target;
  const PipelineSet& pipelines = *renderer.pipelines;

  platform::gpu::Buffer vertex_buffer;
  // With nothing to draw no buffer is made, yet the pass below still runs and clears the target,
  // so an empty frame reads back as the clear colour.
  if (!build.vertices.empty())
    vertex_buffer = device.create_vertex_buffer(
        "quillmere-frame-vertices",
        std::span(reinterpret_cast<const std::uint8_t*>(build.vertices.data()), build.vertices.size() * sizeof(Vertex)));

  const double clear[4] = {renderer.clear_color[0], renderer.clear_color[1], renderer.clear_color[2],
                           renderer.clear_color[3]};
  device.begin_render_pass(target.framebuffer, target.width, target.height, clear);
  if (vertex_buffer) device.set_vertex_buffer(pipelines.vertex_layout, vertex_buffer, kVertexLayout);
  for (const FrameBatch& batch : build.batches) {
    device.set_pipeline(pipelines.pipelines[batch.pipeline]);
    // Opacity acts here rather than through the vertices, and is clamped because the quad's value
    // is stored unchecked.
    if (batch.pipeline == kConstantInterpolationPipeline) device.set_blend_constant(clamp01(batch.blend_constant));
    if (batch.has_scissor != 0)
      device.set_scissor(batch.scissor_x, batch.scissor_y, batch.scissor_width, batch.scissor_height);
    else
      device.set_scissor(0, 0, target.width, target.height);
    // Batches carry only the texture id, so the bind group is looked up again at draw time.
    const auto record = renderer.single_textures.find(batch.texture_id);
    if (record == renderer.single_textures.end()) continue;
    device.set_bind_group(batch.filter != 0 ? record->second.linear_bind_group : record->second.nearest_bind_group);
    device.draw(batch.first_vertex, batch.end_vertex - batch.first_vertex);
  }
  device.end_render_pass();
  // The copy uses the padded pitch the buffer was sized for, and must follow the pass so that it
  // sees the finished frame.
  device.copy_target_to_buffer(target.framebuffer, target.readback_buffer, target.width, target.height,
                               target.padded_row_bytes);
  vertex_buffer.reset();

  // A read-back that fails is recorded as a lost read-back, so the frame step recovers by replacing
  // the renderer instead of failing every step from now on.
  const std::uint64_t size = std::uint64_t{target.padded_row_bytes} * target.height;
  auto mapped = device.map_read(target.readback_buffer, size);
  if (!mapped) {
    std::string text = fmt::format("GPU error: offscreen readback lost ({})", mapped.error());
    renderer.faults->state.store(text);
    return std::unexpected(std::move(text));
  }
  // Removes the row padding: at a width of 100, 400 bytes are copied from every 512-byte row, and
  // the CPU rows lie back to back.
  const std::size_t row_bytes = std::size_t{target.width} * 4;
  target.cpu_frame.resize(row_bytes * target.height);
  for (std::size_t r = 0; r < target.height; ++r)
    std::memcpy(target.cpu_frame.data() + r * row_bytes, mapped->data() + r * target.padded_row_bytes, row_bytes);
  // Unmapped only after the last row is copied, since `mapped` is read until then.
  device.unmap(target.readback_buffer);
  target.cpu_frame_width = target.width;
  target.cpu_frame_height = target.height;
  // Raised once per completed read-back, so a changed serial tells the host that there is a new
  // frame.
  target.frame_serial += 1;
  target.dirty = false;
  return {};
}

}  // namespace

// The opacity returned goes into the vertices, where the shader multiplies it into the output
// alpha.
PipelineChoice choose_pipeline(std::int32_t blend, float opacity, std::uint8_t ignore_source_alpha,
                               bool texture_all_opaque) {
  switch (blend) {
    case 2: return {kAdditivePipeline, opacity};
    case 3: return {kSubtractivePipeline, opacity};
    case 128: {
      // The replace pipeline does not blend, so it is chosen only when nothing could show through:
      // the alpha is ignored or the texture is fully opaque, and the opacity is at least 0.999. An
      // opaque texture at opacity 0.5 still blends.
      const bool opaque = (ignore_source_alpha & 1) != 0 || texture_all_opaque;
      return {opaque && opacity >= 0.999f ? kReplacePipeline : kAlphaPipeline, opacity};
    }
    // Vertex opacity stays 1 because the quad's opacity is already the blend constant; using both
    // would apply it twice to the alpha channel.
    case 240: return {kConstantInterpolationPipeline, 1.0f};
    default: return {kAlphaPipeline, opacity};
  }
}

std::vector<Quad> split_tiled_quad(const Quad& quad, const TiledTexture& tiled) {
  std::vector<Quad> out;
  const float w_img = static_cast<float>(tiled.width);
  const float h_img = static_cast<float>(tiled.height);
  const Corners corners = quad.corners ? *quad.corners : rect_corners(quad.dest, quad.rotation);
  // Only a quad with corners or a rotation needs corners on its pieces; an upright one is fully
  // described by dest.
  const bool shaped = quad.corners.has_value() || quad.rotation != 0.0f;
  const Rect& s = quad.source;
  const float sx0 = s.x * w_img;
  const float sx1 = (s.x + s.width) * w_img;
  const float sy0 = s.y * h_img;
  const float sy1 = (s.y + s.height) * h_img;
  // An empty source would make the divisions by sx1 - sx0 and sy1 - sy0 below divide by zero.
  if (s.width == 0.0f || s.height == 0.0f) return out;
  // Ordered bounds for the overlap test, since a mirrored source has sx1 below sx0.
  const float lo_x = std::fmin(sx0, sx1);
  const float hi_x = std::fmax(sx0, sx1);
  const float lo_y = std::fmin(sy0, sy1);
  const float hi_y = std::fmax(sy0, sy1);
  // Blends the four corners by the fractions across and down the quad, so a piece follows any
  // turned or skewed shape. (0, 0) gives the top-left corner and (1, 1) the bottom-right.
  auto at = [&](float fx, float fy) {
    const Point& tl = corners[0];
    const Point& bl = corners[1];
    const Point& br = corners[2];
    const Point& tr = corners[3];
    return Point{(1 - fy) * ((1 - fx) * tl.x + fx * tr.x) + fy * ((1 - fx) * bl.x + fx * br.x),
                 (1 - fy) * ((1 - fx) * tl.y + fx * tr.y) + fy * ((1 - fx) * bl.y + fx * br.y)};
  };
  for (const TileRecord& tile : tiled.tiles) {
    const float ix0 = std::fmax(static_cast<float>(tile.x0), lo_x);
    const float ix1 = std::fmin(static_cast<float>(tile.x1), hi_x);
    const float iy0 = std::fmax(static_cast<float>(tile.y0), lo_y);
    const float iy1 = std::fmin(static_cast<float>(tile.y1), hi_y);
    // Tiles that merely touch the source's edge are skipped too, as the overlap must have some
    // width and height.
    if (!(ix0 < ix1 && iy0 < iy1)) continue;
    // ax is the end of the overlap nearest the quad's left side, which for a mirrored source is
    // the higher pixel. That keeps fx0 below fx1 while bx - ax turns negative and carries the
    // mirroring into the tile's source.
    const float ax = s.width > 0.0f ? ix0 : ix1;
    const float bx = s.width > 0.0f ? ix1 : ix0;
    const float ay = s.height > 0.0f ? iy0 : iy1;
    const float by = s.height > 0.0f ? iy1 : iy0;
    const float bw = static_cast<float>(tile.bx1 - tile.bx0);
    const float bh = static_cast<float>(tile.by1 - tile.by0);
    const float bx0 = static_cast<float>(tile.bx0);
    const float by0 = static_cast<float>(tile.by0);
    // For a source spanning 400 pixels, an overlap of 100..200 gives fx0 = 0.25 and fx1 = 0.5.
    // Mirrored, with sx0 = 400 and sx1 = 0, ax is 200 and the result is 0.5 to 0.75.
    const float fx0 = (ax - sx0) / (sx1 - sx0);
    const float fx1 = (bx - sx0) / (sx1 - sx0);
    const float fy0 = (ay - sy0) / (sy1 - sy0);
    const float fy1 = (by - sy0) / (sy1 - sy0);
    // Copying the quad keeps its clip, blend, opacity, order and filter on every piece.
    Quad q = quad;
    q.texture_id = tile.texture_id;
    // Measured against bx0..bx1, which may differ from the x0..x1 used for cutting. With bx0 = 60
    // and bx1 = 260, the overlap 100..200 starts at 40 / 200 = 0.2 and is 0.5 wide.
    q.source = Rect{(ax - bx0) / bw, (ay - by0) / bh, (bx - ax) / bw, (by - ay) / bh};
    q.dest = Rect{quad.dest.x + fx0 * quad.dest.width, quad.dest.y + fy0 * quad.dest.height,
                  (fx1 - fx0) * quad.dest.width, (fy1 - fy0) * quad.dest.height};
    // The turn is already in the corners; leaving it set would describe each piece as turning
    // about its own centre.
    q.rotation = 0.0f;
    if (shaped) q.corners = Corners{at(fx0, fy0), at(fx0, fy1), at(fx1, fy1), at(fx1, fy0)};
    out.push_back(std::move(q));
  }
  return out;
}

std::optional<Scissor> clip_scissor(const std::optional<Rect>& clip, float logical_width, float logical_height,
                                    const LogicalFit& fit, std::uint32_t target_width, std::uint32_t target_height) {
  // Without a clip the logical frame itself is the limit, which keeps drawing out of the letterbox
  // bars.
  const Rect c = clip.value_or(Rect{0.0f, 0.0f, logical_width, logical_height});
  const float lo_x = std::fmax(c.x, 0.0f);
  const float lo_y = std::fmax(c.y, 0.0f);
  const float hi_x = std::fmin(c.x + c.width, logical_width);
  const float hi_y = std::fmin(c.y + c.height, logical_height);
  if (lo_x >= hi_x || lo_y >= hi_y) return std::nullopt;
  const float tw = static_cast<float>(target_width);
  const float th = static_cast<float>(target_height);
  // Limited to the target before conversion, so the edges never pass its last row or column.
  auto to_target = [](float v, float limit) { return saturate_u32(std::fmin(std::fmax(v, 0.0f), limit)); };
  // Low edges round down and high edges up, so partly covered pixels are kept. At scale 1.5 and
  // offset 0, a clip from x 1 to 3 covers 1.5 to 4.5 and gives x0 = 1, x1 = 5 and a width of 4.
  const std::uint32_t x0 = to_target(std::floor(fit.offset_x + lo_x * fit.scale), tw);
  const std::uint32_t y0 = to_target(std::floor(fit.offset_y + lo_y * fit.scale), th);
  const std::uint32_t x1 = to_target(std::ceil(fit.offset_x + hi_x * fit.scale), tw);
  const std::uint32_t y1 = to_target(std::ceil(fit.offset_y + hi_y * fit.scale), th);
  if (!(x0 < x1 && y0 < y1)) return std::nullopt;
  return Scissor{x0, y0, x1 - x0, y1 - y0};
}

std::expected<void, std::string> render_frame(OffscreenRenderer& renderer) {
  QM_TRY(check_gpu_fault(renderer));
  if (!renderer.target) return std::unexpected(std::string("renderer has no target"));
  if (!renderer.target->dirty) return {};

  FrameBuild build;
  // Collects the keys of the text runs this frame uses, so that the others can be dropped
  // afterwards.
  TextRunKeySet used;
  for (const Entry& entry : work_list(renderer)) {
    if (const auto* run = std::get_if<const TextRun*>(&entry.item)) {
      // A failure here ends the step before the render pass, so the previous CPU frame and its
      // serial stay as they were.
      const TextRunTexture texture = QM_TRY(obtain_text_run_texture(renderer, **run, used));
      QM_TRY(add_quad_or_tiles(renderer, text_run_quad(**run, texture), build));
    } else {
      QM_TRY(add_quad(renderer, std::get<Quad>(entry.item), build));
    }
  }
  // Has to wait until the loop has seen every text run, since before that `used` is incomplete and
  // textures still needed would count as unused.
  drop_unused_text_run_textures(renderer, used);
  QM_TRY(submit_and_read_back(renderer, build));
  renderer.device->poll();
  return {};
}

}  // namespace quillmere::render
