// The back ends behind the interpreter's system calls: input gates and scopes, queued events and object
// messages, program lifecycle, metrics, and named mutexes, names and shell folders.

#include <sys/file.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/system/src/host_identity.hpp"
#include "quillmere-app/system/src/native_input.hpp"
#include "quillmere-app/system/src/program_lifecycle.hpp"
#include "quillmere-app/system/src/queued_events.hpp"
#include "quillmere-app/system/src/system_metrics.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::PolicyFolders;
namespace stdfs = std::filesystem;

// Shared set-up for the input tests: a runtime with the default display modes and a recording
// input service. The log is declared before the service because members are initialised in order
// of declaration and the service is built from it. gate() is not a pure query, since it can disarm
// polling, so the order of calls in a test matters.
struct Input {
  std::shared_ptr<testing::CallLog> log = std::make_shared<testing::CallLog>();
  testing::RecordingInput input{log};
  RuntimeState runtime;
  Input() { runtime.display.set_modes(default_display_modes()); }
  bool gate() { return host_query_configured_input_gate(runtime, input); }
};

// Walks one runtime through the gate's states in turn: armed and waiting, disarmed by release,
// armed with an active code, not armed, latched, and shut by the master gate. Later steps rely on
// the state left by earlier ones.
TEST(ConfiguredInputGate, HeldKeysOpenOnlyAfter500Ms) {
  Input t;
  const std::int32_t watched[] = {13, 32};
  host_register_input_class_descriptors(t.runtime, kConfiguredInputClass, watched);
  NativeInputState& in = t.runtime.system.input;

  // The clock is set before sampling because sampling arms the gate, and the wait is counted from
  // this value.
  t.runtime.frame.engine_clock = 1000;
  host_sample_configured_input(t.runtime, t.input);
  EXPECT_EQ(in.poll_armed, 1);
  t.runtime.input.held_codes.insert(13);  // held but not newly active
  struct Step {
    std::uint32_t now;
    bool open;
  };
  // Armed at 1000, the gate is shut at 1499 (499 ms) and open at 1500 (500 ms). At 900 the clock
  // lies before the arming time; a plain unsigned 900 - 1000 would wrap to about 4.29 billion and
  // wrongly count as a long wait.
  for (const Step s : {Step{1000, false}, Step{1499, false}, Step{1500, true}, Step{900, false}}) {
    t.runtime.frame.engine_clock = s.now;
    EXPECT_EQ(t.gate(), s.open) << s.now;
  }
  // Opening by elapsed time leaves the gate armed; it takes the release of the keys to disarm it.
  EXPECT_EQ(in.poll_armed, 1);
  t.runtime.input.held_codes.clear();
  EXPECT_FALSE(t.gate());
  EXPECT_EQ(in.poll_armed, 0) << "releasing every watched key disarms";

  // Armed again: a newly active code opens at once.
  host_sample_configured_input(t.runtime, t.input);
  // As a signed number this value is negative, yet it counts as active. The clock still stands at
  // 900, where sampling took place, so no waiting time can explain the opening.
  t.input.active_codes[32] = static_cast<std::int32_t>(0x80000001u);
  t.runtime.input.held_codes.insert(32);
  EXPECT_TRUE(t.gate());
  // Not armed: the first held code opens (stop-on-first-held), the latched state too.
  in.poll_armed = 0;
  EXPECT_TRUE(t.gate());
  t.runtime.input.held_codes.clear();
  EXPECT_FALSE(t.gate());
  // No key is held here, so the latched state alone opens the gate.
  host_set_input_latched_state(t.runtime, 1);
  EXPECT_TRUE(t.gate());
  // The latch is still 1 and a watched key is pressed next, so the master gate is shown to
  // override both.
  host_set_input_master_gate(t.runtime, 0);
  t.runtime.input.held_codes.insert(13);
  EXPECT_FALSE(t.gate()) << "master gate 0 answers false whatever the keys";
}

