#pragma once
// Runtime layers: an image the engine computes itself (an effector's output, a multi-layer background, a
// map object's window, a filter's output) shown in the frame like an object. A layer is an entry of
// `GraphState::image_cache` under its key, normally the owning object's handle, which the frame build
// draws in key order and the hit tests read; there is no second map of layers. Engine thread only.

#include <cstdint>
#include <string>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

// Creates or replaces the layer of `key` showing the image stored under `image_name` (the caller stored
// it first) at width x height, opaque, unscaled, visible and unclipped, owned by and hit as the key. Its
// position and priority come from the key's existing layer, else from the key's display object, else
// (0, 0) and 0, so a layer registered again stays where it was even when its object has moved since.
void register_runtime_layer(GraphState& graph, std::int32_t key, std::string image_name, std::uint32_t width,
                            std::uint32_t height);

}  // namespace quillmere::app
