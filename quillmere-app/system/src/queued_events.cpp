/*
 * Keeps two kinds of bounded queue in the runtime's EventState: one first-in first-out list of
 * three-word events, and a message list on each registered object. A post to a full queue is
 * dropped, so what is already waiting keeps its place. Queuing an object message also updates the
 * last-event fields, even when the message itself could not be stored. Input-gate traces take
 * another way, to the host's event list, with a counter of their own.
 */
#include "quillmere-app/system/src/queued_events.hpp"

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kEventsTarget = "quillmere_app";
using platform::log::Level;

inline constexpr std::int32_t kInputGateTraceValue = 1002;

// The exchange sets the flag and hands back its old value, so just the first drop logs. Both kinds
// of queue share this flag: once an object list has overflowed, a later overflow of the event
// queue is silent.
void warn_dropped_once(EventState& events, std::string_view what) {
  if (std::exchange(events.overflow_warned, true)) return;
  QM_WARN(kEventsTarget, "{} full; further posts are dropped", what);
}

}  // namespace

std::optional<QueuedEventWords> host_poll_queued_event(RuntimeState& runtime) {
  auto& queue = runtime.system.events.queue;
  if (queue.empty()) {
    QM_DEBUG(kEventsTarget, "PollQueuedEvent empty");
    return std::nullopt;
  }
  // Copied before the pop, because a reference to the front element dies with it.
  const QueuedEventWords event = queue.front();
  queue.pop_front();
  QM_LOG_FIELDS(Level::Info, kEventsTarget,
                ({"event_type", std::to_string(event[0])}, {"code", std::to_string(event[1])},
                 {"parameter", std::to_string(event[2])}, {"remaining", std::to_string(queue.size())}),
                "PollQueuedEvent consumed native event");
  return event;
}

bool push_queued_event(RuntimeState& runtime, QueuedEventWords event) {
  EventState& events = runtime.system.events;
  if (events.queue.size() >= kQueuedEventLimit) {
    warn_dropped_once(events, "queued-event queue");
    return false;
  }
  events.queue.push_back(event);
  return true;
}

// The trace is written before the push and the push result is discarded, so a dropped post still
// shows as an INFO line and the caller is not told.
void host_post_queued_event(RuntimeState& runtime, std::int32_t code, std::int32_t parameter) {
  QM_LOG_FIELDS(Level::Info, kEventsTarget, ({"code", std::to_string(code)}, {"parameter", std::to_string(parameter)}),
                "PostQueuedEvent");
  (void)push_queued_event(runtime, {0, code, parameter});
}

std::optional<std::uint32_t> host_registered_object_state(const RuntimeState& runtime, std::int32_t object_id) {
  const auto& objects = runtime.system.events.objects;
  const auto it = objects.find(object_id);
  if (it == objects.end()) return std::nullopt;
  return it->second.state;
}

// The state is stored as its unsigned bit pattern: -1 reads back as 0xFFFFFFFF. An unknown id is
// not created.
bool host_set_registered_object_state(RuntimeState& runtime, std::int32_t object_id, std::int32_t state) {
  auto& objects = runtime.system.events.objects;
  const auto it = objects.find(object_id);
  if (it == objects.end()) return false;
  it->second.state = static_cast<std::uint32_t>(state);
  return true;
}

// Converts each value to a word, negative integers wrapping modulo 2^32, then hands over to the
// word overload, which does the queuing.
void host_queue_registered_object_message(RuntimeState& runtime, std::int32_t object_id, std::int32_t count,
                                          std::span<const vm::VmValue> values) {
  std::vector<std::uint32_t> words;
  words.reserve(values.size());
  for (const vm::VmValue& value : values) words.push_back(static_cast<std::uint32_t>(call_arg_as_int(value)));
  host_queue_registered_object_message(runtime, object_id, count, words);
}

void host_queue_registered_object_message(RuntimeState& runtime, std::int32_t object_id, std::int32_t count,
                                          std::span<const std::uint32_t> words) {
  EventState& events = runtime.system.events;
  // An unknown object or a full list loses just the message; the last-event fields below are still
  // updated.
  if (const auto it = events.objects.find(object_id); it != events.objects.end()) {
    if (it->second.messages.size() >= kObjectMessageLimit)
      warn_dropped_once(events, "registered-object message queue");
    else
      it->second.messages.emplace_back(words.begin(), words.end());
  }
  // An empty message may have been stored above, but it has no first word to read.
  if (words.empty()) return;

  const std::uint32_t first = words[0];
  // Clearing bit 0 lets both 0x10000006 and 0x10000007 match.
  const bool selection_event = (first & ~1u) == 0x10000006u;
  std::int32_t event = events.last_event_word;
  // A one-word message keeps the previous event word. Otherwise a non-zero third word wins over
  // the low half of the second, except for selection events: {5, 0x00020008, 0} gives 8, {5,
  // 0x00020008, 3} gives 3, and {0x10000006, 0x00020008, 3} gives 8.
  if (words.size() >= 2) {
    const auto low = static_cast<std::int32_t>(words[1] & 0xFFFFu);
    if (selection_event)
      event = low;
    else
      event = words.size() >= 3 && words[2] != 0 ? static_cast<std::int32_t>(words[2]) : low;
  }
  if (!selection_event && first == 0) return;

  // Object 0 leaves the last object id as it was, while the event word still changes.
  if (object_id != 0) events.last_object_id = object_id;
  events.last_event_word = event;
  // Just the low 16 bits decide the class, so 0x00010005 counts as 5 and gives 1. With the flag at
  // 0 the old class stays.
  if (events.event_class_flag != 0) {
    const auto low = static_cast<std::uint16_t>(event);
    events.event_class = (low == 0 || low == 5 || low == 8) ? 1 : 0;
  }
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls,
                        fmt::format("dispatch object event object=#{} count={} event=0x{:08X} payload=0x{:04X}",
                                    object_id, count, first, static_cast<std::uint32_t>(event)));
}

void post_input_gate_trace(RuntimeState& runtime, const InputGateTrace& t) {
  EventState& events = runtime.system.events;
  if (!runtime.game.hosted || !runtime.input.input_trace || events.input_gate_traces >= kInputGateTraceLimit) return;
  ++events.input_gate_traces;
  push_host_event(runtime.host_requests.events,
                  HostEvent{fmt::format("input_gate pc={} frame={} event={} payload={} parameter={} group={} item={} "
                                        "running={} gate={}",
                                        t.pc, t.frame, t.event, t.payload, t.parameter, t.group, t.item, t.running,
                                        t.gate),
                            0, 1, kInputGateTraceValue});
}

}  // namespace quillmere::app
