#include "quillmere-vm/src/threads/vm_thread.hpp"

#include <algorithm>
#include <atomic>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

namespace quillmere::vm {

namespace {
// Process-wide count of constructed threads; each thread keeps the value it drew.
std::atomic<std::uint64_t> g_constructions{0};
}  // namespace

VmThread::VmThread(MemoryBuffer memory_in, std::vector<std::uint8_t> global_region_in)
    : stack_ring(kStackSlots, VmValue::Int(0)),
      memory(std::move(memory_in)),
      global_region(std::move(global_region_in)),
      construction_serial(g_constructions.fetch_add(1, std::memory_order_relaxed) + 1),
      watched_offsets(watched_memory_offsets()),
      system81(std::make_shared<SharedSystem81State>()),
      system80(std::make_shared<SharedSystem80State>()) {
  // The live stack never holds more than 4095 values: reserve once so pushes never allocate.
  value_stack.reserve(kStackSlots);
}

void InstructionRing::add_run(Run run) {
  // Drop the runs that hold no live entry any more once there are many (entries are at most 64, so
  // the list stays short and a run's program is released soon after it stops being shown).
  if (runs_.size() >= 2 * kCapacity) {
    const std::uint64_t oldest = total_ - size();
    const auto holder = std::find_if(runs_.rbegin(), runs_.rend(), [&](const Run& r) { return r.first <= oldest; });
    if (holder != runs_.rend()) runs_.erase(runs_.begin(), std::prev(holder.base()));
  }
  runs_.push_back(std::move(run));
}

void InstructionRing::enter_program(std::uint64_t slot, const ProgramRef& program) {
  if (!runs_.empty() && !runs_.back().literal) {
    Run& last = runs_.back();
    if (last.slot == slot && last.program == program) return;
    if (last.first == total_) {  // no entry ran in it: it is replaced, not followed
      last.slot = slot;
      last.program = program;
      return;
    }
  }
  add_run(Run{total_, slot, program, false, {}});
}

void InstructionRing::push(const RingEntry& entry) {
  // The program entered before goes on after the literal entry.
  const auto entered = std::find_if(runs_.rbegin(), runs_.rend(), [](const Run& r) { return !r.literal; });
  std::optional<Run> resumed;
  if (entered != runs_.rend()) resumed = Run{0, entered->slot, entered->program, false, {}};
  add_run(Run{total_, entry.program, nullptr, true, entry});
  push_index(static_cast<std::uint32_t>(entry.index));
  if (resumed) {
    resumed->first = total_;
    add_run(std::move(*resumed));
  }
}

RingEntry InstructionRing::operator[](std::size_t i) const {
  const std::uint64_t n = total_ - size() + i;
  const auto run = std::find_if(runs_.rbegin(), runs_.rend(), [&](const Run& r) { return r.first <= n; });
  if (run != runs_.rend() && run->literal && run->first == n) return run->entry;
  RingEntry entry;
  entry.index = indexes_[n & (kCapacity - 1)];
  if (run == runs_.rend() || run->literal) return entry;
  entry.program = run->slot;
  if (run->program && entry.index < run->program->instructions->size())
    entry.offset = (*run->program->instructions)[entry.index].offset;
  return entry;
}

void InstructionRing::clear() {
  total_ = 0;
  if (runs_.empty()) return;
  Run last = std::move(runs_.back());
  runs_.clear();
  if (!last.literal) {
    last.first = 0;
    runs_.push_back(std::move(last));
  }
}

VmThread construct_vm_thread(MemoryBuffer memory, std::vector<std::uint8_t> global_region) {
  return VmThread(std::move(memory), std::move(global_region));
}

VmThread construct_root_vm_thread() {
  return VmThread(MemoryBuffer::zeroed(kRootMemorySize), std::vector<std::uint8_t>(kRootGlobalRegionSize, 0));
}

}  // namespace quillmere::vm
