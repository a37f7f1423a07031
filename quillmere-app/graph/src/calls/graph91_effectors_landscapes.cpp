/*
 * Handles sprite links, effectors and landscapes for call group 0x91, turning popped integer
 * arguments into changes of the shared graph state. A constant table leads from the call number to
 * a handler, which answers a value, the empty value or a script error. Effectors and landscapes
 * live in maps keyed by handle with a fixed number of slots, and two templates share the release
 * and enable work between them. Edits to a landscape are written into its record first and then
 * laid out again by the context's back end. Calls that edit a cell find it through one lookup that
 * checks handle, map, line and column.
 */
#include "quillmere-app/graph/src/calls/graph91_effectors_landscapes.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/model/backgrounds.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/src/model/order_keys.hpp"
#include "quillmere-app/graph/src/model/sprites.hpp"
#include "quillmere-app/graph/src/model/visibility.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;

constexpr std::string_view kNoMoreEffectorsMessage = "これ以上、エフェクターオブジェクトを生成する事は出来ません";
constexpr std::string_view kInvalidEffectorMessage = "無効なエフェクターハンドルが指定されました";
constexpr std::string_view kNoMoreLandscapesMessage = "これ以上、ランドスケープオブジェクトを生成する事は出来ません";
constexpr std::string_view kInvalidLandscapeMessage = "無効なランドスケープハンドルが指定されました";
constexpr std::string_view kNoMapMessage = "指定されたランドスケープオブジェクトにはマップが設定されていません";
// From here on the messages hold one placeholder for the refused value, so they have to go through
// with_value; the ones above are used as they stand.
constexpr std::string_view kInvalidLineMessage = "無効なライン番号 [ {} ] が指定されました";
constexpr std::string_view kInvalidColumnMessage = "無効なカラム番号 [ {} ] が指定されました";
constexpr std::string_view kInvalidPillarMessage = "無効な柱番号 [ {} ] が指定されました";
constexpr std::string_view kInvalidSilhouetteTypeMessage = "無効なシルエットタイプ [ {} ] が指定されました";
constexpr std::string_view kInvalidSilhouetteLevelMessage = "無効なシルエットレベル [ {} ] が指定されました";

constexpr std::uint32_t kEffectorBase = 0x91000000u;
constexpr std::uint32_t kEffectorSlots = 8;
constexpr std::uint32_t kLandscapeBase = 0xA1000000u;
constexpr std::uint32_t kLandscapeSlots = 4;

// The sprite relation statuses.
constexpr std::int32_t kRelationSameOrNotSprite = 11;
constexpr std::int32_t kRelationPresentOrAbsent = 13;
constexpr std::int32_t kRelationClaimed = 14;
// Also the answer when the call carried fewer than two integers.
constexpr std::int32_t kRelationNotSprite = 255;

// The format arrives as a parameter, not a compile-time constant, so fmt::runtime is needed; a
// placeholder that does not suit one integer would show up only when the message is built.
std::string with_value(std::string_view format, std::int32_t value) { return fmt::format(fmt::runtime(format), value); }

// These handles have their top bit set and are negative as signed 32-bit arguments, so the range
// is tested on the unsigned bits. For effectors 0x91000007 gives 7 and passes, while 0x91000008
// gives 8, which is not below the 8 slots.
bool in_family(ObjectHandle handle, std::uint32_t base, std::uint32_t slots) {
  const auto bits = static_cast<std::uint32_t>(handle);
  return bits >= base && bits - base < slots;
}

// Slot 3 of the landscapes, for example, becomes 0xA1000003. A new handle has to come from here
// with a slot below the family's count, or in_family will refuse it on release.
ObjectHandle family_handle(std::uint32_t base, std::uint32_t slot) { return static_cast<ObjectHandle>(base + slot); }

