/*
 * Checks the one-line diagnostics text and the quoting of labels inside it. Readings go in either
 * through a fake reader, which also records whether the trace was fetched, or as an already
 * gathered input struct. The resulting text is compared whole for the starting state and by
 * fragments once a pass has run.
 */
#include "quillmere-app/host/src/diagnostics_line.hpp"

#include <string>

#include <gtest/gtest.h>

#include "quillmere-app/host/tests/fixtures/fake_engine_state_reader.hpp"

namespace {

using namespace quillmere::app;

TEST(DiagnosticsLine, BeforeTheFirstPass) {
  quillmere::app::testing::FakeEngineStateReader reader;
  reader.runtime_readings.logical_width = -1;
  reader.runtime_readings.logical_height = 600;
  reader.runtime_readings.engine_time_ms = 1234;
  reader.vm_readings.usage = {1, 4096, 8192};
  // The trace is filled only so that fetching it could be noticed: the line has no trace field,
  // and the reader's flag must stay false.
  reader.vm_readings.recent_trace = {"not read"};
  EXPECT_EQ(diagnostics_text(reader),
            "stop=None pc=0 steps=0 time_ms=1234 screen=-1x600 surfaces=0 textures=0 renderer=false pending=0 "
            "program=None vm=VmResourceUsage { vm_count: 1, memory_bytes: 4096, memory_capacity_bytes: 8192 } "
            "image_bytes=0 blob_bytes=0 program_cache=0 cached_instructions=0 vm_programs=0 vm_instructions=0 "
            "movies=[] engine_frames=0");
  EXPECT_FALSE(reader.trace_read);
}

TEST(DiagnosticsLine, PassMoviesAndCounters) {
  EngineStateInput input;
  PassSummary pass;
  pass.program_label = "/home/me/game/title._tp";
  pass.outcome = quillmere::vm::StepOutcome::WaitingForInput;
  pass.program_counter = 17;
  pass.steps = 4096;
  input.runtime.last_pass = pass;
  input.runtime.renderer_attached = true;
  input.runtime.loaded_textures = 3;
  input.runtime.pending_requests = 2;
  input.runtime.frame_counter = 60;
  input.media.surfaces_count = 4;
  // The initializers run id, state, playing, frames, but the line prints playing before state: {3,
  // 1, true, 240} becomes (3, true, 1, Some(240)).
  input.media.movies = {{3, 1, true, 240}, {5, 0, false, std::nullopt}};
  input.vm.programs_count = 2;
  input.vm.programs_instructions = 300;
  const std::string line = diagnostics_text(input);
  EXPECT_TRUE(line.starts_with("stop=Some(WaitingForInput) pc=17 steps=4096 ")) << line;
  EXPECT_NE(line.find(" surfaces=4 textures=3 renderer=true pending=2 program=Some(\"<game>/title._tp\") "), std::string::npos)
      << line;
  EXPECT_NE(line.find(" vm_programs=2 vm_instructions=300 movies=[(3, true, 1, Some(240)), (5, false, 0, None)] "
                      "engine_frames=60"),
            std::string::npos)
      << line;
  EXPECT_TRUE(line.ends_with("engine_frames=60"));
}

TEST(DiagnosticsLine, QuotedLabels) {
  struct Case {
    const char* label;
    const char* quoted;
  };
  const Case cases[] = {
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"tab\tnl\ncr\r", R"("tab\tnl\ncr\r")"},
      {"bell\x07", R"("bell\u{7}")"},
      {"\xE6\x97\xA5", "\"\xE6\x97\xA5\""},
  };
  for (const Case& c : cases) EXPECT_EQ(quoted_label(c.label), c.quoted) << c.label;
  // This case stays out of the table because a const char* label would end at the NUL; the
  // explicit length of 4 keeps it in the string.
  EXPECT_EQ(quoted_label(std::string("nul\0", 4)), R"("nul\0")");
}

}  // namespace
