#include "quillmere-vm/src/interpreter/in_place_run.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <span>

#include "quillmere-vm/src/interpreter/fast_path.hpp"
#include "quillmere-vm/src/native/native_opcodes.hpp"

namespace quillmere::vm {

namespace {

// The handler of each entry form: those of the forms in the order of kInPlaceBytes after the one for
// instructions with no in-place form, the fused pairs' from kFusedPushLoad on, those of a push and each
// binary opcode, the push of a code text's, then the relocation's;
// every other form has none.
std::array<const void*, 256> handlers_by_form(std::span<const void* const> forms, std::span<const void* const> fused,
                                              std::span<const std::uint8_t> binary_codes,
                                              std::span<const void* const> binaries, const void* code_text,
                                              const void* system_call, const void* relocate) {
  std::array<const void*, 256> by_form{};
  by_form.fill(forms[0]);
  std::ranges::copy(forms, by_form.begin());
  std::ranges::copy(fused, by_form.begin() + kFusedPushLoad);
  for (std::size_t i = 0; i < binary_codes.size(); ++i) by_form[kFusedPushBinary + binary_codes[i] - 0x20] = binaries[i];
  by_form[kPushCodeText] = code_text;
  by_form[kSystemCall] = system_call;
  by_form[InPlaceCode::kRelocate] = relocate;
  return by_form;
}

// Whether the pass has to look at the thread after a system call ran in the stretch: the call left a
// stop condition (work to charge, a host wait, a procedure, a request byte, a yield request, a halt),
// or changed what the stretch holds of the thread beyond its stack and memory (the ring mirror, the
// current program).
bool stop_after_call(const VmThread& thread, RuntimeHost& runtime, const InPlaceCode& code, std::size_t slot) {
  if ((thread.work_bytes != 0) | (thread.host_wait != -2) | (thread.request_byte != 255) | (thread.halted != 0))
    return true;
  if (thread.procedure.present()) return true;
  // A yield request stays for the pass to take.
  if (runtime.take_vm_yield_request()) {
    runtime.request_vm_yield();
    return true;
  }
  return !ring_has_all_slots(thread) || thread.current_program != slot || slot >= thread.programs.size() ||
         thread.programs[slot] != code.program();
}

// The entry of `next`, the instruction that `entry`'s branch goes to, kept in `entry` the first time.
[[nodiscard, gnu::always_inline]] inline InPlaceEntry* branch_entry(InPlaceCode& code, InPlaceEntry* entry,
                                                                    std::size_t next) {
  if (entry->target == nullptr) [[unlikely]] entry->target = code.entry(next);
  return entry->target;
}

enum class CallRun : std::uint8_t { Declined, Ran, Failed };

// The system call of `entry` straight to its built-in (see run_direct_system_call); its failure, if
// any, into `failure`. Its own function, so that the loop keeps no value that needs destroying.
[[gnu::noinline]] CallRun run_system_call(VmThread& thread, RuntimeHost& runtime, const InPlaceEntry& entry,
                                          std::size_t slot, bool strict, std::optional<VmError>& failure) {
  auto ran = run_direct_system_call(thread, runtime, static_cast<std::uint8_t>(entry.op0), entry.byte1, slot, strict);
  if (!ran) [[unlikely]] {
    failure = std::move(ran.error());
    return CallRun::Failed;
  }
  return *ran ? CallRun::Ran : CallRun::Declined;
}

}  // namespace

// Flattened: the forms and the stack's small operations are inlined into their handlers. This file is
// built without cross-jumping (see CMakeLists.txt), which would merge the handlers' identical endings
// back into one shared jump.
[[gnu::flatten, gnu::hot]] InPlaceStretch run_in_place(VmThread& thread, InPlaceCode& code, std::size_t index,
                                                       std::uint64_t first_steps, std::uint64_t first_limit,
                                                       RuntimeHost& runtime, std::size_t slot, bool strict,
                                                       std::optional<VmError>& failure) {
  using End = InPlaceStretch::End;
  const std::size_t count = code.size();
  InHand hand(thread);
  // Steps are counted as the ring's count, which numbers each instruction's entry in the ring: one
  // register for both, and the ring reached through the thread, with none of its own.
  InstructionRing& ring = thread.instruction_ring;
  const std::uint64_t ring_before = ring.count();
  std::uint64_t steps = ring_before;
  const std::uint64_t step_limit = ring_before + (first_limit - first_steps);
  InPlaceStretch out{index, index, steps, End::Ran};
  // Every byte with an in-place form, in the order of kInPlaceBytes (checked below).
#define QM_IN_PLACE_BYTES(X)                                                                         \
  X(0x00) X(0x01) X(0x02) X(0x04) X(0x08) X(0x0F) X(0x10) X(0x13) X(0x19) X(0x20) X(0x21) X(0x22) X(0x23) \
  X(0x24) X(0x25) X(0x26) X(0x27) X(0x29) X(0x2A) X(0x2B) X(0x2C) X(0x2D) X(0x2E) X(0x2F) X(0x30) X(0x31) \
  X(0x32) X(0x33) X(0x34) X(0x35) X(0x36) X(0x37) X(0x38) X(0x39) X(0x3B) X(0x3C) X(0x3E) X(0x3F) X(0x6B) \
  X(0x73)
#define QM_BYTE(byte) byte,
  static constexpr std::uint8_t kHandlerBytes[] = {QM_IN_PLACE_BYTES(QM_BYTE)};
#undef QM_BYTE
  static_assert(std::ranges::equal(kHandlerBytes, kInPlaceBytes));
  static_assert(std::size(kInPlaceBytes) < InPlaceCode::kRelocate);
  // The handlers in that order, after the one for instructions with no in-place form.
#define QM_HANDLER_ADDRESS(byte) &&form_##byte,
  static const void* const kFormHandlers[] = {&&no_form, QM_IN_PLACE_BYTES(QM_HANDLER_ADDRESS)};
#undef QM_HANDLER_ADDRESS
  // The same by entry form, made once.
  static constexpr std::uint8_t kFusedForms[] = {kFusedPushLoad, kFusedPushCompareJump, kFusedPushCompareJumpImmediate};
  static_assert(kFusedForms[2] - kFusedForms[0] == 2 && kFusedForms[0] > std::size(kInPlaceBytes));
  static_assert(kPushCodeText > kFusedForms[2] && kSystemCall > kPushCodeText && kSystemCall < kFusedPushBinary);
  static_assert(kFusedPushBinary + 0x39 - 0x20 < InPlaceCode::kRelocate);
  static const void* const kFusedHandlers[] = {&&fused_load, &&fused_compare_jump, &&fused_compare_jump_immediate};
  // The binary opcodes a push fuses with (in_place_code.cpp's fusable_binary).
#define QM_FUSED_BINARY_CODES(X)                                                                     \
  X(0x20) X(0x21) X(0x22) X(0x23) X(0x24) X(0x25) X(0x26) X(0x27) X(0x29) X(0x2A) X(0x2B) X(0x30) X(0x31) \
  X(0x32) X(0x33) X(0x34) X(0x35) X(0x38) X(0x39)
#define QM_BYTE(code) code,
  static constexpr std::uint8_t kFusedBinaryCodes[] = {QM_FUSED_BINARY_CODES(QM_BYTE)};
#undef QM_BYTE
#define QM_HANDLER_ADDRESS(code) &&fused_binary_##code,
  static const void* const kFusedBinaryHandlers[] = {QM_FUSED_BINARY_CODES(QM_HANDLER_ADDRESS)};
#undef QM_HANDLER_ADDRESS
  static const std::array<const void*, 256> kHandlers = handlers_by_form(
      kFormHandlers, kFusedHandlers, kFusedBinaryCodes, kFusedBinaryHandlers, &&push_code_text, &&system_call,
      &&relocate);
  InPlaceEntry* entry = code.entry(index);
  // A jmp_rel to a known instruction right after a form that does not branch runs in that form's
  // handler, as its own handler would run it: loops end with one, which would otherwise cost a
  // dispatch of its own. `at` is its index, `entry` its entry.
  constexpr std::uint8_t kJumpForm = kInPlaceForm[0x13];
#define QM_FOLLOW_JUMP(at)                                                                           \
  if (entry->form == kJumpForm && entry->op0 != kNoTarget) {                                         \
    ring.put(steps, static_cast<std::uint32_t>(at));                                                 \
    ++steps;                                                                                         \
    const std::size_t target = entry->op0;                                                          \
    if (steps >= step_limit) [[unlikely]] {                                                          \
      out = {target, (at), steps, End::Ran};                                                         \
      goto done;                                                                                     \
    }                                                                                                \
    entry = branch_entry(code, entry, target);                                                       \
    index = target;                                                                                  \
    goto* kHandlers[entry->form];                                                                    \
  }
  // One handler: the instruction counted and in the ring, the form of its byte, then on to the next
  // instruction's handler unless the form was declined or the budget is used. The entry after the
  // current one is the next instruction's unless the form branched; past a block's end or the
  // program's, it sends the loop to `relocate`.
#define QM_HANDLER(byte)                                                                             \
  form_##byte : {                                                                                    \
    ring.put(steps, static_cast<std::uint32_t>(index));                                              \
    ++steps;                                                                                         \
    const std::size_t next = execute_form<byte>(thread, hand, *entry, index);                        \
    if (next == kNotInPlace) [[unlikely]] goto not_in_place;                                         \
    if (steps >= step_limit) [[unlikely]] {                                                          \
      out = {next, index, steps, End::Ran};                                                             \
      goto done;                                                                                     \
    }                                                                                                \
    if constexpr (branch_operand(byte) >= 0) entry = next == index + 1 ? entry + 1 : branch_entry(code, entry, next); \
    else {                                                                                           \
      ++entry;                                                                                       \
      QM_FOLLOW_JUMP(next)                                                                           \
    }                                                                                                \
    index = next;                                                                                    \
    goto* kHandlers[entry->form];                                                                    \
  }
  goto* kHandlers[entry->form];
  QM_IN_PLACE_BYTES(QM_HANDLER)
#undef QM_HANDLER
#undef QM_IN_PLACE_BYTES
  // The fused pairs: the push of the immediate in op0 and the instruction after it, both counted and in
  // the ring, the pushed value only in the ring mirror (the second pops it at once). A pair that cannot
  // run whole (`whole` false, a budget that ends between the two, a push that would wrap) runs as its
  // push alone, whose handler then goes on to the second instruction's own entry.
#define QM_FUSED_PAIR(whole)                                                                         \
  if (!(whole) || steps + 2 > step_limit || !hand.stack.can_push()) [[unlikely]] goto form_0x02;      \
  ring.put(steps, static_cast<std::uint32_t>(index));                                                \
  ring.put(steps + 1, static_cast<std::uint32_t>(index + 1));                                        \
  steps += 2;
  // On to instruction `next`, as a handler's ending does.
#define QM_FUSED_NEXT(next)                                                                          \
  if (steps >= step_limit) [[unlikely]] {                                                            \
    out = {(next), index + 1, steps, End::Ran};                                                         \
    goto done;                                                                                       \
  }                                                                                                  \
  entry = (next) == index + 2 ? entry + 2 : branch_entry(code, entry, next);                         \
  index = (next);                                                                                    \
  goto* kHandlers[entry->form];
  // On to instruction index + 2, or on through the jmp_rel there.
#define QM_FUSED_NEXT_FOLLOWING(next)                                                                \
  if (steps >= step_limit) [[unlikely]] {                                                            \
    out = {(next), index + 1, steps, End::Ran};                                                      \
    goto done;                                                                                       \
  }                                                                                                  \
  entry += 2;                                                                                        \
  QM_FOLLOW_JUMP(next)                                                                               \
  index = (next);                                                                                    \
  goto* kHandlers[entry->form];
  // push K, then binary opcode `code` on the value below and K
#define QM_FUSED_BINARY(code)                                                                        \
  fused_binary_##code : {                                                                            \
    const std::int32_t* top = hand.stack.peek_int(0);                                                \
    QM_FUSED_PAIR(top != nullptr)                                                                    \
    const auto k = static_cast<std::int32_t>(entry->op0);                                            \
    const std::int32_t r = fast_path_detail::int_binary(code, *top, k);                              \
    hand.stack.push_and_pop_int(k);                                                                  \
    hand.stack.replace_top_with_int(1, r);                                                           \
    QM_FUSED_NEXT_FOLLOWING(index + 2)                                                               \
  }
  QM_FUSED_BINARY_CODES(QM_FUSED_BINARY)
