/*
 * Manages object spaces for scripts: numbered collections of objects with position, direction,
 * velocity and links to one another in two directions. logic_space_ops creates or deletes a space
 * itself, and for other ids finds the space first, then changes or reads its objects or passes the
 * call on to space_query_ops. Links are held on both sides, as the target of one object and an
 * entry in the list of the other, so they are changed through link_space_object and
 * remove_space_object, which update both. Numbers arrive and leave as 16.16 fixed point and are
 * pulled to whole values when very close to one.
 */
#include "quillmere-vm/src/logic/space.hpp"

#include <algorithm>
#include <cmath>

#include "quillmere-vm/src/interpreter/support_routines.hpp"
#include "quillmere-vm/src/logic/logic_dispatch.hpp"
#include "quillmere-vm/src/logic/space_queries.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {
namespace {

// The fourth component is left out; scripts see x, y and z.
std::expected<void, VmError> write_three(VmThread& thread, std::uint32_t address, const SpaceVec& v) {
  const std::array<std::int32_t, 3> words = {space_to_fixed(v[0]), space_to_fixed(v[1]), space_to_fixed(v[2])};
  return logic_write_vm_i32s(thread, address, words);
}

// The snapped position of arguments first..first + 2, w = 0.
SpaceVec snapped_point(LogicArgs args, std::size_t first) {
  return {space_snap(space_arg(args, first)), space_snap(space_arg(args, first + 1)),
          space_snap(space_arg(args, first + 2)), 0.0f};
}

// Frees i's place in its target's list of direction d and clears the target. The caller checked i.
void unlink(std::vector<SpaceObject>& objects, std::size_t i, std::size_t d) {
  SpaceObject& object = objects[i];
  const std::int32_t t = object.target[d];
  if (t >= 0 && static_cast<std::size_t>(t) < objects.size()) {
    std::vector<std::int32_t>& list = objects[static_cast<std::size_t>(t)].links[d];
    const auto at = std::ranges::find(list, static_cast<std::int32_t>(i));
    if (at != list.end()) *at = -1;
  }
  object.target[d] = -1;
}

LogicValue status(SpaceStatus s) { return logic_status_value(s); }

// --- Operations (arguments in call order; a1 is args[0]) ---

LogicValue space_create(VmThread& thread, LogicArgs args) {
  LogicState& logic = thread.logic;
  // Counting in unsigned arithmetic avoids signed overflow: after 2147483647 the next id is
  // -2147483648.
  logic.last_space_id = static_cast<std::int32_t>(static_cast<std::uint32_t>(logic.last_space_id) + 1);
  logic.spaces.push_back({logic.last_space_id, std::vector<SpaceObject>(kSpaceInitialObjects)});
  return space_written(logic_write_vm_i32(thread, logic_address(args, 0), logic.last_space_id));
}

LogicValue space_delete(VmThread& thread, LogicArgs args) {
  std::vector<ObjectSpace>& spaces = thread.logic.spaces;
  const std::int32_t id = argument_int(args, 0);
  // Searches from the end like find_object_space, so both settle on the same space if an id occurs
  // twice. The return right after the erase keeps the loop from using a shifted index.
  for (std::size_t i = spaces.size(); i-- > 0;) {
    if (spaces[i].id != id) continue;
    // Removing its objects one by one first would only change records that go with it.
    spaces.erase(spaces.begin() + static_cast<std::ptrdiff_t>(i));
    return 0;
  }
  return status(kSpaceNoSpace);
}

LogicValue space_set_object(ObjectSpace& space, LogicArgs args) {
  // Read unsigned, so a negative index turns into a very large one and fails the range test.
  const auto index = static_cast<std::uint32_t>(argument_int(args, 1));
  if (index > kSpaceMaxIndex) return status(kSpaceBadObject);
  std::vector<SpaceObject>& objects = space.objects;
  // The size doubles until it exceeds the index: from n objects, index 2n leads to 4n, because 2n
  // is not yet above it. Growth comes before the radius and mask checks, so a call they reject may
  // still have enlarged the list.
  std::size_t size = std::max(objects.size(), kSpaceInitialObjects);
  while (size <= index) size *= 2;
  if (size > objects.size()) objects.resize(size);
  const float radius = space_arg(args, 8);
  // The smallest accepted argument is 65536, which is 1.0 in 16.16.
  if (!(radius >= 1.0f)) return status(kSpaceBadSecond);
  const std::int32_t mask = argument_int(args, 11);
  // At least one of the low eight bits must be set; higher bits alone do not count.
  if ((mask & 0xFF) == 0) return status(kSpaceBadMask);
  // Taken after the resize, which may move the objects and would leave an earlier reference
  // dangling.
  SpaceObject& object = objects[index];
  object = SpaceObject{};
  object.target = {-1, -1};
  object.position = snapped_point(args, 2);
  object.radius = radius;
  object.speed = space_arg(args, 9);
  object.reach = space_arg(args, 10);
  object.mask = mask;
  object.priority = argument_int(args, 12);
  // Has to precede the direction call, which refuses an object that is not live and derives the
  // velocity from the speed set above. Its status is dropped: with a zero direction the call still
  // succeeds, and the object keeps the direction and velocity of a fresh record.
  object.active = 1;
  (void)set_space_object_direction(objects, static_cast<std::int32_t>(index), space_arg(args, 5), space_arg(args, 6),
                                   space_arg(args, 7));
  return 0;
}

// Changes the position alone; direction, velocity and links stay.
LogicValue space_set_position(ObjectSpace& space, LogicArgs args) {
  const std::int32_t index = argument_int(args, 1);
  if (!space_object_live(space.objects, index)) return status(kSpaceBadObject);
  space.objects[static_cast<std::size_t>(index)].position = snapped_point(args, 2);
  return 0;
}

// 101 and 103: three 16.16 words of the position or the direction.
LogicValue space_read_vector(VmThread& thread, ObjectSpace& space, LogicArgs args, bool direction) {
  const std::int32_t index = argument_int(args, 2);
  if (!space_object_live(space.objects, index)) return status(kSpaceBadObject);
  const SpaceObject& object = space.objects[static_cast<std::size_t>(index)];
  return space_written(write_three(thread, logic_address(args, 0), direction ? object.direction : object.position));
}

// The object of argument `index_arg` and the link direction of the argument after it, for 105 and 106.
struct LinkSide {
  const SpaceObject* object = nullptr;
  std::uint32_t direction = 0;
};
// The object index is checked before the direction, so with both wrong the script gets
// kSpaceBadObject. Reading the direction unsigned lets one comparison reject negative values as
// well. The returned pointer holds until the object list is resized.
std::expected<LinkSide, SpaceStatus> link_side(const ObjectSpace& space, LogicArgs args, std::size_t index_arg) {
  const std::int32_t index = argument_int(args, index_arg);
  if (!space_object_live(space.objects, index)) return std::unexpected(kSpaceBadObject);
  const auto direction = static_cast<std::uint32_t>(argument_int(args, index_arg + 1));
  if (direction > 1) return std::unexpected(kSpaceBadDirection);
  return LinkSide{&space.objects[static_cast<std::size_t>(index)], direction};
}

LogicValue space_read_link(VmThread& thread, ObjectSpace& space, LogicArgs args) {
  const auto side = link_side(space, args, 2);
  if (!side) return status(side.error());
  return space_written(logic_write_vm_i32(thread, logic_address(args, 0), side->object->target[side->direction]));
}

LogicValue space_list_linked(VmThread& thread, ObjectSpace& space, LogicArgs args) {
  const auto side = link_side(space, args, 3);
  if (!side) return status(side.error());
  // Holes left by unlink are skipped, so the script receives a dense list in the order of the
  // places.
  std::vector<std::int32_t> linked;
  for (const std::int32_t c : side->object->links[side->direction])
    if (c != -1) linked.push_back(c);
  return space_written(logic_write_vm_list(thread, logic_address(args, 0), logic_address(args, 1), linked));
}

// Which argument names the space, by operation: the reads and lists put their output addresses first.
std::size_t space_argument(std::uint16_t id) noexcept {
  // For 105 the arguments are output, space, object, direction; 106 has two outputs, which moves
  // the space to place 2. An id not listed here is looked up by its first argument.
  switch (id) {
    case 101: case 103: case 105: case 121: case 122: return 1;
    case 106: case 114: case 116: case 117: case 120: return 2;
    default: return 0;
  }
}

}  // namespace

