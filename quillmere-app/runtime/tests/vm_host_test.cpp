// VM host construction: the profile kind's presets, the step limit and the carried flags, and what the
// boot does differently.

#include <gtest/gtest.h>

#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-vm/tests/log_capture.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace quillmere::app {
namespace {

using testing::Recording;
using testing::table_env;

// Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions that return
// void.
std::vector<std::uint8_t> bootstrap_bytes() {
  auto bytes = assembler::assemble(".func main\n    push_word 1\n    ret\n");
  EXPECT_TRUE(bytes) << bytes.error().text();
  return *bytes;
}

// The default arguments let each test spell out just the input it varies: an empty environment,
// default flags, no carried byte and a null profile record.
VmHost restart_host(Recording& rec, std::span<const std::uint8_t> program, vm::EnvLookup env = table_env({}),
                    PassFlags flags = {}, std::uint8_t carried = 0, vm::RuntimeProfileRef profile = nullptr) {
  return build_vm_host({"sysprg.arc:title._tp", program, nullptr, {}}, flags, carried, std::move(profile),
                       rec.services, env);
}

// The kind is read from the recorded game folder's profile when a host is built, so each case
// changes `abi` and then builds a fresh host; one built earlier would keep the old presets.
TEST(VmHost, PresetsByProfileKind) {
  const auto program = bootstrap_bytes();
  Recording rec;
  const VmHost plain = restart_host(rec, program);  // kind 0

  // These kinds must match the baseline host. 9 lies just past 8, the highest kind with presets of
  // its own here, so it covers a number nobody has assigned.
  for (const std::uint8_t kind : {0, 1, 3, 4, 9}) {
    rec.game_folder->profile.abi = kind;
    const VmHost host = restart_host(rec, program);
    const RuntimeState& s = *host.runtime;
    EXPECT_EQ(s.input.input_class_descriptors, plain.runtime->input.input_class_descriptors) << int(kind);
    EXPECT_EQ(s.input.wheel, plain.runtime->input.wheel) << int(kind);
    EXPECT_EQ(s.input.selection_release_key_mask, 0x202u) << int(kind);
    EXPECT_EQ(s.display.mode_count, 8u) << int(kind);
    // Seven flags are joined with OR, so a failure tells which kind broke but not which flag. The
    // cast to int matters in these messages, since a uint8_t would print as a character.
    EXPECT_FALSE(s.graph_calls.graph91_text_colour || s.graph_calls.graph90_bitmap_limit ||
                 s.graph_calls.dispatcher_flag || s.messages.text_style_flag || s.graph.frame_update_flag_first ||
                 s.graph.frame_update_flag_second || s.user_calls.text_drawing_flag)
        << int(kind);
  }

  // Kind 2 is checked on the display list alone: 16 modes where the baseline kinds have 8.
  rec.game_folder->profile.abi = 2;
  {
    const VmHost host = restart_host(rec, program);
    const auto modes = host.runtime->display.mode_list();
    ASSERT_EQ(modes.size(), 16u);
    EXPECT_EQ(modes.front(), (DisplayMode{1, 320, 240}));
    EXPECT_EQ(modes.back(), (DisplayMode{1, 960, 540}));
  }

  // The vectors are compared element by element, so the order 27 then 1 is part of what is
  // expected.
  const std::vector<std::int32_t> escape_and_left{27, 1};
  for (const std::uint8_t kind : {5, 6, 7}) {
    rec.game_folder->profile.abi = kind;
    const VmHost host = restart_host(rec, program);
    const RuntimeState& s = *host.runtime;
    EXPECT_EQ(s.input.input_class_descriptors.at(0x8), escape_and_left) << int(kind);
    EXPECT_EQ(s.input.extra_event_classes, std::vector<std::uint32_t>{0x8}) << int(kind);
    // 0x20A is 0x202 plus bit 0x8. Kind 5 shares the class 0x8 descriptor with 6 and 7 but keeps
    // the smaller mask.
    EXPECT_EQ(s.input.selection_release_key_mask, kind == 5 ? 0x202u : 0x20Au) << int(kind);
    // Each of the three flags belongs to one kind in this group, and comparing with `kind ==` also
    // proves it stays off for the other two.
    EXPECT_EQ(s.graph_calls.graph91_text_colour, kind == 5);
    EXPECT_EQ(s.graph.frame_update_flag_first, kind == 6);
    EXPECT_EQ(s.user_calls.text_drawing_flag, kind == 7);
    EXPECT_EQ(s.input.wheel, (kind == 7 ? WheelKeySettings{14, 15, true, 6, 7} : WheelKeySettings{})) << int(kind);
  }

  rec.game_folder->profile.abi = 8;
  {
    const VmHost host = restart_host(rec, program);
    const RuntimeState& s = *host.runtime;
    // Kind 8 must not inherit the class 0x8 input that kinds 5 to 7 add; its differences are the
    // wheel keys and the four flags below.
    EXPECT_FALSE(s.input.input_class_descriptors.contains(0x8));
    EXPECT_TRUE(s.input.extra_event_classes.empty());
    EXPECT_EQ(s.input.wheel.positive, 7);
    EXPECT_EQ(s.input.wheel.negative, 6);
    EXPECT_FALSE(s.input.wheel.second_mapping);
    EXPECT_TRUE(s.graph_calls.graph90_bitmap_limit && s.graph_calls.dispatcher_flag && s.messages.text_style_flag &&
                s.graph.frame_update_flag_second);
  }
}

TEST(VmHost, RestartStepLimitAndFlags) {
  const auto program = bootstrap_bytes();
  Recording rec;
  // Zero and negative text both fall back to 1'048'576 (2 to the power 20), so neither can switch
  // the limit off or wrap round to a huge unsigned value.
  const struct {
    const char* steps;
    std::uint64_t limit;
  } limits[] = {{"5000", 5000}, {"0", 1'048'576}, {"-5", 1'048'576}};
  for (const auto& c : limits)
    EXPECT_EQ(restart_host(rec, program, table_env({{"QUILLMERE_VM_MAX_STEPS", c.steps}})).step_limit, c.limit);

  // The third column is the expected result and equals a or b. The host is given its opposite, so
  // the test fails if the passed value is kept instead of being worked out from the first two.
  const struct {
    bool a, b, c;
  } flags[] = {{false, false, false}, {false, true, true}, {true, false, true}, {true, true, true}};
  for (const auto& f : flags) {
    const VmHost host = restart_host(rec, program, table_env({}), PassFlags{f.a, f.b, !f.c});
    EXPECT_EQ(host.flags, (PassFlags{f.a, f.b, f.c}));
    const vm::PassConfig config = host.pass_config();
    EXPECT_EQ(config.trace_instructions, f.a);
    EXPECT_EQ(config.strict_unknown_opcodes, f.b);
    EXPECT_EQ(config.capture_details, f.c);
  }
}

TEST(VmHost, RestartPreparesTheVmFromTheProfile) {
  const auto program = bootstrap_bytes();
  Recording rec;
  // The folder's profile and the handed-over record differ in every field, so a value taken from
  // the wrong one shows up. Sizes, channel count and engine variant must come from the folder,
  // while the record is just passed along.
  rec.game_folder->profile = vm::RuntimeProfile{96, 0x800000, 0x400000, 8};
  const auto record = std::make_shared<const vm::RuntimeProfile>(vm::RuntimeProfile{128, 1, 2, 3});
  const VmHost host = restart_host(rec, program, table_env({}), {}, 0x5A, record);

  EXPECT_EQ(host.root->cthread.code_area_size, 0x800000u);
  EXPECT_EQ(host.root->cthread.data_area_size, 0x400000u);
  EXPECT_EQ(host.root->stack_window, 4096u);
  EXPECT_EQ(host.root->engine_variant, 8);
  // Both sides are shared pointers, so this asks for the very same record, not for an equal copy.
  EXPECT_EQ(host.root->runtime_profile, record);
  // ASSERT stops the test here, because indexing an empty program list on the next line would be
  // undefined.
  ASSERT_FALSE(host.root->programs.empty());
  EXPECT_EQ(host.root->programs[0]->script_name, "sysprg.arc:title._tp");
  EXPECT_EQ(host.runtime->sound.se_channel_count, 96u);
  EXPECT_NO_THROW(check_se_channel_lists(host.runtime->sound));
  EXPECT_EQ(host.runtime->game.runtime_profile, record);
  EXPECT_EQ(host.runtime->game.carried_byte, 0x5A);
  EXPECT_FALSE(host.last_pass);
}

// The inputs are chosen to be overridden: a script name, a step limit in the environment and a
// trace flag, none of which may reach the booted host.
TEST(VmHost, BootDiffersFromARestart) {
  const auto program = bootstrap_bytes();
  Recording rec;
  rec.game_folder->profile = vm::RuntimeProfile{128, 0x100000, 0x40000, 7};
  vm::testing::LogCapture log;
  auto host = build_vm_host_at_boot({"ignored", program, nullptr, {}}, {true, true, true}, rec.services,
                                    table_env({{"QUILLMERE_VM_MAX_STEPS", "5000"}}));
  ASSERT_TRUE(host) << host.error();
  EXPECT_EQ(host->step_limit, 1'048'576u);
  EXPECT_EQ(host->flags, (PassFlags{false, true, true}));
  EXPECT_EQ(host->root->programs[0]->script_name, "system.arc:ipl._tp");
  // The root holds the folder's profile, compared by value through the pointer, while the game
  // state still holds the default one.
  EXPECT_EQ(*host->root->runtime_profile, rec.game_folder->profile);
  EXPECT_EQ(host->runtime->game.runtime_profile, vm::default_runtime_profile());
  EXPECT_EQ(host->runtime->game.carried_byte, 0);
  EXPECT_TRUE(host->runtime->game.hosted);
  EXPECT_TRUE(host->runtime->input.input_trace);
  EXPECT_EQ(host->runtime->input.selection_release_key_mask, 0x20Au);  // the kind-7 presets apply at boot too
  // The count is asserted first, because the loop below checks nothing if the event was never
  // logged.
  ASSERT_EQ(log.count("NativeRuntimeProfile"), 1u);
  for (const auto& e : log.events()) {
    if (e.message == "NativeRuntimeProfile") {
      EXPECT_EQ(e.fields.at("abi"), "7");
    }
  }

  const auto clean = build_vm_host_at_boot({{}, program, nullptr, {}}, {}, rec.services, table_env({}));
  ASSERT_TRUE(clean);
  // With the first two flags off a restart clears the third, but a boot ends with it set.
  EXPECT_EQ(clean->flags, (PassFlags{false, false, true}));

  rec.raster->missing_glyph = true;
  const auto glyphs = build_vm_host_at_boot({{}, program, nullptr, {}}, {}, rec.services, table_env({}));
  ASSERT_FALSE(glyphs);
  EXPECT_EQ(glyphs.error(), "font lacks bootstrap glyphs");
  EXPECT_FALSE(rec.raster->missing_glyph);  // the flag is taken

  // Both faults are armed at once, since one alone could not show which is reported first.
  rec.raster->raster_error = "raster failed";
  rec.raster->missing_glyph = true;
  const auto raster = build_vm_host_at_boot({{}, program, nullptr, {}}, {}, rec.services, table_env({}));
  ASSERT_FALSE(raster);
  EXPECT_EQ(raster.error(), "raster failed");  // the raster error comes first
}

}  // namespace
}  // namespace quillmere::app
