#pragma once
// The six modal dialogs of the user group (UserB0 0x84 input, 0x85 and 0x87 two fields, 0x86 segments,
// 0x8C a list, 0x8F a date form). A call becomes a request for the host and a plan of where the answer
// goes. In a hosted session the host takes the request and the thread waits with the plan in its
// host-wait record until `complete_dialog_answer` stores the answer; without a host the runtime's local
// answer is used at once (no answer: the call yields 0 and writes nothing).
//
// Answers come from outside the engine, so nothing in them is trusted: only the plan's addresses are
// written, every text is cut to the plan's limit on a character boundary in the VM's string encoding,
// and an answer of another kind than the plan's is a refusal (0, nothing written). Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// The text limit of a signed length argument: |m| for 1 <= |m| < cap, else cap (0 and the most negative
// value included). The dialogs use caps 255 (text fields) and 32 (segments).
[[nodiscard]] std::uint64_t dialog_length_limit(std::int32_t m, std::uint64_t cap);

// Whether (group, number) is one of the six dialog calls.
[[nodiscard]] bool is_user_dialog_call(std::uint8_t group, std::uint16_t number);

// Pops the dialog call's arguments and builds its request and plan.
[[nodiscard]] std::expected<std::pair<UserDialogRequest, DialogOutputPlan>, std::string> prepare_user_dialog(
    VmThread& thread, std::uint16_t number);

// One text output: at most `limit` bytes of whole characters in the VM's string encoding, and a NUL.
// Address 0 fails with "null writable Shift-JIS string pointer".
[[nodiscard]] std::expected<HostMemoryWrite, std::string> encode_dialog_text(const VmThread& thread,
                                                                           std::uint32_t address,
                                                                           std::string_view text,
                                                                           std::uint64_t limit);

// The writes of an answer under a plan; writes nothing. Accepted is false, with no writes, for no answer
// or an answer of another kind than the plan's. The first text that cannot be encoded fails the build.
struct DialogWrites {
  bool accepted = false;
  std::vector<HostMemoryWrite> writes;
};
[[nodiscard]] std::expected<DialogWrites, std::string> build_dialog_writes(const VmThread& thread,
                                                                          const DialogOutputPlan& plan,
                                                                          UserDialogAnswer answer);

// Applies writes in order, growing memory as needed; a failure leaves the earlier writes in place.
[[nodiscard]] std::expected<void, VmError> write_dialog_outputs(VmThread& thread, std::vector<HostMemoryWrite> writes);

// Serves dialog call `number` of the user arm: the result to push, or nothing when the host took the
// request (the thread now waits for it).
[[nodiscard]] std::expected<std::optional<VmValue>, VmError> serve_user_dialog(VmThread& thread, RuntimeHost& runtime,
                                                                              std::uint16_t number);

// The host answered dialog request `id`: finds the waiting thread under `root`, builds the writes from
// its plan and stores them with the value 1 (accepted) or 0 for publication at the thread's next pass.
// On failure nothing is stored and the thread keeps waiting.
[[nodiscard]] std::expected<void, std::string> complete_dialog_answer(VmThread& root, std::uint64_t id,
                                                                     UserDialogAnswer answer);

}  // namespace quillmere::vm