// The library's graph service always has a landscape back end; one assembled without it refuses the
// landscape calls that need it, before they change anything.
vm::NativeCallResult no_landscape_back_end(const vm::NativeCall& call) {
  // The number is printed as two hexadecimal digits, so call 0x7C reports itself as Graph91_7C.
  return fail(fmt::format("Graph91_{:02X}: the graph calls have no landscape back end attached", call.number));
}

// --- Sprite relation ---
vm::NativeCallResult graph91_set_sprite_relation(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 2);
  // A short argument list gets a status like any other refusal, so the script sees 255 and no
  // error.
  if (values.size() < 2) return answer(kRelationNotSprite);
  return answer(set_sprite_relation(context.runtime, context.neighbours, values[0], values[1]));
}

// --- Effectors ---
vm::NativeCallResult graph91_create_effector(GraphCallContext& context, vm::NativeCall&) {
  GraphState& graph = context.runtime.graph;
  // The lowest free slot wins, so a released handle is given out again: with slots 0, 1 and 2 in
  // use and 1 released, the next effector is 0x91000001. A script that keeps an old handle may
  // then be naming a new object.
  for (std::uint32_t slot = 0; slot < kEffectorSlots; ++slot) {
    const ObjectHandle handle = family_handle(kEffectorBase, slot);
    if (graph.effectors.contains(handle)) continue;
    graph.effectors.emplace(handle, EffectorObject{});
    ++graph.created_effectors;
    ensure_object_node(graph, handle, GraphObjectKind::Effector);
    assign_kind_order(graph, handle, GraphObjectKind::Effector);
    graph.enabled_flags[handle] = 1;
    return answer(handle);
  }
  return fail(std::string(kNoMoreEffectorsMessage));
}

// 61 and 71: the handle (0 when absent) must be of the family and leave its map, then it is destroyed.
template <typename Records>
vm::NativeCallResult release_family_object(GraphCallContext& context, vm::NativeCall& call, Records& records,
                                           std::uint32_t base, std::uint32_t slots, std::string_view refusal) {
  // With no argument the handle becomes 0, which lies in neither family, so the call ends in the
  // same refusal as a wrong handle.
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 1);
  const ObjectHandle handle = values.empty() ? 0 : values[0];
  // The family test comes first, and erase then doubles as the existence test: it returns 0 for a
  // slot that is not in use, so a second release of the same handle is refused. By the time
  // destroy_object runs, the record has already left its map.
  if (!in_family(handle, base, slots) || records.erase(handle) == 0) return fail(std::string(refusal));
  destroy_object(context.runtime, context.neighbours, handle);
  return none();
}

vm::NativeCallResult graph91_release_effector(GraphCallContext& context, vm::NativeCall& call) {
  return release_family_object(context, call, context.runtime.graph.effectors, kEffectorBase, kEffectorSlots,
                               kInvalidEffectorMessage);
}

// 64 and 74: the record's gate and the draw flags of the object's subtree.
template <typename Records>
vm::NativeCallResult set_family_enabled(GraphCallContext& context, vm::NativeCall& call, Records& records,
                                        std::string_view refusal) {
  // No family test is needed here, because a handle from elsewhere is simply not found in the map.
  // Any nonzero second argument enables; record and subtree both get the value reduced to on or
  // off, so they agree.
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 2);
  if (values.size() < 2) return fail(std::string(refusal));
  const auto record = records.find(values[0]);
  if (record == records.end()) return fail(std::string(refusal));
  const bool enabled = values[1] != 0;
  record->second.enabled = enabled;
  set_subtree_draw_enabled(context.runtime, values[0], enabled ? 1 : 0);
  return none();
}

vm::NativeCallResult graph91_set_effector_enabled(GraphCallContext& context, vm::NativeCall& call) {
  return set_family_enabled(context, call, context.runtime.graph.effectors, kInvalidEffectorMessage);
}

