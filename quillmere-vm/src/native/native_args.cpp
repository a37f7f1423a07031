/*
 * Turns the arguments of a native call from raw stack values into the form the call wants. The
 * in-place conversions look up the call's top positions in a table, find each one's slot in the
 * live stack or the ring mirror and overwrite it with text. Collection then pops the counted
 * values into call order and converts the addresses that its masks or the address range pick out.
 * The conversions have to run before collection, because their positions count from the unpopped
 * top. Both tables are parsed from text once, on first use, and the list functions near the end
 * bound every count they read before looping over it.
 */
#include "quillmere-vm/src/native/native_args.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include "quillmere-vm/src/native/text_arguments.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

using script::TextEncoding;

#include "quillmere-vm/src/native/native_args_tables.inc"

// Both indexes are addressed by the dense position that native_group_index gives, not by the group
// byte, so they hold no rows for unused group bytes.
constexpr std::size_t kGroups = script::kNativeCallGroups.size();

// Takes bare digits without a 0x prefix and stops at the first character that is not hexadecimal.
// The result stays 0 when there is no digit at all.
std::uint32_t parse_hex(std::string_view text) {
  std::uint32_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value, 16);
  return value;
}

// Splits `text` at `sep`, trimming spaces, skipping empty pieces.
template <typename F>
void for_each_piece(std::string_view text, char sep, F&& f) {
  while (!text.empty()) {
    const std::size_t cut = text.find(sep);
    std::string_view piece = text.substr(0, cut);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) f(piece);
    // On the last piece the cut is npos, and npos + 1 wraps to 0, so going on would remove nothing
    // and loop forever.
    if (cut == std::string_view::npos) break;
    text.remove_prefix(cut + 1);
  }
}

// Builds one bit for each decimal position: "0,3" gives 1 | 8 = 9. Positions must be below 32, the
// width of the mask.
std::uint32_t parse_mask(std::string_view list) {
  std::uint32_t mask = 0;
  for_each_piece(list, ',', [&](std::string_view n) {
    std::uint32_t v = 0;
    std::from_chars(n.data(), n.data() + n.size(), v);
    mask |= 1u << v;
  });
  return mask;
}

// One row for each group index and call number. A call that the table does not list keeps two zero
// masks, which means no listed text and nothing kept.
struct CollectIndex {
  std::array<std::array<CollectLists, 256>, kGroups> rows{};
};

const CollectIndex& collect_index() {
  // A function-local static is initialised once, on the first call, so later lookups cost only an
  // array access.
  static const CollectIndex index = [] {
    CollectIndex out;
    for (const auto& [group, text] : kCollectTables) {
      const std::size_t g = *script::native_group_index(group);
      // A row is two hex digits for the number, then an optional "text" list, then an optional
      // "keep" list. "5A text 0,2 keep 1" gives number 0x5A, text mask 5 and keep mask 2.
      for_each_piece(text, ';', [&](std::string_view row) {
        const std::uint32_t number = parse_hex(row.substr(0, 2));
        CollectLists lists;
        std::string_view rest = row.substr(2);
        const std::size_t keep = rest.find("keep");
        // The text list is searched for only in front of "keep", so the order of the two words in
        // a row matters. Without "keep" the find yields npos and the whole rest is taken.
        const std::string_view text_part = rest.substr(0, keep);
        if (const std::size_t t = text_part.find("text"); t != std::string_view::npos)
          lists.text = parse_mask(text_part.substr(t + 4));
        if (keep != std::string_view::npos) lists.keep = parse_mask(rest.substr(keep + 4));
        // A later row for the same call replaces the earlier one; the masks are not merged.
        out.rows[g][number] = lists;
      });
    }
    return out;
  }();
  return index;
}

// A row has room for eight positions, and only the first `count` of them are meaningful. The
// unused entries are 0, which is itself a valid position, so the count must always go along with
// the array.
struct PositionRow {
  std::array<std::uint8_t, 8> positions{};
  std::uint8_t count = 0;
};
struct PositionIndex {
  std::array<std::array<PositionRow, 256>, kGroups> rows{};
};

