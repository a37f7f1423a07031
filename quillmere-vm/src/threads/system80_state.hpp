#pragma once
// The state shared by the VM threads of one VM for the group-0x80 system services: a root thread creates
// it, the child threads and asynchronous programs it starts share it (reference-counted). It holds the
// exclusion sections, whose calls use the operations below under the state's lock (the procedure poll
// of a waiting thread uses `exclusion_try_acquire` and `exclusion_abandon`), and the structured history
// (data/structured_history.hpp).
//
// An exclusion section is a named counting lock for the cooperative VM threads: up to `capacity` holders
// at once, further threads queue by priority (highest first, first come first among equals) and only the
// first waiter can become a holder, so a lower priority never overtakes a higher one.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere-vm/src/threads/shared_state.hpp"

namespace quillmere::vm {

// Results of the section operations (32-bit patterns pushed to scripts).
inline constexpr std::uint32_t kExclusionMissing = 0x80000001;    // no such section (name or id)
inline constexpr std::uint32_t kExclusionInUse = 0x80000002;      // delete refused: holders or waiters remain
inline constexpr std::uint32_t kExclusionNotHolder = 0x80000003;  // leave refused
inline constexpr std::uint32_t kExclusionNoRoom = 0x80000004;     // wait on / query: no place yet

struct ExclusionWaiter {
  std::int32_t thread_id = 0;
  std::uint32_t priority = 0;
  friend bool operator==(const ExclusionWaiter&, const ExclusionWaiter&) = default;
};

struct ExclusionSection {
  std::vector<std::int32_t> holders;     // the most recent first; a thread may hold more than once
  std::vector<ExclusionWaiter> waiters;  // highest priority first, arrival order among equals
  std::uint32_t id = 0;                  // how waiting procedures name the section; never 0
  std::uint32_t capacity = 0;            // compared unsigned: a negative script value is a huge capacity
};

// One entry of the structured history: four short texts, the kana reading list and nine values. Texts
// are UTF-8; their limits hold for their Shift_JIS encoding.
struct HistoryRecord {
  std::string archive_name;  // at most 31 bytes in Shift_JIS
  std::string file_name;     // 31
  std::string name;          // 31
  std::string message;       // 255
  std::string reading_list;  // 511; only records appended from an image carry one
  std::array<std::int32_t, 9> values{};
  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};

struct System80State {
  static constexpr std::string_view kLockName = "system80";
  std::int32_t mode = 0;  // the system mode field (Sys80_AF), 0 or 1
  std::map<std::string, ExclusionSection, std::less<>> exclusion_sections;  // names compared byte for byte
  std::uint32_t next_section_id = 1;
  std::deque<HistoryRecord> history;  // oldest first; never more than `history_capacity` after an append
  std::uint32_t history_capacity = 0; // 0 until the first reset: appends are dropped
};

// 1 when created; 0 when the name exists (no id is used up).
[[nodiscard]] std::int32_t exclusion_create(System80State& state, std::string_view name, std::uint32_t capacity);
// 0, kExclusionMissing, or kExclusionInUse while holders or waiters remain.
[[nodiscard]] std::uint32_t exclusion_delete(System80State& state, std::string_view name);
// Queues the thread behind every waiter of equal or higher priority; (false, 0) when the name is missing.
[[nodiscard]] std::pair<bool, std::uint32_t> exclusion_enqueue(System80State& state, std::string_view name,
                                                               std::int32_t thread_id, std::uint32_t priority);
// The first waiter of section `section_id` becomes a holder when it is `thread_id` and a place is free (0);
// kExclusionNoRoom when it must wait; kExclusionMissing when no section has the id any more.
[[nodiscard]] std::uint32_t exclusion_try_acquire(System80State& state, std::uint32_t section_id,
                                                  std::int32_t thread_id);
// Removes the thread's first queued entry in section `section_id`, so that a wait that ended without
// entering (released, or replaced by another procedure) never blocks the waiters behind it. Nothing when
// there is none.
void exclusion_abandon(System80State& state, std::uint32_t section_id, std::int32_t thread_id);
// Removes the most recent holder entry of the thread: 0, kExclusionMissing or kExclusionNotHolder.
[[nodiscard]] std::uint32_t exclusion_leave(System80State& state, std::string_view name, std::int32_t thread_id);
// Takes a thread that ended out of every section: all its holder entries and queued waits go, so a
// dead holder cannot keep a section full and a dead waiter cannot block the waiters behind it.
void exclusion_release_thread(System80State& state, std::int32_t thread_id);
// 0 when the holders plus the waiters of equal or higher priority do not exceed the capacity, else
// kExclusionNoRoom; kExclusionMissing for an unknown name.
[[nodiscard]] std::uint32_t exclusion_query(const System80State& state, std::string_view name, std::uint32_t priority);

// The record behind its lock; shared by a root thread and the threads it starts.
using SharedSystem80State = SharedState<System80State>;

}  // namespace quillmere::vm
