/*
 * Turns native-call arguments and VM memory into checked input and selection data. An input call
 * is recognised first, then its arguments are collected, and only when they are all taken does the
 * runtime act on them. A selection start flattens its arguments to integers, checks counts and the
 * window handle, and then reads texts or icon records into a request. The descriptor reader walks
 * groups and their regions, gathering the regions of all groups in one flat list. A failed step
 * returns its error at once, and no partial result reaches the caller.
 */
#include "quillmere-vm/src/native/native_selection.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/named_args.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/text_arguments.hpp"

namespace quillmere::vm {

namespace {

using Outcome = std::expected<VmValue, std::string>;

// Puts the low 16 bits of the scope in the upper half and fills the lower half with ones: scope 3
// becomes 0x0003FFFF. The cast comes before the shift so that a negative scope shifts as plain
// bits.
std::uint32_t packed_scope(std::int32_t scope) { return (static_cast<std::uint32_t>(scope) << 16) | 0xFFFF; }

// The input classes a script may define: bits 6-9, 12-15, 30 and 31, one at a time.
bool redefinable_input_class(std::uint32_t mask) {
  constexpr std::uint32_t kAccepted = 0x000003C0u | 0x0000F000u | 0xC0000000u;
  // `mask & (mask - 1)` clears the lowest set bit, so it is zero only for a single bit. 0x40
  // passes; 0xC0 has two accepted bits and fails; 0x400 is a single bit outside the accepted set
  // and fails.
  return mask != 0 && (mask & (mask - 1)) == 0 && (mask & kAccepted) != 0;
}

// The 32-bit words at `address` up to (not including) the first zero; the end of VM memory before a zero
// is the memory error.
std::expected<std::vector<std::int32_t>, VmError> read_zero_terminated_words(const VmThread& thread,
                                                                             std::uint32_t address) {
  std::vector<std::int32_t> words;
  for (std::uint32_t at = address;; at += 4) {
    const std::uint32_t word = QM_TRY(read_vm_int(thread, at, 2));
    // The zero ends the list and is not stored, so a list that starts with zero comes back empty,
    // which is not an error.
    if (word == 0) return words;
    words.push_back(static_cast<std::int32_t>(word));
  }
}

Outcome register_input_class_descriptors(const VmThread& thread, RuntimeHost& runtime, NativeCall& call) {
  const std::int32_t descriptors = QM_TRY(take_native_int(call, "descriptors"));
  const auto mask = static_cast<std::uint32_t>(QM_TRY(take_native_int(call, "class_mask")));
  QM_TRY(finish_native_args(call));
  // The mask is judged before the list is read, so a refused class reports the mask and not a bad
  // address. The runtime call comes last, when both the mask and the whole list are known to be
  // good.
  if (!redefinable_input_class(mask))
    return std::unexpected(fmt::format("Sys80_1B input class 0x{:X} cannot be redefined", mask));
  auto list = read_zero_terminated_words(thread, static_cast<std::uint32_t>(descriptors));
  if (!list) return std::unexpected(vm_error_display(list.error()));
  runtime.register_input_class_descriptors(mask, *list);
  return VmValue::None();
}

// Relies on run_input_native having checked the number, since the default label treats whatever
// remains as 0x1D. Each arm finishes its arguments before it calls the runtime, so a call with
// wrong arguments changes no input state.
Outcome input_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t id, NativeCall& call) {
  switch (id) {
    case 0x10: case 0x14: case 0x15: case 0x18: case 0x19: {
      const std::int32_t value = QM_TRY(take_native_int(call, id >= 0x18 ? "scope" : "value"));
      QM_TRY(finish_native_args(call));
      // These five calls share one shape, a single integer in and no result out, so the argument
      // handling is done once above and only the runtime call differs.
      switch (id) {
        case 0x10: runtime.reset_input_configuration(value); break;
        case 0x14: runtime.set_input_master_gate(value); break;
        case 0x15: runtime.set_input_latched_state(value); break;
        case 0x18: runtime.register_input_scope(value); break;
        default: runtime.query_and_unregister_input_scope(value); break;
      }
      return VmValue::None();
    }
    case 0x13:
      QM_TRY(finish_native_args(call));
      return VmValue::Int(runtime.input_message_serial());
    case 0x16:
      QM_TRY(finish_native_args(call));
      runtime.sample_configured_input();
      return VmValue::None();
    case 0x17:
      QM_TRY(finish_native_args(call));
      return VmValue::Int(runtime.configured_input_gate());
    case 0x1A: {
      const std::int32_t scope = QM_TRY(take_native_int(call, "scope"));
      QM_TRY(finish_native_args(call));
      // The event query takes the packed form of the scope, while 0x18, 0x19 and 0x1D hand the
      // runtime the scope as the script gave it.
      return VmValue::Int(runtime.input_event_bits(packed_scope(scope)));
    }
    case 0x1B: return register_input_class_descriptors(thread, runtime, call);
    case 0x1C: {
      const std::int32_t mask = QM_TRY(take_native_int(call, "class_mask"));
      QM_TRY(finish_native_args(call));
      return VmValue::Int(runtime.query_input_class_level(static_cast<std::uint32_t>(mask)));
    }
    default: {  // 0x1D
      const std::int32_t descriptor = QM_TRY(take_native_int(call, "input_descriptor"));
      const std::int32_t scope = QM_TRY(take_native_int(call, "scope"));
      QM_TRY(finish_native_args(call));
      return VmValue::Int(runtime.drain_scoped_input_events(descriptor, scope));
    }
  }
}

std::string bracketed(std::string_view message, std::int32_t value) {
  return fmt::format("{} [ {} ] が指定されました", message, value);
}

constexpr std::uint32_t kWindowHandleBase = 0xB0000000u;

std::expected<std::vector<std::int32_t>, std::string> read_words(const VmThread& thread, std::uint32_t address,
                                                                  std::uint32_t count) {
  // The words are gathered in a local list, so a read that fails halfway gives only the error and
  // drops what was read before it.
  std::vector<std::int32_t> words;
  words.reserve(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    auto word = read_vm_int(thread, address + 4 * k, 2);
    if (!word) return std::unexpected(vm_error_display(word.error()));
    words.push_back(static_cast<std::int32_t>(*word));
  }
  return words;
}

// The length is 64 bits wide so that a count times a record size is formed without 32-bit
// wrap-around before the range is resolved.
std::expected<void, std::string> check_range(const VmThread& thread, std::uint32_t address, std::uint64_t length) {
  if (auto range = resolve_vm_range(thread, address, static_cast<std::size_t>(length)); !range)
    return std::unexpected(vm_error_display(range.error()));
  return {};
}

std::expected<ItemSelection, std::string> read_item_form(const VmThread& thread, std::uint16_t number,
                                                         std::span<const std::int32_t> a) {
  ItemSelection item;
  auto texts = read_value_array(thread, static_cast<std::uint32_t>(a[2]), static_cast<std::uint32_t>(a[1]));
  if (!texts) return std::unexpected(vm_error_display(texts.error()));
  item.item_texts = std::move(*texts);
  // Only 0xA2 and 0xA3 are required to bring the 14 arguments that hold these six words. 0xA0
  // needs just 8, so its overlays stay as the new selection has them.
  if (number != 0xA0) item.overlays = selection_geometry_args(a);
  item.column_count = a[3];
  item.layout_mode = a[4] != 0;
  item.text_style = a[5];
  item.initial_selection = a[6];
  // The blinking form differs from 0xA2 only in this flag; both read the same argument layout.
  item.blink = number == 0xA3;
  return item;
}

std::expected<IconSelection, std::string> read_icon_form(const VmThread& thread, std::uint16_t number,
                                                         std::span<const std::int32_t> a) {
  IconSelection icon;
  const auto count = static_cast<std::uint32_t>(a[1]);  // 1..64, checked
  const auto records = static_cast<std::uint32_t>(a[2]);
  // The stride is in bytes: 0xB1 uses records of 16 words, the other icon call records of 4. With
  // the short form, record 2 starts at `records + 32` and fills only the first 4 words of its
  // entry.
  const std::uint32_t stride = number == 0xB1 ? 64 : 16;
  // The whole block is checked once before the first record is read, so a block that runs past VM
  // memory fails as a whole. With at most 64 icons it spans at most 4096 bytes.
  QM_TRY(check_range(thread, records, std::uint64_t{count} * stride));
  icon.icons.resize(count);
  for (std::uint32_t k = 0; k < count; ++k) {
    const std::vector<std::int32_t> words = QM_TRY(read_words(thread, records + k * stride, stride / 4));
    std::copy(words.begin(), words.end(), icon.icons[k].begin());
  }
  // A zero address means the script gives no input table, and the field is left alone. Otherwise
  // the table holds one word for each icon, in icon order.
  if (const auto table = static_cast<std::uint32_t>(a[3]); table != 0) {
    QM_TRY(check_range(thread, table, std::uint64_t{count} * 4));
    icon.input_table = QM_TRY(read_words(thread, table, count));
  }
  icon.input_mode = a[4];
  icon.extended = number == 0xB1;
  icon.extra_image_enabled = a[6] != 0;
  return icon;
}

}  // namespace

