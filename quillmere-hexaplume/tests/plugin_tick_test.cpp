// The plugin's start and tick, driven like a host through the table with recording callbacks over a
// fake engine: the virtual clock, pause and close, events turned into log lines and host events, the
// translation signal, failures, and ticks from several host threads at once.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-hexaplume/include/quillmere_engine.h"
#include "quillmere-hexaplume/src/android_plugin/plugin_instance.hpp"
#include "quillmere-hexaplume/src/android_plugin/plugin_tick.hpp"
#include "quillmere-hexaplume/tests/fixtures/fixture_game.hpp"
#include "quillmere-hexaplume/tests/fixtures/recording_host.hpp"

namespace {

using namespace quillmere::hexaplume;
using namespace quillmere::hexaplume::plugin;
using fixtures::FakeRuntimeScript;
using fixtures::HostCallbackEvent;
using fixtures::LogLine;
using fixtures::PluginOverFake;
using fixtures::RecordingHost;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

HostEvent event(std::uint32_t kind, std::string text = "", std::int32_t value = 0, std::uint64_t id = 0) {
  return HostEvent{std::move(text), id, kind, value};
}
HostEvent notice(std::int32_t value, std::string text) { return event(HXMVK_EVENT_NOTICE, std::move(text), value); }

// Ticks on other threads move the clock, so it is read under state_lock. The result is a snapshot:
// a before and after difference only means something while no other thread ticks.
std::uint64_t clock_of(PluginInstance& instance) {
  std::lock_guard lock(instance.state_lock);
  return instance.state.virtual_clock_ns;
}

TEST(PluginTick, TheVirtualClock) {
  struct Case {
    double seconds;
    std::uint64_t advance_ns;
  };
  // The advance is held between 1 ms and 100 ms: 0.0 and -1.0 give 1'000'000, 5.0 gives
  // 100'000'000, and 0.016 passes through as 16'000'000. The infinities land on the two ends. NaN
  // is the one input that gives 0, so it needs its own case beside the clamp.
  const Case cases[] = {{0.0, 1'000'000},
                        {5.0, 100'000'000},
                        {std::nan(""), 0},
                        {0.016, 16'000'000},
                        {-1.0, 1'000'000},
                        {std::numeric_limits<double>::infinity(), 100'000'000},
                        {-std::numeric_limits<double>::infinity(), 1'000'000}};
  for (const Case& c : cases) EXPECT_EQ(tick_advance_ns(c.seconds), c.advance_ns) << c.seconds;

  PluginOverFake plugin;
  EXPECT_EQ(plugin.table->start(plugin.instance), 0);
  EXPECT_EQ(clock_of(*plugin.instance), 1'000'000u) << "the start step does not advance the clock";
  for (const Case& c : cases) {
    // The clock runs on from case to case, so each case compares a difference and not an absolute
    // value.
    const std::uint64_t before = clock_of(*plugin.instance);
    EXPECT_EQ(plugin.table->tick(plugin.instance, c.seconds), 1);
    EXPECT_EQ(clock_of(*plugin.instance) - before, c.advance_ns) << c.seconds;
  }
  // One step comes from start and one from each tick, so seven cases give eight. The NaN tick is
  // among them: a tick that adds no time still steps the engine.
  EXPECT_EQ(plugin.script->count("step"), 1 + std::size(cases));

  {
    // The clock is placed 5 ns below its maximum, where adding 50 ms would wrap round to a small
    // value. The block gives the lock back before clock_of takes it again.
    std::lock_guard lock(plugin.instance->state_lock);
    plugin.instance->state.virtual_clock_ns = std::numeric_limits<std::uint64_t>::max() - 5;
  }
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.05), 1);
  EXPECT_EQ(clock_of(*plugin.instance), std::numeric_limits<std::uint64_t>::max()) << "saturates";
}

