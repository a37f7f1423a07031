// The frame steps' home: the scenario modes and playback step, the message-control buttons, the
// scripted clicks and the end-of-frame click settling, run through `frame_tick` with the recording fakes;
// and the frame's contract with the fades, playback clocks, cursor motion and message reveal, checked
// against small models of those subsystems that the frame hands its clocks to.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <tuple>
#include <variant>

#include <fmt/format.h>

#include "quillmere-app/graph/src/draw/draw_list.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/input/src/cursor_motion.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/src/frame_steps.hpp"
#include "quillmere-app/runtime/src/frame_tick.hpp"
#include "quillmere-app/runtime/src/graph_frame_update.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/tests/library_graph_fixture.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/text/src/message_reveal.hpp"
#include "quillmere-app/text/src/text_markup.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;
using testing::table_env;
using vm::testing::LogCapture;

using Env = std::map<std::string, std::string>;

// The yield hands control back once per pass. Without it the loop would not let the frame's VM
// work come to an end.
constexpr const char* kFrameYieldForever = ".func main\ntop:\n    sys1 0x5F\n    jmp_rel top\n";

// A runtime whose frame steps are the library's, around the recording fakes (or the models below).
struct Frames {
  // Declared before the runtime and so destroyed after it, because the runtime is built around the
  // services and the call log kept here.
  Recording rec;
  std::unique_ptr<EngineRuntime> runtime;

  explicit Frames(Env env = {}, const char* source = kFrameYieldForever) {
    install(std::move(env), source);
  }
  // For fixtures that swap a fake first.
  Frames(std::nullptr_t) {}
  // Builds the frame steps, the VM host and the runtime from the services as they are at this
  // moment. A fixture that wants another service in place of a fake has to put it there before
  // this call.
  void install(Env env = {}, const char* source = kFrameYieldForever) {
    rec.services.frame_steps = std::make_shared<EngineFrameSteps>(rec.services);
    auto program = assembler::assemble(source);
    // A source that does not assemble is reported as a failure, and the host is then built with an
    // empty program. The constructor calls this function, so it cannot leave the test by itself.
    EXPECT_TRUE(program) << program.error().text();
    VmHost host = build_vm_host({"sysprg.arc:test._tp", program.value_or(std::vector<std::uint8_t>{}), nullptr, {}}, {},
                                0, nullptr, rec.services, table_env(std::move(env)));
    runtime = std::make_unique<EngineRuntime>(std::move(host), rec.services);
    // The debug ring takes lines only while it is enabled, and most tests read what the steps
    // wrote there. Tests of the disabled case switch it off again.
    state().graph_calls.debug_ring_enabled = true;
  }
  RuntimeState& state() { return runtime->state(); }
  InputState& input() { return state().input; }
  // Passes one number as both time arguments of the tick, so a test states a single length per
  // frame.
  VmHostTickResult frame(std::uint64_t ms = 16) { return frame_tick(*runtime, ms, ms); }
  // Copies the ring and clears it, so the next call returns only lines written since. Tests also
  // call it just to throw old lines away before the frame they care about.
  std::vector<std::string> take_debug() {
    std::vector<std::string> lines(state().graph_calls.debug_ring.begin(), state().graph_calls.debug_ring.end());
    state().graph_calls.debug_ring.clear();
    return lines;
  }
  // Without the per-frame graph update's own calls (graph_frame_update_test.cpp checks those).
  std::vector<std::string> take_log() {
    // The exchange empties the whole log, including the calls that are filtered out afterwards.
    // Matching by prefix is needed because logged calls can carry their arguments behind the name.
    std::vector<std::string> calls = std::exchange(rec.log->calls, {});
    std::erase_if(calls, [](const std::string& call) {
      for (std::string_view step : {"render_backml_layers", "tick_flash_controls", "tick_user_playback",
                                    "update_particle_screens", "advance_effect_movies", "render_map_filters",
                                    "run_icon_input_commands", "run_input_chain", "update_icon_input_frame",
                                    "apply_sprite_filter"})
        if (call.starts_with(step)) return true;
      return false;
    });
    return calls;
  }
  std::vector<RuntimeInputRecord> take_routed() { return std::exchange(rec.input->routed, {}); }
  void scenario_playing() {
    // present says that there is a scenario player at all, and playback that it is running. With
    // present off, neither the message buttons nor the playback step act on a click.
    rec.scenario->present = true;
    rec.scenario->playback = true;
  }
};

// Frames around one model in place of the recording fake of its subsystem.
template <typename Model, auto Slot>
struct ModelFrames : Frames {
  // The base class is built first, so rec.log already exists here and the model writes to the same
  // log as the remaining fakes.
  std::shared_ptr<Model> model = std::make_shared<Model>(rec.log);
  ModelFrames() : Frames(nullptr) {
    // Slot is a pointer to the member of RuntimeServices that is to be replaced. It must be set
    // before install(), which is why the base is started with nullptr and installs nothing by
    // itself.
    rec.services.*Slot = model;
    install();
  }
};

bool contains(const std::vector<std::string>& lines, std::string_view line) {
  return std::ranges::find(lines, line) != lines.end();
}

TEST(SaturatingI32, TruncatesSaturatesAndMapsNanToZero) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  // The last pair uses 2147483520, the largest float below 2^31, which must come through
  // unchanged. Infinity and 3e9 stop at the limits, and NaN, which compares false with any bound,
  // has to be caught on its own to give 0.
  const std::pair<double, std::int32_t> cases[] = {
      {1.9, 1}, {-1.9, -1}, {0.0, 0}, {nan, 0}, {3e9, kMax}, {-3e9, kMin}, {inf, kMax}, {-inf, kMin},
      {2147483647.0, kMax}, {-2147483648.0, kMin}, {2147483647.5, kMax}, {static_cast<double>(2147483520.0f), 2147483520}};
  for (const auto& [value, expected] : cases) EXPECT_EQ(saturating_i32(value), expected) << value;
}

// --- The library's set ---

TEST(FrameSteps, TheLibraryInstallsOneHomeWhoseStepsAreAllBuilt) {
  const RuntimeServices services = library_services();
  ASSERT_NE(dynamic_cast<EngineFrameSteps*>(services.frame_steps.get()), nullptr);
  LogCapture log;
  auto program = assembler::assemble(kFrameYieldForever);
  ASSERT_TRUE(program);
  VmHost host = build_vm_host({"a:b._tp", *program, nullptr, {}}, {}, 0, nullptr, services, table_env({}));
  EngineRuntime runtime(std::move(host), services);
  // The value lies above the positive range of a 32-bit handle, so the cast makes it negative.
  // Together with the window handle, the test covers both signs.
  const auto sprite = static_cast<ObjectHandle>(0x80000005u);
  const auto window = static_cast<ObjectHandle>(0x40000002);
  for (int i = 0; i < 3; ++i) {
    // The engine's tick clears every display object's one-frame mark before the frame tick runs.
    display_object_entry(runtime.state().graph, sprite).frame_flag = 1;
    // A value other than 1 shows that the mark is set back to zero and not merely toggled or
    // counted down.
    display_object_entry(runtime.state().graph, window).frame_flag = 7;
    services.frame_steps->clear_display_frame_flags(runtime.state());
    EXPECT_EQ(runtime.state().graph.display_objects.at(sprite).frame_flag, 0);
    EXPECT_EQ(runtime.state().graph.display_objects.at(window).frame_flag, 0);
    (void)frame_tick(runtime, 16, 16);
  }
  EXPECT_EQ(log.count_containing("the frame tick's steps"), 0u);
  // The steps handed to their subsystems say, once each, that those are missing; the cursor motion and
  // the message reveal are built.
  EXPECT_EQ(log.count("input routing is not built yet: step_cursor_motion moved no cursor"), 0u);
  EXPECT_EQ(log.count("message windows is not built yet: step_message_reveal revealed nothing"), 0u);
}

// An engine runtime over `services` whose program yields every frame; none when it cannot be built.
std::unique_ptr<EngineRuntime> library_engine(const RuntimeServices& services) {
  // The helper returns null on failure because a gtest ASSERT can stand only in a function
  // returning void. The tests check the pointer with their own ASSERT.
  auto program = assembler::assemble(kFrameYieldForever);
  if (!program) return nullptr;
  VmHost host = build_vm_host({"a:b._tp", *program, nullptr, {}}, {}, 0, nullptr, services, table_env({}));
  return std::make_unique<EngineRuntime>(std::move(host), services);
}

