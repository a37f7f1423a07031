/*
 * Answers questions about an object space without changing any object: which objects overlap a
 * point, whether a straight move is blocked, which path leads to contact with a target, and how
 * far and in what direction others lie. space_query_ops decodes the script arguments, runs one of
 * the helpers, notes the work done and writes the results to VM memory. The path search is a
 * first-in first-out walk over a half-step grid in the x, y plane, and it puts each step it takes
 * from the queue through the same swept test that a single move query uses. Sums keep a fixed
 * order and precision because scripts read the resulting 16.16 words.
 */
#include "quillmere-vm/src/logic/space_queries.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numbers>

#include "quillmere-vm/src/interpreter/support_routines.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

LogicValue status(SpaceStatus s) { return logic_status_value(s); }

// What one object costs a linear scan: the fields of it that are read.
constexpr std::uint64_t kObjectScanBytes = 32;

// Reads three consecutive arguments. The zero w matters because space_move_blocked compares all
// four components when it checks for a move that goes nowhere, and object positions keep w at 0.
SpaceVec point_of(LogicArgs args, std::size_t first) {
  return {space_arg(args, first), space_arg(args, first + 1), space_arg(args, first + 2), 0.0f};
}

// The unit vector from p to q and the distance, as the four 16.16 words of a space record.
struct Toward {
  std::array<std::int32_t, 4> words{};
  float distance = 0;
};
// Coinciding points, or a NaN in the sum, give four zero words and distance 0 instead of a
// division by zero. From (0,0,0) to (3,4,0), s is 25, the reciprocal root about 0.2, the direction
// about (0.6, 0.8, 0) and the distance about 5.
Toward toward(const SpaceVec& p, const SpaceVec& q) {
  const float vx = q[0] - p[0], vy = q[1] - p[1], vz = q[2] - p[2];
  // Sums y and z before x, as space_distance_squared does; another order can change the last bit
  // of the result.
  const float s = (vy * vy + vz * vz) + vx * vx;
  if (!(s > 0.0f)) return {};
  const float t = space_refined_rsqrt(s);
  const float distance = s * t;
  return {{space_to_fixed(vx * t), space_to_fixed(vy * t), space_to_fixed(vz * t), space_to_fixed(distance)}, distance};
}

// --- The swept test ---

// One side of the swept move in a plane (u, v): the start shifted sideways, the segment to the shifted
// end, its squared length and the refined reciprocal of that.
struct Edge {
  float u0 = 0, v0 = 0, du = 0, dv = 0, length = 0, inverse = 0;
};
// The end is shifted like the start and the difference taken afterwards, so du and dv carry the
// rounding of the shifted coordinates.
Edge make_edge(float su, float sv, float tu, float tv, float shift_u, float shift_v) {
  Edge e;
  e.u0 = su + shift_u;
  e.v0 = sv + shift_v;
  e.du = (tu + shift_u) - e.u0;
  e.dv = (tv + shift_v) - e.v0;
  e.length = e.du * e.du + e.dv * e.dv;
  const float r = 1.0f / e.length;
  // One Newton step on 1 / length. A move with no extent in this plane has length 0 and gets an
  // unusable inverse, but edge_hits then returns before reading it, since no w is both above 0 and
  // below 0.
  e.inverse = 2.0f * r - (r * r) * e.length;
  return e;
}
// Whether the edge passes within sqrt(r2) of (pu, pv) alongside its length; a miss alongside it leaves
// the squared distance in `distance`, a miss beyond its ends leaves `distance` as it was.
bool edge_hits(const Edge& e, float pu, float pv, float r2, float& distance) {
  // w is the projection of the point onto the edge, scaled by the edge's length, so 0 < w < length
  // means the foot of the perpendicular falls strictly between the ends.
  const float eu = pu - e.u0, ev = pv - e.v0;
  const float w = e.du * eu + e.dv * ev;
  if (!(w > 0.0f && w < e.length)) return false;
  // Squared perpendicular distance by Pythagoras. For an edge from (0,0) to (4,0) and the point
  // (1,2), w is 4, length 16 and h = 5 - 16/16 = 4. The test is strict, so r2 = 4 is a miss that
  // stores 4; a hit leaves `distance` untouched.
  const float h = (eu * eu + ev * ev) - e.inverse * (w * w);
  if (h < r2) return true;
  distance = h;
  return false;
}