#undef QM_FUSED_BINARY
#undef QM_FUSED_BINARY_CODES
fused_load: {  // push K, then load through it
  std::int32_t value = 0;
  QM_FUSED_PAIR(fast_path_detail::load_in_hand(thread, hand, entry->op0, entry->byte1, value))
  hand.stack.push_int(value);  // the load's value takes K's place, in the mirror too
  QM_FUSED_NEXT_FOLLOWING(index + 2)
}
fused_compare_jump: {  // push K, then cmp_jmp of the value below against K
  const std::int32_t* top = hand.stack.peek_int(0);
  const auto k = static_cast<std::int32_t>(entry->op0);
  const bool taken = top != nullptr && fast_path_detail::branch_taken(*entry, *top, k);
  const std::size_t next = taken ? entry->op1 : index + 2;
  QM_FUSED_PAIR(top != nullptr && next != kNoTarget)
  hand.stack.push_and_pop_int(k);
  hand.stack.drop(1, 1);
  QM_FUSED_NEXT(next)
}
fused_compare_jump_immediate: {  // push K, then cmp_jmp_imm of K: the branch was decided when the entry was made
  const std::size_t next = entry->op1;
  QM_FUSED_PAIR(next != kNoTarget)
  hand.stack.push_and_pop_int(static_cast<std::int32_t>(entry->op0));
  QM_FUSED_NEXT(next)
}
#undef QM_FUSED_NEXT_FOLLOWING
#undef QM_FUSED_NEXT
#undef QM_FUSED_PAIR
#undef QM_FOLLOW_JUMP
push_code_text: {  // push_string of a text in the program's code: its code-space address
  ring.put(steps, static_cast<std::uint32_t>(index));
  ++steps;
  const std::size_t slot = thread.current_program;
  const std::uint32_t base = slot < thread.program_bases.size() ? thread.program_bases[slot] : 0;
  fast_path_detail::push_in_hand(thread, hand, VmValue::Ptr(kCodeAddressTag | (entry->op0 + base)));
  if (steps >= step_limit) [[unlikely]] {
    out = {index + 1, index, steps, End::Ran};
    goto done;
  }
  ++entry;
  ++index;
  goto* kHandlers[entry->form];
}
system_call: {  // a system call, straight to its built-in when its road allows
  ring.put(steps, static_cast<std::uint32_t>(index));
  ++steps;
  // The call works on the thread as the general dispatch leaves it: the stack and the ring put back,
  // the instruction's index in place.
  hand.stack.put_back(thread);
  ring.set_count(steps);
  thread.instruction_index = index;
  const CallRun run = run_system_call(thread, runtime, *entry, slot, strict, failure);
  // The call may have grown the stack's or memory's storage, or changed what may be read in place.
  hand = InHand(thread);
  if (run == CallRun::Failed) [[unlikely]] {
    out = {index, index, steps, End::Failed};
    goto done;
  }
  if (run == CallRun::Declined) goto not_in_place;
  thread.instruction_index = index + 1;
  if (steps >= step_limit || stop_after_call(thread, runtime, code, slot)) [[unlikely]] {
    out = {index + 1, index, steps, End::Dispatched};
    goto done;
  }
  ++entry;
  ++index;
  goto* kHandlers[entry->form];
}
relocate:
  // Reached by moving on from instruction index - 1.
  if (index >= count) {
    out = {index, index - 1, steps, End::Ran};
    goto done;
  }
  entry = code.entry(index);
  goto* kHandlers[entry->form];
no_form:
  ring.put(steps, static_cast<std::uint32_t>(index));
  ++steps;
not_in_place:
  out = {index, index, steps, End::Declined};
done:
  ring.set_count(steps);
  out.steps = first_steps + (out.steps - ring_before);
  hand.stack.put_back(thread);
  return out;
}

}  // namespace quillmere::vm
