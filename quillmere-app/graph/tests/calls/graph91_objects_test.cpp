// The Graph91 object calls: their counts and handle checks, suppression, the two vectors through owner
// chains and loops, and attaching and detaching with the owner map, the attachment parent map, the node
// tree and the placement of the slave.
#include "quillmere-app/graph/src/calls/graph91_objects.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "quillmere-app/graph/src/calls/graph91_handler.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-app/graph/src/model/object_table.hpp"
#include "quillmere-app/graph/tests/graph_fixture.hpp"

namespace quillmere::app {
namespace {

using testing::ints;
using vm::NativeCallResult;

using ObjectVector3 = std::array<std::int32_t, 3>;

// Sends the object numbers of group 0x91 through the top-level dispatch, so routing and argument
// popping run as they would for a script, then reads the outcome straight from the graph state.
// Objects come from the real creation routine. Attach and detach are judged by how four records
// agree: the owner map, the attachment parent map, the node tree and the slave's vector record.
// The owner map may form a loop while the parent links may not, so tests check them separately.
// One test skips dispatch and calls the attach and detach functions directly, to see their own
// refusals.
class Graph91Objects : public ::testing::Test, protected testing::GraphHandlerFixture {
protected:
  GraphState& g() { return runtime->graph; }
  NativeCallResult call(std::uint16_t number, const std::vector<std::int32_t>& args) {
    return handle(dispatch_graph91, 0x91, number, ints(args));
  }
  ObjectHandle sprite() {
    return create_display_object(*runtime, neighbours, kSpriteFamily, GraphObjectKind::Sprite, 0);
  }
  // An absent entry comes back as nullopt, so "no owner" can't be confused with an owner whose
  // handle is 0.
  std::optional<ObjectHandle> owner_of(ObjectHandle h) {
    const auto it = g().owners.find(h);
    return it == g().owners.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<ObjectHandle> attachment_parent_of(ObjectHandle h) {
    const auto it = g().attachment_parents.find(h);
    return it == g().attachment_parents.end() ? std::nullopt : std::optional(it->second);
  }
  // Matches by prefix because log entries carry their arguments after the name, as in
  // "knob_base_moved 7 105 44".
  std::size_t log_count(std::string_view prefix) {
    return static_cast<std::size_t>(std::ranges::count_if(log->calls, [&](const std::string& c) {
      return c.starts_with(prefix);
    }));
  }
};

TEST_F(Graph91Objects, WrongCountsDoNothingAndUnknownHandlesFail) {
  const ObjectHandle a = sprite();
  const ObjectHandle b = sprite();
  // No object is created under this handle, so a call that looked at it before counting its
  // arguments would fail instead of answering None.
  const ObjectHandle unknown = 0x7777;
  // Another count does nothing, before any check.
  for (const auto& [number, args] : std::vector<std::pair<std::uint16_t, std::vector<std::int32_t>>>{
           {0x31, {unknown}}, {0x33, {unknown, 1, 2}}, {0x36, {unknown, 1}}, {0x37, {}},
           {0x3E, {a, b, 3}}, {0x3F, {unknown}}}) {
    const NativeCallResult answer = call(number, args);
    ASSERT_TRUE(answer.is_done()) << std::hex << number;
    EXPECT_TRUE(answer.value().is_none());
  }
  // The 0x3E row above names two real sprites with three arguments; an attach that ignored the
  // count would leave an owner entry here.
  EXPECT_TRUE(g().owners.empty());

  const struct {
    std::uint16_t number;
    std::vector<std::int32_t> args;
    const char* error;
  } refusals[] = {
      {0x31, {unknown, 1}, "無効なオブジェクトハンドルが指定されました"},
      {0x33, {unknown, 1, 2, 3}, "無効なオブジェクトハンドルが指定されました"},
      {0x36, {unknown, 1, 2, 3}, "無効なオブジェクトハンドルが指定されました"},
      {0x37, {unknown, 1, 2, 3}, "無効なオブジェクトハンドルが指定されました"},
      {0x3E, {unknown, b, 0, 0}, "無効なマスターオブジェクトハンドルが指定されました"},
      {0x3E, {a, unknown, 0, 0}, "無効なスレーブオブジェクトハンドルが指定されました"},
      {0x3E, {a, a, 0, 0}, "指定されたスレーブオブジェクトはマスターオブジェクト自身です"},
      {0x3F, {unknown, b}, "無効なマスターオブジェクトハンドルが指定されました"},
      {0x3F, {a, unknown}, "無効なスレーブオブジェクトハンドルが指定されました"},
      {0x3F, {a, b}, "指定されたスレーブオブジェクトは従属していません"},
  };
  for (const auto& r : refusals) {
    EXPECT_EQ(error_of(call(r.number, r.args)), r.error) << std::hex << r.number;
  }
  // A refused vector call must not leave a record behind for the bad handle. Looking it up with
  // contains keeps the check itself from adding one.
  EXPECT_FALSE(g().object_vectors.contains(unknown));
}

TEST_F(Graph91Objects, SuppressingAWindowGivesItADisplayObject) {
  const ObjectHandle window = static_cast<ObjectHandle>(0xB0000002u);
  g().windows.insert_or_assign(window, new_window_record(window, 64, 32, true));
  // Raised beforehand so that the 0 expected below can only come from the call clearing it.
  g().redraw_requested = 1;
  ASSERT_TRUE(call(0x31, {window, 1}).is_done());
  ASSERT_TRUE(g().display_objects.contains(window));
  EXPECT_EQ(g().display_objects.at(window).suppressed, 1);
  EXPECT_EQ(g().object_vectors.at(window).suppressed, 1);
  EXPECT_EQ(g().redraw_requested, 0);
  ASSERT_TRUE(call(0x31, {window, 0}).is_done());
  EXPECT_EQ(g().display_objects.at(window).suppressed, 0);
  EXPECT_EQ(g().object_vectors.at(window).suppressed, 0);
}

TEST_F(Graph91Objects, AttachingBothWaysLinksOwnersButNoParentLoop) {
  const ObjectHandle a = sprite();
  const ObjectHandle b = sprite();
  g().display_objects.at(a).position = {100, 50};
  ASSERT_TRUE(call(0x3E, {a, b, 5, -6}).is_done());
  EXPECT_EQ(owner_of(b), a);
  EXPECT_EQ(attachment_parent_of(b), a);
  EXPECT_EQ(node_parent(g(), b), a);
  EXPECT_EQ(g().object_vectors.at(b).attachment_offset, (std::array<std::int32_t, 2>{5, -6}));
  // The node holds the offset relative to its parent, 5 and -6, not the resulting position 105 and
  // 44.
  EXPECT_EQ(g().objects.nodes.at(b).x, 5.0f);
  EXPECT_EQ(g().objects.nodes.at(b).y, -6.0f);
  // The knobs based on the slave learn where it went: the master's position plus the offset.
  EXPECT_NE(std::ranges::find(log->calls, fmt::format("knob_base_moved {} 105 44", b)), log->calls.end());

  // A has no owner yet, so the reverse attachment is accepted, but only in the owner map.
  ASSERT_TRUE(call(0x3E, {b, a, 1, 1}).is_done());
  EXPECT_EQ(owner_of(a), b);
  // B already hangs under A. Writing the reverse parent link too would close a cycle, so A stays
  // the root and a walk up from B ends there, even though the owner map now runs both ways.
  EXPECT_EQ(attachment_parent_of(a), std::nullopt);
  EXPECT_EQ(node_parent(g(), a), std::nullopt);
  EXPECT_EQ(node_parent(g(), b), a);

  // A second owner is refused.
  const ObjectHandle c = sprite();
  EXPECT_EQ(error_of(call(0x3E, {c, b, 0, 0})), "指定されたスレーブオブジェクトにはオーナーが存在します");

  // Detaching A, whose parent link was never written, does nothing: A keeps its owner.
  ASSERT_TRUE(call(0x3F, {b, a}).is_done());
  // The call still answered done, so that answer alone doesn't prove a link was removed. The
  // offset from the reverse attach stays as well.
  EXPECT_EQ(owner_of(a), b);
  EXPECT_EQ(g().object_vectors.at(a).attachment_offset, (std::array<std::int32_t, 2>{1, 1}));
  // Naming another master fails.
  EXPECT_EQ(error_of(call(0x3F, {c, b})), "指定されたスレーブオブジェクトは従属していません");

  // Detaching B undoes its links and its offset.
  ASSERT_TRUE(call(0x3F, {a, b}).is_done());
  EXPECT_EQ(owner_of(b), std::nullopt);
  EXPECT_EQ(attachment_parent_of(b), std::nullopt);
  EXPECT_EQ(node_parent(g(), b), std::nullopt);
  EXPECT_EQ(g().object_vectors.at(b).attachment_offset, (std::array<std::int32_t, 2>{0, 0}));
}

TEST_F(Graph91Objects, AttachLogsAndRefusesInTheBackEnd) {
  runtime->graph_calls.debug_ring_enabled = true;
  const ObjectHandle a = sprite();
  const ObjectHandle b = sprite();
  g().display_objects.at(b).position = {7, 8};
  // Called below the dispatch checks, so the self-attach and the repeated attach must be turned
  // down by the function itself, with a log line and no error.
  attach_child_object(*runtime, neighbours, a, a, 1, 2);
  attach_child_object(*runtime, neighbours, a, b, 3, 4);
  attach_child_object(*runtime, neighbours, a, b, 3, 4);
  detach_child_object(*runtime, a, b);
  const std::vector<std::string> ring(runtime->graph_calls.debug_ring.begin(), runtime->graph_calls.debug_ring.end());
  // One line per call, in call order. The slave's own position stays (7,8) throughout: the offset
  // (3,4) is not added to it on attach, so detach has nothing to subtract.
  EXPECT_EQ(ring, (std::vector<std::string>{
                      fmt::format("graph91 attach rejected master=#{} slave=#{} offset=(1,2)", a, a),
                      fmt::format("graph91 attach master=#{} slave=#{} offset=(3,4) fixed=false native_base=(7,8)", a, b),
                      fmt::format("graph91 attach rejected master=#{} slave=#{} offset=(3,4)", a, b),
                      fmt::format("graph91 detach master=#{} slave=#{} native_retained=(7,8)", a, b),
                  }));
}

TEST_F(Graph91Objects, TransformSpritesAttachAtTheMastersFixedPosition) {
  const ObjectHandle master = sprite();
  const ObjectHandle slave = sprite();
  // Both modes are set before the attach, which then works from the master's fixed position
  // instead of its plain one.
  set_display_object_mode(g(), master, 5);
  set_display_object_mode(g(), slave, 6);
  g().display_objects.at(master).fixed_position = {0x30000, 0x40000, 0x50000};
  ASSERT_TRUE(call(0x3E, {master, slave, 0x8000, -0x8000}).is_done());
  // Offsets apply to the first two axes only: 0x30000 + 0x8000 and 0x40000 - 0x8000 both give
  // 0x38000, while the third is the master's 0x50000 unchanged.
  EXPECT_EQ(g().object_vectors.at(slave).fixed_position, (ObjectVector3{0x38000, 0x38000, 0x50000}));
  EXPECT_EQ(log_count("knob_base_moved"), 0u);
}

TEST_F(Graph91Objects, VectorsReachEverySlaveOnceThroughAnOwnerLoop) {
  const ObjectHandle a = sprite();
  const ObjectHandle b = sprite();
  const ObjectHandle c = sprite();
  const ObjectHandle outside = sprite();
  ASSERT_TRUE(call(0x3E, {a, b, 0, 0}).is_done());
  ASSERT_TRUE(call(0x3E, {b, c, 0, 0}).is_done());
  ASSERT_TRUE(call(0x3E, {c, a, 0, 0}).is_done());  // closes an owner loop a -> b -> c -> a
  ASSERT_TRUE(call(0x37, {a, 7, 8, 9}).is_done());
  for (ObjectHandle h : {a, b, c}) EXPECT_EQ(g().object_vectors.at(h).primary, (ObjectVector3{7, 8, 9})) << h;

  // Started from B, the secondary vector reaches C and A through the loop and stops.
  ASSERT_TRUE(call(0x36, {b, -1, -2, -3}).is_done());
  for (ObjectHandle h : {a, b, c}) {
    EXPECT_EQ(g().object_vectors.at(h).secondary, (ObjectVector3{-1, -2, -3})) << h;
    EXPECT_EQ(g().object_vectors.at(h).primary, (ObjectVector3{7, 8, 9})) << h;
  }
  // The sprite exists but belongs to no chain, so the walks must not even create a vector record
  // for it.
  EXPECT_FALSE(g().object_vectors.contains(outside));

  // A slave's own primary vector gives way to its master's when the master's secondary one changes.
  g().object_vectors.at(c).primary = {1, 1, 1};
  // B still holds 7, 8, 9 as its primary vector, and the walk hands that down along with the new
  // secondary one, replacing the 1, 1, 1 just written to C.
  ASSERT_TRUE(call(0x36, {b, 4, 5, 6}).is_done());
  EXPECT_EQ(g().object_vectors.at(c).primary, (ObjectVector3{7, 8, 9}));

  ASSERT_TRUE(call(0x33, {outside, 0x10000, 0x20000, 3}).is_done());
  // The values are stored as given, without scaling: the 3 stays 3 beside 0x10000.
  EXPECT_EQ(g().object_vectors.at(outside).fixed_position, (ObjectVector3{0x10000, 0x20000, 3}));
}

}  // namespace
}  // namespace quillmere::app
