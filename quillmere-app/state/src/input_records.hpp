#pragma once
// The records of the script-visible input state that several areas share: the Windows-style message
// ring's entries, the double-click memory and the reference-counted input-scope tables. The input area
// writes them; the system calls read them. Engine thread only.

#include <cstdint>
#include <limits>
#include <map>

namespace quillmere::app {

// One entry of the Windows-style message ring.
struct InputMessage {
  std::uint32_t serial = 0;   // the message serial after it was advanced for this message
  std::uint32_t message = 0;  // 0x200 move, 0x201/0x202 left, 0x204/0x205 right, 0x207/0x208 middle,
                              // 0x20B/0x20C other buttons, 0x100/0x101 key down and up
  std::uint32_t lparam = 0;   // position word for pointer messages, 0 for keys
  std::uint32_t wparam = 0;   // button code of a button down, key code of a key message, else 0
  friend bool operator==(const InputMessage&, const InputMessage&) = default;
};
// Window-message waits only look back a little; older messages are dropped.
inline constexpr std::size_t kInputMessageRingLimit = 256;

// The double-click memory: the last press that did not complete a double click.
struct LastClick {
  std::uint64_t time_ms = 0;  // runtime clock
  std::int32_t button = 0;
  float x = 0, y = 0;
  friend bool operator==(const LastClick&, const LastClick&) = default;
};

// Registered input scopes (packed (scope << 16) | 0xFFFF) and how often each was acquired, ordered
// unsigned so the greatest is the last.
using InputScopeTable = std::map<std::uint32_t, std::uint32_t>;

// Counts one more holder of the scope; the count stops at the u32 maximum rather than wrapping to 0.
inline void acquire_input_scope(InputScopeTable& table, std::uint32_t scope) {
  std::uint32_t& count = table[scope];
  if (count != std::numeric_limits<std::uint32_t>::max()) ++count;
}
// Drops one holder; the scope goes when the last does. Releasing an absent scope does nothing.
inline void release_input_scope(InputScopeTable& table, std::uint32_t scope) {
  const auto it = table.find(scope);
  if (it == table.end()) return;
  if (--it->second == 0) table.erase(it);
}

}  // namespace quillmere::app