// The frame tick's composition pass is the effects service's: a filter whose settings changed is computed
// and published again by the next frame.
TEST(FrameSteps, TheLibrarysFrameTickComposesTheFilters) {
  const RuntimeServices services = library_services();
  const std::unique_ptr<EngineRuntime> engine = library_engine(services);
  ASSERT_TRUE(engine);
  EngineRuntime& runtime = *engine;
  RuntimeState& state = runtime.state();
  state.display.logical_width = 8;
  state.display.logical_height = 4;
  // Sends a call the way a script's call arrives, as group 0x90 with its arguments as VM integers
  // in order, so creation and configuration go through the same dispatch as in a game.
  const auto graph_call = [&](std::uint16_t number, std::vector<std::int32_t> args) {
    vm::NativeCall call;
    call.group = 0x90;
    call.number = number;
    for (std::int32_t v : args) call.args.push_back(vm::VmValue::Int(v));
    return runtime.dispatch_graph_call(call);
  };
  const vm::NativeCallResult created = graph_call(0x60, {});
  ASSERT_TRUE(created.is_done());
  const std::int32_t filter = created.value().as_int();
  ASSERT_TRUE(graph_call(0x65, {filter, 0xFFFFFF, 256, 1}).is_done());
  const std::string name = fmt::format("runtime:filter:{}", filter);
  // The revision grows whenever the named picture is published. Reading it with at() also proves
  // that configuring the filter published a first picture.
  const std::uint64_t configured = state.graph.images.revisions.at(name);
  // Changes the colour directly in the state and not by a call, so nothing but the next frame's
  // composition can notice it and publish the picture again.
  state.effect_layers.filters.at(filter).colour = 0x204060;
  (void)frame_tick(runtime, 16, 16);
  EXPECT_GT(state.graph.images.revisions.at(name), configured);
  const image::RgbaImage& picture = state.graph.images.images.at(name);
  ASSERT_EQ(picture.width, 8u);
  // Mode 0 at full strength over the black screen: the filter colour.
  EXPECT_EQ(std::vector<std::uint8_t>(picture.pixels.begin(), picture.pixels.begin() + 4),
            (std::vector<std::uint8_t>{0x20, 0x40, 0x60, 255}));
}

TEST(FrameSteps, TheLibrarysRevealRunsOnTheAdmittedTimeAndQueuesItsEvents) {
  const RuntimeServices services = library_services();
  const std::unique_ptr<EngineRuntime> engine = library_engine(services);
  ASSERT_TRUE(engine);
  EngineRuntime& runtime = *engine;
  // The frames run as a host step runs them, inside the engine's font session: the reveal's text records
  // measure with the CPU font, and without a session the raster error they record would outlive the test
  // on this thread.
  const CpuFontSessionGuard font_session = install_cpu_font_session(runtime.cpu_font_session);
  RuntimeState& state = runtime.state();
  MessageReveal& reveal = state.messages.reveal;
  // At speed 10, frames of 10 ms each reveal one unit. The text has two units, and the event
  // behind them comes due one unit later, in the third frame.
  reveal.speed = 10;
  begin_text_animation(reveal, parse_text_markup("ab<ev7>", state.messages.ruby_registry, false, 0),
                       kDefaultMessageKey, 0);
  const auto message_events = [&] {
    // The last word, 7, is the number in the tag <ev7>. Counting equal entries shows both that the
    // event is queued and that it is queued just once.
    return std::ranges::count(state.system.events.queue, QueuedEventWords{0x30000001, 0, 7});
  };
  // A frame beyond the clock-jump threshold is a pause: nothing is revealed, nothing fires.
  (void)frame_tick(runtime, 60'001, 60'001);
  EXPECT_EQ(std::tuple(reveal.revealed, reveal.elapsed, message_events()), std::tuple(0u, 0u, 0));
  const std::pair<std::uint64_t, std::ptrdiff_t> frames[] = {{1, 0}, {2, 0}, {2, 1}};  // revealed, events
  for (const auto& [revealed, events] : frames) {
    (void)frame_tick(runtime, 10, 10);
    EXPECT_EQ(std::tuple(reveal.revealed, message_events()), std::tuple(revealed, events));
  }
  // The record keeps the text without the event tag, since the tag is no visible unit.
  EXPECT_EQ(state.messages.text_records.at(kDefaultMessageKey).source_text, "ab");
  EXPECT_FALSE(services.messages->message_still_revealing(state));
}

TEST(FrameSteps, TheLibrarysSpriteFilterStepShowsTheFilteredSpriteAtItsBox) {
  const RuntimeServices services = library_services();
  auto program = assembler::assemble(kFrameYieldForever);
  ASSERT_TRUE(program);
  VmHost host = build_vm_host({"a:b._tp", *program, nullptr, {}}, {}, 0, nullptr, services, table_env({}));
  EngineRuntime runtime(std::move(host), services);
  GraphState& graph = runtime.state().graph;
  const auto sprite = static_cast<ObjectHandle>(0x80000005u);
  // 3 by 2 pixels of four bytes make the 24 bytes. With each channel at 100, adding 5 must give
  // 105 in the first byte.
  put_named_image(graph.images, "art", image::RgbaImage{3, 2, std::vector<std::uint8_t>(24, 100)});
  ensure_object_node(graph, sprite, GraphObjectKind::Sprite);
  ObjectImageCacheEntry& entry = graph.image_cache[sprite];
  entry.image_key = "art";
  entry.owner = sprite;
  entry.hit_handle = sprite;
  // The sprite covers x from 7.5 to 10.5. Rounded outward that is 7 to 11, so the picture and the
  // drawn rectangle are 4 wide although the source has only 3 columns.
  entry.x = 7.5f;
  entry.y = 9;
  entry.width = 3;
  entry.height = 2;
  display_object_entry(graph, sprite).parameters[0x1100] = {0x01000400, 0x050505};  // add 5
  (void)frame_tick(runtime, 16, 16);
  const std::string name = fmt::format("runtime:sprite-filter:{}", sprite);
  ASSERT_TRUE(graph.images.images.contains(name));
  // The half-pixel position widens the box by a column, which stays clear.
  EXPECT_EQ(graph.images.images.at(name).width, 4u);
  EXPECT_EQ(graph.images.images.at(name).pixels[0], 105);
  const GraphNeighbours neighbours = graph_neighbours(services);
  // The frame only publishes the filtered picture. Building the draw list shows that the sprite is
  // then drawn from that picture, at the widened box, instead of from "art".
  const std::vector<DrawItem> items = build_draw_list(runtime.state(), neighbours);
  const auto shown = std::ranges::find(items, std::optional<ObjectHandle>(sprite), &DrawItem::object);
  ASSERT_NE(shown, items.end());
  EXPECT_EQ(shown->source_name, name);
  EXPECT_EQ(shown->dest_rect, (FloatRect{7, 9, 4, 2}));
}