TEST(PluginTick, PausedAndClosingInstancesDoNotStep) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks());
  plugin.publish({notice(0, "waiting")});
  // The count is taken after publish, so steps made while publishing do not enter the comparison
  // below.
  const std::size_t steps = plugin.script->count("step");
  // A paused instance answers 1, as a running one does, but neither steps nor moves its clock.
  plugin.instance->paused = true;
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_EQ(clock_of(*plugin.instance), 1'000'000u);
  // Paused is still set here, so the 0 shows that closing wins over paused.
  plugin.instance->closing = true;
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 0);
  hxmvk_barrier(plugin.instance->session.get());
  EXPECT_EQ(plugin.script->count("step"), steps);
  EXPECT_THAT(host.take_logs(), IsEmpty()) << "nothing polled";

  // A null handle gives -1, which a host can tell from the 0 of a closing instance. With no
  // instance to hold the text, it is read through last_error(nullptr), and it names the entry
  // point that was called.
  EXPECT_EQ(plugin.table->start(nullptr), -1);
  EXPECT_STREQ(plugin.table->last_error(nullptr), "invalid Quillmere session handle in start");
  EXPECT_EQ(plugin.table->tick(nullptr, 0.016), -1);
  EXPECT_STREQ(plugin.table->last_error(nullptr), "invalid Quillmere session handle in tick");
}

TEST(PluginTick, EventsBecomeLogLinesAndHostEvents) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks());
  // The list mixes codes of both signs, empty texts, a repeated exit and the kind 77, so that one
  // tick shows which events are logged, which reach the host and which vanish.
  plugin.publish({notice(2001, "[WARN quillmere::vm] slow"), notice(1001, "quiet"), notice(1002, "quiet too"),
                  notice(0, "hello \"you\""), notice(5, ""), notice(-9, "[ERROR x] broke"), notice(-11, ""),
                  notice(-11, "engine panic"), notice(-11, "second panic"),
                  event(HXMVK_EVENT_TITLE, "New title"),
                  event(HXMVK_EVENT_EXIT), event(HXMVK_EVENT_EXIT),
                  event(77, "ignored")});
  // The queued exit events do not change the result: the tick still returns 1, because the engine
  // itself is not closing yet.
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  // The nine notices each give a log line, in the order published, even when the text is empty.
  // The negative codes come out at level 3 and 2001 at level 2, the others at level 1. The title,
  // the exits and kind 77 leave no line.
  EXPECT_THAT(host.take_logs(),
              ElementsAre(LogLine{2, "quillmere", "[WARN quillmere::vm] slow"}, LogLine{1, "quillmere", "quiet"},
                          LogLine{1, "quillmere", "quiet too"}, LogLine{1, "quillmere", "hello \"you\""},
                          LogLine{1, "quillmere", ""}, LogLine{3, "quillmere", "[ERROR x] broke"},
                          LogLine{3, "quillmere", ""}, LogLine{3, "quillmere", "engine panic"},
                          LogLine{3, "quillmere", "second panic"}));
  // Fewer events reach the host than the log: 1001, 1002 and the empty notice with code 5 are
  // logged only. A warning carries its code as a JSON string, quotes inside a message are escaped,
  // and two exit events make one "request_exit".
  EXPECT_THAT(host.take_events(),
              ElementsAre(HostCallbackEvent{"warning", R"({"message":"[WARN quillmere::vm] slow","code":"2001"})"},
                          HostCallbackEvent{"notice", R"({"message":"hello \"you\""})"},
                          HostCallbackEvent{"warning", R"({"message":"[ERROR x] broke","code":"-9"})"},
                          HostCallbackEvent{"warning", R"({"message":"","code":"-11"})"},
                          HostCallbackEvent{"warning", R"({"message":"engine panic","code":"-11"})"},
                          HostCallbackEvent{"warning", R"({"message":"second panic","code":"-11"})"},
                          HostCallbackEvent{"title_changed", R"({"title":"New title"})"},
                          HostCallbackEvent{"request_exit", "{}"}));
  // The notice with code -9 and the first -11, which has no text, leave the error empty. "engine
  // panic" then fills it, and "second panic" does not replace it.
  EXPECT_STREQ(plugin.table->last_error(plugin.instance), "engine panic") << "an empty instance error is filled once";

  // The engine closing after an exit event: no second "request_exit".
  plugin.script->configure([](FakeRuntimeScript& s) { s.closing = true; });
  plugin.publish({event(HXMVK_EVENT_EXIT)});  // its publish also shows the engine closing
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 0);
  EXPECT_THAT(host.take_events(), IsEmpty());
}