vm::NativeCallResult graph91_configure_effector(GraphCallContext& context, vm::NativeCall& call) {
  // The argument counts of 65..69.
  constexpr std::array<std::size_t, 5> kCounts{6, 4, 6, 9, 3};
  // The table index is the call number less 0x65, so 0x68 takes entry 3 and pops nine arguments.
  // Nothing checks the range here: the function may be entered only for 0x65..0x69, as the arm
  // table does, and a further number needs its own entry in the counts.
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, kCounts[call.number - 0x65]);
  // One service call covers all five kinds of effector; the call number passed along tells them
  // apart.
  if (auto configured = context.neighbours.effects->create_effector(context.runtime, call.number, values);
      !configured)
    return fail(configured.error());
  return none();
}

// --- Landscapes ---
vm::NativeCallResult graph91_create_landscape(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 6);
  // Too few arguments and no free slot give the script the same message.
  if (values.size() < 6) return fail(std::string(kNoMoreLandscapesMessage));
  std::array<std::int32_t, 6> settings{};
  std::copy_n(values.begin(), 6, settings.begin());
  const ObjectHandle handle = create_landscape(context.runtime.graph, settings);
  // 0 can stand for "all slots taken" because real landscape handles start at 0xA1000000.
  if (handle == 0) return fail(std::string(kNoMoreLandscapesMessage));
  return answer(handle);
}

vm::NativeCallResult graph91_release_landscape(GraphCallContext& context, vm::NativeCall& call) {
  return release_family_object(context, call, context.runtime.graph.landscapes, kLandscapeBase, kLandscapeSlots,
                               kInvalidLandscapeMessage);
}

vm::NativeCallResult graph91_set_landscape_enabled(GraphCallContext& context, vm::NativeCall& call) {
  return set_family_enabled(context, call, context.runtime.graph.landscapes, kInvalidLandscapeMessage);
}

vm::NativeCallResult graph91_configure_landscape_object(GraphCallContext& context, vm::NativeCall& call) {
  // The arguments are popped before the back end is looked for, so a refused call has still
  // consumed them. The other calls that need the back end keep the same order.
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 6);
  if (!context.landscapes) return no_landscape_back_end(call);
  if (values.size() < 6) return fail(std::string(kInvalidLandscapeMessage));
  const auto [handle, x, y, blend_mode, alpha, priority] =
      std::array<std::int32_t, 6>{values[0], values[1], values[2], values[3], values[4], values[5]};
  // These checks come before the handle is looked up and run from priority to alpha to blend mode.
  // When several arguments are wrong, the first failing check decides the message, so changing the
  // order changes what scripts see.
  if (auto checked = validate_priority(priority); !checked) return fail(checked.error());
  if (auto checked = validate_effect_level(alpha); !checked) return fail(checked.error());
  if (auto checked = validate_effect_mode(blend_mode); !checked) return fail(checked.error());
  GraphState& graph = context.runtime.graph;
  const auto found = graph.landscapes.find(handle);
  if (found == graph.landscapes.end()) return fail(std::string(kInvalidLandscapeMessage));
  LandscapeObject& landscape = found->second;
  // The priority of the last line has to stay in 16 bits; otherwise the call keeps everything as it was.
  const std::uint32_t rows = static_cast<std::uint32_t>(std::max(1, landscape.height));
  // Rows count from 0, so the last one adds rows - 1 factors: 10 rows, factor 16 and priority 100
  // give 9 * 16 + 100 = 244. The unsigned sum also catches a negative result: factor -16 gives
  // -44, which wraps to 4294967252 and is over the limit. A landscape of height 0 counts as one
  // row, leaving just the priority to be tested.
  const std::uint32_t last_line_priority =
      (rows - 1) * static_cast<std::uint32_t>(landscape.row_priority_factor) + static_cast<std::uint32_t>(priority);
  if (last_line_priority > 0xFFFF) return none();
  landscape.x = x;
  landscape.y = y;
  landscape.blend_mode = blend_mode;
  landscape.alpha = alpha;
  landscape.priority = priority;
  // The priority is held in the landscape record, the display entry and the object node, and the
  // three have to be changed together. The order key is refreshed after them, so that it is not
  // left standing from the old priority.
  display_object_entry(graph, handle).priority = priority;
  set_node_priority(graph, handle, priority);
  refresh_object_order_key(graph, handle);
  apply_object_display_settings(context.runtime, context.neighbours, handle,
                                DisplaySettings{IntPoint{x, y}, blend_mode, alpha, priority});
  // Layout comes last because it builds from the record, which must already hold the new position
  // and priority.
  context.landscapes->layout_landscape_cells(context.runtime, handle);
  return none();
}

