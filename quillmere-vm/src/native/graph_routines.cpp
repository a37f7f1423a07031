// Two routines of the graph arm that work on the stack like the built-ins: the character cells of the
// first engines' text-measure call, and the icon-input event filter of later engines.

#include <string_view>

#include "platform/error.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/measure_text.hpp"

namespace quillmere::vm {

namespace {

constexpr std::uint32_t kCellRecord = 12;

bool half_width_unit(std::uint16_t unit) { return unit < 128 || (unit >= 0xFF61 && unit <= 0xFF9F); }

// The text as UTF-16 units (ill-formed sequences as U+FFFD).
std::vector<std::uint16_t> utf16_units(std::span<const std::uint8_t> bytes) {
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::vector<std::uint16_t> units;
  units.reserve(bytes.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    pos += c.length;
    if (c.code_point >= 0x10000) {
      const char32_t v = c.code_point - 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<std::uint16_t>(c.code_point));
    }
  }
  return units;
}

bool all_zero(const std::array<std::int32_t, 3>& event) { return event[0] == 0 && event[1] == 0 && event[2] == 0; }

}  // namespace

GraphAnswer measure_character_cells(VmThread& thread, RuntimeHost& runtime) {
  (void)pop_value(thread);
  const std::int32_t width = pop_int(thread);
  const std::int32_t height = pop_int(thread);
  const std::int32_t slot = pop_int(thread);
  const std::vector<std::uint8_t> text = QM_TRY(pop_text_arg(thread));
  const auto count_out = static_cast<std::uint32_t>(pop_int(thread));
  const auto records = static_cast<std::uint32_t>(pop_int(thread));
  if (!runtime.font_slot_face(slot)) return VmValue::Int(static_cast<std::int32_t>(kMeasureNoFont));
  if (height < 4 || height > 200) return VmValue::Int(static_cast<std::int32_t>(kMeasureBadSize));
  if (width < 25 || width > 200) return VmValue::Int(static_cast<std::int32_t>(kMeasureBadScale));
  const std::vector<std::uint16_t> units = utf16_units(text);
  const auto product = static_cast<std::uint16_t>(height * width);
  const std::int32_t half = product / 200;
  const std::int32_t full = product / 100;
  if (records != 0) {
    std::vector<std::int32_t> words;
    words.reserve(units.size() * 3);
    for (const std::uint16_t unit : units) words.insert(words.end(), {0, half_width_unit(unit) ? half : full, 0});
    QM_TRY(view_vm_bytes(thread, records, std::uint64_t{units.size()} * kCellRecord));
    QM_TRY(write_vm_dwords(thread, records, words));
  }
  if (count_out != 0) QM_TRY(write_vm_int(thread, count_out, 2, static_cast<std::uint32_t>(units.size())));
  return VmValue::Int(0);
}

std::array<std::int32_t, 3> filter_icon_input_state(std::uint8_t engine_variant, RuntimeHost& runtime,
                                                    std::int32_t processor) {
  std::array<std::int32_t, 3> event = runtime.poll_icon_input_state(processor);
  const bool later_engine = engine_variant == 4 || engine_variant >= 6;
  if (!later_engine) return event;
  // Later engines number their events one lower and never report presses (1) or releases (5); the
  // loop ends at the first event they report, or when the queue is empty.
  while (!all_zero(event)) {
    switch (static_cast<std::uint32_t>(event[0])) {
      case 0x10000002u: case 0x10000003u: case 0x10000004u: event[0] -= 1; return event;
      case 0x10000001u: case 0x10000005u: event = runtime.poll_icon_input_state(processor); break;
      default: return event;
    }
  }
  return event;
}

}  // namespace quillmere::vm
