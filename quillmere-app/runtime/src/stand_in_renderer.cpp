/*
 * Plays a GPU renderer's part in plain memory: a creation object starts a worker thread that
 * yields a renderer, and each successful render fills a one-colour image for the read-back. The
 * renderers of a service share one control, whose mutex guards the faults, losses and counters.
 * Its generation number orders creations, losses and faults, so a renderer compares its own number
 * with an event's to tell whether the event came later. A finished creation passes from the worker
 * to the polling thread under a separate mutex.
 */
#include "quillmere-app/runtime/src/stand_in_renderer.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "quillmere-render/src/offscreen_target.hpp"

namespace quillmere::app {
namespace {

bool names_lost_device(std::string_view text) {
  std::string lower(text);
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char can hold.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower.find("device lost") != std::string::npos || lower.find("readback lost") != std::string::npos;
}

}  // namespace

// --- Control ---

void StandInRendererControl::set_scale_mode(std::uint8_t mode) {
  std::lock_guard lock(mutex_);
  scale_mode_ = mode;
}

void StandInRendererControl::lose_device() {
  std::lock_guard lock(mutex_);
  // With a renderer of generation 3, the loss becomes generation 4 and 3 < 4 marks it lost; the
  // next creation gets 5 and is unaffected.
  lost_before_ = ++generation_;
}

void StandInRendererControl::store_fault(std::string text) {
  std::lock_guard lock(mutex_);
  // A fault takes a generation of its own, so renderers created later have a higher number and do
  // not report it.
  faults_.push_back(Epoch{++generation_, std::move(text)});
}

void StandInRendererControl::fail_creation(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  creation_failure_ = std::move(text);
}

void StandInRendererControl::fail_render(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  render_failure_ = std::move(text);
}

void StandInRendererControl::lose_device_on_renders(std::uint32_t count) {
  std::lock_guard lock(mutex_);
  renders_to_lose_ = count;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> StandInRendererControl::created_sizes() const {
  std::lock_guard lock(mutex_);
  return created_sizes_;
}

std::size_t StandInRendererControl::frame_item_lists() const {
  std::lock_guard lock(mutex_);
  return frame_item_lists_;
}

// --- Renderer ---

class StandInRenderer final : public OffscreenRenderer {
public:
  StandInRenderer(std::shared_ptr<StandInRendererControl> control, std::uint64_t generation, std::uint32_t width,
                  std::uint32_t height)
      : control_(std::move(control)), generation_(generation), width_(width), height_(height),
        logical_width_(static_cast<float>(width)), logical_height_(static_cast<float>(height)) {}

  bool is_device_lost() override {
    // Nothing resets this flag: a renderer that lost its device while drawing stays lost until it
    // is replaced.
    if (lost_) return true;
    std::lock_guard lock(control_->mutex_);
    if (generation_ < control_->lost_before_) return true;
    const std::string* fault = fault_locked();
    return fault && names_lost_device(*fault);
  }

  std::expected<void, std::string> check_gpu_fault() override {
    std::lock_guard lock(control_->mutex_);
    // The text is copied into the result while the lock is held, since the pointer refers into a
    // list that another thread may grow.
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
      // With scale 2 and offsets 0 and 120, host point (640, 480) becomes frame point (320, 180).
      p = {(x - fit.offset_x) / fit.scale, (y - fit.offset_y) / fit.scale};
    } else if (mode == kScaleStretch) {
      p = {x * logical_width_ / tw, y * logical_height_ / th};
    } else {
      // An 801 wide surface around a 640 wide frame has a margin of 80.5, floored to 80, so host x
      // 80 is frame x 0.
      p = {x - std::floor((tw - logical_width_) * 0.5f), y - std::floor((th - logical_height_) * 0.5f)};
    }
    // Written so that a point that is not a number falls outside.
    if (p.x >= 0.0f && p.x <= logical_width_ && p.y >= 0.0f && p.y <= logical_height_) return p;
    return std::nullopt;
  }

  void resize_offscreen_target(float logical_width, float logical_height) override {
    // The target keeps its creation size: the logical frame is fitted into it by the scale mode.
    logical_width_ = std::isfinite(logical_width) ? std::max(logical_width, 1.0f) : 1.0f;
    // As with the width, a value that is not finite or is below 1 becomes 1, so the point mapping
    // does not get an empty frame.
    logical_height_ = std::isfinite(logical_height) ? std::max(logical_height, 1.0f) : 1.0f;
  }

  void set_frame_items(std::vector<render::FrameItem> items) override {
    // The items are kept but do not affect the picture; what the control can report is the number
    // of lists, empty ones included.
    items_ = std::move(items);
    std::lock_guard lock(control_->mutex_);
    ++control_->frame_item_lists_;
  }

  std::expected<void, std::string> render_frame() override {
    {
      std::lock_guard lock(control_->mutex_);
      // The loss is counted before the failure text is looked at, so a render that fails with that
      // text still uses up one loss.
      if (control_->renders_to_lose_ > 0) {
        --control_->renders_to_lose_;
        lost_ = true;
      }
      if (control_->render_failure_) return std::unexpected(*control_->render_failure_);
    }
    // This must stay outside the locked block above: is_device_lost takes the same mutex, which is
    // not recursive.
    if (lost_ || is_device_lost()) return std::unexpected(std::string("GLES device lost: the frame was not drawn"));
    {
      // Ids keep growing across the service's renderers, as the GPU layer carries them over a recreation.
      std::lock_guard lock(control_->mutex_);
      // Taken after the failure checks, so a failed render uses no id.
      frame_id_ = ++control_->frames_drawn_;
    }
    // Frame 258 is 0x102, which gives red 2, green 1 and blue 0.
    const std::uint8_t pixel[4] = {static_cast<std::uint8_t>(frame_id_), static_cast<std::uint8_t>(frame_id_ >> 8),
                                   static_cast<std::uint8_t>(frame_id_ >> 16), 255};
    pixels_.resize(std::size_t{width_} * height_ * 4);
    for (std::size_t i = 0; i < pixels_.size(); i += 4) std::copy_n(pixel, 4, pixels_.begin() + static_cast<std::ptrdiff_t>(i));
    return {};
  }

  std::optional<RendererReadback> readback() const override {
    // Ids start at 1, so 0 means that this renderer has not drawn yet.
    if (frame_id_ == 0) return std::nullopt;
    return RendererReadback{pixels_, width_, height_, frame_id_};
  }

private:
  // The newest fault stored after this renderer was made; the control's lock is held.
  const std::string* fault_locked() const {
    // Faults are stored in rising generation order, so the first match from the back is the
    // newest. The returned pointer is good only while the lock is held.
    for (auto it = control_->faults_.rbegin(); it != control_->faults_.rend(); ++it)
      if (generation_ < it->value) return &it->fault;
    return nullptr;
  }

  std::shared_ptr<StandInRendererControl> control_;
  std::uint64_t generation_;
  std::uint32_t width_;
  std::uint32_t height_;
  float logical_width_;
  float logical_height_;
  bool lost_ = false;  // lost while drawing
  std::vector<render::FrameItem> items_;
  std::vector<std::uint8_t> pixels_;
  std::uint64_t frame_id_ = 0;
};

// --- Creation: finished on a thread of its own, as a GPU layer finishes it on its callback thread ---

class StandInRendererCreation final : public PendingRendererCreation {
public:
  StandInRendererCreation(std::shared_ptr<StandInRendererControl> control, std::uint32_t width, std::uint32_t height)
      : state_(std::make_shared<State>()), control_(std::move(control)), width_(width), height_(height) {}

