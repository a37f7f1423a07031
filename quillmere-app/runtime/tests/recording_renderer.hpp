#pragma once
// The recording renderer of the runtime's tests: it behaves as the GPU renderer does at the runtime's
// seam, without a GPU, so tests that must stay CPU-only can drive the host step. Creation completes on
// a thread of its own and wakes the engine thread; every rendered frame raises the frame id and fills
// the read-back with a colour made from that id (red = low byte, green = next byte, blue = third byte,
// opaque); the point mapping follows the three scale modes. Its control lets a test lose the device,
// store GPU faults, make creation, drawing or the frame build fail, and count texture work; the failure
// texts carry "GLES", the GPU layer's word, so the session classifies them as GPU errors.

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-render/src/offscreen_target.hpp"

namespace quillmere::app::testing {


inline bool names_lost_device(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("device lost") != std::string::npos || lower.find("readback lost") != std::string::npos;
}


// Scale modes: how the logical frame sits in the host's surface.
inline constexpr std::uint8_t kScaleFit = 0;      // one scale for both axes (at least 0.01), centred
inline constexpr std::uint8_t kScaleStretch = 1;  // each axis scaled to fill the surface
// Any other mode: unscaled, centred on whole pixels.

// What a test can change about the recording renderers of one service. Any thread.
class RecordingRendererControl {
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
  // Frame builds fail with this text while it is set.
  void fail_build(std::optional<std::string> text);
  // Textures uploaded, updated and released by any renderer of this service.
  [[nodiscard]] std::size_t uploads() const;
  [[nodiscard]] std::size_t updates() const;
  [[nodiscard]] std::size_t releases() const;

private:
  friend class RecordingGpuRenderer;
  friend class RecordingRendererCreation;
  friend class RecordingRendererService;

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
  std::optional<std::string> build_failure_;
  std::size_t uploads_ = 0, updates_ = 0, releases_ = 0;
  std::uint64_t frames_drawn_ = 0;
};

// --- Control ---

inline void RecordingRendererControl::set_scale_mode(std::uint8_t mode) {
  std::lock_guard lock(mutex_);
  scale_mode_ = mode;
}

inline void RecordingRendererControl::lose_device() {
  std::lock_guard lock(mutex_);
  lost_before_ = ++generation_;
}

inline void RecordingRendererControl::store_fault(std::string text) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Epoch{++generation_, std::move(text)});
}

inline void RecordingRendererControl::fail_creation(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  creation_failure_ = std::move(text);
}

inline void RecordingRendererControl::fail_render(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  render_failure_ = std::move(text);
}

inline void RecordingRendererControl::lose_device_on_renders(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  renders_to_lose_ = count;
}

inline std::vector<std::pair<std::uint32_t, std::uint32_t>> RecordingRendererControl::created_sizes() const {
  std::lock_guard lock(mutex_);
  return created_sizes_;
}

inline std::size_t RecordingRendererControl::frame_item_lists() const {
  std::lock_guard lock(mutex_);
  return frame_item_lists_;
}

inline void RecordingRendererControl::fail_build(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  build_failure_ = std::move(text);
}

inline std::size_t RecordingRendererControl::uploads() const {
  std::lock_guard lock(mutex_);
  return uploads_;
}

inline std::size_t RecordingRendererControl::updates() const {
  std::lock_guard lock(mutex_);
  return updates_;
}

inline std::size_t RecordingRendererControl::releases() const {
  std::lock_guard lock(mutex_);
  return releases_;
}

// --- Renderer ---

class RecordingGpuRenderer final : public OffscreenRenderer {
public:
  RecordingGpuRenderer(std::shared_ptr<RecordingRendererControl> control, std::uint64_t generation, std::uint32_t width,
                  std::uint32_t height)
      : control_(std::move(control)), generation_(generation), width_(width), height_(height),
        logical_width_(static_cast<float>(width)), logical_height_(static_cast<float>(height)) {}

