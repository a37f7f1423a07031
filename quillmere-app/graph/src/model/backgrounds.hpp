#pragma once
// The background classes whose picture the graph model assembles itself: BackN (one bitmap), BackB (a
// primary and a secondary bitmap or colour), BackS (four screen-sized bitmaps around a seam point) and
// BackF (a primary composed through a mask, over a secondary bitmap or colour). Each configuration
// writes the current object's background references and installs its drawing layers: cached image
// entries under the object's own handle and the synthetic layer handles below, listed in the object's
// layer set. There is one current object, so one object at a time uses the synthetic handles.
//
// Also here: the common tail of every object call (`apply_object_display_settings`).
// Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Synthetic layer handles; their top bytes name no object family.
inline constexpr ObjectHandle kBackBSecondaryLayer = static_cast<ObjectHandle>(0xDE000000u);
inline constexpr std::array<ObjectHandle, 3> kBackSQuadrantLayers = {
    static_cast<ObjectHandle>(0xDCFFFFFFu), static_cast<ObjectHandle>(0xDCFFFFFEu),
    static_cast<ObjectHandle>(0xDCFFFFFDu)};  // top-right, bottom-left, bottom-right
inline constexpr ObjectHandle kBackFSecondaryLayer = static_cast<ObjectHandle>(0xDC000000u);

// Secondary sentinels: a colour instead of a bitmap (black, white) or no picture (-1, 0x7FFF).
inline constexpr std::int32_t kBlackSentinel = 0x7000;
inline constexpr std::int32_t kWhiteSentinel = 0x7001;
inline constexpr std::int32_t kNoPictureSentinel = 0x7FFF;

// The bitmap whose recorded format the four BackS bitmaps must share when both have one.
inline constexpr std::int32_t kQuadFormatReference = 3790;

// --- Configuration (the object already has the class's background part) ---
// BackN: the bitmap's image as the object's one layer at (0, 0). False, with nothing changed, when the
// bitmap has no image.
bool configure_single_background(RuntimeState& runtime, ObjectHandle object, std::int32_t bitmap);
// BackB: the primary under the object's handle, the secondary under kBackBSecondaryLayer (a black or white
// sentinel has no layer). False, with nothing changed, when the primary or a bitmap secondary is not
// registered or has no image.
bool configure_dual_background(RuntimeState& runtime, ObjectHandle object, std::int32_t primary,
                               std::int32_t secondary);
// BackS: four registered bitmaps whose images have exactly the screen size (and, where both are
// recorded, the format of kQuadFormatReference), laid out around the seam point (x, y). False, with
// nothing changed, at the first bitmap that fails.
bool configure_quad_background(RuntimeState& runtime, ObjectHandle object, const std::array<std::int32_t, 4>& bitmaps,
                               std::int32_t x, std::int32_t y);
// Rebuilds the four BackS layers: the bitmaps tile a 2W x 2H plane (0 top-left, 1 top-right, 2 bottom-left,
// 3 bottom-right) and the screen shows the W x H window whose corner is the seam point. Nothing changes
// without quadrants or while any quadrant has no image.
void refresh_quad_background(RuntimeState& runtime, ObjectHandle object, std::int32_t x, std::int32_t y);
// Every BackS object with a class position, in handle order, at its stored seam point (whole pixels for
// the tags 1..4, 16.16 for others); after the screen size or a bitmap changed.
void refresh_all_quad_backgrounds(RuntimeState& runtime);

struct MaskedBackgroundArgs {
  IntPoint primary_at;    // the primary's source offset: its picture is drawn at minus this
  std::int32_t primary = 0;
  IntPoint secondary_at;  // the same for a bitmap secondary
  std::int32_t secondary = 0;  // a bitmap or a sentinel
  std::int32_t mask = -1;      // -1: none
  std::int32_t mask_parameter = 0;  // softness of the mask edge
};
// BackF: references, class position, the primary layer and the secondary layer (a bitmap, or a screen of
// black or white). The picture itself is built by `refresh_object_image`. Fails with the texts "primary
// bitmap #{} is not registered", "secondary bitmap #{} is not registered", "BackF object has no native
// background state", "BackF object lost its subclass state", "mask bitmap #{} is not registered" and
// "mask bitmap #{} has target format {}, expected format 3"; what was changed before the failing step
// stays, and the two mask failures rebuild the picture first.
[[nodiscard]] std::expected<void, std::string> configure_masked_background(RuntimeState& runtime,
                                                                           GraphNeighbours& neighbours,
                                                                           ObjectHandle object,
                                                                           const MaskedBackgroundArgs& args);
// Rebuilds the BackF picture "runtime:backf:{object}:primary" (or shows the primary as it is) for the
// object's level, mask, mask mode and secondary; success without a change for any other object. Fails
// only with "BackF object lost its subclass state"; a missing primary or mask picture takes the object's
// own layer away instead.
[[nodiscard]] std::expected<void, std::string> refresh_object_image(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                                    ObjectHandle object);
// The mask-mode level: 0 for mode value 0; else from x, the object's effective transparency (256 while its
// mask alpha is 256 or more), by kind: 1 gives 256 - x, 2 the integer half of the fixed parameter, 3 256
// minus that half, any other x.
[[nodiscard]] std::int32_t mask_mode_level(const DisplayObject& object, std::int32_t value, std::int32_t kind);

// --- The common tail of the object calls ---
struct DisplaySettings {
  std::optional<IntPoint> position;
  std::optional<std::int32_t> effect_mode;
  std::optional<std::int32_t> transparency;
  std::optional<std::int32_t> priority;  // applied only below 0x10000
};
// In this order: the position through the class placement, the effect mode as blend mode and stored effect
// mode, the transparency through the tracked alpha setter, the priority with the node's priority and
// order key.
void apply_object_display_settings(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle object,
                                   const DisplaySettings& settings);

}  // namespace quillmere::app
