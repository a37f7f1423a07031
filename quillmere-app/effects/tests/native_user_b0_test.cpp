// The UserB0 calls: pops, checks and messages, and what each call leaves in the runtime.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "quillmere-app/effects/src/native_user_b0.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {
namespace {

using testing::GraphFixture;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

// Builds a call as the dispatcher receives it. The arguments stand in push order, so the last
// element is the first one a call pops.
NativeCall b0(std::uint16_t number, std::vector<VmValue> args = {}) {
  NativeCall call;
  call.group = 0xB0;
  call.number = number;
  call.args = std::move(args);
  return call;
}
VmValue I(std::int32_t v) { return VmValue::Int(v); }
VmValue S(std::string_view s) { return VmValue::Str(s); }

// Turns a result into one string so that a whole outcome can be compared at once and a mismatch
// prints readably. The unhandled and failed states are tested before value() is read, because
// neither carries a value; "other" covers kinds the tests do not expect and so makes the
// comparison fail.
std::string outcome(const NativeCallResult& r) {
  if (r.is_not_handled()) return "not handled";
  if (r.is_failed()) return "failed: " + r.error();
  if (r.value().is_none()) return "None";
  if (r.value().is_int()) return "Int(" + std::to_string(r.value().as_int()) + ")";
  return "other";
}

// Joins the graph fixture, which supplies the runtime, its neighbours, the fonts and the log, with
// the call helpers. GoogleTest builds a new fixture for each test, so slots, ids and logs start
// afresh in each one, while calls within a test share one runtime and build on each other.
struct UserB0 : ::testing::Test, GraphFixture {
  NativeCallResult call(std::uint16_t number, std::vector<VmValue> args = {}) {
    NativeCall c = b0(number, std::move(args));
    // The dispatcher takes the call by reference and pops from its argument vector, so the
    // leftovers can be taken from c only after this line.
    NativeCallResult r = user_b0_dispatch(*runtime, neighbours, c);
    left = std::move(c.args);
    return r;
  }
  std::string run(std::uint16_t number, std::vector<VmValue> args = {}) { return outcome(call(number, std::move(args))); }
  std::vector<VmValue> left;  // what the last call left of its arguments
};

TEST_F(UserB0, NumbersItDoesNotServeAreLeftForTheNextDispatcherUntouched) {
  // Several of these are direct neighbours of served numbers, such as 0x07 and 0x09 around 0x08,
  // so a range check that is too wide would show here. Two leftover arguments prove that the
  // refusal comes before any pop.
  for (const std::uint16_t number : {0x01, 0x07, 0x09, 0x12, 0x13, 0x1B, 0x2A, 0x88, 0x8D, 0xA4, 0xC4, 0xC5, 0xC8, 0xF1}) {
    EXPECT_EQ(run(number, {I(1), I(2)}), "not handled") << number;
    EXPECT_EQ(left.size(), 2u) << number;
  }
  // 0x02 is a served number that would centre the main window; under another group it must be
  // passed on. The placement flag still being 0 shows that the call did not run.
  NativeCall other = b0(0x02);
  other.group = 0xC0;
  EXPECT_TRUE(user_b0_dispatch(*runtime, neighbours, other).is_not_handled());
  EXPECT_EQ(runtime->system.window.window_placement_known, 0);
}

TEST_F(UserB0, ACallPopsExactlyItsOwnArgumentsLastFirst) {
  // The explicit target accepted below needs a display that exceeds the game screen by at least 10
  // across and 20 down; otherwise the call would answer 0 and leave the position alone.
  runtime->system.window.display = SizeI32{1024, 768};
  // A value below the call's own arguments belongs to the caller and stays.
  EXPECT_EQ(run(0x03, {S("below"), I(10), I(20)}), "Int(1)");
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].is_str());
  EXPECT_EQ(runtime->system.window.position_x, 10);
  EXPECT_EQ(runtime->system.window.position_y, 20);
  // Missing arguments read as 0.
  EXPECT_EQ(run(0x03, {}), "Int(1)");
  // With nothing on the stack the call still succeeds and moves the window from (10, 20) to the
  // corner, so an empty stack is a valid input and not an error.
  EXPECT_EQ(runtime->system.window.position_x, 0);
}

