// The engine runtime as the VM's host: routing to the subsystems, the last native call, file writes,
// the VM budget, and a restart that keeps the session fields.

#include <gtest/gtest.h>

#include <fcntl.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <tuple>

#include <fmt/format.h>

#include "quillmere-app/effects/src/movies/effect_movie.hpp"
#include "quillmere-app/host/src/diagnostics_line.hpp"
#include "quillmere-app/host/src/dialog_protocol.hpp"
#include "quillmere-app/host/src/engine_state.hpp"
#include "quillmere-app/host/src/text_layout_collect.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"
#include "quillmere-app/runtime/src/runtime_state_reader.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-vm/src/native/host_request.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;
using testing::table_env;

std::vector<std::uint8_t> assemble(std::string_view source) {
  auto bytes = assembler::assemble(source);
  EXPECT_TRUE(bytes) << bytes.error().text();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

EngineRuntime make_runtime(const RuntimeServices& services, vm::EnvLookup env = table_env({})) {
  const auto program = assemble(".func main\n    push_word 1\n    ret\n");
  auto host = build_vm_host_at_boot({{}, program, nullptr, {}}, {}, services, env);
  EXPECT_TRUE(host);
  return EngineRuntime(std::move(*host), services);
}

// Graph90_44's frame table, read by the interpreter, reaches the effects with the call's three values; over
// the library's services the background then shows the frame its alpha picks.
TEST(EngineRuntime, TheFrameTableCallReachesTheEffects) {
  Recording rec;
  EngineRuntime recorded = make_runtime(rec.services);
  vm::RuntimeHost& host = recorded;
  const std::array<std::int32_t, 3> bitmaps{11, 12, 13};
  ASSERT_TRUE(host.background_effect_call(0x44, {3, 0, 1}, bitmaps));
  EXPECT_EQ(rec.log->calls.back(), "background_effect_call 0x44 [3,0,1] frames [11,12,13]");

  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  RuntimeState& state = runtime.state();
  state.display.logical_width = 2;
  state.display.logical_height = 1;
  for (std::int32_t b : bitmaps)
    register_runtime_bitmap(state.graph, b, image::RgbaImage{2, 1, std::vector<std::uint8_t>(8, static_cast<std::uint8_t>(b))}, 1);
  vm::RuntimeHost& library = runtime;
  ASSERT_TRUE(library.background_effect_call(0x44, {3, 0, 1}, bitmaps));
  const ObjectHandle background = state.graph.current_object.value_or(kRootHandle);
  EXPECT_EQ(state.graph.images.images.at(state.graph.image_cache.at(background).image_key).pixels,
            (std::vector<std::uint8_t>{12, 12, 12, 255, 12, 12, 12, 255}));
  EXPECT_EQ(library.background_effect_call(0x44, {1, 0, 0}, std::span(bitmaps).first(1)).error(),
            "無効なビットマップ数 [ 1 ] が指定されました");
}

// A handle that is no icon-input processor is answered by the object-event poll filtered by it; the
// "main" script load departs the title through the input service when both title flags are set.
TEST(EngineRuntime, TitleControlsThroughTheIconPollAndTheMainLoad) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  vm::RuntimeHost& host = runtime;
  EXPECT_EQ(host.poll_icon_input_state(99), (std::array<std::int32_t, 3>{0x10000006, 7, 0}));
  EXPECT_EQ(rec.log->calls.back(), "poll_object_event 99");

  ScenarioHandOff& hand_off = runtime.scenario_hand_off;
  InputState& input = runtime.state().input;
  input.title_ui_active = 1;
  EXPECT_FALSE(hand_off.title_ui_active()) << "the last control did not start the game";
  input.title_depart_on_main = 1;
  EXPECT_TRUE(hand_off.title_ui_active());
  hand_off.depart_title_ui();
  EXPECT_EQ(rec.log->calls.back(), "depart_title_ui main");
  EXPECT_FALSE(hand_off.title_departed());
  input.title_departed = 1;
  EXPECT_TRUE(hand_off.title_departed());
  runtime.state().graph_calls.debug_ring_enabled = true;
  ASSERT_TRUE(hand_off.debug_log_enabled());
  hand_off.push_debug_log_line("parked");
  EXPECT_EQ(runtime.state().graph_calls.debug_ring.back(), "parked");
}

TEST(EngineRuntime, RestartKeepsTheSessionFields) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  runtime.frame_counter = 41;
  runtime.paused = 1;
  runtime.input_queue.push_back({1, {2, 3, 4}});
  runtime.state().program_cache.programs.emplace("a:b", script::TpProgram{});

  const auto program = assemble(".func main\n    ret\n");
  runtime.replace_vm_host(build_vm_host({"sysprg.arc:next._tp", program, nullptr, {}}, runtime.vm_host().flags, 0,
                                        nullptr, runtime.services(), table_env({})));
  EXPECT_EQ(runtime.frame_counter, 41u);
  EXPECT_EQ(runtime.paused, 1u);
  ASSERT_EQ(runtime.input_queue.size(), 1u);
  EXPECT_EQ(runtime.input_queue.front().words[2], 4u);
  EXPECT_TRUE(runtime.state().program_cache.programs.empty());  // a new runtime state starts its own cache
  EXPECT_EQ(runtime.vm_host().root->programs[0]->script_name, "sysprg.arc:next._tp");
}

