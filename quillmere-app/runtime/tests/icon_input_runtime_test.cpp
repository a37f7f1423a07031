// Icon-input layouts read by the interpreter from assembled VM memory reach the input service through the
// engine runtime: an extended descriptor whose item-count word is not a plain count configures the empty
// layout (status 3), a base one with the same word reads two items; the state calls read the processor.
// Host pointer records routed by the engine frame activate an extended processor's icons, and the
// program pops the activations with Graph90_BF.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/input_service.hpp"
#include "quillmere-app/input/tests/icon_input_test_support.hpp"
#include "quillmere-app/runtime/src/engine_tick.hpp"
#include "quillmere-app/runtime/src/host_runtime.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kConfigureBoth = R"(.func main
    push_dword 1
    push_dword 0x3000
    grp2 0xBA
    push_dword 2
    push_dword 0x4000
    grp1 0xBA
top:
    sys1 0x5F
    jmp_rel top
)";

void poke_words(vm::VmThread& thread, std::uint32_t address, std::initializer_list<std::int32_t> words) {
  std::uint32_t at = address;
  for (const std::int32_t word : words) {
    ASSERT_TRUE(vm::write_vm_int(thread, at, 2, static_cast<std::uint32_t>(word)));
    at += 4;
  }
}

TEST(IconInputRuntime, DescriptorsFromVmMemory) {
  testing::Recording rec;
  auto routed = std::make_shared<RoutedInput>();
  routed->attach_graph(rec.services.graph);
  rec.services.input = routed;
  auto runtime = testing::runtime_running(kConfigureBoth, rec.services);
  RuntimeState& state = runtime->state();
  state.graph.icon_inputs[1].extended = 1;
  state.graph.icon_inputs[2].extended = 0;
  vm::VmThread& root = *runtime->vm_host().root;
  // Extended: one 64-byte group at 0x3100 whose first word is 0x00010002, two 196-byte items at 0x3200.
  poke_words(root, 0x3000, {1, 0x3100, 0, 0, 0, 0, 0, 0, 0, 0});
  poke_words(root, 0x3100, {0x00010002, 0, 0x3200, -1});
  // Base: one 52-byte group at 0x4100 with tag 1 and two 60-byte items at 0x4200, current item 1.
  poke_words(root, 0x4000, {1, 0x4100, 0, 0, 0, 0, 0, 0});
  poke_words(root, 0x4100, {0x00010002, 0x4200, 1, 1, 0, 0, 7});
  poke_words(root, 0x4200, {1, 10, 20, 5, 6, 7, -1});
  poke_words(root, 0x4200 + 60, {1, 30, 40, 5, 6, 7, -1});
  testing::run_root_pass(*runtime);

  std::vector<std::int32_t> results;
  for (const vm::VmValue& v : root.value_stack) results.push_back(v.is_int() ? v.as_int() : -999);
  EXPECT_EQ(results, (std::vector<std::int32_t>{3, 0}));
  const IconInputLayout& empty = state.graph.icon_inputs.at(1).layout;
  EXPECT_EQ(empty, IconInputLayout{}) << "the empty layout";
  const IconInputLayout& base = state.graph.icon_inputs.at(2).layout;
  ASSERT_EQ(base.items.size(), 2u);
  EXPECT_EQ(base.base_layout, 1);
  EXPECT_EQ(base.groups.at(0).tag, 1);
  EXPECT_EQ(base.groups.at(0).exclusion_key, 7);
  EXPECT_EQ(std::tuple(base.items[1].x, base.items[1].y, base.items[1].ordinal, base.items[1].selected),
            std::tuple(30, 40, 1, std::uint8_t{1}));

  vm::RuntimeHost& host = *runtime;
  EXPECT_EQ(host.icon_input_processor(1), std::optional<bool>(true));
  EXPECT_EQ(host.icon_input_processor(9), std::nullopt);
  EXPECT_EQ(host.icon_input_current_group(2), std::optional<std::int32_t>(0));
  EXPECT_EQ(host.icon_input_group_selections(2), std::optional(std::vector<std::int32_t>{1}));
  EXPECT_EQ(host.icon_input_state(2), (std::array<std::int32_t, 6>{1, -1, -1, 0, 0, 0}));
  state.graph.icon_inputs.at(2).events = {{0x10000002, 1, 0}};
  EXPECT_EQ(host.poll_icon_input_state(2), (std::array<std::int32_t, 3>{0x10000002, 1, 0}));
  EXPECT_EQ(host.poll_icon_input_state(2), (std::array<std::int32_t, 3>{0, 0, 0}));
  EXPECT_FALSE(runtime->unhandled_call);
}