  bool is_device_lost() override {
    if (lost_) return true;
    std::lock_guard lock(control_->mutex_);
    if (generation_ < control_->lost_before_) return true;
    const std::string* fault = fault_locked();
    return fault && names_lost_device(*fault);
  }

  std::expected<void, std::string> check_gpu_fault() override {
    std::lock_guard lock(control_->mutex_);
    if (const std::string* fault = fault_locked()) return std::unexpected(*fault);
    return {};
  }

  std::optional<FramePoint> map_host_point(float x, float y) const override {
    std::uint8_t mode = kScaleFit;
    {
      std::lock_guard lock(control_->mutex_);
      mode = control_->scale_mode_;
    }
    const float tw = static_cast<float>(width_);
    const float th = static_cast<float>(height_);
    FramePoint p;
    if (mode == kScaleFit) {
      const render::LogicalFit fit = render::fit_logical_frame(tw, th, logical_width_, logical_height_);
      p = {(x - fit.offset_x) / fit.scale, (y - fit.offset_y) / fit.scale};
    } else if (mode == kScaleStretch) {
      p = {x * logical_width_ / tw, y * logical_height_ / th};
    } else {
      p = {x - std::floor((tw - logical_width_) * 0.5f), y - std::floor((th - logical_height_) * 0.5f)};
    }
    // Written so that a point that is not a number falls outside.
    if (p.x >= 0.0f && p.x <= logical_width_ && p.y >= 0.0f && p.y <= logical_height_) return p;
    return std::nullopt;
  }

  void resize_offscreen_target(float logical_width, float logical_height) override {
    // The target keeps its creation size: the logical frame is fitted into it by the scale mode.
    logical_width_ = std::isfinite(logical_width) ? std::max(logical_width, 1.0f) : 1.0f;
    logical_height_ = std::isfinite(logical_height) ? std::max(logical_height, 1.0f) : 1.0f;
  }

  void set_frame_items(std::vector<render::FrameItem> items) override {
    items_ = std::move(items);
    std::lock_guard lock(control_->mutex_);
    ++control_->frame_item_lists_;
  }

  std::expected<void, std::string> render_frame() override {
    {
      std::lock_guard lock(control_->mutex_);
      if (control_->renders_to_lose_ > 0) {
        --control_->renders_to_lose_;
        lost_ = true;
      }
      if (control_->render_failure_) return std::unexpected(*control_->render_failure_);
    }
    if (lost_ || is_device_lost()) return std::unexpected(std::string("GLES device lost: the frame was not drawn"));
    {
      // Ids keep growing across the service's renderers, as the GPU layer carries them over a recreation.
      std::lock_guard lock(control_->mutex_);
      frame_id_ = ++control_->frames_drawn_;
    }
    const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(frame_id_), static_cast<std::uint8_t>(frame_id_ >> 8),
                                   static_cast<std::uint8_t>(frame_id_ >> 16), 255};
    pixels_.resize(std::size_t{width_} * height_ * 4);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) std::copy_n(pixel, 4, pixels_.begin() + static_cast<std::ptrdiff_t>(i));
    return {};
  }

  std::optional<RendererReadback> readback() const override {
    if (frame_id_ == 0) return std::nullopt;
    return RendererReadback{pixels_, width_, height_, frame_id_};
  }

  std::expected<RendererTexture, std::string> upload_texture(const image::RgbaImage& image) override {
    std::lock_guard lock(control_->mutex_);
    ++control_->uploads_;
    return RendererTexture{next_texture_id_++, image.width, image.height};
  }
  std::expected<RendererTexture, std::string> update_texture(std::uint64_t id, const image::RgbaImage& image) override {
    std::lock_guard lock(control_->mutex_);
    ++control_->updates_;
    return RendererTexture{id, image.width, image.height};
  }
  void release_texture(std::uint64_t) override {
    std::lock_guard lock(control_->mutex_);
    ++control_->releases_;
  }

