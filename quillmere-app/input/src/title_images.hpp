#pragma once
// The legacy title screen's pictures: the title images of the system archive (entries beginning
// "SGTitle"), their preload when the first of them is loaded, the clean-up of the graph layers that show
// them when the title is left, and the filter the frame's draw-item collection asks about every cached
// image: title images after the departure, the message window's skin and buttons, the caret and pictures
// whose source bitmaps were redrawn. Engine thread only.

#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Image-store keys of the title images begin with this.
inline constexpr std::string_view kTitleImageKeyPrefix = "sysgrp.arc:SGTitle";

// Whether a picture loaded from `archive` (ASCII case ignored) under `entry` (case as written) is a title
// image.
[[nodiscard]] bool is_title_image(std::string_view archive, std::string_view entry);

// Loads each of the three title images the title screen shows that the image store does not hold yet
// (no bitmap takes them). The result of the last load tried; true when nothing was missing.
bool preload_title_images(RuntimeState& runtime, GraphService& graph);

// A title image was loaded: the images are preloaded, title images seen is set, and the title UI becomes
// active unless it has departed (departure is final).
void activate_title_images(RuntimeState& runtime, GraphService& graph);

// Removes every cached picture that shows a title image, as a destroyed object is; the count removed.
std::size_t reset_title_graph_layers(RuntimeState& runtime, const GraphNeighbours& neighbours);

// Whether the frame draws the cached image `entry` under layer handle `handle`; the first rule that
// decides wins:
// - not marked visible, or its owner not drawn: hidden;
// - an owner's source bitmaps (its display object's, its mode-6 picture's or its mask's) redrawn since it
//   was drawn, the bitmap the owner was placed with no longer registered, or the sources of its VM effect
//   changed: hidden;
// - bound to a window that is missing or not visibly drawn, or its owning node chain disabled (unless it
//   is attached to a master): hidden;
// - after the departure a title image not bound to a window: hidden;
// - a message control button's skin: hidden while a window takes icon input, else shown when the button
//   is enabled; the message window's skin and name plate: hidden while a window takes icon input, else
//   shown with the message UI;
// - the caret (not a group member): shown on the title screen or once scenario playback has started.
// Everything else is shown.
[[nodiscard]] bool draw_item_visible(RuntimeState& runtime, const GraphNeighbours& neighbours, ObjectHandle handle,
                                     const ObjectImageCacheEntry& entry);

}  // namespace quillmere::app