TEST(NativeInput, KeysClassesScopesAndClicks) {
  Input t;
  NativeInputState& in = t.runtime.system.input;
  t.runtime.input.held_codes = {2, 65};
  // With the mapping set to 1, buttons 1 and 2 trade places: asking for 1 finds the held code 2,
  // and asking for 2 looks at 1, which is up. Code 65 is unaffected.
  t.runtime.system.registers.mouse_button_mapping = 1;
  EXPECT_TRUE(host_query_key_down(t.runtime, 1));
  EXPECT_FALSE(host_query_key_down(t.runtime, 2));
  EXPECT_TRUE(host_query_key_down(t.runtime, 65));
  // An inactive window hides held keys from the query until the override below is set.
  in.window_active = 0;
  EXPECT_FALSE(host_query_key_down(t.runtime, 65));
  in.key_query_override = 1;
  EXPECT_TRUE(host_query_key_down(t.runtime, 65));
  EXPECT_EQ(host_copy_keyboard_state(t.runtime)[65], 0x80);

  // A negative total reads as the largest 32-bit signed value, so the -3 of entry 2 gives
  // 2147483647. An entry that is absent reads as 0.
  t.runtime.input.press_totals = {{1, 5}, {2, -3}, {3, 7}};
  EXPECT_EQ(host_input_descriptor_state(t.runtime, 2), 2147483647);
  EXPECT_EQ(host_input_descriptor_state(t.runtime, 9), 0);

  struct Table {
    std::uint32_t mask;
    std::size_t count;
    bool kept;
  };
  // A class is kept if its mask is one bit other than 0x1 and it has few enough codes: 15 pass, 16
  // do not. 0x3 fails for having two bits. The table is cleared before each row, so after the loop
  // just class 0x40 with codes 1, 1 remains, and the level check below depends on that.
  for (const Table c : {Table{0x3, 1, false}, Table{0x1, 1, false}, Table{0x40, 16, false},
                        Table{0x80000000, 15, true}, Table{0x40, 2, true}}) {
    const std::vector<std::int32_t> codes(c.count, 1);
    t.runtime.input.input_class_descriptors.clear();
    host_register_input_class_descriptors(t.runtime, c.mask, codes);
    EXPECT_EQ(t.runtime.input.input_class_descriptors.contains(c.mask), c.kept) << c.mask;
  }
  const std::int32_t pair[] = {1, 3};
  host_register_input_class_descriptors(t.runtime, 0x80000000, pair);
  // Code 1 has a total of 5 and is listed twice, hence 5 + 5 = 10. Adding the codes 1 and 3 of
  // class 0x80000000 would have brought it to 22.
  EXPECT_EQ(host_query_input_class_level(t.runtime, 0xC0), 10u) << "class 0x40 (codes 1, 1) only; the gate class never counts";

  // Scope -1 packs to all ones, while scope 0 has a zero upper half and 0xFFFF in the lower.
  EXPECT_EQ(pack_input_scope(-1), 0xFFFFFFFFu);
  EXPECT_EQ(pack_input_scope(0), 0x0000FFFFu);
  t.input.active_codes[65] = 4;
  host_register_input_scope(t.runtime, t.input, 2);
  // Events go to the scope on top, so scope 1 gets nothing while 2 is registered. Once 2 is
  // unregistered, scope 1 is served without having been registered itself.
  EXPECT_EQ(drain_scoped_input_events(t.runtime, t.input, 65, 1), 0) << "a newer scope is on top";
  EXPECT_EQ(drain_scoped_input_events(t.runtime, t.input, 65, 2), 4);
  host_query_and_unregister_input_scope(t.runtime, t.input, 2);
  EXPECT_EQ(drain_scoped_input_events(t.runtime, t.input, 65, 1), 4);

  t.runtime.input.pointer_position = FramePoint{10, 20};
  EXPECT_FALSE(host_inject_mouse_click(t.runtime, t.input, 3));
  EXPECT_TRUE(t.input.routed.empty());
  // The position is set afresh so that the later check of it does not depend on what the refused
  // click left behind.
  t.runtime.input.pointer_position = FramePoint{10, 20};
  EXPECT_TRUE(host_inject_mouse_click(t.runtime, t.input, 1));
  ASSERT_EQ(t.input.routed.size(), 2u);
  EXPECT_EQ(t.input.routed[0].kind, 1);
  EXPECT_EQ(t.input.routed[1].kind, 2);
  EXPECT_EQ(t.runtime.input.pointer_position, (FramePoint{10, 20}));
  // Button 1 gave two events, of kinds 1 and 2. Code 5 gives one of kind 9 with the code in its
  // first word; it sits at index 2 because the recorded list keeps growing.
  EXPECT_TRUE(host_inject_mouse_click(t.runtime, t.input, 5));
  EXPECT_EQ(t.input.routed[2].kind, 9);
  EXPECT_EQ(t.input.routed[2].words[0], 5u);
}