// 0x02 centres the window and 0x03 moves it to a given point; both answer 1 on success and 0 on
// refusal, and a refusal changes neither the position nor the placement flag. Fullscreen refuses
// both.
TEST_F(UserB0, TheMainWindowIsPlacedInsideTheDisplay) {
  runtime->display.logical_width = 800;
  runtime->display.logical_height = 600;
  struct Case {
    std::int32_t fullscreen, display_w, display_h;
    std::uint16_t number;
    std::vector<std::int32_t> args;
    std::string result;
    std::int32_t x, y;  // the position afterwards (it starts at (-1, -1))
  };
  // With an 800 x 600 screen, centring on 1024 x 768 gives (1024 - 800) / 2 = 112 and (768 - 600)
  // / 2 = 84. For a given point the far edge must fit: 224 + 800 = 1024 passes, 225 + 800 = 1025
  // does not. For 0x7FFFFFFF a plain 32-bit sum would overflow, and a wrapped negative edge would
  // pass the test.
  const std::vector<Case> cases{
      {0, 1024, 768, 0x02, {}, "Int(1)", 112, 84},
      {0, 1025, 769, 0x02, {}, "Int(1)", 112, 84},  // halves rounded down
      {0, 640, 480, 0x02, {}, "Int(1)", 0, 0},      // larger than the display: the corner
      {0, 0, 0, 0x02, {}, "Int(1)", 0, 0},          // no display known: the screen is the display
      {1, 1024, 768, 0x02, {}, "Int(0)", -1, -1},
      {0, 1024, 768, 0x03, {224, 168}, "Int(1)", 224, 168},  // exactly at the right and bottom edges
      {0, 1024, 768, 0x03, {225, 0}, "Int(0)", -1, -1},
      {0, 1024, 768, 0x03, {0, 169}, "Int(0)", -1, -1},
      {0, 1024, 768, 0x03, {-1, 0}, "Int(0)", -1, -1},
      {0, 1024, 768, 0x03, {0x7FFFFFFF, 0}, "Int(0)", -1, -1},  // the sum saturates
      {1, 1024, 768, 0x03, {0, 0}, "Int(0)", -1, -1},
  };
  for (const Case& c : cases) {
    WindowState& window = runtime->system.window;
    window.fullscreen = c.fullscreen;
    window.display = SizeI32{c.display_w, c.display_h};
    // The rows share one runtime, so position and flag are reset for each. -1 is a position no
    // accepted call here produces, which makes an untouched window recognisable.
    window.position_x = window.position_y = -1;
    window.window_placement_known = 0;
    std::vector<VmValue> args;
    for (const std::int32_t a : c.args) args.push_back(I(a));
    EXPECT_EQ(run(c.number, std::move(args)), c.result) << c.number << " " << c.display_w;
    EXPECT_EQ(window.position_x, c.x) << c.number << " " << c.display_w;
    EXPECT_EQ(window.position_y, c.y) << c.number << " " << c.display_w;
    EXPECT_EQ(window.window_placement_known, c.result == "Int(1)" ? 1 : 0);
  }
}

TEST_F(UserB0, ABitmapDrawnToTheWindowPlacesItsWindowRecord) {
  // The number's range is checked before its existence: 0x4000 is refused as invalid, while 7 is a
  // valid number that merely has no bitmap yet.
  EXPECT_EQ(run(0x00, {I(1), I(2), I(0x4000)}), "failed: 無効なビットマップ番号 [ 16384 ] が指定されました");
  EXPECT_EQ(run(0x00, {I(1), I(2), I(7)}), "failed: 指定されたビットマップ [ 7 ] は存在しません");
  // Neither refused call has written a request, so a failure cannot leave a half-filled one for a
  // later reader.
  EXPECT_EQ(runtime->user_dialogs.window_bitmap_request, WindowBitmapRequest{});
  // The bare subscript creates an empty slot 7. That entry alone makes the bitmap exist for the
  // check; no pixels are needed.
  runtime->graph.bitmap_slots[7];
  EXPECT_EQ(run(0x00, {I(30), I(-40), I(7)}), "None");
  EXPECT_EQ(runtime->user_dialogs.window_bitmap_request, (WindowBitmapRequest{1, 30, -40, 7}));
  // The call creates the window record under the bitmap's own number. Its coordinates are floats,
  // negative ones are kept as given, and is_window stays 0 although the record lives in the
  // windows table.
  ASSERT_TRUE(runtime->graph.windows.contains(7));
  const WindowObject& record = runtime->graph.windows.at(7);
  EXPECT_EQ(record.x, 30.0f);
  EXPECT_EQ(record.y, -40.0f);
  EXPECT_EQ(record.shown, 1);
  EXPECT_EQ(record.is_window, 0);
}

TEST_F(UserB0, ABoundCursorObjectJumpsToThePointerPlusItsOffsetsInTheSameCall) {
  // The handle has its top bit set, so it is a negative number once stored as a signed script
  // integer. Code that treats negative handles as invalid would reject it.
  constexpr std::int32_t kSprite = static_cast<std::int32_t>(0x80000003u);
  EXPECT_EQ(run(0x04, {I(kSprite), I(3), I(-2)}), "failed: 無効なスプライトハンドルが指定されました");
  // The handle is checked before the binding is stored, so an unknown sprite leaves the cursor
  // unbound.
  EXPECT_FALSE(runtime->input.cursor.object);
  runtime->graph.enabled_flags[kSprite] = 1;  // known to the graph
  runtime->input.pointer_position = FramePoint{10.5f, 20.4f};
  // A running timeout with awake at 0 means the cursor has already gone idle. Binding must apply
  // that state at once, which is why the sprite's enabled flag falls from 1 to 0 further down.
  runtime->input.cursor.timeout_ms = 500;
  runtime->input.cursor.awake = 0;
  EXPECT_EQ(run(0x04, {I(kSprite), I(3), I(-2)}), "None");
  // A reference to the live state, not a copy, so the checks after the later unbinding calls see
  // their effects.
  const CursorIdleState& cursor = runtime->input.cursor;
  EXPECT_EQ(cursor.object, kSprite);
  EXPECT_EQ(cursor.x_offset, 3);
  EXPECT_EQ(cursor.y_offset, -2);
  // x is 10.5 with offset 3 and ends at 14; y is 20.4 with offset -2 and ends at 18. The position
  // exists right after the call, without a frame or a pointer move in between.
  EXPECT_EQ(runtime->graph.display_objects.at(kSprite).position, (IntPoint{14, 18}));  // 10.5 rounds away from 0
  EXPECT_EQ(cursor.system_cursor_visible, 0) << "the object is the cursor now";
  EXPECT_EQ(cursor.system_cursor_state, 0);
  EXPECT_EQ(runtime->graph.enabled_flags.at(kSprite), 0) << "the idle timer has hidden the cursor";

  // Unbinding never fails and leaves the object where it is; the system cursor shows as the timer says.
  runtime->input.pointer_position = FramePoint{100, 100};
  // The pointer has moved to (100, 100) and new offsets of 9 are passed, so a call that still
  // applied either would move the sprite or change the stored offsets. Handle 0 unbinds and
  // ignores both.
  EXPECT_EQ(run(0x04, {I(0), I(9), I(9)}), "None");
  EXPECT_FALSE(cursor.object);
  EXPECT_EQ(cursor.x_offset, 3) << "the offsets are kept";
  EXPECT_EQ(cursor.system_cursor_visible, 0) << "asleep under a running timer";
  // A timeout of 0 means no idle timer, so the system cursor shows even though awake is still 0.
  runtime->input.cursor.timeout_ms = 0;
  EXPECT_EQ(run(0x04, {I(0), I(0), I(0)}), "None");
  EXPECT_EQ(cursor.system_cursor_visible, 1);
  EXPECT_EQ(cursor.system_cursor_state, 1);
  EXPECT_EQ(runtime->graph.display_objects.at(kSprite).position, (IntPoint{14, 18}));
  // 0x06 reports the cursor's shown flag, which is separate from the idle state: it answers 1 here
  // and 0 as soon as the flag is cleared.
  EXPECT_EQ(run(0x06), "Int(1)");
  runtime->input.cursor.shown = 0;
  EXPECT_EQ(run(0x06), "Int(0)");
}