TEST(EngineRuntime, DroppingTheRuntimeClosesTheSessionLock) {
  Recording rec;
  int fd = -1;
  {
    EngineRuntime runtime = make_runtime(rec.services);
    runtime.session_lock_fd = fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_NE(::fcntl(fd, F_GETFD), -1);
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed with the runtime
}

TEST(EngineRuntime, RoutesEveryHostCallToItsSubsystem) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  vm::RuntimeHost& host = runtime;
  vm::NativeCall call;
  call.number = 0x12;

  call.group = 0x80;
  EXPECT_TRUE(host.dispatch_sys80(call).is_done());
  call.group = 0x91;
  EXPECT_TRUE(host.dispatch_graph_call(call).is_not_handled());
  call.group = 0xA0;
  EXPECT_EQ(host.dispatch_sound_group(call).error(), "sound refused");
  call.group = 0xB0;
  EXPECT_TRUE(host.dispatch_user_groups(call).is_not_handled());
  host.show_message_box("T", "body");
  EXPECT_EQ(host.input_event_bits(5), 0x40);
  host.unregister_exact_input_scope(6);
  EXPECT_EQ(host.configured_input_gate(), 0) << "no watched codes, nothing latched";
  EXPECT_EQ(host.window_message_log().size(), 1u);
  EXPECT_EQ(host.poll_object_event().value, 7);
  EXPECT_TRUE(host.release_selection_hit_item(8, {}, true));
  host.end_message_display();
  EXPECT_TRUE(host.message_reveal_running());
  host.finish_message_reveal();
  host.update_message_window(9);
  EXPECT_EQ(host.auto_advance_settings().delay_ms, 700);
  EXPECT_TRUE(host.graph_control_active(10, 0xB0));
  host.stop_screen_shake();
  host.forward_object_callback(11, 12);
  EXPECT_TRUE(host.poll_native_object_control(1, 0x90, 13, 0));
  host.cancel_native_graph_control(1, 0x90, 14, 0);
  EXPECT_EQ(host.native_object_control_results(1, 0x90, 15, 0), std::make_pair(3, 4));
  EXPECT_EQ(host.object_composite_position(16), std::make_pair(16, -16));
  EXPECT_EQ(host.graph_control_state(1, 0x90, 0).value, 9);
  EXPECT_TRUE(host.font_slot_registered(2));
  EXPECT_EQ(host.translate_dialogue_text("line"), std::nullopt);  // translation is off
  EXPECT_EQ(host.text_spacing(), 5);

  EXPECT_EQ(rec.log->calls,
            (std::vector<std::string>{"sys80 18", "graph 145 18", "sound 18", "user 176 18", "user_c0 176 18",
                                      "message_box T body",
                                      "input_event_bits 5", "unregister_exact_input_scope 6",
                                      "window_message_log", "poll_object_event", "release_selection_hit_item 8 released",
                                      "end_message_display", "message_reveal_running", "finish_message_reveal",
                                      "update_message_window 9", "auto_advance_settings", "graph_control_active 10",
                                      "stop_screen_shake", "forward_object_callback 11 12",
                                      "poll_native_object_control 13", "cancel_native_graph_control 14",
                                      "native_object_control_results 15", "object_position_if_known 16", "graph_control_state",
                                      "font_slot_registered 2", "text_spacing"}));
}

TEST(EngineRuntime, NoteNativeCallKeepsTheLastAndCountsWithCoverage) {
  Recording rec;
  EngineRuntime plain = make_runtime(rec.services);
  plain.note_native_call(0x50, 0x90);
  plain.note_native_call(0x04, 0x80);
  ASSERT_TRUE(plain.state().capabilities.last_native_call);
  EXPECT_EQ(plain.state().capabilities.last_native_call->number, 0x04);
  EXPECT_EQ(plain.state().capabilities.last_native_call->group, 0x80);
  EXPECT_TRUE(plain.state().capabilities.call_coverage.empty());

  EngineRuntime counted = make_runtime(rec.services, table_env({{"QUILLMERE_CALL_COVERAGE", ""}}));
  for (int i = 0; i < 3; ++i) counted.note_native_call(0x50, 0x90);
  counted.note_native_call(0x50, 0x91);
  EXPECT_EQ((counted.state().capabilities.call_coverage.at({0x50, 0x90})), 3u);
  EXPECT_EQ((counted.state().capabilities.call_coverage.at({0x50, 0x91})), 1u);
}

// The interpreter's tone-curve bridge keeps its curves in the graph state; bad points store nothing.
TEST(EngineRuntime, ToneCurvesAreKeptInTheGraphState) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  runtime.build_tone_curve(3, {128, 128, 128, 128, 128, 128});
  runtime.build_tone_curve(4, {0, 128, 128, 128, 128, 128});
  EXPECT_TRUE(runtime.state().graph.tone_curves.contains(3));
  EXPECT_FALSE(runtime.state().graph.tone_curves.contains(4));
  EXPECT_TRUE(runtime.remove_tone_curve(3));
  EXPECT_FALSE(runtime.remove_tone_curve(3));
}

// The interpreter's Graph90_14 bridge makes the bitmap in the graph state.
TEST(EngineRuntime, BitmapsFromPixelsAreKeptInTheGraphState) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  const std::array<std::uint8_t, 3> pixel{1, 2, 3};
  EXPECT_TRUE(runtime.create_bitmap_from_pixels(9, 1, 1, 7, pixel));
  EXPECT_EQ(runtime.state().graph.bitmap_slots.at(9).key, "runtime:rgb:9");
  EXPECT_EQ(runtime.state().graph.bitmap_formats.at(9), 1);
  EXPECT_FALSE(runtime.create_bitmap_from_pixels(10, 2, 1, 1, pixel)) << "one pixel short";
}

// The Graph92 bitmap text render through the library's services: a two-line text leaves the pen after
// its last character and one line height per line, which the interpreter reads back (pen x low, y high,
// with the text colour); the render empties the text fragments.
TEST(EngineRuntime, RenderedTextLeavesThePenAndLineHeightsForTheScript) {
  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  RuntimeState& state = runtime.state();
  state.user_calls.stock_faces["Stock"] = StockFace{0, -1};
  register_runtime_bitmap(state.graph, 40, image::RgbaImage{320, 120, std::vector<std::uint8_t>(320 * 120 * 4)}, 2);
  state.messages.render_output.fragments = {{"queued", 1, 2}};
  state.messages.message_text_colour = 0x123456;

  vm::NativeCall call;
  call.group = 0x92;
  call.number = 0x9C;
  for (std::int32_t v : {40, 12, 34, 0, 0xFFFFFF, 0, 0, 0, 0, 20, 100, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})
    call.args.push_back(vm::VmValue::Int(v));
  call.args[3] = vm::VmValue::Str("ab\ncd");
  const vm::NativeCallResult answer = runtime.dispatch_graph_call(call);
  ASSERT_TRUE(answer.is_done());
  EXPECT_EQ(answer.value().as_int(), 2);
  EXPECT_EQ(runtime.pending_text_values(), (std::vector<std::int32_t>{20, 20}));
  const TextRenderOutput& output = state.messages.render_output;
  EXPECT_GT(output.x, 12);   // after "cd"
  EXPECT_EQ(output.y, 54);   // the second line's top: one pitch of the size below the first
  const vm::TextOutputValues values = runtime.text_output_values();
  EXPECT_EQ(values.wide, static_cast<std::uint32_t>(output.x) | (std::uint64_t{54} << 32));
  EXPECT_EQ(values.narrow, 0x123456u);
  EXPECT_TRUE(runtime.take_text_fragments().empty());
}

// The library's raster service captures the scene through the frame build's draw list: an empty scene is
// the screen-sized opaque black picture.
TEST(EngineRuntime, TheSceneCaptureDrawsTheDrawList) {
  const RuntimeServices services = library_services();
  auto state = std::make_unique<RuntimeState>();
  state->display.logical_width = 4;
  state->display.logical_height = 2;
  const image::RgbaImage capture = services.raster->render_scene_cpu(*state, std::nullopt, true);
  ASSERT_EQ(capture.width, 4u);
  ASSERT_EQ(capture.height, 2u);
  for (std::size_t i = 0; i < capture.pixels.size(); ++i) EXPECT_EQ(capture.pixels[i], i % 4 == 3 ? 255 : 0);
}