// The cell a (landscape, line, column) call names, checked against its map and its cell list.
std::expected<LandscapeCell*, std::string> landscape_cell(GraphState& graph, ObjectHandle handle, std::int32_t line,
                                                          std::int32_t column) {
  // Success here also proves that the landscape exists, so the at() on the next lines cannot
  // throw.
  const auto index = landscape_cell_index(graph, handle, line, column);
  if (!index) return std::unexpected(index.error());
  std::vector<LandscapeCell>& cells = graph.landscapes.at(handle).cells;
  // A map whose cell list does not match its size counts as no map: nothing past the list is touched.
  if (*index >= cells.size()) return std::unexpected(std::string(kNoMapMessage));
  // The pointer leads into the cell vector and is good only until that vector is resized or its
  // landscape removed. Callers write through it before they start a layout.
  return &cells[*index];
}

vm::NativeCallResult graph91_set_landscape_cell_silhouette(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 6);
  if (!context.landscapes) return no_landscape_back_end(call);
  if (values.size() < 6) return fail(std::string(kInvalidLandscapeMessage));
  const auto cell = landscape_cell(context.runtime.graph, values[0], values[1], values[2]);
  if (!cell) return fail(cell.error());
  const std::int32_t type = values[3];
  const std::int32_t level = values[4];
  // The unsigned comparison refuses negative values as well: -1 becomes 4294967295. Types 0..2
  // pass, and levels 0..256 with 256 included. Both are tested before the cell is written, so a
  // refused call leaves it unchanged.
  if (static_cast<std::uint32_t>(type) > 2) return fail(with_value(kInvalidSilhouetteTypeMessage, type));
  if (static_cast<std::uint32_t>(level) > 256) return fail(with_value(kInvalidSilhouetteLevelMessage, level));
  (*cell)->silhouette_type = type;
  (*cell)->silhouette_level = level;
  (*cell)->silhouette_value = values[5];
  context.landscapes->layout_landscape_cells(context.runtime, values[0]);
  return none();
}

