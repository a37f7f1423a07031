// The Graph91 sprite relation, effector and landscape calls: relation statuses, effector and landscape
// slots with their creation values, the landscape object settings with the 16-bit priority guard, cell
// addressing, silhouettes and columns with the cells behind a column, and the numbers left to others.
#include "quillmere-app/graph/src/calls/graph91_effectors_landscapes.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;

// The value is above the signed 32-bit maximum, so the unsigned literal is cast and the handle is
// negative. Slot n has the handle kFirstEffector + n.
constexpr ObjectHandle kFirstEffector = static_cast<ObjectHandle>(0x91000000u);
constexpr ObjectHandle kFirstLandscape = static_cast<ObjectHandle>(0xA1000000u);

// The landscape back end as a log, with the cells its layout shows a column on.
class RecordingLandscapes final : public LandscapeOperations {
public:
  // Entries are added before the canned error is looked at, so a copy that fails still leaves its
  // line here. Cell queries leave none.
  std::vector<std::string> calls;
  std::set<std::pair<std::int32_t, std::int32_t>> column_cells;  // (line, column)
  std::optional<std::string> error;                             // the answer of both copies
  // The answer of a cell copy that does not fail; the 0x7F call turns it into 1 or 0.
  bool cell_picture = true;

  void layout_landscape_cells(RuntimeState&, ObjectHandle landscape) override {
    // Cells are left untouched, so priorities and columns checked after a call were written by the
    // call itself and not by a layout.
    calls.push_back("layout " + std::to_string(landscape));
  }
  bool shows_column_cell(RuntimeState&, ObjectHandle, std::int32_t line, std::int32_t column) override {
    // The answer comes from the set the test filled, not from the cells' own column values.
    return column_cells.contains({line, column});
  }
  std::expected<bool, std::string> landscape_output_bitmap(RuntimeState&, std::int32_t destination, ObjectHandle,
                                                           std::int32_t line, std::int32_t column) override {
    // The order is destination, line, column; the landscape handle is not part of the entry.
    calls.push_back("output " + std::to_string(destination) + " " + std::to_string(line) + " " +
                    std::to_string(column));
    if (error) return std::unexpected(*error);
    return cell_picture;
  }
  std::expected<void, std::string> landscape_source_part(RuntimeState&, ObjectHandle, std::int32_t destination,
                                                         std::int32_t source) override {
    calls.push_back("part " + std::to_string(destination) + " " + std::to_string(source));
    if (error) return std::unexpected(*error);
    return {};
  }
};

class Graph91EffectorsLandscapes : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  // GoogleTest builds a new fixture object for each test, so the log, the column cells and the
  // canned error start out empty.
  RecordingLandscapes landscapes;

  GraphState& g() { return runtime->graph; }
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args, std::uint8_t group = 0x91) {
    // The context is built anew for each call, so what carries over from one call to the next
    // lives in the runtime and the fixture's members. Calling the dispatcher directly also lets a
    // test see a "not handled" answer.
    vm::NativeCall c = testing::graph_call(group, number, ints(args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    context.landscapes = &landscapes;
    return dispatch_graph91_effectors_landscapes(context, c);
  }
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // A landscape with a map of `width` x `height` cells and `columns` column descriptors.
  ObjectHandle landscape_with_map(std::int32_t width, std::int32_t height, std::size_t columns = 2) {
    const ObjectHandle handle = create_landscape(g(), {0, 0, 0, 0, 0, 0});
    LandscapeObject& record = g().landscapes.at(handle);
    record.width = width;
    record.height = height;
    // The cell count has to equal width * height, or the cell calls treat the landscape as having
    // no map. Both factors are widened before the product is taken.
    record.cells.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height));
    // The number of descriptors bounds the column numbers 0x7D takes: with 3 of them, 2 is the
    // last valid one and 3 is refused.
    record.columns.resize(columns);
    return handle;
  }
  LandscapeCell& cell(ObjectHandle handle, std::int32_t line, std::int32_t column) {
    LandscapeObject& record = g().landscapes.at(handle);
    return record.cells.at(static_cast<std::size_t>(line * record.width + column));
  }
};