TEST(FrameSteps, TheGraphUpdateDrawsAModeSixSpriteAgainOnlyWhenItsSourceChanged) {
  testing::LibraryGraph f;
  image::RgbaImage picture{6, 4, std::vector<std::uint8_t>(6 * 4 * 4, 80)};
  f.put(5, picture, 2);
  const vm::NativeCallResult created = f.call(0x90, 0x50, {});
  ASSERT_TRUE(created.is_done());
  const ObjectHandle sprite = created.value().as_int();
  std::vector<std::int32_t> args(20, 0);
  args[0] = sprite;
  args[4] = 5;
  args[5] = -1;
  // Element 4 names bitmap 5 as the source, the same slot that is filled above and stored again
  // below.
  args[7] = -1;
  args[17] = 128;
  ASSERT_TRUE(f.call(0x90, 0x5D, args).is_done());
  const std::string name = fmt::format("runtime:sprite-mode6:{}", sprite);
  ASSERT_TRUE(f.graph().images.images.contains(name));
  // Reads the revision afresh on each call. An unchanged number means the picture was not
  // published again, which comparing pixels alone could not show.
  const auto revision = [&] { return f.graph().images.revisions.at(name); };
  const GraphFrameOwners owners{*f.services.graph, *f.services.effects, *f.services.input, *f.services.raster};
  const std::uint64_t first = revision();
  update_graph_frame(*f.runtime, owners, 16);
  EXPECT_EQ(revision(), first);  // unchanged: not drawn again

  std::fill(picture.pixels.begin(), picture.pixels.end(), std::uint8_t{200});
  // The new content has the same size and goes into the same slot, so the update has to notice the
  // stored change itself and cannot go by the dimensions.
  ASSERT_TRUE(store_bitmap_image(f.graph(), 5, picture));
  update_graph_frame(*f.runtime, owners, 16);
  EXPECT_GT(revision(), first);
  EXPECT_EQ(f.graph().images.images.at(name), picture);
  const std::uint64_t second = revision();
  // A second update after the change must leave the revision alone. Otherwise the sprite would be
  // redrawn in each frame once its source had been touched.
  update_graph_frame(*f.runtime, owners, 16);
  EXPECT_EQ(revision(), second);
}

TEST(FrameSteps, GraphUpdateCountsFramesAndTheRingGetsTheResolvedDrawList) {
  Frames f;
  GraphState& graph = f.state().graph;
  put_named_image(graph.images, "pic", image::RgbaImage{2, 3, std::vector<std::uint8_t>(24, 255)});
  ObjectImageCacheEntry& entry = graph.image_cache[static_cast<ObjectHandle>(0x80000001u)];
  entry.image_key = "pic";
  entry.x = 4;
  entry.width = 2;
  entry.height = 3;
  (void)f.frame();
  (void)f.frame();
  // The counter rises by one per frame, and so does the number of draw lines in the ring. Those
  // lines show the resolved list, here the one cached picture at position 0.
  EXPECT_EQ(graph.frame_counter, 2u);
  const std::vector<std::string> lines = f.take_debug();
  EXPECT_EQ(std::ranges::count_if(lines, [](const std::string& line) { return line.starts_with("draw[0] pic depth=0"); }),
            2)
      << "one line a frame";
  f.state().graph_calls.debug_ring_enabled = false;
  (void)f.frame();
  EXPECT_TRUE(f.take_debug().empty());
}

// --- The frame's contract with the fades, clocks, cursor and reveal ---

// The frame hands its whole time to the sound clock and the fade step, and at most 500 ms to the
// playback clocks.
std::vector<std::int32_t> volume_channels(SoundState& sound) {
  // Collects the channels of the volume commands in order and then clears the whole queue, other
  // commands included. Each call thus counts what was queued since the previous one.
  std::vector<std::int32_t> channels;
  for (const AudioCommand& command : sound.audio_commands)
    if (const auto* volume = std::get_if<SetAudioVolume>(&command)) channels.push_back(volume->channel);
  sound.audio_commands.clear();
  return channels;
}

