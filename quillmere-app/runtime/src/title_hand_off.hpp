#pragma once
// What the "main" script load hands over to the legacy title screen and the scenario player: the title
// UI departs on it when the control delivered last starts the game, a shadow start goes to the scenario
// service, and the debug ring hears of a parked scenario start. Engine thread only.

#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/system/src/host_files.hpp"

namespace quillmere::app {

class TitleScenarioHandOff final : public ScenarioHandOff {
public:
  // Reads the runtime through the VM host, whose record a restart replaces.
  TitleScenarioHandOff(VmHost& host, const RuntimeServices& services) : host_(host), services_(services) {}

  // The title UI is up and the control delivered last starts the game.
  [[nodiscard]] bool title_ui_active() const override;
  void depart_title_ui() override;
  [[nodiscard]] bool title_departed() const override;
  void start_scenario_playback(std::string_view archive, std::string_view entry, Bytes script) override;
  [[nodiscard]] bool debug_log_enabled() const override;
  void push_debug_log_line(std::string line) override;

private:
  VmHost& host_;
  const RuntimeServices& services_;
};

}  // namespace quillmere::app