// --- The path search ---

struct StepDirection {
  std::int32_t col;
  std::int32_t row;  // grid offset; the step is this times h/2
};
// Ordered by angle, so that index arithmetic is turning: j + 4 is a right angle from j and j + 8
// its opposite. Multiples of 4 are the axis steps, the other even entries the diagonals, and the
// odd entries lie between them. The path search relies on this order.
constexpr std::array<StepDirection, 16> kSteps = {{
    {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {-1, 2}, {-2, 2}, {-2, 1},
    {-2, 0}, {-2, -1}, {-2, -2}, {-1, -2}, {0, -2}, {1, -2}, {2, -2}, {2, -1},
}};

struct PathCell {
  SpaceVec position{};     // x, y, z and the length of the step that reached it
  std::int32_t direction = 0;  // -1 the start
  float cost = 0;              // path length; 0 never entered
};
struct PathEntry {
  SpaceVec from{};
  SpaceVec to{};  // x, y, z and the step length
  std::int32_t direction = 0;
  float cost = 0;
  std::int32_t col = 0;
  std::int32_t row = 0;
};

// One search's grid and first-in first-out queue (a vector read from an index, its taken front
// dropped now and then so that memory follows the entries waiting).
struct PathSearch {
  // Sized once before the first push, so a reference to a cell stays valid while the queue grows.
  std::vector<PathCell> cells;
  std::vector<PathEntry> queue;
  std::size_t read = 0;
  std::int32_t side = 0;   // S = 4a + 1
  SpaceVec start{};
  float range = 0;
  float h = 0;
  // Counts entries ever queued; the queue's own size cannot serve, because take() drops entries
  // from its front.
  std::uint64_t pushed = 0;

  // No bounds check: a caller must have passed the column and row through inside() first, as
  // push_space_path_step and the walk back do.
  PathCell& cell(std::int32_t col, std::int32_t row) {
    return cells[static_cast<std::size_t>(col) + static_cast<std::size_t>(side) * static_cast<std::size_t>(row)];
  }
  bool inside(std::int32_t col, std::int32_t row) const { return col >= 0 && row >= 0 && col < side && row < side; }
  // Needs read < queue.size(). Returns a copy, because later pushes may move the queue's storage.
  // The front is erased only once at least 4096 entries, and at least half the vector, have been
  // read, which keeps the cost of shifting the rest low per entry.
  PathEntry take() {
    if (read >= 4096 && 2 * read >= queue.size()) {
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(read));
      read = 0;
    }
    return queue[read++];
  }
};

// Queues a step, or drops it when its cell is off the grid, its position beyond the range from the
// start, or its cost not better than the cell's by at least one step length.
void push_space_path_step(PathSearch& search, const SpaceVec& from, const SpaceVec& to, std::int32_t col,
                          std::int32_t row, std::int32_t direction, float cost_so_far, float step_length) {
  if (!search.inside(col, row)) return;
  const float s = space_distance_squared(to, search.start);
  // At the start itself s is 0, where the reciprocal root has no finite value, so the distance is
  // set to 0 directly.
  const float distance = s > 0.0f ? s * space_refined_rsqrt(s) : 0.0f;
  if (distance > search.range) return;
  const PathCell& cell = search.cell(col, row);
  // A cell with cost 0 takes any step. Otherwise, with h = 1 and a cell cost of 5, a new cost of 4
  // is queued and 4.5 is dropped. Asking for a full step of gain keeps slightly different routes
  // from filling the queue.
  if (cell.cost != 0.0f &&
      static_cast<double>(search.h) + (static_cast<double>(cost_so_far) + static_cast<double>(step_length)) >
          static_cast<double>(cell.cost))
    return;
  search.queue.push_back({from, to, direction, cost_so_far + step_length, col, row});
  ++search.pushed;
}

