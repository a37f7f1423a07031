// The scenario playback lifecycle over scripts our writer builds and a game folder our archive writer
// fills: the start (once, parked until the title is left), and script transfers entered as calls.

#include "quillmere-app/scenario/src/scenario_playback.hpp"

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/graph/tests/images/image_fixture.hpp"
#include "quillmere-app/scenario/src/scenario_player.hpp"
#include "quillmere-app/scenario/tests/scenario_test_support.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using namespace testing;
using V = ScenarioValue;
using vm::testing::LogCapture;

std::vector<std::uint8_t> script_bytes(ScenarioWriter& w) {
  w.append_tail(std::vector<std::uint8_t>(28, 0));
  return w.build();
}

// A script that pushes 111 at its start and 222 at "start"; each part returns.
std::vector<std::uint8_t> callee_script() {
  ScenarioWriter w;
  const auto start = w.new_label();
  w.push_dword(111);
  w.ret();
  w.bind(start);
  w.push_dword(222);
  w.ret();
  w.resolver_entry("start", start);
  w.resolver_end();
  return script_bytes(w);
}

std::vector<std::uint8_t> main_script() {
  ScenarioWriter w;
  w.push_dword(5);
  w.ret();
  return script_bytes(w);
}

// A script that parses, one byte past the size a frame may parse: its strings area is padding.
std::vector<std::uint8_t> oversized_script() {
  std::vector<std::uint8_t> bytes = main_script();
  bytes.resize(kMaxScenarioScriptBytes + 1, 0);
  return bytes;
}

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

struct PlaybackGame : ImageGame {
  PlaybackGame() {
    const std::vector<std::uint8_t> callee = callee_script();
    write_file(game() / "scene02", callee);
    write_file(game() / "huge", oversized_script());
    write("data01100.arc", {{"scene03", callee}, {"broken", {1, 2, 3}}});
    mount();
  }
  [[nodiscard]] ScenarioProgram& program() { return *runtime->scenario.program; }
  // Playback of the main script, with a caller state the transfers must keep: a stack value, a local,
  // a global, and the pc on its final ret.
  void start_playing() {
    start_scenario_playback(*runtime, neighbours, "data02.arc", "main", main_script());
    ASSERT_TRUE(runtime->scenario.program);
    ScenarioProgram& p = program();
    p.stack = {V::integer(7)};
    p.memory = {{-4, V::integer(5)}};
    p.globals = {{3, V::integer(9)}};
    p.pc = 1;
  }
  void request_transfer(std::optional<std::string> symbol) { program().transfer_symbol = {true, std::move(symbol)}; }
};

TEST(ScenarioPlayback, StartsOnceAndTakesTheTitleDown) {
  PlaybackGame g;
  RuntimeState& r = *g.runtime;
  const std::vector<std::uint8_t> garbage(40, 7);
  start_scenario_playback(r, g.neighbours, "data02.arc", "main", garbage);
  EXPECT_FALSE(r.scenario.program) << "bytes that are no compiled scenario install nothing";
  EXPECT_EQ(r.scenario.playback_started, 0) << "and a later load may try again";

  r.graph.image_cache[-5].image_key = "sysgrp.arc:SGTitle01";
  r.scenario.latched_input = 1;
  r.scenario.auto_counter = 9;
  r.input.pending_click = FramePoint{3, 4};
  start_scenario_playback(r, g.neighbours, "data02.arc", "MAIN", main_script());
  ASSERT_TRUE(r.scenario.program);
  EXPECT_EQ(r.scenario.playback_started, 1);
  EXPECT_EQ(r.scenario.loaded_scripts, (std::set<std::string, std::less<>>{"MAIN"}));
  EXPECT_EQ(r.scenario.latched_input, 0);
  EXPECT_EQ(r.scenario.auto_counter, 0u);
  EXPECT_FALSE(r.input.pending_click);
  EXPECT_FALSE(r.graph.image_cache.contains(-5)) << "the title's pictures go";

  const ScenarioProgram* first = r.scenario.program.get();
  start_scenario_playback(r, g.neighbours, "data02.arc", "main", callee_script());
  EXPECT_EQ(r.scenario.program.get(), first) << "a second start changes nothing";
  EXPECT_EQ(r.scenario.loaded_scripts.size(), 1u);
}

