/*
 * Checks the engine state document, from the status words and single sections up to the complete
 * JSON. Most tests fill an input struct by hand and call one section builder, while the last ones
 * pass a fake reader through the full path of gathering, building and size limiting. Much of the
 * data is deliberately longer than the lists keep, so the assertions show which end of a list
 * survives. Redaction, path hiding and invalid bytes are covered along the way.
 */
#include "quillmere-app/host/src/engine_state.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-app/host/tests/fixtures/fake_engine_state_reader.hpp"

namespace {

using namespace quillmere::app;
using quillmere::app::testing::FakeEngineStateReader;
using quillmere::vm::StepOutcome;

// Fields left at their defaults show up in later expectations as pc 0, steps 0 and a null offset.
PassSummary pass_ending(StepOutcome outcome) {
  PassSummary pass;
  pass.program_label = "sysprg.arc:title._tp";
  pass.outcome = outcome;
  return pass;
}

// The cases walk down the order of precedence: closing or halted, then faults, then paused, then
// the waits, then running, and booting when nothing has happened. Several cases set two conditions
// at once so that swapping two rules would fail.
TEST(EngineStateStatus, FirstRuleThatHoldsDecides) {
  struct Case {
    const char* name;
    bool closing = false;
    bool halted = false;
    std::optional<StepOutcome> outcome = std::nullopt;
    bool pending_error = false;
    std::uint32_t paused = 0;
    std::uint64_t pending_requests = 0;
    // -2 stands for no pending VM request here: with it the last case gets as far as "booting",
    // while 7 gives "waiting".
    std::int32_t vm_request = -2;
    std::uint64_t frames = 0;
    const char* phase;
  };
  const Case cases[] = {
      {.name = "halted beats an unknown opcode", .halted = true, .outcome = StepOutcome::UnknownOpcode, .phase = "halted"},
      {.name = "closing", .closing = true, .outcome = StepOutcome::WaitingForTime, .phase = "halted"},
      {.name = "unknown opcode", .outcome = StepOutcome::UnknownOpcode, .pending_error = true, .phase = "faulted"},
      {.name = "unknown dispatch", .outcome = StepOutcome::UnknownDispatch, .phase = "faulted"},
      {.name = "error beats paused", .pending_error = true, .paused = 1, .phase = "faulted"},
      {.name = "paused beats waiting", .outcome = StepOutcome::WaitingForHost, .paused = 1, .phase = "paused"},
      {.name = "input wait", .outcome = StepOutcome::WaitingForInput, .phase = "waiting"},
      {.name = "procedure wait", .outcome = StepOutcome::WaitingForProcedure, .phase = "waiting"},
      {.name = "host request", .outcome = StepOutcome::Yielded, .pending_requests = 1, .phase = "waiting"},
      {.name = "VM request", .vm_request = 7, .phase = "waiting"},
      {.name = "quantum", .outcome = StepOutcome::QuantumExhausted, .phase = "running"},
      {.name = "frames", .frames = 1, .phase = "running"},
      {.name = "nothing yet", .phase = "booting"},
  };
  // Each case starts from a default input, so the conditions it does not list stay at their
  // defaults.
  for (const Case& c : cases) {
    EngineStateInput input;
    input.runtime.closing = c.closing;
    input.vm.halted = c.halted;
    if (c.outcome) input.runtime.last_pass = pass_ending(*c.outcome);
    if (c.pending_error) input.runtime.pending_error = "boom";
    input.runtime.paused = c.paused;
    input.runtime.pending_requests = c.pending_requests;
    input.vm.pending_host_request = c.vm_request;
    input.runtime.frame_counter = c.frames;
    EXPECT_EQ(status_word(input), c.phase) << c.name;
  }
}

// A pass that ended in a wait hides the system wait, as in the first case, where 3 is ignored in
// favour of "input". Otherwise a nonzero system wait is shown with its number, negatives included,
// and 0 means no wait at all.
TEST(EngineStateStatus, WaitStateFollowsThePassThenTheSystemWait) {
  struct Case {
    std::optional<StepOutcome> outcome;
    std::int32_t system_wait;
    std::optional<std::string> wait;
  };
  const Case cases[] = {
      {StepOutcome::WaitingForInput, 3, "input"},  {StepOutcome::WaitingForInputOrTime, 0, "input_or_time"},
      {StepOutcome::WaitingForTime, 0, "time"},     {StepOutcome::WaitingForProcedure, 0, "procedure"},
      {StepOutcome::WaitingForHost, 0, "host_request"}, {StepOutcome::Yielded, 3, "sys_wait:3"},
      {std::nullopt, -4, "sys_wait:-4"},            {StepOutcome::Yielded, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    EngineStateInput input;
    if (c.outcome) input.runtime.last_pass = pass_ending(*c.outcome);
    input.vm.system_wait_state = c.system_wait;
    EXPECT_EQ(wait_state(input), c.wait);
  }
}

TEST(EngineStateExecution, BeforeTheFirstPassAndWithDeepStacks) {
  EngineStateInput input;
  // Until a pass has run, the script and counter come from the VM's current program and
  // instruction index. The directories are cut from the label, leaving what stands up to the colon
  // and the file name.
  input.vm.current_program = "C:\\Games\\x\\title._tp";
  input.vm.current_instruction_index = 12;
  CaptureJson booting = execution_section(input);
  EXPECT_EQ(booting["phase"], "booting");
  EXPECT_EQ(booting["stepCount"], 0);
  EXPECT_EQ(booting["activeScript"], "C:title._tp");
  EXPECT_EQ(booting["programCounter"], 12);
  EXPECT_EQ(booting["lineNumber"], 0);
  EXPECT_TRUE(booting["waitState"].is_null());
  EXPECT_TRUE(booting["activeLabel"].is_null());

  // Closing changes the phase to "halted" but does not hide the wait: the section still reports
  // "time" from the last pass.
  input.runtime.closing = true;
  input.runtime.last_pass = pass_ending(StepOutcome::WaitingForTime);
  input.runtime.last_pass->steps = 99;
  input.runtime.last_pass->program_counter = 5;
  input.runtime.last_pass->instruction_offset = 0x40;
  // Forty frames exceed the 32 that are kept. The outermost ones are dropped, so the first frame
  // left is number 8 and the last is 39, which has no offset.
  for (std::uint64_t i = 0; i < 40; ++i)
    input.vm.call_stack.push_back({"sysprg.arc:f" + std::to_string(i), i == 39 ? std::nullopt : std::optional<std::uint32_t>(7), i});
  const CaptureJson closing = execution_section(input);
  EXPECT_EQ(closing["phase"], "halted");
  EXPECT_EQ(closing["waitState"], "time");
  EXPECT_EQ(closing["stepCount"], 99);
  EXPECT_EQ(closing["activeScript"], "sysprg.arc:title._tp");
  EXPECT_EQ(closing["lineNumber"], 0x40);
  ASSERT_EQ(closing["callStack"].size(), 32u);
  EXPECT_EQ(closing["callStack"].back(), (CaptureJson{{"script", "sysprg.arc:f39"}, {"label", nullptr}, {"pc", 39}, {"line", 0}}))
      << "the innermost frame last; no offset gives line 0";
  EXPECT_EQ(closing["callStack"].front()["pc"], 8);
}

TEST(EngineStateData, DigestSamplesAndNames) {
  MemoryValueDigest empty;
  VmDataSummary nothing;
  empty.finish(nothing);
  CaptureJson section = data_section(nothing);
  // With nothing added the digest is the FNV-1a 64-bit offset basis, written as a hexadecimal
  // string.
  EXPECT_EQ(section["bankDigests"]["memValuesFnv1a"], "0xCBF29CE484222325");
  EXPECT_EQ(section["numericVarCount"], 0);
  EXPECT_EQ(section["sampleNumbers"], CaptureJson::object());
  EXPECT_EQ(section["sampleSwitches"], CaptureJson::object());

  MemoryValueDigest digest;
  digest.add_signed(-1, 0);  // counted and digested, no sample
  digest.add_signed(16, -5);
  digest.add_text();
  digest.add_unsigned(17, 4294967295u);
  // These 100 keys join -1, 16 and 17 to make 103 numeric entries, and the text makes 104 in all.
  // Of the 64 samples, 16 and 17 take two, leaving 62 places for keys 100 to 161; 161 is 0xA1, so
  // 0xA2 is the first one left out.
  for (std::int32_t key = 100; key < 200; ++key) digest.add_signed(key, key);
  VmDataSummary summary;
  digest.finish(summary);
  section = data_section(summary);
  EXPECT_EQ(section["numericVarCount"], 103);
  EXPECT_EQ(section["stringVarCount"], 1);
  EXPECT_EQ(summary.mem_values_count, 104u);
  ASSERT_EQ(section["sampleNumbers"].size(), 64u);
  EXPECT_EQ(section["sampleNumbers"]["0x00000010"], -5);
  EXPECT_EQ(section["sampleNumbers"]["0x00000011"], 4294967295u);
  EXPECT_EQ(section["sampleNumbers"].items().begin().key(), "0x00000010");
  EXPECT_TRUE(section["sampleNumbers"].contains("0x000000A1")) << "the 64 smallest keys";
  EXPECT_FALSE(section["sampleNumbers"].contains("0x000000A2"));

  // The digest is FNV-1a over each numeric key and value, four bytes little-endian each.
  quillmere::platform::bytes::Fnv1a64 expected;
  // The key -1 goes in as its 32-bit pattern 0xFFFFFFFF, followed by its value 0.
  for (std::uint32_t word : {0xFFFFFFFFu, 0u}) expected.add_u32_le(word);
  MemoryValueDigest one;
  one.add_signed(-1, 0);
  one.add_text();
  VmDataSummary single;
  one.finish(single);
  EXPECT_EQ(single.mem_values_fnv1a, expected.value()) << "a text entry leaves the digest alone";
}

TEST(EngineStateSections, MediaIoFaultAndEngineSpecific) {
  EngineStateInput input;
  input.runtime.logical_width = -1;
  input.runtime.logical_height = 600;
  // The two lists hold three voices, and each one whose state is not kPlaybackStopped counts as
  // playing, which makes two. With the flag false nothing is counted, even if the lists are not
  // empty.
  const AudioVoiceCount voices = count_audio_voices(true, std::vector<std::uint8_t>{0, kPlaybackStopped},
                                                    std::vector<std::uint8_t>{2});
  EXPECT_EQ(voices.loaded, 3u);
  EXPECT_EQ(voices.playing, 2u);
  EXPECT_EQ(count_audio_voices(false, std::vector<std::uint8_t>{0}, {}).loaded, 0u);
  input.media.audio_voices_loaded = voices.loaded;
  input.media.audio_voices_playing = voices.playing;
  // Only the last of 20 movies plays, and the section lists the first 16, so the playing flag has
  // to be worked out from the full set.
  for (int i = 0; i < 20; ++i) input.media.movies.push_back({i, 1, i == 19, std::nullopt});
  for (int i = 0; i < 50; ++i) input.runtime.missing_resources.push_back("<game>/bgm" + std::to_string(i) + ".ogg");
  for (int i = 0; i < 70; ++i) input.runtime.archive_paths.push_back("/games/x/data" + std::to_string(i) + ".arc");
  // A name that is not valid UTF-8 and a path with nothing after its last slash both give no
  // usable name. They still use up two of the 64 places examined, so data64 and later do not move
  // up to replace them.
  input.runtime.archive_paths[0] = "/games/x/bad\xFF.arc";
  input.runtime.archive_paths[1] = "/games/x/";
  // Ops are kept by highest count first and then by name. The ten with count 5 take ten of the 32
  // places, and op110 to op131 fill the rest.
  for (int i = 0; i < 40; ++i) input.vm.unimplemented_ops["op" + std::to_string(100 + i)] = i < 10 ? 5 : 1;
  input.runtime.pending_error = std::string(2000, 'e') + " at /home/me/game";
  input.runtime.compatibility_profile = 4;
  input.vm.recent_trace = {"trace /tmp/secret.log"};

  const CaptureJson media = media_section(input);
  // A negative width is reported as 0 here, while the diagnostics line prints it as it is.
  EXPECT_EQ(media["logicalWidth"], 0);
  EXPECT_EQ(media["logicalHeight"], 600);
  EXPECT_EQ(media["renderer"], "unknown");
  EXPECT_EQ(media["audioVoicesLoaded"], 3);
  EXPECT_EQ(media["audioVoicesPlaying"], 2);
  EXPECT_EQ(media["moviePlaying"], true) << "the 20th movie counts though it is not listed";

  const CaptureJson io = io_section(input);
  ASSERT_EQ(io["mountedArchives"].size(), 62u) << "64 examined, two without a usable name";
  EXPECT_EQ(io["mountedArchives"][0], "data2.arc");
  EXPECT_EQ(io["encoding"], "Shift_JIS");
  EXPECT_EQ(io["compatibilityProfile"], "Legacy151");
  ASSERT_EQ(io["missingResources"].size(), 32u);
  // Of 50 missing resources the latest 32 are kept, so the list starts at number 18; the archive
  // list above keeps its beginning instead.
  EXPECT_EQ(io["missingResources"][0], "<game>/bgm18.ogg");

  const CaptureJson fault = fault_context_section(input);
  EXPECT_TRUE(fault["lastErrorCode"].is_null());
  EXPECT_LE(fault["lastErrorMessage"].get<std::string>().size(), 512u);
  EXPECT_TRUE(fault["recentLogs"].empty());
  const CaptureJson& ops = fault["unimplementedOps"];
  ASSERT_EQ(ops.size(), 32u);
  EXPECT_EQ(ops.items().begin().key(), "op100");
  EXPECT_EQ(ops["op100"], 5);
  EXPECT_TRUE(ops.contains("op131")) << "ties by name: op110..op131 fill the 22 places left";
  EXPECT_FALSE(ops.contains("op132"));

  const CaptureJson specific = engine_specific_section(input);
  ASSERT_EQ(specific["movies"].size(), 16u);
  EXPECT_EQ(specific["movies"][0], (CaptureJson{{"id", 0}, {"playing", false}, {"state", 1}, {"frames", nullptr}}));
  EXPECT_TRUE(specific["exclusiveThreadId"].is_null());
  EXPECT_TRUE(specific["stopReason"].is_null());
  EXPECT_TRUE(specific["fatalAsyncReport"].is_null());
  // Directories are replaced even when redaction is off, and only the file name is left. Redaction
  // removes the trace as a whole.
  EXPECT_EQ(specific["recentTrace"], CaptureJson::array({"trace <path>/secret.log"}));
  EXPECT_EQ(specific["redacted"], false);
  EXPECT_EQ(specific["targetHeapLiveSlots"], CaptureJson::array({0, 0, 0, 0, 0}));
}

TEST(EngineStateJson, OneGatheringAndTheRedactFlag) {
  FakeEngineStateReader reader;
  reader.vm_readings.recent_trace = {"line"};
  // A thread id of -1 is a real reading and must come out as -1, distinct from the null written
  // when there is none.
  reader.vm_readings.exclusive_thread = -1;
  reader.runtime_readings.renderer_attached = true;
  reader.runtime_readings.gpu_backend = 2;
  reader.vm_readings.fatal_async_report = pass_ending(StepOutcome::UnknownDispatch);
  reader.runtime_readings.last_pass = pass_ending(StepOutcome::WatchdogExceeded);

  const CaptureJson redacted = engine_state_json(reader, true);
  // The counters are checked before the second call, so they prove that one document takes a
  // single reading of each group and that its sections describe the same moment.
  EXPECT_EQ(reader.runtime_reads, 1);
  EXPECT_EQ(reader.media_reads, 1);
  EXPECT_EQ(reader.vm_reads, 1);
  // Redaction keeps the trace from being fetched at all; an empty list in the output alone would
  // not show that.
  EXPECT_FALSE(reader.trace_read);
  EXPECT_EQ(redacted["engineSpecific"]["recentTrace"], CaptureJson::array());
  EXPECT_EQ(redacted["engineSpecific"]["redacted"], true);

  const CaptureJson open = engine_state_json(reader, false);
  EXPECT_EQ(open["engineSpecific"]["recentTrace"], CaptureJson::array({"line"}));
  // The keys are collected in iteration order, so this comparison fixes the order of the top-level
  // sections as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : open.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema", "engineId", "engineVariant", "engineVersion", "abiVersion",
                                            "capture", "execution", "data", "media", "io", "faultContext",
                                            "engineSpecific"}));
  EXPECT_EQ(open["schema"], "hexaplume.engine_state.v1");
  EXPECT_EQ(open["engineVariant"], "Brenwick");
  EXPECT_EQ(open["capture"]["status"], "ok");
  EXPECT_EQ(open["capture"]["safepoint"], "tick_boundary");
  // The bound is a moment in September 2020 in Unix milliseconds, so a count of seconds or the
  // time since start-up would fail.
  EXPECT_GT(open["capture"]["timestampMs"].get<std::uint64_t>(), 1'600'000'000'000u);
  EXPECT_EQ(open["media"]["renderer"], "gles3");
  EXPECT_EQ(open["engineSpecific"]["exclusiveThreadId"], -1);
  EXPECT_EQ(open["engineSpecific"]["stopReason"], "WatchdogExceeded");
  EXPECT_EQ(open["engineSpecific"]["fatalAsyncReport"],
            (CaptureJson{{"program", "sysprg.arc:title._tp"}, {"pc", 0}, {"offset", nullptr},
                         {"stopReason", "UnknownDispatch"}, {"steps", 0}, {"stubCount", 0}}));
}

