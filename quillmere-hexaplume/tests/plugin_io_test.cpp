// The plugin's input, lifecycle, frame, audio, information, current-line, diagnostics and last-error
// slots, driven through the table as a host drives them, over a fake session that records every input
// and pause it is sent.

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/plugin_diagnostics.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_input.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/session.hpp"
#include "quillmere-hexaplume/src/status.hpp"
#include "quillmere-hexaplume/tests/fixtures/fake_session.hpp"

namespace {

using namespace quillmere::hexaplume;
using namespace quillmere::hexaplume::plugin;
using fixtures::FakeRuntimeScript;
using fixtures::FakeSession;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls go through the table's function pointers, so the slots' own checks for null arguments are
// tested as well.
const PluginTable& table() { return *hx_android_engine_plugin_v1(); }

// A plugin instance over a fake session, as create would make it; destroyed through the table.
struct Plugin {
  // Kept apart from the session so the test can still steer the fake runtime after the instance
  // has taken the handle.
  std::shared_ptr<FakeRuntimeScript> script;
  PluginInstance* instance = nullptr;

  Plugin() {
    FakeSession session;
    script = session.script;
    // The handle is released from the fixture before the instance takes it, which leaves one owner
    // to destroy the session. The raw instance belongs to this struct until the table's destroy
    // slot takes it back.
    instance = new PluginInstance(std::unique_ptr<SessionHandle, SessionDestroyer>(session.handle.release()),
                                  HostCallbacks{}, false);
  }
  ~Plugin() { table().destroy(instance); }
  Plugin(const Plugin&) = delete;
  Plugin& operator=(const Plugin&) = delete;

  PluginInstance* operator->() const { return instance; }
  SessionHandle* session() const { return instance->session.get(); }

