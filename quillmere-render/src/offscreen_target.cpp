/*
 * Makes the off-screen target, replaces it when the frame size changes, and converts target pixels
 * to logical frame points. A size change runs from resize_offscreen_target through set_target_size
 * to create_offscreen_target, and the renderer's target and configuration change only once the new
 * target exists. The last CPU frame moves along with it, so frame_readback keeps answering across
 * a resize. map_host_point inverts the fit that fit_logical_frame works out.
 */
#include "quillmere-render/src/offscreen_target.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-render/src/offscreen_renderer.hpp"

namespace quillmere::render {

namespace {

// Nearest integer, halves away from zero, saturating into u32.
std::uint32_t round_to_u32(float value) {
  const double r = std::round(static_cast<double>(value));
  // Written as a negation so that NaN, which fails the comparison, gives 0 too. 0.5 rounds to 1
  // and 0.4 to 0.
  if (!(r > 0.0)) return 0;
  if (r >= 4294967295.0) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(r);
}

}  // namespace

std::expected<OffscreenTarget, std::string> create_offscreen_target(platform::gpu::GpuDevice& device,
                                                                    std::uint32_t width, std::uint32_t height) {
  // Sizes are checked in 64 bits before anything is made: the read-back buffer must fit GL's signed
  // size type and its row pitch our u32.
  const std::uint64_t pitch = padded_row_bytes(width);
  // A width of 100 needs 400 bytes per row, padded to a pitch of 512; with a height of 50 the
  // buffer takes 25600 bytes.
  const std::uint64_t buffer_size = pitch * height;  // below 2^64: pitch < 2^35, height < 2^32
  if (width == 0 || height == 0 || pitch > std::numeric_limits<std::uint32_t>::max() ||
      buffer_size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(fmt::format("invalid GPU dimensions {}x{} (limit {})", width, height,
                                       device.limits().max_texture_dimension_2d));
  OffscreenTarget target;
  target.texture = device.create_texture("quillmere-offscreen-target", width, height);
  target.framebuffer = QM_TRY(device.create_framebuffer("quillmere-offscreen-framebuffer", target.texture));
  target.readback_buffer = device.create_readback_buffer("quillmere-offscreen-readback", buffer_size);
  target.padded_row_bytes = static_cast<std::uint32_t>(pitch);
  target.width = width;
  target.height = height;
  return target;
}

// The size copied is that of the CPU frame, so the bytes stay readable at their old dimensions.
// The dirty flag of `to` is left alone: it must still be drawn, and its first read-back continues
// the serial from the carried value.
void carry_last_frame(const OffscreenTarget& from, OffscreenTarget& to) {
  to.cpu_frame = from.cpu_frame;
  to.frame_serial = from.frame_serial;
  to.cpu_frame_width = from.cpu_frame_width;
  to.cpu_frame_height = from.cpu_frame_height;
}

std::expected<void, std::string> set_target_size(OffscreenRenderer& renderer, std::uint32_t width,
                                                 std::uint32_t height) {
  QM_TRY(check_gpu_fault(renderer));
  const std::uint32_t max = renderer.max_texture_dimension_2d;
  if (width > max || height > max)
    return std::unexpected(fmt::format("invalid GPU dimensions {}x{} (limit {})", width, height, max));
  // The new target is made before anything is stored, so a refusal keeps the old size and target.
  if (renderer.target) {
    OffscreenTarget next = QM_TRY(create_offscreen_target(*renderer.device, width, height));
    carry_last_frame(*renderer.target, next);
    renderer.target = std::move(next);
  }
  // Also reached without a target, and then the size is merely recorded.
  renderer.target_configuration = TargetConfiguration{width, height};
  return {};
}

void resize_offscreen_target(OffscreenRenderer& renderer, float logical_width, float logical_height) {
  auto at_least_one = [](float v) { return std::isnan(v) ? 1.0f : std::fmax(v, 1.0f); };
  // Stored before the early returns, so it changes even when there is no target or the new size is
  // refused. The fit then scales the new logical frame into the old target.
  renderer.logical_size = {at_least_one(logical_width), at_least_one(logical_height)};
  if (!renderer.target) return;
  const std::uint32_t width = round_to_u32(renderer.logical_size[0]);
  const std::uint32_t height = round_to_u32(renderer.logical_size[1]);
  // Logical sizes that round to the current pixel size keep the existing GPU objects.
  if (width == renderer.target_configuration.width && height == renderer.target_configuration.height) return;
  if (auto resized = set_target_size(renderer, width, height); !resized)
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere::render", ({"error", resized.error()}),
                  "offscreen resize rejected");
}

// The smaller ratio wins, so both axes fit. A 400x200 frame in an 800x600 target gets min(2, 3) =
// 2, offset_x 0 and offset_y (600 - 400) / 2 = 100. The floor of 0.01 keeps the scale above zero,
// which map_host_point needs because it divides by it.
LogicalFit fit_logical_frame(float target_width, float target_height, float logical_width, float logical_height) {
  // fmin/fmax take the number when the other side is not one.
  const float scale = std::fmax(std::fmin(target_width / logical_width, target_height / logical_height), 0.01f);
  return LogicalFit{scale, (target_width - logical_width * scale) * 0.5f,
                    (target_height - logical_height * scale) * 0.5f};
}

std::optional<Point> map_host_point(const OffscreenRenderer& renderer, float x, float y) {
  const float lw = renderer.logical_size[0];
  const float lh = renderer.logical_size[1];
  const LogicalFit fit = fit_logical_frame(static_cast<float>(renderer.target_configuration.width),
                                           static_cast<float>(renderer.target_configuration.height), lw, lh);
  // Undoes the fit: with scale 2 and offset_y 100, target y 300 becomes 100, while y 50 becomes
  // -25 and lies in the bar.
  const Point p{(x - fit.offset_x) / fit.scale, (y - fit.offset_y) / fit.scale};
  // Both edges count as inside, and a NaN coordinate fails the test and gives none.
  if (p.x >= 0.0f && p.x <= lw && p.y >= 0.0f && p.y <= lh) return p;
  return std::nullopt;
}

std::optional<FrameReadback> frame_readback(const OffscreenRenderer& renderer) {
  if (!renderer.target || renderer.target->frame_serial == 0) return std::nullopt;
  const OffscreenTarget& t = *renderer.target;
  // The span views the target's own vector without copying, so it must not be used after the
  // target is replaced or its frame resized; a later read-back of the same size overwrites the
  // bytes in place.
  return FrameReadback{t.cpu_frame, t.cpu_frame_width, t.cpu_frame_height, t.frame_serial};
}

}  // namespace quillmere::render
