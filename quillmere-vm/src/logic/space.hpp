#pragma once
// The linked object space: numbered spaces of objects with positions, directions, speeds, radii, a
// reach, group masks and priorities, chained to one another in two link directions; the argument and
// result conventions of the family (16.16 in, the input snap, the 16.16 out with its fraction snap),
// the editing and read-back operations, and the family's entry behind 0xD0 ids 64 to 122. The queries,
// move tests and path search are in space_queries.hpp. Engine thread only; the state is the thread's own.
//
// Floating point is part of what scripts see (the 16.16 words they read back): single precision where
// the records are f32, double where a step says so, and no fused multiply-add (the files are built
// with -ffp-contract=off).

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "quillmere-vm/src/logic/grid.hpp"

namespace quillmere::vm {

// --- Status codes of the family ---
using SpaceStatus = std::uint32_t;
inline constexpr SpaceStatus kSpaceOk = 0;
inline constexpr SpaceStatus kSpaceNoSpace = 0xA0000000;
inline constexpr SpaceStatus kSpaceBadObject = 0xA0000001;   // index out of range, inactive, or above 4095
inline constexpr SpaceStatus kSpaceBadSecond = 0xA0000002;   // bad target, zero direction, radius below 1
inline constexpr SpaceStatus kSpaceBadMask = 0xA0000003;     // mask with a zero low byte
inline constexpr SpaceStatus kSpaceBlocked = 0xA0000004;
inline constexpr SpaceStatus kSpaceBadDirection = 0xA0000005;  // link direction not 0 or 1
inline constexpr SpaceStatus kSpaceNoPath = 0xA0000006;

inline constexpr std::size_t kSpaceInitialObjects = 64;
inline constexpr std::uint32_t kSpaceMaxIndex = 4095;
inline constexpr std::size_t kSpaceInitialLinks = 64;

using SpaceVec = std::array<float, 4>;  // x, y, z, w

struct SpaceObject {
  std::array<std::vector<std::int32_t>, 2> links;  // per direction: who links here; -1 a reusable hole
  std::array<std::int32_t, 2> target{};            // per direction: -1 none (0 in a cleared slot)
  SpaceVec position{};                             // w kept 0
  SpaceVec direction{};                            // unit vector, w 0
  SpaceVec velocity{};                             // speed × direction
  float radius = 0;                                // at least 1 for an active object
  float speed = 0;
  float reach = 0;                                 // extra radius of its contact look-ups
  std::int32_t mask = 0;                           // group bits, low byte used
  std::int32_t priority = 0;                       // the lower yields when two overlap
  std::uint8_t active = 0;
};

struct ObjectSpace {
  std::int32_t id = 0;
  std::vector<SpaceObject> objects;  // only grows, doubling from 64
};

// The last space with the id, or null.
[[nodiscard]] ObjectSpace* find_object_space(std::vector<ObjectSpace>& spaces, std::int32_t id) noexcept;

// --- Conversions ---

// A 16.16 argument as a real value (computed in double, kept as f32).
[[nodiscard]] float space_from_fixed(std::int32_t v) noexcept;
// The input snap of positions and directions: a fraction within 1/1024 of a whole number goes to it.
[[nodiscard]] float space_snap(float v) noexcept;
// A real value as 16.16 for scripts: rounded to even in single precision, 0x80000000 outside the i32
// range or for NaN, then a fraction within 0x40 of a whole number goes to it.
[[nodiscard]] std::int32_t space_to_fixed(float v) noexcept;

// 1 / sqrt(s) in double rounded to f32, refined once by Newton's step in single precision.
[[nodiscard]] float space_refined_rsqrt(float s) noexcept;
// (dy² + dz²) + dx² of a − b in single precision.
[[nodiscard]] float space_distance_squared(const SpaceVec& a, const SpaceVec& b) noexcept;

// --- Object primitives ---

[[nodiscard]] inline bool space_object_live(const std::vector<SpaceObject>& objects, std::int32_t index) noexcept {
  return index >= 0 && static_cast<std::size_t>(index) < objects.size() && objects[static_cast<std::size_t>(index)].active != 0;
}

// Links object i to t in direction d (t = -1 unlinks): kSpaceBadObject, kSpaceBadDirection, or
// kSpaceBadSecond for t = i or an out-of-range or inactive t.
[[nodiscard]] SpaceStatus link_space_object(std::vector<SpaceObject>& objects, std::int32_t index, std::int32_t direction,
                                            std::int32_t target);
// Unlinks i and everything linked to it in both directions, then clears the slot.
[[nodiscard]] SpaceStatus remove_space_object(std::vector<SpaceObject>& objects, std::int32_t index);
// Snaps and normalises (x, y, z) into the direction and sets the velocity to speed × direction;
// kSpaceBadSecond for a zero vector.
[[nodiscard]] SpaceStatus set_space_object_direction(std::vector<SpaceObject>& objects, std::int32_t index, float x,
                                                     float y, float z);

// --- VM memory ---

// Argument i (a1 is 0) as a 16.16 value.
[[nodiscard]] float space_arg(LogicArgs args, std::size_t i);

// A record of an index and four 16.16 words: the index at the address, the words at address + 16
// (bytes 4 to 15 left as they are); address 0 writes nothing.
struct SpaceRecord {
  std::int32_t index = 0;
  std::array<std::int32_t, 4> words{};
};
[[nodiscard]] std::expected<void, VmError> logic_write_space_record(VmThread& thread, std::uint32_t address,
                                                                    const SpaceRecord& record);

// 0 after a write that succeeded, else its error.
[[nodiscard]] inline LogicValue space_written(const std::expected<void, VmError>& written) {
  if (!written) return std::unexpected(written.error());
  return 0;
}

// --- The family's entry (ids 64 to 122) ---

// Runs object-space operation `id` on the arguments in call order: the value to push, or the VM error
// of a failed memory write.
[[nodiscard]] LogicValue logic_space_ops(VmThread& thread, std::uint16_t id, LogicArgs args);

}  // namespace quillmere::vm