bool is_input_native(std::uint8_t group, std::uint16_t id) noexcept {
  // 0x11 and 0x12 lie between the accepted numbers and are not input calls. The switch in
  // input_native must cover the same set, as a number added only here would land in its default
  // arm.
  return group == 0x80 && (id == 0x10 || (id >= 0x13 && id <= 0x1D));
}

NativeCallResult run_input_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t id, std::uint8_t group,
                                  bool trace) {
  // This test has to come before the arguments are collected, because a call that belongs to
  // another handler must find its arguments still on the stack.
  if (!is_input_native(group, id)) return NativeCallResult::not_handled();
  auto collected = collect_native_call_args(thread, id, group);
  if (!collected) return NativeCallResult::failed(vm_error_display(collected.error()));
  Outcome outcome = input_native(thread, runtime, id, *collected);
  if (trace) QM_DEBUG("quillmere_vm", "input native Sys80:0x{:02X} ok={}", id, outcome.has_value());
  if (!outcome) return NativeCallResult::failed(std::move(outcome.error()));
  return NativeCallResult::done(std::move(*outcome));
}

std::array<std::int32_t, 6> selection_geometry_args(std::span<const std::int32_t> words) {
  std::array<std::int32_t, 6> out{};
  // Both bounds are tested, so a shorter list leaves the remaining places 0: ten words give
  // words[8], words[9] and four zeros.
  for (std::size_t i = 0; i < out.size() && 8 + i < words.size(); ++i) out[i] = words[8 + i];
  return out;
}