TEST_F(UserB0, TheScreenShakeRefusesBadParametersAfterPoppingAllOfThem) {
  struct Case {
    std::vector<std::int32_t> args;  // direction, amplitude, ticks, cycles, damping, rate, lock
    std::string message;
  };
  // Each message also fixes the order of the checks. In the third row ticks, cycles and rate are
  // all 0 and the ticks are reported; in the fourth, cycles and rate are 0 and the cycles are
  // reported. Directions 0 and 3 pass, -1 and 4 do not. The last row has a rate of 3 below its 4
  // ticks.
  const std::vector<Case> cases{
      {{4, 8, 4, 1, 0, 60, 0}, "無効な振動パターン [ 4 ] が指定されました"},
      {{-1, 8, 4, 1, 0, 60, 0}, "無効な振動パターン [ -1 ] が指定されました"},
      {{0, 8, 0, 0, 0, 0, 0}, "無効な周波数 [ 0 ] が指定されました"},
      {{0, 8, 4, 0, 0, 0, 0}, "無効な繰り返し回数 [ 0 ] が指定されました"},
      {{3, 8, 4, 1, 0, 0, 0}, "無効なフレームレート [ 0 ] が指定されました"},
      {{0, 8, 4, 1, 0, 3, 0},
       "無効なフレームレート [ 3 ] が指定されました\n\nフレームレートは周波数より高くなければなりません"},
  };
  for (const Case& c : cases) {
    // The marker below the seven arguments shows that a refusal still pops all of them. Stopping
    // at the first bad one would leave values on the caller's stack and shift its later calls.
    std::vector<VmValue> args{S("below")};
    for (const std::int32_t a : c.args) args.push_back(I(a));
    EXPECT_EQ(run(0x08, std::move(args)), "failed: " + c.message);
    EXPECT_EQ(left.size(), 1u);
  }
  EXPECT_FALSE(runtime->graph.screen_shake.active) << "a refused call starts nothing";
  // Accepted parameters (the rate equal to the ticks) start the shake; either way all seven are popped.
  EXPECT_EQ(run(0x08, {S("below"), I(0), I(8), I(4), I(1), I(0), I(4), I(1)}), "None");
  EXPECT_EQ(left.size(), 1u);
  EXPECT_TRUE(runtime->graph.screen_shake.active);
  EXPECT_EQ(runtime->graph.screen_shake.direction_mode, 0);
  EXPECT_EQ(runtime->graph.screen_shake.lock_renderer, 1);
}

