#pragma once
// The read-only operations of the linked object space: contact lists, direction-and-distance records,
// the swept test of whether an object can move to a point without running into others, and the path
// search that walks an object toward another on a grid of steps around it (0xD0 ids 112, 114, 116,
// 117, 120, 121, 122). None changes the space. Engine thread only.

#include <cstdint>
#include <expected>
#include <vector>

#include "quillmere-vm/src/logic/space.hpp"

namespace quillmere::vm {

// The largest path-search grid half-size a: the grid has (4a + 1)² cells of 24 bytes, about 25 MiB
// at 256. A larger one fails with kSpaceNoPath before anything is allocated.
inline constexpr std::int32_t kSpacePathMaxHalfSize = 256;

// A mask argument as the byte compared with the objects' masks: its low byte, 0 standing for 0xFF.
[[nodiscard]] inline std::uint8_t space_mask_byte(std::int32_t argument) noexcept {
  const auto low = static_cast<std::uint8_t>(argument & 0xFF);
  return low == 0 ? 0xFF : low;
}

// The active objects other than `excluded` that share a bit with the mask and whose radius plus
// `extra` reaches past their distance to the centre, in index order.
[[nodiscard]] std::vector<std::int32_t> find_space_objects_in_reach(const std::vector<SpaceObject>& objects,
                                                                    const SpaceVec& centre, std::int32_t excluded,
                                                                    std::uint8_t mask, float extra);

// Whether a body of radius `radius` and priority `priority` moving from `start` to `end` runs into one
// of the objects (other than `excluded`, sharing a mask bit): kSpaceBlocked or kSpaceOk. An end inside
// an object blocks unless the start already overlaps it and the mover's priority is the higher; with
// `corridor` set the swept sides of the move are tested as well. `visited`, when given, receives the
// number of objects looked at.
[[nodiscard]] SpaceStatus space_move_blocked(const std::vector<SpaceObject>& objects, const SpaceVec& start,
                                             const SpaceVec& end, std::int32_t priority, std::int32_t excluded,
                                             float radius, std::uint8_t mask, bool corridor,
                                             std::size_t* visited = nullptr);

struct SpacePathRequest {
  std::int32_t mover = 0;
  std::int32_t target = 0;
  float range = 0;        // how far from its start the mover may go
  float step = 0;         // step length h; 0 stands for 1
  std::uint8_t mask = 0xFF;
  bool corridor = false;
  std::int32_t mode = 2;  // 0: 4 directions, 1: 8, anything else 16
};
struct SpacePath {
  SpaceStatus status = kSpaceOk;  // kSpaceBadObject (mover), kSpaceBadSecond (target) or kSpaceNoPath
  std::vector<SpaceVec> points;   // x, y, z and the length of the step that reached it; start excluded
  std::uint64_t work_bytes = 0;   // what the search touched (cells, queue entries, objects tested)
};
// The path search. No path is a target outside the grid, a grid larger than kSpacePathMaxHalfSize
// (both found before anything is allocated), a search that runs out of steps, or a walk back that does
// not end.
[[nodiscard]] SpacePath space_find_path_points(const std::vector<SpaceObject>& objects, const SpacePathRequest& request);

// Ids 112 to 122 on a space found by the caller.
[[nodiscard]] LogicValue space_query_ops(VmThread& thread, ObjectSpace& space, std::uint16_t id, LogicArgs args);

}  // namespace quillmere::vm
