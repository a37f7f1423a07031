/*
 * Forwards each request of the script load to the runtime's input state, its services or its debug
 * ring, looking the runtime up again on every call and keeping no state of its own.
 */
#include "quillmere-app/runtime/src/title_hand_off.hpp"

#include <utility>

namespace quillmere::app {

bool TitleScenarioHandOff::title_ui_active() const {
  const InputState& input = host_.runtime->input;
  return input.title_ui_active != 0 && input.title_depart_on_main != 0;
}

void TitleScenarioHandOff::depart_title_ui() { services_.input->depart_title_ui(*host_.runtime, "main"); }

bool TitleScenarioHandOff::title_departed() const { return host_.runtime->input.title_departed != 0; }

void TitleScenarioHandOff::start_scenario_playback(std::string_view archive, std::string_view entry, Bytes script) {
  services_.scenario->start_scenario_playback(*host_.runtime, archive, entry, script);
}

bool TitleScenarioHandOff::debug_log_enabled() const { return host_.runtime->graph_calls.debug_ring_enabled; }

void TitleScenarioHandOff::push_debug_log_line(std::string line) {
  // The qualifier is needed: inside this method the bare name would find the member itself.
  app::push_debug_log_line(host_.runtime->graph_calls, std::move(line));
}

}  // namespace quillmere::app