// The sum is formed in 64 bits and then held, so 2147483647 + 1 stays 2147483647 instead of
// wrapping.
std::int32_t saturating_sum(std::int64_t a, std::int64_t b) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(a + b, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

// A cell standing under a new column loses its guides and silhouette, and so do the cells right behind it
// whose own column the layout shows there: the column now hides what they carried.
void clear_cells_behind_column(LandscapeOperations& operations, RuntimeState& runtime, ObjectHandle handle,
                               std::int32_t line, std::int32_t column) {
  const std::int32_t odd = line & 1;
  const std::array<std::pair<std::int64_t, std::int64_t>, 4> neighbours{{{line, column},
                                                                        {std::int64_t{line} - 1, std::int64_t{column} + odd - 1},
                                                                        {std::int64_t{line} - 1, std::int64_t{column} + odd},
                                                                        {std::int64_t{line} - 2, column}}};
  // The caller must have resolved the handle already, since at() throws for an unknown one. The
  // reference is held across the shows_column_cell calls, so these must not remove the record.
  LandscapeObject& landscape = runtime.graph.landscapes.at(handle);
  for (const auto& [at_line, at_column] : neighbours) {
    if (at_line < 0 || at_line >= landscape.height || at_column < 0 || at_column >= landscape.width) continue;
    const auto l = static_cast<std::int32_t>(at_line);
    const auto c = static_cast<std::int32_t>(at_column);
    const std::uint64_t index = static_cast<std::uint64_t>(c) + static_cast<std::uint64_t>(landscape.width) * l;
    // The index is tested against the list itself as well, since the list may be shorter than
    // width times height. The layout is asked second, so no cell beyond the list is ever queried.
    if (index >= landscape.cells.size() || !operations.shows_column_cell(runtime, handle, l, c)) continue;
    LandscapeCell& cell = landscape.cells[index];
    // Clearing a guide layer sets its first element to 0 and leaves the rest as it was.
    for (auto& layer : cell.guide_layers) layer[0] = 0;
    cell.silhouette_type = 0;
    cell.silhouette_level = 0;
    cell.silhouette_value = 0;
  }
}

vm::NativeCallResult graph91_set_landscape_map_cell_column(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 4);
  if (!context.landscapes) return no_landscape_back_end(call);
  // A short list is passed over silently here and in the part copy, whereas the object settings,
  // silhouette and cell image calls report an invalid landscape for it.
  if (values.size() < 4) return none();
  const auto [handle, line, column, column_index] = std::array<std::int32_t, 4>{values[0], values[1], values[2], values[3]};
  GraphState& graph = context.runtime.graph;
  const auto cell = landscape_cell(graph, handle, line, column);
  if (!cell) return fail(cell.error());
  const LandscapeObject& landscape = graph.landscapes.at(handle);
  // -1 is accepted although it is no index into the columns. Any other negative value turns into a
  // large unsigned number and is refused: with 5 columns, -1 and 0..4 pass.
  if (column_index != -1 && static_cast<std::uint32_t>(column_index) >= landscape.columns.size())
    return fail(with_value(kInvalidPillarMessage, column_index));
  (*cell)->column = column_index;
  (*cell)->priority = landscape_cell_priority(landscape, line, column);
  LandscapeOperations& back_end = *context.landscapes;
  // The first layout lets shows_column_cell see the new column, because it answers from the built
  // layout. The second is needed because the clearing then changes cells that this layout has
  // already used. Dropping the first would clear by the old picture; dropping the second would
  // leave the old guides and silhouettes in the layout.
  back_end.layout_landscape_cells(context.runtime, handle);
  clear_cells_behind_column(back_end, context.runtime, handle, line, column);
  back_end.layout_landscape_cells(context.runtime, handle);
  return none();
}

vm::NativeCallResult graph91_copy_landscape_part(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 3);
  if (!context.landscapes) return no_landscape_back_end(call);
  if (values.size() < 3) return none();
  if (auto copied = context.landscapes->landscape_source_part(context.runtime, values[0], values[1], values[2]);
      !copied)
    return fail(copied.error());
  return none();
}

vm::NativeCallResult graph91_copy_landscape_cell_image(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> values = pop_graph91_int_args(call, 4);
  if (!context.landscapes) return no_landscape_back_end(call);
  if (values.size() < 4) return fail(std::string(kInvalidLandscapeMessage));
  const auto copied =
      context.landscapes->landscape_output_bitmap(context.runtime, values[0], values[1], values[2], values[3]);
  if (!copied) return fail(copied.error());
  // There are three outcomes: an error has already left as a script error, and here the inner bool
  // decides between 1 for a copied picture and 0 for an empty cell. Testing the expected itself
  // would answer 1 for both.
  return answer(*copied ? 1 : 0);
}

// The landscape calls whose arguments lie in VM memory, by the name of the interpreter's bridge.
std::string_view landscape_bridge_name(std::uint16_t number) {
  switch (number) {
    case 0x73: return "hit-test";
    case 0x78: return "descriptor";
    case 0x79: return "map";
    case 0x7A: return "guide";
    case 0x7B: return "cell-guide";
    default: return "value";  // 7E
  }
}

// Takes no arguments off the call and throws, so the script does not get an ordinary error it
// could carry on from. For 0x78 the text names the descriptor bridge.
vm::NativeCallResult graph91_landscape_bridge_call(GraphCallContext&, vm::NativeCall& call) {
  throw vm::VmPanic(fmt::format("internal error: entered unreachable code: 0x91:{:02X} is handled by the VM landscape {} "
                                "pointer bridge",
                                call.number, landscape_bridge_name(call.number)));
}