std::expected<SelectionRequest, std::string> start_item_selection(VmThread& thread, RuntimeHost& runtime,
                                                                  std::uint16_t call_number,
                                                                  std::span<const VmValue> args) {
  std::vector<std::int32_t> a;
  a.reserve(args.size());
  for (const VmValue& value : args)
    a.push_back(value.is_int() || value.is_ptr() || value.is_func() ? static_cast<std::int32_t>(value.int_view()) : 0);
  const bool item_form = call_number == 0xA0 || call_number == 0xA2 || call_number == 0xA3;
  // The counts cover the highest index read later: a[7] for 0xA0, a[13] for the extended item
  // forms and a[6] for icons. Extra arguments are accepted. This test must stay ahead of the
  // checks below, which index `a` directly.
  const std::size_t needed = item_form ? (call_number == 0xA0 ? 8 : 14) : 7;
  if (a.size() < needed)
    return std::unexpected(fmt::format("selection call Graph90:0x{:02X} needs {} arguments, got {}", call_number, needed,
                                       a.size()));
  if (item_form) {
    if (a[1] < 1 || a[1] > 16) return std::unexpected(bracketed("無効な項目数", a[1]));
    // The unsigned comparison also refuses negative numbers: -1 becomes 0xFFFFFFFF. With four
    // items, 0 to 3 pass. It depends on a[1] having been found positive just above.
    if (static_cast<std::uint32_t>(a[6]) >= static_cast<std::uint32_t>(a[1]))
      return std::unexpected(bracketed("無効な初期選択項目番号", a[6]));
    if (a[3] < 1 || a[3] > 16) return std::unexpected(bracketed("無効な縦列数", a[3]));
  } else {
    if (a[1] < 1 || a[1] > 64) return std::unexpected(bracketed("無効なアイコン数", a[1]));
    // Compared unsigned for the same reason, so the accepted modes are 0 to 3.
    if (static_cast<std::uint32_t>(a[4]) > 3) return std::unexpected(bracketed("無効なフォーカスモード", a[4]));
  }
  const auto window = static_cast<std::uint32_t>(a[0]);
  // Masking the low four bits leaves sixteen possible handles, 0xB0000000 to 0xB000000F.
  // 0xB0000010 fails on its form alone, and the runtime is asked only about handles in that range.
  if ((window & ~0xFu) != kWindowHandleBase || !runtime.selection_window_exists(window))
    return std::unexpected(std::string("無効なウィンドウハンドルが指定されました"));
  SelectionRequest request;
  request.thread_id = static_cast<std::int32_t>(thread.thread_id);
  request.call_number = call_number;
  request.window = a[0];
  // VM memory is read only after the checks have bounded the count that sizes the arrays. The two
  // forms keep the general flag in different places, a[7] for items and a[5] for icons.
  if (item_form) {
    request.form = QM_TRY(read_item_form(thread, call_number, a));
    request.flag = a[7] != 0;
  } else {
    request.form = QM_TRY(read_icon_form(thread, call_number, a));
    request.flag = a[5] != 0;
  }
  return request;
}

