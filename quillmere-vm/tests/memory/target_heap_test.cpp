/*
 * Checks the VM heap through heap_alloc, heap_free and translate_vm_address: where blocks land,
 * which handles they get, and what happens when sizes, slots or offsets run out. A request is
 * rounded up to a multiple of 4, given a slot in a size class and placed at a heap offset, which
 * translation turns into a memory offset by adding kHeapBase. Freeing empties the slot and puts
 * the range on a sorted free list that later requests draw on. Most assertions name exact
 * addresses, so the order of calls within a test matters.
 */
#include "quillmere-vm/src/memory/target_heap.hpp"

#include <cstdlib>
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/tests/log_capture.hpp"

namespace quillmere::vm {
namespace {

// GoogleTest builds a new fixture for each test, so each starts with an empty heap whose first
// small block goes to heap offset 0x200000, memory offset 0xA00000.
class TargetHeap : public ::testing::Test {
protected:
  VmThread thread = construct_root_vm_thread();
};

TEST_F(TargetHeap, FirstHandlesAndPlacement) {
  EXPECT_EQ(heap_alloc(thread, 1), 0x40000000u);
  EXPECT_EQ(translate_vm_address(thread, 0x40000000), 0xA00000u);
  // Class 0 handles are 0x1000 apart while the blocks behind them are packed: the 1-byte request
  // took 4 bytes, so the second block starts at 0xA00004.
  EXPECT_EQ(heap_alloc(thread, 1), 0x40001000u);
  EXPECT_EQ(translate_vm_address(thread, 0x40001000), 0xA00004u);
  // One byte over 4096 moves the request to class 1. In the heap it still follows the two small
  // blocks, at 0x200000 + 4 + 4 = 0x200008, and 4097 is recorded as 4100.
  EXPECT_EQ(heap_alloc(thread, 4097), 0x50000000u);
  EXPECT_EQ(thread.heap_allocations.at(0x200008), 4100u);
  EXPECT_EQ(allocation_count(thread), 3u);
}

TEST_F(TargetHeap, FortyMiBBlockStartsOnA32MiBBoundary) {
  EXPECT_EQ(heap_alloc(thread, 40u << 20), 0x80000000u);
  EXPECT_EQ(translate_vm_address(thread, 0x80000000), 0x2800000u);
  // The start moved up from 0x200000 to 0x2000000, and 40 MiB is 0x2800000, so the top is
  // 0x4800000. In memory the block ends at 0x5000000, and the buffer has grown to 0x8000000.
  EXPECT_EQ(thread.heap_top, 0x4800000u);
  EXPECT_EQ(thread.memory.size(), 0x8000000u);
}

// A handle is the class base plus the slot times the class's span: 4 KiB for class 0 (16384 *
// 0x1000 = 0x4000000), 64 KiB for class 1, 16 MiB for class 3 and 64 MiB for class 4. Slot 31 is
// the last of class 4 that fits in 32 bits.
TEST_F(TargetHeap, HandleShapes) {
  EXPECT_EQ(heap_handle_for_slot(0, 0), 0x40000000u);
  EXPECT_EQ(heap_handle_for_slot(0, 16384), 0x44000000u);
  EXPECT_EQ(heap_handle_for_slot(1, 1), 0x50010000u);
  EXPECT_EQ(heap_handle_for_slot(3, 15), 0x7F000000u);
  EXPECT_EQ(heap_handle_for_slot(4, 1), 0x84000000u);
  EXPECT_EQ(heap_handle_for_slot(4, 31), 0xFC000000u);
}

TEST_F(TargetHeap, BlocksAreZeroFilledAndDropStaleShadowValues) {
  const std::uint32_t h = heap_alloc(thread, 16);
  // Dirties both the bytes and a shadow value four bytes in, so that the second allocation of the
  // same range has something to clear.
  ASSERT_TRUE(write_vm_int(thread, h, 2, 0xFFFFFFFF));
  ASSERT_TRUE(store_vm_value(thread, h + 4, 2, VmValue::Str("old")));
  ASSERT_TRUE(heap_free(thread, h));
  EXPECT_EQ(thread.shadow_values.size(), 0u);  // freeing drops them too
  EXPECT_EQ(thread.memory[0xA00000], 0xFF);     // freed bytes are left as they are
  const std::uint32_t again = heap_alloc(thread, 16);
  EXPECT_EQ(again, h);
  EXPECT_EQ(read_vm_int(thread, again, 2).value(), 0u);
}

TEST_F(TargetHeap, FreeingAndAllocatingTheSameSizeReusesSlotAndStart) {
  const std::uint32_t a = heap_alloc(thread, 100);
  const std::uint32_t b = heap_alloc(thread, 100);
  const std::uint32_t a_offset = translate_vm_address(thread, a);
  ASSERT_TRUE(heap_free(thread, a));
  EXPECT_EQ(translate_vm_address(thread, a), kInvalidOffset);
  EXPECT_EQ(heap_alloc(thread, 100), a);
  EXPECT_EQ(translate_vm_address(thread, a), a_offset);
  EXPECT_NE(translate_vm_address(thread, b), a_offset);
}

TEST_F(TargetHeap, AdjacentFreedBlocksMergeAndAreReusedFirstFit) {
  const std::uint32_t a = heap_alloc(thread, 64);
  const std::uint32_t b = heap_alloc(thread, 64);
  (void)heap_alloc(thread, 64);
  // The higher block is freed first, so freeing a has to join it to the entry that follows:
  // [0x200000, 0x200040) and [0x200040, 0x200080) become one of 128 bytes.
  ASSERT_TRUE(heap_free(thread, b));
  ASSERT_TRUE(heap_free(thread, a));
  EXPECT_EQ(thread.free_blocks, (std::vector<FreeBlock>{{0x200000, 128}}));
  const std::uint32_t c = heap_alloc(thread, 128);
  EXPECT_EQ(translate_vm_address(thread, c), 0xA00000u);
  // An exact fit removes the entry instead of leaving one of size zero.
  EXPECT_TRUE(thread.free_blocks.empty());
}

TEST_F(TargetHeap, LargeFreedBlocksStayApartAndOnlyServeAlignedRequests) {
  const std::uint32_t big = heap_alloc(thread, 40u << 20);       // heap [0x2000000, 0x4800000)
  const std::uint32_t next = heap_alloc(thread, 4);               // heap 0x4800000
  ASSERT_TRUE(heap_free(thread, big));
  ASSERT_TRUE(heap_free(thread, next));
  // The entries touch at 0x4800000 but stay separate, since their union would exceed one 32 MiB
  // unit. The stretch from 0x200000 to 0x2000000 that the large block skipped for alignment is not
  // listed as free.
  EXPECT_EQ(thread.free_blocks, (std::vector<FreeBlock>{{0x2000000, 40u << 20}, {0x4800000, 4}}));
  // A small request does not split the large aligned block: it takes the small entry or bumps.
  EXPECT_EQ(translate_vm_address(thread, heap_alloc(thread, 4)), kHeapBase + 0x4800000u);
  // The 4-byte entry is taken by now and the 40 MiB one is passed over, so this goes to the heap
  // top.
  EXPECT_EQ(translate_vm_address(thread, heap_alloc(thread, 8)), kHeapBase + 0x4800004u);
  EXPECT_EQ(translate_vm_address(thread, heap_alloc(thread, 33u << 20)), kHeapBase + 0x2000000u);
}

TEST_F(TargetHeap, FreeRefusesWhatIsNotTheStartOfALiveBlock) {
  const std::uint32_t h = heap_alloc(thread, 64);
  EXPECT_TRUE(heap_free(thread, 0));
  // An address inside the block is refused because it is not the block's start.
  EXPECT_FALSE(heap_free(thread, h + 4));
  EXPECT_FALSE(heap_free(thread, 0x1000));
  EXPECT_FALSE(heap_free(thread, 0x3C000000));
  EXPECT_FALSE(heap_free(thread, 0x40001000));  // slot past the table
  EXPECT_FALSE(heap_free(thread, 0x50000000));  // empty class
  EXPECT_EQ(allocation_count(thread), 1u);
  EXPECT_TRUE(heap_free(thread, h));
  EXPECT_FALSE(heap_free(thread, h));
  EXPECT_TRUE(thread.heap_allocations.empty());
}

TEST_F(TargetHeap, TooLargeAndFullClassFailSilently) {
  testing::LogCapture log;
  EXPECT_EQ(heap_alloc(thread, 0x4000001), 0u);
  // Sixteen blocks of 8 MiB use up the slots while the heap still has room, so the next failure
  // comes from the handle table and must leave heap_top where it was.
  for (int i = 0; i < 16; ++i) ASSERT_NE(heap_alloc(thread, 0x800000), 0u) << i;  // class 3 holds 16
  const auto top = thread.heap_top;
  EXPECT_EQ(heap_alloc(thread, 0x800000), 0u);
  EXPECT_EQ(thread.heap_top, top);
  EXPECT_TRUE(log.events().empty());
}

TEST_F(TargetHeap, The65537thLiveClass0AllocationFailsWithoutAnEvent) {
  testing::LogCapture log;
  for (int i = 0; i < 65536; ++i) ASSERT_NE(heap_alloc(thread, 4), 0u) << i;
  EXPECT_EQ(heap_alloc(thread, 4), 0u);
  EXPECT_TRUE(log.events().empty());
  // Slot 300 becomes the one gap in a full table, and the next allocation must find it.
  ASSERT_TRUE(heap_free(thread, heap_handle_for_slot(0, 300)));
  EXPECT_EQ(heap_alloc(thread, 4), heap_handle_for_slot(0, 300));
}

TEST_F(TargetHeap, ExhaustedOffsetsFailWithOneWarningPerCall) {
  testing::LogCapture log;
  // 64 MiB blocks: heap offsets 0x2000000, 0x6000000, ... the seventh would end past 0x1F800000.
  std::vector<std::uint32_t> blocks;
  // Seven blocks fit: the seventh covers heap [0x1A000000, 0x1E000000). An eighth would end at
  // 0x22000000, past 0x1F800000, which is 512 MiB less kHeapBase.
  for (int i = 0; i < 7; ++i) blocks.push_back(heap_alloc(thread, 0x4000000));
  EXPECT_EQ(std::count(blocks.begin(), blocks.end(), 0u), 0);
  const auto top = thread.heap_top;
  const auto count = allocation_count(thread);
  EXPECT_EQ(heap_alloc(thread, 0x4000000), 0u);
  EXPECT_EQ(heap_alloc(thread, 0x4000000), 0u);
  EXPECT_EQ(log.count("VM heap allocation exhausted the tagged address space"), 2u);
  EXPECT_EQ(thread.heap_top, top);
  EXPECT_EQ(allocation_count(thread), count);
  // The failed calls must not leave slots behind.
  EXPECT_EQ(thread.handle_tables[4].size(), 7u);
  EXPECT_LE(thread.memory.size(), std::size_t{kMemoryLimit});
}

TEST_F(TargetHeap, TraceHeapReportsAllocationsAndFrees) {
  testing::LogCapture log;
  ::setenv("TRACE_HEAP", "1", 1);
  const std::uint32_t h = heap_alloc(thread, 10);
  (void)heap_free(thread, h);
  ::unsetenv("TRACE_HEAP");
  (void)heap_alloc(thread, 10);
  const auto events = log.events();
  // The allocation made after unsetenv adds no event, so a change of the variable takes effect on
  // later calls.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "VM heap allocation");
  EXPECT_EQ(events[0].fields.at("ptr"), "0x40000000");
  // The trace gives the rounded size, 12 for a request of 10. The two heap_ptr fields are heap
  // offsets, not memory offsets.
  EXPECT_EQ(events[0].fields.at("requested"), "12");
  EXPECT_EQ(events[0].fields.at("previous_heap_ptr"), "0x00200000");
  EXPECT_EQ(events[0].fields.at("heap_ptr"), "0x0020000C");
  EXPECT_EQ(events[0].fields.at("allocation_count"), "1");
  EXPECT_EQ(events[1].message, "VM heap free");
  EXPECT_EQ(events[1].fields.at("size"), "12");
  EXPECT_EQ(events[1].fields.at("free_block_count"), "1");
}

// Random allocations and frees checked against a plain model of what must hold: live blocks are
// disjoint, inside the heap, never cross a 32 MiB unit unless larger than one (then aligned), arrive
// zero-filled and keep their contents; frees of live handles succeed and of dead ones fail; the free
// list stays sorted and disjoint from live blocks.
TEST_F(TargetHeap, RandomisedAllocFreeAgainstAReferenceModel) {
  struct Block {
    std::uint32_t offset;  // memory offset
    std::uint32_t size;    // rounded
    std::uint8_t tag;
  };
  std::map<std::uint32_t, Block> live;               // handle -> block
  std::map<std::uint32_t, std::uint32_t> live_ends;  // memory offset -> end, for the overlap check
  std::vector<std::uint32_t> dead;
  // A fixed seed gives the same sequence on each run, so a reported step can be reached again.
  // Adding or dropping an rng() call changes the steps that follow.
  std::mt19937 rng(20240611);
  const char* env = std::getenv("QUILLMERE_FUZZ_ITERATIONS");
  const long steps = env ? std::atol(env) : 100000;

  // Skewed towards small blocks: 70% are drawn from 1 to 300 bytes and 0.1% are extreme. Half of
  // those ask for 0x4000001, which must fail; the others give 17 MiB to just under 32 MiB, so two
  // of them cannot share a unit.
  auto random_size = [&]() -> std::uint32_t {
    const std::uint32_t r = rng() % 1000;
    if (r < 700) return 1 + rng() % 300;
    if (r < 900) return 1 + rng() % 5000;
    if (r < 985) return 1 + rng() % 70000;
    if (r < 999) return 1 + rng() % 1100000;
    return (rng() % 2) ? 0x4000001 : 17u << 20 | (rng() % 0x1000000);
  };
  // A failed ASSERT leaves this lambda, not the test, so the loop carries on after it.
  auto check_tags = [&](std::uint32_t handle, const Block& b) {
    ASSERT_EQ(thread.memory[b.offset], b.tag) << std::hex << handle;
    ASSERT_EQ(thread.memory[b.offset + b.size - 1], b.tag) << std::hex << handle;
  };

  for (long step = 0; step < steps; ++step) {
    // With 52 allocations to 48 frees the live set grows slowly. When nothing is live an
    // allocation is forced, which keeps live.size() from being a zero divisor further down.
    const bool do_alloc = live.empty() || rng() % 100 < 52;
    if (do_alloc) {
      const std::uint32_t size = random_size();
      const std::uint32_t handle = heap_alloc(thread, size);
      if (handle == 0) {
        // Zero is accepted for an oversized request, or once heap_top is above 0x19800000, where a
        // 64 MiB block plus up to 32 MiB of alignment may no longer fit.
        ASSERT_TRUE(size > 0x4000000 || thread.heap_top > 0x1F800000 - 0x4000000 - 0x2000000)
            << "unexpected failure for " << size << " at step " << step;
        continue;
      }
      ASSERT_FALSE(live.contains(handle)) << std::hex << handle;
      const std::uint32_t offset = translate_vm_address(thread, handle);
      const std::uint32_t rounded = (std::max<std::uint32_t>(size, 4) + 3) & ~3u;
      ASSERT_GE(offset, 0xA00000u);
      ASSERT_LE(std::uint64_t{offset} + rounded, 0x20000000u);
      const std::uint32_t heap_offset = offset - kHeapBase;
      if (rounded > kHeapUnit) {
        ASSERT_EQ(heap_offset % kHeapUnit, 0u);
      } else {
        ASSERT_LE(heap_offset % kHeapUnit + rounded, kHeapUnit);
      }
      ASSERT_EQ(thread.memory[offset], 0);
      ASSERT_EQ(thread.memory[offset + rounded - 1], 0);
      // Live blocks are already disjoint, so the new one needs comparing with two neighbours only:
      // the first that starts at or after it and the one before that.
      const auto next = live_ends.lower_bound(offset);
      if (next != live_ends.end()) {
        ASSERT_LE(offset + rounded, next->first) << std::hex << handle;
      }
      if (next != live_ends.begin()) {
        ASSERT_LE(std::prev(next)->second, offset) << std::hex << handle;
      }
      live_ends[offset] = offset + rounded;
      // Tags run from 1 to 255; 0 is left out because a cleared byte would look the same.
      const auto tag = static_cast<std::uint8_t>(1 + rng() % 255);
      ASSERT_TRUE(write_vm_int(thread, handle, 0, tag));
      ASSERT_TRUE(write_vm_int(thread, handle + rounded - 1, 0, tag));
      live[handle] = Block{offset, rounded, tag};
      // A reused handle is live again. Left in dead, it would later be freed as a stale one, and
      // that free would succeed.
      std::erase(dead, handle);
    } else if (!dead.empty() && rng() % 10 == 0) {
      const std::uint32_t handle = dead[rng() % dead.size()];
      ASSERT_FALSE(heap_free(thread, handle)) << std::hex << handle;
    } else {
      auto it = live.begin();
      std::advance(it, static_cast<long>(rng() % live.size()));
      check_tags(it->first, it->second);
      if (it->second.size > 4) {
        ASSERT_FALSE(heap_free(thread, it->first + 4));
      }
      ASSERT_TRUE(heap_free(thread, it->first));
      dead.push_back(it->first);
      // This reads through the iterator, so the erase from live has to come last.
      live_ends.erase(it->second.offset);
      live.erase(it);
    }
    ASSERT_EQ(allocation_count(thread), live.size());
    // Walking all live blocks and free entries is slow, so it runs on each 997th step, 101 times
    // in 100000 steps.
    if (step % 997 == 0) {
      for (std::size_t i = 1; i < thread.free_blocks.size(); ++i) {
        const FreeBlock& prev = thread.free_blocks[i - 1];
        const FreeBlock& next = thread.free_blocks[i];
        ASSERT_LE(std::uint64_t{prev.start} + prev.size, next.start);
        // Neighbours that could merge have been merged (unless a full merge is pending).
        const std::uint64_t merged = std::uint64_t{prev.size} + next.size;
        if (!thread.free_blocks_need_full_merge && prev.start + prev.size == next.start) {
          // Touching neighbours may stay apart when their union is over 32 MiB or would cross a
          // unit boundary, as with 16 bytes at 0x1FFFFF0 followed by a block at 0x2000000.
          ASSERT_TRUE(merged > kHeapUnit || (prev.start % kHeapUnit) + merged > kHeapUnit) << std::hex << prev.start;
        }
      }
      for (const auto& [handle, b] : live) {
        check_tags(handle, b);
        // Free entries hold heap offsets and live blocks memory offsets, hence the subtraction of
        // kHeapBase.
        for (const FreeBlock& f : thread.free_blocks)
          ASSERT_TRUE(b.offset - kHeapBase + b.size <= f.start || f.start + f.size <= b.offset - kHeapBase);
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::vm
