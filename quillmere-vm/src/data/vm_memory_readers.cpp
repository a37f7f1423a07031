/*
 * Copies argument structures out of VM memory into plain C++ values, so callers never walk the raw
 * layout themselves. Each reader builds its result locally and hands it back only when complete; a
 * failed read yields the error and no partial data. The compact descriptor is followed from root
 * to groups to items, and the items of all groups end up in one flat vector, tied to their group
 * by index. The conversion at the end works on that parsed form alone and reads no memory. The
 * extended-layout check is separate and only answers yes or no.
 */
#include "quillmere-vm/src/data/vm_memory_readers.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <span>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_selection.hpp"

namespace quillmere::vm {

namespace {

// A pointer word: an Int or address stored there gives its 32 bits, any other typed value 0.
std::expected<std::uint32_t, VmError> pointer_word(const VmThread& thread, std::uint32_t address) {
  return static_cast<std::uint32_t>(QM_TRY(read_vm_address_value(thread, address)));
}

// A count word read as 0..limit (negative counts as 0).
std::uint32_t bounded_count(std::int32_t count, std::uint32_t limit) {
  // The sign test has to come before the cast: -1 as unsigned is 0xFFFFFFFF and would be clamped
  // to the full limit instead of 0. With a limit of 256, 300 gives 256.
  return count < 0 ? 0 : std::min(static_cast<std::uint32_t>(count), limit);
}

// One entry of a string-pointer list: its text, or none at the terminating 0.
std::expected<std::optional<std::string>, VmError> read_string_list_entry(const VmThread& thread,
                                                                          std::uint32_t address) {
  const VmValue stored = QM_TRY(load_vm_value(thread, address, 2));
  // A typed string is the entry itself, with no address to follow, so it is tested before the
  // integer read. An empty string stored here still counts as an entry; only an integer 0 ends the
  // list.
  if (stored.is_str()) return std::optional<std::string>(stored.as_str().view());
  const std::uint32_t pointer = QM_TRY(read_vm_int(thread, address, 2));
  if (pointer == 0) return std::optional<std::string>();
  // A thread with no game text encoding set has its strings read as Shift_JIS.
  const script::TextEncoding encoding = thread.game_text_encoding.value_or(script::TextEncoding::ShiftJis);
  return std::optional<std::string>(QM_TRY(read_vm_text(thread, pointer, encoding)));
}

// Bytes 28 to 55 of the record are not read, so the fields without a word here keep their
// defaults, such as -1 for the hover-current bitmap. The caller fills in the indices and the
// selected state.
std::expected<IconInputItem, VmError> read_item(const VmThread& thread, std::uint32_t at) {
  IconInputItem item;
  item.word0 = QM_TRY(read_vm_word_at(thread, at, 0));
  item.word1 = QM_TRY(read_vm_word_at(thread, at, 4));
  item.word2 = QM_TRY(read_vm_word_at(thread, at, 8));
  item.normal_bitmap = QM_TRY(read_vm_word_at(thread, at, 12));
  item.group_current_bitmap = QM_TRY(read_vm_word_at(thread, at, 16));
  item.pointer_hover_bitmap = QM_TRY(read_vm_word_at(thread, at, 20));
  item.auxiliary_bitmap = QM_TRY(read_vm_word_at(thread, at, 24));
  item.word14 = QM_TRY(read_vm_word_at(thread, at, 56));
  return item;
}

}  // namespace

std::expected<std::vector<std::string>, VmError> read_string_pointer_list(const VmThread& thread, std::uint32_t address,
                                                                         std::uint32_t max_entries) {
  std::vector<std::string> texts;
  // The terminating 0 uses up one of the entries: with a maximum of 3, a list may hold two texts
  // and its 0, while three texts fail even if a 0 follows. A maximum of 0 always fails.
  for (std::uint32_t k = 0; k < max_entries; ++k) {
    std::optional<std::string> entry = QM_TRY(read_string_list_entry(thread, address + 4 * k));
    if (!entry) return texts;
    texts.push_back(std::move(*entry));
  }
  return std::unexpected(VmError::text(fmt::format("unterminated native string-pointer list at 0x{:08X}", address)));
}

std::expected<std::array<std::int32_t, 4>, VmError> read_vm_vec4(const VmThread& thread, std::uint32_t address) {
  std::array<std::int32_t, 4> lanes{};
  for (std::uint32_t i = 0; i < lanes.size(); ++i) lanes[i] = QM_TRY(read_vm_word_at(thread, address, 4 * i));
  return lanes;
}

std::expected<IconInputDescriptor, VmError> read_icon_input_descriptor(const VmThread& thread, std::uint32_t address) {
  // The stride sets both the spacing of the groups and whether the word at 24 is an exclusion key.
  // In the shorter layout the key stays -1, because that offset is not read.
  const std::uint32_t stride = QM_TRY(item_record_stride(thread, address));
  const bool with_exclusion_key = stride == 52;

  IconInputDescriptor out;
  const std::uint32_t group_count = bounded_count(QM_TRY(read_vm_word_at(thread, address, 0)), kIconInputGroupLimit);
  const std::uint32_t groups = QM_TRY(pointer_word(thread, address + 4));
  for (std::uint32_t i = 1; i < out.root_words.size(); ++i) out.root_words[i] = QM_TRY(read_vm_word_at(thread, address, 8 + 4 * i));
  out.root_words[0] = QM_TRY(read_vm_word_at(thread, address, 8));
  // The root words are read before this exit, so a null group pointer still returns them, with no
  // groups or items whatever the count says.
  if (groups == 0) return out;

  std::int32_t item_number = 0;
  for (std::uint32_t n = 0; n < group_count; ++n) {
    const std::uint32_t at = groups + stride * n;
    IconInputGroup group;
    group.group_index = static_cast<std::int32_t>(n);
    // One word packs two values: 0x00020003 gives group word 2 and 3 items. It is kept unsigned so
    // that the shift brings in zeros and the group word stays within 0..65535.
    const auto counts = static_cast<std::uint32_t>(QM_TRY(read_vm_word_at(thread, at, 0)));
    group.group_word = static_cast<std::int32_t>(counts >> 16);
    const std::uint32_t item_count = std::min(counts & 0xFFFFu, kIconInputItemLimit);
    const std::uint32_t items = QM_TRY(pointer_word(thread, at + 4));
    group.current_item = QM_TRY(read_vm_word_at(thread, at, 8));
    group.selection_enabled = QM_TRY(read_vm_word_at(thread, at, 12)) != 0;
    group.pointer_selection_enabled = QM_TRY(read_vm_word_at(thread, at, 16)) != 0;
    group.held_left_action_repeated = QM_TRY(read_vm_word_at(thread, at, 20)) != 0;
    if (with_exclusion_key) group.exclusion_key = QM_TRY(read_vm_word_at(thread, at, 24));

    if (items != 0) {
      // Marks where this group's items begin in the shared vector, for the selection check after
      // the loop.
      const std::size_t first = out.items.size();
      for (std::uint32_t k = 0; k < item_count; ++k) {
        IconInputItem item = QM_TRY(read_item(thread, items + kIconInputItemBytes * k));
        item.group_index = group.group_index;
        item.item_index = static_cast<std::int32_t>(k);
        item.item_number = item_number;
        // The number runs on across groups: if the first group has 3 items, numbered 0 to 2, the
        // next group's first item is 3.
        if (item_number < std::numeric_limits<std::int32_t>::max()) ++item_number;
        item.selected = item.item_index == group.current_item;
        out.items.push_back(item);
      }
      // Only this group's slice is passed, since item indices restart at 0 in each group and would
      // otherwise match items of earlier ones. The span is taken after the last push_back, which
      // may reallocate the vector.
      drop_unselectable_current_item(group.current_item, std::span(out.items).subspan(first), &IconInputItem::item_index,
                                     &IconInputItem::word0, &IconInputItem::selected);
    }
    out.groups.push_back(group);
  }
  return out;
}

std::expected<bool, VmError> extended_icon_input_groups_invalid(const VmThread& thread, std::uint32_t address) {
  const std::uint32_t group_count = bounded_count(QM_TRY(read_vm_word_at(thread, address, 0)), kIconInputGroupLimit);
  const std::uint32_t groups = QM_TRY(pointer_word(thread, address + 4));
  for (std::uint32_t k = 0; k < group_count; ++k) {
    // The whole signed word is tested here, not just its low half as in the compact layout:
    // 0x00010003 is 65539 and makes the descriptor invalid. Groups past the 256 limit are not
    // looked at.
    const std::int32_t first = QM_TRY(read_vm_word_at(thread, groups, 64 * k));
    if (first < 1 || first > 256) return true;
  }
  return false;
}

GraphInputDescriptor graph_input_descriptor_of(const IconInputDescriptor& descriptor) {
  GraphInputDescriptor out;
  out.groups.reserve(descriptor.groups.size());
  // The initialiser is positional, so its order must follow the field order of GraphInputGroup;
  // swapping two neighbours of the same type would still compile.
  for (const IconInputGroup& g : descriptor.groups)
    out.groups.push_back(GraphInputGroup{g.group_word, g.group_index, g.current_item, g.exclusion_key, g.reserved,
                                         g.selection_enabled, g.pointer_selection_enabled,
                                         g.held_left_action_repeated});
  out.regions.reserve(descriptor.items.size());
  for (const IconInputItem& item : descriptor.items) {
    GraphInputRegion region;
    region.group = item.group_index;
    region.index = item.item_index;
    region.serial = item.item_number;
    region.enabled = item.word0;
    region.x = item.word1;
    region.y = item.word2;
    region.width = item.reserved_a;
    region.height = item.reserved_b;
    region.normal_resource = item.normal_bitmap;
    region.selected_resource = item.group_current_bitmap;
    region.hover_resource = item.pointer_hover_bitmap;
    region.hover_selected_resource = item.hover_current_bitmap;
    region.mask_resource = item.auxiliary_bitmap;
    region.flags = item.word14;
    region.current = item.selected;
    region.current_selection_hit_excluded = item.reserved_c != 0;
    out.regions.push_back(region);
  }
  std::copy(descriptor.root_words.begin(), descriptor.root_words.end(), out.root_words.begin());
  // The 64-bit reserved value is split over the last two root words, low half first; a descriptor
  // from the compact reader leaves both 0.
  out.root_words[6] = static_cast<std::int32_t>(descriptor.reserved & 0xFFFFFFFFu);
  out.root_words[7] = static_cast<std::int32_t>(descriptor.reserved >> 32);
  out.compact = descriptor.compact_flags[0];
  out.pointer_input_enabled = descriptor.compact_flags[1] != 0;
  return out;
}

}  // namespace quillmere::vm
