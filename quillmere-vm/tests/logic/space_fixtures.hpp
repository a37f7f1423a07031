#pragma once
// What the object-space tests share: a thread with one space, and objects set through operation 96.

#include <array>
#include <cstdint>
#include <vector>

#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/logic/space.hpp"
#include "quillmere-vm/tests/logic/logic_fixtures.hpp"

namespace quillmere::vm::testing {

inline constexpr std::int32_t kOne = 0x10000;  // 1.0 in 16.16

struct SpaceScript {
  VmThread thread = construct_root_vm_thread();
  std::int32_t space = 0;

  SpaceScript() {
    EXPECT_EQ(logic_int(thread, 64, {0x1000}), 0);
    space = word_at(thread, 0x1000);
  }
  // space_set_object with 16.16 position, direction, radius, speed and reach; the pushed value.
  std::int32_t set(std::int32_t index, std::array<std::int32_t, 3> position, std::array<std::int32_t, 3> direction,
                   std::int32_t radius = kOne, std::int32_t speed = 0, std::int32_t reach = 0, std::int32_t mask = 1,
                   std::int32_t priority = 0) {
    return logic_int(thread, 96,
                     {space, index, position[0], position[1], position[2], direction[0], direction[1], direction[2],
                      radius, speed, reach, mask, priority});
  }
  std::vector<SpaceObject>& objects() { return find_object_space(thread.logic.spaces, space)->objects; }
};

}  // namespace quillmere::vm::testing
