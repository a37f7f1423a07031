/*
 * Checks the helpers that read integer arrays and C strings out of VM memory and the one that sets
 * or clears runs of flag bits. The memory tests build a fresh root thread, plant bytes at low
 * offsets or at the very end of memory, and point a heap handle there to hit the boundary.
 */
#include "quillmere-vm/src/vm_strings.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "platform/bytes/checked.hpp"
#include "quillmere-vm/src/target_heap.hpp"
#include "quillmere-vm/src/vm_memory.hpp"

namespace quillmere::vm {
namespace {

class VmStrings : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
  void put(std::uint32_t offset, std::string_view bytes) { std::memcpy(thread.memory.data() + offset, bytes.data(), bytes.size()); }
};

TEST_F(VmStrings, DescriptorArray) {
  for (std::uint32_t i = 0; i < 15; ++i) platform::store_le<std::uint32_t>(thread.memory.data() + 0x100 + 4 * i, i + 1);
  auto fifteen = read_descriptor_array(thread, 0x100);
  ASSERT_TRUE(fifteen);
  EXPECT_EQ(fifteen->size(), 15u);
  EXPECT_EQ(fifteen->back(), 15u);

  // Entry 15 sits at byte 60. Filling it makes a sixteenth nonzero value, one more than the limit
  // allows.
  platform::store_le<std::uint32_t>(thread.memory.data() + 0x100 + 60, 16);
  auto sixteen = read_descriptor_array(thread, 0x100);
  ASSERT_FALSE(sixteen);
  EXPECT_EQ(sixteen.error().message, "Sys80_1B descriptor array exceeds the target limit of 15 entries");

  const std::uint32_t h = heap_alloc(thread, 8);  // the last 8 bytes of a 16 MiB memory
  // A table entry holds the offset from kHeapBase plus one, so the handle now names the last two
  // words. Both get nonzero values, and the array runs off the end of memory.
  thread.handle_tables[0][0] = 0x1000000 - 8 - kHeapBase + 1;
  ASSERT_TRUE(write_vm_int(thread, h, 2, 1));
  ASSERT_TRUE(write_vm_int(thread, h + 4, 2, 2));
  auto outside = read_descriptor_array(thread, h);
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().message, "Sys80_1B descriptor array 0x40000000 is outside VM memory");
  EXPECT_FALSE(read_descriptor_array(thread, 0x00800000));
}

TEST(FlagBitRange, SetsAndClearsWholeAndPartialBytes) {
  std::uint8_t table[4] = {};
  set_flag_bit_range(table, 32, 5, 16, true);  // bits 5..20
  EXPECT_EQ(table[0], 0xE0);
  EXPECT_EQ(table[1], 0xFF);
  EXPECT_EQ(table[2], 0x1F);
  EXPECT_EQ(table[3], 0x00);
  set_flag_bit_range(table, 32, 7, 3, false);  // bits 7..9
  EXPECT_EQ(table[0], 0x60);
  EXPECT_EQ(table[1], 0xFC);
  const std::uint8_t before[4] = {table[0], table[1], table[2], table[3]};
  // Ranges that are empty or do not fit must change nothing, not even their valid part: 30 + 3
  // passes bit 32, and 0xFFFFFFFF + 2 would wrap to 1 in 32 bits.
  set_flag_bit_range(table, 32, 0, 0, true);
  set_flag_bit_range(table, 32, 32, 1, true);
  set_flag_bit_range(table, 32, 30, 3, true);
  set_flag_bit_range(table, 32, 0xFFFFFFFF, 2, true);
  set_flag_bit_range(table, 64, 30, 10, true);  // bit count larger than the bytes
  EXPECT_EQ(std::memcmp(table, before, 4), 0);
  set_flag_bit_range(table, 32, 0, 32, true);
  EXPECT_EQ(table[0] & table[1] & table[2] & table[3], 0xFF);
}

TEST_F(VmStrings, ReadCStringStopsAtNulOrTheEndOfMemory) {
  put(0x10, std::string_view("ab\0c", 4));
  EXPECT_EQ(read_c_string(thread, 0x10).value().size(), 2u);
  thread.memory[thread.memory.size() - 1] = 'z';
  const std::uint32_t h = heap_alloc(thread, 4);
  thread.handle_tables[0][0] = std::uint32_t(thread.memory.size()) - 1 - kHeapBase + 1;
  EXPECT_EQ(read_c_string(thread, h).value().size(), 1u);
  EXPECT_EQ(read_c_string(thread, 0x00800000).error(), VmError::out_of_bounds(0x00800000, 1));
  // The handle now points one past the last byte. The error carries the handle, not the translated
  // offset.
  thread.handle_tables[0][0] = std::uint32_t(thread.memory.size()) - kHeapBase + 1;
  EXPECT_EQ(read_c_string(thread, h).error(), VmError::out_of_bounds(h, 1));
}

}  // namespace
}  // namespace quillmere::vm