TEST_F(Graph91EffectorsLandscapes, SpriteRelationStatuses) {
  const ObjectHandle s = sprite();
  const ObjectHandle t = sprite();
  const ObjectHandle u = sprite();
  const ObjectHandle v = sprite();
  // The same sprite, and clearing a sprite without a relation, change nothing.
  EXPECT_EQ(int_answer(call(0x55, {s, s})), 11);
  EXPECT_EQ(int_answer(call(0x55, {s, 0})), 13);
  EXPECT_TRUE(g().sprite_relations.empty());
  // A first link answers 0 and is recorded twice: as the entry s -> t and as s in the linked set.
  // The checks below depend on both.
  EXPECT_EQ(int_answer(call(0x55, {s, t})), 0);
  EXPECT_EQ(g().sprite_relations.at(s), t);
  EXPECT_TRUE(g().linked_sprites.contains(s));
  // Linking it again answers 13, keeps the entry and leaves it out of the linked set.
  EXPECT_EQ(int_answer(call(0x55, {s, u})), 13);
  EXPECT_EQ(g().sprite_relations.at(s), t);
  EXPECT_FALSE(g().linked_sprites.contains(s));
  // Another sprite onto the claimed one.
  EXPECT_EQ(int_answer(call(0x55, {v, t})), 14);
  EXPECT_FALSE(g().sprite_relations.contains(v));
  // A linked object that is no sprite, a first one that is none, a short call.
  EXPECT_EQ(int_answer(call(0x55, {u, 0x1234})), 11);
  EXPECT_EQ(int_answer(call(0x55, {0x1234, u})), 255);
  EXPECT_EQ(int_answer(call(0x55, {u})), 255);
}

TEST_F(Graph91EffectorsLandscapes, EffectorSlotsReleaseAndEnable) {
  // There are eight slots, handed out in rising order; the ninth request fails and does not raise
  // the created count checked below.
  for (std::int32_t i = 0; i < 8; ++i) EXPECT_EQ(int_answer(call(0x60, {})), kFirstEffector + i);
  EXPECT_EQ(error_of(call(0x60, {})), "これ以上、エフェクターオブジェクトを生成する事は出来ません");
  const EffectorObject& created = g().effectors.at(kFirstEffector + 3);
  EXPECT_EQ(created.kind, kUnconfiguredEffector);
  EXPECT_EQ(std::pair(created.map1, created.map2), std::pair(-1, -1));
  EXPECT_TRUE(created.enabled);
  EXPECT_EQ(g().enabled_flags.at(kFirstEffector + 3), 1);
  EXPECT_TRUE(g().objects.nodes.contains(kFirstEffector + 3));
  EXPECT_EQ(g().created_effectors, 8u);

  const std::string invalid = "無効なエフェクターハンドルが指定されました";
  for (const std::vector<std::int32_t>& args :
       std::vector<std::vector<std::int32_t>>{{}, {kFirstEffector + 8}, {kFirstLandscape}, {0}})
    EXPECT_EQ(error_of(call(0x61, args)), invalid);
  EXPECT_TRUE(call(0x61, {kFirstEffector + 3}).is_done());
  EXPECT_FALSE(g().effectors.contains(kFirstEffector + 3));
  EXPECT_FALSE(g().objects.nodes.contains(kFirstEffector + 3));
  EXPECT_EQ(error_of(call(0x61, {kFirstEffector + 3})), invalid);
  // The freed slot is the next one taken.
  EXPECT_EQ(int_answer(call(0x60, {})), kFirstEffector + 3);

  // The handle is live here, so it is the missing second value that makes the call refuse it.
  EXPECT_EQ(error_of(call(0x64, {kFirstEffector})), invalid);
  EXPECT_TRUE(call(0x64, {kFirstEffector, 0}).is_done());
  EXPECT_FALSE(g().effectors.at(kFirstEffector).enabled);
  // Disabling has to reach both the effector record and the separate drawing flag under the same
  // handle.
  EXPECT_EQ(g().draw_enabled_flags.at(kFirstEffector), 0);
}

