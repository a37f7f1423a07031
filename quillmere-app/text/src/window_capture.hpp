#pragma once
// A window drawn into a bitmap on the CPU, without the GPU frame: its backing picture, then the object
// images placed in or under it (in the frame's draw order), then its text records, onto a new
// transparent canvas that becomes the bitmap's picture under "runtime:bitmap:{b}:object-capture". The
// canvas has the window's size (at least 1 x 1), or the bitmap's recorded size when it has one. A canvas
// the CPU raster refuses installs nothing. Engine thread only.

#include <cstdint>

#include "quillmere-app/state/src/runtime_services.hpp"

namespace quillmere::app {

struct RuntimeState;

// What the capture draws with and asks: the graph's nodes, the CPU raster, the effects' perspective
// corners and playback offset, the message control buttons' pictures.
struct WindowCaptureServices {
  GraphService& graph;
  RasterService& raster;
  EffectsService& effects;
  MessageService& messages;
};

// The image-store name of bitmap `bitmap`'s captured picture (the number in signed decimal).
[[nodiscard]] std::string window_capture_key(std::int32_t bitmap);

// Draws window `window` into bitmap `bitmap`; true when a picture was installed. A handle without a
// window record is drawn from what belongs to it (the box around its images and text), or answers false
// when nothing does.
bool render_window_to_bitmap(RuntimeState& runtime, const WindowCaptureServices& services, std::int32_t window,
                             std::int32_t bitmap);

}  // namespace quillmere::app
