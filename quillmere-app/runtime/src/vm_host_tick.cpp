/*
 * Runs the root VM thread for one tick and applies each pass's outcome to the title screen state.
 * The tick calls the single-pass function at least once; that runs the scheduler, lets the title
 * logic react to the program label, then stores the report in the host. Totals build up in the
 * tick's result, and warnings are logged after the loop from the last report.
 */
#include "quillmere-app/runtime/src/vm_host_tick.hpp"

#include <limits>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-vm/src/interpreter/scheduler.hpp"

namespace quillmere::app {
namespace {

using platform::log::Level;

// Compares b with the room left, so the test itself cannot wrap: for a = max - 1 and b = 2, 2 > 1
// yields max.
std::uint64_t tick_saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The title screen's reaction to the program a pass ended in.
void follow_title_programs(EngineRuntime& runtime, const vm::SchedulerPassResult& pass) {
  RuntimeState& state = runtime.state();
  InputState& input = state.input;
  if (input.title_ui_active == 0) return;
  const std::string_view name = ended_program_name(pass.program_label);
  using archive::equals_ignoring_ascii_case;
  if (equals_ignoring_ascii_case(name, "scrdrv._tp") || equals_ignoring_ascii_case(name, "scrdrv2._tp")) {
    runtime.services().input->depart_title_ui(state, pass.program_label);
    return;
  }
  // A pass that ends in another program, or in the title with no child open, keeps the controls
  // and the child's name.
  if (input.title_child_window_open != 1 || !equals_ignoring_ascii_case(name, "title._tp")) return;
  // A title child program has returned to the title: its controls go, the title's own stay.
  const std::optional<std::string> child = std::exchange(input.title_last_child_program, std::nullopt);
  input.title_child_window_open = 0;
  std::erase_if(input.title_controls, [](const auto& entry) { return entry.second.title != 1; });
  push_debug_log_line(state.graph_calls,
                      fmt::format("title child program returned child={}", child ? *child : "<unknown>"));
}

}  // namespace

std::string_view ended_program_name(std::string_view label) {
  // "sysprg.arc:title._tp#3" is cut to "sysprg.arc:title._tp" and gives "title._tp"; in
  // "title._tp#a:b" the colon lies behind the '#', so the whole label returns. The result views
  // the caller's characters and must not outlive them.
  const std::string_view part = label.substr(0, label.find('#'));
  const std::size_t colon = part.rfind(':');
  if (colon == std::string_view::npos) return label;
  return part.substr(colon + 1);
}

vm::SchedulerPassResult vm_host_pass(EngineRuntime& runtime) {
  VmHost& host = runtime.vm_host();
  vm::SchedulerPassResult pass = vm::run_scheduler_pass(*host.root, runtime, host.pass_config());
  follow_title_programs(runtime, pass);
  host.last_pass = pass;
  return pass;
}

VmHostTickResult vm_host_tick(EngineRuntime& runtime) {
  VmHostTickResult result;
  vm::SchedulerPassResult pass = vm_host_pass(runtime);
  result.total_steps = pass.steps;
  result.passes = 1;
  result.yields = runtime.vm_host().root->yield_count;
  // The first pass is already counted, so the loop adds at most 255. A 256th pass that ends
  // without a switch raises no cap warning.
  while (pass.outcome == vm::StepOutcome::SwitchedThread && result.passes < kMaxPassesPerTick) {
    pass = vm_host_pass(runtime);
    result.total_steps = tick_saturating_add(result.total_steps, pass.steps);
    result.yields += runtime.vm_host().root->yield_count;
    ++result.passes;
  }
  if (pass.outcome == vm::StepOutcome::SwitchedThread) {
    QM_LOG_FIELDS(Level::Warn, "quillmere_app", ({"scheduler_passes", fmt::format("{}", kMaxPassesPerTick)}),
                  "portable root-thread switch safety cap reached in one native tick");
  } else if (pass.outcome == vm::StepOutcome::WatchdogExceeded) {
    QM_LOG_FIELDS(Level::Warn, "quillmere_app",
                  ({"program", pass.program_label},
                   {"pc", fmt::format("{}", pass.instruction_index)},
                   {"offset", pass.current_offset_valid ? fmt::format("{}", pass.current_offset) : std::string("none")},
                   {"steps", fmt::format("{}", pass.steps)}),
                  "VM host watchdog ended this scheduler pass");
  }
  // Moved last, because the warnings above still read the report.
  result.last_pass = std::move(pass);
  return result;
}

}  // namespace quillmere::app
