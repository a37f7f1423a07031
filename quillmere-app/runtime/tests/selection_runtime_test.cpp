// A selection through the interpreter and the real input routing: an assembled program starts a two-item
// selection in a window the graph fake prepared, the pointer hovers over the items and a click on item 1
// makes the selection procedure push 1; a click beside both leaves the program waiting.

#include <bit>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "quillmere-app/input/src/input_codes.hpp"
#include "quillmere-app/input/src/input_service.hpp"
#include "quillmere-app/input/tests/selection_fixture.hpp"
#include "quillmere-app/runtime/tests/assembled_runtime.hpp"
#include "quillmere-app/runtime/tests/recording_runtime.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_strings.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::app {
namespace {

// The handle is above the largest int32, so the cast makes it negative with the same bits. It has
// to match the window number that the programs push.
constexpr std::int32_t kRuntimeSelectionWindow = static_cast<std::int32_t>(0xB0000001u);

// Graph90_A0 on window 0xB0000001: two items from the table at 0x2000, two columns, layout 0, white,
// item 0 first, cancel on; then the thread yields in a loop.
constexpr std::string_view kSelectingProgram = R"(.func main
    push_dword 0xB0000001
    push_dword 2
    push_dword 0x2000
    push_dword 2
    push_dword 0
    push_dword 0xFFFFFF
    push_dword 0
    push_dword 1
    grp1 0xA0
top:
    sys1 0x5F
    jmp_rel top
)";

// Member order matters: the graph is built from rec.log, so rec comes first, and the runtime comes
// last so that it is destroyed before the fixture's own handles on the graph and input.
struct SelectionRuntime {
  explicit SelectionRuntime(std::string_view program = kSelectingProgram);

  testing::Recording rec;
  std::shared_ptr<testing::SelectionGraph> graph = std::make_shared<testing::SelectionGraph>(rec.log);
  std::shared_ptr<RoutedInput> input = std::make_shared<RoutedInput>();
  std::unique_ptr<EngineRuntime> runtime;

  RuntimeState& state() { return runtime->state(); }
  // The input tick is begun before the root thread runs; the tests route their pointer events
  // first and then call this.
  void pass() {
    begin_input_tick(state().input);
    testing::run_root_pass(*runtime);
  }
  // The event words carry the raw bits of the floats, not rounded integers: x = 110 travels as
  // 0x42DC0000.
  void route(std::uint8_t kind, float x, float y) {
    input->route_runtime_input(state(), {kind, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), 0}});
  }
  void click(float x, float y) {
    route(1, x, y);
    route(2, x, y);
  }
  std::optional<std::string> waiting_on() { return vm::procedure_class_name(runtime->vm_host().root->procedure); }
};

// The services have to be in place before the runtime is made from them. The window and the item
// table come after it, because they live in its state and in its root thread's memory, but before
// the first pass, in which the program uses them.
SelectionRuntime::SelectionRuntime(std::string_view program) {
  rec.services.graph = graph;
  rec.services.input = input;
  input->attach_graph(graph);
  runtime = testing::runtime_running(program, rec.services);
  testing::prepare_selection_window(state(), *graph, kRuntimeSelectionWindow, 0x00100001);
  vm::VmThread& root = *runtime->vm_host().root;
  EXPECT_TRUE(vm::write_c_string(root, 0x3000, "yes"));
  EXPECT_TRUE(vm::write_c_string(root, 0x3010, "no"));
  // The table holds addresses, not text: the entry at 0x2000 points to "yes" (item 0) and the one
  // four bytes on to "no" (item 1).
  EXPECT_TRUE(vm::write_vm_int(root, 0x2000, 2, 0x3000));
  EXPECT_TRUE(vm::write_vm_int(root, 0x2004, 2, 0x3010));
}