TEST(QueuedEvents, PostPollCloseAndObjectMessages) {
  RuntimeState runtime;
  host_post_queued_event(runtime, 7, 9);
  // False means the close was queued for the program to see: it is polled as {2, 0, 0}, after the
  // event posted earlier. With native_close_mode at 1 the answer is true and nothing is queued.
  EXPECT_FALSE(apply_wm_close_policy(runtime, "android"));
  EXPECT_EQ(host_poll_queued_event(runtime), (QueuedEventWords{0, 7, 9}));
  EXPECT_EQ(host_poll_queued_event(runtime), (QueuedEventWords{2, 0, 0}));
  EXPECT_EQ(host_poll_queued_event(runtime), std::nullopt);
  EXPECT_EQ(runtime.input.input_serial, 1u);
  runtime.system.window.native_close_mode = 1;
  EXPECT_TRUE(apply_wm_close_policy(runtime, "android"));
  EXPECT_TRUE(runtime.system.events.queue.empty());

  vm::testing::LogCapture log;
  // Two posts too many, yet one log line: the warning is given once, not per dropped event. The
  // count relies on the queue being empty at the start, as checked just above.
  for (std::size_t i = 0; i < kQueuedEventLimit + 2; ++i) host_post_queued_event(runtime, 1, 1);
  EXPECT_EQ(runtime.system.events.queue.size(), kQueuedEventLimit);
  EXPECT_EQ(log.count_containing("further posts are dropped"), 1u);

  // Assigning through the map's index registers object 4; object 5 is left out for the refusal at
  // the end.
  runtime.system.events.objects[4] = {};
  struct Case {
    std::vector<std::uint32_t> words;
    std::int32_t event_after;
  };
  runtime.system.events.last_event_word = 1;
  // The rows run in order and share last_event_word. 0x10000007 leaves the starting 1 alone, and
  // 0x10000006 stores the low 16 bits of its second word, 0x12345 giving 0x2345. After a first
  // word of 5 the third word is taken, or the second if the third is 0. A first word of 0 changes
  // nothing, so the 9 from the row before stays.
  const Case cases[] = {
      {{0x10000007}, 1}, {{0x10000006, 0x12345}, 0x2345}, {{5, 3, 0}, 3}, {{5, 3, 9}, 9}, {{0, 3, 7}, 9},
  };
  for (const Case& c : cases) {
    host_queue_registered_object_message(runtime, 4, static_cast<std::int32_t>(c.words.size()), c.words);
    EXPECT_EQ(runtime.system.events.last_event_word, c.event_after);
    EXPECT_EQ(runtime.system.events.last_object_id, 4);
  }
  // Messages that did not alter the event word are stored too.
  EXPECT_EQ(runtime.system.events.objects[4].messages.size(), std::size(cases));
  runtime.system.events.event_class_flag = 1;
  // Word 8 sets the class to 1 and word 9 puts it back to 0, so the order of the pairs matters.
  for (const auto& [word, cls] : {std::pair{8u, 1}, std::pair{9u, 0}}) {
    const std::uint32_t words[] = {5, word};
    host_queue_registered_object_message(runtime, 4, 2, words);
    EXPECT_EQ(runtime.system.events.event_class, cls);
  }
  // The state keeps its bit pattern: -2 is written as signed and read back unsigned as 2^32 - 2.
  EXPECT_TRUE(host_set_registered_object_state(runtime, 4, -2));
  EXPECT_EQ(host_registered_object_state(runtime, 4), 0xFFFFFFFEu);
  EXPECT_FALSE(host_set_registered_object_state(runtime, 5, 1));
}

