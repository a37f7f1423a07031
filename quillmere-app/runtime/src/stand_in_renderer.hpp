#pragma once
// The renderer the runtime uses until the frame build drives the GLES renderer: it behaves as the GPU
// layer does at the runtime's seam, without a GPU. Creation completes on a thread of its own and wakes
// the engine thread; every rendered frame raises the frame id and fills the read-back with a colour
// made from that id (red = low byte, green = next byte, blue = third byte, opaque), so a host sees
// frames arrive; the point mapping follows the three scale modes. Its control lets a test lose the
// device, store GPU faults and make creation or drawing fail; the failure texts carry "GLES", the GPU
// layer's word, so the session classifies them as GPU errors.
//
// The library's renderer service pairs it with a frame build that is not built yet: that build gives
// no items and says so once.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

// Scale modes: how the logical frame sits in the host's surface.
inline constexpr std::uint8_t kScaleFit = 0;      // one scale for both axes (at least 0.01), centred
inline constexpr std::uint8_t kScaleStretch = 1;  // each axis scaled to fill the surface
// Any other mode: unscaled, centred on whole pixels.

// What a test (or a curious host) can change about the stand-in renderers of one service. Any thread.
class StandInRendererControl {
public:
  void set_scale_mode(std::uint8_t mode);
  // Every renderer created so far counts as lost from now on; later ones do not.
  void lose_device();
  // Every renderer created so far reports this GPU fault from now on (a text naming "device lost"
  // also makes it lost).
  void store_fault(std::string text);
  // Creations fail with this text while it is set.
  void fail_creation(std::optional<std::string> text);
  // Renders fail with this text while it is set; nothing is read back.
  void fail_render(std::optional<std::string> text);
  // The next `count` renders (of any renderer of this service) lose their device and fail.
  void lose_device_on_renders(std::uint32_t count);

  // Creations started and the target size of each, oldest first.
  [[nodiscard]] std::vector<std::pair<std::uint32_t, std::uint32_t>> created_sizes() const;
  // Frame items handed to any renderer of this service, list by list.
  [[nodiscard]] std::size_t frame_item_lists() const;

private:
  friend class StandInRenderer;
  friend class StandInRendererCreation;
  friend class StandInRendererService;

  struct Epoch {
    std::uint64_t value = 0;
    std::string fault;
  };

  mutable std::mutex mutex_;
  std::uint8_t scale_mode_ = kScaleFit;
  std::uint64_t generation_ = 0;  // raised by every creation, loss and fault
  std::uint64_t lost_before_ = 0;  // renderers of a generation below this are lost
  std::vector<Epoch> faults_;      // renderers of a generation below `value` report `fault`
  std::optional<std::string> creation_failure_;
  std::optional<std::string> render_failure_;
  std::uint32_t renders_to_lose_ = 0;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> created_sizes_;
  std::size_t frame_item_lists_ = 0;
  std::uint64_t frames_drawn_ = 0;
};

class StandInRendererService final : public RendererService {
public:
  explicit StandInRendererService(std::shared_ptr<StandInRendererControl> control =
                                      std::make_shared<StandInRendererControl>())
      : control_(std::move(control)) {}

  [[nodiscard]] const std::shared_ptr<StandInRendererControl>& control() const { return control_; }

  std::unique_ptr<PendingRendererCreation> create_offscreen_renderer(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t backend) override;
  // The frame build is not built yet: no items (the frame shows the renderer's own colour), one WARN.
  std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(OffscreenRenderer& renderer,
                                                                                RuntimeState& runtime,
                                                                                UploadedTextures& uploaded) override;

private:
  std::shared_ptr<StandInRendererControl> control_;
  NotBuiltNotice notice_;
};

}  // namespace quillmere::app
