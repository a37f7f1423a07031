/*
 * Keeps the exclusion sections in one map keyed by name and carries out each operation on it as a
 * single step that never waits. A thread goes through a section in a fixed order:
 * exclusion_enqueue queues it and returns the section's id, exclusion_try_acquire with that id
 * moves it from waiter to holder, and exclusion_leave drops the hold; exclusion_abandon ends a
 * wait early. Script-side calls look sections up by name, waiting threads by id. None of the
 * functions takes the lock, so the caller must hold it for the whole call.
 */
#include "quillmere-vm/src/threads/system80_state.hpp"

#include <algorithm>

namespace quillmere::vm {

namespace {

ExclusionSection* find_by_name(System80State& state, std::string_view name) {
  const auto it = state.exclusion_sections.find(name);
  return it == state.exclusion_sections.end() ? nullptr : &it->second;
}

// Ids are few and the walk follows name order, as lookups by id always have.
ExclusionSection* find_by_id(System80State& state, std::uint32_t id) {
  for (auto& [name, section] : state.exclusion_sections)
    if (section.id == id) return &section;
  return nullptr;
}

}  // namespace

std::int32_t exclusion_create(System80State& state, std::string_view name, std::uint32_t capacity) {
  if (find_by_name(state, name)) return 0;
  const std::uint32_t id = state.next_section_id == 0 ? 1 : state.next_section_id;
  // After 0xFFFFFFFF the counter restarts at 1, so together with the check above no section gets
  // id 0.
  state.next_section_id = id == 0xFFFFFFFFu ? 1 : id + 1;
  ExclusionSection section;
  section.id = id;
  section.capacity = capacity;
  state.exclusion_sections.emplace(std::string(name), std::move(section));
  return 1;
}

std::uint32_t exclusion_delete(System80State& state, std::string_view name) {
  const auto it = state.exclusion_sections.find(name);
  if (it == state.exclusion_sections.end()) return kExclusionMissing;
  // Waiters refuse the delete as well as holders, since a queued thread still polls by this
  // section's id.
  if (!it->second.holders.empty() || !it->second.waiters.empty()) return kExclusionInUse;
  state.exclusion_sections.erase(it);
  return 0;
}

std::pair<bool, std::uint32_t> exclusion_enqueue(System80State& state, std::string_view name, std::int32_t thread_id,
                                                 std::uint32_t priority) {
  ExclusionSection* section = find_by_name(state, name);
  if (!section) return {false, 0};
  auto& waiters = section->waiters;
  // Stops at the first waiter of strictly lower priority, which keeps arrival order among equals.
  // With priorities 5, 3, 3 queued, a new 4 goes in before the first 3 and a new 3 goes to the
  // end.
  const auto place = std::find_if(waiters.begin(), waiters.end(),
                                  [&](const ExclusionWaiter& w) { return w.priority < priority; });
  waiters.insert(place, ExclusionWaiter{thread_id, priority});
  return {true, section->id};
}

std::uint32_t exclusion_try_acquire(System80State& state, std::uint32_t section_id, std::int32_t thread_id) {
  ExclusionSection* section = find_by_id(state, section_id);
  if (!section) return kExclusionMissing;
  // An empty queue, another thread at the front and a full section all give the same answer. A
  // capacity of 0 can never be entered, because 0 holders already reach it.
  if (section->waiters.empty() || section->waiters.front().thread_id != thread_id ||
      section->holders.size() >= section->capacity)
    return kExclusionNoRoom;
  section->waiters.erase(section->waiters.begin());
  section->holders.insert(section->holders.begin(), thread_id);
  return 0;
}

void exclusion_abandon(System80State& state, std::uint32_t section_id, std::int32_t thread_id) {
  ExclusionSection* section = find_by_id(state, section_id);
  if (!section) return;
  auto& waiters = section->waiters;
  const auto it = std::find_if(waiters.begin(), waiters.end(),
                               [&](const ExclusionWaiter& w) { return w.thread_id == thread_id; });
  if (it != waiters.end()) waiters.erase(it);
}

std::uint32_t exclusion_leave(System80State& state, std::string_view name, std::int32_t thread_id) {
  ExclusionSection* section = find_by_name(state, name);
  if (!section) return kExclusionMissing;
  auto& holders = section->holders;
  const auto it = std::find(holders.begin(), holders.end(), thread_id);
  if (it == holders.end()) return kExclusionNotHolder;
  // One entry goes per call, so a thread that entered twice must leave twice.
  holders.erase(it);
  return 0;
}

void exclusion_release_thread(System80State& state, std::int32_t thread_id) {
  for (auto& [name, section] : state.exclusion_sections) {
    std::erase(section.holders, thread_id);
    std::erase_if(section.waiters, [&](const ExclusionWaiter& w) { return w.thread_id == thread_id; });
  }
}

std::uint32_t exclusion_query(const System80State& state, std::string_view name, std::uint32_t priority) {
  const auto it = state.exclusion_sections.find(name);
  if (it == state.exclusion_sections.end()) return kExclusionMissing;
  const ExclusionSection& section = it->second;
  // Capacity 2 with one holder and waiters of priority 5 and 3: a query at priority 4 counts 1 + 1
  // = 2 and fits, one at 3 counts 1 + 2 = 3 and gets kExclusionNoRoom.
  const auto ahead = static_cast<std::uint64_t>(std::count_if(
      section.waiters.begin(), section.waiters.end(), [&](const ExclusionWaiter& w) { return w.priority >= priority; }));
  return section.holders.size() + ahead <= section.capacity ? 0 : kExclusionNoRoom;
}

}  // namespace quillmere::vm