const PositionIndex& position_index() {
  static const PositionIndex index = [] {
    PositionIndex out;
    // The columns are fixed: group in 0-1, number in 3-4 and the position list from 6, with the
    // separators in columns 2 and 5 not looked at. "91:93 1,3" gives group 0x91, number 0x93 and
    // top positions 1 and 3.
    for_each_piece(kInPlaceTable, ';', [&](std::string_view row) {
      const auto group = static_cast<std::uint8_t>(parse_hex(row.substr(0, 2)));
      const std::uint32_t number = parse_hex(row.substr(3, 2));
      PositionRow& entry = out.rows[*script::native_group_index(group)][number];
      // The order of the list is kept, and the converters visit the slots in that order.
      for_each_piece(row.substr(6), ',', [&](std::string_view n) {
        std::uint32_t v = 0;
        std::from_chars(n.data(), n.data() + n.size(), v);
        entry.positions[entry.count++] = static_cast<std::uint8_t>(v);
      });
    });
    return out;
  }();
  return index;
}

// Only a Ptr qualifies. An Int with the same bits may be an ordinary number, so it needs a listing
// before collection reads it as an address.
bool is_code_window_pointer(const VmValue& value) {
  return value.is_ptr() && value.as_ptr() >= 0x04000000u && value.as_ptr() < 0x08000000u;
}

TextEncoding call_text_encoding(const VmThread& thread, std::uint8_t group) {
  // The graph groups follow the encoding set on the thread, and fall back to Shift_JIS while none
  // is set.
  if (group >= 0x90 && group <= 0x92) return thread.game_text_encoding.value_or(TextEncoding::ShiftJis);
  return TextEncoding::ShiftJis;
}

// The stack slot of a top position: (ring flag, index), or nothing when neither the stack nor the ring
// mirror holds it.
std::optional<std::pair<std::uint32_t, std::size_t>> locate_top_position(const VmThread& thread, std::size_t p) {
  const std::size_t depth = thread.value_stack.size();
  // With three live values, position 0 is index 2 and position 2 is index 0.
  if (p < depth) return std::pair<std::uint32_t, std::size_t>{0, depth - 1 - p};
  // Positions below the live values continue downwards from the end of the ring: with a depth of
  // 3, position 3 is slot kStackSlots - 1 and position 4 is the slot before it.
  const std::size_t ring_index = depth + kStackSlots - 1 - p;
  // The first test rejects a ring index that wrapped below zero. The second keeps out the slots
  // under the live depth, because those mirror live values that have already been counted from the
  // top.
  if (p < depth + kStackSlots && ring_index >= depth && ring_index < thread.stack_ring.size())
    return std::pair<std::uint32_t, std::size_t>{1, ring_index};
  return std::nullopt;
}

std::string trim_text(std::string text) {
  while (!text.empty() && text.front() == '\0') text.erase(text.begin());
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // The UTF-8 form of U+FFFD, the replacement character. It is cut only from the end, three bytes
  // at a time, so one inside the text stays.
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (text.ends_with(kReplacement)) text.resize(text.size() - kReplacement.size());
  return text;
}

// The length is 64 bits wide so that a product of count and record size arrives whole. It is
// refused here before the narrowing to size_t could cut it.
bool fits_in_memory(const VmThread& thread, std::uint32_t address, std::uint64_t length) {
  if (length > 0xFFFFFFFFull) return false;
  return resolve_vm_range(thread, address, static_cast<std::size_t>(length)).has_value();
}

std::uint32_t saturating_add(std::uint32_t a, std::uint32_t b) {
  // Added in 64 bits and held at 0xFFFFFFFF, so that an address near the top does not wrap round
  // to a low one that would be readable.
  const std::uint64_t sum = std::uint64_t{a} + b;
  return sum > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(sum);
}