// |v| with v ≥ 0 as a float in 0..limit, or limit + 1 for anything larger (and NaN).
std::int32_t clamped_whole(float v, std::int32_t limit) {
  // Written as a negated comparison so that NaN also takes this branch, and so that no value too
  // large for the integer type reaches the cast.
  if (!(v <= static_cast<float>(limit))) return limit + 1;
  return static_cast<std::int32_t>(v);
}

}  // namespace

std::vector<std::int32_t> find_space_objects_in_reach(const std::vector<SpaceObject>& objects, const SpaceVec& centre,
                                                      std::int32_t excluded, std::uint8_t mask, float extra) {
  std::vector<std::int32_t> out;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const SpaceObject& o = objects[k];
    // An excluded index that matches no slot, such as -1, leaves nobody out.
    if (o.active == 0 || static_cast<std::int32_t>(k) == excluded || (o.mask & mask) == 0) continue;
    const float reach = o.radius + extra;
    // Strict, so an object exactly at the reach is not listed. Results come in ascending index
    // order.
    if (reach * reach > space_distance_squared(o.position, centre)) out.push_back(static_cast<std::int32_t>(k));
  }
  return out;
}

SpaceStatus space_move_blocked(const std::vector<SpaceObject>& objects, const SpaceVec& start, const SpaceVec& end,
                               std::int32_t priority, std::int32_t excluded, float radius, std::uint8_t mask,
                               bool corridor, std::size_t* visited) {
  if (visited != nullptr) *visited = 0;
  // The path search queues its start as a move from the start to itself. It returns here, so a
  // mover that already overlaps something can still begin a search.
  if (start == end) return kSpaceOk;
  const float ax = end[0] - start[0], ay = end[1] - start[1], az = end[2] - start[2];
  // The move is judged in two projections, x, y with angle alpha and x, z with angle beta. Angles
  // are taken in double and rounded to f32 before the quarter turn is added.
  const auto alpha = static_cast<float>(std::atan2(static_cast<double>(ay), static_cast<double>(ax)));
  const auto beta = static_cast<float>(std::atan2(static_cast<double>(az), static_cast<double>(ax)));
  constexpr double kPi = std::numbers::pi;
  const double phi1 = static_cast<double>(alpha) + kPi / 2;
  const double phi2 = static_cast<double>(beta) + kPi / 2;
  const auto f = [](double v) { return static_cast<float>(v); };
  // Edges a and c are the two sides of the mover's track in x, y, one radius to either side; b and
  // d are the same in x, z. For a move along +x with radius 1, a is shifted by about +1 in y and c
  // by about -1.
  const Edge edge_a = make_edge(start[0], start[1], end[0], end[1], radius * f(std::cos(phi1)), radius * f(std::sin(phi1)));
  const Edge edge_c = make_edge(start[0], start[1], end[0], end[1], radius * f(std::cos(phi1 + kPi)),
                                radius * f(std::sin(phi1 + kPi)));
  const Edge edge_b = make_edge(start[0], start[2], end[0], end[2], radius * f(std::cos(phi2)), radius * f(std::sin(phi2)));
  const Edge edge_d = make_edge(start[0], start[2], end[0], end[2], radius * f(std::cos(phi2 + kPi)),
                                radius * f(std::sin(phi2 + kPi)));
  // The squared width of the track, two radii. A point nearer than this to both sides counts as
  // lying across the track.
  const float wide = (2.0f * radius) * (2.0f * radius);
  // The edges' last distances carry from one object to the next.
  constexpr float kFar = std::numeric_limits<float>::infinity();
  // Infinity keeps an edge that has measured nothing yet from counting as near.
  float dist_a = kFar, dist_b = kFar, dist_c = kFar, dist_d = kFar;
  std::size_t seen = 0;
  SpaceStatus result = kSpaceOk;
  for (std::size_t k = 0; k < objects.size(); ++k) {
    const SpaceObject& o = objects[k];
    if (static_cast<std::int32_t>(k) == excluded || o.active == 0 || (o.mask & mask) == 0) continue;
    // Counted before the tests, so the object that blocks is included and those after it are not.
    ++seen;
    const float reach = radius + o.radius;
    const float q = reach * reach;
    const float ds = space_distance_squared(start, o.position);
    const float dt = space_distance_squared(end, o.position);
    if (dt < q) {
      // Ending in an overlap blocks when the move creates it. If the two overlapped at the start
      // already, only a mover of strictly higher priority may stay in the overlap; equal
      // priorities block.
      if (ds >= q || priority <= o.priority) {
        result = kSpaceBlocked;
        break;
      }
      continue;
    }
    // The end is clear of this object. The track matters only if the caller asked for it and the
    // start was clear too, so a mover can always back out of an overlap. The negated comparisons
    // also skip objects whose distances are NaN.
    if (!(dt >= q) || !corridor || !(ds >= q)) continue;
    const float r2 = o.radius * o.radius;
    const float px = o.position[0], py = o.position[1], pz = o.position[2];
    const bool a = edge_hits(edge_a, px, py, r2, dist_a);
    const bool b = edge_hits(edge_b, px, pz, r2, dist_b);
    // A hit needs both projections: an object in line in x, y alone may pass well above or below
    // the mover.
    if (a && b) {
      result = kSpaceBlocked;
      break;
    }
    // The second side is measured only when the first one missed, since one hit per plane is
    // enough.
    const bool c = !a && edge_hits(edge_c, px, py, r2, dist_c);
    const bool d = !b && edge_hits(edge_d, px, pz, r2, dist_d);
    if ((a || c) && (b || d)) {
      result = kSpaceBlocked;
      break;
    }
    // Catches a small object between the sides that touches neither. Moving from (0,0,0) to
    // (4,0,0) with radius 1 past an object of radius 0.5 at (2,0,0), each side measures about 1,
    // which is not below 0.25 but is below `wide` = 4, so the move is blocked.
    const bool across_xy = a || c || (dist_a < wide && dist_c < wide);
    bool across_xz = b || d;
    if (!across_xz) {
      if (dist_b >= wide) continue;
      across_xz = dist_d < wide;
    }
    if (across_xy && across_xz) {
      result = kSpaceBlocked;
      break;
    }
  }
  if (visited != nullptr) *visited = seen;
  return result;
}