private:
  // The newest fault stored after this renderer was made; the control's lock is held.
  const std::string* fault_locked() const {
    for (auto it = control_->faults_.rbegin(); it != control_->faults_.rend(); ++it)
      if (generation_ < it->value) return &it->fault;
    return nullptr;
  }

  std::shared_ptr<RecordingRendererControl> control_;
  std::uint64_t generation_;
  std::uint32_t width_;
  std::uint32_t height_;
  float logical_width_;
  float logical_height_;
  bool lost_ = false;  // lost while drawing
  std::vector<render::FrameItem> items_;
  std::vector<std::uint8_t> pixels_;
  std::uint64_t frame_id_ = 0;
  std::uint64_t next_texture_id_ = 1;
};

// --- Creation: finished on a thread of its own, as a GPU layer finishes it on its callback thread ---

class RecordingRendererCreation final : public PendingRendererCreation {
public:
  RecordingRendererCreation(std::shared_ptr<RecordingRendererControl> control, std::uint32_t width, std::uint32_t height)
      : state_(std::make_shared<State>()), control_(std::move(control)), width_(width), height_(height) {}

  ~RecordingRendererCreation() override {
    if (worker_.joinable()) worker_.join();
  }

  std::optional<RendererCreated> poll(const std::shared_ptr<platform::sync::WakeSignal>& waker) override {
    std::lock_guard lock(state_->mutex);
    if (state_->result) return std::exchange(state_->result, std::nullopt);
    state_->waker = waker;
    if (!worker_.joinable()) worker_ = std::thread([state = state_, control = control_, w = width_, h = height_] {
      RendererCreated created = make(control, w, h);
      std::shared_ptr<platform::sync::WakeSignal> wake;
      {
        std::lock_guard inner(state->mutex);
        state->result = std::move(created);
        wake = state->waker;
      }
      if (wake) wake->wake();
    });
    return std::nullopt;
  }

private:
  struct State {
    std::mutex mutex;
    std::optional<RendererCreated> result;             // guarded by mutex
    std::shared_ptr<platform::sync::WakeSignal> waker;  // guarded by mutex
  };

  static RendererCreated make(const std::shared_ptr<RecordingRendererControl>& control, std::uint32_t width,
                              std::uint32_t height) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(control->mutex_);
      control->created_sizes_.emplace_back(width, height);
      if (control->creation_failure_) return std::unexpected(*control->creation_failure_);
      generation = ++control->generation_;
    }
    if (width == 0 || height == 0)
      return std::unexpected(fmt::format("GLES target of {}x{} cannot be created", width, height));
    return std::make_unique<RecordingGpuRenderer>(control, generation, width, height);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<RecordingRendererControl> control_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::thread worker_;
};

class RecordingRendererService final : public RendererService {
public:
  explicit RecordingRendererService(std::shared_ptr<RecordingRendererControl> control =
                                        std::make_shared<RecordingRendererControl>())
      : control_(std::move(control)) {}

  [[nodiscard]] const std::shared_ptr<RecordingRendererControl>& control() const { return control_; }

  std::unique_ptr<PendingRendererCreation> create_offscreen_renderer(std::uint32_t width, std::uint32_t height,
                                                                     std::uint32_t, render::GlyphFontRef) override {
    return std::make_unique<RecordingRendererCreation>(control_, width, height);
  }
  // No items (the frame shows the renderer's own colour), or the failure the control holds.
  std::expected<std::vector<render::FrameItem>, std::string> build_render_frame(OffscreenRenderer&, RuntimeState&,
                                                                                UploadedTextures&) override {
    std::lock_guard lock(control_->mutex_);
    if (control_->build_failure_) return std::unexpected(*control_->build_failure_);
    return std::vector<render::FrameItem>{};
  }

private:
  std::shared_ptr<RecordingRendererControl> control_;
};

}  // namespace quillmere::app::testing