TEST(PluginTick, AClosingEngineSignalsExitOnce) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks());
  // This is the engine's own closing flag, not the instance's: the tick still steps and then
  // returns 0, whereas an instance marked closing does not step at all.
  plugin.script->configure([](FakeRuntimeScript& s) { s.closing = true; });
  // No exit event is queued, so the one "request_exit" expected below has to come from the closing
  // state alone.
  plugin.publish({});
  const std::size_t steps = plugin.script->count("step");
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 0);
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 0) << "a later tick runs the same steps again";
  EXPECT_THAT(host.take_events(), ElementsAre(HostCallbackEvent{"request_exit", "{}"}));
  EXPECT_EQ(plugin.script->count("step"), steps + 2);
}

TEST(PluginTick, AnUnchangedTranslationRequestSignalsOnce) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks());
  // Sets the engine's request text, ticks once and returns how many host events that tick caused.
  // take_events hands over what has gathered since the last call, so earlier signals are not
  // counted again.
  const auto request = [&](std::string text) {
    plugin.script->configure([&](FakeRuntimeScript& s) { s.translation_request = std::move(text); });
    EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
    return host.take_events().size();
  };
  EXPECT_EQ(request(R"({"line":"a"})"), 1u);
  EXPECT_EQ(request(R"({"line":"a"})"), 0u);
  EXPECT_EQ(request(R"({"line":"b"})"), 1u);
  // An empty request signals nothing but must still replace the remembered text. Otherwise the
  // next request would compare equal to the earlier {"line":"b"} and return 0.
  EXPECT_EQ(request(""), 0u);
  EXPECT_EQ(request(R"({"line":"b"})"), 1u) << "after it was cleared the same text signals again";

  RecordingHost quiet;
  PluginOverFake without_events(quiet.callbacks(true, false));
  // The request is not empty, so an empty last_translation_request after the tick can only mean
  // that the tick did not store it.
  without_events.script->configure([](FakeRuntimeScript& s) { s.translation_request = "{}x"; });
  EXPECT_EQ(without_events.table->tick(without_events.instance, 0.016), 1);
  std::lock_guard lock(without_events.instance->state_lock);
  EXPECT_EQ(without_events.instance->state.last_translation_request, "") << "never fetched without an event callback";
}

TEST(PluginTick, FailuresBecomeTheInstanceError) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks());
  // The failure is set before start because start makes a step of its own, so the first error
  // already appears there.
  plugin.script->configure([](FakeRuntimeScript& s) { s.step_failure = "vm exploded"; });
  const std::int32_t failed = plugin.table->start(plugin.instance);
  EXPECT_LT(failed, 0);
  EXPECT_THAT(plugin.table->last_error(plugin.instance), ::testing::HasSubstr("vm exploded"));
  EXPECT_THAT(plugin.table->last_error(nullptr), ::testing::HasSubstr("vm exploded")) << "the plugin error follows";

  // The session has faulted: the tick's step is refused and its text replaces the instance error.
  const std::int32_t refused = plugin.table->tick(plugin.instance, 0.016);
  EXPECT_EQ(refused, HXMVK_ENGINE_STOPPED);
  EXPECT_THAT(plugin.table->last_error(plugin.instance), ::testing::HasSubstr("the session failed"));
}