TEST(EngineRuntime, RunsASchedulerPassAndLoadsPrograms) {
  Recording rec;
  rec.game_folder->files["sysprg.arc:sub._tp"] = assemble(".func main\n    ret\n");
  EngineRuntime runtime = make_runtime(rec.services);
  const vm::SchedulerPassResult pass =
      vm::run_scheduler_pass(*runtime.vm_host().root, runtime, runtime.vm_host().pass_config());
  EXPECT_FALSE(vm::is_fatal_outcome(pass.outcome)) << vm::step_outcome_name(pass.outcome);
  EXPECT_GT(pass.steps, 0u);

  vm::RuntimeHost& host = runtime;
  const auto loaded = host.load_program("sysprg.arc", "sub._tp");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->script_name, "sysprg.arc:sub._tp");
  ASSERT_TRUE(host.load_program("sysprg.arc", "nowhere._tp"));  // never nothing: the empty program
  EXPECT_EQ(rec.game_folder->reads.size(), 2u);
}

// A game that saves by writing a file and moving (or copying) it over the old one reads the new bytes
// back: the move and the copy change the runtime's own file state, so no cache serves the old content.
TEST(EngineRuntime, ReadsAfterAMoveOrACopySeeTheNewBytes) {
  for (const std::uint8_t call : {std::uint8_t{0x27}, std::uint8_t{0x2F}}) {
    archive::fixtures::ScratchDir dir("runtime-move-read");
    const std::filesystem::path game = dir.path();
    std::ofstream(game / "a.txt", std::ios::binary) << "old";
    std::ofstream(game / "b.txt", std::ios::binary) << "newer";
    // Read a.txt whole and by range, put b.txt over it, read again. The move and the copy pop the
    // source first, then the destination.
    const std::string read =
        "    push_dword 0x2000\n    push_byte 0\n    push_string \"a.txt\"\n    sys1 0x30\n"
        "    push_dword 0x2100\n    push_byte 0\n    push_string \"a.txt\"\n    push_byte 0\n    push_byte 3\n"
        "    sys1 0x31\n    push_byte 0\n    push_string \"a.txt\"\n    sys1 0x35\n";
    // A move never replaces a file: the old one moves aside first.
    const std::string aside = call == 0x27 ? "    push_string \"c.txt\"\n    push_string \"a.txt\"\n    sys1 0x27\n" : "";
    const auto program = assemble(".func main\n" + read + aside + "    push_string \"a.txt\"\n    push_string \"b.txt\"\n" +
                                  fmt::format("    sys1 0x{:02X}\n", call) + read + "    ret\n");
    const RuntimeServices services = library_services();
    auto host = build_vm_host_at_boot({{}, program, nullptr, game}, {}, services, table_env({}));
    ASSERT_TRUE(host);
    EngineRuntime runtime(std::move(*host), services);
    vm::VmThread& thread = *runtime.vm_host().root;
    const vm::SchedulerPassResult pass = vm::run_scheduler_pass(thread, runtime, runtime.vm_host().pass_config());
    EXPECT_FALSE(vm::is_fatal_outcome(pass.outcome)) << vm::step_outcome_name(pass.outcome);
    std::vector<std::int32_t> stack;
    for (const vm::VmValue& v : thread.value_stack) stack.push_back(v.is_int() ? v.as_int() : -999);
    if (call == 0x27) stack.erase(stack.begin() + 3);  // the move aside
    EXPECT_EQ(stack, (std::vector<std::int32_t>{3, 0, 3, 1, 5, 0, 5})) << fmt::format("call 0x{:02X}", call);
    EXPECT_EQ(vm::read_vm_string_sjis(thread, 0x2000).value_or(""), "newer");
    EXPECT_EQ(vm::read_vm_string_sjis(thread, 0x2100).value_or("").substr(0, 3), "new");
  }
}


