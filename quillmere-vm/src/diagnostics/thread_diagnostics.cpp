/*
 * Keeps and reads back a VM thread's diagnostic records. Calls are counted under packed integer
 * keys in DispatchCounter, and text is built only when named_dispatch_counts or dispatch_counts
 * walks entries(). Both return ordered maps, which hides the table's arbitrary slot order from
 * their readers.
 */
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"

#include <fmt/format.h>

#include "quillmere-script/src/native_catalogue.hpp"

namespace quillmere::vm {

std::string_view dispatch_source_label(DispatchSource source) {
  // The enumerator's value is the index, so labels must stay in the order of DispatchSource.
  static constexpr std::string_view kLabels[kDispatchSourceCount] = {"opcode", "sys",      "script", "user", "graph",
                                                                      "legacy3d", "snd", "debug",  "sound"};
  return kLabels[static_cast<std::size_t>(source)];
}

std::vector<DispatchCounter::Entry> DispatchCounter::entries() const {
  std::vector<Entry> out;
  out.reserve(used_);
  for (const Slot& slot : slots_) {
    if (slot.count == 0) continue;
    // Undoes pack(); the narrowing casts drop the higher fields. Key 0x01020304 gives Sys, group
    // 0x02, number 0x0304.
    out.push_back({static_cast<DispatchSource>(slot.key >> 24), static_cast<std::uint8_t>(slot.key >> 16),
                   static_cast<std::uint16_t>(slot.key), slot.count});
  }
  return out;
}

void DispatchCounter::grow() {
  std::vector<Slot> old = std::move(slots_);
  // Starting at 64 and doubling keeps the size a power of two, which the mask relies on.
  slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.count == 0) continue;
    // The mask has changed, so each key needs a new position. Keys in the old table are unique, so
    // the first free slot will do without comparing.
    std::size_t i = hash(slot.key) & mask;
    while (slots_[i].count != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

void push_recent_vm_line(VmThread& thread, std::string line) {
  if (thread.recent_lines.size() >= kRecentLineLimit) thread.recent_lines.pop_front();
  thread.recent_lines.push_back(std::move(line));
}

std::map<std::string, std::uint64_t> named_dispatch_counts(const VmThread& thread) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& e : thread.named_dispatch_counter.entries()) {
    counts[fmt::format("{}:0x{:02X}:0x{:02X}:{}", dispatch_source_label(e.source), e.group, e.number,
                       script::catalogue_call_name(e.group, e.number))] += e.count;
  }
  return counts;
}

std::map<std::string, std::uint64_t> dispatch_counts(const VmThread& thread) {
  std::map<std::string, std::uint64_t> counts;
  for (const auto& e : thread.dispatch_counter.entries())
    counts[fmt::format("{}:0x{:02X}:0x{:02X}", dispatch_source_label(e.source), e.group, e.number)] += e.count;
  return counts;
}

}  // namespace quillmere::vm