TEST_F(UserB0, DebugWindowsTakeTheLowestFreeSlotAndCheckTheirHandles) {
  // Width must lie between 32 and 2048: 31 and 2049 are just outside, and both ends are accepted
  // further down. -32 shows that the sign counts and not just the magnitude.
  EXPECT_EQ(run(0x10, {S("w"), I(0), I(0), I(31), I(32)}), "failed: 無効なウィンドウサイズ [ 31 , 32 ] が指定されました");
  EXPECT_EQ(run(0x10, {S("w"), I(0), I(0), I(2049), I(32)}), "failed: 無効なウィンドウサイズ [ 2049 , 32 ] が指定されました");
  EXPECT_EQ(run(0x10, {S("w"), I(0), I(0), I(-32), I(32)}), "failed: 無効なウィンドウサイズ [ -32 , 32 ] が指定されました");
  // There are eight slots, and a handle is 0xFF000000 with the slot in the low bits, so slot 3
  // gives 0xFF000003. The script sees it as a negative signed integer. The ninth window is
  // refused.
  for (int s = 0; s < 8; ++s)
    EXPECT_EQ(run(0x10, {S("w" + std::to_string(s)), I(5), I(6), I(2048), I(32)}),
              "Int(" + std::to_string(static_cast<std::int32_t>(0xFF000000u | static_cast<std::uint32_t>(s))) + ")");
  EXPECT_EQ(run(0x10, {S("x"), I(0), I(0), I(32), I(32)}), "failed: これ以上、チャイルドウィンドウを生成することはできません");
  const auto h = [](std::uint32_t slot) { return I(static_cast<std::int32_t>(0xFF000000u | slot)); };
  // Closing empties the slot in the table. Closing it again succeeds without effect, because 0x11
  // checks only the form of the handle: the 0xFF top byte and a slot below 8.
  EXPECT_EQ(run(0x11, {h(2)}), "None");
  EXPECT_FALSE(find_user_b0_tables(*runtime)->debug_windows[2]);
  EXPECT_EQ(run(0x11, {h(2)}), "None") << "a free slot of a well-formed handle";
  EXPECT_EQ(run(0x11, {I(static_cast<std::int32_t>(0xFE000001u))}),
            "failed: 無効なチャイルドチャイルドウィンドウハンドルが指定されました");
  EXPECT_EQ(run(0x11, {h(8)}), "failed: 無効なチャイルドチャイルドウィンドウハンドルが指定されました");
  // Slot 2 is the lowest free one, so the new window gets the same handle as the closed one. A
  // handle kept by a script from before the close now names the new window.
  EXPECT_EQ(run(0x10, {S("again"), I(0), I(0), I(32), I(32)}), "Int(" + std::to_string(h(2).as_int()) + ")");

  // The handle check of the other calls also wants the slot in use.
  constexpr std::string_view kBad = "failed: 無効なチャイルドウィンドウハンドルが指定されました";
  EXPECT_EQ(run(0x11, {h(3)}), "None");
  // Handle 3 is well formed but its slot is free, so these calls refuse it where 0x11 would not;
  // handle 9 lies beyond the last slot. They share one message, which differs from that of 0x11.
  for (const auto& [number, args] : std::vector<std::pair<std::uint16_t, std::vector<VmValue>>>{
           {0x14, {h(3), I(0)}}, {0x15, {h(3), S("t")}}, {0x16, {h(3), I(1), I(2)}}, {0x17, {h(3)}},
           {0x18, {h(3), I(0)}}, {0x1C, {h(3), S("bye")}}, {0x14, {h(9), I(0)}}})
    EXPECT_EQ(run(number, args), kBad) << number;

  EXPECT_EQ(run(0x16, {h(1), I(-7), I(70)}), "None");
  // The call answers y as its result and appends x to the arguments it has just popped. After it
  // the vector holds one value, x, ready for the caller to pop.
  NativeCall position = b0(0x17, {h(1)});
  EXPECT_EQ(outcome(user_b0_dispatch(*runtime, neighbours, position)), "Int(70)");
  ASSERT_EQ(position.args.size(), 1u) << "x comes back as an appended value";
  EXPECT_EQ(position.args[0].as_int(), -7);
  EXPECT_EQ(run(0x14, {h(1), I(0)}), "None");
  EXPECT_EQ(run(0x15, {h(1), S("title")}), "None");
  EXPECT_EQ(run(0x1C, {h(1), S("closing")}), "None");
  const DebugWindow& window = *find_user_b0_tables(*runtime)->debug_windows[1];
  EXPECT_EQ(window.visible, 0);
  EXPECT_EQ(window.title, "title");
  EXPECT_EQ(window.close_message, "closing");
  EXPECT_EQ(window.width, 2048);
}

