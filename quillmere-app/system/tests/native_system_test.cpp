// The Sys80 dispatcher: its table, the stub path, the register, display and window arms, and the file
// and folder arms on both roads over real scratch folders.

#include "quillmere-app/system/src/native_system.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/files/tests/save_test_support.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::PolicyFolders;
using testing::write_text;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;
namespace stdfs = std::filesystem;

// Holds what dispatch_sys80 works on and keeps the last call, so that a test can see which
// arguments an arm took away or pushed. Both recorders write to one log, which must be declared
// before them because members are initialised in declaration order.
struct Dispatch {
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingInput input{log};
  testing::RecordingGraph graph{log};
  RuntimeState runtime;
  GameFileState files;

  // The file state and the runtime each hold the game folder and are given the same one here, so
  // that arms using either agree. Tests that touch no files take the default path and need no
  // scratch folder.
  explicit Dispatch(const stdfs::path& game = "/nonexistent-game") : files(GameFileState::make(game.string(), nullptr)) {
    runtime.game.resource_root = game;
    runtime.display.set_modes(default_display_modes());
  }
  // A fresh NativeCall is built each time, so nothing left over from the call before is passed on.
  // The dispatcher works on last itself, not on a copy, which is why the tests can count the
  // arguments afterwards.
  NativeCallResult call(std::uint16_t number, std::vector<VmValue> args = {}, std::uint8_t group = 0x80) {
    last = NativeCall{};
    last.args = std::move(args);
    last.number = number;
    last.group = group;
    return dispatch_sys80(runtime, {input, graph, files}, last);
  }
  // A failed call, or an answer that is no integer, becomes -999. No test expects that number, so
  // an arm that answers none fails the caller's comparison even though the call itself counts as
  // done.
  std::int32_t int_answer(std::uint16_t number, std::vector<VmValue> args = {}) {
    const NativeCallResult result = call(number, std::move(args));
    EXPECT_TRUE(result.is_done()) << number;
    return result.is_done() && result.value().is_int() ? result.value().as_int() : -999;
  }
  NativeCall last;
};

VmValue S(std::string_view text) { return VmValue::Str(text); }
VmValue I(std::int32_t value) { return VmValue::Int(value); }

TEST(Sys80Dispatch, StubPathForSys81AndUnlistedNumbers) {
  Dispatch d;
  vm::testing::LogCapture log;
  // Sys80 0x03 drains the two arguments the stub table gives it; the third stays.
  const NativeCallResult result = d.call(0x03, {I(9), I(1), I(2)});
  ASSERT_TRUE(result.is_done());
  EXPECT_TRUE(result.value().is_none());
  EXPECT_EQ(d.runtime.system.registers.native_stub_flag, 1);
  EXPECT_EQ(d.last.args.size(), 1u);
  // Lowered by hand, so that the next check cannot pass on the flag raised by the first call.
  d.runtime.system.registers.native_stub_flag = 0;
  ASSERT_TRUE(d.call(0x40, {}, 0x81).is_done());
  EXPECT_EQ(d.runtime.system.registers.native_stub_flag, 1);
  const auto events = log.events();
  // This has to stop the test when it fails, because front() and back() below may not be called on
  // an empty list of events.
  ASSERT_EQ(log.count(std::string(kRuntimeSyscallStub)), 2u);
  EXPECT_EQ(events.back().fields.at("group"), "0x81");
  // The length is logged after the drain: three arguments less two leave 1.
  EXPECT_EQ(events.front().fields.at("stack_len"), "1");
}

