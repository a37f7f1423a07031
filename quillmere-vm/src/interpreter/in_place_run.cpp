#include "quillmere-vm/src/interpreter/in_place_run.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "quillmere-vm/src/interpreter/fast_path.hpp"

namespace quillmere::vm {

namespace {

// The handler of each opcode byte, from the handlers in the order of kInPlaceBytes after the one for
// instructions with no in-place form.
std::array<const void*, 256> handlers_by_byte(std::span<const void* const> handlers) {
  std::array<const void*, 256> by_byte{};
  for (std::size_t b = 0; b < by_byte.size(); ++b) by_byte[b] = handlers[kInPlaceForm[b]];
  return by_byte;
}

}  // namespace

// Flattened: the forms and the stack's small operations are inlined into their handlers. This file is
// built without cross-jumping (see CMakeLists.txt), which would merge the handlers' identical endings
// back into one shared jump.
[[gnu::flatten, gnu::hot]] InPlaceStretch run_in_place(VmThread& thread, const script::TpInstructionStore::Reader& code,
                                                       std::size_t index, std::uint64_t steps, std::uint64_t step_limit) {
  const script::TpInstructionStore::Reader reader = code;
  const std::size_t count = reader.size();
  InHand hand(thread);
  InstructionRing::Appender ring = thread.instruction_ring.appender(steps);
  InPlaceStretch out{index, index, steps, false};
  // Every byte with an in-place form, in the order of kInPlaceBytes (checked below).
#define QM_IN_PLACE_BYTES(X)                                                                         \
  X(0x00) X(0x01) X(0x02) X(0x04) X(0x08) X(0x0F) X(0x10) X(0x13) X(0x19) X(0x20) X(0x21) X(0x22) X(0x23) \
  X(0x24) X(0x25) X(0x26) X(0x27) X(0x29) X(0x2A) X(0x2B) X(0x2C) X(0x2D) X(0x2E) X(0x2F) X(0x30) X(0x31) \
  X(0x32) X(0x33) X(0x34) X(0x35) X(0x36) X(0x37) X(0x38) X(0x39) X(0x3B) X(0x3C) X(0x3E) X(0x3F) X(0x73)
#define QM_BYTE(byte) byte,
  static constexpr std::uint8_t kHandlerBytes[] = {QM_IN_PLACE_BYTES(QM_BYTE)};
#undef QM_BYTE
  static_assert(std::ranges::equal(kHandlerBytes, kInPlaceBytes));
  // The handlers in that order, after the one for instructions with no in-place form.
#define QM_HANDLER_ADDRESS(byte) &&form_##byte,
  static const void* const kHandlers[] = {&&not_in_place, QM_IN_PLACE_BYTES(QM_HANDLER_ADDRESS)};
#undef QM_HANDLER_ADDRESS
  // The same by opcode byte, made once.
  static const std::array<const void*, 256> kHandlerOf = handlers_by_byte(kHandlers);
  // The handler of instruction `index`, counted and in the ring.
  const auto handler_of = [&](std::size_t at) -> const void* {
    ring.push_index(steps, static_cast<std::uint32_t>(at));
    ++steps;
    const script::TpCodeRecord record = reader.record(at);
    return record.named_by_its_bytes() ? kHandlerOf[record.code()] : kHandlers[0];
  };
  // One handler: the form of its byte, then on to the next instruction's handler unless the form was
  // declined, the budget is used or the program ends.
#define QM_HANDLER(byte)                                                                   \
  form_##byte : {                                                                          \
    const std::size_t next = execute_form<byte>(thread, hand, reader.record(index), index); \
    if (next == kNotInPlace) [[unlikely]] goto not_in_place;                               \
    if (steps >= step_limit || next >= count) [[unlikely]] {                               \
      out = {next, index, steps, false};                                                   \
      goto done;                                                                           \
    }                                                                                      \
    index = next;                                                                          \
    goto* handler_of(index);                                                               \
  }
  goto* handler_of(index);
  QM_IN_PLACE_BYTES(QM_HANDLER)
#undef QM_HANDLER
#undef QM_IN_PLACE_BYTES
not_in_place:
  out = {index, index, steps, true};
done:
  thread.instruction_ring.finish(ring, steps);
  hand.stack.put_back(thread);
  return out;
}

}  // namespace quillmere::vm