// File calls are charged their work: a loop of saves, hashes or whole-file reads ends its pass at the
// step budget after a few calls, while a game saving a few times per frame still does it in one pass.
TEST(EngineRuntime, FileCallsAreChargedTheirWork) {
  archive::fixtures::ScratchDir dir("runtime-file-work");
  const std::filesystem::path game = dir / "game";
  std::filesystem::create_directories(game);
  std::filesystem::create_directories(dir / "user");
  std::ofstream(game / "big.bin", std::ios::binary) << std::string(16 << 10, 'x');
  const RuntimeServices services = library_services();
  const auto run = [&](std::string_view body, std::uint64_t step_limit) {
    auto host = build_vm_host_at_boot({{}, assemble(".func main\n" + std::string(body)), nullptr, game}, {}, services,
                                      table_env({}));
    EXPECT_TRUE(host);
    EngineRuntime runtime(std::move(*host), services);
    runtime.user_root = dir / "user";
    runtime.vm_host().step_limit = step_limit;
    runtime.state().switches.call_coverage = true;
    const vm::SchedulerPassResult pass =
        vm::run_scheduler_pass(*runtime.vm_host().root, runtime, runtime.vm_host().pass_config());
    std::uint64_t calls = 0;
    for (const auto& [call, count] : runtime.state().capabilities.call_coverage) calls += count;
    return std::pair{pass.outcome, calls};
  };
  struct Case {
    const char* name;
    std::string call;
    std::uint64_t most;  // calls one pass of 16,384 steps may make
  };
  // Each loop: the call's arguments, the call, its answer dropped, back to the top.
  const Case cases[] = {
      {"Sys80_32_WriteFileBytes", "push_string \"s.dat\"\n push_dword 0x2000\n push_byte 5\n sys1 0x32\n", 1},
      {"Sys80_E9_HashFile", "push_dword 0x2000\n push_string \"big.bin\"\n sys1 0xE9\n", 64},
      {"Sys81_32_DirectFileRead", "push_dword 0x100000\n push_dword 0x2000\n push_string \"big.bin\"\n push_dword 0x1F00\n sys2 0x32\n", 64},
      // A size is a lookup: the file is not read.
      {"Sys81_35_ResourceSize", "push_byte 0\n push_string \"big.bin\"\n sys2 0x35\n", 256},
  };
  for (const Case& c : cases) {
    const auto [outcome, calls] = run("loop:\n" + c.call + " drop\n jmp_rel loop\n", 16'384);
    EXPECT_EQ(outcome, vm::StepOutcome::WatchdogExceeded) << c.name << " " << vm::step_outcome_name(outcome);
    EXPECT_GE(calls, 1u) << c.name;
    EXPECT_LE(calls, c.most) << c.name;
  }
  // Eight saves in one frame, at the runtime's own budget.
  std::string saves;
  for (int i = 0; i < 8; ++i) saves += cases[0].call + " drop\n";
  const auto [outcome, calls] = run(saves + " ret\n", kDefaultStepLimit);
  EXPECT_FALSE(vm::is_fatal_outcome(outcome)) << vm::step_outcome_name(outcome);
  EXPECT_EQ(calls, 8u);
}
// A resource's size comes from the file system where a loose file answers it: a size query of a large
// file costs a lookup, not a read of the file.
TEST(EngineRuntime, ALooseFilesSizeIsLearnedWithoutReadingIt) {
  archive::fixtures::ScratchDir dir("runtime-resource-size");
  const std::filesystem::path game = dir / "game";
  std::filesystem::create_directories(game / "sub");
  std::ofstream(game / "big.bin", std::ios::binary) << std::string(1 << 20, 'x');
  std::ofstream(game / "main", std::ios::binary) << "m";
  const RuntimeServices services = library_services();
  auto host = build_vm_host_at_boot({{}, assemble(".func main\n ret\n"), nullptr, game}, {}, services, table_env({}));
  ASSERT_TRUE(host);
  EngineRuntime runtime(std::move(*host), services);
  (void)runtime.take_file_work();
  EXPECT_EQ(runtime.loaded_file_size("", "big.bin"), std::optional<std::uint64_t>(1 << 20));
  EXPECT_EQ(runtime.take_file_work(), kFileLookupWorkBytes);
  // Only a read can answer these: the caller falls back to loading the file.
  for (const char* name : {"missing.bin", "sub", "main", "../game/big.bin"})
    EXPECT_EQ(runtime.loaded_file_size("", name), std::nullopt) << name;
  EXPECT_EQ(runtime.loaded_file_size("data", "big.bin"), std::nullopt);
}

TEST(EngineRuntime, WritesOnlyBelowTheUserRootAtomically) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  const std::uint8_t text[] = {'o', 'k'};
  EXPECT_FALSE(runtime.write_file_bytes("MVKError.txt", text));  // no user folder yet

  archive::fixtures::ScratchDir dir("runtime-user-writes");
  std::filesystem::create_directories(dir / "user" / "save");
  std::filesystem::create_directories(dir / "outside");
  std::filesystem::create_symlink(dir / "outside", dir / "user" / "escape");
  runtime.user_root = dir / "user";

  ASSERT_TRUE(runtime.write_file_bytes("MVKError.txt", text));
  ASSERT_TRUE(runtime.write_file_bytes("save\\slot1.dat", text));
  ASSERT_TRUE(runtime.write_file_bytes("save/slot1.dat", std::span<const std::uint8_t>(text, 1)));  // replaced
  const auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(read(dir / "user" / "MVKError.txt"), "ok");
  EXPECT_EQ(read(dir / "user" / "save" / "slot1.dat"), "o");

  for (const char* path : {"../outside/x", "/tmp/x", "C:\\x", "C:x", "save/../../x", "escape/x", "save/", "missing/x", ""})
    EXPECT_FALSE(runtime.write_file_bytes(path, text)) << path;
  EXPECT_TRUE(std::filesystem::is_empty(dir / "outside"));

  std::size_t files = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::recursive_directory_iterator(dir / "user")) ++files;
  EXPECT_EQ(files, 4u);  // MVKError.txt, save/, save/slot1.dat, escape: no temporary file is left behind
}

// Graph90:C5 without a file policy saves through the runtime's atomic save: a PNG below the user folder,
// nothing for a path that would leave it.
TEST(EngineRuntime, BitmapSavesGoBelowTheUserRootOnly) {
  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  archive::fixtures::ScratchDir dir("runtime-bitmap-save");
  std::filesystem::create_directories(dir / "user");
  runtime.user_root = dir / "user";
  register_runtime_bitmap(runtime.state().graph, 1,
                          image::RgbaImage{2, 2, {1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255}}, 2);
  const auto save = [&](std::string file) {
    vm::NativeCall call;
    call.group = 0x90;
    call.number = 0xC5;
    call.args = {vm::VmValue::Str(file), vm::VmValue::Int(4), vm::VmValue::Int(80), vm::VmValue::Int(1)};
    const vm::NativeCallResult answer = runtime.dispatch_graph_call(call);
    return answer.is_done() && answer.value().is_int() ? answer.value().as_int() : -999;
  };
  EXPECT_EQ(save("shot.png"), 0);
  EXPECT_EQ(save("../x.png"), 5);
  EXPECT_EQ(save("/x.png"), 5);
  EXPECT_FALSE(std::filesystem::exists(dir / "x.png"));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / ""), std::filesystem::directory_iterator()), 1);
  std::ifstream in(dir / "user" / "shot.png", std::ios::binary);
  const std::vector<std::uint8_t> png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto decoded = image::decode_image(png);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->width, 2u);
  EXPECT_EQ(decoded->pixels, (std::vector<std::uint8_t>{1, 2, 3, 255, 4, 5, 6, 128, 7, 8, 9, 0, 10, 11, 12, 255}));
  // identify, when installed, reads it as a 2 x 2 PNG.
  if (std::system("command -v identify >/dev/null 2>&1") == 0) {
    const std::string command = "identify -format '%m %wx%h' " + (dir / "user" / "shot.png").string() + " > " +
                                (dir / "identify.txt").string();
    ASSERT_EQ(std::system(command.c_str()), 0);
    std::ifstream text(dir / "identify.txt");
    std::string line;
    std::getline(text, line);
    EXPECT_EQ(line, "PNG 2x2");
  }
}

// The interpreter's cache call reaches the drawing-surface cache, stamped with the graph clock.
TEST(EngineRuntime, SurfaceCacheInsertsNeedACache) {
  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(runtime.dc_cache_insert("ns", "a.bmp", bytes), std::nullopt);
  runtime.state().graph.dc_cache = DcCache{{}, 4, 0};
  runtime.state().frame.graph_clock = (std::uint64_t{1} << 32) + 9;
  EXPECT_EQ(runtime.dc_cache_insert("ns", "a.bmp", bytes), std::optional<bool>(false));  // over half of 4
  runtime.state().graph.dc_cache->capacity = 6;
  EXPECT_EQ(runtime.dc_cache_insert("ns", "a.bmp", bytes), std::optional<bool>(true));
  EXPECT_EQ(runtime.state().graph.dc_cache->entries.front().stamp, 9u);
}

