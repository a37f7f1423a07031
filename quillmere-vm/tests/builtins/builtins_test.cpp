// The VM's built-in system calls: which numbers are built-ins, the pop order and answers of the built
// rows, and the loud failures of the rows whose families are not built yet.

#include <gtest/gtest.h>

#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/builtins/builtin_harness.hpp"
#include "quillmere-vm/tests/vm_harness.hpp"

namespace quillmere::vm {
namespace {

using testing::FakeRuntime;
using testing::stack_ints;
using testing::thread_running;

using testing::Builtins;
using testing::I;
using testing::S;

// Checks is_vm_builtin against a table and, for the rows marked false, also runs the call. Number
// 0x81:0xD8 appears under variants 0 to 3 and is a built-in under 1 and 2 only, so the variant
// matters as much as the number.
TEST(VmBuiltins, SelectionDependsOnlyOnGroupNumberAndVariant) {
  struct Case {
    std::uint8_t group;
    std::uint16_t number;
    std::uint8_t variant;
    bool builtin;
  };
  const Case cases[] = {
      {0x80, 0xFF, 0, false}, {0x80, 0xFE, 0, true},  {0x80, 0x03, 0, false}, {0x80, 0x10, 0, false},
      {0x80, 0x58, 0, false}, {0x80, 0x45, 0, false}, {0x80, 0x00, 0, true},  {0x81, 0xF7, 0, true},
      {0x81, 0xF8, 0, false}, {0x81, 0xFF, 0, false}, {0x90, 0x00, 0, false}, {0xA0, 0x11, 0, false},
      {0x81, 0xD8, 0, false}, {0x81, 0xD8, 1, true},  {0x81, 0xD8, 2, true},  {0x81, 0xD8, 3, false},
      {0x81, 0x00, 0, false}, {0x81, 0x21, 1, true},  {0x81, 0xDA, 8, false}, {0x81, 0x44, 0, true},
  };
  for (const Case& c : cases) {
    // Group 0x81 and number 0xD8 pack into 0x8100D8, so a failure names its row.
    SCOPED_TRACE(testing::hex32(c.group << 16 | c.number) + " variant " + std::to_string(c.variant));
    EXPECT_EQ(is_vm_builtin(c.variant, c.group, c.number), c.builtin);
    if (c.builtin) continue;
    // A call that is not a built-in pops nothing.
    Builtins b;
    // try_vm_builtin takes no variant argument, so the thread has to carry the row's variant
    // before the call.
    b.thread.engine_variant = c.variant;
    auto answer = b.call(c.group, c.number, {I(1), I(2)});
    // Two layers are told apart: the outer expected would hold an error, while the empty inner
    // optional means "not a built-in".
    ASSERT_TRUE(answer.has_value());
    EXPECT_FALSE(answer->has_value());
    EXPECT_EQ(stack_ints(b.thread), (std::vector<std::int32_t>{1, 2}));
  }
}

// Sys80:12 walks a list of descriptor words up to a 0 and adds the state the runtime gives for
// each. The cases cover a null list, a normal sum, a sum past 32 bits, a list without its 0 and an
// address outside memory.
TEST(VmBuiltins, InputDescriptorSums) {
  Builtins b;
  b.runtime.descriptor_states = {{5, 10}, {6, -3}, {7, 0x7FFFFFFF}};
  EXPECT_EQ(b.value(0x80, 0x12, {I(0)}).as_int(), 0);  // address 0: memory is not read
  EXPECT_TRUE(b.runtime.log.empty());
  b.poke(0x1000, {5, 6, 0, 7});
  // 10 for descriptor 5 plus -3 for descriptor 6 is 7; the 7 stored after the 0 is not looked up,
  // or its 0x7FFFFFFF would show in the sum.
  EXPECT_EQ(b.value(0x80, 0x12, {I(0x1000)}).as_int(), 7);
  b.poke(0x1000, {7, 5, 0});
  // 0x7FFFFFFF + 10 is 0x80000009, which the script sees as a negative number rather than as an
  // error or a clamped value.
  EXPECT_EQ(b.value(0x80, 0x12, {I(0x1000)}).as_int(), static_cast<std::int32_t>(0x80000009u));  // wraps
  // A list whose last word before the end of plain memory is not zero.
  constexpr std::uint32_t kEnd = 0x800000;
  // The two words fill 0x7FFFF8 and 0x7FFFFC, so the search for the 0 has to step to 0x800000,
  // where the read fails.
  b.poke(kEnd - 8, {5, 6});
  // Once some words were read, running off the end is reported as a missing terminator; a first
  // word that cannot be read keeps the plain memory error, as the next check shows.
  EXPECT_EQ(b.error(0x80, 0x12, {I(static_cast<std::int32_t>(kEnd - 8))}),
            "Sys80:12 input descriptor array is not zero terminated");
  // An address outside memory is the memory error itself.
  EXPECT_EQ(b.error(0x80, 0x12, {I(static_cast<std::int32_t>(kEnd))}),
            vm_error_display(read_vm_int(b.thread, kEnd, 2).error()));
  b.runtime.keys_down = {0x41};
  EXPECT_EQ(b.value(0x80, 0x11, {I(0x41)}).as_int(), 1);
  EXPECT_EQ(b.value(0x80, 0x11, {I(0x42)}).as_int(), 0);
}

TEST(VmBuiltins, FullscreenHotkeysReadAtMostSixteenWords) {
  Builtins b;
  // Stores the codes 0x70 to 0x7F (112 to 127) in sixteen words; the next line replaces the last
  // one by 0, which leaves fifteen codes and a terminator in the sixteenth word.
  for (std::uint32_t i = 0; i < 16; ++i) b.poke(0x2000 + 4 * i, {0x70 + i});
  b.poke(0x2000 + 4 * 15, {0});
  ASSERT_TRUE(b.value(0x80, 0x62, {I(1), I(0x2000)}).is_none());
  ASSERT_EQ(b.runtime.log.size(), 1u);
  EXPECT_TRUE(b.runtime.log[0].starts_with("configure_fullscreen_hotkeys on 112 113"));
  EXPECT_TRUE(b.runtime.log[0].ends_with(" 126"));  // fifteen codes

  // With 0x7F in the sixteenth word there is no 0 within the limit, so the call fails instead of
  // passing on a shortened list.
  b.poke(0x2000 + 4 * 15, {0x7F});
  EXPECT_EQ(b.error(0x80, 0x62, {I(1), I(0x2000)}),
            "ディスプレイスタイルチェンジの対象として指定されたキーの配列が長過ぎます");
  // Flag 0 clears the setting and reads nothing, whatever the address.
  b.runtime.log.clear();
  ASSERT_TRUE(b.value(0x80, 0x62, {I(0), I(static_cast<std::int32_t>(0xFFFFFFF0u))}).is_none());
  EXPECT_EQ(b.runtime.log, (std::vector<std::string>{"configure_fullscreen_hotkeys off"}));
  // This covers the failed call above too: its two arguments were popped although it gave no
  // answer.
  EXPECT_TRUE(b.thread.value_stack.empty());
  ASSERT_TRUE(b.value(0x80, 0x62, {I(1), I(0)}).is_none());  // address 0: an empty list
  EXPECT_EQ(b.runtime.log.back(), "configure_fullscreen_hotkeys on");
}

// Sys80:89 writes one bit of a named table and answers 0 when done, 1 when there is no such table
// and 2 when the bit is outside it.
TEST(VmBuiltins, ReadFlagBits) {
  Builtins b;
  // The table has 12 bits in two bytes, so bits 12 to 15 exist in storage but are out of range.
  b.thread.read_flag_tables["seen"] = ReadFlagTable{12, {0x00, 0xFF}};
  struct Case {
    std::string table;
    std::int32_t bit;
    std::int32_t value;
    std::int32_t answer;
  };
  // Bit -1 answers 2 in "seen" but 1 in "other", so a missing table takes precedence over a bad
  // bit number.
  const Case cases[] = {{"seen", 3, 1, 0}, {"seen", 9, 0, 0}, {"seen", -1, 1, 2}, {"seen", 12, 1, 2},
                        {"other", -1, 1, 1}, {"other", 0, 1, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(b.value(0x80, 0x89, {S(c.table), I(c.bit), I(c.value)}).as_int(), c.answer) << c.table << " " << c.bit;
  // Setting bit 3 turns 0x00 into 0x08. Bit 9 is bit 1 of the second byte, so clearing it turns
  // 0xFF into 0xFD. The refused rows left no trace.
  EXPECT_EQ(b.thread.read_flag_tables["seen"].bytes, (std::vector<std::uint8_t>{0x08, 0xFD}));
}

// The calls build on each other through the state of one thread, so their order matters: the same
// B0 call answers 1 first and 0 when repeated, and the same B1 call succeeds once and then reports
// the section as missing.
TEST(VmBuiltins, ExclusionSectionsAndRecordTables) {
  Builtins b;
  EXPECT_EQ(b.value(0x80, 0xB0, {S("disk"), I(1)}).as_int(), 1);
  EXPECT_EQ(b.value(0x80, 0xB0, {S("disk"), I(1)}).as_int(), 0);
  EXPECT_EQ(b.value(0x80, 0xB6, {S("disk"), I(0)}).as_int(), 0);
  EXPECT_EQ(b.value(0x80, 0xB5, {S("disk")}).as_int(), static_cast<std::int32_t>(kExclusionNotHolder));
  EXPECT_EQ(b.value(0x80, 0xB1, {S("disk")}).as_int(), 0);
  EXPECT_EQ(b.value(0x80, 0xB1, {S("disk")}).as_int(), static_cast<std::int32_t>(kExclusionMissing));

  // The answer is a status, not the handle; the handle is written at 0x4000 and must be read back
  // from there for the D2 call.
  EXPECT_EQ(b.value(0x80, 0xD0, {I(0x4000), I(8)}).as_int(), 0);
  const std::int32_t handle = static_cast<std::int32_t>(b.peek(0x4000));
  b.poke(0x4100, {0x11111111, 0x22222222});
  EXPECT_EQ(b.value(0x80, 0xD2, {I(handle), S("first"), I(0x4100)}).as_int(), 0);
  ASSERT_EQ(b.thread.record_tables.size(), 1u);
  EXPECT_EQ(b.thread.record_tables.begin()->second.records.size(), 1u);
}

TEST(VmBuiltins, InternetReadAndSmallRows) {
  Builtins b;
  // A non-zero word is planted first, so that the 0 read back proves the failing call wrote to its
  // output address.
  b.poke(0x5000, {0x12345678});
  EXPECT_EQ(b.value(0x81, 0x31, {I(0x5000), S("http://x"), I(1), I(2)}).as_int(), -1);
  EXPECT_EQ(b.peek(0x5000), 0u);
  // With output address 0 the answer is still -1, not a memory error.
  EXPECT_EQ(b.value(0x81, 0x31, {I(0), S("http://x"), I(1), I(2)}).as_int(), -1);
  EXPECT_EQ(b.value(0x80, 0xFE).as_int(), 1);
  EXPECT_EQ(b.value(0x80, 0xEC).as_int(), 1);
  EXPECT_EQ(b.value(0x80, 0xFD).as_int(), 0);
  b.runtime.launcher = 1;
  EXPECT_EQ(b.value(0x80, 0xFD).as_int(), 1);
  EXPECT_TRUE(b.value(0x81, 0x64, {I(480), I(640)}).is_none());  // height, width in call order
  EXPECT_EQ(b.runtime.log.back(), "configure_logical_screen_size 480 640");
  // The test marks one key in the runtime's keyboard state, and Sys81:11 copies that state to
  // 0x6000 with one byte for each key.
  b.runtime.keyboard[0x41] = 0x80;
  EXPECT_TRUE(b.value(0x81, 0x11, {I(0x6000)}).is_none());
  // The word at 0x6040 covers the bytes 0x6040 to 0x6043, lowest first, so 0x80 in the byte at
  // 0x6041 reads as 0x8000.
  EXPECT_EQ(b.peek(0x6040), 0x8000u);  // key 0x41 at byte 0x41
  EXPECT_TRUE(b.value(0x80, 0x37, {S("extra\\")}).is_none());
  EXPECT_TRUE(b.value(0x80, 0x37, {S("first\\")}).is_none());
  // The path given last stands first, so later calls take precedence in the search order.
  EXPECT_EQ(b.thread.resource_search_paths, (std::deque<std::string>{"first\\", "extra\\"}));
  // The operand 5 is stored as plain true: the setting is a switch, not a number.
  EXPECT_TRUE(b.value(0x80, 0x36, {I(5)}).is_none());
  EXPECT_TRUE(b.thread.additional_resource_search);
  EXPECT_TRUE(b.thread.value_stack.empty());
}

// Sys81:38 is run with a count of 0, a count too large for memory and a count of 1. The first two
// must end before the desktop is asked, which the empty request list proves.
TEST(VmBuiltins, ResourceFileDialogChecksItsCountFirst) {
  Builtins b;
  // Seven arguments in call order: destination, count, list B, list A, two texts, mode.
  EXPECT_EQ(b.value(0x81, 0x38, {I(0x7000), I(0), I(0), I(0), S("a"), S("b"), I(1)}).as_int(), 7);
  EXPECT_TRUE(b.thread.value_stack.empty());
  EXPECT_TRUE(b.runtime.desktop_requests.empty());
  // A count whose lists cannot lie in memory fails before anything is read or kept.
  EXPECT_NE(b.error(0x81, 0x38, {I(0x7000), I(0x40000000), I(0x100), I(0x100), S("a"), S("b"), I(1)}).find("memory"),
            std::string::npos);
  // 0x40000000 entries of 4 bytes span 0x100000000 bytes, which is 0 in 32 bits; a size computed
  // in 32 bits would let this count through.
  EXPECT_TRUE(b.runtime.desktop_requests.empty());
  ASSERT_TRUE(write_c_string(b.thread, 0x7100, "one"));
  ASSERT_TRUE(write_c_string(b.thread, 0x7110, "two"));
  // Each list is an array of text addresses: the one at 0x7200 leads to "one" and the one at
  // 0x7210 to "two".
  b.poke(0x7200, {0x7100});
  b.poke(0x7210, {0x7110});
  // The answer has to be queued before the call, since the runtime hands it out while the built-in
  // runs.
  b.runtime.desktop_answers.push_back(DesktopAnswer{0, std::string("chosen"), 0, 0});
  EXPECT_EQ(b.value(0x81, 0x38, {I(0x7000), I(1), I(0x7210), I(0x7200), S("a"), S("b"), I(1)}).as_int(), 0);
  EXPECT_EQ(b.text_at(0x7000), "chosen");
  ASSERT_EQ(b.runtime.desktop_requests.size(), 1u);
  // The lists keep call order: B, passed as 0x7210, comes before A, passed as 0x7200.
  EXPECT_EQ(b.runtime.desktop_requests[0].lists, (std::vector<std::vector<std::string>>{{"two"}, {"one"}}));
}

// Runs two dialogs and a text request, with and without a queued answer, to pin what is written to
// memory and in which order the texts reach the runtime.
TEST(VmBuiltins, DesktopRowsOnlyHandOverRequests) {
  Builtins b;
  // Refused (the default answer): dialogs answer their refusal, nothing is written.
  b.poke(0x8000, {0xAAAAAAAA});
  EXPECT_EQ(b.value(0x80, 0xF0, {I(0x8000), I(0x8100), I(0x8200), S("t2"), I(1), I(2), S("t1"), I(0)}).as_int(), 0);
  // The planted word survives, so a refusal leaves the script's output buffer untouched.
  EXPECT_EQ(b.peek(0x8000), 0xAAAAAAAAu);
  b.runtime.desktop_answers.push_back(DesktopAnswer{0, std::string("name"), 12, 34});
  // The queued answer has status 0, which this call turns into 1 for the script, whereas Sys81:38
  // above hands the 0 through.
  EXPECT_EQ(b.value(0x80, 0xF0, {I(0x8000), I(0x8100), I(0x8200), S("t2"), I(1), I(2), S("t1"), S("o")}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x8000), "name");
  EXPECT_EQ(b.peek(0x8100), 12u);  // x at q
  EXPECT_EQ(b.peek(0x8200), 34u);  // y at p
  // Texts arrive in pop order: "o" was pushed last and comes first, "t2" was pushed first and
  // comes last.
  EXPECT_EQ(b.runtime.desktop_requests.back().texts, (std::vector<std::string>{"o", "t1", "t2"}));

  EXPECT_EQ(b.value(0x81, 0x3B, {I(1), S("shown"), S("x"), I(2)}).as_int(), -1);  // the second text popped
  EXPECT_EQ(b.runtime.desktop_requests.back().texts, (std::vector<std::string>{"shown"}));
  // The open-file dialog clears its buffer before asking.
  b.poke(0x8400, {0x41414141});
  // No answer is queued, so this call is refused with -1; the buffer is cleared all the same,
  // unlike that of Sys80:F0.
  EXPECT_EQ(b.value(0x80, 0x3B, {I(0x8400), S("4"), S("3"), S("2"), S("1"), I(0)}).as_int(), -1);
  EXPECT_EQ(b.peek(0x8400), 0u);
  EXPECT_TRUE(b.thread.value_stack.empty());
}

// Takes Sys80:F2 through three stages: a pointer list without its end, a value-list count that
// leaves memory, and a call that succeeds and hands over a filled request.
TEST(VmBuiltins, InstallerWorkflowChecksItsValueListsBeforeReading) {
  Builtins b;
  // Arguments in call order: text, f, e, n, text, d, c, b, five texts, a.
  auto args = [](std::int32_t count, std::int32_t list) {
    // `list` is passed for both d and c, so one array in memory serves as sources and as
    // destinations.
    return std::vector<VmValue>{S("t7"), I(0), I(0), I(count), S("t6"), I(list), I(list), I(0),
                                S("t5"), S("t4"), S("t3"), S("t2"), S("t1"), I(1)};
  };
  // A string-pointer list without its terminating 0 fails the call before anything is asked.
  VmThread unterminated = thread_running("ret");
  // The words from 0x100 to 0x40FF all point at the text "dir", so each entry is readable and what
  // fails the call is the absence of a 0.
  for (std::uint32_t i = 0; i < 0x1000; ++i) ASSERT_TRUE(write_vm_int(unterminated, 0x100 + 4 * i, 2, 0x80));
  ASSERT_TRUE(write_c_string(unterminated, 0x80, "dir"));
  std::vector<VmValue> listed = args(0, 0);
  listed[1] = I(0x100);  // the first string-pointer list
  for (VmValue& v : listed) push_value(unterminated, std::move(v));
  auto refused = try_vm_builtin(unterminated, b.runtime, 0x80, 0xF2);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(vm_error_display(refused.error()), "unterminated native string-pointer list at 0x00000100");
  EXPECT_TRUE(b.runtime.desktop_requests.empty());

  // With pointer lists that read, a value-list count whose range leaves memory fails before anything is
  // read or kept, and no request is made.
  struct WithLists : FakeRuntime {
    // This answer needs no list in memory, so the call gets past the pointer lists and reaches the
    // check of the value lists.
    std::expected<std::vector<std::string>, std::string> read_string_pointer_list(VmThread&, std::uint8_t, std::uint16_t,
                                                                                  std::uint32_t, std::uint32_t) override {
      return std::vector<std::string>{"entry"};
    }
  } lists;
  VmThread thread = thread_running("ret");
  for (VmValue& v : args(0x40000000, 0x100)) push_value(thread, std::move(v));
  auto huge = try_vm_builtin(thread, lists, 0x80, 0xF2);
  ASSERT_FALSE(huge.has_value());
  EXPECT_NE(vm_error_display(huge.error()).find("memory"), std::string::npos) << vm_error_display(huge.error());
  EXPECT_TRUE(lists.desktop_requests.empty());
  ASSERT_TRUE(write_c_string(thread, 0x200, "value"));
  ASSERT_TRUE(write_vm_int(thread, 0x100, 2, 0x200));
  // The thread that just failed is used again. The empty stack at the end therefore also shows
  // that the failed call popped its fourteen arguments.
  for (VmValue& v : args(1, 0x100)) push_value(thread, std::move(v));
  auto done = try_vm_builtin(thread, lists, 0x80, 0xF2);
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->as_int(), 1);
  ASSERT_EQ(lists.installer_workflows.size(), 1u);
  const InstallerWorkflowRequest& request = lists.installer_workflows[0];
  EXPECT_EQ(request.root, "t7");
  // Both pointer-list addresses were 0, so "entry" can come only from the override, which is asked
  // even for address 0 here.
  EXPECT_EQ(request.optional_directories, std::vector<std::string>{"entry"});
  EXPECT_EQ(request.sources, std::vector<std::string>{"value"});
  EXPECT_EQ(request.destinations, std::vector<std::string>{"value"});
  EXPECT_EQ(request.vendor, "t5");
  EXPECT_EQ(request.product, "t4");
  EXPECT_EQ(request.extra_uninstall_entries, (std::vector<std::string>{"t3", "t2"}));
  EXPECT_EQ(request.mode, 0);
  EXPECT_EQ(request.flags, 1);
  EXPECT_TRUE(thread.value_stack.empty());
}

// Runtimes whose string-pointer lists read: every list is the one entry "entry".
struct ListRuntime : FakeRuntime {
  // The address becomes part of the entry, so a test can tell which list was read: 0x40 gives
  // "entry@64".
  std::expected<std::vector<std::string>, std::string> read_string_pointer_list(VmThread&, std::uint8_t, std::uint16_t,
                                                                                std::uint32_t address,
                                                                                std::uint32_t) override {
    return std::vector<std::string>{"entry@" + std::to_string(address)};
  }
};

TEST(VmBuiltins, InstallerRowsHandTheirArgumentsOverInCallOrder) {
  struct Case {
    std::uint8_t group;
    std::uint16_t number;
    std::vector<VmValue> args;  // call order
    std::int32_t result;        // -2: none
    std::string call;
  };
  // The expected line joins the runtime call's name and arguments with "|". An integer 0 in place
  // of the group text is recorded as "none", and 0x81:0xF7 moves its last argument, 2, to the
  // front.
  const Case cases[] = {
      {0x80, 0xEA, {S("Game")}, -2, "set_uninstaller_product|Game"},
      {0x80, 0xF4, {S("inst"), I(0x40)}, 1, "remove_uninstall_listed_files|inst|[entry@64]"},
      {0x80, 0xF5, {S("inst"), I(0x40)}, 1, "append_uninstall_list_entries|inst|[entry@64]"},
      {0x80, 0xF6, {S("primary"), S("group"), S("second"), I(1)}, -2,
       "remove_installer_shortcuts|primary|group|second|remove"},
      {0x80, 0xF7, {S("group"), S("Game.desktop"), S("game.exe")}, 1, "create_shortcut|group|Game.desktop|game.exe"},
      {0x80, 0xF7, {I(0), S("Game.desktop"), S("game.exe")}, 1, "create_shortcut|none|Game.desktop|game.exe"},
      {0x80, 0xF8, {I(0x8300), S("Maker"), S("Game")}, 0, "read_installed_folder|Maker|Game"},
      {0x80, 0xF9, {S("Maker"), S("Game")}, 1, "delete_installed_registry_key|Maker|Game"},
      {0x80, 0xFC, {S(".txt"), S("txtfile"), S("Text"), S("icon,0"), S("open %1")}, 1,
       "register_file_association|.txt|txtfile|Text|icon,0|open %1"},
      {0x81, 0xF7, {I(0), S("Game.desktop"), S("game.exe"), I(2)}, 1,
       "create_special_folder_shortcut|2|none|Game.desktop|game.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    // A new runtime and thread for each row keep `desktop_calls` down to that row's single call.
    ListRuntime runtime;
    VmThread thread = thread_running("ret");
    for (const VmValue& v : c.args) push_value(thread, v);
    auto answer = try_vm_builtin(thread, runtime, c.group, c.number);
    ASSERT_TRUE(answer.has_value() && answer->has_value());
    // -2 stands for "answers no value" in the table, so it is checked as None and not compared as
    // a number.
    if (c.result == -2)
      EXPECT_TRUE((*answer)->is_none());
    else
      EXPECT_EQ((*answer)->as_int(), c.result);
    EXPECT_EQ(runtime.desktop_calls, std::vector<std::string>{c.call});
    EXPECT_TRUE(thread.value_stack.empty());
  }

  // A refused shortcut or registry change answers 0; a folder found is written and answers 1.
  Builtins b;
  b.runtime.desktop_answer = false;
  EXPECT_EQ(b.value(0x80, 0xF7, {S("g"), S("n"), S("t")}).as_int(), 0);
  EXPECT_EQ(b.value(0x80, 0xF9, {S("v"), S("p")}).as_int(), 0);
  b.runtime.installed_folder = "C:\\Games";
  EXPECT_EQ(b.value(0x80, 0xF8, {I(0x8300), S("a"), S("b")}).as_int(), 1);
  EXPECT_EQ(b.text_at(0x8300), "C:\\Games");
}

// Checks that two requests are filled from the right arguments, then how the three kinds of
// runtime answer to Sys81:F2 reach the script.
TEST(VmBuiltins, ShortcutWorkflowAndInstallationProcedureRequests) {
  Builtins b;
  EXPECT_EQ(b.value(0x80, 0xF3, {S("root"), S("a.exe"), S("A.desktop"), S("b.exe"), S("B.desktop"), I(0), I(1), I(0)})
                .as_int(),
            1);
  ASSERT_EQ(b.runtime.shortcut_workflows.size(), 1u);
  const ShortcutWorkflowRequest& shortcuts = b.runtime.shortcut_workflows[0];
  EXPECT_EQ(shortcuts.target_root, "root");
  EXPECT_EQ(shortcuts.primary_target, "a.exe");
  EXPECT_EQ(shortcuts.primary_name, "A.desktop");
  EXPECT_EQ(shortcuts.secondary_target, "b.exe");
  EXPECT_EQ(shortcuts.secondary_name, "B.desktop");
  // The last three arguments are 0, 1, 0: no group name, group shortcuts wanted, no desktop
  // shortcut.
  EXPECT_EQ(shortcuts.program_group, std::nullopt);
  EXPECT_TRUE(shortcuts.program_group_shortcuts);
  EXPECT_FALSE(shortcuts.desktop_shortcut);

  // The procedure: root, lists f and e, count, descriptors d, sources c, destinations b, mode, texts.
  ListRuntime runtime;
  VmThread thread = thread_running("ret");
  ASSERT_TRUE(write_c_string(thread, 0x200, "src"));
  ASSERT_TRUE(write_c_string(thread, 0x210, "dst"));
  // The descriptor list holds plain numbers, while the source and destination lists hold addresses
  // of texts; one count applies to all three.
  ASSERT_TRUE(write_vm_int(thread, 0x100, 2, 7));      // descriptor
  ASSERT_TRUE(write_vm_int(thread, 0x110, 2, 0x200));  // source
  ASSERT_TRUE(write_vm_int(thread, 0x120, 2, 0x210));  // destination
  auto run = [&](std::int32_t f, std::int32_t e, std::int32_t count) {
    for (VmValue v : {S("inst"), I(f), I(e), I(count), I(0x100), I(0x110), I(0x120), I(9), S("x1"), S("x2"), S("x3"),
                      S("x4"), S("x5")})
      push_value(thread, std::move(v));
    return try_vm_builtin(thread, runtime, 0x81, 0xF2);
  };
  runtime.procedure_answer = 3;
  auto immediate = run(0, 0x40, 1);
  ASSERT_TRUE(immediate.has_value() && immediate->has_value());
  EXPECT_EQ((*immediate)->as_int(), 3);
  runtime.procedure_answer = 0;  // an immediate answer below 1 reaches the script as -1
  immediate = run(0, 0x40, 1);
  ASSERT_TRUE(immediate.has_value() && immediate->has_value());
  EXPECT_EQ((*immediate)->as_int(), -1);
  // Without an immediate answer the call gives None and leaves the thread with an installed
  // procedure, which the kind and name below identify.
  runtime.procedure_answer.reset();  // finished: the job completes later without a value
  auto finished = run(0, 0x40, 1);
  ASSERT_TRUE(finished.has_value() && finished->has_value());
  EXPECT_TRUE((*finished)->is_none());
  EXPECT_EQ(thread.procedure.kind, 7);
  EXPECT_EQ(thread.procedure.name, "DCProcInstallation");
  // Each of the three runs reached the runtime, so the request is handed over whatever the answer
  // turns out to be.
  ASSERT_EQ(runtime.installation_procedures.size(), 3u);
  const InstallationProcedureRequest& procedure = runtime.installation_procedures[0];
  EXPECT_EQ(procedure.root, "inst");
  // f was 0 and gives an empty list without asking the runtime, which would have returned
  // "entry@0"; e was 0x40 and gives "entry@64".
  EXPECT_TRUE(procedure.optional_directories.empty());
  EXPECT_EQ(procedure.required_directories, std::vector<std::string>{"entry@64"});
  EXPECT_EQ(procedure.descriptors, std::vector<std::int32_t>{7});
  EXPECT_EQ(procedure.sources, std::vector<std::string>{"src"});
  EXPECT_EQ(procedure.destinations, std::vector<std::string>{"dst"});
  EXPECT_EQ(procedure.mode, 9);
  EXPECT_EQ(procedure.texts, (std::array<std::string, 5>{"x1", "x2", "x3", "x4", "x5"}));
}

}  // namespace
}  // namespace quillmere::vm