// The numbers 0x65..0x69 share one handler, which reads the call number again to tell them apart.
// The bridge numbers are listed on purpose: without their rows they would count as not handled and
// would not panic.
constexpr GraphArmEntry kEffectorLandscapeArms[] = {
    {0x55, graph91_set_sprite_relation},  // Graph91_55_SetSpriteRelation
    {0x60, graph91_create_effector},  // Graph91_60_CreateEffector
    {0x61, graph91_release_effector},  // Graph91_61_ReleaseEffector
    {0x64, graph91_set_effector_enabled},  // Graph91_64_SetEffectorEnabled
    {0x65, graph91_configure_effector},  // Graph91_65_ConfigureDualVectorMapEffector
    {0x66, graph91_configure_effector},  // Graph91_66_ConfigureGradientEffector
    {0x67, graph91_configure_effector},  // Graph91_67_ConfigureRippleEffector
    {0x68, graph91_configure_effector},  // Graph91_68_ConfigureTransformEffector
    {0x69, graph91_configure_effector},  // Graph91_69_ConfigureSurfaceEffector
    {0x70, graph91_create_landscape},  // Graph91_70_CreateLandscape
    {0x71, graph91_release_landscape},  // Graph91_71_ReleaseLandscape
    {0x73, graph91_landscape_bridge_call},
    {0x74, graph91_set_landscape_enabled},  // Graph91_74_SetLandscapeEnabled
    {0x75, graph91_configure_landscape_object},  // Graph91_75_ConfigureLandscapeObject
    {0x76, graph91_set_landscape_cell_silhouette},  // Graph91_76_SetLandscapeCellSilhouette
    {0x78, graph91_landscape_bridge_call},
    {0x79, graph91_landscape_bridge_call},
    {0x7A, graph91_landscape_bridge_call},
    {0x7B, graph91_landscape_bridge_call},
    {0x7C, graph91_copy_landscape_part},  // Graph91_7C_CopyLandscapePart
    {0x7D, graph91_set_landscape_map_cell_column},  // Graph91_7D_SetLandscapeMapCellColumn
    {0x7E, graph91_landscape_bridge_call},
    {0x7F, graph91_copy_landscape_cell_image},  // Graph91_7F_CopyLandscapeCellImage
};

constexpr GraphArmsByNumber kEffectorLandscapeArmTable = graph_arms_by_number(kEffectorLandscapeArms);

}  // namespace

vm::NativeCallResult dispatch_graph91_effectors_landscapes(GraphCallContext& context, vm::NativeCall& call) {
  return call_graph_arm(kEffectorLandscapeArmTable, 0x91, context, call);
}

std::int32_t set_sprite_relation(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle sprite,
                                 ObjectHandle linked) {
  // The order of the tests fixes the status: a first handle that is no sprite gives 255 even when
  // both handles are equal, and 0 as the second handle means "clear", so it must be caught before
  // the class test on that handle.
  if (!is_object_of_class(runtime, neighbours, sprite, kSpriteFamily)) return kRelationNotSprite;
  if (linked == sprite) return kRelationSameOrNotSprite;
  GraphState& graph = runtime.graph;
  if (linked == 0) return clear_sprite_relation(graph, sprite);
  if (!is_object_of_class(runtime, neighbours, linked, kSpriteFamily)) return kRelationSameOrNotSprite;
  clear_sprite_aux_bitmap(graph, sprite);
  // An existing link is not replaced; the script has to clear it with a second handle of 0 before
  // it can link the sprite elsewhere.
  if (graph.sprite_relations.contains(sprite)) return kRelationPresentOrAbsent;
  // The map is keyed by the first sprite, so finding out whether the second is taken means going
  // through the values. This keeps a sprite from being the target of two links: with A linked to
  // C, linking B to C answers 14.
  if (std::ranges::any_of(graph.sprite_relations, [&](const auto& relation) { return relation.second == linked; }))
    return kRelationClaimed;
  // The relation map and the linked set are filled together; a new way of linking has to update
  // both.
  graph.sprite_relations.emplace(sprite, linked);
  graph.linked_sprites.insert(sprite);
  return 0;
}