TEST_F(UserB0, DebugDrawingChecksItsArgumentsAndKeepsTheCommands) {
  ASSERT_EQ(run(0x10, {S("w"), I(0), I(0), I(64), I(32)}), "Int(" + std::to_string(static_cast<std::int32_t>(0xFF000000u)) + ")");
  const VmValue h = I(static_cast<std::int32_t>(0xFF000000u));
  // The bitmap checks look at this record and at the format entry set below, so a 1 x 1 record is
  // enough to draw number 40.
  runtime->graph.windows[40] = new_window_record(40, 1, 1, false);  // a bitmap of 1 x 1 pixels
  // The defaults describe a drawable call, so each check below changes one value and its message
  // names the rule that failed. Modes reach at most 9, since 10 is refused; the level may be 256
  // but not 257.
  const auto bitmap = [&](std::int32_t x, std::int32_t y, std::int32_t number = 40, std::int32_t mode = 0,
                          std::int32_t alpha = 256) { return run(0x19, {h, I(x), I(y), I(number), I(mode), I(alpha)}); };
  EXPECT_EQ(bitmap(0, 0, 0x4000), "failed: 無効なビットマップ番号 [ 16384 ] が指定されました");
  EXPECT_EQ(bitmap(0, 0, 40, 10), "failed: 無効なエフェクトモード [ 10 ] が指定されました");
  EXPECT_EQ(bitmap(0, 0, 40, 0, 257), "failed: 無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 257 ] が指定されました");
  EXPECT_EQ(bitmap(0, 0, 41), "failed: 指定されたビットマップ [ 41 ] は存在しません");
  // Format 3 cannot be drawn on this screen and format 2 can. The check applies to the bitmap's
  // recorded format, so changing the entry alone turns the same call from refused to accepted.
  runtime->graph.bitmap_formats[40] = 3;
  EXPECT_EQ(bitmap(0, 0), "failed: 画面モードとビットマップ [ 40 ] のピクセルモードには互換性がありません");
  runtime->graph.bitmap_formats[40] = 2;
  EXPECT_EQ(bitmap(63, 31), "None") << "the last pixel is inside";
  // Coordinates count from 0 in a 64 x 32 client area, so x = 64 and y = 32 are the first
  // positions outside. Refused draws store no command, which the count of one below confirms.
  EXPECT_EQ(bitmap(64, 0), "failed: 指定された出力座標 [ 64 , 0 ] ではチャイルドウィンドウのクライアント外になります");
  EXPECT_EQ(bitmap(0, 32), "failed: 指定された出力座標 [ 0 , 32 ] ではチャイルドウィンドウのクライアント外になります");
  EXPECT_EQ(bitmap(-1, 0), "failed: 指定された出力座標 [ -1 , 0 ] ではチャイルドウィンドウのクライアント外になります");
  EXPECT_EQ(bitmap(0, -1), "failed: 指定された出力座標 [ 0 , -1 ] ではチャイルドウィンドウのクライアント外になります");

  fonts->faces[1] = "Gothic";
  // The value called style here is the one the width message reports: 24 is refused, 25 and 100
  // are accepted. Font 1 is the face registered above; 5 has none.
  const auto text = [&](std::string_view t, std::int32_t font, std::int32_t size, std::int32_t style) {
    return run(0x1A, {h, I(1), I(2), S(t), I(font), I(size), I(style), I(0xFFFFFF), I(0), I(256)});
  };
  EXPECT_EQ(text("abcde", 5, 10, 100), "failed: 無効なフォント番号 [ 5 ] が指定されました");
  EXPECT_EQ(text("abcde", 1, 3, 100), "failed: 指定されたフォントサイズ [ 3 ] は無効です");
  EXPECT_EQ(text("abcde", 1, 201, 100), "failed: 指定されたフォントサイズ [ 201 ] は無効です");
  EXPECT_EQ(text("abcde", 1, 10, 24), "failed: 指定されたフォント幅 [ 24 ] は無効です");
  // The answer is the text's extent: characters times size, halved with rounding up, so (5 x 10 +
  // 1) / 2 = 25 in integer arithmetic. The width value does not enter it.
  EXPECT_EQ(text("abcde", 1, 10, 100), "Int(25)");
  EXPECT_EQ(text("", 1, 10, 100), "Int(0)");
  EXPECT_EQ(text("あい", 1, 11, 25), "Int(11)") << "characters, not bytes; (11 x 2 + 1) / 2";
  const DebugWindow& window = *find_user_b0_tables(*runtime)->debug_windows[0];
  ASSERT_EQ(window.bitmap_commands.size(), 1u);
  EXPECT_EQ(window.bitmap_commands[0], (DebugBitmapCommand{63, 31, 40, 0, 256}));
  // The empty text is among the three: it has an extent of 0 but is still kept as a command. The
  // four refused calls left none.
  ASSERT_EQ(window.text_commands.size(), 3u);
  EXPECT_EQ(window.text_commands[0].extent, 25);
  EXPECT_EQ(window.text_commands[0].text, "abcde");
  // 0x18 drops both command lists and records the new background colour, so what was drawn before
  // it is gone.
  EXPECT_EQ(run(0x18, {h, I(0x123456)}), "None");
  EXPECT_TRUE(window.bitmap_commands.empty());
  EXPECT_TRUE(window.text_commands.empty());
  EXPECT_EQ(window.clear_color, 0x123456);
}

TEST_F(UserB0, TheEditControlChecksItsSizeFontAndLimit) {
  runtime->display.logical_width = 640;
  runtime->display.logical_height = 480;
  fonts->faces[0] = "Mincho";
  const auto create = [&](std::int32_t w, std::int32_t h, std::int32_t font, std::int32_t size, std::int32_t max,
                          std::int32_t focus = 0) {
    return run(0x20, {I(10), I(20), I(w), I(h), I(font), I(size), I(max), I(focus)});
  };
  // Width 7 and font 9 are both bad, and the size is reported. The rows after it show the rest of
  // the order, with font, font size and character limit each reached once the earlier values pass.
  EXPECT_EQ(create(7, 8, 9, 16, 10), "failed: 無効なウィンドウサイズ [ 7, 8 ] が指定されました") << "before the font";
  EXPECT_EQ(create(641, 8, 0, 16, 10), "failed: 無効なウィンドウサイズ [ 641, 8 ] が指定されました");
  EXPECT_EQ(create(8, -1, 0, 16, 10), "failed: 無効なウィンドウサイズ [ 8, -1 ] が指定されました");
  // A control as large as the 640 x 480 screen passes the size check, as the failure here is about
  // the font; 641 was too wide.
  EXPECT_EQ(create(640, 480, 9, 16, 10), "failed: 無効なフォント番号 [ 9 ] が指定されました");
  EXPECT_EQ(create(640, 480, 0, 7, 10), "failed: 無効なフォントサイズ [ 7 ] が指定されました");
  EXPECT_EQ(create(640, 480, 0, 65, 10), "failed: 無効なフォントサイズ [ 65 ] が指定されました");
  EXPECT_EQ(create(640, 480, 0, 16, 0), "failed: 無効な有効文字数 [ 0 ] が指定されました");
  EXPECT_EQ(create(640, 480, 0, 16, 257), "failed: 無効な有効文字数 [ 257 ] が指定されました");
  const EditControl& edit = runtime->user_dialogs.edit_control;
  // After eight refusals the control is still inactive, so a failed creation does not leave a
  // partly set up one.
  EXPECT_EQ(edit.active, 0);
  EXPECT_EQ(create(200, 30, 0, 16, 256), "None");
  EXPECT_EQ(edit.active, 1);
  EXPECT_EQ(edit.visible, 1);
  EXPECT_EQ(edit.input_requested, 1) << "an uncentred control asks for text";
  EXPECT_EQ(edit.max_chars, 256u);
  EXPECT_EQ((std::array{edit.x, edit.y, edit.width, edit.height, edit.font_id, edit.font_size}),
            (std::array{10, 20, 200, 30, 0, 16}));
}