std::expected<std::int32_t, VmError> read_vm_address_value(const VmThread& thread, std::uint32_t address) {
  const VmValue value = QM_TRY(load_vm_value(thread, address, 2));
  // Goes through the stored value and not the raw word, so that a slot holding neither an Int nor
  // a Ptr reads as a null address, which the descriptor reader takes as "no groups" or "no
  // regions".
  if (value.is_int() || value.is_ptr()) return static_cast<std::int32_t>(value.int_view());
  return 0;
}

std::expected<std::int32_t, VmError> read_vm_word_at(const VmThread& thread, std::uint32_t base, std::uint32_t offset) {
  return static_cast<std::int32_t>(QM_TRY(read_vm_int(thread, base + offset, 2)));
}

namespace {

std::expected<void, VmError> read_group_regions(const VmThread& thread, GraphInputDescriptor& out,
                                                GraphInputGroup& group, std::uint32_t regions, std::uint32_t count,
                                                std::int32_t& serial) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Region records are 196 bytes apart, and the flags at offset 192 are the last word. Region 2
    // therefore starts at `regions + 392`.
    const std::uint32_t at = regions + 196 * i;
    GraphInputRegion region;
    region.group = group.index;
    region.index = static_cast<std::int32_t>(i);
    // The index starts again at 0 in each group, but the serial runs on through the whole
    // descriptor: after a group of 3 regions, the next group's first region has index 0 and serial
    // 3. The increment stops at the largest 32-bit value instead of overflowing.
    region.serial = serial;
    if (serial < 0x7FFFFFFF) ++serial;
    const std::int32_t mask_present = QM_TRY(read_vm_word_at(thread, at, 0));
    region.enabled = QM_TRY(read_vm_word_at(thread, at, 4));
    region.x = QM_TRY(read_vm_word_at(thread, at, 8));
    region.y = QM_TRY(read_vm_word_at(thread, at, 12));
    region.width = QM_TRY(read_vm_word_at(thread, at, 16));
    region.height = QM_TRY(read_vm_word_at(thread, at, 20));
    region.normal_resource = QM_TRY(read_vm_word_at(thread, at, 32));
    region.hover_resource = QM_TRY(read_vm_word_at(thread, at, 36));
    region.selected_resource = QM_TRY(read_vm_word_at(thread, at, 40));
    region.hover_selected_resource = QM_TRY(read_vm_word_at(thread, at, 44));
    // The first word of the record decides whether a mask exists. Without one, the word at offset
    // 48 is not read at all and -2 stands for "no mask".
    region.mask_resource = mask_present != 0 ? QM_TRY(read_vm_word_at(thread, at, 48)) : -2;
    region.current_selection_hit_excluded = QM_TRY(read_vm_word_at(thread, at, 52)) != 0;
    region.flags = QM_TRY(read_vm_word_at(thread, at, 192));
    // This needs the group's current item, which is why the caller reads it before the regions.
    // The mark is provisional until check_current_item has seen the whole group.
    region.current = region.index == group.current_item;
    QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm",
                  ({"group", fmt::format("{}", region.group)}, {"index", fmt::format("{}", region.index)},
                   {"region_ptr", fmt::format("0x{:X}", at)}, {"x", fmt::format("{}", region.x)},
                   {"y", fmt::format("{}", region.y)}, {"width", fmt::format("{}", region.width)},
                   {"height", fmt::format("{}", region.height)},
                   {"normal_resource", fmt::format("{}", region.normal_resource)},
                   {"selected_resource", fmt::format("{}", region.selected_resource)},
                   {"hover_resource", fmt::format("{}", region.hover_resource)},
                   {"hover_selected_resource", fmt::format("{}", region.hover_selected_resource)},
                   {"mask_resource", fmt::format("{}", region.mask_resource)},
                   {"current_selection_hit_excluded", fmt::format("{}", region.current_selection_hit_excluded)},
                   {"flags", fmt::format("0x{:X}", static_cast<std::uint32_t>(region.flags))}),
                  "read graph input region");
    out.regions.push_back(region);
  }
  return {};
}