TEST(ProgramLifecycle, RestartsAndBootstrapSelections) {
  PolicyFolders folders("lifecycle");
  RuntimeState runtime;
  runtime.game.hosted = true;
  {
    ScopedFilePolicy scope(folders.policy());
    // Under a file policy this request does not schedule a process restart. It becomes a pending
    // bootstrap with a fixed archive and file, and raises no fault.
    host_schedule_restart(runtime, "C:\\Game", "game.exe Do not use mutex", std::nullopt);
    ASSERT_TRUE(runtime.capabilities.pending_bootstrap);
    EXPECT_EQ(runtime.capabilities.pending_bootstrap->archive, "system.arc");
    EXPECT_EQ(runtime.capabilities.pending_bootstrap->file, "ipl._tp");
    EXPECT_FALSE(runtime.host_channel.pending_fault);
    // With an empty folder and the phrase in lower case, the request is answered by a fault
    // instead.
    host_schedule_restart(runtime, "", "game.exe do not use mutex", std::nullopt);
    EXPECT_EQ(runtime.host_channel.pending_fault, "unsupported or denied host capability: process restart");
    // Cleared so that the next expectation sees the fault of the bootstrap call and not this one.
    runtime.host_channel.pending_fault.reset();
    host_select_bootstrap(runtime, "D:\\", "a.arc", "a._tp");
    EXPECT_EQ(runtime.host_channel.pending_fault, "unsupported or denied host capability: bootstrap root change");
    // Without a root there is nothing to deny, so the selection is accepted, and a later one
    // replaces it.
    host_select_bootstrap(runtime, std::nullopt, "b.arc", "b._tp");
    host_select_bootstrap(runtime, std::nullopt, "c.arc", "c._tp");
    EXPECT_EQ(runtime.capabilities.pending_bootstrap->archive, "c.arc") << "the second selection is pending";
    EXPECT_FALSE(host_launch_process(runtime, "", "x.exe"));
    EXPECT_FALSE(runtime.capabilities.scheduled_restart);
  }
  vm::testing::LogCapture log;
  // The policy scope has ended, so the same function now records the request as given, including
  // its third argument.
  host_schedule_restart(runtime, "C:\\Game", "game.exe", "oops");
  EXPECT_EQ(runtime.capabilities.scheduled_restart, (ProcessRestartRequest{"C:\\Game", "game.exe", "oops"}));
  // Blanks around a pair of empty quotes still count as an empty command line, which is logged and
  // refused.
  EXPECT_FALSE(host_launch_process(runtime, "", " \"\" "));
  EXPECT_EQ(log.count("LaunchProcess empty command line"), 1u);

  struct Env {
    std::optional<std::string> value;
    std::int32_t mode;
  };
  // The whole text must be a number with at most one sign. Blanks on either side, "+-3", an empty
  // or unset variable and 2147483648, one past the 32-bit signed maximum, all fall back to 0.
  for (const Env& e : {Env{"+7", 7}, Env{" 7", 0}, Env{"-3", -3}, Env{"2147483648", 0}, Env{"", 0}, Env{"+-3", 0},
                       Env{std::nullopt, 0}, Env{"7 ", 0}}) {
    const auto env = [&](const char*) { return e.value; };
    EXPECT_EQ(launcher_mode_from_env(env), e.mode) << e.value.value_or("(unset)");
  }
}

