/*
 * Turns sheet rectangles and pillar descriptors into the pictures a landscape is drawn from, and
 * places guides on map cells. The data lives in two places that must agree index by index: the
 * number words in the graph's `LandscapeObject`, and the pictures in the `LandscapeLayout` under
 * the same handle. Rectangles are cut first, pillars are stacked from the cuts, and only finished
 * results are moved into those two records before the layout runs. Copying a part later rebuilds
 * the pillars from the stored words, so it depends on an earlier parts configuration.
 */
#include "quillmere-app/effects/src/landscapes/landscape_parts.hpp"

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-app/effects/src/landscape_images.hpp"
#include "quillmere-app/effects/src/landscapes/landscape_layout.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kMissingSheetMessage = "指定されたビットマップ [ {} ] は存在しません";
constexpr std::string_view kGuideLineMessage =
    "指定されたフロア情報の中に無効なライン番号が設定されているものが検出されました";
constexpr std::string_view kGuideColumnMessage =
    "指定されたフロア情報の中に無効なカラム番号が設定されているものが検出されました";
constexpr std::string_view kInvalidLayerMessage = "無効なレイヤー番号 [ {} ] が指定されました";
constexpr std::string_view kInvalidGuideMessage = "無効なガイド番号 [ {} ] が指定されました";
constexpr std::string_view kInvalidPartMessage = "無効な部品番号 [ {} ] が指定されました";
constexpr std::string_view kIncompatiblePartsMessage =
    "指定された転送元部品 [ {} ] のイメージは転送先部品 [ {} ] のイメージと互換性がありません";
// Bounds both the level count in entry 0 and the selection in entry 33. With 32 levels the part
// indexes fill entries 1 to 32, so they never run into the selection.
constexpr std::int32_t kMaxPillarLevels = 32;
constexpr std::size_t kSelectedEntry = 33;
constexpr std::int32_t kGuideLayers = 4;

// Gives the fixed-size records the vector form that the landscape stores and `build_pillars`
// takes, so a later part copy can rebuild without the caller's arrays.
template <std::size_t N>
std::vector<std::vector<std::int32_t>> as_words(std::span<const std::array<std::int32_t, N>> records) {
  std::vector<std::vector<std::int32_t>> words;
  words.reserve(records.size());
  for (const auto& record : records) words.emplace_back(record.begin(), record.end());
  return words;
}

// The rectangles cut from the sheet, in order; the first one refused is the landscape's error index.
std::expected<std::vector<LandscapePicture>, std::string> cut_rectangles(
    RuntimeState& runtime, GraphNeighbours& neighbours, LandscapeObject& landscape, std::int32_t sheet,
    std::span<const std::array<std::int32_t, 5>> rectangles) {
  std::vector<LandscapePicture> pictures;
  // An empty list succeeds before the sheet is looked up, so the sheet number doesn't matter in
  // that case.
  if (rectangles.empty()) return pictures;
  const std::optional<image::RgbaImage> image = bitmap_image(runtime, neighbours, sheet);
  if (!image) return std::unexpected(fmt::format(fmt::runtime(kMissingSheetMessage), sheet));
  const std::int32_t format = bitmap_format_code(runtime.graph, sheet);
  pictures.reserve(rectangles.size());
  for (std::size_t i = 0; i < rectangles.size(); ++i) {
    // The solid flag plays no part in cutting. It reaches the pillar rendering through the
    // descriptor words instead.
    const auto [x, y, width, height, solid] = rectangles[i];
    (void)solid;
    std::optional<image::RgbaImage> cut;
    // The sums are taken in 64 bits so that a huge x or width from a script can't overflow and
    // pass the test. On a sheet 128 wide, x 100 with width 28 ends exactly at 128 and is accepted,
    // while width 32 reaches 132 and is refused.
    if (width != 0 && height != 0 && std::int64_t{x} + width <= image->width &&
        std::int64_t{y} + height <= image->height)
      cut = crop_image_region(*image, format, x, y, width, height);
    if (!cut)
      return std::unexpected(
          landscape_invalid_info_error(landscape, kPartNumberLabel, static_cast<std::int32_t>(i)));
    // The sheet's format travels with each picture because `copy_landscape_part` compares it
    // before it exchanges pixels.
    pictures.push_back({std::move(*cut), format});
  }
  return pictures;
}