// Configures extended processor 1 from the descriptor at 0x3000, then pops one of its events into 0x5000
// at every pass.
constexpr std::string_view kConfigureAndPoll = R"(.func main
    push_dword 1
    push_dword 0x3000
    grp2 0xBA
    drop
top:
    push_dword 0x5000
    push_dword 1
    grp1 0xBF
    drop
    sys1 0x5F
    jmp_rel top
)";

TEST(IconInputRuntime, HostPointerRecordsActivateIconsThatTheProgramPops) {
  testing::Recording rec;
  auto routed = std::make_shared<RoutedInput>();
  routed->attach_graph(rec.services.graph);
  rec.services.input = routed;
  routed->attach_graph_neighbours(graph_neighbours(rec.services));
  auto runtime = testing::runtime_running(kConfigureAndPoll, rec.services);
  RuntimeState& state = runtime->state();
  constexpr auto kWindow = static_cast<ObjectHandle>(0xB0000001u);
  state.graph.windows[kWindow] = new_window_record(kWindow, 1280, 720, true);
  testing::icon_test_picture(state.graph, 5, 20, 20);
  testing::icon_test_picture(state.graph, 6, 20, 20);
  IconInputProcessor& created = state.graph.icon_inputs[1];
  created.window = kWindow;
  created.extended = 1;
  vm::VmThread& root = *runtime->vm_host().root;
  // One 64-byte group at 0x3100 with two 196-byte items at 0x3200: icon 0 (picture 5) at (100, 100)
  // activates at the press, icon 1 (picture 6, flag 0x20) at (200, 100) at the release.
  poke_words(root, 0x3000, {1, 0x3100, 0, 0, 0, 0, 0, 0, 0, 0});
  poke_words(root, 0x3100, {2, 0, 0x3200, -1, 0, 1, 0, 0, -1});
  for (const auto& [at, x, picture] : {std::tuple{0x3200u, 100, 5}, std::tuple{0x3200u + 196, 200, 6}})
    poke_words(root, at, {1, 1, x, 100, 20, 20, 0, 0, picture, -1, -1, -1, -1, 0});
  ASSERT_TRUE(vm::write_vm_int(root, 0x3200 + 196 + 48 * 4, 2, 0x20));

  std::vector<std::array<std::int32_t, 3>> popped;
  const auto frames = [&](std::initializer_list<RuntimeInputRecord> records) {
    for (const RuntimeInputRecord& record : records) runtime->input_queue.push_back(record);
    for (int frame = 0; frame < 6; ++frame) {
      (void)run_engine_frame(*runtime, 16, 16);
      std::array<std::int32_t, 3> event{};
      for (std::uint32_t i = 0; i < 3; ++i)
        event[i] = static_cast<std::int32_t>(vm::read_vm_int(root, 0x5000 + 4 * i, 2).value_or(0));
      if (event[0] != 0) popped.push_back(event);
      for (std::uint32_t i = 0; i < 3; ++i) ASSERT_TRUE(vm::write_vm_int(root, 0x5000 + 4 * i, 2, 0));
    }
  };
  frames({});
  ASSERT_EQ(state.graph.icon_inputs.at(1).layout.items.size(), 2u) << "the program configured the processor";
  frames({pointer_record(kRecordMove, 105.5f, 107.2f), pointer_record(kRecordPress, 105.5f, 107.2f),
          pointer_record(kRecordRelease, 105.5f, 107.2f)});
  frames({pointer_record(kRecordMove, 210, 101), pointer_record(kRecordPress, 210, 101)});
  EXPECT_EQ(popped.size(), 6u) << "icon 1 waits for the release";
  frames({pointer_record(kRecordMove, 212.9f, 103.5f), pointer_record(kRecordRelease, 212.9f, 103.5f)});
  // Each move reports the icon under the pointer (the raw hit, then the pointer-current item); the
  // activations follow, and taking one lets the next move through.
  const std::vector<std::array<std::int32_t, 3>> expected{
      {0x10000001, 0, 0},          {0x10000002, 0, 0}, {0x10000007, 0, 0x00070005}, {0x10000006, 0, 1},
      {0x10000001, 0, 1},          {0x10000002, 1, 0}, {0x10000007, 1, 0x0003000C}, {0x10000006, 1, 1}};
  EXPECT_EQ(popped, expected);
  EXPECT_FALSE(runtime->unhandled_call);
}

}  // namespace
}  // namespace quillmere::app
