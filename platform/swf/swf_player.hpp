#pragma once
// The narrow SWF player interface the Flash controls are written against: a factory that parses a movie
// (compressed SWF data included) and builds a player drawing into an off-screen RGBA target, and the
// player's few operations (preload, play or pause, advance by elapsed time, render the current frame
// and read it back). No SWF player library is part of the engine build, so the engine holds no factory
// and every creation is refused; tests supply a fake. An exception thrown by a player or its factory is
// the player's panic: the caller catches it and gives the control up.
//
// The target is a texture of the GPU layer (platform/gpu/) on a device made for off-screen use only.
// Threads: the engine thread; a player may hand GPU work to threads of its own, so its owner keeps it
// behind a lock.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/gpu/gpu_device.hpp"

namespace quillmere::platform::swf {

// A frame read back from a target: width x height pixels of RGBA, rows top first.
struct SwfFrame {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint8_t> rgba;
};

// The GPU device the players of one owner draw with: made once, without a surface.
class SwfGpuContext {
public:
  // A device on any adapter the GPU layer finds; the error says why there is none.
  [[nodiscard]] static std::expected<std::shared_ptr<SwfGpuContext>, std::string> open();

  [[nodiscard]] gpu::GpuDevice& device() { return *device_; }
  [[nodiscard]] std::uint32_t max_texture_side() const { return device_->limits().max_texture_dimension_2d; }

private:
  explicit SwfGpuContext(std::unique_ptr<gpu::GpuDevice> device) : device_(std::move(device)) {}
  std::unique_ptr<gpu::GpuDevice> device_;
};

// An RGBA texture of a fixed size a player renders into, with the buffer its frames are read back
// through. It keeps its context alive.
class SwfRenderTarget {
public:
  // Refuses a side of 0 or above the device's largest texture side.
  [[nodiscard]] static std::expected<SwfRenderTarget, std::string> create(std::shared_ptr<SwfGpuContext> context,
                                                                          std::uint32_t width, std::uint32_t height);

  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }
  [[nodiscard]] gpu::GpuDevice& device() { return context_->device(); }
  [[nodiscard]] const gpu::Framebuffer& framebuffer() const { return framebuffer_; }
  // Copies what was rendered into the target back to memory.
  [[nodiscard]] std::expected<SwfFrame, std::string> read_back();

private:
  SwfRenderTarget() = default;
  std::shared_ptr<SwfGpuContext> context_;
  gpu::Texture texture_;
  gpu::Framebuffer framebuffer_;
  gpu::Buffer readback_;
  std::uint32_t width_ = 0, height_ = 0;
  std::uint32_t row_bytes_ = 0;  // the read-back's padded row
};

// A parsed movie, handed to the factory's `create`.
class SwfMovie {
public:
  virtual ~SwfMovie() = default;
  [[nodiscard]] virtual const std::string& url() const = 0;
};

// The player's view of the target: its size in pixels and the scale factor of the movie's stage.
struct SwfViewport {
  std::uint32_t width = 0, height = 0;
  double scale_factor = 1.0;
};

class SwfPlayer {
public:
  virtual ~SwfPlayer() = default;
  // Runs the movie's loading until it is ready to show its first frame, within `script_limit` of script
  // execution; a movie that needs longer fails.
  [[nodiscard]] virtual std::expected<void, std::string> preload(std::chrono::milliseconds script_limit) = 0;
  virtual void set_playing(bool playing) = 0;
  // Advances the movie by the elapsed time (milliseconds); a paused movie keeps its frame.
  [[nodiscard]] virtual std::expected<void, std::string> tick(double elapsed_ms) = 0;
  // Renders the current frame into the player's target and reads it back; the error says why no frame
  // came out (among others a player whose renderer is not the off-screen target's).
  [[nodiscard]] virtual std::expected<SwfFrame, std::string> render_and_capture() = 0;
};

class SwfPlayerFactory {
public:
  virtual ~SwfPlayerFactory() = default;
  // Parses the bytes as a movie loaded from `url`; the error says what is wrong with them.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SwfMovie>, std::string> parse(std::span<const std::uint8_t> bytes,
                                                                                    std::string_view url) = 0;
  // A player of the movie drawing into the target at the viewport, without audio output.
  [[nodiscard]] virtual std::expected<std::unique_ptr<SwfPlayer>, std::string> create(std::unique_ptr<SwfMovie> movie,
                                                                                      SwfRenderTarget target,
                                                                                      const SwfViewport& viewport) = 0;
};

}  // namespace quillmere::platform::swf
