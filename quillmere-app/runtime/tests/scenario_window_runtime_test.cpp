// The scenario message window through the frame tick and the library's message service: a scenario
// message from the scenario VM builds the window, a click on a control button opens its panel, a click
// elsewhere first finishes the reveal and only a click on the complete message reaches the scenario VM.
// The window's pictures are put in the image store beforehand (the loader is tested with the window).

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/frame_steps.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/text/src/text_record_service.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

struct ScenarioWindowFrames {
  testing::Recording rec;
  std::shared_ptr<TextRecordMessages> messages = std::make_shared<TextRecordMessages>(rec.fonts);
  std::unique_ptr<EngineRuntime> runtime;

  ScenarioWindowFrames() {
    messages->attach_graph(rec.services.graph);
    messages->attach_scenario(rec.scenario);
    rec.services.messages = messages;
    rec.services.frame_steps = std::make_shared<EngineFrameSteps>(rec.services);
    auto program = assembler::assemble(".func main\ntop:\n    sys1 0x5F\n    jmp_rel top\n");
    EXPECT_TRUE(program) << program.error().text();
    VmHost host = build_vm_host({"sysprg.arc:test._tp", program.value_or(std::vector<std::uint8_t>{}), nullptr, {}}, {},
                                0, nullptr, rec.services, testing::table_env({}));
    runtime = std::make_unique<EngineRuntime>(std::move(host), rec.services);
    for (const char* name : {"sysgrp.arc:SGMsgWnd800000", "sysgrp.arc:SGMsgWnd700000"})
      put_named_image(state().graph.images, name, image::RgbaImage{1280, 190, std::vector<std::uint8_t>(1280 * 190 * 4)});
    for (const char* name : {"sysgrp.arc:SGMsgWnd000000", "sysgrp.arc:SGMsgWnd000001", "sysgrp.arc:SGMsgWnd000002",
                             "sysgrp.arc:SGMsgWnd000003"})
      put_named_image(state().graph.images, name, image::RgbaImage{1280, 720, std::vector<std::uint8_t>(1280 * 720 * 4)});
    rec.scenario->present = true;
    rec.scenario->playback = true;
    state().graph.native_message.glyph_delay = 1000;  // a second per character: the message stays revealing
  }
  RuntimeState& state() { return runtime->state(); }
  // Clicks at (x, y) and runs a frame; true when the scenario VM ran with the click latched.
  bool click(float x, float y) {
    state().input.pending_click = FramePoint{x, y};
    rec.log->calls.clear();
    (void)frame_tick(*runtime, 16, 16);
    return std::ranges::count(rec.log->calls, std::string("run_scenario_vm latched")) == 1;
  }
  void show_message() {
    rec.scenario->runs.push_back(ScenarioRun{ScenarioMessage{"Hello.", "Mia"}, false});
    (void)frame_tick(*runtime, 16, 16);
  }
  std::string overlay() {
    const auto it = state().messages.text_records.find(kMessageOverlayKey);
    return it == state().messages.text_records.end() ? std::string("-") : it->second.source_text;
  }
};

TEST(ScenarioWindowRuntime, TheSaveAndLoadPanelsSayTheyAreNotAvailable) {
  const std::pair<FramePoint, std::string> cases[] = {
      {{740, 560}, "SAVE\nSaving from this menu is not available."},
      {{810, 560}, "QUICK SAVE\nSaving from this menu is not available."},
      {{900, 560}, "LOAD\nLoading from this menu is not available."},
      {{970, 560}, "QUICK LOAD\nLoading from this menu is not available."},
  };
  for (const auto& [at, text] : cases) {
    ScenarioWindowFrames f;
    f.show_message();
    EXPECT_FALSE(f.click(at.x, at.y)) << text << ": the button takes the click";
    EXPECT_EQ(f.overlay(), text);
    EXPECT_FALSE(f.click(640, 570)) << "the return button";
    EXPECT_EQ(f.overlay(), "-");
  }
}

TEST(ScenarioWindowRuntime, TheFirstClickFinishesTheRevealAndTheSecondReachesTheScenario) {
  ScenarioWindowFrames f;
  f.show_message();
  ASSERT_TRUE(f.state().messages.text_records.contains(kDefaultMessageKey));
  EXPECT_EQ(f.state().messages.text_records.at(kSpeakerNameKey).source_text, "Mia");
  EXPECT_TRUE(f.messages->message_ui_active(f.state()));

  EXPECT_FALSE(f.click(640, 300)) << "the reveal takes the first click";
  EXPECT_EQ(f.state().messages.text_records.at(kDefaultMessageKey).source_text, "Hello.");
  EXPECT_TRUE(f.click(640, 300)) << "the complete message lets the scenario have the click";

  // History: the one message begun.
  EXPECT_FALSE(f.click(560, 560));
  EXPECT_EQ(f.overlay(), "LOG\nHello.");
}

}  // namespace
}  // namespace quillmere::app