TEST(SystemMetrics, StatisticsDesktopAndWindowPosition) {
  FrameTimeStats stats;
  set_performance_profiling(stats, 1);
  EXPECT_EQ(stats.budget_ns, 15'999'999);
  stats.frames = 60;
  // Metric 1 is the mean frame time in microseconds: 960,000,000 ns over 60 frames is 16,000,000
  // ns, or 16000. Indexes past the known metrics read 0.
  stats.total_ns = 960'000'000;
  stats.frames_under_budget = 30;
  const std::int64_t expected[] = {60, 16000, 4999, 2500, 0};
  for (std::uint32_t k = 0; k < 5; ++k) EXPECT_EQ(host_performance_metric(stats, k), expected[k]) << k;
  EXPECT_EQ(host_performance_metric(stats, 0xFFFFFFFF), 0);

  using Size = std::pair<std::uint32_t, std::uint32_t>;
  // The width is halved for 3840 x 1080 and the height for 1080 x 1200. An ordinary 1920 x 1080
  // passes unchanged, and so does 0 x 0.
  for (const auto& [in, out] : {std::pair{Size{3840, 1080}, Size{1920, 1080}}, {Size{1080, 1200}, Size{1080, 600}},
                                {Size{1920, 1080}, Size{1920, 1080}}, {Size{0, 0}, Size{0, 0}}})
    EXPECT_EQ(adjust_desktop_size(in.first, in.second), out);

  RuntimeState runtime;
  runtime.display.set_modes(default_display_modes());
  runtime.system.window.current_mode_index = 9;  // no slot: the default size 800 x 600
  EXPECT_EQ(host_adjusted_desktop_size(runtime), (Size{1920, 1080}));
  runtime.system.window.desktop_width = 3840;
  runtime.system.window.desktop_height = 1080;
  // In this state the wide desktop comes back whole, although adjust_desktop_size halves the same
  // numbers above; callers cannot take the two results to be equal.
  EXPECT_EQ(host_adjusted_desktop_size(runtime), (Size{3840, 1080}));

  // A width of 0 marks the size as unset and falls back to 800 x 600; the height of 5 is not used
  // on its own.
  host_configure_logical_screen_size(runtime, 0, 5);
  EXPECT_EQ(runtime.system.window.logical_size_unset, 1);
  EXPECT_EQ(runtime.system.window.logical, (SizeI32{800, 600}));
  // Emptied first, so that the check below shows that a size set in fullscreen updates the logical
  // size without asking for a window resize.
  runtime.system.window.window_size_request = {};
  runtime.system.window.fullscreen = 1;
  host_configure_logical_screen_size(runtime, 640, 400);
  EXPECT_EQ(runtime.system.window.logical, (SizeI32{640, 400}));
  EXPECT_EQ(runtime.system.window.window_size_request, WindowSizeRequest{});

  WindowState& w = runtime.system.window;
  w.monitors = {{0, 0, 1920, 1080}};
  w.window_placement_known = 1;
  w.desktop_origin = {0, 0};
  // A saved position on the one monitor is kept even in fullscreen; 50000 lies off it and is
  // replaced.
  EXPECT_EQ(restore_window_position(runtime, 100, 100), std::make_pair(100, 100));
  EXPECT_EQ(restore_window_position(runtime, 50000, 50000), std::make_pair(0, 0)) << "fullscreen";
  w.fullscreen = 0;
  // Centred on the adjusted desktop 1920 x 1080: (1920 - 640) / 2, (1080 - 400) / 2.
  EXPECT_EQ(restore_window_position(runtime, 50000, 50000), std::make_pair(640, 340));
}