  // What reached the engine since the last call, in order.
  std::vector<std::string> sent() {
    // The barrier comes before the snapshot so that inputs still on their way to the engine are
    // recorded first.
    hxmvk_barrier(session());
    std::vector<std::string> arguments = script->arguments_snapshot();
    // Clearing after the snapshot makes each call return only what is new, so tests drain earlier
    // noise by calling it and dropping the result.
    script->configure([](FakeRuntimeScript& s) { s.arguments.clear(); });
    return arguments;
  }
  void input(std::uint32_t category, std::uint32_t code, std::uint32_t action, float x = 0, float y = 0, float value = 0) {
    const HostInputEvent event{category, code, action, x, y, value};
    table().pointer_input(instance, &event);
  }
  // A step publishes what the script holds (frame, line, counters).
  void publish() {
    // A fatal assertion here leaves only this helper, not the test that called it.
    ASSERT_EQ(hxmvk_step(session(), 0), 0);
    hxmvk_barrier(session());
  }
  void publish_frame(std::uint64_t id, std::uint32_t width, std::uint32_t height, std::uint8_t fill) {
    script->configure([&](FakeRuntimeScript& s) {
      // Widening the width first makes the product a size_t calculation. The buffer always matches
      // the size, at 4 bytes per pixel.
      s.frame_pixels.assign(std::size_t{width} * height * 4, fill);
      s.frame_id = id;
      s.frame_width = width;
      s.frame_height = height;
    });
    publish();
  }
  float wheel_accumulator() {
    // The instance's state is guarded by this lock, so tests that look into it directly take it
    // too.
    std::lock_guard lock(instance->state_lock);
    return instance->state.wheel_accumulator;
  }
};

// Builds the line the fake records for a key: kind, code, then three zeros. Kind 4 is a key going
// down and 5 one going up, so down(65) is "input=4 65 0 0 0".
std::string key(int kind, int code) { return "input=" + std::to_string(kind) + " " + std::to_string(code) + " 0 0 0"; }
std::string down(int code) { return key(4, code); }
std::string up(int code) { return key(5, code); }

TEST(PluginInput, PointerAndCursorCategories) {
  Plugin p;
  struct Case {
    HostInputEvent event;
    std::vector<std::string> sent;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The rows share one plugin and must keep their order, since the cursor carries over. The move
  // by (10, -5) starts at the (31, 41) left by the row before it and gives (41, 36); the next one
  // would reach 5041 and is held at 1279. A press is sent as a move (kind 1) and then the button
  // (kind 2), so the engine sees the position first.
  const Case cases[] = {
      {{1, 0, 1, 10, 20, 0}, {"input=1 0 10 20 0", "input=2 1 10 20 0"}},
      {{1, 1, 1, 10, 20, 0}, {"input=1 0 10 20 0", "input=2 2 10 20 0"}},
      {{0, 4, 0, 3, 4, 0}, {"input=3 4 3 4 0"}},
      {{0, 0, 2, 5, 6, 0}, {"input=1 0 5 6 0"}},
      {{0, 0, 3, 5, 6, 0}, {"input=7 0 0 0 0"}},
      {{0, 0, 9, 5, 6, 0}, {}},
      {{2, 0, 1, 7, 8, 0}, {"input=1 0 7 8 0", "input=2 1 7 8 0"}},
      {{2, 1, 0, 7, 8, 0}, {"input=1 0 7 8 0", "input=3 2 7 8 0"}},
      {{1, 0, 1, nan, 8, 0}, {}},
      {{7, 0, 1, 1, 1, 0}, {}},
      {{11, 0, 1, 1, 1, 0}, {}},
      {{10, 0, 0, 100, 50, 0}, {"input=1 0 100 50 0"}},
      {{10, 0, 0, std::numeric_limits<float>::infinity(), 50, 0}, {}},
      {{8, 0, 0, 1, 1, 0}, {"input=7 0 0 0 0"}},
      {{8, 0, 2, 30, 40, 0}, {"input=1 0 30 40 0"}},
      {{8, 3, 0, 31, 41, 0}, {"input=1 0 31 41 0"}},
      // Relative moves start from the last position and stay on a 1280 x 720 surface before any frame.
      {{9, 0, 0, 10, -5, 0}, {"input=1 0 41 36 0"}},
      {{9, 0, 0, 5000, -5000, 0}, {"input=1 0 1279 0 0"}},
      {{9, 0, 0, -1, nan, 0}, {}},
  };
  for (const Case& c : cases) {
    table().pointer_input(p.instance, &c.event);
    EXPECT_EQ(p.sent(), c.sent) << "category " << c.event.category << " action " << c.event.action;
  }
  // A null event and a null instance are both ignored without sending anything.
  table().pointer_input(p.instance, nullptr);
  table().pointer_input(nullptr, &cases[0].event);
  EXPECT_THAT(p.sent(), IsEmpty());

  // Once a frame is known, it bounds the cursor.
  p.publish_frame(1, 4, 3, 0);
  PluginFrame frame{};
  // Publishing is not enough: the instance learns the frame's size when the get_frame slot fetches
  // it.
  ASSERT_EQ(table().get_frame(p.instance, &frame), 1);
  // The cursor stood at (1279, 0), so this asks for (1379, 100), and the 4 x 3 frame holds it to
  // its last pixel, (3, 2).
  p.input(9, 0, 0, 100, 100);
  EXPECT_THAT(p.sent(), ElementsAre("input=1 0 3 2 0"));
}

TEST(PluginInput, WheelAmountsAddUp) {
  Plugin p;
  // Wheel inputs carry the cursor's position, so it is placed first and that move is drained from
  // the record.
  p.input(10, 0, 0, 12, 34);
  (void)p.sent();
  // Two amounts of 0.4 make 0.8, which is less than one step, so nothing is sent yet.
  for (int i = 0; i < 2; ++i) p.input(3, 0, 0, 0, 0, 0.4f);
  EXPECT_THAT(p.sent(), IsEmpty());
  // The total reaches 1.2: one whole step goes out and about 0.2 stays for the next event.
  p.input(3, 0, 0, 0, 0, 0.4f);
  EXPECT_THAT(p.sent(), ElementsAre("input=6 0 12 34 1"));
  EXPECT_NEAR(p.wheel_accumulator(), 0.2f, 1e-5f);

  p.input(3, 0, 0, 0, 0, 100);
  EXPECT_THAT(p.sent(), ElementsAre("input=6 0 12 34 32")) << "clamped to 32; the remainder dropped";
  EXPECT_EQ(p.wheel_accumulator(), 0.0f);
  p.input(3, 0, 0, 0, -2, 0);
  EXPECT_THAT(p.sent(), ElementsAre("input=6 0 12 34 -2")) << "y stands in for a zero value";
  // Non-finite amounts are dropped before they reach the total. Adding a NaN would spoil every
  // later sum, and the step action below still has to work.
  p.input(3, 0, 0, 0, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity());
  p.input(3, 0, 0, 0, 0, 0);
  EXPECT_THAT(p.sent(), IsEmpty());
  EXPECT_EQ(table().action(p.instance, kActionWheelStep, 1), 0);
  EXPECT_THAT(p.sent(), ElementsAre("input=6 0 12 34 1"));
}

TEST(PluginInput, KeyboardUsagesBecomeVirtualKeys) {
  // Letters run from usage 4 to 65 and function keys from 58 to 112, each at a fixed distance.
  // Zero comes after nine in usage order (39 and 98), so it needs its own case in both digit
  // groups. Left and right modifiers share one virtual key, and usages without a key give no
  // value.
  const std::pair<std::uint32_t, std::optional<std::int32_t>> cases[] = {
      {4, 65},  {29, 90},  {30, 49}, {38, 57},  {39, 48},  {40, 13},  {88, 13},  {41, 27},  {42, 8},
      {43, 9},  {44, 32},  {58, 112}, {69, 123}, {73, 45},  {74, 36},  {75, 33},  {76, 46},  {77, 35},
      {78, 34}, {79, 39},  {80, 37}, {81, 40},  {82, 38},  {89, 97},  {97, 105}, {98, 96},  {224, 17},
      {228, 17}, {225, 16}, {229, 16}, {226, 18}, {230, 18}, {83, std::nullopt}, {0, std::nullopt},
      {3, std::nullopt}, {231, std::nullopt}, {70, std::nullopt},
  };
  for (const auto& [usage, virtual_key] : cases) EXPECT_EQ(hid_usage_to_virtual_key(usage), virtual_key) << usage;

  Plugin p;
  p.input(4, 4, 1);
  p.input(4, 4, 0);
  // Usage 83 has no virtual key, so the press is dropped and only the A key's pair is recorded.
  p.input(4, 83, 1);
  EXPECT_THAT(p.sent(), ElementsAre(down(65), up(65)));
}

TEST(PluginInput, GamepadButtons) {
  Plugin p;
  // Buttons that act as a pointer or wheel use the last cursor position, so the rows below expect
  // (50, 60).
  p.input(10, 0, 0, 50, 60);
  (void)p.sent();
  struct Case {
    std::uint32_t code;
    std::uint32_t action;
    std::vector<std::string> sent;
  };
  // The rows run on one instance, so switches carry over: 102 sends 8 with 1 and the later 109
  // sends it with 0. Direction keys and the 104 button follow both press and release, while the
  // switches and the menu click of 108 react to the press only.
  const Case cases[] = {
      {19, 1, {down(38)}},
      {22, 0, {up(39)}},
      {96, 1, {down(13)}},
      {97, 1, {down(27)}},
      {105, 1, {down(17)}},
      {104, 1, {"input=2 2 50 60 0"}},
      {104, 0, {"input=3 2 50 60 0"}},
      {103, 1, {down(17)}},   // skip on
      {103, 0, {}},           // only presses act
      {102, 1, {"input=8 1 0 0 0"}},
      {109, 1, {"input=8 0 0 0 0"}},
      {100, 1, {"input=6 0 50 60 1"}},
      {108, 1, {"input=1 0 50 60 0", "input=2 2 50 60 0"}},
      {108, 0, {}},
      {4, 1, {}},
  };
  for (const Case& c : cases) {
    p.input(5, c.code, c.action);
    EXPECT_EQ(p.sent(), c.sent) << c.code << " action " << c.action;
  }
}

TEST(PluginInput, SticksHoldTheirKeys) {
  Plugin p;
  struct Case {
    std::uint32_t axis;
    float value;
    std::vector<std::string> sent;
  };
  // A key is sent only when the stick's state changes, so going from 0.7 to 0.9 adds nothing. Axes
  // 0 and 15 drive the same pair of keys, as do 1 and 16: the 0.5 on axis 15 lifts the left key
  // that axis 0 had pressed. When the direction flips, the pair is sent in key order, left before
  // right and up before down, so a down can come before the other key's up.
  const Case cases[] = {
      {0, 0.7f, {down(39)}},
      {0, 0.9f, {}},
      {0, 0.1f, {up(39)}},
      {0, 0.7f, {down(39)}},
      {0, -0.7f, {down(37), up(39)}},
      {15, 0.5f, {up(37), down(39)}},
      {16, -1.0f, {down(38)}},
      {1, 1.0f, {up(38), down(40)}},
      {1, std::numeric_limits<float>::quiet_NaN(), {}},
      {5, 1.0f, {}},
  };
  for (const Case& c : cases) {
    p.input(6, c.axis, 0, 0, 0, c.value);
    EXPECT_EQ(p.sent(), c.sent) << c.axis << " at " << c.value;
  }
  // Letting go sends the ups of what is held (right and down here), then releases everything.
  table().release_keys(p.instance);
  EXPECT_THAT(p.sent(), ElementsAre(up(40), up(39), "input=7 0 0 0 0"));
  // The held keys were forgotten by the first call, so only the general release is repeated.
  table().release_keys(p.instance);
  EXPECT_THAT(p.sent(), ElementsAre("input=7 0 0 0 0"));
}

TEST(PluginInput, ActionsAndTheirSwitches) {
  Plugin p;
  EXPECT_EQ(table().action(p.instance, kActionEnter, 1), 0);
  EXPECT_EQ(table().action(p.instance, kActionEnter, 0), 0);
  EXPECT_THAT(p.sent(), ElementsAre(down(13), up(13)));

  PluginInfo info{};
  // A value of -1 flips the switch, which is why the info slot reads 1 after the first call and 0
  // after the second.
  EXPECT_EQ(table().action(p.instance, kActionSkip, -1), 0);
  table().info(p.instance, &info);
  EXPECT_EQ(info.skip, 1);
  EXPECT_EQ(table().action(p.instance, kActionSkip, -1), 0);
  table().info(p.instance, &info);
  EXPECT_EQ(info.skip, 0);
  // Another non-zero value such as 5 simply means on. The four skip calls give two down and up
  // pairs of key 17.
  EXPECT_EQ(table().action(p.instance, kActionSkip, 5), 0);
  EXPECT_EQ(table().action(p.instance, kActionSkip, 0), 0);
  EXPECT_THAT(p.sent(), ElementsAre(down(17), up(17), down(17), up(17)));

  EXPECT_EQ(table().action(p.instance, kActionAutoAdvance, 1), 0);
  table().info(p.instance, &info);
  EXPECT_EQ(info.auto_advance, 1);
  EXPECT_EQ(table().action(p.instance, kActionAutoAdvance, -1), 0);
  EXPECT_THAT(p.sent(), ElementsAre("input=8 1 0 0 0", "input=8 0 0 0 0"));

  // The settings slot's switches go through the same actions.
  EXPECT_EQ(table().font_settings(p.instance, "auto_mode", "on"), 0);
  // Skip is already off at this point, yet the key's up is sent again: setting a switch to the
  // state it has still reaches the engine.
  EXPECT_EQ(table().font_settings(p.instance, "skip", "off"), 0);
  EXPECT_THAT(p.sent(), ElementsAre("input=8 1 0 0 0", up(17)));

  // Muting changes only the instance's flag. Nothing is sent to the engine, as the empty record at
  // the end confirms.
  EXPECT_EQ(table().action(p.instance, kActionMute, 1), 0);
  EXPECT_TRUE(p->muted.load());
  EXPECT_EQ(table().action(p.instance, kActionMute, 0), 0);
  EXPECT_FALSE(p->muted.load());
  // An unknown action number returns -1, while a menu click with value 0 is a known action that
  // does nothing and returns 0.
  EXPECT_EQ(table().action(p.instance, 5, 1), -1);
  EXPECT_EQ(table().action(p.instance, kActionMenuClick, 0), 0);
  EXPECT_EQ(table().action(nullptr, kActionEnter, 1), -1);
  EXPECT_THAT(p.sent(), IsEmpty());
}

TEST(PluginInput, AMenuClickPressesTheFrameCentreAndFallsDue80MsLater) {
  Plugin p;
  p.publish_frame(3, 1280, 720, 0);
  PluginFrame frame{};
  // The instance needs to have fetched the frame, because with no pointer position yet the click
  // goes to its centre, 1280 / 2 = 640 and 720 / 2 = 360.
  ASSERT_EQ(table().get_frame(p.instance, &frame), 1);
  (void)p.sent();
  std::uint64_t clock = 0;
  {
    // The deadline is counted from the instance's virtual clock, so the test reads that instead of
    // real time.
    std::lock_guard lock(p->state_lock);
    clock = p->state.virtual_clock_ns;
  }
  EXPECT_EQ(table().action(p.instance, kActionMenuClick, 1), 0);
  EXPECT_THAT(p.sent(), ElementsAre("input=1 0 640 360 0", "input=2 2 640 360 0"));

  // Asks for the release at a time the test chooses, so no waiting is needed. The call takes the
  // pending release out, under the lock that guards the state.
  const auto due = [&](std::uint64_t now) {
    std::lock_guard lock(p->state_lock);
    return take_due_release(p->state, now);
  };
  // One nanosecond before the deadline nothing is due; at the deadline itself the release comes
  // with the position of the press.
  EXPECT_EQ(due(clock + kMenuClickHoldNs - 1), std::nullopt);
  const std::optional<PointerPosition> release = due(clock + kMenuClickHoldNs);
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->x, 640.0f);
  EXPECT_EQ(release->y, 360.0f);
  EXPECT_EQ(due(clock + 2 * kMenuClickHoldNs), std::nullopt) << "released once";

  // The cursor stays where the click went; the next click uses it.
  p.input(10, 0, 0, 10, 20);
  EXPECT_EQ(table().action(p.instance, kActionMenuClick, 1), 0);
  // A pause, a release of everything or a category 8 release drops the pending release.
  table().release_keys(p.instance);
  // At the largest possible time a release still pending would be due, so getting none proves that
  // it was dropped.
  EXPECT_EQ(due(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
  EXPECT_THAT(p.sent(), ElementsAre("input=1 0 10 20 0", "input=1 0 10 20 0", "input=2 2 10 20 0", "input=7 0 0 0 0"));

  {
    std::lock_guard lock(p->state_lock);
    // Five below the maximum, adding the hold time would wrap round to a small number and make the
    // release due at once.
    p->state.virtual_clock_ns = std::numeric_limits<std::uint64_t>::max() - 5;
  }
  EXPECT_EQ(table().action(p.instance, kActionMenuClick, 1), 0);
  {
    std::lock_guard lock(p->state_lock);
    EXPECT_EQ(p->state.release_due_ns, std::numeric_limits<std::uint64_t>::max()) << "saturates";
  }
  // Category 8 with action 1 releases everything, and it drops the pending click as well.
  p.input(8, 0, 1);
  EXPECT_EQ(due(std::numeric_limits<std::uint64_t>::max()), std::nullopt);
}

TEST(PluginInput, LineBreaksOfTextBecomeEnters) {
  Plugin p;
  const std::vector<std::string> enter = {down(13), up(13)};
  struct Case {
    std::string text;
    std::size_t enters;
  };
  // CR LF counts as one break, but LF CR counts as two, since the LF already ended its line.
  // Invalid UTF-8 makes the whole text give nothing, even its valid break. A break as byte 4096
  // still counts and one as byte 4097 does not.
  const Case cases[] = {
      {"a\r\nb\nc\rd", 3},
      {"\r\n\r\n", 2},
      {"\n\r", 2},
      {"no breaks", 0},
      {"", 0},
      {"bad \xC3\x28\n", 0},
      {std::string(4095, 'x') + "\n", 1},
      {std::string(4096, 'x') + "\n", 0},
  };
  for (const Case& c : cases) {
    table().text_input(p.instance, c.text.c_str());
    std::vector<std::string> expected;
    // Each break is a full press of Enter, a down followed by an up.
    for (std::size_t i = 0; i < c.enters; ++i) expected.insert(expected.end(), enter.begin(), enter.end());
    EXPECT_EQ(p.sent(), expected) << c.text.size() << " bytes";
  }
  table().text_input(p.instance, nullptr);
  table().text_input(nullptr, "\n");
  EXPECT_THAT(p.sent(), IsEmpty());
}

TEST(PluginLifecycle, PauseResumeAndMute) {
  Plugin p;
  // Leaves a held key and half a wheel step behind, so that the pause has both to clear.
  p.input(6, 16, 0, 0, 0, -1);  // up held
  p.input(3, 0, 0, 0, 0, 0.5f);
  (void)p.sent();
  table().lifecycle(p.instance, 2);
  EXPECT_TRUE(p->paused.load());
  // The held key goes up, then everything is released, and only then is the session paused, so the
  // engine gets the releases while it still runs.
  EXPECT_THAT(p.sent(), ElementsAre(up(38), "input=7 0 0 0 0", "paused=1"));
  EXPECT_EQ(p.wheel_accumulator(), 0.0f);
  PluginInfo info{};
  table().info(p.instance, &info);
  EXPECT_EQ(info.paused, 1u);

  // Values 4 and 1 resume while 2 and 3 pause. With no key held, this second pause sends only the
  // general release before the paused line.
  table().lifecycle(p.instance, 4);
  EXPECT_FALSE(p->paused.load());
  table().lifecycle(p.instance, 3);
  table().lifecycle(p.instance, 1);
  EXPECT_THAT(p.sent(), ElementsAre("paused=0", "input=7 0 0 0 0", "paused=1", "paused=0"));

  // This mute has its own flag, apart from the one the mute action sets, so 7 lifts only what 6
  // has set.
  table().lifecycle(p.instance, 6);
  EXPECT_TRUE(p->muted_by_lifecycle.load());
  table().lifecycle(p.instance, 7);
  EXPECT_FALSE(p->muted_by_lifecycle.load());
  table().lifecycle(p.instance, 5);
  table().lifecycle(nullptr, 2);
  EXPECT_THAT(p.sent(), IsEmpty());

  // A closing instance is never resumed.
  table().lifecycle(p.instance, 3);
  // Set while the instance is paused: the resume below then leaves the flag alone and sends
  // nothing, and the record holds only the pause's two lines.
  p->closing = true;
  table().lifecycle(p.instance, 1);
  EXPECT_TRUE(p->paused.load());
  EXPECT_THAT(p.sent(), ElementsAre("input=7 0 0 0 0", "paused=1"));
}

TEST(PluginFrames, GetAndCopyTheNewestFrame) {
  Plugin p;
  std::vector<std::uint8_t> buffer(8, 0xEE);
  std::int32_t width = -1;
  std::int32_t height = -1;
  // Without a frame the slot returns 0 and writes zero sizes, unlike the engine export, which
  // leaves them as they were.
  EXPECT_EQ(table().copy_frame(p.instance, buffer.data(), buffer.size(), &width, &height), 0);
  EXPECT_EQ(width, 0);
  EXPECT_EQ(height, 0);
  PluginFrame frame{};
  frame.frame_id = 77;
  EXPECT_EQ(table().get_frame(p.instance, &frame), 0);
  EXPECT_EQ(frame.frame_id, 77u) << "left as it was";

  p.publish_frame(5, 2, 1, 0x11);
  EXPECT_EQ(table().copy_frame(p.instance, buffer.data(), buffer.size(), &width, &height), 0)
      << "the copy slot does not fetch";
  // This slot moves the newest published frame into the instance; the copy slot then reads from
  // there.
  ASSERT_EQ(table().get_frame(p.instance, &frame), 1);
  EXPECT_EQ(frame.frame_id, 5u);
  EXPECT_EQ(frame.width, 2u);
  EXPECT_EQ(frame.height, 1u);
  // The stride is 2 pixels x 4 bytes = 8, which for a frame one pixel high is also the whole
  // buffer, so index 7 is its last byte.
  EXPECT_EQ(frame.stride, 8u);
  EXPECT_EQ(frame.format, 1u);
  ASSERT_NE(frame.pixels, nullptr);
  EXPECT_EQ(frame.pixels[7], 0x11);
  const std::uint8_t* first_pixels = frame.pixels;
  PluginFrame again{};
  ASSERT_EQ(table().get_frame(p.instance, &again), 1) << "no new frame: the same one again";
  EXPECT_EQ(again.frame_id, 5u);
  // The pixels are lent, not copied: with no newer frame the same pointer is returned.
  EXPECT_EQ(again.pixels, first_pixels);

  std::vector<std::uint8_t> small(7);
  EXPECT_EQ(table().copy_frame(p.instance, small.data(), small.size(), &width, &height), -2);
  EXPECT_EQ(table().copy_frame(p.instance, nullptr, 64, nullptr, nullptr), -2);
  // On success the result is the number of bytes written, 2 x 1 x 4 = 8, not a flag.
  EXPECT_EQ(table().copy_frame(p.instance, buffer.data(), buffer.size(), &width, &height), 8);
  EXPECT_EQ(width, 2);
  EXPECT_EQ(height, 1);
  EXPECT_THAT(buffer, ElementsAre(0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11));

  p.publish_frame(6, 1, 1, 0x22);
  ASSERT_EQ(table().get_frame(p.instance, &frame), 1);
  EXPECT_EQ(frame.frame_id, 6u);
  EXPECT_EQ(frame.width, 1u);
  EXPECT_EQ(frame.pixels[0], 0x22);

  EXPECT_EQ(table().get_frame(p.instance, nullptr), -1);
  EXPECT_EQ(table().get_frame(nullptr, &frame), -1);
  EXPECT_EQ(table().copy_frame(nullptr, buffer.data(), buffer.size(), &width, &height), -1);
}

// A real audio output, the newest in the process, playing frame k as (k, k) at the output rate (looped
// after 2^20 frames): the first sample of a pull tells how many frames were pulled before it.
struct CountingAudio {
  std::unique_ptr<quillmere::audio::AudioOutput> output = quillmere::audio::create_audio_output();
  CountingAudio() {
    // About a million frames, and a float holds every whole number of that size exactly, so the
    // counter can be compared without rounding.
    auto frames = std::make_shared<std::vector<quillmere::platform::mixer::StereoFrame>>(1 << 20);
    for (std::size_t k = 0; k < frames->size(); ++k) (*frames)[k] = {static_cast<float>(k), static_cast<float>(k)};
    // Playing at the output rate avoids resampling, which would blend neighbouring numbers and
    // lose the count.
    EXPECT_TRUE(output->mixer().play({output->mixer().output_rate(), std::move(frames)}, {.loop_start = 0}));
  }
};

TEST(PluginAudio, MutedPullsSilencePausedDoesNotPull) {
  Plugin p;
  CountingAudio audio;
  std::vector<float> out(8, -1.0f);
  const auto mix = [&](PluginInstance* instance, std::int32_t frames) {
    // The buffer is refilled with -1 before each pull, so samples the slot did not write can be
    // told from silence.
    std::fill(out.begin(), out.end(), -1.0f);
    table().mix_audio(instance, out.data(), 0, frames);
  };
  mix(p.instance, 4);
  EXPECT_THAT(out, ElementsAre(0, 0, 1, 1, 2, 2, 3, 3));

  // Either mute flag alone is enough for silence. The two pulls of 4 frames still move the source
  // from frame 4 on to 12.
  for (std::atomic<bool>* flag : {&p->muted, &p->muted_by_lifecycle}) {
    *flag = true;
    mix(p.instance, 4);
    EXPECT_THAT(out, ::testing::Each(0.0f));
    *flag = false;
  }

  // These pulls write silence without touching the mixer, so the source stays at frame 12. Each
  // flag is cleared again before the next one is tried.
  for (std::atomic<bool>* flag : {&p->paused, &p->closing}) {
    *flag = true;
    mix(p.instance, 4);
    EXPECT_THAT(out, ::testing::Each(0.0f));
    *flag = false;
  }
  mix(nullptr, 4);
  EXPECT_THAT(out, ::testing::Each(0.0f));

  mix(p.instance, 2);
  EXPECT_THAT(out, ElementsAre(12, 12, 13, 13, -1.0f, -1.0f, -1.0f, -1.0f))
      << "frames x 2 samples; muted still pulls, so the engine's audio keeps its pace (frames 4..11), and "
         "paused, closing and no instance do not";
  // Zero and negative frame counts leave the buffer alone. A count converted to unsigned without
  // this check would become a huge length.
  mix(p.instance, 0);
  mix(p.instance, -3);
  EXPECT_THAT(out, ::testing::Each(-1.0f));
  table().mix_audio(p.instance, nullptr, 0, 4);
  // Frames 12 and 13 were taken by the pull of two, so 14 shows that neither the odd counts nor
  // the null buffer pulled anything.
  mix(p.instance, 1);
  EXPECT_THAT(out, ElementsAre(14, 14, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f, -1.0f)) << "nothing pulled in between";
}

// The audio thread reads the flags while host threads change them and drive the other slots; run under
// ThreadSanitizer this shows the pull shares no unguarded state and waits for no lock.
TEST(PluginAudio, TheAudioThreadRunsBesideTheHostThreads) {
  Plugin p;
  CountingAudio audio;
  p.publish_frame(1, 2, 2, 0x33);
  std::atomic<bool> done{false};
  std::thread audio_thread([&] {
    // Room for 128 stereo frames; the slot counts frames, not samples.
    std::vector<float> out(256);
    while (!done.load()) table().mix_audio(p.instance, out.data(), 0, 128);
  });
  // The last round has i = 199: muted by the action, resumed by lifecycle 1 and unmuted by
  // lifecycle 7. Only the mute is left to undo after the loop, and changing the count may change
  // that.
  for (int i = 0; i < 200; ++i) {
    table().action(p.instance, kActionMute, i % 2);
    table().lifecycle(p.instance, i % 3 == 0 ? 3 : 1);
    table().lifecycle(p.instance, i % 2 == 0 ? 6 : 7);
    p.input(3, 0, 0, 0, 0, 0.3f);
    PluginFrame frame{};
    (void)table().get_frame(p.instance, &frame);
    PluginInfo info{};
    table().info(p.instance, &info);
  }
  done = true;
  // Joined before the final pull, so that only one thread uses the mixer while the samples are
  // checked.
  audio_thread.join();
  table().action(p.instance, kActionMute, 0);
  std::vector<float> out(4, 0.0f);
  table().mix_audio(p.instance, out.data(), 0, 2);
  // Two frames are added because one may be frame 0, at the start or after the loop; its neighbour
  // is then greater than zero.
  EXPECT_GT(out[0] + out[2], 0.0f) << "running and unmuted again";
  EXPECT_THAT(out, ElementsAre(out[0], out[0], out[2], out[2]));
}

TEST(PluginInformation, ReportsTheEngineAndTheInstance) {
  Plugin p;
  PluginInfo info{};
  // The fill shows that the slot writes each field checked below, including the zero ones.
  std::memset(&info, 0xAB, sizeof info);
  table().info(p.instance, &info);
  EXPECT_EQ(info.size, 40u);
  EXPECT_EQ(info.running, 1u);
  EXPECT_EQ(info.paused, 0u);
  EXPECT_EQ(info.start_state, 4u) << "no step yet";
  EXPECT_EQ(info.auto_advance, 0);
  EXPECT_EQ(info.skip, 0);

  p.script->configure([](FakeRuntimeScript& s) { s.frame_counter = 12; });
  p.publish_frame(9, 1, 1, 0);
  table().info(p.instance, &info);
  EXPECT_EQ(info.start_state, 8u);
  EXPECT_EQ(info.ticks_run, 12u);
  EXPECT_EQ(info.last_frame_id, 9u);

  p.script->configure([](FakeRuntimeScript& s) { s.step_failure = "engine broke"; });
  // A failing step returns a negative value and leaves the session faulted, which the info slot
  // reports as not running.
  EXPECT_LT(hxmvk_step(p.session(), 0), 0);
  hxmvk_barrier(p.session());
  table().info(p.instance, &info);
  EXPECT_EQ(info.running, 0u) << "faulted";
  table().info(p.instance, nullptr);
  table().info(nullptr, &info);
}

struct Line {
  std::int32_t result = 0;
  std::uint64_t sequence = 0;
  std::string speaker;
  std::string text;
};
// Reads the line with buffers of chosen sizes. The sequence starts at 999, a number the test never
// reaches, so an untouched output can be seen.
Line read_line(Plugin& p, std::size_t speaker_len = 64, std::size_t text_len = 64, std::uint64_t sequence = 999) {
  Line line;
  line.sequence = sequence;
  // Filled with letters and no NUL, so reading them as strings below depends on the slot ending
  // each one.
  std::vector<char> speaker(speaker_len, 'S');
  std::vector<char> text(text_len, 'T');
  line.result = table().current_line(p.instance, &line.sequence, speaker.data(), speaker.size(), text.data(), text.size());
  // A zero-length buffer has no first byte to read, so it is treated as empty.
  line.speaker = speaker.empty() ? "" : speaker.data();
  line.text = text.empty() ? "" : text.data();
  return line;
}

TEST(PluginCurrentLine, TheSequenceMovesOnlyWhenTheTextChanges) {
  Plugin p;
  Line line = read_line(p);
  EXPECT_EQ(line.result, 0);
  EXPECT_EQ(line.sequence, 999u) << "untouched without a line";
  EXPECT_EQ(line.speaker, "");
  EXPECT_EQ(line.text, "");

  // Changes the line and publishes it, since the slot sees only what a step has published.
  const auto show = [&](const std::string& speaker, const std::string& text) {
    p.script->configure([&](FakeRuntimeScript& s) { s.current_line = {speaker, text}; });
    p.publish();
  };
  show("Aki", "Hello.");
  line = read_line(p);
  // Six characters and the NUL make 7; a result of 0 is kept for having no line.
  EXPECT_EQ(line.result, 7);
  EXPECT_EQ(line.sequence, 1u);
  EXPECT_EQ(line.speaker, "Aki");
  EXPECT_EQ(line.text, "Hello.");
  EXPECT_EQ(read_line(p).sequence, 1u) << "the same text keeps its number";
  show("Mio", "Hello.");
  line = read_line(p);
  EXPECT_EQ(line.sequence, 1u) << "the speaker is not compared";
  EXPECT_EQ(line.speaker, "Mio");
  show("Mio", "Bye.");
  EXPECT_EQ(read_line(p).sequence, 2u);

  show("abc\xE3\x81\x82", "A longer line \xE3\x81\x82");
  // The speaker is 6 bytes long. Room for 5 leaves 4 before the NUL, which would take one byte of
  // the last character, so the cut moves back to "abc". The text has 14 + 3 bytes, hence 18 with
  // the NUL.
  line = read_line(p, 5, 1);
  EXPECT_EQ(line.result, 18) << "the full length plus one, also when cut";
  EXPECT_EQ(line.speaker, "abc") << "cut between characters";
  EXPECT_EQ(line.text, "");
  // Of 16 bytes 15 are usable: the 14 ASCII ones fit, and a single byte of the last character is
  // left out.
  line = read_line(p, 64, 16);
  EXPECT_EQ(line.text, "A longer line ");
  EXPECT_EQ(line.sequence, 3u);
  // All outputs are optional, so a host can ask for the needed text length first.
  EXPECT_EQ(table().current_line(p.instance, nullptr, nullptr, 0, nullptr, 0), 18);

  show(std::string(1024, 's'), "x");
  // The caller's 2000 bytes would hold the 1024 characters, so the limit here is not the host's
  // buffer. The text still arrives.
  line = read_line(p, 2000);
  EXPECT_EQ(line.speaker, "") << "a speaker the export cannot fit arrives empty";
  EXPECT_EQ(line.text, "x");
  show("", "");
  // An empty text counts as no line and gives 0, not the 1 that its NUL alone would make.
  EXPECT_EQ(read_line(p).result, 0);

  char speaker[4] = "zz";
  EXPECT_EQ(table().current_line(nullptr, nullptr, speaker, sizeof speaker, nullptr, 0), -1);
  EXPECT_STREQ(speaker, "") << "outputs are cleared first";
}

TEST(PluginDiagnostics, TheSummaryMember) {
  const auto one_line = [] { return std::string("one line"); };
  struct Case {
    const char* document;
    const char* result;
  };
  // The summary is appended after the existing members, or replaces an old "diagnostics" value in
  // its place, and member order is kept. Status ok or paused takes the one-line text, a cached
  // fault takes its last error message, and anything else gives an empty string. Input that is not
  // one complete, valid object is thrown away for an object holding only the empty summary.
  const Case cases[] = {
      {R"({"schema":"s","capture":{"status":"ok"},"x":1})",
       R"({"schema":"s","capture":{"status":"ok"},"x":1,"diagnostics":"one line"})"},
      {R"({"capture":{"status":"paused"},"diagnostics":5,"z":0})",
       R"({"capture":{"status":"paused"},"diagnostics":"one line","z":0})"},
      {R"({"capture":{"status":"fault_cached"},"faultContext":{"lastErrorMessage":"it broke"}})",
       R"({"capture":{"status":"fault_cached"},"faultContext":{"lastErrorMessage":"it broke"},"diagnostics":"it broke"})"},
      {R"({"capture":{"status":1},"faultContext":{"lastErrorMessage":null}})",
       R"({"capture":{"status":1},"faultContext":{"lastErrorMessage":null},"diagnostics":""})"},
      {R"({"b":1,"a":2} )", R"({"b":1,"a":2,"diagnostics":""})"},
      {"", R"({"diagnostics":""})"},
      {"[1]", R"({"diagnostics":""})"},
      {R"({"a":1} x)", R"({"diagnostics":""})"},
      {"{\"a\":\"\xC3\x28\"}", R"({"diagnostics":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnostics_with_summary(c.document, one_line), c.result) << c.document;
  // The brackets are balanced, so it is the depth of 200 arrays alone that makes the document be
  // refused.
  const std::string deep = "{\"a\":" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(diagnostics_with_summary(deep, one_line), R"({"diagnostics":""})");
}

TEST(PluginDiagnostics, ThroughTheSlot) {
  Plugin p;
  std::vector<char> out(4096);
  const std::int32_t size = table().diagnostics(p.instance, out.data(), out.size());
  ASSERT_GT(size, 1);
  const std::string document(out.data());
  // The size counts the NUL, so a buffer of exactly the document's length is one byte short and is
  // refused below.
  EXPECT_EQ(static_cast<std::size_t>(size), document.size() + 1);
  EXPECT_THAT(document, ::testing::StartsWith(R"({"schema":"hexaplume.engine_state.v1","capture":{"status":"ok")"));
  EXPECT_THAT(document, ::testing::EndsWith(R"(,"diagnostics":"fake diagnostics"})"));
  EXPECT_EQ(table().diagnostics(p.instance, out.data(), document.size()), -2) << "room for the NUL is required";
  EXPECT_EQ(table().diagnostics(p.instance, nullptr, 4096), -2);
  EXPECT_EQ(table().diagnostics(nullptr, out.data(), out.size()), -1);

  p.script->configure([](FakeRuntimeScript& s) { s.step_failure = "engine broke"; });
  EXPECT_LT(hxmvk_step(p.session(), 0), 0);
  // After the failed step the summary comes from the fault's message instead of the runtime's own
  // line.
  ASSERT_GT(table().diagnostics(p.instance, out.data(), out.size()), 1);
  EXPECT_THAT(std::string(out.data()), ::testing::HasSubstr(R"("diagnostics":"engine broke)"));
}

TEST(PluginLastError, NeverNullAndFallsBackToTheThreadsExportError) {
  Plugin p;
  // Both errors live outside any instance, so what an earlier test left is cleared first, and they
  // are cleared again at the end.
  set_plugin_error("");
  set_last_error("");
  const char* text = table().last_error(nullptr);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  set_last_error("from an export");
  // Without an instance the plugin error is preferred. It is empty here, so the export error is
  // returned until a plugin error is set below.
  EXPECT_STREQ(table().last_error(nullptr), "from an export");
  set_plugin_error("plugin level");
  EXPECT_STREQ(table().last_error(nullptr), "plugin level");
  EXPECT_STREQ(table().last_error(p.instance), "from an export") << "an instance never falls back to the plugin error";
  // The length is given because the constructor would otherwise stop at the NUL. Nine characters
  // go in and eight come out.
  set_instance_error(*p.instance, std::string("in\0stance", 9));
  EXPECT_STREQ(table().last_error(p.instance), "instance") << "NUL characters are removed";

  // Each thread has its own returned string and its own export error.
  const char* mine = table().last_error(p.instance);
  std::string theirs;
  std::thread([&] {
    // Emptying the instance's error makes the slot fall back to the export error, which is empty
    // in this new thread although the main thread's still holds text.
    set_instance_error(*p.instance, "");
    theirs = table().last_error(p.instance);
  }).join();
  EXPECT_EQ(theirs, "");
  EXPECT_STREQ(mine, "instance") << "another thread's call leaves this thread's string alone";
  set_last_error("");
  set_plugin_error("");
}

}  // namespace
