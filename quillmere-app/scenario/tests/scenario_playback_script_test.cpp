// A whole scenario script from our writer played run after run, as the frame tick plays it.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/scenario/src/scenario_vm.hpp"
#include "quillmere-app/scenario/tests/scenario_test_support.hpp"

namespace quillmere::app {
namespace {

using namespace testing;

// Shows a background, says two lines with a speaker, plays a sound, waits and transfers to a second
// script.
ScenarioWriter scene_script() {
  ScenarioWriter w;
  w.add_namespace("scene01");
  w.push_string("bg01");
  call_with_args(w, op::kBg, 1);
  push_text(w, "ハル");
  push_text(w, "こんにちは。");
  call_with_args(w, op::kSay, 2);
  push_text(w, "ハル");
  push_text(w, "また明日。");
  call_with_args(w, op::kSay, 2);
  w.push_string("se_door");
  call_with_args(w, op::kSound, 1);
  w.push_dword(48);
  call_with_args(w, op::kWait, 1);
  w.push_string("scene02");
  w.push_string("start");
  w.op(op::kResolveSymbol);
  w.op(op::kExecScript);
  w.ret();
  return w;
}

TEST(ScenarioPlaybackScript, LatchedRunsYieldTheScenesActions) {
  ScenarioWriter w = scene_script();
  ScenarioProgram program = program_of(w);
  EXPECT_EQ(run_frames(program, 11, true), (std::vector<std::string>{
                                               "Sprite bg01 slot=- x=- z=- opacity=- layer=- frames=1",
                                               "-",  // the sprite's fade-in frame
                                               "Say こんにちは。 speaker=ハル",
                                               "Say また明日。 speaker=ハル +input",
                                               "Sound se_door +input",
                                               "-",  // three frames of wait
                                               "-",
                                               "-",
                                               "Transfer scene02 symbol=start transfer=false",
                                               "-",  // the script has ended
                                               "-",
                                           }));
  EXPECT_TRUE(program.halted);
  EXPECT_TRUE(program.transfer_symbol.pending);
  EXPECT_EQ(program.transfer_symbol.symbol, "start");
  EXPECT_TRUE(program.stack.empty());
}

TEST(ScenarioPlaybackScript, WithoutInputTheFirstMessageHolds) {
  ScenarioWriter w = scene_script();
  ScenarioProgram program = program_of(w);
  EXPECT_EQ(run_frames(program, 5, false),
            (std::vector<std::string>{"Sprite bg01 slot=- x=- z=- opacity=- layer=- frames=1", "-",
                                      "Say こんにちは。 speaker=ハル", "-", "-"}));
  EXPECT_EQ(run_frames(program, 1, true), std::vector<std::string>{"Say また明日。 speaker=ハル +input"});
}

}  // namespace
}  // namespace quillmere::app