// Sound descriptor records keep their file name at one of three offsets.
std::optional<std::string> sound_descriptor_file_name(const VmThread& thread, std::uint32_t record) {
  // The offsets are tried in this order and the first that yields a name wins, so reordering them
  // can change the result for a record where several match.
  for (const std::uint32_t offset : {0x5Cu, 0x60u, 0x58u}) {
    const std::uint32_t address = saturating_add(record, offset);
    const std::uint32_t physical = translate_vm_address(thread, address);
    // A Str stored over the address as a shadow value goes before the raw bytes and is taken
    // without the length and character tests below.
    if (physical != kInvalidOffset)
      if (const VmValue* shadow = thread.shadow_values.find(physical); shadow && shadow->is_str() && !shadow->as_str().empty()) {
        QM_DEBUG("quillmere_vm", "SoundDescriptorFileString record=0x{:08X} offset=0x{:X}", record, offset);
        return std::string(shadow->as_str().view());
      }
    auto text = read_vm_text(thread, address, TextEncoding::ShiftJis);
    // Raw bytes count as a name only when they are 1 to 64 bytes of ASCII letters, digits, '-' and
    // '_'. Anything else, a dot included, moves the search to the next offset.
    if (!text || text->empty() || text->size() > 64) continue;
    if (!std::all_of(text->begin(), text->end(), [](unsigned char c) {
          return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' || c == '_';
        }))
      continue;
    QM_DEBUG("quillmere_vm", "SoundDescriptorFileString record=0x{:08X} offset=0x{:X}", record, offset);
    return *text;
  }
  return std::nullopt;
}

// The graph calls whose texts are in the game's text encoding.
bool is_text_bearing_graph_call(std::uint8_t group, std::uint16_t number) {
  switch (group) {
    case 0x90: return number == 0x90;
    case 0x91: return number == 0x91 || number == 0x93 || number == 0x9C || number == 0x9D;
    case 0x92: return (number >= 0x1C && number <= 0x1F) || number == 0x90 || number == 0x91 || number == 0x9C;
    default: return false;
  }
}

}  // namespace

CollectLists collect_lists_for(std::uint8_t group, std::uint16_t number) {
  const auto g = script::native_group_index(group);
  // The rows cover numbers 0 to 0xFF only, while the parameter is 16 bits wide. Unknown groups and
  // higher numbers get empty lists instead of an access past the array.
  if (!g || number > 0xFF) return {};
  return collect_index().rows[*g][number];
}

std::span<const std::uint8_t> in_place_positions(std::uint8_t group, std::uint16_t number) {
  const auto g = script::native_group_index(group);
  if (!g || number > 0xFF) return {};
  const PositionRow& row = position_index().rows[*g][number];
  // The span points into the static index, so it remains valid after the return.
  return std::span<const std::uint8_t>(row.positions.data(), row.count);
}

std::size_t native_arg_count(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  // A descriptor with zero inputs still ends the lookup here, because the test is on its presence
  // and not on its count.
  if (auto abi = script::native_abi_for_variant(engine_variant, group, number)) return abi->inputs;
  if (auto count = script::native_abi_outputs(group, number)) return *count;
  return 0;
}

std::expected<std::vector<VmValue>, VmError> collect_native_args(VmThread& thread, std::uint8_t group,
                                                                 std::uint16_t number) {
  const std::size_t count = native_arg_count(thread.engine_variant, group, number);
  std::vector<VmValue> args(count);
  // pop_value never fails (an empty stack refills from the ring), so popping straight into call order
  // is the same as popping and reversing.
  for (std::size_t i = count; i-- > 0;) args[i] = pop_value(thread);
  // The pops above have already happened by the time conversion starts, so an address that cannot
  // be converted does not change how far the stack has moved.
  if (count == 0) return args;
  const CollectLists lists = collect_lists_for(group, number);
  const TextEncoding encoding = call_text_encoding(thread, group);
  for (std::size_t j = 0; j < args.size(); ++j) {
    VmValue& value = args[j];
    // Zero stays a number, so a null argument is not turned into text. Values of other kinds, such
    // as a Str stored by an in-place conversion, pass through as they are.
    if (!(value.is_int() || value.is_ptr()) || value.int_view() == 0) continue;
    // The masks have 32 bits and a shift by 32 or more is undefined, so the position is tested
    // first. Later arguments count as neither listed nor kept.
    const bool listed = j < 32 && (lists.text >> j & 1) != 0;
    const bool kept = j < 32 && (lists.keep >> j & 1) != 0;
    // A listed position is converted whatever its number or address is. An unlisted one is
    // converted only as a code-window Ptr without a keep bit: Ptr 0x04001000 becomes text, Int
    // 0x04001000 stays. The keep bit has no effect on a listed position.
    if (!listed && !(is_code_window_pointer(value) && !kept)) continue;
    // An Int is wrapped as a Ptr so that it is read as an address. When no text comes back the
    // argument keeps its old value and the call goes on.
    if (auto text = value_to_text(thread, VmValue::Ptr(value.int_view()), encoding)) value = VmValue::Str(*text);
  }
  return args;
}

