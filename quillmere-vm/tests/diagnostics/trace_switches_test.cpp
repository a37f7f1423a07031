/*
 * Checks how the trace switches are parsed and what they turn on, at two levels. The parsing tests
 * feed read_trace_switches() from a map, so many environments can be tried in one process. The
 * process-wide queries answer from the real environment, which is read once per process, so those
 * tests start a child with the wanted variables, let it print the answers under the prefix
 * "switch:" and compare the lines.
 */
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/tests/subprocess.hpp"

namespace quillmere::vm {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup keeps an unset variable (nullopt) apart from one set to the empty string. Presence
// switches depend on this: an empty value turns them on.
TraceSwitches switches_from(const Env& env) {
  return read_trace_switches([&](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

TEST(SwitchNumber, Forms) {
  // Accepted are decimal digits with at most one leading plus, and nothing around them. The
  // largest 64-bit value passes; one more gives no value instead of wrapping to 0.
  const struct {
    std::optional<std::string_view> text;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"12", 12},
      {"+12", 12},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt},  // past 64 bits
      {"12 ", std::nullopt},
      {" 12", std::nullopt},
      {"-12", std::nullopt},
      {"0x1F", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"", std::nullopt},
      {"1\xFF", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_switch_number(c.text), c.value) << (c.text ? *c.text : "<unset>");
}

TEST(WatchAddresses, WindowAddressesAndBadPieces) {
  // Addresses from 0x04000000 map to offsets from 0x900000, so 0x04000010 becomes 0x900010, and
  // 0x08000000 becomes 0x800000. The plain 16 is decimal and stays 0x10. A bad piece is dropped
  // without losing its neighbours.
  EXPECT_EQ(parse_watch_addresses("0x04000010, 16, bogus, 0x08000000"),
            (std::vector<std::uint32_t>{0x900010, 0x10, 0x800000}));
  // A plain 0x900000 does not pass as an offset, although the window address 0x04000000 yields
  // that very number. It stays in the list as 0xFFFFFFFF, unlike a malformed piece, which
  // disappears.
  EXPECT_EQ(parse_watch_addresses("0x00900000"), (std::vector<std::uint32_t>{0xFFFFFFFF}));
  // The one "+" sits before the digits, after the hexadecimal prefix.
  EXPECT_EQ(parse_watch_addresses("0x+5, +-5, +0x5, 0x++5, 0x7FFFFF"), (std::vector<std::uint32_t>{5, 0x7FFFFF}));
}

TEST(TraceSwitches, ReadFromAnEnvironment) {
  const TraceSwitches none = switches_from({});
  EXPECT_FALSE(none.trace_program);
  EXPECT_FALSE(none.call_frames || none.sound_calls || none.vm_branches || none.native_return_audit || none.debug ||
               none.msgwnd_loop);
  EXPECT_TRUE(none.watched_offsets.empty());

  // Presence switches are on for any value, the empty one and non-UTF-8 bytes included.
  const TraceSwitches all = switches_from({{"TRACE_CALL_FRAMES", ""},
                                           {"TRACE_SOUND_CALLS", ""},
                                           {"TRACE_VM_BRANCHES", "0"},
                                           {"QUILLMERE_NATIVE_RETURN_AUDIT", "\xFF"},
                                           {"DEBUG", "no"},
                                           {"TRACE_MSGWND_LOOP", "1"},
                                           {"QUILLMERE_TRACE_PROGRAM", "title._tp"},
                                           {"TRACE_WATCH_ADDR", "16,0x04000000"}});
  EXPECT_TRUE(all.call_frames && all.sound_calls && all.vm_branches && all.native_return_audit && all.debug &&
              all.msgwnd_loop);
  EXPECT_EQ(all.trace_program, "title._tp");
  EXPECT_EQ(all.watched_offsets, (std::vector<std::uint32_t>{16, 0x900000}));

  // The program filter needs usable text, so an empty or non-UTF-8 value leaves it unset, where a
  // presence switch would be on.
  EXPECT_FALSE(switches_from({{"QUILLMERE_TRACE_PROGRAM", ""}}).trace_program);
  EXPECT_FALSE(switches_from({{"QUILLMERE_TRACE_PROGRAM", "a\xFF"}}).trace_program);
  // One invalid byte discards the whole list; the leading 16 is not rescued.
  EXPECT_TRUE(switches_from({{"TRACE_WATCH_ADDR", "16\xFF"}}).watched_offsets.empty());
}

// TRACE_CALL_FRAMES is the gate, and the id merely narrows it. The id follows the rules of
// parse_switch_number(): "+12" is 12, so VM 13 is not traced, while "0xC" is no number and
// therefore restricts nothing.
TEST(TraceSwitches, CallFramesFollowTheVmId) {
  const struct {
    Env env;
    std::uint64_t vm;
    bool on;
  } cases[] = {
      {{}, 1, false},
      {{{"TRACE_CALL_FRAMES_VM", "12"}}, 12, false},  // the id alone does not switch tracing on
      {{{"TRACE_CALL_FRAMES", ""}}, 5, true},
      {{{"TRACE_CALL_FRAMES", ""}, {"TRACE_CALL_FRAMES_VM", "+12"}}, 12, true},
      {{{"TRACE_CALL_FRAMES", ""}, {"TRACE_CALL_FRAMES_VM", "+12"}}, 13, false},
      // Not numbers: every VM is traced.
      {{{"TRACE_CALL_FRAMES", ""}, {"TRACE_CALL_FRAMES_VM", "12 "}}, 13, true},
      {{{"TRACE_CALL_FRAMES", ""}, {"TRACE_CALL_FRAMES_VM", "-12"}}, 13, true},
      {{{"TRACE_CALL_FRAMES", ""}, {"TRACE_CALL_FRAMES_VM", "0xC"}}, 13, true},
      {{{"TRACE_CALL_FRAMES", ""}, {"TRACE_CALL_FRAMES_VM", "+"}}, 13, true},
  };
  for (const auto& c : cases) EXPECT_EQ(call_frame_trace_enabled(switches_from(c.env), c.vm), c.on);
}

// --- The process-wide reading, in child processes ---

constexpr std::string_view kAllSwitches[] = {
    "QUILLMERE_TRACE_PROGRAM", "TRACE_CALL_FRAMES", "TRACE_CALL_FRAMES_VM", "TRACE_SOUND_CALLS",
    "TRACE_VM_BRANCHES", "QUILLMERE_NATIVE_RETURN_AUDIT", "DEBUG", "TRACE_MSGWND_LOOP", "TRACE_WATCH_ADDR"};

// Prints what the process-wide queries answer; run by the tests below in a child process.
TEST(TraceSwitchesChild, DISABLED_Print) {
  // The filter is copied into a std::string because printf needs terminated text.
  const auto filter = trace_program_filter();
  std::printf("switch:program=%s\n", filter ? std::string(*filter).c_str() : "<none>");
  std::printf("switch:frames12=%d frames13=%d\n", call_frame_trace_enabled(12), call_frame_trace_enabled(13));
  std::printf("switch:sound=%d branches=%d audit=%d debug=%d msgwnd=%d\n", sound_call_trace_enabled(),
              branch_trace_enabled(), native_return_audit_enabled(), debug_switch_enabled(),
              msgwnd_loop_trace_enabled());
  // Every offset is followed by a comma, the last one too, so the expected text ends in one.
  std::string watched;
  for (std::uint32_t w : watched_memory_offsets()) watched += std::to_string(w) + ",";
  std::printf("switch:watch=%s\n", watched.c_str());
  // A new thread starts with the process-wide watch list.
  const VmThread thread = construct_vm_thread(MemoryBuffer::zeroed(16), {});
  std::printf("switch:thread_watch=%zu\n", thread.watched_offsets.size());
}

// Runs the printing test in a child with the given settings and returns its lines without the
// prefix. A failed child is reported together with its output but does not stop the caller, which
// may then get fewer lines than it expects.
std::vector<std::string> child_switches(std::initializer_list<std::string> set) {
  const testing::ChildResult child = testing::run_test_in_child("TraceSwitchesChild.DISABLED_Print", kAllSwitches, set);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  return testing::lines_with_prefix(child.output, "switch:");
}

TEST(TraceSwitchesProcess, UnsetLeavesEverythingOff) {
  EXPECT_EQ(child_switches({}), (std::vector<std::string>{"program=<none>", "frames12=0 frames13=0",
                                                          "sound=0 branches=0 audit=0 debug=0 msgwnd=0", "watch=",
                                                          "thread_watch=0"}));
}

TEST(TraceSwitchesProcess, SetSwitchesAreSeen) {
  // DEBUG=0 still counts as on, because presence alone decides. The watch list prints in decimal:
  // 9437200 is 0x900010 and 8388608 is 0x800000. The piece "bogus" is dropped, which leaves three
  // offsets for the new thread.
  EXPECT_EQ(child_switches({"QUILLMERE_TRACE_PROGRAM=title", "TRACE_CALL_FRAMES=", "TRACE_CALL_FRAMES_VM=+12",
                            "TRACE_SOUND_CALLS=", "TRACE_VM_BRANCHES=1", "QUILLMERE_NATIVE_RETURN_AUDIT=1", "DEBUG=0",
                            "TRACE_MSGWND_LOOP=x", "TRACE_WATCH_ADDR=0x04000010, 16, bogus, 0x08000000"}),
            (std::vector<std::string>{"program=title", "frames12=1 frames13=0",
                                      "sound=1 branches=1 audit=1 debug=1 msgwnd=1",
                                      "watch=9437200,16,8388608,", "thread_watch=3"}));
}

TEST(TraceSwitchesProcess, EmptyProgramFilterIsUnsetAndMalformedVmIdTracesAll) {
  const std::vector<std::string> lines =
      child_switches({"QUILLMERE_TRACE_PROGRAM=", "TRACE_CALL_FRAMES=1", "TRACE_CALL_FRAMES_VM=12 "});
  // Stops the test before the indexing below if the child printed too little.
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "program=<none>");
  // The trailing space makes the id malformed, so VM 13 is traced as well as 12.
  EXPECT_EQ(lines[1], "frames12=1 frames13=1");
}

}  // namespace
}  // namespace quillmere::vm
