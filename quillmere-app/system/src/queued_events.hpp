#pragma once
// Small integer events scripts exchange: the runtime's first-in first-out queue of three-word events
// (source, event code, parameter), and the message queues of registered objects (the icon-input
// processors of the graph calls), with the last object event the input routing reads. Also the
// input-gate trace the interpreter posts to the host.
//
// Both queues are bounded (kQueuedEventLimit events, kObjectMessageLimit messages per object): a post
// beyond is dropped, with one WARN per runtime. Engine thread only.

#include <cstdint>
#include <optional>
#include <span>

#include "quillmere-app/state/src/system_state.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::app {

struct RuntimeState;

[[nodiscard]] std::optional<QueuedEventWords> host_poll_queued_event(RuntimeState& runtime);
// Appends (0, code, parameter).
void host_post_queued_event(RuntimeState& runtime, std::int32_t code, std::int32_t parameter);
// Appends an event of any source (the close policy's (2, 0, 0)); false when the queue was full.
bool push_queued_event(RuntimeState& runtime, QueuedEventWords event);

[[nodiscard]] std::optional<std::uint32_t> host_registered_object_state(const RuntimeState& runtime,
                                                                        std::int32_t object_id);
bool host_set_registered_object_state(RuntimeState& runtime, std::int32_t object_id, std::int32_t state);
// Queues the words on the object (dropped when it does not exist) and updates the last object event.
void host_queue_registered_object_message(RuntimeState& runtime, std::int32_t object_id, std::int32_t count,
                                          std::span<const vm::VmValue> words);
// The integer words already converted (the interpreter's form).
void host_queue_registered_object_message(RuntimeState& runtime, std::int32_t object_id, std::int32_t count,
                                          std::span<const std::uint32_t> words);

struct InputGateTrace {
  std::int32_t pc = 0, frame = 0, event = 0, payload = 0, parameter = 0, group = 0, item = 0, running = 0, gate = 0;
};
// A kind-1 host event of value 1002 while the session is hosted and the input-route trace is on, at
// most kInputGateTraceLimit per runtime.
void post_input_gate_trace(RuntimeState& runtime, const InputGateTrace& trace);

}  // namespace quillmere::app