TEST_F(UserB0, TheEditControlCallsTable) {
  fonts->faces[0] = "Mincho";
  EditControl& edit = runtime->user_dialogs.edit_control;
  EXPECT_EQ(run(0x23), "Int(0)");
  // The visibility call is accepted without a control but has no effect. The flag therefore cannot
  // be set in advance; the control must be created first.
  EXPECT_EQ(run(0x24, {I(1)}), "None");
  EXPECT_EQ(edit.visible, 0) << "no control to show";
  ASSERT_EQ(run(0x20, {I(0), I(0), I(100), I(20), I(0), I(16), I(8), I(1)}), "None");
  EXPECT_EQ(edit.focus, 1);
  struct Case {
    std::uint16_t number;
    std::vector<VmValue> args;
    std::string result;
  };
  // The rows run in order on one control. 0x22 takes 25 to 200 and answers 0 outside that, leaving
  // the scale alone, so 25 remains at the end. For 0x24 a string counts as 0 and 7 as on, which
  // the 0x23 rows read back as 0 and 1.
  const std::vector<Case> cases{
      {0x22, {I(24)}, "Int(0)"}, {0x22, {I(201)}, "Int(0)"}, {0x22, {I(200)}, "Int(1)"}, {0x22, {I(25)}, "Int(1)"},
      {0x24, {S("not a flag")}, "None"}, {0x23, {}, "Int(0)"}, {0x24, {I(7)}, "None"}, {0x23, {}, "Int(1)"},
      {0x25, {I(0x11223344)}, "None"}, {0x28, {I(1)}, "None"}, {0x29, {I(2)}, "None"},
  };
  for (const Case& c : cases) EXPECT_EQ(run(c.number, c.args), c.result) << c.number;
  EXPECT_EQ(edit.font_scale, 25);
  // The colour's low three bytes are stored in reverse order and the top byte is dropped:
  // 0x11223344 loses 0x11, and 22 33 44 becomes 44 33 22.
  EXPECT_EQ(edit.color, 0x00443322);
  EXPECT_EQ(edit.hide_on_enter, 1);
  // The flag was passed as 2 and is stored as 1, so nonzero values are normalised before they are
  // kept.
  EXPECT_EQ(edit.printable_input, 1);

  // The text keeps below 256 Shift_JIS bytes, cut at a character; the read-back answers those bytes.
  std::string long_text(200, 'a');
  // The text comes to 200 + 40 x 2 = 280 Shift_JIS bytes, over the limit. It is stored as UTF-8
  // with three bytes per kana, so the stored size and the answered length differ.
  for (int i = 0; i < 40; ++i) long_text += "あ";
  EXPECT_EQ(run(0x26, {S(long_text)}), "None");
  EXPECT_EQ(edit.text.size(), 200u + 27u * 3u) << "200 + 27 x 2 = 254 bytes; one more character would pass 255";
  EXPECT_EQ(run(0x27, {I(0x1000)}), "Int(254)");
  EXPECT_EQ(run(0x26, {S("名前")}), "None");
  EXPECT_EQ(run(0x27, {I(0x1000)}), "Int(4)") << "Shift_JIS bytes, not UTF-8 bytes";
  EXPECT_TRUE(left.empty());

  // Closing clears the three state flags but not the contents.
  EXPECT_EQ(run(0x21), "Int(0)");
  EXPECT_EQ((std::array{edit.active, edit.visible, edit.focus}), (std::array<std::uint8_t, 3>{0, 0, 0}));
  EXPECT_EQ(edit.text, "名前") << "the text stays for the next control";
}

TEST_F(UserB0, AMessageBoxWaitsForThePlayerUnlessBoxesAreSuppressed) {
  runtime->game.hosted = true;
  EXPECT_EQ(run(0x80, {S("first")}), "None");
  ASSERT_TRUE(runtime->frame.pending_blocking_message);
  EXPECT_EQ(runtime->frame.pending_blocking_message->text, "first");
  EXPECT_EQ(runtime->frame.pending_blocking_message->title, kDefaultWindowTitle);
  EXPECT_EQ(runtime->user_dialogs.message_box_pending, 1);
  ASSERT_FALSE(runtime->host_requests.events.empty()) << "the player sees the box as a notice";
  EXPECT_NE(runtime->host_requests.events.back().text.find("first"), std::string::npos);

  // The title call: 0 restores the engine's title, the empty text is a title of its own.
  struct Case {
    std::vector<VmValue> args;
    std::optional<std::string> title;
  };
  // Int 0, a null pointer and a missing argument all restore the default, while other integers
  // become their decimal text. An empty optional and an empty string must stay distinct, or a game
  // could not show a box with a blank title.
  const std::vector<Case> titles{{{S("Game")}, "Game"}, {{I(0)}, std::nullopt}, {{S("")}, ""},
                                 {{}, std::nullopt},    {{I(12)}, "12"},        {{VmValue::Ptr(0)}, std::nullopt}};
  for (const Case& c : titles) {
    EXPECT_EQ(run(0x83, c.args), "None");
    EXPECT_EQ(runtime->user_dialogs.message_title, c.title);
  }
  // The last row restored the default title, so the empty one is set again. The box below then
  // shows that an empty title is passed on and not replaced by the default.
  EXPECT_EQ(run(0x83, {S("")}), "None");
  EXPECT_EQ(run(0x80, {S("second")}), "None");
  EXPECT_EQ(runtime->frame.pending_blocking_message->text, "second") << "a new box replaces the old";
  EXPECT_EQ(runtime->frame.pending_blocking_message->title, "");

  // Suppressed: logged, the input configuration reset, nothing waits.
  runtime->frame.pending_blocking_message.reset();
  runtime->user_dialogs.message_box_pending = 0;
  runtime->user_dialogs.message_box_suppressed = 1;
  // Clears what earlier calls logged, so the single entry expected below must come from the
  // suppressed box.
  log->calls.clear();
  EXPECT_EQ(run(0x80, {S("third")}), "None");
  EXPECT_FALSE(runtime->frame.pending_blocking_message);
  EXPECT_EQ(runtime->user_dialogs.message_box_pending, 0);
  EXPECT_EQ(log->calls, std::vector<std::string>{"reset_input_configuration"});
  // The three entries are the boxes first, second and third: a box is logged whether it waits or
  // is suppressed.
  const auto& entries = runtime->user_dialogs.user_call_log;
  ASSERT_EQ(entries.size(), 3u) << "the title calls are not logged";
  EXPECT_EQ(entries.back(), (UserCallLogEntry{0x80, {"third"}}));
}