  ~StandInRendererCreation() override {
    // Destroying a joinable thread would end the process, so dropping an unfinished creation waits
    // for its worker.
    if (worker_.joinable()) worker_.join();
  }

  std::optional<RendererCreated> poll(const std::shared_ptr<platform::sync::WakeSignal>& waker) override {
    std::lock_guard lock(state_->mutex);
    // The result is handed out once; a later poll finds it empty and, as the worker is still
    // joinable, starts no second creation.
    if (state_->result) return std::exchange(state_->result, std::nullopt);
    // Stored on each unfinished poll, so the worker wakes the signal given last.
    state_->waker = waker;
    // The worker holds its own shared references and copies of the size, and does not touch the
    // creation object.
    if (!worker_.joinable()) worker_ = std::thread([state = state_, control = control_, w = width_, h = height_] {
      RendererCreated created = make(control, w, h);
      std::shared_ptr<platform::sync::WakeSignal> wake;
      {
        std::lock_guard inner(state->mutex);
        state->result = std::move(created);
        wake = state->waker;
      }
      // Called after the mutex is released, so the woken thread can poll at once without waiting
      // for the worker.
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

  static RendererCreated make(const std::shared_ptr<StandInRendererControl>& control, std::uint32_t width,
                              std::uint32_t height) {
    std::uint64_t generation = 0;
    {
      std::lock_guard lock(control->mutex_);
      // Recorded before the failure checks, so refused creations and zero sizes are listed too.
      control->created_sizes_.emplace_back(width, height);
      if (control->creation_failure_) return std::unexpected(*control->creation_failure_);
      generation = ++control->generation_;
    }
    if (width == 0 || height == 0)
      return std::unexpected(fmt::format("GLES target of {}x{} cannot be created", width, height));
    return std::make_unique<StandInRenderer>(control, generation, width, height);
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<StandInRendererControl> control_;
  std::uint32_t width_;
  std::uint32_t height_;
  std::thread worker_;
};

std::unique_ptr<PendingRendererCreation> StandInRendererService::create_offscreen_renderer(std::uint32_t width,
                                                                                           std::uint32_t height,
                                                                                           std::uint32_t) {
  // No work starts here; the worker is launched by the first poll.
  return std::make_unique<StandInRendererCreation>(control_, width, height);
}

std::expected<std::vector<render::FrameItem>, std::string> StandInRendererService::build_render_frame(
    OffscreenRenderer&, RuntimeState&, UploadedTextures&) {
  notice_.warn_once("the frame build", "frames carry no draw items; the stand-in renderer shows its own colour");
  return std::vector<render::FrameItem>{};
}

}  // namespace quillmere::app