TEST(FrameContract, FadesRunOnTheSoundClockWithTheFramesWholeTime) {
  struct Case {
    const char* name;
    VolumeTransition fade;
    std::vector<std::uint64_t> frames;
    // The value after a frame is the linear way from start to target: 250 of 1000 ms toward 128
    // gives 32. Toward 300, 450 ms give 135 and 900 ms give 270, held at 255. At the end the
    // target itself is stored in one byte: 300 - 256 = 44.
    std::vector<int> banks;  // after each frame
    // A frame that moves the fade queues one command, and a finished fade queues none. The first
    // case runs five frames but expects four commands.
    std::size_t commands;
  };
  const Case cases[] = {
      {"0 to 128 over 1000 ms", {1, 0, 1000, 0, 128}, {250, 250, 250, 250, 16}, {32, 64, 96, 128, 128}, 4},
      {"duration 0", {1, 0, 0, 10, 77}, {16, 16}, {77, 77}, 1},
      {"target 300: clamped on the way, low byte at the end", {1, 0, 1000, 0, 300}, {450, 450, 100}, {135, 255, 44}, 3},
      // A frame far beyond the clock-jump threshold still moves the sound clock: the fade ends in it.
      {"a 20,000 ms frame", {1, 0, 1000, 0, 128}, {16, 20'000}, {2, 128}, 2},
  };
  for (const Case& c : cases) {
    Frames f;
    SoundState& sound = f.state().sound;
    f.state().frame.sound_clock = 0;
    sound.music_channels[0] = SoundChannelRecord{};
    sound.music_fades[0] = c.fade;
    std::size_t commands = 0;
    for (std::size_t i = 0; i < c.frames.size(); ++i) {
      (void)f.frame(c.frames[i]);
      EXPECT_EQ(sound.music_banks[3][0], c.banks[i]) << c.name << " frame " << i;
      commands += volume_channels(sound).size();
    }
    EXPECT_EQ(commands, c.commands) << c.name;
    EXPECT_EQ(sound.music_fades[0].active, 0u) << c.name;
  }
  Frames se;
  se.state().frame.sound_clock = 0;
  se.state().sound.se_channels[3] = SoundChannelRecord{};
  se.state().sound.se_fades[3] = {1, 0, 100, 0, 100};
  (void)se.frame(16);
  // The effect channel with index 3 appears in the command as 259, that is 256 + 3. Without the
  // offset it could not be told from a music channel of the same index.
  EXPECT_EQ(volume_channels(se.state().sound), (std::vector<std::int32_t>{259}));
}

TEST(FrameContract, PlaybackClocksAdvanceByAtMost500MsAFrame) {
  Frames f;
  f.state().sound.music_clocks[0] = {0.0, 1.0, true};
  f.state().sound.music_clocks[1] = {0.0, 2.0, true};
  (void)f.frame(16);
  EXPECT_EQ(f.state().sound.music_clocks[0].position_ms, 16.0);
  (void)f.frame(2000);
  // The 2000 ms frame counts as 500, so the clock goes from 16 to 516. The second clock runs at
  // twice the rate and gets (16 + 500) * 2 = 1032, which shows that the limit applies to the frame
  // time and not to the scaled result.
  EXPECT_EQ(f.state().sound.music_clocks[0].position_ms, 516.0);
  EXPECT_EQ(f.state().sound.music_clocks[1].position_ms, 1032.0);
}

TEST(FrameContract, SoundEffectListsOutOfStepWithTheChannelCountPanic) {
  Frames f;
  // Sets the channel count and sizes the lists that belong to it, after which a frame runs without
  // complaint. Shortening one list by a single entry breaks the rule that they all have the same
  // length, and the frame panics instead of reading past the end.
  set_se_channel_count(f.state().sound, 4);
  EXPECT_NO_THROW((void)f.frame());
  f.state().sound.se_fades.pop_back();
  EXPECT_THROW((void)f.frame(), vm::VmPanic);
}

// The input service's scripted cursor motion, stepped by the frame, from x 0 toward x 32768: each
// step's pointer x is half its 16.16 fraction of the way.
class SteppedCursor : public testing::RecordingInput {
public:
  using RecordingInput::RecordingInput;
  std::vector<std::int32_t> positions;  // the pointer x after each step

  void start(RuntimeState& runtime, std::int32_t interpolation, std::int32_t duration_ms, std::int32_t per_second,
             bool cancel = false) {
    // Hands the motion to the library's own function. This class adds only the record of
    // positions, so the tests see the real stepping.
    app::configure_cursor_motion(runtime, CursorMotion{32768, 0, interpolation, duration_ms, per_second, cancel ? 1 : 0});
  }
  [[nodiscard]] static bool running(const RuntimeState& runtime) {
    return runtime.input.cursor_motion.state != kCursorMotionIdle;
  }
  void step_cursor_motion(RuntimeState& runtime, std::uint32_t admitted_ms) override {
    // A frame may pass without a step being due. Comparing the step count before and after keeps
    // such frames out of the list of positions.
    const std::uint32_t before = runtime.input.cursor_motion.steps_done;
    app::step_cursor_motion(runtime, admitted_ms);
    if (runtime.input.cursor_motion.steps_done != before)
      positions.push_back(saturating_i32(runtime.input.pointer_position->x));
  }
};

using CursorFrames = ModelFrames<SteppedCursor, &RuntimeServices::input>;

TEST(FrameContract, CursorMotionStepsOnTheAdmittedTime) {
  // Mode 0 moves evenly, 8192 per quarter of the way. Mode 1 follows a half cosine: after a
  // quarter it has covered (1 - cos 45°) / 2, about 0.1464 of 32768, which gives 4798, and it
  // meets mode 0 at the middle and at the end.
  for (const auto& [mode, expected] : {std::pair{1, std::vector<std::int32_t>{4798, 16384, 27969, 32768}},
                                       std::pair{0, std::vector<std::int32_t>{8192, 16384, 24576, 32768}}}) {
    CursorFrames f;
    f.model->start(f.state(), mode, 400, 10);  // four steps, one every 100 ms
    for (int i = 0; i < 4; ++i) (void)f.frame(100);
    EXPECT_EQ(f.model->positions, expected) << "mode " << mode;
    EXPECT_FALSE(SteppedCursor::running(f.state()));
  }
  CursorFrames sixty;
  sixty.model->start(sixty.state(), 0, 1000, 60);
  // 1000 ms at 60 steps a second make 60 steps. Step n is due at n * 1000 / 60 whole milliseconds:
  // the first at 16, so 15 ms are too few, and the thirtieth at 500.
  EXPECT_EQ(sixty.state().input.cursor_motion.steps, 60u);
  (void)sixty.frame(15);
  EXPECT_EQ(sixty.state().input.cursor_motion.steps_done, 0u);
  (void)sixty.frame(1);  // elapsed 16 = 1000 / 60
  EXPECT_EQ(sixty.state().input.cursor_motion.steps_done, 1u);
  (void)sixty.frame(484);  // 500 ms in all: 30 steps
  EXPECT_EQ(sixty.state().input.cursor_motion.steps_done, 30u);
  (void)sixty.frame(600);  // beyond the clock-jump threshold: no time passes for the motion
  EXPECT_EQ(sixty.state().input.cursor_motion.steps_done, 30u);

  CursorFrames cancelled;
  cancelled.model->start(cancelled.state(), 0, 400, 10, true);
  (void)cancelled.frame(100);
  ASSERT_EQ(cancelled.model->positions.size(), 1u);
  // A motion that may be cancelled compares the pointer with where it last put it. The first step
  // left it at 8192, so 8194 is read as the player's own movement: the motion ends without a
  // further step and leaves the pointer there.
  cancelled.state().input.pointer_position->x += 2;  // the player moved the pointer two pixels
  (void)cancelled.frame(100);
  EXPECT_FALSE(SteppedCursor::running(cancelled.state()));
  EXPECT_EQ(cancelled.model->positions.size(), 1u);
  EXPECT_EQ(cancelled.state().input.pointer_position->x, 8194.0f);  // where the player put it
}

// The message reveal clock of one message: units of `unit_time` with wait multipliers, and inline
// events tied to unit positions, fed the frame's admitted time.
class ModelReveal : public testing::RecordingMessages {
public:
  using RecordingMessages::RecordingMessages;
  // remaining is the time left until the next unit appears. It starts at a full unit_time, so
  // nothing is visible at time zero.
  std::uint32_t unit_time = 30, remaining = 30;
  std::uint64_t units = 10, revealed = 0, elapsed = 0;
  std::map<std::uint64_t, std::uint32_t> multipliers;  // by unit index; 1 elsewhere
  std::vector<std::pair<std::uint32_t, bool>> events;  // position, fired
  std::vector<std::uint64_t> fired_at;                 // elapsed time of each firing

  void step_message_reveal(RuntimeState&, std::uint64_t admitted_ms) override {
    elapsed += admitted_ms;
    auto t = static_cast<std::uint32_t>(admitted_ms);
    // One call can reveal several units, with the rest of the time carried from unit to unit. Time
    // exactly equal to remaining does reveal the unit, since only a smaller amount ends the loop.
    while (revealed < units) {
      if (t < remaining) {
        remaining -= t;
        break;
      }
      t -= remaining;
      ++revealed;
      // revealed has just been raised, so it is now the zero-based index of the next unit, and the
      // multiplier found belongs to the wait before that one.
      const auto it = multipliers.find(revealed);
      remaining = unit_time * (it == multipliers.end() ? 1 : it->second);
      if (revealed == units) remaining = 0;
    }
    // Events depend on the total elapsed time and not on the units revealed. The one at position p
    // fires once (p + 1) * unit_time has passed, and the flag keeps it from firing twice.
    for (auto& [position, fired] : events)
      if (!fired && elapsed >= (position + 1ull) * unit_time) {
        fired = true;
        fired_at.push_back(elapsed);
      }
  }
};

using RevealFrames = ModelFrames<ModelReveal, &RuntimeServices::messages>;

TEST(FrameContract, TheRevealClockRunsOnTheAdmittedTime) {
  RevealFrames two;
  (void)two.frame(16);
  EXPECT_EQ(two.model->revealed, 0u);
  // 30 - 16 = 14 are left after the first frame. The second frame uses those 14 to reveal a unit
  // and takes its other 2 ms off the next wait, leaving 28.
  EXPECT_EQ(two.model->remaining, 14u);
  (void)two.frame(16);
  EXPECT_EQ(two.model->revealed, 1u);
  EXPECT_EQ(two.model->remaining, 28u);

  RevealFrames long_frame;
  (void)long_frame.frame(100);
  // 100 ms hold three units of 30, and the other 10 ms shorten the fourth wait to 20.
  EXPECT_EQ(long_frame.model->revealed, 3u);
  EXPECT_EQ(long_frame.model->remaining, 20u);

  // Events follow the plain unit time, whatever the multipliers hold back.
  RevealFrames held;
  // The second unit waits 4 * 30 = 120 ms and would appear only at 150. The event at position 2 is
  // due at 3 * 30 = 90, so it fires in the ninth frame of 10 ms while a single unit is visible.
  held.model->multipliers = {{1, 4}};
  held.model->events = {{2, false}};
  for (int i = 0; i < 8; ++i) (void)held.frame(10);
  EXPECT_TRUE(held.model->fired_at.empty());
  (void)held.frame(10);
  EXPECT_EQ(held.model->fired_at, (std::vector<std::uint64_t>{90}));
  EXPECT_EQ(held.model->revealed, 1u);

  // A frame beyond the clock-jump threshold is a pause: nothing is revealed.
  RevealFrames paused;
  (void)paused.frame(600);
  EXPECT_EQ(paused.model->revealed, 0u);
  EXPECT_EQ(paused.model->remaining, 30u);
}

// --- Scenario modes ---

TEST(ScenarioModes, SkipModePressesWhenNothingIsPendingAndReleasesInTheNextFrame) {
  Frames f;
  f.scenario_playing();
  // The scenario modes inject input only behind this switch, so a test of skip or auto mode has to
  // turn it on besides the mode itself.
  f.state().switches.legacy_scenario_auto_input = true;
  f.state().messages.skip_mode = 1;
  // Press and release carry the same point. Both go out as routed input records, like input from
  // the player, and in two different frames.
  const auto press = pointer_record(kRecordPress, 640, 650);
  const auto release = pointer_record(kRecordRelease, 640, 650);
  (void)f.frame();
  EXPECT_EQ(f.take_routed(), std::vector{press});
  EXPECT_TRUE(contains(f.take_debug(), "scenario skip mode injected mouse press"));
  (void)f.frame();
  EXPECT_EQ(f.take_routed(), std::vector{release});
  EXPECT_TRUE(contains(f.take_debug(), "scenario mode injected mouse release"));
  // The click of the last press is still pending (or an input event waits): no new press.
  f.input().pending_click = FramePoint{640, 650};
  (void)f.frame();
  f.input().pending_click.reset();
  f.input().input_event_slot = {kInputEventPress, 1};
  (void)f.frame();
  EXPECT_TRUE(f.take_routed().empty());
  // With the pending click gone and the input event slot empty again, nothing holds the press back
  // and the next frame injects one.
  f.input().input_event_slot = {};
  (void)f.frame();
  EXPECT_EQ(f.take_routed(), std::vector{press});

  // With the legacy switch off nothing is injected and a pending release is forgotten.
  f.state().switches.legacy_scenario_auto_input = false;
  (void)f.frame();
  EXPECT_TRUE(f.take_routed().empty());
  // The press just injected was still waiting for its release. Clearing the mark means that
  // switching the modes on again later does not begin with a stray release.
  EXPECT_EQ(f.state().scenario.press_injected, 0);
}

TEST(ScenarioModes, AutoModeWaitsFor45CompleteFramesAndPressesInThe46th) {
  Frames f;
  f.scenario_playing();
  f.state().switches.legacy_scenario_auto_input = true;
  f.state().messages.auto_mode = 1;
  f.rec.messages->revealing = true;
  for (int i = 0; i < 30; ++i) (void)f.frame();
  // While a message is still being revealed the counter stays at zero, however many frames pass.
  // The wait starts when the whole text is visible.
  EXPECT_EQ(f.state().scenario.auto_counter, 0u);
  f.rec.messages->revealing = false;
  // The frames are numbered from the first one with the reveal finished: 45 of them only count,
  // the 46th presses and the 47th releases. Checking each frame in between rules out an early or a
  // repeated press.
  for (int frame = 1; frame <= 47; ++frame) {
    (void)f.frame();
    const auto routed = f.take_routed();
    if (frame == 46) {
      EXPECT_EQ(routed, std::vector{pointer_record(kRecordPress, 640, 650)});
    } else if (frame == 47) {
      EXPECT_EQ(routed, std::vector{pointer_record(kRecordRelease, 640, 650)});
    } else {
      EXPECT_TRUE(routed.empty()) << frame;
    }
  }
  EXPECT_TRUE(contains(f.take_debug(), "scenario auto mode injected mouse press"));
}

// --- The playback step ---

TEST(ScenarioPlayback, AClickDuringTheRevealCompletesItAndIsNotPassedOn) {
  Frames f;
  f.scenario_playing();
  // With the reveal still running, a click means "show the rest". It must be wiped out in all its
  // forms, the pending click, the object click and the event slot, or the same click would also
  // carry the scenario on to its next step.
  f.rec.messages->revealing = true;
  f.input().pending_click = FramePoint{10, 20};
  f.input().object_click = FramePoint{10, 20};
  f.input().input_event_slot = {kInputEventPress, 1};
  f.input().input_slot_consumed = 1;
  (void)f.frame();
  const auto log = f.take_log();
  EXPECT_TRUE(contains(log, "advance_message_reveal"));
  EXPECT_FALSE(std::ranges::any_of(log, [](const std::string& s) { return s.starts_with("run_scenario_vm"); }));
  EXPECT_FALSE(f.input().pending_click);
  EXPECT_FALSE(f.input().object_click);
  EXPECT_EQ(f.input().input_event_slot, InputEventSlot{});
  EXPECT_EQ(f.state().scenario.latched_input, 0);
}

TEST(ScenarioPlayback, AClickAfterTheRevealStaysLatchedUntilTheScenarioConsumesIt) {
  Frames f;
  f.scenario_playing();
  (void)f.frame();
  // The fake notes "-" when it is run without latched input and "latched" when input waits for the
  // scenario.
  EXPECT_TRUE(contains(f.take_log(), "run_scenario_vm -"));
  f.input().pending_click = FramePoint{10, 20};
  (void)f.frame();
  EXPECT_TRUE(contains(f.take_log(), "run_scenario_vm latched"));
  f.input().pending_click.reset();  // gone, but the latch holds
  (void)f.frame();
  EXPECT_TRUE(contains(f.take_log(), "run_scenario_vm latched"));
  // Prepares the answer of the next run: no action, but the input was consumed. That answer, and
  // not the end of the click, is what releases the latch.
  f.rec.scenario->runs.push_back({std::nullopt, true});
  f.input().pending_click = FramePoint{10, 20};
  (void)f.frame();
  EXPECT_EQ(f.state().scenario.latched_input, 0);
  EXPECT_FALSE(f.input().pending_click);
  EXPECT_TRUE(contains(f.take_debug(), "TCS playback consumed latched input"));
  (void)f.frame();
  EXPECT_TRUE(contains(f.take_log(), "run_scenario_vm -"));

  // A message on screen ignores a scenario mode's click: the VM does not run in that frame.
  f.rec.messages->shown = true;
  f.state().switches.legacy_scenario_auto_input = true;
  f.state().messages.skip_mode = 1;
  (void)f.frame();
  EXPECT_FALSE(std::ranges::any_of(f.take_log(), [](const std::string& s) { return s.starts_with("run_scenario_vm"); }));
}

TEST(ScenarioPlayback, EachActionGoesToItsApplier) {
  struct Case {
    ScenarioAction action;
    std::string applier;      // "" : none
    std::string debug;        // "" : none
  };
  const Case cases[] = {
      {ScenarioSound{"se01"}, "queue_scenario_audio se01", "TCS playback sound se01"},
      {ScenarioBgm{"bgm02"}, "queue_scenario_audio bgm02", "TCS playback bgm bgm02"},
      {ScenarioSprite{"ch_a", 2, -40, std::nullopt, 0.5f, std::string("b1"), 8}, "show_scenario_sprite ch_a",
       "TCS playback sprite ch_a slot=2 x=-40 z=none opacity=0.5 body_layer=b1"},
      {ScenarioSlotTransform{10, std::nullopt, 1.0f, 3, 4}, "transform_scenario_slot 3", ""},
      {ScenarioSlotHide{std::nullopt, 4}, "hide_scenario_slot all", ""},
      {ScenarioMessage{"hello", std::string("Aki")}, "setup_message_window_skin Aki|hello", ""},
      {ScenarioWaitFrames{3}, "", ""},
      {ScenarioWaitInput{}, "", ""},
      {ScenarioClearSprites{}, "clear_scenario_sprites", ""},
      {ScenarioTransfer{"next.tcs", std::nullopt, true}, "append_scenario_script next.tcs", ""},
  };
  for (const Case& c : cases) {
    // Both settings of the ring must lead to the same applier call. Only the debug line depends on
    // it, so watching the frame does not change what it does.
    for (const bool ring : {true, false}) {
      Frames f;
      f.scenario_playing();
      f.state().graph_calls.debug_ring_enabled = ring;
      f.rec.scenario->runs.push_back({c.action, false});
      LogCapture log;
      (void)f.frame();
      auto calls = f.take_log();
      // The run itself is logged in each case, so it is taken out here and the comparison then
      // demands exactly the one expected applier call, or none for the two waits.
      std::erase_if(calls, [](const std::string& s) { return s.starts_with("run_scenario_vm"); });
      EXPECT_EQ(calls, c.applier.empty() ? std::vector<std::string>{} : std::vector{c.applier}) << c.action.index();
      const auto debug = f.take_debug();
      EXPECT_EQ(debug, ring && !c.debug.empty() ? std::vector{c.debug} : std::vector<std::string>{}) << c.applier;
      // A transfer also writes an Info entry, and it does so with the ring off as well. An absent
      // symbol is written as "none".
      if (std::holds_alternative<ScenarioTransfer>(c.action)) {
        ASSERT_EQ(log.count("TCS scenario transfer requested"), 1u);
        for (const auto& e : log.events())
          if (e.message == "TCS scenario transfer requested") {
            EXPECT_EQ(e.level, platform::log::Level::Info);
            EXPECT_EQ(e.target, "quillmere_app");
            EXPECT_EQ(e.fields.at("file"), "next.tcs");
            EXPECT_EQ(e.fields.at("symbol"), "none");
            EXPECT_EQ(e.fields.at("transfer"), "true");
          }
      }
    }
  }
}

// --- Message-control buttons ---

struct ButtonFrames : Frames {
  ButtonFrames(std::int32_t payload) {
    scenario_playing();
    rec.messages->ui_active = true;
    // An enabled control that belongs to the message controls and covers x 100 to 150 and y 100 to
    // 120. The default click at (110, 110) falls inside it.
    input().title_controls[5] = TitleControl{77, kMessageControlOwner, payload, 100, 100, 50, 20, 1, 0, -1, -1, 0};
  }
  // Clicks and runs a frame; true when a button took the click (the scenario VM did not run).
  bool click(float x = 110, float y = 110) {
    input().pending_click = FramePoint{x, y};
    (void)frame();
    // Copies the log without emptying it, so a test can still take and compare the calls of the
    // same frame afterwards.
    const auto log = rec.log->calls;
    return !std::ranges::any_of(log, [](const std::string& s) { return s.starts_with("run_scenario_vm"); });
  }
};

TEST(MessageControlButtons, EachPayloadActs) {
  constexpr const char* kSystemText = "Auto: ON\nSkip: OFF\nUse RETURN to close this panel.";
  struct Case {
    std::int32_t payload;
    std::uint8_t auto_before, skip_before;
    std::optional<std::string> voice;
    std::vector<std::string> calls;
    std::string debug;
    // Turning auto on turns skip off and the other way round: payload 9 with skip set ends as auto
    // 1, skip 0. Payload 12 clears both, while the history (11) and system (17) panels leave them
    // as they were.
    std::uint8_t auto_after, skip_after;
  };
  const Case cases[] = {
      {8, 0, 0, "v001", {"queue_scenario_audio v001"}, "message control voice replay v001", 0, 0},
      {8, 0, 0, std::nullopt, {}, "message control voice replay without cached voice", 0, 0},
      {9, 0, 1, {}, {}, "message control auto mode=true", 1, 0},
      {9, 1, 0, {}, {}, "message control auto mode=false", 0, 0},
      {10, 1, 0, {}, {}, "message control skip mode=true", 0, 1},
      {11, 1, 0, {}, {"show_history_overlay"}, "", 1, 0},
      {12, 1, 0, {}, {"clear_history_overlay"}, "message control return", 0, 0},
      {13, 0, 0, {}, {"history_overlay SAVE|Saving from this menu is not available."}, "message control save overlay", 0, 0},
      {14, 0, 0, {}, {"history_overlay QUICK SAVE|Saving from this menu is not available."},
       "message control quick-save overlay", 0, 0},
      {15, 0, 0, {}, {"history_overlay LOAD|Loading from this menu is not available."}, "message control load overlay", 0, 0},
      {16, 0, 0, {}, {"history_overlay QUICK LOAD|Loading from this menu is not available."},
       "message control quick-load overlay", 0, 0},
      {17, 1, 0, {}, {std::string("history_overlay SYSTEM|") + kSystemText}, "message control system overlay", 1, 0},
      {18, 0, 0, {}, {"history_overlay LEAF|Leaf/system menu request accepted."}, "message control leaf overlay", 0, 0},
      {7, 0, 0, {}, {}, "message control payload=7 ignored", 0, 0},
      {19, 0, 0, {}, {}, "message control payload=19 ignored", 0, 0},
  };
  for (const Case& c : cases) {
    ButtonFrames f(c.payload);
    ScenarioPlaybackState& scenario = f.state().scenario;
    MessageState& messages = f.state().messages;
    messages.auto_mode = c.auto_before;
    messages.skip_mode = c.skip_before;
    // A value other than zero makes the reset visible. Payloads 9 and 10 must start the auto wait
    // anew, or a freshly chosen mode would inherit frames counted earlier.
    scenario.auto_counter = 9;
    scenario.last_scenario_sound = c.voice;
    f.input().object_click = FramePoint{110, 110};
    f.input().input_event_slot = {kInputEventPress, 1};
    // Payloads 7 and 19 lie just outside the range with an effect. They still take the click and
    // are noted as the last control used, so a click on such a button does not reach the scenario.
    EXPECT_TRUE(f.click()) << c.payload;
    EXPECT_EQ(f.take_log(), c.calls) << c.payload;
    EXPECT_EQ(f.take_debug(), c.debug.empty() ? std::vector<std::string>{} : std::vector{c.debug}) << c.payload;
    EXPECT_EQ(messages.auto_mode, c.auto_after) << c.payload;
    EXPECT_EQ(messages.skip_mode, c.skip_after) << c.payload;
    if (c.payload == 9 || c.payload == 10) {
      EXPECT_EQ(scenario.auto_counter, 0u);
    }
    EXPECT_EQ(scenario.last_control_id, 77);
    EXPECT_EQ(scenario.last_control_payload, c.payload);
    EXPECT_FALSE(f.input().pending_click);
    EXPECT_FALSE(f.input().object_click);
    EXPECT_EQ(f.input().input_event_slot, InputEventSlot{});
  }

  // A second click on the same button goes back to the start: auto turns on, then off, and skip
  // stays off throughout.
  ButtonFrames twice(9);
  EXPECT_TRUE(twice.click());
  EXPECT_TRUE(twice.click());
  EXPECT_EQ(twice.state().messages.auto_mode, 0);
  EXPECT_EQ(twice.state().messages.skip_mode, 0);
}

TEST(MessageControlButtons, OnlyTheLeftAndTopEdgesBelongToAButton) {
  // A point belongs to the button when 100 <= x < 150 and 100 <= y < 120, so buttons that touch do
  // not share an edge. A NaN coordinate fails these comparisons and misses.
  const std::pair<FramePoint, bool> cases[] = {
      {{100, 100}, true}, {{149.9f, 119.9f}, true}, {{150, 110}, false}, {{110, 120}, false},
      {{99.9f, 110}, false}, {{std::numeric_limits<float>::quiet_NaN(), 110}, false}};
  for (const auto& [point, hits] : cases) {
    ButtonFrames f(9);
    EXPECT_EQ(f.click(point.x, point.y), hits) << point.x << "," << point.y;
  }
}

TEST(MessageControlButtons, ClicksTheButtonsDoNotTakeGoToThePlaybackStep) {
  {
    ButtonFrames inactive(9);
    inactive.rec.messages->ui_active = false;
    EXPECT_FALSE(inactive.click());
    // A click that no button takes is not lost. The playback step latches it in the same frame,
    // and the scenario sees it as input.
    EXPECT_TRUE(contains(inactive.take_log(), "run_scenario_vm latched"));
    EXPECT_EQ(inactive.state().messages.auto_mode, 0);
  }
  for (const std::uint8_t title : {1, 2}) {  // the title screen's own controls and absent records
    ButtonFrames f(9);
    f.input().title_controls[5].title = title;
    EXPECT_FALSE(f.click()) << int(title);
  }
  ButtonFrames other_owner(9);
  other_owner.input().title_controls[5].owner = -20021;
  EXPECT_FALSE(other_owner.click());
  ButtonFrames disabled(9);
  disabled.input().title_controls[5].enabled = 0;
  EXPECT_FALSE(disabled.click());
  // Without a scenario player neither runs.
  ButtonFrames no_player(9);
  no_player.rec.scenario->present = false;
  no_player.click();
  // Without a player the click stays pending, untouched, for whoever handles clicks outside a
  // scenario.
  EXPECT_TRUE(no_player.input().pending_click);
  EXPECT_TRUE(no_player.take_log().empty());
}

// --- Scripted clicks ---

TitleControl control(std::int32_t id, std::int32_t payload, std::uint8_t title) {
  // The box starts at (100, 200) and measures 40 by 20, so its centre is (120, 210), the point
  // that the scripted title and user clicks below aim at.
  return TitleControl{id, 0, payload, 100, 200, 40, 20, 1, title, -1, -1, 0};
}

TEST(ScriptedClicks, TheTitleClickHoversThenClicksOnce) {
  Frames f(Env{{"QUILLMERE_AUTO_TITLE_CLICK", "1"}, {"QUILLMERE_AUTO_TITLE_PAYLOAD", "9"}});
  // The title hover lasts 3 frames unless the environment says otherwise, so the click itself
  // comes in the fourth frame.
  ASSERT_EQ(f.state().scripted_clicks.title_hover_frames, 3u);
  f.input().title_images_seen = 1;
  f.input().title_ui_active = 1;
  f.input().title_controls[1] = control(6154, 3, 0);  // a child's control with the id: not the title's
  f.input().title_controls[2] = control(6154, 4, 1);
  LogCapture log;
  for (int frame = 1; frame <= 3; ++frame) {
    (void)f.frame();
    EXPECT_EQ(f.take_debug(), std::vector{fmt::format("auto title hover frame {}/3 at x=120 y=210", frame)});
    EXPECT_FALSE(f.input().pending_click);
    // Hovering moves the pointer onto the control but sets no click, which gives the title a few
    // frames to react to the pointer first.
    EXPECT_EQ(f.state().input.pointer_position, (FramePoint{120, 210}));
  }
  (void)f.frame();
  EXPECT_EQ(f.input().pending_click, (FramePoint{120, 210}));
  // The payload 9 from the environment is kept for the title to use in place of the control's own
  // payload, 4.
  EXPECT_EQ(f.state().scripted_click_state.pending_title_payload, 9);
  EXPECT_EQ(f.take_debug(),
            (std::vector<std::string>{"auto title click at x=120 y=210", "auto title click queued release input"}));
  ASSERT_EQ(log.count("auto title click injected"), 1u);
  for (const auto& e : log.events()) {
    if (e.message == "auto title click injected") {
      EXPECT_EQ(e.fields, (Env{{"id", "6154"}, {"payload_override", "9"}, {"x", "120"}, {"y", "210"}}));
    }
  }
  // Plays the part of the game consuming the click. The ten frames after it show that the script
  // counts itself as done and does not click the still visible control again.
  f.input().pending_click.reset();
  for (int frame = 0; frame < 10; ++frame) (void)f.frame();
  EXPECT_FALSE(f.input().pending_click);
  EXPECT_EQ(log.count("auto title click injected"), 1u);
}

TEST(ScriptedClicks, TheUserClickFiresInTheEleventhEligibleFrame) {
  // The id is given in hexadecimal and is matched as 33. The debug lines print it in decimal and
  // the payload in hexadecimal, hence #33 and 0x001A below.
  Frames f(Env{{"QUILLMERE_AUTO_USER_CLICK", "1"}, {"QUILLMERE_AUTO_USER_CLICK_ID", "0x21"}});
  f.input().title_child_window_open = 1;
  f.input().title_controls[4] = control(0x21, 0x1A, 0);
  int fired_in = 0;
  // Stops at the first click so that fired_in holds the number of that frame. A click in another
  // frame, or none at all, fails the comparison with 11.
  for (int frame = 1; frame <= 12 && fired_in == 0; ++frame) {
    (void)f.frame();
    if (f.input().pending_click) fired_in = frame;
  }
  EXPECT_EQ(fired_in, 11);
  const auto debug = f.take_debug();
  EXPECT_TRUE(contains(debug, "auto user hover frame 1/2 control=#33 at x=120 y=210"));
  EXPECT_TRUE(contains(debug, "auto user click control=#33 payload=0x001A at x=120 y=210"));

  // Not eligible (no message, no cover, no open control): no frame counts.
  Frames idle(Env{{"QUILLMERE_AUTO_USER_CLICK", "1"}});
  for (int frame = 0; frame < 30; ++frame) (void)idle.frame();
  EXPECT_FALSE(idle.input().pending_click);
  // The delay counter stands still while there is nothing to click. The wait is thus counted from
  // the moment a target is there and not from the start of the program.
  EXPECT_EQ(idle.state().scripted_click_state.user_delay_counter, 0u);
}

TEST(ScriptedClicks, RepeatEndsOnTheStopPayload) {
  Frames f(Env{{"QUILLMERE_AUTO_USER_CLICK", "1"},
            {"QUILLMERE_AUTO_USER_CLICK_ID", "5"},
            {"QUILLMERE_AUTO_USER_CLICK_REPEAT", "1"},
            {"QUILLMERE_AUTO_USER_CLICK_STOP_PAYLOAD", "7"},
            {"QUILLMERE_AUTO_USER_CLICK_DELAY_FRAMES", "0"},
            {"QUILLMERE_AUTO_USER_CLICK_HOVER_FRAMES", "0"}});
  f.input().title_child_window_open = 1;
  f.input().title_controls[1] = control(5, 6, 0);
  int clicks = 0;
  for (int frame = 0; frame < 6; ++frame) {
    (void)f.frame();
    clicks += f.input().pending_click.has_value();
    f.input().pending_click.reset();  // consumed by the game
  }
  EXPECT_EQ(clicks, 6);  // the payload differs: every eligible frame clicks again
  f.input().title_controls[1].payload = 7;
  clicks = 0;
  for (int frame = 0; frame < 6; ++frame) {
    (void)f.frame();
    clicks += f.input().pending_click.has_value();
    f.input().pending_click.reset();
  }
  // The click on the control that carries the stop payload still happens. It then turns the repeat
  // off, so six frames yield one click.
  EXPECT_EQ(clicks, 1);
  EXPECT_FALSE(f.state().scripted_clicks.user_click_repeat);
}

TEST(ScriptedClicks, WithoutATargetDuringPlaybackTheClickLandsLowInTheMiddle) {
  Frames f(Env{{"QUILLMERE_AUTO_USER_CLICK", "1"}, {"QUILLMERE_AUTO_USER_CLICK_DELAY_FRAMES", "0"},
            {"QUILLMERE_AUTO_USER_CLICK_HOVER_FRAMES", "0"}});
  f.rec.scenario->playback = true;
  f.rec.messages->revealing = true;
  LogCapture log;
  (void)f.frame();
  // (640, 650) is also the point at which the skip and auto modes press.
  EXPECT_EQ(f.input().pending_click, (FramePoint{640, 650}));
  EXPECT_EQ(log.count("auto user input injected"), 1u);
  EXPECT_TRUE(contains(f.take_debug(), "auto user input at x=640 y=650"));
}

// A graph whose calls record what the input event slot held during the VM work of the frame.
class SlotWatchingGraph : public testing::RecordingGraph {
public:
  using RecordingGraph::RecordingGraph;
  std::vector<InputEventSlot> seen;
  vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call,
                                           bool& /*unhandled_call*/) override {
    call.args.clear();
    // Records the slot at the time the script's call is dispatched, which is in the middle of the
    // frame. After the frame has ended, the press can no longer be found there.
    seen.push_back(runtime.input.input_event_slot);
    return vm::NativeCallResult::done(vm::VmValue::Int(0));
  }
};

TEST(ScriptedClicks, AnInjectedPressIsSeenByItsFramesVmThenReleasedUntilThePollTakesIt) {
  Frames f(nullptr);
  // Replaces the graph before install(), and keeps a pointer of the concrete type because the
  // services hold it only through the interface.
  auto graph = std::make_shared<SlotWatchingGraph>(f.rec.log);
  f.rec.services.graph = graph;
  f.install({{"QUILLMERE_AUTO_USER_CLICK", "1"}, {"QUILLMERE_AUTO_USER_CLICK_DELAY_FRAMES", "0"},
             {"QUILLMERE_AUTO_USER_CLICK_HOVER_FRAMES", "0"}},
            ".func main\ntop:\n    push_byte 0\n    grp1 0x3D\n    sys1 0x5F\n    jmp_rel top\n");
  f.rec.messages->shown = true;
  (void)f.frame();
  ASSERT_FALSE(graph->seen.empty());
  // The program polls once per frame, so the last entry is what this frame's VM work saw: the
  // press, even though the slot has already turned to the release when the frame returns.
  EXPECT_EQ(graph->seen.back(), (InputEventSlot{kInputEventPress, 1}));
  const InputEventSlot release{kInputEventRelease, 1};
  // This graph does not clear release_pending, so the release stays in the slot frame after frame.
  // A game that polls late can still find it.
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(f.input().input_event_slot, release);
    (void)f.frame();
    EXPECT_EQ(graph->seen.back(), release);
  }
  f.state().scripted_click_state.release_pending = 0;  // the object-event poll saw it
  (void)f.frame();
  EXPECT_EQ(f.input().input_event_slot, InputEventSlot{});
}