// A script larger than a frame may parse is refused with one warning before it is parsed; a later load
// of a script within the size starts playback.
TEST(ScenarioPlayback, AnOversizedScriptIsRefusedAtTheStart) {
  PlaybackGame g;
  RuntimeState& r = *g.runtime;
  const std::vector<std::uint8_t> huge = oversized_script();
  ASSERT_TRUE(script::parse_compiled_script(huge)) << "it would parse";
  {
    LogCapture logs;
    start_scenario_playback(r, g.neighbours, "data02.arc", "main", huge);
    EXPECT_FALSE(r.scenario.program);
    EXPECT_EQ(r.scenario.playback_started, 0);
    ASSERT_EQ(logs.count("TCS scenario script too large"), 1u);
    for (const auto& e : logs.events())
      if (e.message == "TCS scenario script too large") {
        EXPECT_EQ(e.level, platform::log::Level::Warn);
        EXPECT_EQ(e.fields.at("file"), "main");
        EXPECT_EQ(e.fields.at("bytes"), std::to_string(kMaxScenarioScriptBytes + 1));
        EXPECT_EQ(e.fields.at("limit"), std::to_string(kMaxScenarioScriptBytes));
      }
  }
  start_scenario_playback(r, g.neighbours, "data02.arc", "main", main_script());
  EXPECT_TRUE(r.scenario.program);
}

TEST(ScenarioPlayback, AParkedStartWaitsForTheTitleToBeLeft) {
  PlaybackGame g;
  RuntimeState& r = *g.runtime;
  start_deferred_scenario_playback(r, g.neighbours);
  EXPECT_FALSE(r.scenario.program) << "nothing parked, nothing started";
  r.scenario.parked_bootstrap = ParkedScenarioStart{"data02.arc", "main", main_script()};
  start_deferred_scenario_playback(r, g.neighbours);
  ASSERT_TRUE(r.scenario.program);
  EXPECT_FALSE(r.scenario.parked_bootstrap);
  const ScenarioProgram* first = r.scenario.program.get();
  r.scenario.parked_bootstrap = ParkedScenarioStart{"data02.arc", "main", callee_script()};
  start_deferred_scenario_playback(r, g.neighbours);
  EXPECT_FALSE(r.scenario.parked_bootstrap) << "a park while playing is dropped";
  EXPECT_EQ(r.scenario.program.get(), first);
}

TEST(ScenarioPlayback, APlayerWithoutNeighboursSaysSoAndStartsNothing) {
  PlaybackGame g;
  ScenarioPlayer player;
  LogCapture logs;
  player.start_scenario_playback(*g.runtime, "data02.arc", "main", main_script());
  EXPECT_FALSE(player.scenario_player_present(*g.runtime));
  EXPECT_EQ(logs.count_containing("no graph neighbours attached"), 1u);
  player.attach_graph_neighbours(g.neighbours);
  player.start_scenario_playback(*g.runtime, "data02.arc", "main", main_script());
  EXPECT_TRUE(player.scenario_player_present(*g.runtime));
  EXPECT_TRUE(player.scenario_playback_active(*g.runtime));
}

// A transfer enters the script as a call: empty stack and locals, the globals shared; the called
// script's final ret gives the caller its stack and locals back.
TEST(ScenarioPlayback, ATransferIsEnteredAsACall) {
  struct Case {
    const char* file;
    std::optional<std::string> symbol;
    std::int32_t first_push;
  };
  for (const Case& c : {Case{"scene02", "start", 222}, Case{"scene03", std::nullopt, 111}}) {
    SCOPED_TRACE(c.file);
    PlaybackGame g;
    g.start_playing();
    g.request_transfer(c.symbol);
    append_scenario_script(*g.runtime, c.file);
    ScenarioProgram& p = g.program();
    ASSERT_EQ(p.frames.size(), 1u);
    EXPECT_FALSE(p.transfer_symbol.pending);
    EXPECT_TRUE(p.stack.empty());
    EXPECT_TRUE(p.memory.empty());
    EXPECT_EQ(p.globals, (ScenarioCells{{3, V::integer(9)}}));
    ASSERT_LT(p.pc, p.source->code.size());
    EXPECT_EQ(p.source->code[p.pc].op, ScenarioOp::Push);
    EXPECT_EQ(p.source->code[p.pc].operands.at(0), V::integer(c.first_push)) << "entered at the symbol";
    EXPECT_TRUE(g.runtime->scenario.loaded_scripts.contains(c.file));

    (void)run_scenario_vm(p, false);
    EXPECT_TRUE(p.frames.empty());
    EXPECT_EQ(p.stack, (std::vector<V>{V::integer(7)})) << "the caller's stack is back";
    EXPECT_EQ(p.memory, (ScenarioCells{{-4, V::integer(5)}}));
    EXPECT_TRUE(p.halted) << "the caller went on after its transfer, to its own end";
  }
}