TEST_F(Graph91EffectorsLandscapes, EffectorConfigurationsGoToTheEffects) {
  const ObjectHandle e = kFirstEffector;
  // Each call takes its own count of the last arguments.
  EXPECT_TRUE(call(0x65, {99, e, 1, 2, 3, 4, 5}).is_done());
  EXPECT_TRUE(call(0x66, {e, 1, 2, 3}).is_done());
  EXPECT_TRUE(call(0x69, {e, 7}).is_done());
  EXPECT_EQ(log->calls, (std::vector<std::string>{fmt::format("create_effector 0x65 [{},1,2,3,4,5]", e),
                                                  fmt::format("create_effector 0x66 [{},1,2,3]", e),
                                                  fmt::format("create_effector 0x69 [{},7]", e)}));
  // An error from the effects has to come back as the call's own failure with its text unchanged.
  effects->effector_error = "無効なエフェクトレベル";
  EXPECT_EQ(error_of(call(0x68, {e, 1, 2, 3, 4, 5, 6, 7, 8})), "無効なエフェクトレベル");
}

TEST_F(Graph91EffectorsLandscapes, LandscapeCreationValues) {
  struct Case {
    std::vector<std::int32_t> args;
    std::int32_t cell_width, row_step, column_step, baseline;
  };
  // Widths 7 and 0 become 64, while 8 and -6 are kept. Zero steps become 16. A zero baseline
  // follows the row step, and both results fit 35 times that step: 35 * 16 = 560 and 35 * 10 =
  // 350. A given baseline such as 99 is kept.
  for (const Case& c : std::vector<Case>{{{7, 0, 0, 0, 3, 4}, 64, 16, 16, 560},
                                         {{8, 10, 12, 0, 0, 0}, 8, 10, 12, 350},
                                         {{0, 0, 0, 99, 0, 0}, 64, 16, 16, 99},
                                         {{-6, 1, 1, 1, 0, 0}, -6, 1, 1, 1}}) {
    // Emptying the map frees the first slot again, so each case gets the same handle.
    g().landscapes.clear();
    const NativeCallResult created = call(0x70, c.args);
    ASSERT_EQ(int_answer(created), kFirstLandscape);
    const LandscapeObject& record = g().landscapes.at(kFirstLandscape);
    EXPECT_EQ(record.cell_width, c.cell_width);
    EXPECT_EQ(record.row_step, c.row_step);
    EXPECT_EQ(record.column_step, c.column_step);
    EXPECT_EQ(record.baseline, c.baseline);
    EXPECT_EQ(record.row_priority_factor, c.args[4]);
    EXPECT_EQ(record.column_priority_factor, c.args[5]);
    EXPECT_EQ(record.alpha, 256);
    EXPECT_EQ(record.part_bitmap, -1);
    EXPECT_EQ(record.extra_reference, -1);
    EXPECT_TRUE(record.enabled);
  }
  const std::string no_more = "これ以上、ランドスケープオブジェクトを生成する事は出来ません";
  // One landscape is live here and three slots are free, so this refusal comes from the sixth
  // value being absent, although the message is the one for full slots.
  EXPECT_EQ(error_of(call(0x70, {0, 0, 0, 0, 0})), no_more);
  // The last case above still holds slot 0, so three more creations fill the four slots.
  for (std::int32_t i = 1; i < 4; ++i) EXPECT_EQ(int_answer(call(0x70, {0, 0, 0, 0, 0, 0})), kFirstLandscape + i);
  EXPECT_EQ(error_of(call(0x70, {0, 0, 0, 0, 0, 0})), no_more);
  EXPECT_TRUE(call(0x71, {kFirstLandscape + 2}).is_done());
  EXPECT_EQ(error_of(call(0x71, {kFirstLandscape + 2})), "無効なランドスケープハンドルが指定されました");
  EXPECT_EQ(error_of(call(0x74, {kFirstLandscape + 2, 1})), "無効なランドスケープハンドルが指定されました");
  EXPECT_TRUE(call(0x74, {kFirstLandscape, 0}).is_done());
  EXPECT_FALSE(g().landscapes.at(kFirstLandscape).enabled);
}

