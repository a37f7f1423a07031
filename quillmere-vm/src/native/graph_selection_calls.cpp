// Selections and icon input: the selection starts that suspend their thread on a selection procedure,
// the item grid and column layout, icon batches, the icon-input layouts and processor records read from
// VM memory, the processor state written back, and the key-assignment slots.

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_selection.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/native/text_arguments.hpp"

namespace quillmere::vm {

namespace {

VmError selection_message(std::string text) { return VmError::text(std::move(text)); }

VmError invalid_window() { return selection_message("無効なウィンドウハンドルが指定されました"); }

std::string_view selection_class(std::uint16_t number) {
  switch (number) {
    case 0xA0: return "CProcSelectItem";
    case 0xA2: return "CProcSelectItemEx";
    case 0xA3: return "CProcSelectItemExBlink";
    case 0xB0: return "CProcSelectIcon";
    default: return "CProcSelectIconEx";
  }
}

// Graph90 A0, A2, A3, B0, B1: the thread waits on the selection until the window answers.
GraphAnswer start_selection(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::vector<VmValue> args = QM_TRY(collect_native_args(thread, 0x90, c.number));
  auto request = start_item_selection(thread, c.runtime, c.number, args);
  if (!request) return std::unexpected(selection_message(std::move(request.error())));
  auto drawn = c.runtime.draw_selection_window(*request);
  if (!drawn) return std::unexpected(selection_message(std::move(drawn.error())));
  CProcedure record;
  record.kind = 8;
  record.id = c.number;
  record.group = 0x90;
  record.has_object = 1;
  record.object = static_cast<std::uint64_t>(*drawn);
  record.has_control = 1;  // the selection's completion flag
  record.control = static_cast<std::uint32_t>(request->window);
  record.name = std::string(selection_class(c.number));
  record.flavour = 1;
  record.owner = static_cast<std::int32_t>(thread.thread_id) + 1;
  install_current_procedure(thread, std::move(record), c.debug);
  return VmValue::None();
}

// Graph90_A1 (window, item_count, item_strings, column_count, layout_mode, text_style).
GraphAnswer draw_item_grid(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t text_style = pop_int(thread);
  const std::int32_t layout_mode = pop_int(thread);
  const std::int32_t column_count = pop_int(thread);
  const auto strings = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t item_count = pop_int(thread);
  const std::int32_t window = pop_int(thread);
  if (item_count < 1 || item_count > 16)
    return std::unexpected(selection_message(fmt::format("無効な項目数 [ {} ] が指定されました", item_count)));
  if (column_count < 1 || column_count > 16)
    return std::unexpected(selection_message(fmt::format("無効な縦列数 [ {} ] が指定されました", column_count)));
  const auto items = QM_TRY(read_value_array(thread, strings, static_cast<std::uint32_t>(item_count)));
  if (!c.runtime.open_message_window(window, items, column_count, layout_mode, text_style, layout_mode != 0))
    return std::unexpected(invalid_window());
  return VmValue::None();
}

// Graph90_A7 (window, layout): sixteen dwords.
GraphAnswer set_column_layout(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto layout = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t window = pop_int(thread);
  const std::vector<std::int32_t> words = QM_TRY(read_vm_dwords(thread, layout, 16));
  std::array<std::int32_t, 16> values{};
  std::copy(words.begin(), words.end(), values.begin());
  auto done = c.runtime.set_selection_column_layout(window, values);
  if (!done) return std::unexpected(selection_message(std::move(done.error())));
  return VmValue::None();
}

bool selection_window_handle(std::int32_t handle) {
  return (static_cast<std::uint32_t>(handle) & ~0xFu) == 0xB0000000u;
}

bool window_exists(RuntimeHost& runtime, std::int32_t window) {
  return selection_window_handle(window) && runtime.selection_window_exists(static_cast<std::uint32_t>(window));
}

// Graph90_B4 and B5 (processor, count, records): 16-byte records, or 64-byte records of which three
// dwords count and the fourth value is -1.
GraphAnswer draw_icon_batch(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto records = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t count = pop_int(thread);
  const std::int32_t window = pop_int(thread);
  if (count < 1 || count > 64) return std::unexpected(selection_message(fmt::format("無効なアイコン数 [ {} ] が指定されました", count)));
  if (!window_exists(c.runtime, window)) return std::unexpected(invalid_window());
  const bool extended = c.number == 0xB5;
  const std::uint64_t stride = extended ? 64 : 16;
  const std::vector<std::int32_t> words = QM_TRY(read_vm_dwords(thread, records, count_of(count) * stride / 4));
  std::vector<std::array<std::int32_t, 4>> icons(words.size() / (stride / 4));
  for (std::size_t i = 0; i < icons.size(); ++i) {
    const std::int32_t* record = words.data() + i * (stride / 4);
    icons[i] = {record[0], record[1], record[2], extended ? -1 : record[3]};
  }
  if (!c.runtime.draw_icon_batch(window, icons)) return std::unexpected(invalid_window());
  return VmValue::None();
}

// The descriptor a layout call applies: the empty one, or what the record at `address` holds.
struct LayoutRead {
  GraphInputDescriptor descriptor;
  std::int32_t result = 0;
};

std::expected<LayoutRead, VmError> read_layout(const GraphCall& c, std::uint32_t address, bool extended) {
  LayoutRead out;
  if (!extended) {
    auto compact = c.runtime.read_icon_layout_record(c.thread, address);
    if (!compact) return std::unexpected(selection_message(std::move(compact.error())));
    out.descriptor = std::move(*compact);
    return out;
  }
  auto empty = c.runtime.extended_icon_layout_is_empty(c.thread, address);
  if (!empty) return std::unexpected(selection_message(std::move(empty.error())));
  if (*empty) {
    out.descriptor = GraphInputDescriptor{};  // no groups or regions, root words 0, pointer input on
    out.result = 3;
    return out;
  }
  out.descriptor = QM_TRY(read_graph_input_descriptor(c.thread, address));
  return out;
}

// Graph90 B6, B7, BA and Graph91 BA (processor, record): 0 applied, 1 no such processor or window,
// 2 a bad list, 3 a bad item or the empty descriptor, 4 a processor of the other kind.
GraphAnswer apply_layout(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t target = pop_int(thread);
  const bool configure_processor = c.number == 0xBA;
  const bool extended = (c.group == 0x90 && c.number == 0xB7) || (c.group == 0x91 && c.number == 0xBA);
  if (configure_processor) {
    const std::optional<bool> kind = c.runtime.icon_input_processor(target);
    if (!kind) return VmValue::Int(1);
    if (*kind != extended) return VmValue::Int(4);
  } else if (!window_exists(c.runtime, target)) {
    return VmValue::Int(1);
  }
  const auto [bad, code] = QM_TRY(validate_item_list_arg(thread, address, extended));
  if (bad != 0) return VmValue::Int(static_cast<std::int32_t>(code));
  const LayoutRead layout = QM_TRY(read_layout(c, address, extended));
  if (configure_processor) c.runtime.configure_icon_input_processor(target, layout.descriptor);
  else c.runtime.configure_surface_controls(target, layout.descriptor);
  return VmValue::Int(layout.result);
}

// The frame word at displacement `d` (0x08000000 | (frame_base - d)), -1 when it cannot be read.
std::uint32_t frame_word(const VmThread& thread, std::uint32_t d) {
  const std::uint32_t address = 0x08000000u | (thread.frame_base - d);
  return read_vm_int(thread, address, 2).value_or(0xFFFFFFFFu);
}

// The input-gate trace of Graph90_BC under the first engines, when the state lands in the frame.
void trace_input_gate(const GraphCall& c, std::uint32_t output, std::int32_t running) {
  const VmThread& thread = c.thread;
  if ((thread.engine_variant != 1 && thread.engine_variant != 2) || !c.runtime.input_gate_trace_enabled()) return;
  if (output != (0x08000000u | (thread.frame_base - 100))) return;
  const std::uint32_t event = frame_word(thread, 112);
  if (event == 0) return;
  c.runtime.record_input_gate({static_cast<std::uint32_t>(thread.instruction_index), thread.frame_base, event,
                               frame_word(thread, 108), frame_word(thread, 104), frame_word(thread, 68),
                               frame_word(thread, 64), static_cast<std::uint32_t>(running),
                               read_vm_int(thread, 0x444, 2).value_or(0xFFFFFFFFu)});
}

// Graph90 BC..BF (output, processor): the processor's state as dwords; Int 1, or Int 0 when the
// processor does not exist. BC and BF still answer a handle that is no processor (a legacy title control,
// a drawn object): its object-state or object-event poll is written, so a script polling a plain control
// sees its click; BD and BE write nothing for it.
GraphAnswer icon_input_state(const GraphCall& c) {
  VmThread& thread = c.thread;
  RuntimeHost& runtime = c.runtime;
  const std::int32_t processor = handle_of(pop_value(thread));
  const auto output = static_cast<std::uint32_t>(pop_int(thread));
  const auto write_each = [&](std::span<const std::int32_t> words) -> std::expected<void, VmError> {
    for (std::size_t i = 0; i < words.size(); ++i)
      QM_TRY(write_vm_int(thread, output + static_cast<std::uint32_t>(4 * i), 2, static_cast<std::uint32_t>(words[i])));
    return {};
  };
  switch (c.number) {
    case 0xBC: {
      const bool known = runtime.icon_input_processor(processor).has_value();
      const std::array<std::int32_t, 6> state = runtime.icon_input_state(processor);
      QM_TRY(write_each(state));
      if (!known) return VmValue::Int(0);
      trace_input_gate(c, output, state[0]);
      return VmValue::Int(1);
    }
    case 0xBD: {
      const std::optional<std::int32_t> group = runtime.icon_input_current_group(processor);
      if (!group) return VmValue::Int(0);
      const std::array<std::int32_t, 1> words = {*group};
      QM_TRY(write_each(words));
      return VmValue::Int(1);
    }
    case 0xBE: {
      const std::optional<std::vector<std::int32_t>> selections = runtime.icon_input_group_selections(processor);
      if (!selections) return VmValue::Int(0);
      QM_TRY(write_each(*selections));
      return VmValue::Int(1);
    }
    default: {  // 0xBF
      const bool known = runtime.icon_input_processor(processor).has_value();
      const std::array<std::int32_t, 3> event = filter_icon_input_state(thread.engine_variant, runtime, processor);
      QM_TRY(write_each(event));
      return VmValue::Int(known ? 1 : 0);
    }
  }
}

// Graph91_BF (slot, table): 24 dwords into key-assignment slot 4..7.
GraphAnswer register_key_assignments(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto table = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t slot = pop_int(thread);
  if (slot < 4 || slot > 7)
    return std::unexpected(selection_message(fmt::format("無効なキーアサインメント [ {} ] が指定されました", slot)));
  const std::vector<std::int32_t> words = QM_TRY(read_vm_dwords(thread, table, 24));
  std::array<std::int32_t, 24> values{};
  std::copy(words.begin(), words.end(), values.begin());
  c.runtime.set_key_assignment_slot(slot - 4, values);
  return VmValue::None();
}

}  // namespace

GraphAnswer serve_selection_call(const GraphCall& c) {
  if (c.group == 0x91) return c.number == 0xBF ? register_key_assignments(c) : apply_layout(c);
  switch (c.number) {
    case 0xA0: case 0xA2: case 0xA3: case 0xB0: case 0xB1: return start_selection(c);
    case 0xA1: return draw_item_grid(c);
    case 0xA7: return set_column_layout(c);
    case 0xB4: case 0xB5: return draw_icon_batch(c);
    case 0xB6: case 0xB7: case 0xBA: return apply_layout(c);
    default: return icon_input_state(c);  // 0xBC..0xBF
  }
}

}  // namespace quillmere::vm