TEST(ScenarioPlayback, AFailedTransferWarnsAndTheCallerGoesOn) {
  struct Case {
    const char* file;
    std::optional<std::string> symbol;
    const char* warning;
  };
  const Case cases[] = {
      {"nowhere", std::nullopt, "TCS scenario script missing"},
      {"scene02", "absent", "TCS scenario script parse failed"},
      {"broken", std::nullopt, "TCS scenario script parse failed"},
      {"huge", std::nullopt, "TCS scenario script too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    PlaybackGame g;
    g.start_playing();
    g.request_transfer(c.symbol);
    LogCapture logs;
    append_scenario_script(*g.runtime, c.file);
    EXPECT_EQ(logs.count(c.warning), 1u);
    EXPECT_EQ(logs.events().size(), 1u) << "one warning, nothing else";
    ScenarioProgram& p = g.program();
    EXPECT_TRUE(p.frames.empty());
    EXPECT_FALSE(p.transfer_symbol.pending);
    EXPECT_EQ(p.stack, (std::vector<V>{V::integer(7)}));
    EXPECT_EQ(p.pc, 1u);
  }
  PlaybackGame g;
  g.start_playing();
  LogCapture logs;
  append_scenario_script(*g.runtime, "scene02");
  EXPECT_EQ(logs.count("TCS scenario script parse failed"), 1u) << "no transfer pending";
  EXPECT_TRUE(g.program().frames.empty());
}

// A script calling into itself nests at most 64 deep, and every level shares the script's one parse: the
// file is read and parsed once, the later calls name the same script as the first.
TEST(ScenarioPlayback, TransfersNestAtMost64DeepOverOneParse) {
  PlaybackGame g;
  g.start_playing();
  LogCapture logs;
  for (int i = 0; i < 65; ++i) {
    g.request_transfer(std::nullopt);
    append_scenario_script(*g.runtime, "scene02");
  }
  EXPECT_EQ(g.program().frames.size(), kMaxScenarioTransferDepth);
  const ScenarioScript* scene02 = g.program().source.get();
  EXPECT_EQ(scene02->file, "scene02");
  for (std::size_t i = 1; i < g.program().frames.size(); ++i)
    EXPECT_EQ(g.program().frames[i].source.get(), scene02) << "level " << i;
  EXPECT_EQ(g.program().source.use_count(), 64);
  EXPECT_NE(g.program().frames[0].source.get(), scene02) << "the main script is its own";
  std::size_t appended = 0;
  for (const auto& e : logs.events())
    if (e.message == "TCS scenario script appended") {
      ++appended;
      EXPECT_EQ(e.fields.at("archive"), "<loose>");
      EXPECT_EQ(e.fields.at("previously_loaded"), appended == 1 ? "false" : "true");
    }
  EXPECT_EQ(appended, 64u);
  EXPECT_FALSE(g.program().transfer_symbol.pending);
  ASSERT_EQ(logs.count("TCS scenario transfer depth exceeded"), 1u);
  for (const auto& e : logs.events())
    if (e.message == "TCS scenario transfer depth exceeded") {
      EXPECT_EQ(e.level, platform::log::Level::Warn);
      EXPECT_EQ(e.fields.at("file"), "scene02");
      EXPECT_EQ(e.fields.at("depth"), "64");
    }
}

// Distinct scripts nest only while the scripts held total at most their limit: four of 500 KiB fit beside
// the main script, a fifth is refused before it is read and the caller goes on; a script already held is
// entered again over its parse, which holds nothing more.
TEST(ScenarioPlayback, DistinctScriptsNestWithinTheBytesTheyHold) {
  PlaybackGame g;
  std::vector<std::uint8_t> chain = main_script();
  chain.resize(500 * 1024, 0);
  for (int i = 0; i < 5; ++i) write_file(g.game() / ("chain" + std::to_string(i)), chain);
  g.start_playing();
  LogCapture logs;
  for (int i = 0; i < 5; ++i) {
    g.request_transfer(std::nullopt);
    append_scenario_script(*g.runtime, "chain" + std::to_string(i));
  }
  EXPECT_EQ(g.program().frames.size(), 4u);
  EXPECT_EQ(g.program().source->file, "chain3");
  EXPECT_FALSE(g.program().transfer_symbol.pending);
  ASSERT_EQ(logs.count("TCS scenario scripts held exceed their limit"), 1u);
  for (const auto& e : logs.events())
    if (e.message == "TCS scenario scripts held exceed their limit") {
      EXPECT_EQ(e.fields.at("file"), "chain4");
      EXPECT_EQ(e.fields.at("bytes"), std::to_string(chain.size()));
      EXPECT_EQ(e.fields.at("limit"), std::to_string(kMaxScenarioHeldScriptBytes));
    }
  g.request_transfer(std::nullopt);
  append_scenario_script(*g.runtime, "chain0");
  EXPECT_EQ(g.program().frames.size(), 5u) << "a held script is entered again";
  EXPECT_EQ(g.program().source, g.program().frames[1].source);
}

}  // namespace
}  // namespace quillmere::app