TEST_F(Graph91EffectorsLandscapes, LandscapeObjectSettings) {
  const ObjectHandle l = landscape_with_map(4, 3);
  // The map's last line is 2, so its share is 2 * 0x8000 = 65536, one more than 16 bits can hold,
  // even with a call priority of 0.
  g().landscapes.at(l).row_priority_factor = 0x8000;
  // The last line's priority would leave 16 bits: nothing changes, done.
  EXPECT_TRUE(call(0x75, {l, 5, 6, 1, 10, 0}).is_done());
  EXPECT_EQ(g().landscapes.at(l).x, 0);
  EXPECT_TRUE(landscapes.calls.empty());
  // Checks in order: priority, alpha, blend mode, then the landscape.
  EXPECT_EQ(error_of(call(0x75, {0x1234, 0, 0, 10, 300, 0x10000})), "無効なプライオリティ [ 65536 ] が指定されました");
  EXPECT_EQ(error_of(call(0x75, {0x1234, 0, 0, 10, 300, 0})),
            "無効なエフェクトレベル／トランスペアレンシィ／オパシティ／アディションレベル [ 300 ] が指定されました");
  EXPECT_EQ(error_of(call(0x75, {0x1234, 0, 0, 10, 0, 0})), "無効なエフェクトモード [ 10 ] が指定されました");
  EXPECT_EQ(error_of(call(0x75, {0x1234, 0, 0, 1, 0, 0})), "無効なランドスケープハンドルが指定されました");
  // A live landscape with five values instead of six gets the invalid handle message, not one
  // about the count.
  EXPECT_EQ(error_of(call(0x75, {l, 0, 0, 1, 0})), "無効なランドスケープハンドルが指定されました");

  // With a factor of 10 the last line adds 20 to the priority of 100, which fits in 16 bits, so
  // the same landscape now takes the settings.
  g().landscapes.at(l).row_priority_factor = 10;
  EXPECT_TRUE(call(0x75, {l, 5, 6, 1, 64, 100}).is_done());
  const LandscapeObject& record = g().landscapes.at(l);
  EXPECT_EQ(std::tuple(record.x, record.y, record.blend_mode, record.alpha, record.priority),
            std::tuple(5, 6, 1, 64, 100));
  // The priority is kept in the landscape record and in its display object, and the two have to
  // agree.
  EXPECT_EQ(g().display_objects.at(l).priority, 100);
  // One entry in total: the refused calls above asked for no layout.
  EXPECT_EQ(landscapes.calls, std::vector<std::string>{"layout " + std::to_string(l)});
}

TEST_F(Graph91EffectorsLandscapes, CellAddressingAndSilhouettes) {
  const ObjectHandle l = landscape_with_map(4, 3);
  const ObjectHandle unmapped = create_landscape(g(), {0, 0, 0, 0, 0, 0});
  struct Case {
    std::vector<std::int32_t> args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{0x1234, 0, 0, 1, 1, 0}, "無効なランドスケープハンドルが指定されました"},
           {{unmapped, 0, 0, 1, 1, 0}, "指定されたランドスケープオブジェクトにはマップが設定されていません"},
           {{l, -1, 0, 1, 1, 0}, "無効なライン番号 [ -1 ] が指定されました"},
           {{l, 3, 0, 1, 1, 0}, "無効なライン番号 [ 3 ] が指定されました"},
           {{l, 0, 4, 1, 1, 0}, "無効なカラム番号 [ 4 ] が指定されました"},
           {{l, 0, -2, 1, 1, 0}, "無効なカラム番号 [ -2 ] が指定されました"},
           {{l, 1, 1, 3, 1, 0}, "無効なシルエットタイプ [ 3 ] が指定されました"},
           {{l, 1, 1, 2, 257, 0}, "無効なシルエットレベル [ 257 ] が指定されました"},
           {{l, 1, 1, 2, 256}, "無効なランドスケープハンドルが指定されました"}})
    EXPECT_EQ(error_of(call(0x76, c.args)), c.error) << c.args[1] << "," << c.args[2];
  // The refused silhouette calls aimed at this cell must have left it at its default values.
  EXPECT_EQ(cell(l, 1, 1), LandscapeCell{});
  // Type 2 and level 256 are the highest values accepted, next to the refused 3 and 257, and
  // column 3 is the last on a map 4 wide.
  EXPECT_TRUE(call(0x76, {l, 1, 3, 2, 256, 77}).is_done());
  EXPECT_EQ(std::tuple(cell(l, 1, 3).silhouette_type, cell(l, 1, 3).silhouette_level, cell(l, 1, 3).silhouette_value),
            std::tuple(2, 256, 77));
  // A map whose cells do not match its size is not read past its list.
  g().landscapes.at(l).cells.resize(5);
  EXPECT_EQ(error_of(call(0x76, {l, 2, 3, 0, 0, 0})), "指定されたランドスケープオブジェクトにはマップが設定されていません");
}