// The first pillar whose counts or part indexes are refused, given `parts` parts.
std::optional<std::size_t> first_bad_pillar(std::span<const std::array<std::int32_t, 34>> pillars, std::size_t parts) {
  for (std::size_t i = 0; i < pillars.size(); ++i) {
    const auto& pillar = pillars[i];
    const std::int32_t levels = pillar[0];
    const std::int32_t shown = pillar[kSelectedEntry];
    // This has to come before the `subspan` below: a negative level count cast to `size_t` would
    // become a huge length. The selection is held to 1..=32, not to this pillar's own level count.
    const bool counts_ok = levels >= 1 && levels <= kMaxPillarLevels && shown >= 1 && shown <= kMaxPillarLevels;
    if (!counts_ok) return i;
    // Only the entries in use are checked. With 3 levels these are entries 1, 2 and 3, and
    // whatever stands in entries 4 to 32 is ignored.
    const auto named = std::span(pillar).subspan(1, static_cast<std::size_t>(levels));
    if (!std::ranges::all_of(named, [&](std::int32_t p) {
          return p == -1 || (p >= 0 && static_cast<std::size_t>(p) < parts);
        }))
      return i;
  }
  return std::nullopt;
}

// The pillar pictures; when they cannot be built, the first pillar that cannot is the error index.
std::expected<std::vector<LandscapeColumn>, std::string> build_pillars(
    LandscapeObject& landscape, std::span<const LandscapePicture> parts,
    std::span<const std::vector<std::int32_t>> pillars, std::span<const std::vector<std::int32_t>> descriptors,
    std::int32_t part_spacing) {
  // All pillars are rendered in one call, which answers only whether the whole set worked. The
  // search for the culprit below is paid for only on failure.
  std::optional<std::vector<LandscapeColumn>> built =
      render_landscape(parts, pillars, descriptors, landscape.cell_width, landscape.row_step, part_spacing);
  if (built) return std::move(*built);
  std::size_t failing = 0;
  // Renders the pillars one at a time until one fails. The last is never tried: if the others
  // succeed, it is blamed by elimination. With 4 pillars and the third failing, 0 and 1 render and
  // the index stops at 2. Writing the bound as `failing + 1 < size` also keeps an empty list from
  // wrapping below zero, and index 0 is reported then.
  while (failing + 1 < pillars.size() &&
         render_landscape(parts, pillars.subspan(failing, 1), descriptors, landscape.cell_width, landscape.row_step,
                          part_spacing))
    ++failing;
  return std::unexpected(
      landscape_invalid_info_error(landscape, kPillarNumberLabel, static_cast<std::int32_t>(failing)));
}

// On success the pointer is never null and leads to the graph's own entry, so writes through it
// change the landscape itself.
std::expected<LandscapeObject*, std::string> find_landscape(RuntimeState& runtime, ObjectHandle handle) {
  const auto found = runtime.graph.landscapes.find(handle);
  if (found == runtime.graph.landscapes.end()) return std::unexpected(std::string(kInvalidLandscapeHandleMessage));
  return &found->second;
}

}  // namespace

std::expected<void, std::string> configure_landscape_parts(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                           ObjectHandle handle, std::int32_t sheet,
                                                           std::span<const std::array<std::int32_t, 5>> parts,
                                                           std::int32_t part_spacing,
                                                           std::span<const std::array<std::int32_t, 34>> pillars) {
  LandscapeObject* landscape = QM_TRY(find_landscape(runtime, handle));
  std::vector<LandscapePicture> pictures = QM_TRY(cut_rectangles(runtime, neighbours, *landscape, sheet, parts));
  // Part indexes are checked against the new list, not the stored one, and before rendering, which
  // looks parts up by these indexes.
  if (const std::optional<std::size_t> bad = first_bad_pillar(pillars, parts.size()))
    return std::unexpected(landscape_invalid_info_error(*landscape, kPillarNumberLabel, static_cast<std::int32_t>(*bad)));
  std::vector<std::vector<std::int32_t>> part_words = as_words(parts);
  std::vector<std::vector<std::int32_t>> pillar_words = as_words(pillars);
  std::vector<LandscapeColumn> columns =
      QM_TRY(build_pillars(*landscape, pictures, pillar_words, part_words, part_spacing));

  // From here on nothing can be refused, so the words and the pictures change together. Moving
  // `pictures` any earlier would take them away from `build_pillars`.
  landscape->part_bitmap = sheet;
  landscape->part_spacing = part_spacing;
  landscape->parts = std::move(part_words);
  landscape->columns = std::move(pillar_words);
  // Creates the layout entry on first use. Guide pictures already in it stay, as only the parts
  // and columns are replaced.
  LandscapeLayout& layout = runtime.effect_layers.landscape_layouts[handle];
  layout.parts = std::move(pictures);
  layout.columns = std::move(columns);
  layout_landscape_cells(runtime, handle);
  return {};
}

