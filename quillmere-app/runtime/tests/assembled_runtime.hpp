#pragma once
// An engine runtime whose root thread runs a program made by our assembler, for the tests that drive a
// subsystem's calls through the real interpreter.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app::testing {

// Booted over `services` with `env` as the environment (empty by default); a source that does not
// assemble fails the test and leaves an empty program.
inline std::unique_ptr<EngineRuntime> runtime_running(std::string_view source, const RuntimeServices& services,
                                                      std::map<std::string, std::string> env = {}) {
  auto program = assembler::assemble(source);
  EXPECT_TRUE(program) << program.error().text();
  auto host = build_vm_host_at_boot({{}, program ? *program : std::vector<std::uint8_t>{}, nullptr, {}}, {}, services,
                                    table_env(std::move(env)));
  EXPECT_TRUE(host) << host.error();
  if (!host) return nullptr;
  return std::make_unique<EngineRuntime>(std::move(*host), services);
}

// One scheduler pass of the root thread; a fatal outcome fails the test.
inline void run_root_pass(EngineRuntime& runtime) {
  const vm::SchedulerPassResult result =
      vm::run_scheduler_pass(*runtime.vm_host().root, runtime, runtime.vm_host().pass_config());
  ASSERT_FALSE(vm::is_fatal_outcome(result.outcome)) << vm::step_outcome_name(result.outcome);
}

}  // namespace quillmere::app::testing