std::expected<NativeCall, VmError> collect_native_call_args(VmThread& thread, std::uint16_t number, std::uint8_t group) {
  NativeCall call;
  call.args = QM_TRY(collect_native_args(thread, group, number));
  call.number = number;
  call.group = group;
  return call;
}

void store_stack_slot(VmThread& thread, std::uint32_t ring, std::size_t index, VmValue value) {
  if (ring == 1) {
    thread.stack_ring.at(index) = std::move(value);
    return;
  }
  // The mirror gets its copy first, because the next line moves the value away. Both must agree,
  // since an empty live stack is refilled from the ring.
  if (index < kStackSlots && index < thread.stack_ring.size()) thread.stack_ring[index] = value;
  thread.value_stack.at(index) = std::move(value);
}

namespace {

// The Sys80/Sys81 and user conversions share this loop; `special` may answer a slot's text itself.
template <typename Special>
std::expected<void, VmError> convert_listed(VmThread& thread, std::uint8_t group, std::uint16_t number, Special&& special) {
  for (const std::uint8_t p : in_place_positions(group, number)) {
    const auto slot = locate_top_position(thread, p);
    // A position that neither the stack nor the ring holds is passed over and is not an error.
    if (!slot) continue;
    VmValue value = clone_stack_slot(thread, slot->first, slot->second);
    // Only nullopt asks for the normal conversion. An empty string is an answer and is stored as
    // such.
    std::optional<std::string> text = special(p, value);
    // A failure ends the loop at once, and the slots converted before it keep their new text.
    if (!text) text = QM_TRY(value_to_text(thread, value, TextEncoding::ShiftJis));
    store_stack_slot(thread, slot->first, slot->second, VmValue::Str(*text));
  }
  return {};
}

}  // namespace

std::expected<void, VmError> convert_string_args(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  return convert_listed(thread, group, number, [](std::uint8_t, const VmValue&) { return std::optional<std::string>(); });
}

std::expected<void, VmError> convert_user_string_args(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  // Only this call has defaults for null arguments; the other user calls take the plain conversion
  // for every listed position.
  const bool input_dialog = group == 0xB0 && number == 0x84;
  return convert_listed(thread, group, number, [&](std::uint8_t p, const VmValue& value) -> std::optional<std::string> {
    // Applies to a zero Int or Ptr alone: top position 2 then gets a fixed text and top position 1
    // an empty one. A zero at another listed position still goes through the normal conversion.
    if (!input_dialog || !(value.is_int() || value.is_ptr()) || value.int_view() != 0) return std::nullopt;
    if (p == 2) return std::string("コメント入力");
    if (p == 1) return std::string();
    return std::nullopt;
  });
}

std::expected<void, VmError> convert_sound_string_args(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  const bool trace = std::getenv("TRACE_SOUND_ARGS") != nullptr;
  for (const std::uint8_t p : in_place_positions(group, number)) {
    const auto slot = locate_top_position(thread, p);
    if (!slot) continue;
    const VmValue value = clone_stack_slot(thread, slot->first, slot->second);
    // Traced before the conversion, so the log shows the value as the script pushed it.
    if (trace) trace_sound_arg(thread, group, number, p, value);
    std::string text = QM_TRY(value_to_text(thread, value, TextEncoding::ShiftJis));
    // These top positions may hold the address of a sound descriptor record instead of the address
    // of a name.
    const bool descriptor_position = group == 0xA0 && (((number == 0x11 || number == 0x21) && p == 2) ||
                                                       (number == 0x12 && (p == 3 || p == 4)));
    // The record is searched only when the conversion of a number gave a text beginning with "0x".
    // When no name is found, that text is what gets stored.
    if (descriptor_position && text.size() >= 2 && text.starts_with("0x") && (value.is_int() || value.is_ptr()))
      if (auto name = sound_descriptor_file_name(thread, value.int_view())) text = std::move(*name);
    store_stack_slot(thread, slot->first, slot->second, VmValue::Str(text));
  }
  return {};
}

