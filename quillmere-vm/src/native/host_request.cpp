/*
 * Carries requests out to the host layer and the answers back into the thread, with a few VmThread
 * fields as the shared state. try_host_request_native copies and converts a call's arguments;
 * forward_host_request offers the request and, on acceptance, sets host_wait, host_request_id and
 * host_output_count. complete_host_request checks an answer against that state, parks it in
 * host_response and clears the wait, and publish_host_response later applies it to memory and the
 * value stack. Finding, listing and cancelling waits walk the same tree of task lists, each thread
 * before its children.
 */
#include "quillmere-vm/src/native/host_request.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/error.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/temporary_stack.hpp"

namespace quillmere::vm {

namespace {

// A thread counts as waiting whenever host_wait differs from this value, so clearing a wait means
// storing it back.
constexpr std::int32_t kNotWaiting = -2;
constexpr std::int32_t kWaitingPlain = -1;
constexpr std::uint32_t kStoppedBit = 0x80000000u;

// try_host_request_native answers false for these numbers before it asks the host whether it wants
// the call.
bool is_dialog_call(std::uint8_t group, std::uint16_t number) {
  if (group != 0xB0) return false;
  switch (number) {
    case 0x84: case 0x85: case 0x86: case 0x87: case 0x8C: case 0x8F: return true;
    default: return false;
  }
}

// The value at stack position `position`: from the live stack below its depth, else from the ring.
VmValue peek_stack_position(const VmThread& thread, std::size_t position) {
  if (position < thread.value_stack.size()) return thread.value_stack[position];
  if (position < thread.stack_ring.size()) return thread.stack_ring[position];
  // A position beyond both the live stack and the ring reads as Int 0, so a peek has no failure
  // case.
  return VmValue::Int(0);
}

// Runs the group's in-place argument conversion on `args` standing in for the thread's stack.
std::expected<std::vector<VmValue>, VmError> convert_host_request_args(VmThread& thread, std::vector<VmValue> args,
                                                                       std::uint8_t group, std::uint16_t number) {
  TemporaryValueStack temporary(thread, std::move(args));
  std::expected<void, VmError> converted;
  // For a group outside these ranges `converted` keeps its default state, which is success, and
  // the arguments go out as they were.
  if (group == 0x80 || group == 0x81) converted = convert_string_args(thread, group, number);
  else if (group >= 0x90 && group <= 0x92) converted = convert_graph_string_args(thread, group, number);
  else if (group == 0xB0 || group == 0xC0) converted = convert_user_string_args(thread, group, number);
  std::vector<VmValue> out = temporary.take_left();
  if (!converted) return std::unexpected(converted.error());
  return out;
}

void halt_for_cancel(VmThread& thread) {
  thread.halted = 1;
  thread.cthread.cthread_state |= kStoppedBit;
}

void collect_pending(const VmThread& thread, std::vector<std::uint64_t>& out) {
  if (thread.host_wait != kNotWaiting) out.push_back(thread.host_request_id);
  for (const TaskEntry& entry : thread.task_list)
    if (entry.thread) collect_pending(*entry.thread, out);
}

}  // namespace

std::expected<HostForward, std::string> forward_host_request(VmThread& thread, RuntimeHost& runtime,
                                                             HostRequest request, std::uint64_t expected_outputs) {
  if (!runtime.hosted_session()) return HostForward::Declined;
  const HostRequestOffer offer = runtime.host_accept_vm_request(std::move(request));
  switch (offer.kind) {
    case HostRequestOffer::Kind::Failed: return std::unexpected(offer.error);
    case HostRequestOffer::Kind::Declined: return HostForward::Declined;
    case HostRequestOffer::Kind::Accepted: break;
  }
  // This runs after the host has accepted, and before any field is set: a thread that is already
  // waiting keeps its first id and output count.
  if (offer.id == 0 || thread.host_wait != kNotWaiting)
    return std::unexpected(std::string("invalid or overlapping host request"));
  thread.host_wait = kWaitingPlain;
  thread.host_request_id = offer.id;
  thread.host_output_count = expected_outputs;
  return HostForward::Accepted;
}

std::expected<bool, VmError> try_host_request_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t number,
                                                     std::uint8_t group) {
  if (is_dialog_call(group, number) || !runtime.host_may_take_native_call(group, number)) return false;
  // The entry for the thread's engine variant wins over the general input count. With neither, the
  // number of arguments is unknown and the call is not offered.
  const auto abi = script::native_abi_for_variant(thread.engine_variant, group, number);
  const auto fallback_count = script::native_abi_input_count(group, number);
  if (!abi && !fallback_count) return false;
  const std::size_t count = abi ? abi->inputs : *fallback_count;
  const std::uint64_t outputs = abi ? abi->immediate_outputs : script::native_abi_immediate_outputs(group, number);

  // The arguments stay on the stack until the host takes the call.
  std::vector<VmValue> args;
  args.reserve(count);
  const std::size_t depth = thread.value_stack.size();
  // Positions wrap around the ring, and the two added rings keep the unsigned subtraction from
  // going below zero. With depth 5 and count 3 this reads positions 2, 3 and 4; with depth 1 and
  // count 3 it reads kStackSlots - 2, kStackSlots - 1 and 0, the first two lying above the live
  // depth.
  for (std::size_t i = 0; i < count; ++i)
    args.push_back(peek_stack_position(thread, (depth + kStackSlots * 2 - count + i) % kStackSlots));
  std::vector<VmValue> converted = QM_TRY(convert_host_request_args(thread, std::move(args), group, number));

  auto forwarded =
      forward_host_request(thread, runtime, NativeCallHostRequest{std::move(converted), number, group}, outputs);
  if (!forwarded) return std::unexpected(VmError::text(std::move(forwarded.error())));
  // Up to here only copies were used, so a declined call still finds its arguments in place. After
  // acceptance the collected arguments are thrown away, because the host already holds the
  // converted ones.
  if (*forwarded == HostForward::Declined) return false;
  (void)QM_TRY(collect_native_args(thread, group, number));
  return true;
}