// A current item that names no enabled region of its group names none.
void check_current_item(GraphInputDescriptor& out, GraphInputGroup& group, std::size_t first_region) {
  // The span starts at this group's first region, since indices repeat from group to group and an
  // earlier group's region 0 would otherwise match as well.
  drop_unselectable_current_item(group.current_item, std::span(out.regions).subspan(first_region),
                                 &GraphInputRegion::index, &GraphInputRegion::enabled, &GraphInputRegion::current);
}

}  // namespace

std::expected<GraphInputDescriptor, VmError> read_graph_input_descriptor(const VmThread& thread, std::uint32_t address) {
  GraphInputDescriptor out;
  const std::int32_t count_word = QM_TRY(read_vm_word_at(thread, address, 0));
  // Zero and negative counts become 0 and large ones are cut: -5 gives 0 groups and 1000 gives
  // 256.
  const std::uint32_t group_count = count_word < 1 ? 0 : static_cast<std::uint32_t>(std::min(count_word, 256));
  const auto groups = static_cast<std::uint32_t>(QM_TRY(read_vm_address_value(thread, address + 4)));
  QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm",
                ({"descriptor", fmt::format("0x{:X}", address)}, {"group_count", fmt::format("{}", group_count)},
                 {"groups", fmt::format("0x{:X}", groups)}),
                "read graph input descriptor");
  for (std::uint32_t i = 0; i < 8; ++i) out.root_words[i] = QM_TRY(read_vm_word_at(thread, address, 8 + 4 * i));
  // root_words[6] is the word at offset 32 of the descriptor, and its sense is inverted: zero
  // turns pointer input on.
  out.pointer_input_enabled = out.root_words[6] == 0;
  out.compact = 0;
  // The root words are already filled in here, so a descriptor without groups is a success that
  // still carries its root settings.
  if (groups == 0 || group_count == 0) return out;
  std::int32_t serial = 0;
  out.groups.reserve(group_count);
  for (std::uint32_t n = 0; n < group_count; ++n) {
    const std::uint32_t at = groups + 64 * n;
    GraphInputGroup group;
    group.index = static_cast<std::int32_t>(n);
    const auto region_word = static_cast<std::uint32_t>(QM_TRY(read_vm_word_at(thread, at, 0)));
    // Only the low half of the word is the count, and it is capped: 0x00010003 gives 3 regions and
    // 0x0000FFFF gives 256.
    const std::uint32_t region_count = std::min<std::uint32_t>(region_word & 0xFFFF, 256);
    group.group_code = QM_TRY(read_vm_word_at(thread, at, 4));
    const auto regions = static_cast<std::uint32_t>(QM_TRY(read_vm_address_value(thread, at + 8)));
    group.current_item = QM_TRY(read_vm_word_at(thread, at, 12));
    group.selection_enabled = QM_TRY(read_vm_word_at(thread, at, 20)) != 0;
    group.pointer_selection_enabled = QM_TRY(read_vm_word_at(thread, at, 24)) != 0;
    group.held_action_reinjection = QM_TRY(read_vm_word_at(thread, at, 28)) != 0;
    group.exclusion_key = QM_TRY(read_vm_word_at(thread, at, 32));
    group.flags = QM_TRY(read_vm_word_at(thread, at, 60));
    QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_vm",
                  ({"group", fmt::format("{}", n)}, {"group_ptr", fmt::format("0x{:X}", at)},
                   {"region_count", fmt::format("{}", region_count)}, {"regions", fmt::format("0x{:X}", regions)}),
                  "read graph input group");
    if (regions != 0) {
      // The flat list already holds the earlier groups' regions, so its present size marks where
      // this group's begin. It must be taken before the regions are appended.
      const std::size_t first_region = out.regions.size();
      QM_TRY(read_group_regions(thread, out, group, regions, region_count, serial));
      check_current_item(out, group, first_region);
    }
    out.groups.push_back(group);
  }
  return out;
}

}  // namespace quillmere::vm
