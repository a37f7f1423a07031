// The input is one compiled scenario script played by the opt-in scenario player's symbolic VM: the
// program is built and run frame by frame, with and without a latched click, as the player runs it.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-app/scenario/src/scenario_vm.hpp"
#include "quillmere-script/src/compiled_script.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  auto script = quillmere::script::parse_compiled_script(quillmere::fuzz::input(data, size));
  if (!script) return 0;
  quillmere::app::ScenarioBustTable busts{"LL", "MM", "NN"};
  auto program = quillmere::app::build_scenario_program(std::move(*script), busts);
  if (!program) return 0;
  for (int frame = 0; frame < 64 && !program->halted; ++frame)
    (void)quillmere::app::run_scenario_vm(*program, frame % 3 == 0);
  return 0;
}