TEST(EngineRuntime, InstallerCallsReachTheirBackEnds) {
  const auto run = [&](const std::filesystem::path& game, bool hosted, std::string_view source) {
    Recording rec;
    const auto program = assemble(source);
    auto host = build_vm_host_at_boot({{}, program, nullptr, game}, {}, rec.services, table_env({}));
    EXPECT_TRUE(host);
    EngineRuntime runtime(std::move(*host), rec.services);
    runtime.state().game.hosted = hosted;
    const vm::SchedulerPassResult pass =
        vm::run_scheduler_pass(*runtime.vm_host().root, runtime, runtime.vm_host().pass_config());
    EXPECT_FALSE(vm::is_fatal_outcome(pass.outcome)) << vm::step_outcome_name(pass.outcome);
    return runtime.state().host_channel.pending_fault;
  };
  // Call order: F7 (no group, name, target), FC (extension, class, description, icon, command).
  const std::string_view installer =
      ".func main\n    push_byte 0\n    push_string \"Game.desktop\"\n    push_string \"game\"\n    sys1 0xF7\n"
      "    push_string \".txt\"\n    push_string \"txtfile\"\n    push_string \"Text\"\n    push_string \"icon\"\n"
      "    push_string \"open\"\n    sys1 0xFC\n    ret\n";
  archive::fixtures::ScratchDir dir("runtime-installer");
  const std::filesystem::path game = dir / "game";
  std::filesystem::create_directories(game);
  EXPECT_EQ(run(game, false, installer), std::nullopt);
  EXPECT_TRUE(std::filesystem::is_regular_file(game / "mvk-user" / "desktop" / "Game.desktop"));
  EXPECT_TRUE(std::filesystem::is_regular_file(game / ".quillmere-platform-store"));

  // In a session (the Sys80 rows never get this far: the host-request intake refuses them) a special-
  // folder shortcut records its fault and the game folder is left alone.
  const std::filesystem::path hosted_game = dir / "hosted";
  std::filesystem::create_directories(hosted_game);
  std::filesystem::create_directories(dir / "user");
  auto policy = open_file_policy(hosted_game.string(), (dir / "user").string());
  ASSERT_TRUE(policy);
  ScopedFilePolicy scope(std::move(*policy));
  const std::string_view shortcut =
      ".func main\n    push_byte 0\n    push_string \"Game.desktop\"\n    push_string \"game\"\n    push_byte 1\n"
      "    sys2 0xF7\n    ret\n";
  EXPECT_EQ(run(hosted_game, true, shortcut), "unsupported or denied host capability: shortcuts");
  EXPECT_TRUE(std::filesystem::is_empty(hosted_game));
}

TEST(EngineRuntime, VmBudgetFollowsPhysicalMemory) {
  EXPECT_EQ(vm_memory_budget(std::nullopt), 512ull << 20);
  EXPECT_EQ(vm_memory_budget((4ull << 30) - 1), 512ull << 20);
  EXPECT_EQ(vm_memory_budget(4ull << 30), 768ull << 20);
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  EXPECT_EQ(runtime.vm_count_limit, 64u);
  EXPECT_TRUE(vm::check_vm_resource_budget(*runtime.vm_host().root, runtime.vm_count_limit, runtime.vm_memory_budget));
}

// Runs one scheduler pass of the program on a runtime with the library's services, then hands the runtime,
// its root thread and the pass's log to `check`.
template <typename Check>
void run_one_pass(std::string_view source, Check check) {
  const auto program = assemble(source);
  const RuntimeServices services = library_services();
  auto host = build_vm_host_at_boot({{}, program, nullptr, {}}, {}, services, table_env({}));
  ASSERT_TRUE(host);
  EngineRuntime runtime(std::move(*host), services);
  vm::VmThread& thread = *runtime.vm_host().root;
  vm::testing::LogCapture log;
  const vm::SchedulerPassResult pass = vm::run_scheduler_pass(thread, runtime, runtime.vm_host().pass_config());
  EXPECT_FALSE(vm::is_fatal_outcome(pass.outcome)) << vm::step_outcome_name(pass.outcome);
  check(runtime, thread, log);
}

// A script calling graph numbers nobody implements: each call takes exactly the arguments it is made
// with (Graph91 0xF8 three, Graph90 0xF9 none), leaves no value, is counted as a stub, and its warning
// reaches the log once per number.
TEST(EngineRuntime, GraphCallsWithoutAnArmAreStubsThatKeepTheStackBalanced) {
  run_one_pass(
      ".func main\n"
      "    push_byte 1\n    push_byte 2\n    push_byte 3\n    grp2 0xF8\n"
      "    push_byte 4\n    push_byte 5\n    push_byte 6\n    grp2 0xF8\n"
      "    push_byte 7\n    grp1 0xF9\n    ret\n",
      [](EngineRuntime& runtime, vm::VmThread& thread, const vm::testing::LogCapture& log) {
        std::vector<std::int32_t> stack;
        for (const vm::VmValue& v : thread.value_stack) stack.push_back(v.is_int() ? v.as_int() : -999);
        EXPECT_EQ(stack, (std::vector<std::int32_t>{7}));
        EXPECT_FALSE(runtime.unhandled_call);  // read and cleared after each call
        const auto counts = vm::dispatch_counts(thread);
        const auto count_of = [&](std::string_view suffix) {
          std::uint64_t n = 0;
          for (const auto& [key, count] : counts)
            if (key.ends_with(suffix)) n += count;
          return n;
        };
        EXPECT_EQ(count_of(":0x91:0xF8"), 2u);
        EXPECT_EQ(count_of(":0x90:0xF9"), 1u);

        std::vector<std::string> stubs;
        for (const auto& e : log.events())
          if (e.message == "runtime graphcall stub")
            stubs.push_back(fmt::format("{} {}:{} {}", platform::log::level_name(e.level), e.fields.at("group"),
                                        e.fields.at("id"), e.fields.at("args")));
        EXPECT_EQ(stubs, (std::vector<std::string>{"WARN 0x91:0xF8 [Int(3), Int(2), Int(1)]",
                                                   "DEBUG 0x91:0xF8 [Int(6), Int(5), Int(4)]", "WARN 0x90:0xF9 []"}));
      });
}