TEST_F(UserB0, DialogsAreLoggedAndAnsweredAsDismissed) {
  // Holds one value of each kind the log must render, with the integers at the end. Each row takes
  // its arguments from the tail, so a call with two values gets 8 and 9, and 9 is popped first.
  const std::vector<VmValue> nine{I(1), S("two"), VmValue::Ptr(0xAB), VmValue::Func(1, 0x2A), VmValue::None(),
                                  I(-6), I(7), I(8), I(9)};
  struct Case {
    std::uint16_t number;
    std::size_t values;
    std::string result;
  };
  // Nine calls with the number of values each must pop. All answer 0, as if dismissed, except
  // 0xA3, which answers -2.
  for (const Case& c : std::vector<Case>{{0x81, 2, "Int(0)"}, {0x82, 3, "Int(0)"}, {0x84, 4, "Int(0)"}, {0x8C, 4, "Int(0)"},
                                         {0x85, 9, "Int(0)"}, {0x86, 5, "Int(0)"}, {0x8F, 6, "Int(0)"},
                                         {0xA0, 3, "Int(0)"}, {0xA3, 2, "Int(-2)"}}) {
    std::vector<VmValue> args{S("below")};
    args.insert(args.end(), nine.end() - static_cast<std::ptrdiff_t>(c.values), nine.end());
    EXPECT_EQ(run(c.number, args), c.result) << c.number;
    EXPECT_EQ(left.size(), 1u) << c.number;
  }
  const auto& entries = runtime->user_dialogs.user_call_log;
  ASSERT_EQ(entries.size(), 7u) << "the modeless calls are not logged";
  EXPECT_EQ(entries[0], (UserCallLogEntry{0x81, {"8", "9"}})) << "in call order";
  EXPECT_EQ(entries[1], (UserCallLogEntry{0x82, {"7", "8", "9"}}));
  EXPECT_EQ(entries[2], (UserCallLogEntry{0x84, {"9", "8", "7", "-6"}})) << "as popped";
  // Shows how each kind is written: None as empty text, a function by its offset as func@ and
  // eight hex digits, a pointer as 0x and eight hex digits.
  EXPECT_EQ(entries[4], (UserCallLogEntry{0x85, {"9", "8", "7", "-6", "", "func@0x0000002A", "0x000000AB", "two", "1"}}));
  EXPECT_EQ(log->calls, (std::vector<std::string>{"reset_input_configuration", "reset_input_configuration"}));
  for (int i = 0; i < 40; ++i) (void)run(0x84, {I(i), I(0), I(0), I(0)});
  // Seven entries were present and 40 more arrived, but the log holds 32, so the calls numbered 8
  // to 39 remain. The number was pushed first and popped last, hence args.back().
  ASSERT_EQ(entries.size(), kUserCallLogCapacity);
  EXPECT_EQ(entries.front().args.back(), "8") << "the oldest went first";
  EXPECT_EQ(entries.back().args.back(), "39");
}

TEST_F(UserB0, ModelessDialogsAreClosedAndShown) {
  // The call does not create dialogs, so one is put in the table by hand under id 4. Showing or
  // closing an id that is not there answers 0 and adds no entry, as the empty table at the end
  // confirms.
  runtime->user_dialogs.modeless_dialogs[4] = ModelessDialog{};
  EXPECT_EQ(run(0xA2, {I(4), I(1)}), "Int(1)");
  EXPECT_EQ(runtime->user_dialogs.modeless_dialogs.at(4).visible, 1);
  EXPECT_EQ(run(0xA2, {I(5), I(1)}), "Int(0)");
  EXPECT_EQ(run(0xA1, {I(4)}), "Int(1)");
  EXPECT_EQ(run(0xA1, {I(4)}), "Int(0)");
  EXPECT_TRUE(runtime->user_dialogs.modeless_dialogs.empty());
}

