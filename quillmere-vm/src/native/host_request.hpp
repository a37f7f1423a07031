#pragma once
// The host-request bridge: in a hosted session some calls cannot be answered inside the engine (a
// message box, a confirmation, a call the host application wants to see). The bridge turns such a call
// into a request for the host layer, marks the thread as waiting for the host, checks the host's answer
// against what the thread expects when it arrives, and publishes it into the thread's memory and value
// stack at the start of the thread's next pass. A thread waits for at most one request at a time.
// Engine thread only: the host's answer reaches the VM through an engine command.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

enum class HostForward : std::uint8_t { Declined, Accepted };

// Offers `request` to the host layer and, when it is accepted, makes the thread wait for it with
// `expected_outputs` values to come. Outside a hosted session the request is dropped (declined). A
// failure is the host layer's text, or "invalid or overlapping host request".
[[nodiscard]] std::expected<HostForward, std::string> forward_host_request(VmThread& thread, RuntimeHost& runtime,
                                                                           HostRequest request,
                                                                           std::uint64_t expected_outputs);

// Offers the native call (number, group) with its arguments, as they lie on the stack, to the host.
// True when the host took it: the arguments are then popped and the thread waits. False when it is not
// a host call; the stack is then untouched.
[[nodiscard]] std::expected<bool, VmError> try_host_request_native(VmThread& thread, RuntimeHost& runtime,
                                                                   std::uint16_t number, std::uint8_t group);

// The host answered request `id`: finds the waiting thread among `root` and its task lists, checks the
// answer (value count, memory writes that translate) and stores it for publication. On failure nothing
// is stored and the thread keeps waiting.
[[nodiscard]] std::expected<void, std::string> complete_host_request(VmThread& root, std::uint64_t id,
                                                                     HostResponse response);

// Applies a stored answer: the memory writes, then the values pushed in order. A write whose range does
// not resolve fails before anything is written (the answer is dropped).
[[nodiscard]] std::expected<void, VmError> publish_host_response(VmThread& thread);

// The ids waited for by the thread and, depth first, by every thread of its task lists.
[[nodiscard]] std::vector<std::uint64_t> pending_host_request_ids(const VmThread& thread);

// Ends every wait of the thread and its task lists (the runtime shuts down): stored answers are dropped,
// the threads halt. Returns the ids that were waited for.
std::vector<std::uint64_t> cancel_host_requests(VmThread& thread);

// Takes the next id from the one process-wide request counter (atomic, first id 1): every session's VM
// host requests and the host dialogs the runtime opens draw from it, so an id names one request in the
// whole process. Any thread.
[[nodiscard]] std::uint64_t next_host_request_id();

// The thread (the given one first, then its task lists depth first) that waits for request `id`.
[[nodiscard]] VmThread* find_nested_context(VmThread& thread, std::uint64_t id);

}  // namespace quillmere::vm