TEST(Sys80Dispatch, RegisterArms) {
  Dispatch d;
  // ReadCursorPoint: 0, 0 before any pointer; then truncated, saturated, NaN as 0.
  ASSERT_TRUE(d.call(0x08).is_done());
  // The arm itself answers none. Its two results are pushed onto the argument list, x first, so
  // they are read from last.args.
  EXPECT_EQ(d.last.args.size(), 2u);
  EXPECT_EQ(d.last.args[0].as_int(), 0);
  // Truncation goes toward zero, so -3.9 becomes -3 and not -4. 5e10 does not fit an int32 and
  // stops at 2147483647; a plain cast of such a value would be undefined behaviour.
  d.runtime.input.pointer_position = FramePoint{-3.9f, 5e10f};
  ASSERT_TRUE(d.call(0x08).value().is_none());
  EXPECT_EQ(d.last.args[0].as_int(), -3);
  EXPECT_EQ(d.last.args[1].as_int(), 2147483647);

  struct Case {
    std::vector<VmValue> args;
    std::int32_t answer;
    std::int32_t mode_after;
  };
  // The rows share one register, so their order matters. 1 is taken; 2 and -1 answer 0 and leave
  // the 1 in place. A missing argument and a text both count as 0, which is valid: answer 1,
  // register 0. The 1 is set again in between so that the text row has something to change.
  const Case mapping[] = {{{I(1)}, 1, 1}, {{I(2)}, 0, 1}, {{I(-1)}, 0, 1}, {{}, 1, 0}, {{I(1)}, 1, 1}, {{S("x")}, 1, 0}};
  for (const Case& c : mapping) {
    EXPECT_EQ(d.int_answer(0x1E, c.args), c.answer);
    EXPECT_EQ(d.runtime.system.registers.mouse_button_mapping, c.mode_after);
  }

  // Missing arguments are filled with 0 at the front, so the two values land in the last two
  // fields of the motion and not in the first two.
  ASSERT_TRUE(d.call(0x1F, {I(30), I(1)}).is_done());
  ASSERT_EQ(d.input.motions.size(), 1u);
  EXPECT_EQ(d.input.motions[0], (CursorMotion{0, 0, 0, 0, 30, 1}));
  ASSERT_TRUE(d.call(0x1F, {I(1), I(2), I(3), I(4), I(5), I(6)}).is_done());
  EXPECT_EQ(d.input.motions[1], (CursorMotion{1, 2, 3, 4, 5, 6}));

  // A negative wait is stored as it is given, neither refused nor raised to 0.
  ASSERT_TRUE(d.call(0x52, {I(-4)}).is_done());
  EXPECT_EQ(d.runtime.system.registers.main_loop_wait_override, -4);
  ASSERT_TRUE(d.call(0x6E, {I(3)}).is_done());
  EXPECT_EQ(d.runtime.system.registers.raster_wait, 3);
  ASSERT_TRUE(d.call(0xEF, {I(77)}).is_done());
  EXPECT_EQ(d.int_answer(0xED, {I(1)}), 77);
  // The argument does not choose what is read: 1 and 99 both answer the 77 that 0xEF stored, until
  // 0xEE puts it back to 0.
  EXPECT_EQ(d.int_answer(0xED, {I(99)}), 77);
  ASSERT_TRUE(d.call(0xEE).is_done());
  EXPECT_EQ(d.int_answer(0xED, {I(1)}), 0);
  EXPECT_EQ(d.runtime.system.registers.native_stub_flag, 0) << "handled arms raise no stub flag";
}