SpacePath space_find_path_points(const std::vector<SpaceObject>& objects, const SpacePathRequest& request) {
  SpacePath path;
  // Drops the points but keeps work_bytes, so the caller still charges for a search that failed.
  const auto fail = [&path](SpaceStatus status) {
    path.status = status;
    path.points.clear();
    return std::move(path);
  };
  if (!space_object_live(objects, request.mover)) return fail(kSpaceBadObject);
  if (!space_object_live(objects, request.target)) return fail(kSpaceBadSecond);
  const SpaceObject& mover = objects[static_cast<std::size_t>(request.mover)];
  const SpaceObject& target = objects[static_cast<std::size_t>(request.target)];

  // A step of 0 means 1, which also keeps the reciprocal finite. q is 1 / h after one Newton step.
  const float h = request.step == 0.0f ? 1.0f : request.step;
  const float r = 1.0f / h;
  const float q = 2.0f * r - (r * r) * h;
  // Half the grid's size in whole steps, at least 1. Range 10 with step 2 gives a = 5, so 21 cells
  // a side with the start at (10, 10). A range that is NaN or needs too large a grid comes back
  // above the maximum and fails before any cells are allocated.
  const std::int32_t a = std::max(1, clamped_whole(std::fabs(std::ceil(request.range * q)), kSpacePathMaxHalfSize));
  if (a > kSpacePathMaxHalfSize) return fail(kSpaceNoPath);
  const std::int32_t last = 4 * a;

  // The target's cell; one off the grid ends the search before it starts.
  const auto target_cell = [&](float from, float to) -> std::int32_t {
    // Offset in half-steps, rounded to a whole number: with step 2, a target 3 units to the right
    // lies 3 columns right of the centre. The comparison also rejects NaN before the cast.
    const float n = std::nearbyint(2.0f * (to - from) * q);
    if (!(n >= static_cast<float>(-2 * a) && n <= static_cast<float>(2 * a))) return -1;
    return 2 * a + static_cast<std::int32_t>(n);
  };
  const std::int32_t tx = target_cell(mover.position[0], target.position[0]);
  const std::int32_t ty = target_cell(mover.position[1], target.position[1]);
  if (tx < 0 || ty < 0) return fail(kSpaceNoPath);

  // Goal cells: the contact distance in half-steps around the target, straight and diagonal, then one
  // further. A distance past the grid's width only names cells off it.
  const std::int32_t c = clamped_whole(std::fabs(std::ceil(q * (mover.radius + target.radius) * 2.0f)), 2 * last);
  // Brings the diagonal goals to about the same distance as the straight ones. Radii 1 and 1 with
  // step 1 give c = 4 and trunc(4.7 × 0.7071067) = 3, so the rings hold (±4, 0) and (±3, ±3), then
  // (±5, 0) and (±4, ±4), with the matching vertical cells.
  const std::int32_t diagonal = c < 4 ? c : static_cast<std::int32_t>(std::trunc((c + 0.7) * 0.7071067));
  std::array<std::array<std::int32_t, 2>, 16> goals{};
  for (std::int32_t round = 0; round < 2; ++round) {
    const std::int32_t s = c + round, g = diagonal + round;
    const std::array<std::array<std::int32_t, 2>, 8> ring = {{
        {tx + s, ty}, {tx + g, ty + g}, {tx, ty + s}, {tx - g, ty + g},
        {tx - s, ty}, {tx - g, ty - g}, {tx, ty - s}, {tx + g, ty - g},
    }};
    std::ranges::copy(ring, goals.begin() + 8 * round);
  }
  const auto is_goal = [&goals](std::int32_t col, std::int32_t row) {
    return std::ranges::any_of(goals, [&](const auto& g) { return g[0] == col && g[1] == row; });
  };

  // Stride through kSteps: mode 0 uses the 4 axis directions, mode 1 adds the diagonals for 8, and
  // any other mode uses all 16.
  const std::int32_t every = request.mode == 0 ? 4 : request.mode == 1 ? 2 : 1;
  const float half = h * 0.5f;
  std::array<SpaceVec, 16> step{};
  for (std::size_t j = 0; j < kSteps.size(); ++j) {
    // Steps have no z part, so the whole path stays at the mover's height. A table entry of (2, 1)
    // with h = 1 becomes the step (1, 0.5), about 1.118 long.
    const float sx = static_cast<float>(kSteps[j].col) * half, sy = static_cast<float>(kSteps[j].row) * half;
    const float s = (sy * sy + 0.0f * 0.0f) + sx * sx;
    step[j] = {sx, sy, 0.0f, s * space_refined_rsqrt(s)};
  }

  PathSearch search;
  search.side = last + 1;
  search.cells.resize(static_cast<std::size_t>(search.side) * static_cast<std::size_t>(search.side));
  search.start = {mover.position[0], mover.position[1], mover.position[2], 0.0f};
  search.range = request.range;
  search.h = h;
  path.work_bytes = search.cells.size() * sizeof(PathCell);
  // The start goes in through the same checks as other steps, with direction -1 to mark where the
  // walk back ends. A negative range rejects even this step, which leaves the queue empty and the
  // result kSpaceNoPath.
  push_space_path_step(search, search.start, search.start, 2 * a, 2 * a, -1, 0.0f, 0.0f);

  bool found = false;
  std::int32_t goal_col = 0, goal_row = 0;
  while (search.read < search.queue.size()) {
    const PathEntry entry = search.take();
    path.work_bytes += sizeof(PathEntry);
    // An entry is dropped when its move is blocked or when it does not improve its cell; the move test
    // changes nothing, so the cheap test goes first and spares the swept test of most late entries.
    PathCell& cell = search.cell(entry.col, entry.row);
    // Repeats the test made when the entry was queued, because another entry may have improved the
    // cell while this one waited.
    if (!(cell.cost == 0.0f ||
          static_cast<double>(entry.cost) + static_cast<double>(h) <= static_cast<double>(cell.cost)))
      continue;
    std::size_t visited = 0;
    const SpaceStatus blocked = space_move_blocked(objects, entry.from, entry.to, mover.priority, request.mover,
                                                   mover.radius, request.mask, request.corridor, &visited);
    path.work_bytes += visited * kObjectScanBytes;
    if (blocked != kSpaceOk) continue;
    // Written only after the move proved free, so a blocked step leaves the cell open to an entry
    // from another side.
    cell = {entry.to, entry.direction, entry.cost};
    // The first goal cell entered in queue order ends the search, even if a cheaper route to a
    // goal is still waiting.
    if (is_goal(entry.col, entry.row)) {
      found = true;
      goal_col = entry.col;
      goal_row = entry.row;
      break;
    }
    const SpaceVec at = cell.position;
    const auto expand = [&](std::int32_t j) {
      const SpaceVec to = {at[0] + step[j][0], at[1] + step[j][1], at[2] + step[j][2], step[j][3]};
      push_space_path_step(search, at, to, entry.col + kSteps[j].col, entry.row + kSteps[j].row, j, entry.cost,
                           step[j][3]);
    };
    if (entry.direction == -1) {
      for (std::int32_t j = 0; j < 16; j += every) expand(j);
    } else {
      // From a moving state only turns of up to a right angle are tried: 3 directions in mode 0, 5
      // in mode 1, otherwise 9. The mask wraps around the table, so direction 0 with m = -4 gives
      // 12, the step (0, -2).
      for (std::int32_t m = -4; m <= 4; m += every) expand((entry.direction + m) & 15);
    }
  }
  path.work_bytes += search.pushed * sizeof(PathEntry);
  if (!found) return fail(kSpaceNoPath);

  // Walk back from the goal along the directions that reached each cell.
  const std::size_t limit = search.cells.size();
  std::int32_t col = goal_col, row = goal_row;
  for (;;) {
    const PathCell& cell = search.cell(col, row);
    // The start itself is not listed, so a mover already standing on a goal cell gets a path with
    // no points.
    if (cell.direction == -1) break;
    // A path has no more steps than the grid has cells, so a longer chain is given up; this bounds
    // the loop.
    if (path.points.size() == limit) return fail(kSpaceNoPath);
    path.points.push_back(cell.position);
    const StepDirection back = kSteps[static_cast<std::size_t>(cell.direction) & 15];
    col -= back.col;
    row -= back.row;
    if (!search.inside(col, row)) return fail(kSpaceNoPath);
  }
  std::ranges::reverse(path.points);
  return path;
}