// The library's graph service offers Graph90 calls to the Graph90 handler first: an owned number
// (0x92) reaches its arm; one it does not own (0x95) passes it by and reaches the dispatcher's own arm
// (its reveal animation setter). Each takes its arguments (one and two).
TEST(EngineRuntime, OwnedGraph90CallsReachTheGraph90Handler) {
  run_one_pass(
      ".func main\n"
      "    push_byte 9\n    push_byte 1\n    grp1 0x92\n"
      "    push_byte 4\n    push_byte 5\n    grp1 0x95\n    ret\n",
      [](EngineRuntime& runtime, vm::VmThread& thread, const vm::testing::LogCapture& log) {
        EXPECT_TRUE(runtime.state().graph_calls.message_input_filter);
        ASSERT_EQ(thread.value_stack.size(), 1u);
        EXPECT_EQ(thread.value_stack[0].as_int(), 9);

        std::vector<std::string> stubs;
        for (const auto& e : log.events())
          if (e.message == "runtime graphcall stub") stubs.push_back(e.fields.at("id"));
        EXPECT_EQ(stubs, std::vector<std::string>{});
        EXPECT_EQ(runtime.state().graph.native_message.reveal_steps, 4);
        EXPECT_EQ(runtime.state().graph.native_message.reveal_step_delay, 5);
      });
}

// A window-message wait keeps the serial of its start and takes the first awaited message numbered after
// it, across the serial's wrap; the script gets the wparam and then the lparam (on top).
TEST(EngineRuntime, AWindowMessageWaitFindsItsMessageAcrossTheSerialWrap) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(R"(.header 16
.func main
    push_dword 0x100
    sys1 0x54                   ; Sys80_54_WaitWndMsg: a key down
    push_dword 0x4100
    push_string "lparam=%d wparam=%d"
    sprintf
    push_dword 0x4100
    sys1 0x66                   ; Sys80_66_SetWindowTitle
idle:
    push_word 1000
    sys1 0x58                   ; SetThreadTimer
    sys1 0x5A                   ; WaitTiming
    drop
    jmp_rel idle
)", services);
  RuntimeState& state = runtime->state();
  state.input.input_message_serial = 0xFFFFFFFEu;
  testing::run_root_pass(*runtime);
  const auto move = RuntimeInputRecord{0, {std::bit_cast<std::uint32_t>(3.0f), std::bit_cast<std::uint32_t>(4.0f), 0}};
  services.input->route_runtime_input(state, move);  // serial 0xFFFFFFFF
  services.input->route_runtime_input(state, move);  // serial 0
  testing::run_root_pass(*runtime);
  EXPECT_FALSE(state.host_channel.window_title) << "no key message yet";
  services.input->route_runtime_input(state, RuntimeInputRecord{5, {65, 0, 0}});  // serial 1
  testing::run_root_pass(*runtime);
  EXPECT_EQ(state.host_channel.window_title, "lparam=0 wparam=65");
}

// Host records through the engine frame with the library's input service: FIFO, ring and held codes out.
TEST(EngineRuntime, HostInputThroughTheEngineFrame) {
  const RuntimeServices services = library_services();
  auto runtime = testing::runtime_running(".func main\nspin:\n    sys1 0x5F\n    jmp_rel spin\n", services);
  RuntimeState& state = runtime->state();
  const auto point = [](std::uint8_t kind, float x, float y) {
    return RuntimeInputRecord{kind, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), 0}};
  };
  const auto fifo = [&] {
    return std::vector<QueuedEventWords>(state.system.events.queue.begin(), state.system.events.queue.end());
  };
  // Two left clicks 500 ms and 2.0 px apart: one double click.
  runtime->input_queue = {point(1, 100, 100), point(2, 100, 100)};
  (void)run_engine_frame(*runtime, 20, 20);
  for (int frame = 0; frame < 24; ++frame) (void)run_engine_frame(*runtime, 20, 20);
  runtime->input_queue = {point(1, 102, 100), point(2, 102, 100)};
  (void)run_engine_frame(*runtime, 20, 20);
  EXPECT_EQ(fifo(), (std::vector<QueuedEventWords>{{3, 1, 0}, {0x80, 0, 0}, {3, 1, 0}}));
  state.system.events.queue.clear();

  // A wheel step back: (3, 15, 0) and code 15 held for that tick only.
  runtime->input_queue = {RuntimeInputRecord{3, {std::bit_cast<std::uint32_t>(-120.0f), 0, 0}}};
  (void)run_engine_frame(*runtime, 20, 20);
  EXPECT_EQ(fifo(), (std::vector<QueuedEventWords>{{3, 15, 0}}));
  EXPECT_TRUE(state.input.held_codes.contains(15));
  (void)run_engine_frame(*runtime, 20, 20);
  EXPECT_FALSE(state.input.held_codes.contains(15));

  // Mapping mode 1: a right press is a left one.
  state.system.registers.mouse_button_mapping = 1;
  runtime->input_queue = {RuntimeInputRecord{9, {2, std::bit_cast<std::uint32_t>(5.0f), std::bit_cast<std::uint32_t>(6.0f)}}};
  (void)run_engine_frame(*runtime, 20, 20);
  EXPECT_TRUE(state.input.held_codes.contains(1));
  ASSERT_FALSE(state.input.input_messages.empty());
  EXPECT_EQ(state.input.input_messages.back().message, 0x201u);
  EXPECT_EQ(state.input.input_messages.back().wparam, 1u);
}

TEST(EngineRuntime, EveryDispatcherOfTheLibrarysSetIsBuilt) {
  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  vm::RuntimeHost& host = runtime;
  vm::NativeCall call;
  for (const std::uint8_t group : {0x80, 0x90, 0xA0, 0xB0}) {
    call.group = group;
    // The system dispatcher is built: it answers every call, a stub with the stub flag.
    host.unhandled_call = false;
    EXPECT_TRUE(host.dispatch_sys80(call).is_done());
    EXPECT_TRUE(host.unhandled_call);
    // The graph dispatcher is built too: a call without an arm (0xF9) is a stub.
    host.unhandled_call = false;
    vm::NativeCall unarmed = call;
    unarmed.number = 0xF9;
    EXPECT_TRUE(host.dispatch_graph_call(unarmed).is_done());
    EXPECT_TRUE(host.unhandled_call);
    // The sound handler is built: a number it does not serve takes the stub path, SoundA0_00 answers.
    vm::NativeCall sound_call = call;
    sound_call.number = 0x01;
    host.unhandled_call = false;
    EXPECT_TRUE(host.dispatch_sound_group(sound_call).is_done());
    EXPECT_TRUE(host.unhandled_call);
    host.unhandled_call = false;
    const vm::NativeCallResult served = host.dispatch_sound_group(call);
    EXPECT_EQ(served.is_done() && served.value().is_int() ? served.value().as_int() : -1, group == 0xA0 ? 20 : -1);
    EXPECT_NE(host.unhandled_call, group == 0xA0);
    // The UserB0 calls are built: UserB0_00 checks its bitmap; the user groups decline the other calls.
    const vm::NativeCallResult user = host.dispatch_user_groups(call);
    EXPECT_EQ(user.is_failed() ? user.error() : std::string(), group == 0xB0 ? "指定されたビットマップ [ 0 ] は存在しません" : "");
    EXPECT_EQ(user.is_not_handled(), group != 0xB0);
  }
  const vm::testing::LogCapture log(platform::log::Level::Warn);
  // Input routing and the object-event poll of the title controls are built: without a click no hit,
  // and nothing warns.
  EXPECT_EQ(host.input_event_bits(1), 0);
  EXPECT_FALSE(host.poll_object_event().hit);
  EXPECT_TRUE(log.events().empty());
}