TEST(Sys80Dispatch, DisplayModeRefusalsAndEffects) {
  Dispatch d;
  struct Case {
    std::vector<VmValue> args;  // mode, pixel mode, fullscreen
    std::string error;
  };
  // The table has 8 modes, so 7 is the last valid index and 8 the first one past it. In the third
  // row both the size and the pixel mode are wrong and the pixel mode is reported, so it is
  // checked first.
  const Case refusals[] = {
      {{I(8), I(0), I(0)}, "無効なスクリーンサイズが設定されました (size 8, 8 modes)"},
      {{I(-1), I(0), I(0)}, "無効なスクリーンサイズが設定されました (size -1, 8 modes)"},
      {{I(8), I(2), I(0)}, "無効なピクセルモードが設定されました"},
      {{I(1), I(-1), I(0)}, "無効なピクセルモードが設定されました"},
  };
  for (const Case& c : refusals) {
    const NativeCallResult result = d.call(0x60, c.args);
    ASSERT_TRUE(result.is_failed());
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_EQ(d.runtime.system.window.current_mode_index, 2) << "a refusal changes nothing";
  // The log is empty as well: a refused mode rebuilds no backgrounds.
  EXPECT_TRUE(d.log->calls.empty());

  // Windowed mode 3: the screen becomes 1024 x 768, backgrounds rebuilt, the window-size request raised.
  ASSERT_TRUE(d.call(0x60, {I(3), I(1), I(0)}).is_done());
  // A reference, so the checks after the fullscreen call below read the new state and not a copy
  // from this moment.
  const WindowState& w = d.runtime.system.window;
  EXPECT_EQ(w.current_mode_index, 3);
  EXPECT_EQ(w.screen_size_source, 2);
  EXPECT_EQ(d.runtime.display.logical_width, 1024);
  EXPECT_EQ(w.metric_display, (SizeI32{1024, 768}));
  EXPECT_EQ(w.window_size_request, (WindowSizeRequest{1, 1024, 768}));
  EXPECT_EQ(d.log->calls, (std::vector<std::string>{"refresh_all_quad_backgrounds"}));

  // Fullscreen: no request; an undefined slot keeps the screen size.
  d.runtime.system.window.window_size_request = {};
  // Mode 1 is switched off but still lies within the table, so the call is not refused. The screen
  // size stays at the 1024 x 768 that mode 3 set.
  d.runtime.display.modes[1].enabled = 0;
  ASSERT_TRUE(d.call(0x60, {I(1), I(0), I(1)}).is_done());
  EXPECT_EQ(w.fullscreen, 1);
  EXPECT_EQ(w.metric_display, (SizeI32{1024, 768}));
  EXPECT_EQ(w.window_size_request, WindowSizeRequest{});
  EXPECT_EQ(d.int_answer(0x61), 1);
}

TEST(Sys80Dispatch, WindowArms) {
  Dispatch d;
  EXPECT_EQ(d.int_answer(0x0E), 0);
  // Set beforehand so that the clearing by 0x65 can be seen.
  d.runtime.system.input.latches.press = 1;
  ASSERT_TRUE(d.call(0x65).is_done());
  EXPECT_EQ(d.runtime.system.input.latches.press, 0);
  EXPECT_EQ(d.int_answer(0x0E), 1);
  EXPECT_EQ(d.int_answer(0x0E), 1) << "the latch never lowers";

  ASSERT_TRUE(d.call(0x66, {S("First")}).is_done());
  // One title is pending at a time: the second replaces the first and does not queue behind it.
  ASSERT_TRUE(d.call(0x66, {S("Second")}).is_done());
  EXPECT_EQ(d.runtime.capabilities.pending_window_title, "Second");

  // The upper edge is tried from both sides: 5 is refused here and 4 is accepted below.
  for (const std::int32_t bad : {5, -1}) {
    const NativeCallResult result = d.call(0x67, {I(bad)});
    ASSERT_TRUE(result.is_failed());
    EXPECT_EQ(result.error(), fmt::format("指定されたマウスカーソル形状番号 [ {} ] は無効です", bad));
  }
  ASSERT_TRUE(d.call(0x67, {I(4)}).is_done());
  EXPECT_EQ(d.runtime.system.window.cursor_index, 4);

  // The field holds the inverse of the argument: a missing one counts as 0 and gives 1, while an
  // argument of 1 gives 0.
  ASSERT_TRUE(d.call(0x63, {}).is_done());
  EXPECT_EQ(d.runtime.system.window.stretch_mode, 1);
  ASSERT_TRUE(d.call(0x63, {I(1)}).is_done());
  EXPECT_EQ(d.runtime.system.window.stretch_mode, 0);

  ASSERT_TRUE(d.call(0x64, {I(1)}).is_done());
  // The whole log is compared, so this also shows that the title, cursor and stretch calls before
  // it reached neither recorder.
  EXPECT_EQ(d.log->calls, (std::vector<std::string>{"reset_input_configuration"}));

  ASSERT_TRUE(d.call(0x68, {I(1)}).is_done());
  EXPECT_EQ(d.runtime.system.window.native_close_mode, 1);
  ASSERT_TRUE(d.call(0x69).is_done());
  // The second call shows that the flag is set and not toggled.
  ASSERT_TRUE(d.call(0x69).is_done());
  EXPECT_TRUE(d.runtime.capabilities.close_key_pressed);

  // Queued first, because turning file drops on must also throw away names that were waiting from
  // before.
  d.runtime.system.input.drop_queue.push_back("a.txt");
  ASSERT_TRUE(d.call(0x6C, {I(1)}).is_done());
  EXPECT_EQ(d.runtime.system.input.file_drop_enabled, 1);
  EXPECT_TRUE(d.runtime.system.input.drop_queue.empty());

  EXPECT_EQ(d.int_answer(0x6F), 0) << "no desktop known";
  d.runtime.system.window.desktop_width = 1920;
  d.runtime.system.window.desktop_height = 1080;
  EXPECT_EQ(d.int_answer(0x6F), 1) << "16:9 against the 4:3 mode";
}

TEST(Sys80Files, RestrictedRefusalsLeaveTheArguments) {
  PolicyFolders folders("sys80-restricted");
  Dispatch d(folders.game());
  ScopedFilePolicy scope(folders.policy());
  // Under the policy these three arms fail with an error, where elsewhere they would answer 0 or
  // 1. Both arguments are still there afterwards, so the refusal comes before the arm takes them.
  const std::pair<std::uint16_t, std::string_view> refusals[] = {
      {0x29, "unsupported standalone directory mutation"},
      {0x2D, "unsupported file permission mutation"},
      {0x2F, "unsupported file copy; use atomic save API"},
  };
  for (const auto& [number, text] : refusals) {
    const NativeCallResult result = d.call(number, {S("a"), I(1)});
    ASSERT_TRUE(result.is_failed()) << number;
    EXPECT_EQ(result.error(), text);
    EXPECT_EQ(d.last.args.size(), 2u);
  }

  // The remaining arms keep working under the policy, but in the user folder: the new folder
  // appears there, and the files below are found there.
  EXPECT_EQ(d.int_answer(0x28, {S("saves")}), 1);
  EXPECT_TRUE(stdfs::is_directory(folders.user() / "saves"));
  EXPECT_EQ(d.int_answer(0x2A, {S("saves")}), 1);
  write_text(folders.user() / "a.dat", "x");
  // 0x2A asks for a folder, not for existence: a.dat is there and still answers 0.
  EXPECT_EQ(d.int_answer(0x2A, {S("a.dat")}), 0);
  // The destination comes first and the source second; swapped, the call would look for a source
  // that does not exist yet.
  EXPECT_EQ(d.int_answer(0x27, {S("saves\\b.dat"), S("a.dat")}), 1);
  EXPECT_TRUE(stdfs::exists(folders.user() / "saves" / "b.dat"));
  EXPECT_EQ(d.int_answer(0x27, {S("c.dat"), S("missing.dat")}), 0);
  EXPECT_EQ(d.int_answer(0x2C, {S("saves\\b.dat")}), 0x20);
  // The answer is a signed integer, so the value for a missing path arrives as -1 and is cast
  // before the comparison.
  EXPECT_EQ(static_cast<std::uint32_t>(d.int_answer(0x2C, {S("nothing")})), 0xFFFFFFFFu);
}

TEST(Sys80Files, UnrestrictedRoadsStayInTheGameFolder) {
  PolicyFolders folders("sys80-unrestricted");
  const stdfs::path game = folders.game();
  write_text(game / "data" / "a.txt", "a");
  write_text(game / "data" / "sub" / "b.txt", "b");
  write_text(folders.scratch() / "outside.txt", "o");
  Dispatch d(game);
  vm::testing::LogCapture log;

  // The second argument asks for subfolders: 1 counts data\a.txt and data\sub\b.txt, 0 only the
  // first.
  EXPECT_EQ(d.int_answer(0x24, {S("data\\*.txt"), I(1)}), 2);
  EXPECT_EQ(d.int_answer(0x24, {S("data\\*.txt"), I(0)}), 1);
  EXPECT_EQ(d.int_answer(0x24, {S("*.txt"), I(1)}), 0) << "without a backslash only the top level";

  EXPECT_EQ(d.int_answer(0x28, {S("made")}), 1);
  EXPECT_TRUE(stdfs::is_directory(game / "made"));
  EXPECT_EQ(d.int_answer(0x28, {S("..\\escape")}), 0);
  EXPECT_FALSE(stdfs::exists(folders.scratch() / "escape"));
  // Without an argument the name falls back to the text <unknown>. That is no error: a folder of
  // that name is really made.
  EXPECT_EQ(d.int_answer(0x28, {}), 1);
  EXPECT_TRUE(stdfs::is_directory(game / "<unknown>"));

  EXPECT_EQ(d.int_answer(0x29, {S("data")}), 0) << "not empty";
  // Only an empty folder can be removed: made holds nothing, while data still has its files.
  EXPECT_EQ(d.int_answer(0x29, {S("made")}), 1);
  EXPECT_EQ(d.int_answer(0x2A, {S("data")}), 1);
  EXPECT_EQ(d.int_answer(0x2A, {S("data\\a.txt")}), 0);

  EXPECT_EQ(d.int_answer(0x27, {S("data\\moved.txt"), S("data\\a.txt")}), 1);
  EXPECT_TRUE(stdfs::exists(game / "data" / "moved.txt"));
  const std::string outside = (folders.scratch() / "outside.txt").string();
  // The source is a real file given by its absolute path, so the 0 comes from its place outside
  // the game folder. The check below matters because a move that went through would have taken the
  // file away.
  EXPECT_EQ(d.int_answer(0x27, {S("data\\in.txt"), S(outside)}), 0);
  EXPECT_TRUE(stdfs::exists(outside));

  // A copy onto a read-only destination adds its write bits first, then replaces it.
  write_text(game / "ro.txt", "old");
  stdfs::permissions(game / "ro.txt", stdfs::perms::owner_read);
  EXPECT_EQ(d.int_answer(0x2F, {S("ro.txt"), S("data\\moved.txt")}), 1);
  EXPECT_EQ(testing::read_all(game / "ro.txt"), "a");
  // The same outside path, now as the destination: a copy must not overwrite it, and its content
  // shows that it did not.
  EXPECT_EQ(d.int_answer(0x2F, {S(outside), S("data\\moved.txt")}), 0);
  EXPECT_EQ(testing::read_all(outside), "o");

  EXPECT_EQ(d.int_answer(0x3C, {S("data\\moved.txt"), S("ctx"), S("msg")}), 1);
  EXPECT_EQ(log.count("Sys80_3C_RequiredResourceMissing"), 0u);
  // The log line is written only when the file is missing, so the count goes from 0 after the
  // first call to 1 after this one.
  EXPECT_EQ(d.int_answer(0x3C, {S("data\\none.txt"), S("ctx"), S("msg")}), 0);
  EXPECT_EQ(log.count("Sys80_3C_RequiredResourceMissing"), 1u);
}

// The arms work on the runtime's own file state: a change that went through moves its generation (so a
// decoded file kept by the VM is read afresh), a refused one does not; a copy is charged the bytes it
// reads and writes, a count its walk and the names it found.
TEST(Sys80Files, ChangesMoveTheRuntimesFileGenerationAndCopiesAreChargedTheirBytes) {
  PolicyFolders folders("sys80-file-state");
  const stdfs::path game = folders.game();
  write_text(game / "a.txt", std::string(100'000, 'a'));
  Dispatch d(game);
  struct Case {
    const char* name;
    std::uint16_t number;
    std::vector<VmValue> args;
    std::int32_t answer;
    bool changed;
  };
  // The rows run in order on one folder. The copy makes b.txt, the move turns it into c.txt, and
  // so the next move finds no b.txt. The folder made is created once and removed once before the
  // second removal fails. That leaves a.txt and c.txt for the final count of 2.
  const Case cases[] = {
      {"copy", 0x2F, {S("b.txt"), S("a.txt")}, 1, true},
      {"copy of a missing file", 0x2F, {S("c.txt"), S("none.txt")}, 0, false},
      {"move", 0x27, {S("c.txt"), S("b.txt")}, 1, true},
      {"move of a missing file", 0x27, {S("d.txt"), S("b.txt")}, 0, false},
      {"folder made", 0x28, {S("made")}, 1, true},
      {"folder removed", 0x29, {S("made")}, 1, true},
      {"missing folder removed", 0x29, {S("made")}, 0, false},
      {"count", 0x24, {S("*.txt"), I(0)}, 2, false},
  };
  for (const Case& c : cases) {
    const std::uint64_t before = d.files.generation;
    EXPECT_EQ(d.int_answer(c.number, c.args), c.answer) << c.name;
    // Only whether the generation moved is compared, not by how much, so an arm may raise it more
    // than once for one change.
    EXPECT_EQ(d.files.generation != before, c.changed) << c.name;
  }
  // Set to 0 so that the charge of this one copy can be read off alone; the rows above have
  // already added theirs.
  d.files.work_bytes = 0;
  EXPECT_EQ(d.int_answer(0x2F, {S("e.txt"), S("a.txt")}), 1);
  EXPECT_EQ(d.files.work_bytes, kSyncedSaveWorkBytes + 2 * 100'000u);
  d.files.work_bytes = 0;
  EXPECT_EQ(d.int_answer(0x24, {S("*.txt"), I(0)}), 3);
  // sizeof counts the closing NUL, so each name of five characters is charged as 6 bytes, 18 for
  // a.txt, c.txt and e.txt.
  EXPECT_EQ(d.files.work_bytes, kFolderWalkWorkBytes + 3 * sizeof("a.txt")) << "the walk and three names";
}

TEST(Sys80Files, AttributesOnTheUnrestrictedRoad) {
  PolicyFolders folders("sys80-attributes");
  const stdfs::path game = folders.game();
  write_text(game / "f.txt", "f");
  stdfs::create_directories(game / "dir");
  Dispatch d(game);
  const auto attrs = [&](std::string_view path) { return static_cast<std::uint32_t>(d.int_answer(0x2C, {S(path)})); };
  EXPECT_EQ(attrs("f.txt"), 0x20u);
  EXPECT_EQ(attrs("dir"), 0x10u);
  EXPECT_EQ(attrs("none.txt"), 0xFFFFFFFFu);

  // The stored value is four bytes with the lowest first, so 0x02 in front reads back as 0x2.
  const std::uint8_t hidden[4] = {0x02, 0, 0, 0};
  // Only a file system without extended attributes skips the test. After any other error it goes
  // on, and the next check fails because the file would still answer 0x20.
  if (::setxattr((game / "f.txt").c_str(), kWin32AttributesXattr, hidden, 4, 0) != 0 && errno == ENOTSUP)
    GTEST_SKIP() << "this file system keeps no extended attributes";
  EXPECT_EQ(attrs("f.txt"), 0x2u);
  // The read-only bit is not stored but worked out from the permissions: the stored 0x2 and the
  // missing write bits together give 0x3.
  stdfs::permissions(game / "f.txt", stdfs::perms::owner_read);
  EXPECT_EQ(attrs("f.txt"), 0x3u);

  // NORMAL on a read-only file makes it writable and stores 0.
  EXPECT_EQ(d.int_answer(0x2D, {S("f.txt"), I(0x80)}), 1);
  struct stat st{};
  ASSERT_EQ(::stat((game / "f.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0222u);
  // Filled with 9 so that the zeros found afterwards must have come from the file.
  std::uint8_t stored[4] = {9, 9, 9, 9};
  ASSERT_EQ(::getxattr((game / "f.txt").c_str(), kWin32AttributesXattr, stored, 4), 4);
  EXPECT_EQ(stored[0] | stored[1] | stored[2] | stored[3], 0);
  // A stored 0 differs from nothing stored: it answers 0x80, while the untouched file at the start
  // answered 0x20.
  EXPECT_EQ(attrs("f.txt"), 0x80u);
  // 0x7 is split on writing: 0x1 goes into the file's permissions and 0x6 into the stored value,
  // and reading puts the two together again.
  EXPECT_EQ(d.int_answer(0x2D, {S("f.txt"), I(0x7)}), 1);
  EXPECT_EQ(attrs("f.txt"), 0x7u) << "hidden and system kept, read-only from the bits";
}

}  // namespace
}  // namespace quillmere::app