VmThread* find_nested_context(VmThread& thread, std::uint64_t id) {
  // host_request_id keeps its old value after a wait ends, so the id alone could match a finished
  // request; host_wait must be tested too.
  if (thread.host_wait != kNotWaiting && thread.host_request_id == id) return &thread;
  for (TaskEntry& entry : thread.task_list)
    if (entry.thread)
      if (VmThread* found = find_nested_context(*entry.thread, id)) return found;
  return nullptr;
}

std::expected<void, std::string> complete_host_request(VmThread& root, std::uint64_t id, HostResponse response) {
  if (root.halted || root.pending_result) return std::unexpected(std::string("host request session has stopped"));
  VmThread* waiting = find_nested_context(root, id);
  if (!waiting) return std::unexpected(std::string("unknown or cancelled host request"));
  if (waiting != &root && waiting->halted) return std::unexpected(std::string("host request thread has stopped"));
  const bool has_none = std::any_of(response.values.begin(), response.values.end(),
                                    [](const VmValue& v) { return v.is_none(); });
  // The values go straight onto the script's stack, so one too many, one too few or an empty one
  // would upset the code that continues after the call.
  if (response.values.size() != waiting->host_output_count || has_none)
    return std::unexpected(std::string("host response violates stack output contract"));
  // All writes are checked before the answer is stored, so a bad one leaves the thread waiting.
  // The sum is taken in 64 bits because a 32-bit one could wrap past the limit: 4 bytes at offset
  // kMemoryLimit - 2 are refused.
  for (const HostMemoryWrite& write : response.writes) {
    const std::uint32_t offset = translate_vm_address(*waiting, write.address);
    if (offset == kInvalidOffset || std::uint64_t{offset} + write.bytes.size() > kMemoryLimit)
      return std::unexpected(vm_error_display(VmError::out_of_bounds(write.address, write.bytes.size())));
  }
  waiting->host_response = std::move(response);
  // From here the id is no longer listed as pending, although the answer still sits in
  // host_response until it is published.
  waiting->host_wait = kNotWaiting;
  return {};
}

std::expected<void, VmError> publish_host_response(VmThread& thread) {
  if (!thread.host_response) return {};
  HostResponse response = std::move(*thread.host_response);
  // Emptied before the ranges are resolved, so an answer that fails below is not applied again on
  // a later call.
  thread.host_response.reset();
  std::vector<MemoryRange> ranges;
  ranges.reserve(response.writes.size());
  // Resolving every range in a pass of its own means a failure on the last write cannot leave the
  // earlier ones half applied.
  for (const HostMemoryWrite& write : response.writes)
    ranges.push_back(QM_TRY(resolve_vm_range(thread, write.address, write.bytes.size())));
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const HostMemoryWrite& write = response.writes[i];
    // An empty vector's data() may be null, which memcpy does not accept even for zero bytes.
    // Writes go in list order, so where two overlap the later one wins.
    if (!write.bytes.empty()) std::memcpy(thread.memory.data() + ranges[i].start, write.bytes.data(), write.bytes.size());
    raise_window_marks(thread, ranges[i].start, ranges[i].end);
    note_vm_write(thread, write.address, write.bytes.size());
  }
  for (VmValue& value : response.values) push_value(thread, std::move(value));
  return {};
}

std::vector<std::uint64_t> pending_host_request_ids(const VmThread& thread) {
  std::vector<std::uint64_t> out;
  collect_pending(thread, out);
  return out;
}

std::vector<std::uint64_t> cancel_host_requests(VmThread& thread) {
  std::vector<std::uint64_t> cancelled;
  // An answered but unpublished request has already left the waiting state, so it needs its own
  // test: the thread halts, but its id is not among those returned. A thread with neither an
  // answer nor a wait is not halted here, though its task lists are still visited.
  if (thread.host_response) {
    thread.host_response.reset();
    halt_for_cancel(thread);
  }
  if (thread.host_wait != kNotWaiting) {
    cancelled.push_back(thread.host_request_id);
    thread.host_wait = kNotWaiting;
    halt_for_cancel(thread);
  }
  for (TaskEntry& entry : thread.task_list) {
    if (!entry.thread) continue;
    std::vector<std::uint64_t> nested = cancel_host_requests(*entry.thread);
    cancelled.insert(cancelled.end(), nested.begin(), nested.end());
  }
  return cancelled;
}

std::uint64_t next_host_request_id() {
  // The process's one request counter; ids only need to be unique, so no ordering is asked of it.
  static std::atomic<std::uint64_t> counter{1};
  // fetch_add returns the value before the increment, so the first id is 1 and not 0, which
  // forward_host_request rejects.
  return counter.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace quillmere::vm