// The newest space with the id wins. The pointer is good until a space is added or deleted.
ObjectSpace* find_object_space(std::vector<ObjectSpace>& spaces, std::int32_t id) noexcept {
  for (std::size_t i = spaces.size(); i-- > 0;)
    if (spaces[i].id == id) return &spaces[i];
  return nullptr;
}

// 98304 gives 1.5. A double holds every 32-bit integer exactly, so the narrowing to float is the
// one step that can round.
float space_from_fixed(std::int32_t v) noexcept { return static_cast<float>(static_cast<double>(v) / 65536.0); }

float space_arg(LogicArgs args, std::size_t i) { return space_from_fixed(argument_int(args, i)); }

// Pulls a value within 1/1024 of a whole number onto it, both limits included: 2.9995 becomes 3,
// 2.0005 becomes 2 and 2.5 stays. As floor rounds downwards, -1.0005 has the fraction 0.9995 and
// goes up to -1.
float space_snap(float v) noexcept {
  const double value = v;
  const double whole = std::floor(value);
  const double fraction = value - whole;
  if (fraction >= 0.9990234375) return static_cast<float>(std::ceil(value));
  if (fraction > 0.0009765625) return v;
  return static_cast<float>(whole);
}

std::int32_t space_to_fixed(float v) noexcept {
  const float scaled = std::nearbyint(v * 65536.0f);
  // Written as a negation so that NaN fails it too; NaN and values out of range all yield the
  // lowest integer.
  if (!(scaled >= -2147483648.0f && scaled < 2147483648.0f)) return static_cast<std::int32_t>(0x80000000u);
  auto n = static_cast<std::uint32_t>(static_cast<std::int32_t>(scaled));
  // Snaps again in the fixed-point result, up to 63 steps of 1/65536 on either side of a whole
  // number. For 1.9995 the scaled value is 0x1FFDF; its fraction 0xFFDF is at least 0xFFC1, so the
  // result is 0x20000, exactly 2.
  const std::uint32_t fraction = n & 0xFFFFu;
  if (fraction >= 0xFFC1u) n = (n & 0xFFFF0000u) + 0x10000u;
  else if (fraction < 0x40u) n &= 0xFFFF0000u;
  return static_cast<std::int32_t>(n);
}