std::expected<void, std::string> configure_landscape_guides(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                            ObjectHandle handle, std::int32_t sheet,
                                                            std::span<const std::array<std::int32_t, 5>> guides) {
  LandscapeObject* landscape = QM_TRY(find_landscape(runtime, handle));
  std::vector<LandscapePicture> pictures = QM_TRY(cut_rectangles(runtime, neighbours, *landscape, sheet, guides));
  landscape->guides = as_words(guides);
  // This may create a layout entry that holds guides but no parts, which `copy_landscape_part`
  // then treats as having zero parts.
  runtime.effect_layers.landscape_layouts[handle].guides = std::move(pictures);
  layout_landscape_cells(runtime, handle);
  return {};
}

std::expected<void, std::string> set_landscape_cell_guides(RuntimeState& runtime, ObjectHandle handle,
                                                           std::span<const std::pair<std::int32_t, std::int32_t>> cells,
                                                           std::int32_t layer, std::int32_t guide,
                                                           std::int32_t value) {
  // The level is checked even when `guide` is -1 and the value won't be stored.
  QM_TRY(validate_effect_level(value));
  LandscapeObject* landscape = QM_TRY(find_landscape(runtime, handle));
  // The map, layer and guide checks sit inside the loop, so an empty cell list skips them and goes
  // straight to the layout.
  for (const auto& [column, line] : cells) {
    if (landscape->width <= 0 || landscape->height <= 0) return std::unexpected(std::string(kLandscapeNoMapMessage));
    if (line < 0 || line >= landscape->height) return std::unexpected(std::string(kGuideLineMessage));
    if (column < 0 || column >= landscape->width) return std::unexpected(std::string(kGuideColumnMessage));
    if (layer < 0 || layer >= kGuideLayers) return std::unexpected(fmt::format(fmt::runtime(kInvalidLayerMessage), layer));
    if (guide != -1 && (guide < 0 || static_cast<std::size_t>(guide) >= landscape->guides.size()))
      return std::unexpected(fmt::format(fmt::runtime(kInvalidGuideMessage), guide));
    const auto index = static_cast<std::size_t>(std::int64_t{line} * landscape->width + column);
    // A cell list that does not match the map counts as no map: nothing past it is touched.
    if (index >= landscape->cells.size()) return std::unexpected(std::string(kLandscapeNoMapMessage));
    std::array<std::int32_t, 3>& slot = landscape->cells[index].guide_layers[static_cast<std::size_t>(layer)];
    // The leading 1 marks the slot as used, which tells guide 0 at level 0 (1, 0, 0) from a
    // cleared slot (0, 0, 0).
    slot = guide == -1 ? std::array<std::int32_t, 3>{} : std::array<std::int32_t, 3>{1, guide, value};
  }
  layout_landscape_cells(runtime, handle);
  return {};
}

std::expected<void, std::string> copy_landscape_part(RuntimeState& runtime, ObjectHandle handle,
                                                     std::int32_t destination, std::int32_t source) {
  LandscapeObject* landscape = QM_TRY(find_landscape(runtime, handle));
  if (landscape->columns.empty()) return std::unexpected(std::string(kLandscapeNoPillarsMessage));
  const auto state = runtime.effect_layers.landscape_layouts.find(handle);
  // A landscape without a layout entry counts as having no parts, so the loop below refuses
  // whatever index is given. That is what makes reading `state->second` after it valid.
  const std::size_t parts = state == runtime.effect_layers.landscape_layouts.end() ? 0 : state->second.parts.size();
  // The destination is tested first, so it is the one named when both indexes are bad.
  for (const std::int32_t index : {destination, source})
    if (index < 0 || static_cast<std::size_t>(index) >= parts)
      return std::unexpected(fmt::format(fmt::runtime(kInvalidPartMessage), index));
  LandscapeLayout& layout = state->second;
  const LandscapePicture& from = layout.parts[static_cast<std::size_t>(source)];
  const LandscapePicture& to = layout.parts[static_cast<std::size_t>(destination)];
  // Only the pixel data is replaced further down, while the destination keeps its own width,
  // height and format, so these must already match.
  if (from.image.width != to.image.width || from.image.height != to.image.height || from.format != to.format)
    return std::unexpected(fmt::format(fmt::runtime(kIncompatiblePartsMessage), source, destination));
  // Works on a copy of the list, so a failed pillar rebuild leaves the stored pictures as they
  // were. `from` still refers to the stored list, which also makes copying a part onto itself
  // harmless.
  std::vector<LandscapePicture> pictures = layout.parts;
  pictures[static_cast<std::size_t>(destination)].image.pixels = from.image.pixels;
  // The rebuild uses the stored descriptors unchanged, so the destination part keeps its own
  // rectangle and solid flag and takes over only the source's pixels.
  std::vector<LandscapeColumn> columns =
      QM_TRY(build_pillars(*landscape, pictures, landscape->columns, landscape->parts, landscape->part_spacing));
  layout.parts = std::move(pictures);
  layout.columns = std::move(columns);
  layout_landscape_cells(runtime, handle);
  return {};
}

}  // namespace quillmere::app