LogicValue space_query_ops(VmThread& thread, ObjectSpace& space, std::uint16_t id, LogicArgs args) {
  const std::vector<SpaceObject>& objects = space.objects;
  const auto unexpected = [](const VmError& e) -> LogicValue { return std::unexpected(e); };
  // Charges for the full object array, even when a test stops early.
  const auto scanned = [&] { note_vm_work(thread, objects.size() * kObjectScanBytes); };
  switch (id) {
    case 112: {  // space_test_move
      const std::int32_t index = argument_int(args, 1);
      if (!space_object_live(objects, index)) return status(kSpaceBadObject);
      const SpaceObject& o = objects[static_cast<std::size_t>(index)];
      scanned();
      return status(space_move_blocked(objects, o.position, point_of(args, 2), o.priority, index, o.radius,
                                       space_mask_byte(argument_int(args, 5)), argument_int(args, 6) != 0));
    }
    case 114: {  // space_find_path
      SpacePathRequest request;
      request.mover = argument_int(args, 3);
      request.target = argument_int(args, 4);
      request.range = space_arg(args, 5);
      request.step = space_arg(args, 6);
      request.mask = space_mask_byte(argument_int(args, 7));
      request.corridor = argument_int(args, 8) != 0;
      request.mode = argument_int(args, 9);
      const SpacePath found = space_find_path_points(objects, request);
      // Charged before the status is looked at, so failed searches count as well.
      note_vm_work(thread, found.work_bytes);
      if (found.status != kSpaceOk) return status(found.status);
      const SpacePath* const path = &found;
      std::vector<std::int32_t> words;
      words.reserve(4 * path->points.size());
      // Four words a point: x, y, z and the length of the step that led there.
      for (const SpaceVec& p : path->points)
        for (const float v : p) words.push_back(space_to_fixed(v));
      if (auto written = logic_write_vm_i32s(thread, logic_address(args, 0), words); !written)
        return unexpected(written.error());
      // The count follows the points, so a failed write of the points leaves the count unwritten.
      return space_written(
          logic_write_vm_i32(thread, logic_address(args, 1), static_cast<std::int32_t>(path->points.size())));
    }
    case 116:    // space_list_touching
    case 117: {  // space_list_near_point
      std::vector<std::int32_t> found;
      if (id == 116) {
        const std::int32_t index = argument_int(args, 3);
        if (!space_object_live(objects, index)) return status(kSpaceBadObject);
        const SpaceObject& o = objects[static_cast<std::size_t>(index)];
        // Looks around the place the object reaches after one addition of its velocity, not its
        // present position.
        const SpaceVec centre = {o.position[0] + o.velocity[0], o.position[1] + o.velocity[1],
                                 o.position[2] + o.velocity[2], o.position[3] + o.velocity[3]};
        found = find_space_objects_in_reach(objects, centre, index, space_mask_byte(argument_int(args, 4)), o.reach);
      } else {
        found = find_space_objects_in_reach(objects, point_of(args, 3), argument_int(args, 7),
                                            space_mask_byte(argument_int(args, 8)), space_arg(args, 6));
      }
      scanned();
      return space_written(logic_write_vm_list(thread, logic_address(args, 0), logic_address(args, 1), found));
    }
    case 120: {  // space_list_by_distance
      const std::int32_t index = argument_int(args, 3);
      if (!space_object_live(objects, index)) return status(kSpaceBadObject);
      const SpaceVec& from = objects[static_cast<std::size_t>(index)].position;
      const std::uint8_t mask = space_mask_byte(argument_int(args, 4));
      struct Entry {
        SpaceRecord record;
        float distance;
      };
      std::vector<Entry> entries;
      for (std::size_t k = 0; k < objects.size(); ++k) {
        const SpaceObject& o = objects[k];
        if (static_cast<std::int32_t>(k) == index || o.active == 0 || (o.mask & mask) == 0) continue;
        const Toward t = toward(from, o.position);
        entries.push_back({{static_cast<std::int32_t>(k), t.words}, t.distance});
      }
      // Each goes after every entry not farther: equal distances keep index order.
      std::ranges::stable_sort(entries, [](const Entry& x, const Entry& y) { return x.distance < y.distance; });
      scanned();
      const std::uint32_t address = logic_address(args, 0);
      // Records lie 32 bytes apart, index at +0 and words at +16, so the third starts at address +
      // 64. Address 0 skips the records, but the count is still handed on.
      for (std::size_t j = 0; j < entries.size() && address != 0; ++j)
        if (auto written = logic_write_space_record(thread, address + 32 * static_cast<std::uint32_t>(j), entries[j].record);
            !written)
          return unexpected(written.error());
      return space_written(logic_write_vm_i32(thread, logic_address(args, 1), static_cast<std::int32_t>(entries.size())));
    }
    case 121:    // space_vector_to_object
    case 122: {  // space_vector_to_point
      const std::int32_t index = argument_int(args, 2);
      if (!space_object_live(objects, index)) return status(kSpaceBadObject);
      SpaceVec to{};
      // Stays -1 in the record when the destination is a point rather than an object.
      std::int32_t other = -1;
      if (id == 121) {
        other = argument_int(args, 3);
        if (!space_object_live(objects, other)) return status(kSpaceBadSecond);
        to = objects[static_cast<std::size_t>(other)].position;
      } else {
        to = point_of(args, 3);
      }
      // Asking for the vector from an object to itself is accepted and gives four zero words.
      const Toward t = toward(objects[static_cast<std::size_t>(index)].position, to);
      return space_written(logic_write_space_record(thread, logic_address(args, 0), {other, t.words}));
    }
    default: return status(kSpaceNoSpace);
  }
}

}  // namespace quillmere::vm
