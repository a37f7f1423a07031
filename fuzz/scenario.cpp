// The input is one compiled scenario script: its header tables and listing, and the same bytes as a
// bare code image.

#include "fuzz/fuzz_target.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-script/src/scenario_listing.hpp"

using namespace quillmere::script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quillmere::fuzz::quiet_log();
  const auto bytes = quillmere::fuzz::input(data, size);
  if (auto script = parse_compiled_script(bytes)) {
    for (const ScenarioInstruction& instruction : script->instructions)
      for (const ScenarioValue& value : instruction.operands) (void)format_scenario_value(value);
  }
  (void)list_compiled_script(bytes);
  return 0;
}