TEST_F(Graph91EffectorsLandscapes, MapCellColumnsClearTheCellsBehind) {
  const ObjectHandle l = landscape_with_map(4, 4, 3);
  LandscapeObject& record = g().landscapes.at(l);
  record.baseline = 100;
  record.row_priority_factor = 10;
  record.column_priority_factor = 1;
  EXPECT_EQ(error_of(call(0x7D, {l, 0, 0, 3})), "無効な柱番号 [ 3 ] が指定されました");
  EXPECT_TRUE(call(0x7D, {l, 0}).is_done());  // fewer than four: nothing
  // Every cell carries a guide and a silhouette; the layout shows columns on some of them.
  for (LandscapeCell& c : record.cells) {
    // Three equal non-zero values make a partial clear visible: clearing a cell zeroes the first
    // value of this layer and leaves the second at 9.
    c.guide_layers[1] = {9, 9, 9};
    c.silhouette_type = 1;
    c.silhouette_level = 100;
  }
  // (1, 0) and (3, 2) show a column too but do not lie behind (3, 1), so they prove that showing a
  // column is not enough to be cleared.
  landscapes.column_cells = {{3, 1}, {2, 1}, {2, 2}, {1, 1}, {1, 0}, {3, 2}};
  landscapes.calls.clear();
  // Column -1 is accepted and stored as it is, although it names no descriptor.
  EXPECT_TRUE(call(0x7D, {l, 3, 1, -1}).is_done());
  EXPECT_EQ(cell(l, 3, 1).column, -1);
  // The cell priority is baseline + line * row factor + column * column factor: 100 + 3 * 10 + 1 *
  // 1 = 131.
  EXPECT_EQ(cell(l, 3, 1).priority, 100 + 30 + 1);
  // Line 3 is odd: the cells behind are (2, 1), (2, 2) and (1, 1); (1, 0) and (3, 2) stay.
  for (const auto& [line, column, cleared] : std::vector<std::tuple<int, int, bool>>{
           {3, 1, true}, {2, 1, true}, {2, 2, true}, {1, 1, true}, {1, 0, false}, {3, 2, false}, {2, 0, false}}) {
    const LandscapeCell& c = cell(l, line, column);
    EXPECT_EQ(c.guide_layers[1][0] == 0, cleared) << line << "," << column;
    EXPECT_EQ(c.guide_layers[1][1], 9);
    EXPECT_EQ(c.silhouette_type == 0 && c.silhouette_level == 0, cleared) << line << "," << column;
  }
  // The log was emptied just before the call, so a single successful 0x7D asks for two layouts.
  EXPECT_EQ(landscapes.calls, (std::vector<std::string>(2, "layout " + std::to_string(l))));
  // At the map's corner the cells behind lie outside it and nothing else is touched.
  EXPECT_TRUE(call(0x7D, {l, 0, 3, 2}).is_done());
  EXPECT_EQ(cell(l, 0, 3).column, 2);
  // The priority is held in 16 bits.
  record.row_priority_factor = 0x7FFFFFFF;
  EXPECT_TRUE(call(0x7D, {l, 2, 0, 0}).is_done());
  EXPECT_EQ(cell(l, 2, 0).priority, 0xFFFF);
  // The other end of the clamp: -5000 with no line or column share gives 0, not a wrapped value.
  record.baseline = -5000;
  record.row_priority_factor = 0;
  EXPECT_TRUE(call(0x7D, {l, 2, 0, 0}).is_done());
  EXPECT_EQ(cell(l, 2, 0).priority, 0);
}