// The first case has both counts wrong and expects the message about the items, which fixes the
// order of the checks: items before columns. The counts 0 and 17 are refused on either side, and
// an unknown window is refused with good counts.
TEST(SelectionRuntime, TheItemGridCallChecksItsCountsThenDrawsCentred) {
  struct Case {
    std::uint32_t window;
    std::int32_t items;
    std::int32_t columns;
    std::string error;
  };
  const Case cases[] = {
      {0xB0000001, 17, 0, "error: 無効な項目数 [ 17 ] が指定されました"},
      {0xB0000001, 0, 1, "error: 無効な項目数 [ 0 ] が指定されました"},
      {0xB0000001, 2, 0, "error: 無効な縦列数 [ 0 ] が指定されました"},
      {0xB0000001, 2, 17, "error: 無効な縦列数 [ 17 ] が指定されました"},
      {0xB0000009, 2, 2, "error: 無効なウィンドウハンドルが指定されました"},
      {0xB0000001, 2, 2, ""},
  };
  for (const Case& c : cases) {
    // Each case gets its own program and runtime, so no message or item record of an earlier case
    // can satisfy a later one.
    SelectionRuntime s(fmt::format(R"(.func main
    push_dword 0x{:X}
    push_dword {}
    push_dword 0x2000
    push_dword {}
    push_dword 1
    push_dword 0xFF00
    grp1 0xA1
top:
    sys1 0x5F
    jmp_rel top
)",
                                   c.window, c.items, c.columns));
    const vm::VmThread& root = *s.runtime->vm_host().root;
    (void)vm::run_scheduler_pass(*s.runtime->vm_host().root, *s.runtime, s.runtime->vm_host().pass_config());
    const auto& keys = s.state().messages.item_record_keys;
    // A refused call has to leave its message as the thread's last line and create no item
    // records, so there is no layout to check.
    if (!c.error.empty()) {
      ASSERT_FALSE(root.recent_lines.empty()) << c.error;
      EXPECT_EQ(root.recent_lines.back(), c.error);
      EXPECT_TRUE(keys.empty()) << c.error;
      continue;
    }
    ASSERT_EQ(keys.at(kRuntimeSelectionWindow).size(), 2u);
    // Cells of 200 pixels from x = 100: "yes" (30 wide) at 185, "no" (20 wide) at 390.
    const BitmapText& yes = s.state().messages.text_records.at(keys.at(kRuntimeSelectionWindow)[0]);
    const BitmapText& no = s.state().messages.text_records.at(keys.at(kRuntimeSelectionWindow)[1]);
    EXPECT_EQ(yes.source_text, "yes");
    // Half the text width is taken from the middle of the cell: 200 - 15 = 185 for "yes" and 400 -
    // 10 = 390 for "no".
    EXPECT_EQ(yes.x, 185.0f);
    EXPECT_EQ(no.x, 390.0f);
    EXPECT_EQ(yes.colour, (std::array<float, 4>{0.0f, 1.0f, 0.0f, 1.0f}));
  }
}

TEST(SelectionRuntime, AClickOnItemOneMakesTheProcedurePushOne) {
  SelectionRuntime s;
  s.pass();
  ASSERT_EQ(s.waiting_on(), "CProcSelectItem");
  // "yes" spans 100..129 and "no" 300..319 of the row 200..219.
  ASSERT_EQ(s.state().input.selections.windows.size(), 1u);
  // Both edges of a rectangle belong to it: 100 to 129 is the 30 pixels of "yes". Unlike the
  // centred grid above, the items start at the left edge of their cells.
  EXPECT_EQ(s.state().input.selections.windows.begin()->second.item_rects,
            (std::vector<SelectionRect>{{100, 200, 129, 219}, {300, 200, 319, 219}}));
  const auto thread = static_cast<std::int32_t>(s.runtime->vm_host().root->thread_id);

  // Each move gets a pass of its own, so that both hovers are seen and their events come in order.
  s.route(0, 110, 210);
  s.pass();
  s.route(0, 310, 210);
  s.pass();
  std::vector<QueuedEventWords> hovers;
  for (const QueuedEventWords& event : s.state().system.events.queue)
    if (event[0] == 0x10000002) hovers.push_back(event);
  // The words are the event code, the thread that owns the selection and the index of the item
  // under the pointer.
  EXPECT_EQ(hovers, (std::vector<QueuedEventWords>{{0x10000002, thread, 0}, {0x10000002, thread, 1}}));

  s.click(200, 210);  // between the items
  s.pass();
  EXPECT_EQ(s.waiting_on(), "CProcSelectItem");
  s.click(305, 205);
  s.pass();
  EXPECT_NE(s.waiting_on(), "CProcSelectItem");
  const auto& stack = s.runtime->vm_host().root->value_stack;
  ASSERT_FALSE(stack.empty());
  EXPECT_EQ(stack.back().as_int(), 1);
  // A finished selection must leave neither its window entry nor a pointer scope behind.
  EXPECT_TRUE(s.state().input.selections.windows.empty());
  EXPECT_TRUE(s.state().input.pointer_scopes.empty());
}

}  // namespace
}  // namespace quillmere::app