TEST(PluginTick, ADelayedReleaseFallsDueInATick) {
  PluginOverFake plugin;
  {
    std::lock_guard lock(plugin.instance->state_lock);
    // The release is armed by hand, 20 ms past the clock's 1 ms, so it is due at 21 ms. Ticks of
    // 16 ms bring the clock to 17, 33 and 49 ms: the first is too early, the second releases, and
    // the third must not release again.
    plugin.instance->state.release_armed = true;
    plugin.instance->state.release_due_ns = plugin.instance->state.virtual_clock_ns + 20'000'000;
    plugin.instance->state.release_x = 640;
    plugin.instance->state.release_y = 360;
  }
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_THAT(plugin.engine_arguments(), IsEmpty());
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_THAT(plugin.engine_arguments(), ElementsAre("input=3 2 640 360 0"))
      << "the secondary button goes up once, when the clock reached the due time";
}

// The host's menu click on a 1280 x 720 frame with the pointer never moved: pressed at the centre, let
// go by the first tick 80 ms of virtual time later.
TEST(PluginTick, AMenuClickIsReleasedByTheTick80MsLater) {
  PluginOverFake plugin;
  plugin.script->configure([](FakeRuntimeScript& s) {
    // Four bytes per pixel, so the buffer matches the width and height given below.
    s.frame_pixels.assign(std::size_t{1280} * 720 * 4, 0);
    s.frame_id = 1;
    s.frame_width = 1280;
    s.frame_height = 720;
  });
  plugin.publish({});
  PluginFrame frame{};
  // The click position expected below is the centre of this frame, so the test stops here if the
  // frame did not arrive.
  ASSERT_EQ(plugin.table->get_frame(plugin.instance, &frame), 1);
  EXPECT_EQ(plugin.table->action(plugin.instance, 2, 1), 0);
  // Both inputs carry the centre, 1280 / 2 = 640 and 720 / 2 = 360, though no pointer position was
  // ever sent.
  EXPECT_THAT(plugin.engine_arguments(), ElementsAre("input=1 0 640 360 0", "input=2 2 640 360 0"));
  // The press happened with the clock at 1 ms, so the release is due at 81 ms. Four ticks reach 65
  // ms; the fifth reaches exactly 81 ms, so a due time counts as reached when the clock equals it.
  for (int tick = 1; tick <= 4; ++tick) EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_THAT(plugin.engine_arguments(), IsEmpty()) << "64 ms";
  EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  EXPECT_THAT(plugin.engine_arguments(), ElementsAre("input=3 2 640 360 0")) << "80 ms";
}

// Host threads tick one instance at once while the engine keeps reporting exit and closing: the host
// hears "request_exit" exactly once, and the clock moved once per tick.
TEST(PluginTick, ConcurrentTicksSignalExitOnce) {
  RecordingHost host;
  PluginOverFake plugin(host.callbacks());
  // Queued exit events and the closing flag each lead to "request_exit", so the threads race on
  // both routes at once.
  std::vector<HostEvent> exits(64, event(HXMVK_EVENT_EXIT));
  plugin.script->configure([](FakeRuntimeScript& s) { s.closing = true; });
  plugin.publish(exits);
  constexpr int kTicksPerThread = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kTicksPerThread; ++i) {
        plugin.publish({event(HXMVK_EVENT_EXIT)});
        EXPECT_EQ(plugin.table->tick(plugin.instance, 0.002), 0);
      }
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_THAT(host.take_events(), ElementsAre(HostCallbackEvent{"request_exit", "{}"}));
  // Three threads of 50 ticks at 2 ms add 300'000'000 ns to the first 1'000'000. A lost update
  // between two ticks would leave the sum short.
  EXPECT_EQ(clock_of(*plugin.instance), 1'000'000u + 3u * kTicksPerThread * 2'000'000u);
}