// --- Expiry and the knob's end of drag ---

TEST(ClickExpiry, AnUnconsumedRealClickExpiresInThe241stFrame) {
  struct Case {
    const char* name;
    bool title_ui;
    bool cover;
    bool expires;
  };
  for (const Case& c : {Case{"plain", false, false, true}, Case{"title UI active", true, false, false},
                        Case{"transition cover", false, true, false}}) {
    Frames f;
    f.input().title_ui_active = c.title_ui;
    // A half-opaque, visible sprite on the cover's handle. Clicks made during a transition, or
    // while the title UI is active, do not age, because the game cannot act on them yet.
    if (c.cover) f.state().graph.sprites[kTransitionCoverHandle] = SpriteRecord{"cover", {}, 0, 0, 0.5f, 0, 0, 1};
    f.input().pending_click = FramePoint{5, 5};
    f.input().object_click = FramePoint{5, 5};
    f.input().input_event_slot = {kInputEventPress, 1};
    // 240 frames are the last in which the click is still kept, and the one after the loop is the
    // 241st. Asserting in between pins the limit from both sides.
    for (int frame = 1; frame <= 240; ++frame) (void)f.frame();
    ASSERT_TRUE(f.input().pending_click) << c.name;
    EXPECT_EQ(f.input().object_click.has_value(), !c.expires) << c.name;
    EXPECT_EQ(f.input().input_event_slot, InputEventSlot{}) << c.name;  // held for one frame's VM work only
    // Throws away the lines of the first 240 frames, so the expiry line must come from the frame
    // that follows.
    f.take_debug();
    (void)f.frame();
    EXPECT_EQ(!f.input().pending_click, c.expires) << c.name;
    EXPECT_EQ(contains(f.take_debug(), "stale click event expired"), c.expires) << c.name;
  }
}