// A message box raised by a user call asks the VM to yield, so the pass ends at the call, and leaves the
// flag the pass takes; the frames then run no script until the box is taken.
TEST(EngineRuntime, AMessageBoxOfAUserCallEndsThePassAndWaits) {
  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  vm::RuntimeHost& host = runtime;
  vm::NativeCall call;
  call.group = 0xB0;
  call.number = 0x80;
  call.args.push_back(vm::VmValue::Str("saved"));
  ASSERT_TRUE(host.dispatch_user_groups(call).is_done());
  EXPECT_TRUE(host.take_vm_yield_request());
  EXPECT_TRUE(host.take_message_box_pending());
  EXPECT_FALSE(host.take_message_box_pending()) << "one pass takes it";
  ASSERT_TRUE(runtime.state().frame.pending_blocking_message);
  EXPECT_EQ(runtime.state().frame.pending_blocking_message->text, "saved");

  // Suppressed boxes never wait.
  runtime.state().frame.pending_blocking_message.reset();
  runtime.state().user_dialogs.message_box_suppressed = 1;
  ASSERT_TRUE(host.dispatch_user_groups(call).is_done());
  EXPECT_FALSE(host.take_vm_yield_request());
  EXPECT_FALSE(host.take_message_box_pending());
  EXPECT_FALSE(runtime.state().frame.pending_blocking_message);
}

// Both user-call handlers are built in the library's set: a particle call answers with its own message,
// an accepted or refused UserB0 call answers for itself, and a number neither serves passes on; none of
// them is declined as a stand-in, however often the script makes it.
TEST(EngineRuntime, TheUserCallHandlersDeclineNothingAsAStandIn) {
  const RuntimeServices services = library_services();
  EngineRuntime runtime = make_runtime(services);
  vm::RuntimeHost& host = runtime;
  vm::testing::LogCapture log;
  const std::pair<std::uint8_t, std::uint16_t> calls[] = {{0xC0, 0x20}, {0xB0, 0x09}, {0xC0, 0x20}, {0xB0, 0x09}};
  for (const auto& [group, number] : calls) {
    vm::NativeCall call;
    call.group = group;
    call.number = number;
    if (group == 0xC0) {
      call.args = {vm::VmValue::Int(0), vm::VmValue::Int(0), vm::VmValue::Int(1), vm::VmValue::Int(0)};
      const vm::NativeCallResult answer = host.dispatch_user_groups(call);
      EXPECT_EQ(answer.is_failed() ? answer.error() : "", "無効なパーティクルスクリーンハンドルが指定されました");
      continue;
    }
    EXPECT_TRUE(host.dispatch_user_groups(call).is_not_handled());
  }
  vm::NativeCall shake;
  shake.group = 0xB0;
  shake.number = 0x08;
  EXPECT_TRUE(host.dispatch_user_groups(shake).is_failed()) << "direction 0 with zero ticks is refused";
  std::size_t warnings = 0;
  for (const vm::testing::CapturedEvent& event : log.events()) warnings += event.message.ends_with("was declined");
  EXPECT_EQ(warnings, 0u);
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// The host services over the real VM bridge: a message box of the root thread is registered and
// announced, the host's answer is stored on the thread, and a request nobody waits for any more is
// forgotten instead of blocking the game.
TEST(EngineRuntimeHostRequests, AnswersReachTheRootThreadThroughTheBridge) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  runtime.state().game.hosted = true;
  vm::VmThread& root = *runtime.vm_host().root;
  ASSERT_EQ(vm::forward_host_request(root, runtime, vm::ConfirmHostRequest{"sure?", false}, 1),
            vm::HostForward::Accepted);
  const std::uint64_t id = root.host_request_id;
  HostRequestStore& store = runtime.state().host_requests;
  EXPECT_EQ(store.events.back(), (HostEvent{"sure?", id, kHostEventRequest, 1}));
  runtime.last_host_clock_ns = 5;

  ASSERT_TRUE(complete_numeric_request(store, runtime.host_seam(), id, 1));
  EXPECT_EQ(root.host_wait, -2);
  ASSERT_TRUE(root.host_response);
  EXPECT_EQ(root.host_response->values.at(0).as_int(), 1);
  EXPECT_TRUE(store.pending.empty());
  EXPECT_FALSE(runtime.last_host_clock_ns);
  EXPECT_EQ(complete_numeric_request(store, runtime.host_seam(), id, 1).error().text, "unknown/stale request");

  ASSERT_TRUE(vm::publish_host_response(root));
  ASSERT_EQ(vm::forward_host_request(root, runtime, vm::MessageBoxHostRequest{"bye"}, 0), vm::HostForward::Accepted);
  const std::uint64_t cancelled = root.host_request_id;
  root.host_wait = -2;  // the thread no longer waits for it
  EXPECT_EQ(complete_numeric_request(store, runtime.host_seam(), cancelled, 0).error(),
            (HostRequestFailure{"unknown or cancelled host request", true}));
  EXPECT_TRUE(store.pending.empty());
}