// Two host threads tick one instance over a real engine, whose step refuses a clock that goes back: each
// step carries the clock its tick took, in the order the ticks took them, so no tick fails and the
// instance keeps no error.
TEST(PluginTick, TwoThreadsTickingOneEngineKeepItsClockMonotonic) {
  quillmere::archive::fixtures::ScratchDir dir("plugin-tick-race");
  const auto game = fixtures::write_fixture_game(dir.path());
  // info keeps bare pointers into these strings, so they are named variables that outlive the
  // create call and not temporaries.
  const std::string game_root = game.game.string();
  const std::string user_root = game.user.string();
  PluginCreateInfo info{};
  info.resource_root = game_root.c_str();
  info.user_root = user_root.c_str();
  info.start_muted = 1;
  const PluginTable* table = hx_android_engine_plugin_v1();
  PluginInstance* instance = table->create(&info, nullptr);
  // When create fails there is no instance to ask, so the reason comes from the plugin-wide error.
  ASSERT_NE(instance, nullptr) << plugin_error();
  ASSERT_EQ(table->start(instance), 0);

  constexpr int kTicksPerThread = 3'000;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kTicksPerThread; ++i)
        if (table->tick(instance, 0.001) < 0) failed.fetch_add(1);
    });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(instance_error(*instance), "");
  // 6'000 ticks of 1 ms come to 6'000'000'000 ns, more than 32 bits hold, so the product is
  // widened to 64 bits before it is multiplied out.
  EXPECT_EQ(clock_of(*instance), 1'000'000u + 2u * std::uint64_t{kTicksPerThread} * 1'000'000u);
  // Destroyed last, after both threads are joined and the error and clock have been read from the
  // instance.
  table->destroy(instance);
}

// One host thread ticks while another answers every prompt the event callback hands it, as a host's
// UI thread would: every engine request is completed exactly once.
TEST(PluginTick, PromptsAnsweredFromAnotherThread) {
  RecordingHost host;
  // Guards serials, shown, answered and done, which the ticking and the answering thread share.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::uint64_t> serials;  // shown, not answered yet
  std::size_t shown = 0;
  std::size_t answered = 0;
  bool done = false;
  // The callback refers to the locals above, which are declared before the plugin and so are
  // destroyed after it.
  host.on_event = [&](const HostCallbackEvent& event) {
    if (event.name != "host_request") return;
    std::lock_guard lock(mutex);
    // The payload must begin with {"request_id": and a bare number. The prefix is cut off by its
    // length and stoull stops at the first character that is not a digit.
    serials.push_back(std::stoull(event.payload.substr(std::string(R"({"request_id":)").size())));
    ++shown;
    changed.notify_all();
  };
  PluginOverFake plugin(host.callbacks());
  std::thread answerer([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return done || !serials.empty(); });
      // Woken with nothing to answer means done is set. Prompts still in the list are answered
      // before the thread ends.
      if (serials.empty()) return;
      const std::uint64_t serial = serials.front();
      serials.erase(serials.begin());
      // answer_request can show the next prompt before it returns, and on_event then takes this
      // mutex on this same thread. Holding it across the call would deadlock.
      lock.unlock();
      EXPECT_EQ(plugin.table->answer_request(plugin.instance, serial, 1, nullptr), 0);
      lock.lock();
      // Counted only after the call has returned, so a prompt shown during it has already raised
      // shown, and the two counts cannot match too early.
      ++answered;
      changed.notify_all();
    }
  });
  constexpr std::uint64_t kRequests = 40;
  for (std::uint64_t id = 1; id <= kRequests; ++id) {
    plugin.publish({event(HXMVK_EVENT_HOST_REQUEST, "ok?", 1, id)});
    EXPECT_EQ(plugin.table->tick(plugin.instance, 0.016), 1);
  }
  {
    // Every prompt shows the next one before its answer returns: once all shown are answered, none is left.
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return answered == shown; });
    done = true;
    changed.notify_all();
  }
  answerer.join();
  std::vector<std::string> completions = plugin.engine_arguments();
  // Sorted because std::unique only finds equal neighbours. Forty completions without a duplicate
  // mean that no request was completed twice.
  std::sort(completions.begin(), completions.end());
  EXPECT_EQ(completions.size(), kRequests);
  EXPECT_EQ(std::unique(completions.begin(), completions.end()), completions.end());
}

}  // namespace