// Takes the reciprocal square root and adds one Newton step, t * (1.5 - 0.5 * s * t * t). For s =
// 4, t is 0.5 and the result is -0.25 + 0.75 = 0.5. s must be above zero, since 0 would multiply
// by infinity. Regrouping the float operations can change the last bits.
float space_refined_rsqrt(float s) noexcept {
  const auto t = static_cast<float>(1.0 / std::sqrt(static_cast<double>(s)));
  return s * t * t * t * -0.5f + 1.5f * t;
}

float space_distance_squared(const SpaceVec& a, const SpaceVec& b) noexcept {
  const float dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  // Ignores the fourth component. The order of the additions is part of the result, as float sums
  // can differ in the last bit when regrouped.
  return (dy * dy + dz * dz) + dx * dx;
}

// Keeps the two sides in step: i's target in direction d is t, and t's list for d holds i. Each
// check that can fail comes before the first change, so a rejected call leaves the former link
// intact.
SpaceStatus link_space_object(std::vector<SpaceObject>& objects, std::int32_t index, std::int32_t direction,
                              std::int32_t target) {
  if (!space_object_live(objects, index)) return kSpaceBadObject;
  if (static_cast<std::uint32_t>(direction) > 1) return kSpaceBadDirection;
  const auto i = static_cast<std::size_t>(index);
  const auto d = static_cast<std::size_t>(direction);
  // Read unsigned, -1 is beyond the list and lands here, where it means removing the link. The
  // object itself and other indices out of range are errors.
  if (target == index || static_cast<std::uint32_t>(target) >= objects.size()) {
    if (target != -1) return kSpaceBadSecond;
    unlink(objects, i, d);
    return kSpaceOk;
  }
  if (objects[static_cast<std::size_t>(target)].active == 0) return kSpaceBadSecond;
  // Freeing the old link first lets a new link to the same target reuse its place: in a list 4, 7,
  // -1 object 7 leaves a hole at position 1 and returns to it, without a second entry.
  unlink(objects, i, d);
  std::vector<std::int32_t>& list = objects[static_cast<std::size_t>(target)].links[d];
  auto hole = std::ranges::find(list, -1);
  if (hole == list.end()) {
    const std::size_t old = list.size();
    // New places are filled with -1, and the first of them takes the link. A full list of 4 grows
    // to 8, with the entry at position 4 and holes at 5 to 7.
    list.resize(old == 0 ? kSpaceInitialLinks : 2 * old, -1);
    hole = list.begin() + static_cast<std::ptrdiff_t>(old);
  }
  *hole = index;
  objects[i].target[d] = target;
  return kSpaceOk;
}