// The documents read each part from its owner: a dialog waiting for the host (the request store), a
// thread two calls deep and its recent operations (the VM's readers), a missing resource (the files'
// record) and a stored blob (the VM's blob tables) show in the state document and the one-line summary.
TEST(EngineRuntimeDocuments, ReadEachPartFromItsOwner) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  runtime.state().game.hosted = true;
  vm::VmThread& root = *runtime.vm_host().root;
  ASSERT_EQ(vm::forward_host_request(root, runtime, vm::UserDialogRequest{vm::dialog_request::Input{"T", "", 4, false}}, 1),
            vm::HostForward::Accepted);
  root.call_stack = {vm::CallFrame{0, 1, 0}, vm::CallFrame{0, 2, 0}};
  root.instruction_ring.push(vm::RingEntry{0, 0, 16});
  root.composite_archives.emplace("voice", std::vector<std::string>{"voice1.arc", "voice2.arc"});
  root.system81->lock()->blob_table_bytes = 12;
  runtime.state().game.missing_resources.note("bg/missing.png");

  RuntimeEngineStateReader reader(runtime);
  const CaptureJson document = engine_state_json(reader, false);
  const CaptureJson& engine = document["engineSpecific"];
  EXPECT_EQ(document["execution"]["phase"], "waiting");
  EXPECT_EQ(engine["pendingRequests"], 1);
  EXPECT_EQ(engine["pendingDialogs"], 1);
  EXPECT_EQ(engine["hasPendingHostRequest"], true);
  ASSERT_EQ(document["execution"]["callStack"].size(), 2u);
  EXPECT_EQ(document["execution"]["callStack"][1]["pc"], 2);
  ASSERT_EQ(document["execution"]["recentOps"].size(), 1u);
  EXPECT_EQ(document["execution"]["recentOps"][0]["op"], "push_word 1");
  EXPECT_EQ(engine["compositeArchives"], CaptureJson::array({"voice"}));
  EXPECT_EQ(engine["blobBytes"], 12);
  EXPECT_EQ(engine["vmResourceUsage"]["vmCount"], 1);
  EXPECT_GT(engine["vmResourceUsage"]["memoryBytes"].get<std::uint64_t>(), 0u);
  EXPECT_EQ(document["io"]["missingResources"], CaptureJson::array({"bg/missing.png"}));

  const std::string line = diagnostics_text(reader);
  EXPECT_NE(line.find(" pending=1 "), std::string::npos) << line;
  EXPECT_NE(line.find(" vm=VmResourceUsage { vm_count: 1, "), std::string::npos) << line;
  EXPECT_NE(line.find(" blob_bytes=12 "), std::string::npos) << line;
}

// The document counts the sounds started on the mixer, in both registries, and those not stopped; a
// runtime without an audio output has none.
TEST(EngineRuntimeDocuments, AudioVoicesAreTheRegisteredSoundsAndThoseNotStopped) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  RuntimeEngineStateReader reader(runtime);
  const auto voices = [&] {
    const CaptureJson media = engine_state_json(reader, false)["media"];
    return std::pair(media["audioVoicesLoaded"].get<int>(), media["audioVoicesPlaying"].get<int>());
  };
  EXPECT_EQ(voices(), std::pair(0, 0));

  runtime.audio_output = audio::create_audio_output();
  const auto frames = std::make_shared<const std::vector<platform::mixer::StereoFrame>>(48000);
  const auto play = [&] {
    auto handle = runtime.audio_output->mixer().play({48000, frames}, {});
    EXPECT_TRUE(handle);
    return handle.value_or(audio::SoundHandle{});
  };
  runtime.audio_output->in_memory_sounds[1] = play();
  runtime.audio_output->streamed_sounds[2] = play();
  runtime.audio_output->in_memory_sounds[3] = audio::SoundHandle{~std::uint64_t{0}};  // no sound of the mixer: stopped
  EXPECT_EQ(voices(), std::pair(3, 2));
}

// The open movies are listed with their position as the state and their shown frame; a closed entry is none.
TEST(EngineRuntimeDocuments, TheMoviesListTheOpenMovies) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  BitmapMovieRecord& open = runtime.state().sound.movie_table[3];
  open.decoder = std::make_shared<EffectMovieDecoder>();
  open.decoder->shown_frame = 12;
  open.position_ms = 480;
  open.playing = 1;
  runtime.state().sound.movie_table[4];
  RuntimeEngineStateReader reader(runtime);
  const CaptureJson document = engine_state_json(reader, false);
  EXPECT_EQ(document["engineSpecific"]["movies"],
            CaptureJson::array({CaptureJson{{"id", 3}, {"playing", true}, {"state", 480}, {"frames", 12}}}));
}

// A refused capability waits in the host channel to fail the next step: until then it is the document's
// pending error, which makes the phase "faulted" and is quoted (redacted) as the last error message.
TEST(EngineRuntimeDocuments, ThePendingFaultIsThePendingError) {
  Recording rec;
  EngineRuntime runtime = make_runtime(rec.services);
  RuntimeEngineStateReader reader(runtime);
  EXPECT_EQ(engine_state_json(reader, false)["faultContext"]["lastErrorMessage"], nullptr);
  runtime.state().host_channel.pending_fault = "unsupported or denied host capability: registry at /home/me/x";
  const CaptureJson document = engine_state_json(reader, false);
  EXPECT_EQ(document["execution"]["phase"], "faulted");
  EXPECT_EQ(document["faultContext"]["lastErrorMessage"], "unsupported or denied host capability: registry at <path>/x");
}

// The text-layout document reads the runtime's text records: a shown record in a shown window is one
// block with a box per character, placed at the window's origin; a hidden record gives none.
TEST(EngineRuntimeDocuments, TheTextLayoutListsTheShownRecordOfAShownWindow) {
  struct EveryGlyphFont final : render::testing::GlyphOnlyFont {
    render::GlyphId glyph_id(char32_t) const override { return 1; }  // 500 units: half an em
  };
  vm::testing::LogCapture capture;
  Recording rec;
  auto& graph = dynamic_cast<testing::RecordingGraph&>(*rec.services.graph);
  EngineRuntime runtime = make_runtime(rec.services);
  runtime.cpu_font_session.font = std::make_shared<const EveryGlyphFont>();
  const auto window = static_cast<std::int32_t>(0xB0000003);
  TextWindowGeometry geometry;
  geometry.handle = window;
  geometry.valid_region = {0, 0, 399, 99};
  geometry.origin_x = 100;
  geometry.origin_y = 50;
  graph.text_windows[window] = geometry;
  graph.shown_windows.insert(window);
  BitmapText record;
  record.source_text = "AB";
  record.target = window;
  record.shown = 1;
  record.x = 10;
  record.y = 20;
  record.font_size = 20;
  record.line_height = 24;
  runtime.state().messages.text_records[window] = record;
  record.shown = 0;
  runtime.state().messages.text_records[7] = record;

  RuntimeTextLayoutSource source(runtime);
  const TextLayout layout = collect_text_layout(source);
  ASSERT_EQ(layout.blocks.size(), 1u);
  const TextLayoutBlock& block = layout.blocks[0];
  EXPECT_EQ(block.block_id, "text--1342177277");
  EXPECT_EQ(block.text, "AB");
  ASSERT_EQ(block.clusters.size(), 2u);
  // Size 20 over an em of 1000 units: 10 pixels an advance, 20 high, at the window origin plus the record.
  EXPECT_EQ(std::tuple(block.clusters[0].x, block.clusters[0].y, block.clusters[0].w, block.clusters[0].h),
            std::tuple(110.0f, 70.0f, 10.0f, 20.0f));
  EXPECT_EQ(block.clusters[1].x, 120.0f);
  EXPECT_EQ(capture.count_containing("no text record reaches the text layout"), 0u);
}

}  // namespace
}  // namespace quillmere::app