std::expected<void, VmError> convert_graph_string_args(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  const bool text_bearing = is_text_bearing_graph_call(group, number);
  const TextEncoding encoding =
      text_bearing ? thread.game_text_encoding.value_or(TextEncoding::ShiftJis) : TextEncoding::ShiftJis;
  const bool trace = std::getenv("TRACE_RESOURCE_ARGS") != nullptr;
  for (const std::uint8_t p : in_place_positions(group, number)) {
    const auto slot = locate_top_position(thread, p);
    if (!slot) continue;
    const VmValue value = clone_stack_slot(thread, slot->first, slot->second);
    // Texts pushed as literals by a game in another encoding were decoded as Shift_JIS by the loader;
    // they are read again in the game's encoding.
    if (text_bearing && value.is_str() && encoding != TextEncoding::ShiftJis && !vm_strings_are_utf8(thread)) {
      // A successful second reading finishes the slot. Otherwise the value goes on through the
      // steps below like any other.
      if (auto reread = reread_literal_text(thread, value.as_str().view(), encoding)) {
        store_stack_slot(thread, slot->first, slot->second, VmValue::Str(*reread));
        continue;
      }
    }
    std::string text;
    bool done = false;
    // The trace overlay is asked for an Int only when memory holds a readable but empty string at
    // that address. Any other Int is left to the recovery step.
    if (value.is_int() && value.as_int() != 0) {
      auto c_string = read_c_string(thread, value.int_view());
      if (c_string && c_string->empty()) {
        if (auto overlay = read_trace_string(thread, value.int_view())) {
          store_stack_slot(thread, slot->first, slot->second, VmValue::Str(*overlay));
          continue;
        }
      }
    }
    if (value.is_ptr() && value.as_ptr() != 0) {
      const std::uint32_t address = value.as_ptr();
      if (auto overlay = read_trace_string(thread, address); overlay && script::is_displayable_text(*overlay)) {
        // Both sources may have a text for this address, and this decides which one counts. If
        // memory is preferred but cannot be read, the text becomes empty and the overlay is not
        // used after all.
        if (prefer_memory_text(thread, address, encoding)) {
          auto memory = read_vm_text(thread, address, encoding);
          text = memory ? *memory : std::string();
        } else {
          text = *overlay;
        }
        done = true;
      } else {
        text = trim_text(QM_TRY(value_to_text(thread, value, encoding)));
        // Below 0x06000000 in the code window the text is final even when it is not displayable.
        // This range ends earlier than the one collection uses, so an address such as 0x07000000
        // still needs displayable text to avoid recovery.
        done = (address >= 0x04000000u && address < 0x06000000u) || script::is_displayable_text(text);
      }
    }
    // Reached by nonzero Ints without an overlay text, zero values, values of other kinds and
    // pointers whose text was not displayable.
    if (!done) text = QM_TRY(recover_text_argument(thread, value, encoding));
    if (trace) trace_resource_arg(thread, group, number, p, value, text);
    // A nonzero Ptr takes any text that is not in "0x" form, trimmed, while other values need a
    // displayable one. An Int whose memory holds an empty string becomes an empty Str. If none of
    // this applies the slot keeps its number, and collection may still look at it.
    if (value.is_ptr() && value.as_ptr() != 0 && !text.starts_with("0x")) {
      store_stack_slot(thread, slot->first, slot->second, VmValue::Str(trim_text(std::move(text))));
    } else if (script::is_displayable_text(text)) {
      store_stack_slot(thread, slot->first, slot->second, VmValue::Str(text));
    } else if (value.is_int() && value.as_int() != 0) {
      auto c_string = read_c_string(thread, value.int_view());
      if (c_string && c_string->empty()) store_stack_slot(thread, slot->first, slot->second, VmValue::Str(std::string()));
    }
  }
  return {};
}

