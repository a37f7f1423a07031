#pragma once
// Game pictures into the image store and the bitmap registry. A picture is stored under its image key,
// "{archive}:{entry}" exactly as the caller wrote both. Its native format code is read from the file's
// header before decoding (the pixels are always RGBA; the code tells the blitter how to treat them) and
// kept by key, together with a CBG picture's embedded point, in the loader's name tables.
//
// An entry that holds '/' is a composite: layers "name[,x,y,blend,opacity]" separated by '/', the first
// loaded layer the base, every later one blended onto it.
//
// Bytes are looked for in this order: the image store, the evicted-image queue (both without decoding),
// a loose file of the game folder named like the entry, the named archive, and the first archive that
// holds the entry. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/raster/src/pixels/bitmap_blend.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr std::string_view kImageLogTarget = "quillmere_app";
// The archive whose first picture of a display mode's size fixes the screen size.
inline constexpr std::string_view kSystemGraphicsArchive = "sysgrp.arc";

// Native format codes of loaded pictures (the blitter's format codes).
inline constexpr std::uint32_t kNative16Bit = 0;
inline constexpr std::uint32_t kNative24Bit = 1;
inline constexpr std::uint32_t kNative32Bit = 2;
inline constexpr std::uint32_t kNativeGrey = 3;
inline constexpr std::uint32_t kNative48Bit = 6;

// One layer of a composite entry.
struct LayerSpec {
  std::string name;
  bool has_position = false;
  std::uint32_t x = 0, y = 0;
  BlitOp op = 0;               // 0, 32..39 or 128
  std::uint32_t opacity = 0;   // 0..256
  friend bool operator==(const LayerSpec&, const LayerSpec&) = default;
};

// The pieces of one layer split at ',' (a trailing empty piece included).
class LayerPieces {
public:
  explicit LayerPieces(std::string_view layer) : rest_(layer) {}
  [[nodiscard]] std::optional<std::string_view> next();

private:
  std::string_view rest_;
  bool done_ = false;
};

// The next piece trimmed of white space as a decimal u32; 0 for a piece that is no such number; none
// once the pieces are exhausted.
[[nodiscard]] std::optional<std::uint32_t> next_delimited_number(LayerPieces& pieces);
// The layers of a composite entry; none when a layer name is empty.
[[nodiscard]] std::optional<std::vector<LayerSpec>> parse_layer_specs(std::string_view entry);

// Loads the picture into the image store and, with a target, installs it as that bitmap. False when
// nothing could be loaded; the store, the name tables and the target are then as they were. `graph`
// rebuilds the quad backgrounds when the picture fixes a new screen size.
bool load_image_into_bitmap(RuntimeState& runtime, GraphService& graph, std::optional<BitmapNumber> target,
                            std::string_view archive, std::string_view entry);
// The same from file bytes already at hand (a picture the script handed over), stored under the entry's
// key in place of any picture there.
bool load_image_bytes_into_bitmap(RuntimeState& runtime, GraphService& graph, std::optional<BitmapNumber> target,
                                  std::string_view archive, std::string_view entry,
                                  std::span<const std::uint8_t> bytes);
// The two loads above with the reason of a failure: kImageNotFound when the resource is not there (the
// callers say so in their own words), else what was wrong with the picture it holds (the decoder's
// message, or the image budget's when the picture does not fit it).
inline constexpr std::string_view kImageNotFound = "";
[[nodiscard]] std::expected<void, std::string> load_image(RuntimeState& runtime, GraphService& graph,
                                                          std::optional<BitmapNumber> target, std::string_view archive,
                                                          std::string_view entry);
[[nodiscard]] std::expected<void, std::string> load_image_bytes(RuntimeState& runtime, GraphService& graph,
                                                                std::optional<BitmapNumber> target,
                                                                std::string_view archive, std::string_view entry,
                                                                std::span<const std::uint8_t> bytes);

}  // namespace quillmere::app
