// Icon-input layouts read by the interpreter from assembled VM memory reach the input service through the
// engine runtime: an extended descriptor whose item-count word is not a plain count configures the empty
// layout (status 3), a base one with the same word reads two items; the state calls read the processor.

#include <gtest/gtest.h>

#include "quillmere-app/input/src/input_service.hpp"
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
  auto routed = std::make_shared<RoutedInput>(rec.input);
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

}  // namespace
}  // namespace quillmere::app
