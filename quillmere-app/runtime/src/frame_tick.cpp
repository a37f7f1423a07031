#include "quillmere-app/runtime/src/frame_tick.hpp"

#include <algorithm>
#include <limits>

#include "quillmere-app/input/src/cursor_motion.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-vm/src/diagnostics/state_readers.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"

namespace quillmere::app {
namespace {

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// While the scripts yielded and a Graph call changed the graph since the last check, the frame gives the
// VM another tick, so that what a script drew is followed up within the same frame.
void run_extra_vm_ticks(EngineRuntime& runtime, VmHostTickResult& result, std::uint64_t graph_counter) {
  for (int extra = 0; extra < kMaxExtraVmTicks && result.yields != 0; ++extra) {
    if (runtime.state().frame.pending_blocking_message) return;  // a message box now waits for the player
    const std::uint64_t now = runtime.state().graph.graph_change_counter;
    if (now == graph_counter) return;
    graph_counter = now;
    VmHostTickResult more = vm_host_tick(runtime);
    result.total_steps = saturating_add(result.total_steps, more.total_steps);
    result.passes = saturating_add(result.passes, more.passes);
    result.yields = more.yields;
    result.last_pass = std::move(more.last_pass);
  }
}

}  // namespace

VmHostTickResult frame_tick(EngineRuntime& runtime, std::uint64_t clock_elapsed_ms, std::uint64_t elapsed_ms) {
  FrameStepService& steps = *runtime.services().frame_steps;
  RuntimeState& state = runtime.state();
  FrameLoopState& frame = state.frame;

  frame.sound_clock += static_cast<std::uint32_t>(elapsed_ms);
  steps.step_volume_fades(state, elapsed_ms);
  steps.advance_playback_clocks(state, std::min(elapsed_ms, kPlaybackClockStepCapMs));

  if (frame.pending_blocking_message) {
    // The game waits for the player: the host input the engine frame routes is what acknowledges it.
    VmHostTickResult waiting;
    waiting.last_pass = runtime.vm_host().last_pass;
    return waiting;
  }

  const std::uint64_t threshold = vm::clock_jump_threshold(*runtime.vm_host().root);
  const std::uint64_t admitted = clock_elapsed_ms <= threshold ? clock_elapsed_ms : 0;
  frame.engine_clock = saturating_add(frame.engine_clock, admitted);
  frame.graph_clock = saturating_add(frame.graph_clock, admitted);
  const std::uint64_t graph_counter = state.graph.graph_change_counter;

  count_cursor_idle_time(state, *runtime.services().graph, admitted);
  steps.step_cursor_motion(state, static_cast<std::uint32_t>(std::min<std::uint64_t>(admitted, UINT32_MAX)));
  steps.update_graph_frame(state, admitted);
  steps.advance_message_reveal(state, admitted);
  const bool injected = steps.inject_scenario_mode_clicks(state);
  steps.scenario_controls_and_playback(state, injected);
  steps.run_scripted_clicks(state);

  VmHostTickResult result = vm_host_tick(runtime);
  steps.settle_clicks(state);
  run_extra_vm_ticks(runtime, result, graph_counter);

  steps.synchronise_object_tree(state);
  steps.update_aux_masked_sprites(state);
  steps.apply_sprite_filter(state);
  steps.render_map_filters(state);
  steps.sweep_archive_images(state);
  steps.trace_render_tree(state);
  return result;
}

}  // namespace quillmere::app