// Cuts the links in both directions, first the object's own target, then those of the objects
// linked to it, so that no other record still names the index. The reset comes last because the
// unlinking still needs the object's lists.
SpaceStatus remove_space_object(std::vector<SpaceObject>& objects, std::int32_t index) {
  if (!space_object_live(objects, index)) return kSpaceBadObject;
  const auto i = static_cast<std::size_t>(index);
  for (std::size_t d = 0; d < 2; ++d) {
    unlink(objects, i, d);
    // A copy: unlinking an entry that names i again frees a hole in i's own list.
    const std::vector<std::int32_t> linked = objects[i].links[d];
    for (const std::int32_t c : linked)
      if (c != -1) (void)link_space_object(objects, c, static_cast<std::int32_t>(d), -1);
  }
  objects[i] = SpaceObject{};
  return kSpaceOk;
}

SpaceStatus set_space_object_direction(std::vector<SpaceObject>& objects, std::int32_t index, float x, float y, float z) {
  if (!space_object_live(objects, index)) return kSpaceBadObject;
  x = space_snap(x);
  y = space_snap(y);
  z = space_snap(z);
  const float s = (z * z + y * y) + x * x;
  // Tested after snapping: a vector such as (0.0005, 0, 0) has become zero by now and is refused,
  // leaving the old direction and velocity in place.
  if (!(s > 0.0f)) return kSpaceBadSecond;
  const float t = space_refined_rsqrt(s);
  SpaceObject& object = objects[static_cast<std::size_t>(index)];
  // Scales to about unit length: (3, 4, 0) has s = 25 and t near 0.2, giving roughly (0.6, 0.8,
  // 0). With speed 10 the velocity is then about (6, 8, 0). It is a stored product, so a new speed
  // needs it computed again.
  object.direction = {x * t, y * t, z * t, 0.0f};
  object.velocity = {object.speed * object.direction[0], object.speed * object.direction[1],
                     object.speed * object.direction[2], 0.0f};
  return kSpaceOk;
}

std::expected<void, VmError> logic_write_space_record(VmThread& thread, std::uint32_t address, const SpaceRecord& record) {
  // Address 0 counts as success with nothing written, which lets a caller leave the record out.
  if (address == 0) return {};
  if (auto written = logic_write_vm_i32(thread, address, record.index); !written) return written;
  // The words start 16 bytes in; bytes 4 to 15 after the index are not written.
  return logic_write_vm_i32s(thread, address + 16, record.words);
}

LogicValue logic_space_ops(VmThread& thread, std::uint16_t id, LogicArgs args) {
  // Creation has no space to look up yet and deletion does its own search, so both are handled
  // before the common lookup.
  if (id == 64) return space_create(thread, args);
  if (id == 65) return space_delete(thread, args);
  ObjectSpace* const space = find_object_space(thread.logic.spaces, argument_int(args, space_argument(id)));
  if (space == nullptr) return status(kSpaceNoSpace);
  std::vector<SpaceObject>& objects = space->objects;
  switch (id) {
    case 96: return space_set_object(*space, args);
    case 97: return status(remove_space_object(objects, argument_int(args, 1)));
    case 100: return space_set_position(*space, args);
    case 101: return space_read_vector(thread, *space, args, false);
    case 102:
      return status(set_space_object_direction(objects, argument_int(args, 1), space_arg(args, 2), space_arg(args, 3),
                                               space_arg(args, 4)));
    case 103: return space_read_vector(thread, *space, args, true);
    case 104:
      return status(link_space_object(objects, argument_int(args, 1), argument_int(args, 2), argument_int(args, 3)));
    case 105: return space_read_link(thread, *space, args);
    case 106: return space_list_linked(thread, *space, args);
    default: return space_query_ops(thread, *space, id, args);
  }
}

}  // namespace quillmere::vm
