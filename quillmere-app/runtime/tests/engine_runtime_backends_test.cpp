// The built-ins' back ends as the engine runtime answers them, over a temporary game folder without a
// file policy: files, listings, hashes and executables through the files section; names, mutexes,
// clocks, the frame-time profiler, metrics, restarts and launches, input scopes and gate traces, and the
// window position through the system back ends. And a few built-in calls run end to end on it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/system/src/host_identity.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-vm/src/builtins/builtins.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

namespace stdfs = std::filesystem;
using testing::Recording;
using testing::table_env;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kMissingBackEnd = "the runtime has no back end for";

void write_file(const stdfs::path& path, std::string_view text) {
  stdfs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A game folder with a text file, two executables and a sub folder, and a runtime over it.
class RuntimeBackEnds : public ::testing::Test {
protected:
  RuntimeBackEnds() {
    write_file(game_ / "a.txt", "alpha");
    write_file(game_ / "small.exe", "12");
    write_file(game_ / "large.exe", "1234567890");
    write_file(game_ / "sub" / "b.txt", "beta");
    auto program = assembler::assemble(".func main\n    push_word 1\n    ret\n");
    EXPECT_TRUE(program);
    auto host = build_vm_host_at_boot({{}, *program, nullptr, game_}, {}, rec_.services, table_env({}));
    EXPECT_TRUE(host);
    runtime_ = std::make_unique<EngineRuntime>(std::move(*host), rec_.services);
  }
  vm::RuntimeHost& host() { return *runtime_; }
  // Runs one built-in call on the runtime with `args` pushed in order; its value, or none when it failed.
  vm::VmValue run_builtin(vm::VmThread& thread, std::uint8_t group, std::uint16_t number,
                          std::vector<vm::VmValue> args) {
    for (vm::VmValue& v : args) vm::push_value(thread, std::move(v));
    auto answer = vm::try_vm_builtin(thread, host(), group, number);
    EXPECT_TRUE(answer && answer->has_value());
    return answer && answer->has_value() ? **answer : vm::VmValue::None();
  }

  archive::fixtures::ScratchDir scratch_{"runtime-backends"};
  stdfs::path game_ = scratch_.path();
  Recording rec_;
  std::unique_ptr<EngineRuntime> runtime_;
  vm::testing::LogCapture log_;
};

std::size_t missing_back_end_warnings(const vm::testing::LogCapture& log) {
  return log.count_containing(std::string(kMissingBackEnd));
}

TEST_F(RuntimeBackEnds, FilesSectionAnswersTheBuiltins) {
  EXPECT_EQ(host().find_game_executable(), "C:\\Game\\large.exe");  // the larger of two
  EXPECT_TRUE(host().test_path_writable("sub"));
  EXPECT_FALSE(host().test_path_writable("nowhere\\x"));  // a file in a folder that does not exist
  EXPECT_FALSE(host().test_path_writable("D:\\elsewhere"));
  EXPECT_EQ(host().enumerate_files("*.txt", false), (std::vector<std::string>{"a.txt"}));
  const std::vector<std::string> folders = host().enumerate_directories("*");
  EXPECT_NE(std::find(folders.begin(), folders.end(), "sub"), folders.end());
  EXPECT_EQ(host().enumerate_resources("data.arc"), std::nullopt);  // no such archive

  const Bytes alpha{'a', 'l', 'p', 'h', 'a'};
  EXPECT_EQ(host().hash_file("a.txt", vm::RollingHash{}), vm::rolling_hash_step(vm::RollingHash{}, alpha));
  EXPECT_EQ(host().hash_file("none.txt", vm::RollingHash{}), std::nullopt);
  EXPECT_EQ(host().hash_file("/etc/passwd", vm::RollingHash{}), std::nullopt);  // outside the game folder
  EXPECT_EQ(host().read_script_file("a.txt"), alpha);
  EXPECT_EQ(host().read_script_file("/etc/passwd"), std::nullopt);
  EXPECT_TRUE(host().game_file_exists("sub\\b.txt"));
  EXPECT_FALSE(host().game_file_exists("sub\\c.txt"));

  const std::uint64_t generation = runtime_->game_files.generation;
  const std::string members[] = {"a.arc", "b.arc"};
  host().register_composite_archive("N", members);
  EXPECT_NE(runtime_->game_files.generation, generation) << "a new composite archive empties the file caches";
  EXPECT_EQ(missing_back_end_warnings(log_), 0u);
}

TEST_F(RuntimeBackEnds, SystemBackEndsAnswerTheBuiltins) {
  EXPECT_EQ(host().game_id(), runtime_->state().game.game_id);
  EXPECT_EQ(host().user_name(), host_user_name());
  EXPECT_EQ(host().computer_name(), host_computer_name());
  EXPECT_EQ(host().special_folder_path(3), host_special_folder_path(3));
  EXPECT_EQ(host().special_folder_path(-1), std::nullopt);
  EXPECT_EQ(host().desktop_size(), (std::pair<std::uint32_t, std::uint32_t>{1920, 1080}));
  EXPECT_EQ(host().metric_display_size(), (std::pair<std::uint32_t, std::uint32_t>{800, 600}));
  EXPECT_EQ(host().query_dropped_file(), std::nullopt);
  runtime_->state().system.input.file_drop_enabled = 1;
  runtime_->state().system.input.drop_queue = {"C:\\first.txt", "C:\\second.txt"};
  EXPECT_EQ(host().query_dropped_file(), "C:\\first.txt");

  // A replayed run has no monotonic clock; an interactive one has.
  EXPECT_EQ(host().monotonic_ns(), std::nullopt);
  runtime_->state().system.live_clock = 1;
  EXPECT_TRUE(host().monotonic_ns().has_value());

  // The profiler is the frame loop's statistics.
  host().set_performance_profiling(1);
  FrameTimeStats& stats = runtime_->state().frame.frame_time;
  EXPECT_EQ(stats.budget_ns, 15'999'999);
  stats.frames = 60;
  stats.total_ns = 960'000'000;
  stats.frames_under_budget = 30;
  const std::int32_t metrics[] = {60, 16000, 4999, 2500, 0};
  for (std::int32_t k = 0; k < 5; ++k) EXPECT_EQ(host().performance_metric(k), metrics[k]) << k;

  // Nothing is started: a launch is refused, a restart outside a host is kept for the end of the root.
  host().launch_process("C:\\Game\\", "");
  EXPECT_EQ(log_.count("LaunchProcess empty command line"), 1u);
  EXPECT_EQ(host().retry_quit_prompt("again?"), 0);
  EXPECT_FALSE(host().shell_open("https://example.org/"));
  host().schedule_restart("C:\\Game", "game.exe Do not use mutex", std::nullopt);
  ASSERT_TRUE(runtime_->state().capabilities.scheduled_restart.has_value());
  EXPECT_EQ(runtime_->state().capabilities.scheduled_restart->command_line, "game.exe Do not use mutex");

  // A message display's exact scope is registered with both tables; its release is the input service's.
  host().register_exact_input_scope(0x2FFFF);
  EXPECT_TRUE(runtime_->state().input.keyboard_scopes.contains(0x2FFFF));
  EXPECT_TRUE(runtime_->state().input.pointer_scopes.contains(0x2FFFF));
  host().unregister_exact_input_scope(0x2FFFF);
  EXPECT_EQ(rec_.log->calls.back(), "unregister_exact_input_scope 196607");

  // Gate traces go to the host only in a hosted session with the input trace on.
  EXPECT_FALSE(host().input_gate_trace_enabled());
  runtime_->state().game.hosted = true;
  runtime_->state().input.input_trace = true;
  EXPECT_TRUE(host().input_gate_trace_enabled());
  const std::size_t events = runtime_->state().host_requests.events.size();
  host().record_input_gate({1, 2, 3, 4, 5, 6, 7, 8, 9});
  ASSERT_EQ(runtime_->state().host_requests.events.size(), events + 1);
  EXPECT_EQ(runtime_->state().host_requests.events.back().text,
            "input_gate pc=1 frame=2 event=3 payload=4 parameter=5 group=6 item=7 running=8 gate=9");

  // A saved window position is checked against the monitors and kept.
  EXPECT_EQ(host().window_position(), (std::pair<std::int32_t, std::int32_t>{0, 0}));
  runtime_->state().system.window.monitors = {{0, 0, 1920, 1080}};
  EXPECT_EQ(host().restore_window_position(100, 120), (std::pair<std::int32_t, std::int32_t>{100, 120}));
  EXPECT_EQ(host().window_position(), (std::pair<std::int32_t, std::int32_t>{100, 120}));
  EXPECT_EQ(host().restore_window_position(50000, 50000), (std::pair<std::int32_t, std::int32_t>{0, 0}));

  EXPECT_TRUE(host().load_program_ex("sysprg.arc", "x._tp", std::vector<vm::VmValue>{vm::VmValue::Int(4096)}));
  EXPECT_EQ(missing_back_end_warnings(log_), 0u);
}

TEST_F(RuntimeBackEnds, NamedMutexesAreHeldUntilReleased) {
  const std::string name = "quillmere-runtime-backends-" + std::to_string(::getpid());
  const std::optional<vm::HostMutexHandle> first = host().create_named_mutex(name);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(host().create_named_mutex(name), std::nullopt) << "a second creation fails";
  host().release_named_mutex(*first);
  const std::optional<vm::HostMutexHandle> again = host().create_named_mutex(name);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(*again, *first);
  host().release_named_mutex(*again);
}

TEST_F(RuntimeBackEnds, BuiltinsRunOnTheRuntime) {
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  const auto run = [&](std::uint8_t group, std::uint16_t number, std::vector<vm::VmValue> args) {
    return run_builtin(thread, group, number, std::move(args));
  };
  constexpr std::uint32_t kAt = 0x2000;
  // The adjusted desktop of the default display model, the profiler switch and its first metric.
  EXPECT_TRUE(run(0x81, 0x0E, {vm::VmValue::Int(kAt)}).is_none());
  EXPECT_EQ(vm::read_vm_int(thread, kAt, 2), 1920u);
  EXPECT_EQ(vm::read_vm_int(thread, kAt + 4, 2), 1080u);
  run(0x80, 0x06, {vm::VmValue::Int(1)});
  EXPECT_EQ(runtime_->state().frame.frame_time.enabled, 1u);
  run(0x80, 0x07, {vm::VmValue::Int(kAt), vm::VmValue::Int(0)});
  EXPECT_EQ(vm::read_vm_int(thread, kAt, 2), 0u);
  // A file hash, a writable folder and the executable through the files section.
  EXPECT_EQ(run(0x80, 0xE9, {vm::VmValue::Int(kAt), vm::VmValue::Str("a.txt")}).as_int(), 1);
  EXPECT_EQ(run(0x81, 0x2F, {vm::VmValue::Str("sub")}).as_int(), 1);
  run(0x81, 0x3F, {vm::VmValue::Int(kAt)});
  EXPECT_EQ(vm::read_vm_string_sjis(thread, kAt), "C:\\Game\\large.exe");
  // A named mutex by the script's id.
  const std::string name = "quillmere-runtime-builtins-" + std::to_string(::getpid());
  const std::int32_t id = run(0x81, 0xEC, {vm::VmValue::Str(name)}).as_int();
  EXPECT_NE(id, 0);
  EXPECT_EQ(run(0x81, 0xEC, {vm::VmValue::Str(name)}).as_int(), 0);
  EXPECT_EQ(run(0x81, 0xED, {vm::VmValue::Int(id)}).as_int(), 1);
  EXPECT_EQ(missing_back_end_warnings(log_), 0u);
}

// The choosers and dialogs answer through the capability back ends without a session: unrestricted
// they choose nothing and say nothing; under a file policy (still no session) the choosers leave their
// notices and the input dialog its capability fault.
TEST_F(RuntimeBackEnds, ChoosersAndDialogsReachTheirBackEndsWithoutASession) {
  vm::VmThread thread = vm::init_vm_state(0x80000, 0x40000, 4096);
  const auto run = [&](std::uint8_t group, std::uint16_t number, std::vector<vm::VmValue> args) {
    return run_builtin(thread, group, number, std::move(args)).as_int();
  };
  using vm::VmValue;
  const auto I = [](std::int32_t v) { return VmValue::Int(v); };
  const auto S = [](const char* t) { return VmValue::Str(t); };
  struct Row {
    const char* what;
    std::uint8_t group;
    std::uint16_t number;
    std::vector<VmValue> args;
    std::int32_t answer;
  };
  const std::vector<Row> rows = {
      {"folder chooser", 0x81, 0x3A, {I(0x3000), S("title"), I(0)}, 0},
      {"file chooser", 0x80, 0x3B, {I(0x3400), S("4"), S("3"), S("2"), S("1"), I(0)}, -1},
      {"resource list", 0x81, 0x3B, {I(1), S("*.png"), S("x"), I(2)}, -1},
      {"input dialog", 0x80, 0xF0, {I(0x3800), I(0x3900), I(0x3A00), S("t2"), I(1), I(2), S("t1"), I(0)}, 0},
      {"installer dialog", 0x80, 0xF1, {S("a"), S("b"), S("c"), S("d"), I(1), I(2)}, 0},
  };
  const vm::DesktopRequest resource_dialog{0x38, 0x81, {"a", "b"}, {1}, {{"png"}, {"Pictures"}}};
  const auto run_all = [&] {
    for (const Row& row : rows) EXPECT_EQ(run(row.group, row.number, row.args), row.answer) << row.what;
    const vm::DesktopAnswer chosen = host().desktop_request(resource_dialog);
    EXPECT_EQ(std::tuple(chosen.status, chosen.text), std::tuple(-1, std::optional<std::string>()))
        << "resource dialog";
  };

  runtime_->state().game.hosted = true;
  run_all();
  EXPECT_TRUE(runtime_->state().host_requests.events.empty());
  EXPECT_FALSE(runtime_->state().host_channel.pending_fault);
  EXPECT_EQ(missing_back_end_warnings(log_), 0u);

  testing::PolicyFolders folders("runtime-choosers");
  {
    ScopedFilePolicy scope(folders.policy());
    run_all();
  }
  std::vector<std::string> notices;
  for (const HostEvent& event : runtime_->state().host_requests.events) notices.push_back(event.text);
  EXPECT_EQ(notices, (std::vector<std::string>{"folder chooser: unavailable in a restricted host",
                                               "file chooser: unavailable in a restricted host",
                                               "resource list dialog: unavailable in a restricted host",
                                               "resource chooser: unavailable in a restricted host"}));
  EXPECT_EQ(runtime_->state().host_channel.pending_fault,
            "unsupported or denied host capability: installer dialog");
  EXPECT_EQ(missing_back_end_warnings(log_), 0u);
}

}  // namespace
}  // namespace quillmere::app