ObjectHandle create_landscape(GraphState& graph, const std::array<std::int32_t, 6>& values) {
  for (std::uint32_t slot = 0; slot < kLandscapeSlots; ++slot) {
    const ObjectHandle handle = family_handle(kLandscapeBase, slot);
    if (graph.landscapes.contains(handle)) continue;
    LandscapeObject landscape;
    // The names follow the order of the script's arguments, so reordering them would silently swap
    // settings of the same type.
    const auto [cell_width, row_step, column_step, baseline, row_factor, column_factor] = values;
    // Zero and odd widths fall back to 64: 48 is kept, 33 becomes 64.
    landscape.cell_width = cell_width != 0 && cell_width % 2 == 0 ? cell_width : 64;
    // The steps are settled before the baseline because its default is 35 times the final row
    // step: with both given as 0 the row step is 16 and the baseline 560.
    landscape.row_step = row_step == 0 ? 16 : row_step;
    landscape.column_step = column_step == 0 ? 16 : column_step;
    // A huge row step wraps as the 32-bit product would.
    landscape.baseline =
        baseline != 0 ? baseline : static_cast<std::int32_t>(35u * static_cast<std::uint32_t>(landscape.row_step));
    landscape.row_priority_factor = row_factor;
    landscape.column_priority_factor = column_factor;
    graph.landscapes.emplace(handle, std::move(landscape));
    ++graph.created_landscapes;
    ensure_object_node(graph, handle, GraphObjectKind::Landscape);
    assign_kind_order(graph, handle, GraphObjectKind::Landscape);
    graph.enabled_flags[handle] = 1;
    return handle;
  }
  return 0;
}

// Each step is held at the 32-bit range before the sum is kept in 16 bits.
std::uint16_t landscape_cell_priority(const LandscapeObject& landscape, std::int32_t line, std::int32_t column) {
  // Two 32-bit factors always fit a 64-bit product; adding 0 uses the helper just to hold the
  // result in range.
  const std::int32_t by_line = saturating_sum(std::int64_t{line} * landscape.row_priority_factor, 0);
  const std::int32_t by_column = saturating_sum(std::int64_t{column} * landscape.column_priority_factor, 0);
  const std::int32_t sum = saturating_sum(saturating_sum(landscape.baseline, by_line), by_column);
  return static_cast<std::uint16_t>(std::clamp(sum, 0, 0xFFFF));
}

std::expected<std::size_t, std::string> landscape_cell_index(const GraphState& graph, ObjectHandle landscape,
                                                            std::int32_t line, std::int32_t column) {
  const auto found = graph.landscapes.find(landscape);
  if (found == graph.landscapes.end()) return std::unexpected(std::string(kInvalidLandscapeMessage));
  const LandscapeObject& record = found->second;
  // A height of 0 is what marks a landscape as having no map; testing it first gives the script
  // that message in place of an invalid line.
  if (record.height == 0) return std::unexpected(std::string(kNoMapMessage));
  // Negative lines and columns turn into large unsigned numbers, so one comparison covers both
  // ends of the range.
  if (static_cast<std::uint32_t>(line) >= static_cast<std::uint32_t>(record.height))
    return std::unexpected(with_value(kInvalidLineMessage, line));
  if (static_cast<std::uint32_t>(column) >= static_cast<std::uint32_t>(record.width))
    return std::unexpected(with_value(kInvalidColumnMessage, column));
  return static_cast<std::size_t>(static_cast<std::uint64_t>(column) +
                                  static_cast<std::uint64_t>(static_cast<std::uint32_t>(record.width)) *
                                      static_cast<std::uint32_t>(line));
}

}  // namespace quillmere::app