TEST_F(Graph91EffectorsLandscapes, CopiesGoToTheBackEnd) {
  const ObjectHandle l = landscape_with_map(2, 2);
  EXPECT_EQ(int_answer(call(0x7F, {40, l, 1, 0})), 1);
  landscapes.cell_picture = false;
  EXPECT_EQ(int_answer(call(0x7F, {40, l, 1, 0})), 0);
  // A 0x7F call with too few values is an error, whereas a short 0x7C below is quietly done;
  // neither reaches the back end.
  EXPECT_EQ(error_of(call(0x7F, {l, 1, 0})), "無効なランドスケープハンドルが指定されました");
  EXPECT_TRUE(call(0x7C, {l, 1}).is_done());  // fewer than three: nothing
  EXPECT_TRUE(call(0x7C, {l, 1, 0}).is_done());
  landscapes.error = "指定された出力先ビットマップ [ 40 ] は存在しません";
  EXPECT_EQ(error_of(call(0x7F, {40, l, 1, 0})), *landscapes.error);
  EXPECT_EQ(error_of(call(0x7C, {l, 1, 0})), *landscapes.error);
  // Five entries for seven calls: the two short ones are absent, and the two that failed in the
  // back end are present.
  EXPECT_EQ(landscapes.calls, (std::vector<std::string>{"output 40 1 0", "output 40 1 0", "part 1 0",
                                                         "output 40 1 0", "part 1 0"}));
}

TEST_F(Graph91EffectorsLandscapes, NumbersLeftToOthers) {
  for (std::uint16_t n : {0x56, 0x5F, 0x62, 0x63, 0x6A, 0x6F, 0x72, 0x77, 0x80, 0x54})
    EXPECT_TRUE(call(n, {1, 2, 3, 4, 5, 6}).is_not_handled()) << std::hex << n;
  // 0x60 is a number this dispatcher handles under group 0x91, so the group has to be checked as
  // well as the number.
  EXPECT_TRUE(call(0x60, {}, 0x90).is_not_handled());
  for (const auto& [n, bridge] : std::vector<std::pair<std::uint16_t, std::string>>{
           {0x73, "hit-test"}, {0x78, "descriptor"}, {0x79, "map"}, {0x7A, "guide"}, {0x7B, "cell-guide"},
           {0x7E, "value"}}) {
    // The argument list is empty, so the panic must come before any check of the values. Getting
    // past the call without an exception is recorded as a failure, and the loop goes on to the
    // next number.
    try {
      (void)call(n, {});
      ADD_FAILURE() << std::hex << n;
    } catch (const vm::VmPanic& panic) {
      EXPECT_NE(std::string(panic.what()).find(fmt::format("0x91:{:02X} is handled by the VM landscape {} pointer bridge",
                                                           n, bridge)),
                std::string::npos);
    }
  }
}

// The library's graph service always has a landscape back end; a context without one refuses every call
// that would lay out or copy cells, before it changes the landscape.
TEST_F(Graph91EffectorsLandscapes, WithoutABackEndTheCallsThatNeedItFailAndChangeNothing) {
  const ObjectHandle l = landscape_with_map(2, 2);
  // A copy and not a reference, since it is compared with the record after the calls have run.
  const LandscapeObject before = g().landscapes.at(l);
  const struct {
    std::uint16_t number;
    std::vector<std::int32_t> args;
  } cases[] = {
      {0x75, {l, 5, 6, 0, 128, 10}},  // object settings
      {0x76, {l, 1, 1, 1, 10, 0}},    // cell silhouette
      {0x7C, {l, 1, 0}},              // part copy
      {0x7D, {l, 1, 1, 0}},           // cell column
      {0x7F, {40, l, 1, 0}},          // cell picture
  };
  for (const auto& c : cases) {
    // This local hides the fixture's call(), which would attach the recording back end; the
    // context is therefore built by hand and its landscapes member left unset.
    vm::NativeCall call = testing::graph_call(0x91, c.number, ints(c.args));
    GraphCallContext context{*runtime, neighbours, unhandled};
    EXPECT_EQ(error_of(dispatch_graph91_effectors_landscapes(context, call)),
              fmt::format("Graph91_{:02X}: the graph calls have no landscape back end attached", c.number));
  }
  const LandscapeObject& after = g().landscapes.at(l);
  EXPECT_EQ(std::tuple(after.x, after.y, after.alpha, after.priority), std::tuple(before.x, before.y, before.alpha, before.priority));
  EXPECT_EQ(cell(l, 1, 1).silhouette_type, 0);
  EXPECT_EQ(cell(l, 1, 1).column, before.cells[3].column);
}

}  // namespace
}  // namespace quillmere::app
