/*
 * Runs one engine tick: input first, then the frame, then a possible program restart, then the
 * sounds left in the audio command queue. The frame works on the runtime's state, and the queue in
 * that state is the link between it and the audio stage. Because the restart comes before the
 * queue is drained, the state is fetched again after the frame.
 */
#include "quillmere-app/runtime/src/engine_tick.hpp"

#include "platform/log/log.hpp"
#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"

namespace quillmere::app {
namespace {

using platform::log::Level;

// The input tick starts before this tick's records are routed. The interpreter's built-ins keep their
// own copy of the keys' repeat switches (Sys81_10); routing reads them from the input state.
void settle_input_edges(EngineRuntime& runtime) {
  RuntimeState& state = runtime.state();
  // Copied before begin_input_tick and before routing, so a switch the script changed in the last
  // frame applies to this tick's records.
  state.input.key_repeat_flags = runtime.runtime_state.key_bindings;
  begin_input_tick(state.input);
  runtime.services().frame_steps->clear_display_frame_flags(state);
}

// Routes the tick's records; the interpreter's click-point call then reads the buttons' press points.
void deliver_host_input(EngineRuntime& runtime) {
  InputService& input = *runtime.services().input;
  while (!runtime.input_queue.empty()) {
    // The record is copied out before the pop, which would destroy the element a reference points
    // to.
    const RuntimeInputRecord record = runtime.input_queue.front();
    runtime.input_queue.pop_front();
    input.route_runtime_input(runtime.state(), record);
  }
  // Read after the loop so that the scripts see presses routed in this same tick.
  const std::array<IntPoint, 5>& points = runtime.state().input.button_press_points;
  for (std::size_t i = 0; i < points.size(); ++i) runtime.runtime_state.pointer_slots[i] = {points[i].x, points[i].y};
}

}  // namespace

VmHostTickResult run_engine_frame(EngineRuntime& runtime, std::uint64_t elapsed_ms, std::uint64_t frame_ms) {
  settle_input_edges(runtime);
  deliver_host_input(runtime);

  FrameTimeStats& stats = runtime.state().frame.frame_time;
  if (stats.enabled != 0) stats.frame_start = std::chrono::steady_clock::now();
  VmHostTickResult result = frame_tick(runtime, elapsed_ms, frame_ms);
  record_frame_time(stats, false);

  apply_bootstrap_restart(runtime, vm::process_environment);
  return result;
}

std::expected<VmHostTickResult, std::string> tick_runtime(EngineRuntime& runtime, std::uint64_t elapsed_ms,
                                                          std::uint64_t frame_ms, AudioOutput* audio) {
  VmHostTickResult result = run_engine_frame(runtime, elapsed_ms, frame_ms);
  RuntimeState& state = runtime.state();
  std::deque<AudioCommand>& queue = state.sound.audio_commands;
  // The queue is emptied even without an output; otherwise it would grow with each sound a script
  // asks for.
  if (!audio) {
    queue.clear();  // silent mode: nothing plays, nothing is said
    return result;
  }
  SoundService& sound = *runtime.services().sound;
  while (!queue.empty()) {
    // Removed before it runs, so a failing command is not tried again. With A, B and C queued and
    // B failing, A has run, B is gone and C waits for the next tick.
    AudioCommand command = std::move(queue.front());
    queue.pop_front();
    AudioCommandResult done = sound.run_audio_command(*audio, command, kPlatformWord);
    switch (done.kind) {
      case AudioCommandResult::Kind::Done:
        break;
      case AudioCommandResult::Kind::Refused:
        QM_LOG_FIELDS(Level::Warn, "quillmere_app::runtime_frontend",
                      ({"frontend", std::string(kPlatformWord)}, {"text", done.text}), "script sound not played");
        // The log line above needs the text first, since the event takes it by move. At the limit
        // the notice is dropped, but the warning is still logged.
        if (state.game.hosted && state.host_requests.events.size() < kDroppableNoticeLimit)
          push_host_event(state.host_requests.events, HostEvent{std::move(done.text), 0, kHostEventNotice, 0});
        break;
      case AudioCommandResult::Kind::Failed:
        return std::unexpected(std::move(done.text));
    }
  }
  return result;
}

}  // namespace quillmere::app