std::expected<void, VmError> rewrite_graph_args_variant8(VmThread& thread, std::uint8_t group, std::uint16_t number) {
  if (group != 0x90) return {};
  if (number == 0x41 || number == 0x43) {
    const std::size_t n = number == 0x41 ? 2 : 3;
    std::vector<VmValue> values(n);
    // Filled from the back, so values[0] is the argument pushed first, and pushing the vector
    // forwards restores the order.
    for (std::size_t i = n; i-- > 0;) values[i] = pop_value(thread);
    // Only the first argument changes, and only for these two Int values. The others go back
    // untouched.
    if (values[0].is_int() && values[0].as_int() == 0x7FFF) values[0] = VmValue::Int(0x7000);
    else if (values[0].is_int() && values[0].as_int() == 0x7FFE) values[0] = VmValue::Int(0x7001);
    for (VmValue& v : values) push_value(thread, std::move(v));
  } else if (number == 0x80) {
    // The height was pushed last, so it comes off first.
    const std::int32_t height = pop_int(thread);
    const std::int32_t width = pop_int(thread);
    // The sizes count in units of 32: 20 by 15 becomes 640 by 480, and the largest, 32 by 24,
    // becomes 1024 by 768. Both values are already off the stack when the error is returned.
    if (width < 1 || width > 32 || height < 1 || height > 24)
      return std::unexpected(VmError::text(fmt::format("無効なウィンドウ幅 [ {} , {} ] が指定されました", width, height)));
    push_value(thread, VmValue::Int(width * 32));
    push_value(thread, VmValue::Int(height * 32));
  } else if (number == 0x86) {
    const std::int32_t a = pop_int(thread);
    const std::int32_t b = pop_int(thread);
    const std::int32_t c = pop_int(thread);
    push_value(thread, VmValue::Int(c));
    push_value(thread, VmValue::Int(b));
    // -1 on top stands for the same value as the deepest of the three: pushed 100, 5, -1 becomes
    // 100, 5, 100.
    push_value(thread, VmValue::Int(a == -1 ? c : a));
  }
  return {};
}

void widen_text_layout_args(VmThread& thread) {
  // `a` is the last argument. Pushed 10, 20, 30, 40 becomes 10, 20, 0, 30, 0, 40, so the stack
  // ends up two values deeper.
  VmValue a = pop_value(thread);
  VmValue b = pop_value(thread);
  VmValue c = pop_value(thread);
  VmValue d = pop_value(thread);
  push_value(thread, std::move(d));
  push_value(thread, std::move(c));
  push_value(thread, VmValue::Int(0));
  push_value(thread, std::move(b));
  push_value(thread, VmValue::Int(0));
  push_value(thread, std::move(a));
}

std::expected<std::vector<std::array<std::int32_t, 4>>, VmError> read_quad_list_arg(const VmThread& thread,
                                                                                    std::span<const VmValue> args) {
  std::vector<std::array<std::int32_t, 4>> out;
  // Without a count argument the list is empty, which is not an error.
  if (args.size() < 2) return out;
  const std::int64_t raw_count = static_cast<std::int32_t>(args[1].int_view());
  // The count is taken as signed, so 0xFFFFFFFF is -1 and gives no records, while 300 is cut to
  // 256.
  const auto count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(raw_count, 0, 256));
  const std::uint32_t base = args.size() > 2 ? args[2].int_view() : 0;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::array<std::int32_t, 4> record{};
    for (std::uint32_t k = 0; k < 4; ++k) {
      // Records are 16 bytes apart and fields 4: field 3 of record 2 lies at base + 32 + 12 = base
      // + 44. One failed read drops the records gathered so far and returns the error.
      const std::uint32_t address = saturating_add(saturating_add(base, 16 * i), 4 * k);
      record[k] = static_cast<std::int32_t>(QM_TRY(read_vm_int(thread, address, 2)));
    }
    out.push_back(record);
  }
  return out;
}

