// The runtime state a fresh build gives, and the game-id file warning.

#include <limits>

#include <tuple>

#include <gtest/gtest.h>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::app {
namespace {

using testing::table_env;

// Checks the state that build_runtime returns, and a few rules of the display, sound and handle
// code, by comparing fields with literal values. fresh passes null as the first argument and,
// unless told otherwise, an empty root and an empty environment table, so the machine's own
// variables play no part. A test turns on a switch through the table and supplies files through
// the root. Refusals come in three shapes: a VmPanic, an error value, or a logged warning.
// LogCapture sees only what is logged during its lifetime, so it is created before the call under
// test.
std::unique_ptr<RuntimeState> fresh(const std::filesystem::path& root = {}, vm::EnvLookup env = table_env({})) {
  GameFolderFiles folder;
  return build_runtime(nullptr, root, folder, env);
}

TEST(RuntimeState, FreshRuntimeHoldsItsDefaults) {
  const auto state = fresh();

  // ASSERT stops the test here, because the next line dereferences begin(), which is undefined for
  // an empty container.
  ASSERT_EQ(state->graph.images.images.size(), 1u);
  const auto& [name, image] = *state->graph.images.images.begin();
  EXPECT_EQ(name, "runtime:back-inactive-fill");
  // One pixel in four bytes: red, green and blue are 0 and alpha is 255, so it is opaque black.
  EXPECT_EQ(image, (image::RgbaImage{1, 1, {0, 0, 0, 255}}));
  EXPECT_EQ(state->graph.images.revisions.at(name), 1u);

  EXPECT_EQ(state->graph.objects.draw_order, std::vector<std::int32_t>{0});
  EXPECT_EQ(state->graph.objects.nodes.size(), 1u);
  EXPECT_EQ(state->graph.objects.next_serial, 1u);

  EXPECT_EQ(state->display.width(), 800);
  EXPECT_EQ(state->display.height(), 600);
  const std::vector<DisplayMode> modes(state->display.mode_list().begin(), state->display.mode_list().end());
  // The comparison depends on order: 1024x768 comes before 1024x576 and 1024x600, so sorting the
  // list by size would fail here.
  EXPECT_EQ(modes, (std::vector<DisplayMode>{{1, 320, 240}, {1, 640, 480}, {1, 800, 600}, {1, 1024, 768},
                                             {1, 1024, 576}, {1, 1024, 600}, {1, 1280, 720}, {1, 1920, 1080}}));

  EXPECT_EQ(state->input.wheel, (WheelKeySettings{14, 15, true, 14, 15}));
  // 0x202 has bits 1 and 9 set.
  EXPECT_EQ(state->input.selection_release_key_mask, 0x202u);
  EXPECT_TRUE(state->input.extra_event_classes.empty());
  EXPECT_EQ(state->input.input_class_descriptors.size(), 25u);
  EXPECT_EQ(state->input.input_class_descriptors.at(0x1000000), (std::vector<std::int32_t>{57, 105}));
  EXPECT_EQ(state->input.input_class_descriptors.at(0x10000), (std::vector<std::int32_t>{49, 97}));
  EXPECT_EQ(state->input.input_class_descriptors.at(0x2000000), (std::vector<std::int32_t>{48, 96}));
  EXPECT_EQ(state->input.input_class_descriptors.at(0x80000000), std::vector<std::int32_t>{17});
  // contains is used because at would throw for a missing key; the table has no entry for bit 3.
  EXPECT_FALSE(state->input.input_class_descriptors.contains(0x8));

  const TextState message_style = state->messages.default_style;
  // The box runs from x 54 to 1214 and from y 616 to 698, beyond the 800 by 600 size checked
  // above, so don't assume that one fits inside the other.
  EXPECT_EQ(std::tuple(message_style.x, message_style.y, message_style.width, message_style.height),
            std::tuple(54.0f, 616.0f, 1160.0f, 82.0f));
  EXPECT_EQ(std::tuple(message_style.font_size, message_style.line_height), std::tuple(26.0f, 32.0f));
  EXPECT_EQ(message_style.color, (std::array<float, 4>{1, 1, 1, 1}));
  EXPECT_EQ(message_style.wrap_rule.kind, LineBreakStyle::Kind::Standard);
  EXPECT_EQ(state->messages.next_text_key, -100000);
  // The field is signed, so all 32 bits set is stored as -1; without the cast the comparison would
  // mix signed and unsigned.
  EXPECT_EQ(state->messages.link_colour, static_cast<std::int32_t>(0xFFFFFFFF));
  // Face names are matched as exact text: these letters are full-width, so a plain ASCII "MS"
  // would be a different key.
  EXPECT_EQ(state->user_calls.stock_faces.at("ＭＳ ゴシック"), (StockFace{0, -1}));
  EXPECT_EQ(state->user_calls.stock_faces.at("ＭＳ 明朝"), (StockFace{1, -1}));
  EXPECT_EQ(state->user_calls.numbers, (std::array<std::int32_t, 5>{256, 16, 100, 60, 1}));

  EXPECT_EQ(state->sound.se_channel_count, 64u);
  // Each bank needs one entry per channel, hence 64 values to match se_channel_count.
  for (const auto& bank : state->sound.se_banks) EXPECT_EQ(bank, std::vector<std::uint8_t>(64, 128));
  for (const auto& bank : state->sound.music_banks) for (const std::uint8_t value : bank) EXPECT_EQ(value, 128);
  for (const PlaybackClock& clock : state->sound.music_clocks) EXPECT_EQ(clock, (PlaybackClock{0.0, 1.0, false}));
  EXPECT_EQ(state->sound.music_playing, (std::array<std::uint8_t, 16>{}));
  EXPECT_TRUE(state->sound.music_channels.empty());
  EXPECT_TRUE(state->sound.se_channels.empty());
  EXPECT_NO_THROW(check_se_channel_lists(state->sound));

  EXPECT_EQ(state->game.game_id, kFallbackGameId);
  EXPECT_EQ(*state->game.runtime_profile, vm::RuntimeProfile{});
  EXPECT_EQ(state->game.carried_byte, 0);
  EXPECT_TRUE(state->host_requests.events.empty());
  EXPECT_TRUE(state->program_cache.programs.empty());
  EXPECT_FALSE(state->capabilities.report_flag);
  EXPECT_FALSE(state->graph_calls.debug_ring_enabled);
}

// The size fields can be set directly to any integer, so width() and height() must clamp on
// reading, to 1 through 16384. A stored -7 reads as 1 and 20000 reads as 16384.
TEST(RuntimeState, LogicalSizeReadsClamped) {
  const struct {
    std::int32_t stored, read;
  } cases[] = {{0, 1}, {-7, 1}, {1, 1}, {16384, 16384}, {20000, 16384}, {INT32_MAX, 16384}};
  DisplayState display;
  for (const auto& c : cases) {
    display.logical_width = display.logical_height = c.stored;
    EXPECT_EQ(display.width(), c.read) << c.stored;
    EXPECT_EQ(display.height(), c.read) << c.stored;
  }
}

// The two switches follow different rules: DEBUG must be exactly "1", so "yes" leaves the ring
// off, while TRACE_RENDER_TREE only has to be present, so even an empty value turns it on.
TEST(RuntimeState, DebugRingFollowsEitherSwitch) {
  EXPECT_TRUE(fresh({}, table_env({{"DEBUG", "1"}}))->graph_calls.debug_ring_enabled);
  EXPECT_TRUE(fresh({}, table_env({{"TRACE_RENDER_TREE", ""}}))->graph_calls.debug_ring_enabled);
  EXPECT_FALSE(fresh({}, table_env({{"DEBUG", "yes"}}))->graph_calls.debug_ring_enabled);
}

TEST(RuntimeState, ShortSoundEffectListIsAPanic) {
  SoundState sound;
  set_se_channel_count(sound, 8);
  EXPECT_NO_THROW(check_se_channel_lists(sound));
  // Leaves 7 fades for 8 channels, which breaks the rule that the list is as long as the channel
  // count.
  sound.se_fades.pop_back();
  EXPECT_THROW(check_se_channel_lists(sound), vm::VmPanic);
}

// A channel count past the bound is refused with its status and one warning; the channels stay as they
// were, and the bound itself is still taken.
TEST(RuntimeState, AnOversizedSoundEffectChannelCountIsRefused) {
  SoundState sound;
  ASSERT_TRUE(set_se_channel_count(sound, 8));
  vm::testing::LogCapture logs;
  // The first count is one past the bound. The second, 2^40, has 32 zero low bits, so code that
  // narrowed it to 32 bits would see 0 and miss the excess.
  for (const std::uint64_t count : {kMaxSeChannels + 1, std::uint64_t{1} << 40}) {
    // A default-constructed expected<void> means success, so if the call threw before assigning,
    // the ASSERT_FALSE below would fail too.
    std::expected<void, std::string> refused;
    EXPECT_NO_THROW(refused = set_se_channel_count(sound, count)) << count;
    ASSERT_FALSE(refused) << count;
    EXPECT_NE(refused.error().find(std::to_string(count)), std::string::npos) << refused.error();
    // The refusal must come before any change: both the count and the list still stand at 8.
    EXPECT_EQ(sound.se_channel_count, 8u);
    EXPECT_EQ(sound.se_fades.size(), 8u);
    EXPECT_NO_THROW(check_se_channel_lists(sound));
  }
  EXPECT_EQ(logs.count("sound-effect channel count refused"), 2u) << "one warning per refusal";
  ASSERT_TRUE(set_se_channel_count(sound, kMaxSeChannels));
  EXPECT_EQ(sound.se_fades.size(), kMaxSeChannels);
}

// The counter holds the next handle to give out: a call returns it and then advances it by one.
TEST(RuntimeState, GenericObjectHandlesCountUpFromTenThousandAndNeverRepeat) {
  const auto state = fresh();
  EXPECT_EQ(next_generic_object_handle(*state), 10000);
  EXPECT_EQ(next_generic_object_handle(*state), 10001);
  EXPECT_EQ(state->generic_objects.next, 10002);

  // Jumps near the end of the range. max - 1 is the last handle issued; the counter then stands at
  // max, which is refused because it could not be advanced any further.
  state->generic_objects.next = std::numeric_limits<ObjectHandle>::max() - 1;
  EXPECT_EQ(next_generic_object_handle(*state), std::numeric_limits<ObjectHandle>::max() - 1);
  EXPECT_THROW((void)next_generic_object_handle(*state), vm::VmPanic);
  // The repeated call shows that a panic doesn't reset the counter, so old handles can't be issued
  // again.
  EXPECT_THROW((void)next_generic_object_handle(*state), vm::VmPanic);
}

TEST(RuntimeState, FileNamedAfterTheGameIdWarns) {
  const std::string warning =
      "a file named after the game id exists; ipl._tp terminates immediately when it is present";
  archive::fixtures::ScratchDir dir("runtime-game-id");
  const std::uint8_t byte = 0;
  archive::fixtures::write_fixture_file(dir / "with-file" / std::string(kFallbackGameId), {&byte, 1});
  // A folder of the same name must not count, so the check has to tell files from folders.
  std::filesystem::create_directories(dir / "with-folder" / std::string(kFallbackGameId));

  {
    vm::testing::LogCapture log;
    const auto state = fresh(dir / "with-file");
    EXPECT_EQ(log.count(warning), 1u);
    EXPECT_EQ(log.count("configured native game identifier"), 1u);
    EXPECT_EQ(state->display.width(), 800);  // otherwise a normal runtime
  }
  {
    vm::testing::LogCapture log;
    (void)fresh(dir / "with-folder");
    EXPECT_EQ(log.count(warning), 0u);
  }
}

TEST(RuntimeState, ThePlatformStoreComesFromTheNamedFileOnlyWithoutAFilePolicy) {
  using Entries = std::map<std::string, std::string>;
  archive::fixtures::ScratchDir dir("runtime-platform-store");
  const std::string lines = "  Software\\Maker\\\\Game\\  =  C:\\Games\\x = y  \n# note\n; note\n\nA=1\nA=2\nno equals\n";
  std::string crlf;
  for (const char c : lines) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto write = [&](const char* name, std::string_view text) {
    const std::filesystem::path path = dir / name;
    archive::fixtures::write_fixture_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    return path.string();
  };
  const Entries loaded{{"a", "2"}, {"software/maker/game", "C:\\Games\\x = y"}};
  struct Case {
    const char* name;
    std::optional<std::string> variable;
    bool policy;
    Entries entries;
    bool keeps_path;
    std::vector<std::pair<std::string, std::string>> warnings;  // message, line
  };
  // The lone byte E9 is not valid UTF-8, and it costs the whole file, not just its line. With a
  // file policy installed, the same good text gives no entries, no path and no warning.
  const Case cases[] = {
      {"line feeds", write("lf", lines), false, loaded, true, {{"ignored platform-store line without '='", "7"}}},
      {"carriage returns", write("crlf", crlf), false, loaded, true, {{"ignored platform-store line without '='", "7"}}},
      {"not UTF-8", write("latin1", "k=\xE9\n"), false, {}, false, {{"failed to load portable platform store", ""}}},
      {"missing", (dir / "missing").string(), false, {}, false, {{"failed to load portable platform store", ""}}},
      {"a file policy", write("policy", lines), true, {}, false, {}},
      {"no variable", std::nullopt, false, {}, false, {}},
  };
  for (const Case& c : cases) {
    vm::testing::LogCapture log;
    testing::CountingGameFolder folder;
    folder.policy_installed = c.policy;
    std::map<std::string, std::string> env;
    // Without a variable the key is left out altogether, which is not the same as setting it to an
    // empty value.
    if (c.variable) env.emplace(std::string(kPlatformStoreEnv), *c.variable);
    const auto state = build_runtime(nullptr, {}, folder, table_env(env));
    EXPECT_EQ(state->platform_store.entries, c.entries) << c.name;
    EXPECT_EQ(state->platform_store.path, c.keeps_path ? c.variable : std::nullopt) << c.name;
    std::vector<std::pair<std::string, std::string>> warnings;
    // Keeps only warnings from the platform target, so other log events can't disturb the
    // comparison of order and number below.
    for (const auto& event : log.events())
      if (event.level == platform::log::Level::Warn && event.target == "quillmere_app::platform") {
        warnings.emplace_back(event.message, event.fields.contains("line") ? event.fields.at("line") : "");
        EXPECT_EQ(event.fields.at("path"), *c.variable) << c.name;
      }
    EXPECT_EQ(warnings, c.warnings) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::app