TEST(NamedMutex, LockFilesAndHandles) {
  PolicyFolders folders("mutex");
  const std::string tmp = folders.scratch().string();
  // Answers for TMPDIR alone, which keeps the lock files inside the test's scratch folder.
  const auto env = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TMPDIR") return tmp;
    return std::nullopt;
  };
  MutexTable table;
  EXPECT_EQ(host_create_named_mutex(table, "ABC", env), (NamedMutexResult{true, 1}));
  // The lock file is named after the bytes of the mutex name in hex: A, B, C are 41, 42, 43.
  const stdfs::path lock = stdfs::path(unrestricted_mutex_folder(env)) / "414243";
  EXPECT_TRUE(stdfs::exists(lock));
  // A failed creation still uses up a handle, so the next one is 3. Releasing handle 2 must not
  // drop the lock that handle 1 holds, and the table size and the probe below confirm that.
  EXPECT_EQ(host_create_named_mutex(table, "ABC", env), (NamedMutexResult{false, 2})) << "the second creation fails";
  EXPECT_EQ(host_create_named_mutex(table, "", env), (NamedMutexResult{true, 3}));
  host_release_named_mutex(table, 2);
  host_release_named_mutex(table, 3);
  EXPECT_EQ(table.lock_files.size(), 1u);

  // Another process (flock(1)) cannot take ours while we hold it, and gets it once released.
  const std::string probe = "flock -n " + lock.string() + " true";
  EXPECT_NE(std::system(probe.c_str()), 0);
  host_release_named_mutex(table, 1);
  // Releasing the same handle twice is tolerated.
  host_release_named_mutex(table, 1);
  EXPECT_EQ(std::system(probe.c_str()), 0);

  // A lock held by flock(1) makes ours fail.
  const std::string holder = "flock " + lock.string() + " sleep 3 & sleep 0.5";
  // flock runs in the background for 3 seconds, and the half-second sleep gives it time to take
  // the lock. The status tested is that of the short sleep, and the creation has to happen before
  // the holder ends.
  ASSERT_EQ(std::system(holder.c_str()), 0);
  EXPECT_FALSE(host_create_named_mutex(table, "ABC", env).created);

  // Under a policy the lock files live below the user root.
  {
    ScopedFilePolicy scope(folders.policy());
    // The same name succeeds here even if the background holder is still running, because the
    // policy leads to a different file.
    EXPECT_TRUE(host_create_named_mutex(table, "ABC", env).created);
  }
  EXPECT_TRUE(stdfs::exists(folders.user() / ".quillmere-mutex" / "414243"));
  // Owner-only rights on the folder keep other users from opening the lock files in it.
  EXPECT_EQ(stdfs::status(folders.user() / ".quillmere-mutex").permissions() & stdfs::perms::all,
            stdfs::perms::owner_all);
}

TEST(NamedMutex, RefusesALinkedLockFolder) {
  PolicyFolders folders("mutex-link");
  const std::string tmp = folders.scratch().string();
  const auto env = [&](const char*) -> std::optional<std::string> { return tmp; };
  stdfs::create_directories(folders.scratch() / "elsewhere");
  // The link stands exactly where the lock folder would be made, and must exist before the first
  // creation.
  stdfs::create_directory_symlink(folders.scratch() / "elsewhere", unrestricted_mutex_folder(env));
  MutexTable table;
  EXPECT_FALSE(host_create_named_mutex(table, "A", env).created);
  EXPECT_TRUE(stdfs::is_empty(folders.scratch() / "elsewhere"));
}

TEST(HostIdentity, NamesAndShellFolders) {
  const auto env = [](std::map<std::string, std::string> values) {
    // The map is captured by value because the returned function outlives the parameter.
    return [values](const char* name) -> std::optional<std::string> {
      const auto it = values.find(name);
      if (it == values.end()) return std::nullopt;
      return it->second;
    };
  };
  // USERNAME is preferred to USER, but a value that is not valid UTF-8 is passed over for the
  // next. With neither set the name is empty.
  EXPECT_EQ(host_user_name(env({{"USERNAME", "win"}, {"USER", "posix"}})), "win");
  EXPECT_EQ(host_user_name(env({{"USERNAME", "\xff"}, {"USER", "posix"}})), "posix");
  EXPECT_EQ(host_user_name(env({})), "");
  EXPECT_EQ(host_computer_name(env({{"COMPUTERNAME", "desk.lan"}})), "desk.lan");
  // The explicit length of 23 keeps the zero byte in the string. The 20 letters before it are cut
  // to 15 and put in upper case. A host name also ends at its first dot, whereas a COMPUTERNAME
  // value is returned untouched.
  EXPECT_EQ(computer_name_from_host_name(std::string("abcdefghijklmnopqrst\0zz", 23)), "ABCDEFGHIJKLMNO");
  EXPECT_EQ(computer_name_from_host_name("abc.example.org"), "ABC");

  // Kinds 4 and 5 share one folder, and 7 has none. The paths use backslashes, as the interpreted
  // program sees them.
  const std::pair<std::uint32_t, std::optional<std::string>> folders[] = {
      {0, "mvk-user\\windows"}, {1, "mvk-user\\desktop"}, {2, "mvk-user\\programs"}, {3, "mvk-user"},
      {4, "mvk-user\\program_files"}, {5, "mvk-user\\program_files"}, {7, std::nullopt}};
  for (const auto& [kind, path] : folders) EXPECT_EQ(host_special_folder_path(kind), path) << kind;
}

}  // namespace
}  // namespace quillmere::app