namespace {

// Whether every one of `count` records at `items` (stride, sub-pointer offset, bytes per sub-entry) has
// 1..256 sub-entries behind a non-null pointer inside memory.
std::expected<bool, VmError> items_valid(const VmThread& thread, std::uint32_t items, std::uint32_t count,
                                         std::uint32_t stride, std::uint32_t sub_offset, std::uint32_t sub_bytes) {
  for (std::uint32_t i = 0; i < count; ++i) {
    // Both callers have checked that count * stride bytes fit from `items` on, so the record
    // starts stay inside memory.
    const std::uint32_t record = items + i * stride;
    // Only the low 16 bits are the number of sub-entries: 0x00030002 counts as 2.
    const std::uint32_t m = QM_TRY(read_vm_int(thread, record, 2)) & 0xFFFF;
    const VmValue sub = QM_TRY(load_vm_value(thread, record + sub_offset, 2));
    // A value that is neither Int nor Ptr counts as a null pointer and makes the record invalid.
    const std::uint32_t q = (sub.is_int() || sub.is_ptr()) ? sub.int_view() : 0;
    // The product is formed in 64 bits. At the upper limit of 256 entries it is 15360 bytes for
    // entries of 60 and 50176 for entries of 196.
    if (m < 1 || m > 256 || q == 0 || !fits_in_memory(thread, q, std::uint64_t{m} * sub_bytes)) return false;
  }
  return true;
}

}  // namespace

std::expected<std::pair<std::uint32_t, std::uint32_t>, VmError> validate_item_list_arg(const VmThread& thread,
                                                                                      std::uint32_t address,
                                                                                      bool wide_items) {
  constexpr std::pair<std::uint32_t, std::uint32_t> kBadList{1, 2};
  // The whole header must fit before its count and pointer are read.
  if (address == 0 || !fits_in_memory(thread, address, wide_items ? 40 : 32)) return kBadList;
  const std::uint32_t n = QM_TRY(read_vm_int(thread, address, 2));
  const VmValue pointer = QM_TRY(load_vm_value(thread, address + 4, 2));
  const std::uint32_t p = (pointer.is_int() || pointer.is_ptr()) ? pointer.int_view() : 0;
  // `n` is unsigned, so a negative count shows up as a huge one and fails the upper limit.
  if (n < 1 || n > 256 || p == 0) return kBadList;
  // Only the narrow form has a stride that must be worked out from the records themselves.
  const std::uint32_t stride = wide_items ? 64 : QM_TRY(item_record_stride(thread, address));
  const std::uint32_t sub_offset = wide_items ? 8 : 4;
  const std::uint32_t sub_bytes = wide_items ? 196 : 60;
  if (!fits_in_memory(thread, p, std::uint64_t{n} * stride)) return kBadList;
  // The list itself is sound at this point, so a failure here is reported as a bad item. A failing
  // memory read is neither of these answers and returns as a VmError.
  if (!QM_TRY(items_valid(thread, p, n, stride, sub_offset, sub_bytes))) return std::pair<std::uint32_t, std::uint32_t>{1, 3};
  return std::pair<std::uint32_t, std::uint32_t>{0, 0};
}

std::expected<std::uint32_t, VmError> item_record_stride(const VmThread& thread, std::uint32_t address) {
  // Variants up to 5 always use 52. For later ones the stride is found by trying which layout
  // makes all records valid.
  if (thread.engine_variant <= 5 || address == 0 || !fits_in_memory(thread, address, 32)) return 52;
  const std::int64_t raw = static_cast<std::int32_t>(QM_TRY(read_vm_int(thread, address, 2)));
  const auto count = static_cast<std::uint32_t>(std::clamp<std::int64_t>(raw, 0, 256));
  const VmValue pointer = QM_TRY(load_vm_value(thread, address + 4, 2));
  const std::uint32_t p = (pointer.is_int() || pointer.is_ptr()) ? pointer.int_view() : 0;
  // A lone record starts at `p` under either stride, so it cannot tell them apart. At least two
  // are needed.
  if (count < 2 || p == 0) return 52;
  // The second record is looked for at p + 52 and then at p + 48, and the wrong stride would take
  // other fields for its count and pointer. 52 comes first and wins when both layouts pass.
  for (const std::uint32_t stride : {52u, 48u}) {
    if (!fits_in_memory(thread, p, std::uint64_t{count} * stride)) continue;
    if (QM_TRY(items_valid(thread, p, count, stride, 4, 60))) return stride;
  }
  // When neither layout passes, the default goes back and the list validation then finds the fault
  // with that stride.
  return 52;
}

}  // namespace quillmere::vm