TEST(EngineStateJson, SizeBound) {
  // 70,000 bytes, of which the trace takes 10,000: only the trace goes.
  FakeEngineStateReader reader;
  // The trace is 32 lines of 250 bytes, about 8,000 bytes of a 70,000-byte document.
  for (int i = 0; i < 32; ++i) reader.vm_readings.recent_trace.push_back(std::string(250, 't'));
  // An op name of 60,000 bytes and a trace of 32 * 250 = 8,000 together pass 65,536, but without
  // the trace the document fits. All 21 ops must therefore survive, the long one included.
  std::string blob(60000, 'r');
  reader.vm_readings.recent_ops.push_back({"p", blob, 0, 0});
  for (int i = 0; i < 20; ++i) reader.vm_readings.recent_ops.push_back({"p", "op", 0, 0});
  CaptureJson document = engine_state_json(reader, false);
  EXPECT_LE(dump_capture_json(document).size(), 65536u);
  EXPECT_EQ(document["capture"]["truncated"], true);
  EXPECT_TRUE(document["engineSpecific"]["recentTrace"].empty());
  EXPECT_EQ(document["execution"]["recentOps"].size(), 21u);

  // Names of a mebibyte, one in each list (and more entries than any list keeps): each is cut to 256
  // bytes, so the last step holds the document under 256 KiB.
  FakeEngineStateReader huge;
  const std::string mib(1 << 20, 'n');
  huge.runtime_readings.last_pass = pass_ending(StepOutcome::Yielded);
  huge.runtime_readings.last_pass->program_label = mib;
  huge.vm_readings.current_program = mib;
  for (int i = 0; i < 70; ++i) {
    // The long names sit at both ends because some lists keep their first entries and others their
    // last. The call stack is checked at its back and the archives at their front, so each check
    // meets a long name.
    const std::string name = i == 0 || i == 69 ? mib + std::to_string(i) : "name" + std::to_string(i);
    huge.vm_readings.call_stack.push_back({name, 1, 0});
    huge.vm_readings.recent_ops.push_back({name, "op", 0, 0});
    huge.vm_readings.async_tasks.push_back({name, name, 0, 1, true, false, false});
    huge.vm_readings.composite_archives.push_back(name);
    huge.vm_readings.unimplemented_ops[name] = 1;
    huge.vm_readings.recent_trace.push_back(name);
    huge.runtime_readings.missing_resources.push_back(name);
  }
  huge.vm_readings.fatal_async_report = huge.runtime_readings.last_pass;
  huge.runtime_readings.pending_error = mib;
  const CaptureJson bounded = engine_state_json(huge, false);
  // The bound is 262,144 bytes here, not 65,536: with this much data, dropping the trace is not
  // enough and the looser limit is the one that holds.
  EXPECT_LE(dump_capture_json(bounded).size(), 262144u);
  EXPECT_EQ(bounded["execution"]["activeScript"].get<std::string>().size(), 256u);
  EXPECT_EQ(bounded["execution"]["callStack"].back()["script"].get<std::string>().size(), 256u);
  EXPECT_EQ(bounded["engineSpecific"]["compositeArchives"][0].get<std::string>().size(), 256u);
  EXPECT_EQ(bounded["engineSpecific"]["fatalAsyncReport"]["program"].get<std::string>().size(), 256u);
}

TEST(EngineStateJson, InvalidBytesDoNotStopTheDocument) {
  FakeEngineStateReader reader;
  // 0xC3 opens a two-byte UTF-8 sequence that never finishes. The dump must write U+FFFD in its
  // place, the bytes EF BF BD, and still return the document.
  reader.vm_readings.composite_archives = {"bad\xC3"};
  const std::string text = dump_capture_json(engine_state_json(reader, true));
  EXPECT_NE(text.find("bad\xEF\xBF\xBD"), std::string::npos);
}

}  // namespace
