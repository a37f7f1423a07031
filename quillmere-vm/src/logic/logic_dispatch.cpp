/*
 * Looks up and runs the game-logic operations a script calls by id, and carries bytes between them
 * and VM memory. A table fixed at compile time tells logic_opcode_d0 how many arguments to pop and
 * where to send the call: through the slot's own function pointer, or by id to a function shared
 * by a whole family. Either way the operation sees a view of one local argument array, and its
 * error is handed on unchanged. Block reads all pass through logic_vm_view, which resolves the
 * range and counts the work.
 */
#include "quillmere-vm/src/logic/logic_dispatch.hpp"

#include <array>
#include <initializer_list>
#include <string_view>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/logic/grid_reach.hpp"
#include "quillmere-vm/src/logic/space.hpp"
#include "quillmere-vm/src/logic/line_of_fire.hpp"
#include "quillmere-vm/src/logic/slg_state.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

using Family = LogicFamily;

// Ids not listed here keep the default slot, whose family None makes logic_operation refuse them.
// An id listed twice would silently take the later entry, while one past the table's end would not
// compile, since the table is a constant expression.
constexpr std::array<LogicOperation, kLogicTableSize> make_table() {
  std::array<LogicOperation, kLogicTableSize> t{};
  const auto grid = [&t](std::uint16_t id, std::uint8_t count, LogicValue (*run)(VmThread&, LogicArgs)) {
    t[id] = {count, Family::Grid, run};
  };
  // These slots have a null run, so the dispatcher must branch on the family before it calls
  // through the pointer.
  const auto family = [&t](Family f, std::uint8_t count, std::initializer_list<std::uint16_t> ids) {
    for (const std::uint16_t id : ids) t[id] = {count, f, nullptr};
  };
  grid(0, 3, grid_create);
  grid(1, 1, grid_delete);
  grid(4, 4, grid_load_cells);
  grid(5, 3, grid_add_layer);
  grid(16, 2, grid_add_unit);
  grid(17, 2, grid_remove_unit);
  grid(18, 2, grid_clear_unit_reach);
  grid(20, 4, grid_place_unit);
  grid(21, 4, grid_set_unit_body);
  grid(22, 3, grid_set_unit_rules);
  grid(23, 3, grid_set_unit_layer);
  grid(24, 3, grid_set_unit_facing);
  grid(32, 6, grid_flood_unit);
  grid(33, 6, grid_route_steps);
  grid(34, 3, grid_read_reach_table);
  grid(35, 4, grid_list_reachable);
  grid(40, 11, grid_fire_area);
  grid(44, 5, grid_facing_angle);
  grid(45, 6, grid_direction_between);
  family(Family::ObjectSpace, 1, {64, 65});
  // 13 arguments is the largest count in the table and exactly fills the kMaxLogicArgs array; a
  // larger one needs that constant raised too.
  family(Family::ObjectSpace, 13, {96});
  family(Family::ObjectSpace, 2, {97});
  family(Family::ObjectSpace, 5, {100, 102, 106, 116, 120});
  family(Family::ObjectSpace, 3, {101, 103});
  family(Family::ObjectSpace, 4, {104, 105, 121});
  family(Family::ObjectSpace, 7, {112});
  family(Family::ObjectSpace, 11, {114});
  family(Family::ObjectSpace, 9, {117});
  family(Family::ObjectSpace, 6, {122});
  family(Family::Strategy, 1, {128, 129});
  family(Family::Strategy, 2, {132, 135, 140});
  family(Family::Strategy, 5, {136, 138, 141});
  family(Family::Strategy, 3, {142});
  return t;
}

constexpr std::array<LogicOperation, kLogicTableSize> kLogicTable = make_table();

// The object-space family's value to push, or its VM error.
std::expected<std::optional<VmValue>, VmError> object_space_value(VmThread& thread, std::uint16_t id, LogicArgs args) {
  const LogicValue value = logic_space_ops(thread, id, args);
  if (!value) return std::unexpected(value.error());
  return VmValue::Int(*value);
}

}  // namespace

const LogicOperation* logic_operation(std::uint16_t id) noexcept {
  // The range test must come first, as it guards the table read after it.
  if (id >= kLogicTableSize || kLogicTable[id].family == Family::None) return nullptr;
  return &kLogicTable[id];
}

std::expected<std::optional<VmValue>, VmError> logic_opcode_d0(VmThread& thread, std::uint16_t id) {
  const LogicOperation* operation = logic_operation(id);
  if (operation == nullptr) return std::unexpected(VmError::unknown_dispatch(0xD0, id));
  std::array<VmValue, kMaxLogicArgs> args;
  // The last argument is on top of the stack, so filling runs backwards: with three arguments the
  // pops land in args[2], args[1], then args[0].
  for (std::size_t i = operation->arg_count; i-- > 0;) args[i] = pop_value(thread);
  const LogicArgs call(args.data(), operation->arg_count);
  if (operation->family == Family::ObjectSpace) return object_space_value(thread, id, call);
  if (operation->family == Family::Strategy) {
    const LogicValue value = logic_slg_ops(thread, id, call);
    if (!value) return std::unexpected(value.error());
    // Tested after the error check, so a failure of this id is still reported and only its value
    // is dropped.
    if (id == kLogicNoResultId) return std::nullopt;
    return VmValue::Int(*value);
  }
  // Only Grid slots get this far, and each of those has a function.
  const LogicValue value = operation->run(thread, call);
  if (!value) return std::unexpected(value.error());
  return VmValue::Int(*value);
}

std::int32_t logic_status_value(std::uint32_t status) noexcept {
  if (status == 0) return 0;
  if (status == kGridBrokenRoute) return -2;
  // 0x80000000 gives 1 and 0x8000000B gives 12.
  if (status >= 0x80000000 && status <= 0x8000000B) return static_cast<std::int32_t>(status - 0x80000000) + 1;
  switch (status) {
    case 0x90000002: return 16;
    case 0x90000003: return 17;
    // Shares 1 with 0x80000000, as 0xA0000004 below shares 8 with 0x80000007, so the mapping
    // cannot be reversed.
    case 0xA0000000: return 1;
    case 0xA0000001: return 18;
    case 0xA0000002: return 19;
    case 0xA0000003: return 20;
    case 0xA0000004: return 8;
    case 0xA0000005: return 21;
    case 0xA0000006: return 22;
    default: return -1;
  }
}

std::expected<std::span<const std::uint8_t>, VmError> logic_vm_view(VmThread& thread, std::uint32_t address, std::size_t n) {
  if (n == 0) return std::span<const std::uint8_t>();
  const auto range = resolve_vm_range(thread, address, n);
  if (!range) return std::unexpected(range.error());
  note_vm_work(thread, n);
  return std::span<const std::uint8_t>(thread.memory.data() + range->start, n);
}

std::expected<std::vector<std::uint8_t>, VmError> logic_read_vm_bytes(VmThread& thread, std::uint32_t address, std::size_t n) {
  const auto view = logic_vm_view(thread, address, n);
  if (!view) return std::unexpected(view.error());
  // The copy stays valid when memory later grows, unlike the view.
  return std::vector<std::uint8_t>(view->begin(), view->end());
}

std::expected<void, VmError> logic_write_vm_bytes(VmThread& thread, std::uint32_t address,
                                                  std::span<const std::uint8_t> bytes) {
  // write_vm_bytes resolves (growing memory), raises the window marks, copies and reports the write.
  if (address == 0) return {};
  return write_vm_bytes(thread, address, bytes);
}

}  // namespace quillmere::vm