TEST(ClickExpiry, TheCoverHidesOnlyWhenInvisibleOrClear) {
  // The three records differ in opacity and in the last field, which says whether the sprite is
  // shown. An opacity of 0.001 already counts as clear.
  const std::pair<SpriteRecord, bool> cases[] = {{SpriteRecord{"c", {}, 0, 0, 0.5f, 0, 0, 1}, true},
                                                 {SpriteRecord{"c", {}, 0, 0, 0.5f, 0, 0, 0}, false},
                                                 {SpriteRecord{"c", {}, 0, 0, 0.001f, 0, 0, 1}, false}};
  for (const auto& [sprite, showing] : cases) {
    Frames f;
    f.state().graph.sprites[kTransitionCoverHandle] = sprite;
    EXPECT_EQ(transition_cover_showing(f.state()), showing);
  }
}

TEST(ClickExpiry, AKnobChangeWithoutKnobInputEndsTheDragOnce) {
  Frames f;
  constexpr ObjectHandle kKnob = static_cast<ObjectHandle>(0xF0000003u);
  f.input().pending_knob_change = kKnob;
  f.input().knob_change_pending = true;
  f.input().knob_input_this_frame = 1;  // the knob moved this frame: the drag goes on
  LogCapture log;
  (void)f.frame();
  // Input on the knob in this frame holds the end of the drag back. The flag is cleared for the
  // next frame, which finds no new input and ends the drag.
  EXPECT_TRUE(f.state().input.graph_event_queue.empty());
  EXPECT_EQ(f.input().knob_input_this_frame, 0);
  for (int frame = 0; frame < 3; ++frame) (void)f.frame();
  // Three more frames leave a single event in the queue, because the pending change is cleared
  // along with it. Its words are the event kind 0x1001, the knob's handle and 0.
  EXPECT_EQ(f.state().input.graph_event_queue, (std::deque<GraphEvent>{{0x1001, kKnob, 0}}));
  EXPECT_EQ(f.input().pending_knob_change, 0);
  EXPECT_FALSE(f.input().knob_change_pending);
  EXPECT_EQ(std::ranges::count(f.take_log(), std::string("end_knob_drag ") + std::to_string(kKnob)), 1);
  ASSERT_EQ(log.count("GraphKnobEndDrag"), 1u);
  for (const auto& e : log.events())
    if (e.message == "GraphKnobEndDrag") {
      EXPECT_EQ(e.level, platform::log::Level::Info);
      EXPECT_EQ(e.fields.at("handle"), std::to_string(kKnob));
    }
}