TEST_F(UserB0, FontNamesAliasesAndFaceQueries) {
  EXPECT_EQ(run(0xC0, {S("Gothic")}), "Int(1)");
  // Ids count up from 1 in the order names are first seen. The second argument is a choice
  // recorded with the name: 0 and 1 replace it.
  EXPECT_EQ(run(0xC1, {S("Mincho"), I(1)}), "Int(2)");
  EXPECT_EQ(run(0xC1, {S("Gothic"), I(0)}), "Int(1)") << "a known name keeps its id";
  EXPECT_EQ(run(0xC1, {S("Gothic"), I(-1)}), "Int(1)");
  const UserB0Tables& tables = *find_user_b0_tables(*runtime);
  EXPECT_EQ(tables.font_names.at("Gothic"), (FontNameEntry{1, 0})) << "-1 leaves the recorded choice";
  EXPECT_EQ(tables.font_names.at("Mincho"), (FontNameEntry{2, 1}));

  fonts->faces[1] = "Slot Face";
  runtime->user_dialogs.known_font_faces.insert("Game Face");
  EXPECT_EQ(run(0xC7, {S("Alias"), S("Target")}), "None");
  // An empty alias is accepted without an error but not recorded, so the table keeps one entry.
  EXPECT_EQ(run(0xC7, {S(""), S("Ignored")}), "None");
  EXPECT_EQ(tables.font_aliases.size(), 1u);
  struct Case {
    std::string first, second;
    std::int32_t answer;
  };
  // Equal names match, and so does a pair in which either name is a known face, from a font slot
  // or from the game's own set. An alias counts in one direction: Alias to Target answers 1, the
  // reverse 0. An empty name gives 0 first of all, even when both are empty and so equal.
  const std::vector<Case> cases{
      {"Same", "Same", 1},      {"Game Face", "Other", 1}, {"Other", "Slot Face", 1}, {"Alias", "Target", 1},
      {"Target", "Alias", 0},   {"Alias", "Other", 0},     {"Other", "Unknown", 0},   {"", "Game Face", 0},
      {"Game Face", "", 0},     {"", "", 0},
  };
  for (const Case& c : cases)
    EXPECT_EQ(run(0xC6, {S(c.first), S(c.second)}), "Int(" + std::to_string(c.answer) + ")") << c.first << "/" << c.second;
}

TEST_F(UserB0, FontResourcesNeedSomethingToRegister) {
  EXPECT_EQ(run(0xC2, {S("")}), "Int(0)");
  EXPECT_EQ(run(0xC2, {S("fonts/missing.ttf")}), "Int(0)") << "no archives, no game folder";
  EXPECT_EQ(run(0xC3, {S("a.ttf"), S("")}), "Int(0)");
  EXPECT_EQ(run(0xC3, {S(""), S("fonts.arc")}), "Int(0)");
  // Enters the archive as if an earlier call had registered it. The call below then answers 1
  // without having to find any file.
  user_b0_tables(*runtime).font_resources.insert("fonts.arc");
  EXPECT_EQ(run(0xC3, {S("a.ttf"), S("fonts.arc")}), "Int(1)") << "the archive is registered already";
  // The table is keyed by archive, so a second font from the same one adds nothing, and the font's
  // own name is not recorded.
  EXPECT_EQ(find_user_b0_tables(*runtime)->font_resources, (std::set<std::string>{"fonts.arc"}));
}

TEST_F(UserB0, TheWallpaperIsOnlyRecordedAndRefusedUnderAPolicy) {
  EXPECT_EQ(run(0xF0, {S("c:\\game\\wall.bmp"), I(2), I(1)}), "None");
  EXPECT_EQ(runtime->user_dialogs.wallpaper_request, (WallpaperRequest{"c:\\game\\wall.bmp", 2, 1}));
  // Without a policy the request was recorded. It is cleared here so that the last check shows the
  // refused call wrote nothing.
  runtime->user_dialogs.wallpaper_request.reset();
  testing::PolicyFolders folders("user-b0-wallpaper");
  // The policy holds until the end of the scope. Declared after the folders, it is destroyed
  // before them and does not outlast the directories it refers to.
  const ScopedFilePolicy policy(folders.policy());
  EXPECT_EQ(run(0xF0, {S("c:\\game\\wall.bmp"), I(2), I(1)}), "failed: unsupported desktop wallpaper capability");
  EXPECT_EQ(left.size(), 3u) << "refused before anything is popped";
  EXPECT_FALSE(runtime->user_dialogs.wallpaper_request);
}

TEST_F(UserB0, TheTablesCloneWhole) {
  (void)intern_font_name(*runtime, "Gothic", 1);
  user_b0_tables(*runtime).font_aliases["a"] = "b";
  ASSERT_EQ(run(0x10, {S("w"), I(0), I(0), I(32), I(32)}), "Int(" + std::to_string(static_cast<std::int32_t>(0xFF000000u)) + ")");
  const std::unique_ptr<UserCallMaps> copy = runtime->user_b0.maps->clone();
  // The clone comes back through its base type. The cast to a reference throws if clone() made
  // another type, so the test stops here and does not read wrong data.
  const auto& tables = dynamic_cast<const UserB0Tables&>(*copy);
  EXPECT_EQ(tables.font_names.at("Gothic"), (FontNameEntry{1, 1}));
  // The counter must be copied with the names: a clone starting again at 1 would give a new name
  // the id that Gothic already has.
  EXPECT_EQ(tables.next_font_id, 2);
  EXPECT_EQ(tables.font_aliases.at("a"), "b");
  ASSERT_TRUE(tables.debug_windows[0]);
  EXPECT_EQ(tables.debug_windows[0]->title, "w");
}

}  // namespace
}  // namespace quillmere::app
