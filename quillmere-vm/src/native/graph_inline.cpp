// The table of graph calls the interpreter serves itself, and their dispatch to the families.

#include <array>
#include <initializer_list>

#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"

namespace quillmere::vm {

namespace {

// 256 bits per graph group.
using CallSet = std::array<std::uint64_t, 4>;

// Each number picks a word by its upper two bits and a bit by its lower six: 0xC6 is 198, so it
// sets bit 6 of word 3. Being constexpr, it builds the tables below at compile time.
constexpr CallSet call_set(std::initializer_list<std::uint8_t> numbers) {
  CallSet set{};
  for (const std::uint8_t n : numbers) set[n >> 6] |= std::uint64_t{1} << (n & 63);
  return set;
}

// The range test must come first: call numbers have 16 bits, and 0x100 would index a fifth word
// that the array does not have.
constexpr bool contains(const CallSet& set, std::uint16_t number) {
  return number < 256 && ((set[number >> 6] >> (number & 63)) & 1) != 0;
}

// These sets decide what the interpreter serves itself, and the switch of each family must have a
// matching case. The last case of a family is its default, so a number listed only here would run
// the wrong handler.
constexpr CallSet kBitmapCalls90 = call_set({0x14, 0x15, 0x16, 0x44, 0x78, 0x98, 0xC6, 0xCE});
constexpr CallSet kBitmapCalls91 = call_set({0x03, 0x04});
constexpr CallSet kBitmapCalls92 = call_set({0x12, 0x16, 0x17});
constexpr CallSet kSelectionCalls90 = call_set(
    {0xA0, 0xA1, 0xA2, 0xA3, 0xA7, 0xB0, 0xB1, 0xB4, 0xB5, 0xB6, 0xB7, 0xBA, 0xBC, 0xBD, 0xBE, 0xBF});
constexpr CallSet kSelectionCalls91 = call_set({0xBA, 0xBF});
constexpr CallSet kObjectCalls90 = call_set({0x89, 0xCC, 0xF4, 0xF7});
constexpr CallSet kObjectCalls91 =
    call_set({0x38, 0x3D, 0x3E, 0x73, 0x78, 0x79, 0x7A, 0x7B, 0x7E, 0x95, 0x9B, 0x9E, 0x9F, 0xF1, 0xF7});
constexpr CallSet kObjectCalls92 = call_set({0x0E, 0x94, 0x9B, 0x9E, 0xF1, 0xF5});

// None doubles as the answer that a call is not inline.
enum class Family : std::uint8_t { None, Bitmap, Selection, Object, LegacySwitch, CharacterCells };

Family family_of(std::uint8_t variant, std::uint8_t group, std::uint16_t number) {
  // Two calls are inline only under variants 1 and 2; the other entries do not depend on the
  // variant.
  const bool legacy = variant == 1 || variant == 2;
  switch (group) {
    case 0x90:
      if (contains(kBitmapCalls90, number)) return Family::Bitmap;
      if (contains(kSelectionCalls90, number)) return Family::Selection;
      if (contains(kObjectCalls90, number)) return Family::Object;
      return Family::None;
    case 0x91:
      if (contains(kBitmapCalls91, number)) return Family::Bitmap;
      if (contains(kSelectionCalls91, number)) return Family::Selection;
      if (contains(kObjectCalls91, number)) return Family::Object;
      if (legacy && number == 0x09) return Family::LegacySwitch;
      return Family::None;
    case 0x92:
      if (contains(kBitmapCalls92, number)) return Family::Bitmap;
      if (contains(kObjectCalls92, number)) return Family::Object;
      if (legacy && number == 0x99) return Family::CharacterCells;
      return Family::None;
    default: return Family::None;
  }
}

// Graph91 0x09 of the first engines: a two-valued switch of the shared system state.
VmValue set_legacy_switch(VmThread& thread) {
  const std::int32_t value = pop_int(thread);
  // Any other value answers 0 and leaves the shared state unchanged.
  if (value != 0 && value != 1) return VmValue::Int(0);
  // The temporary from lock() lives to the end of the statement, so the store happens while it is
  // held.
  thread.system81->lock()->graph_switch = static_cast<std::uint8_t>(value);
  return VmValue::Int(1);
}

}  // namespace

// Asks the same function as the dispatch below, so the two agree as long as the caller passes the
// thread's own variant.
bool is_inline_graph_call(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  return family_of(engine_variant, group, number) != Family::None;
}

GraphAnswer serve_inline_graph_call(const GraphCall& call) {
  switch (family_of(call.thread.engine_variant, call.group, call.number)) {
    case Family::Bitmap: return serve_bitmap_call(call);
    case Family::Selection: return serve_selection_call(call);
    case Family::Object: return serve_object_call(call);
    case Family::LegacySwitch: return set_legacy_switch(call.thread);
    case Family::CharacterCells: return measure_character_cells(call.thread, call.runtime);
    case Family::None: break;
  }
  // Reached when a call is passed in without being inline; nothing has been popped by then.
  return std::unexpected(VmError::unknown_dispatch(call.group, call.number));
}

}  // namespace quillmere::vm