TEST(ClickExpiry, ALetGoKnobEndsItsDragAfterTheFrameItBeganIn) {
  Frames f;
  constexpr ObjectHandle kKnob = 44;
  f.state().graph.active_knob = kKnob;
  // Press and release arrived in the same frame. Ending the drag at once would leave the game no
  // frame in which it could see the knob held, so the first frame only clears this mark.
  f.input().knob_drag_began = 1;  // pressed and let go within one frame
  f.input().knob_release_pending = 1;
  (void)f.frame();
  EXPECT_EQ(f.state().graph.active_knob, kKnob) << "the drag lasts into the next frame";
  EXPECT_EQ(f.input().knob_drag_began, 0);
  (void)f.frame();
  EXPECT_EQ(f.state().graph.active_knob, 0);
  EXPECT_EQ(f.input().knob_release_pending, 0);
  // This end of a drag goes into the system event queue, with the same three words that the
  // pending change above puts into the graph event queue.
  EXPECT_EQ(f.state().system.events.queue, (std::deque<QueuedEventWords>{{0x1001, kKnob, 0}}));
  EXPECT_EQ(std::ranges::count(f.take_log(), std::string("end_knob_drag ") + std::to_string(kKnob)), 1);
}

// --- End to end ---

// The object-event poll as the game's wait sees it: a hit while an object click is present; seeing it
// clears the release-pending flag and consumes the input event.
class ObjectClickGraph : public testing::RecordingGraph {
public:
  using RecordingGraph::RecordingGraph;
  vm::NativeCallResult dispatch_graph_call(RuntimeState& runtime, vm::NativeCall& call,
                                           bool& unhandled_call) override {
    if (call.group != 0x90 || call.number != 0x3D) return RecordingGraph::dispatch_graph_call(runtime, call, unhandled_call);
    call.args.clear();  // the object filter
    // Answers 0, no hit, until the frame has an object click, so the script below goes on
    // yielding.
    if (!runtime.input.object_click) return vm::NativeCallResult::done(vm::VmValue::Int(0));
    runtime.scripted_click_state.release_pending = 0;
    // Marks the event as used, after which the slot may be emptied at the end of the frame.
    // Together with release_pending it tells the frame that the poll saw the click.
    runtime.input.input_slot_consumed = 1;
    return vm::NativeCallResult::done(vm::VmValue::Int(1));
  }
};

TEST(ScriptedClicks, TheAutoUserClickCompletesAGamesWaitForAnObjectClick) {
  // Waits, a yield per frame, until the poll reports a hit; then ends.
  constexpr const char* kWaitForClick =
      ".func main\ntop:\n    push_byte 0\n    grp1 0x3D\n    cmp_jmp_imm 0x80, clicked, 1\n    sys1 0x5F\n"
      "    jmp_rel top\nclicked:\n    ret\n";
  Frames f(nullptr);
  f.rec.services.graph = std::make_shared<ObjectClickGraph>(f.rec.log);
  f.install({{"QUILLMERE_AUTO_USER_CLICK", "1"},
             {"QUILLMERE_AUTO_USER_CLICK_X", "300"},
             {"QUILLMERE_AUTO_USER_CLICK_Y", "400.75"}},
            kWaitForClick);
  f.rec.messages->shown = true;  // the game shows a message and waits for the player
  int completed_in = 0;
  // The limit of 20 frames ends the loop even if the click does not arrive; completed_in then
  // stays 0 and the comparison fails.
  for (int frame = 1; frame <= 20 && completed_in == 0; ++frame) {
    const VmHostTickResult r = frame_tick(*f.runtime, 16, 16);
    ASSERT_TRUE(r.last_pass);
    // The script completes only through its jump to "clicked", so the outcome Completed proves
    // that the poll returned 1 in this frame.
    if (r.last_pass->outcome == vm::StepOutcome::Completed) completed_in = frame;
  }
  EXPECT_EQ(completed_in, 11);  // 8 frames of delay, 2 of hover, then the click
  // The fraction given in the environment reaches the pointer unrounded, while the debug line
  // prints the coordinate cut to 400.
  EXPECT_EQ(f.state().input.pointer_position, (FramePoint{300, 400.75f}));
  EXPECT_EQ(f.input().input_event_slot, InputEventSlot{});  // consumed, and the poll saw the press
  EXPECT_EQ(f.state().scripted_click_state.release_pending, 0);
  EXPECT_TRUE(contains(f.take_debug(), "auto user input at x=300 y=400"));
}

}  // namespace
}  // namespace quillmere::app
