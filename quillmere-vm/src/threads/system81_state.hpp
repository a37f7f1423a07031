#pragma once
// The state shared by the VM threads of one session for the group-0x81 system calls. The rest of the
// record (key bindings, blob tables, ...) arrives with the Sys81 calls, which extend this struct; callers
// reach it only under its lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-vm/src/threads/shared_state.hpp"

namespace quillmere::vm {

struct System81State {
  static constexpr std::string_view kLockName = "system81";
  // How strings in VM memory are encoded: 0 Shift_JIS, 1 UTF-8, 2 automatic (UTF-8 for engine variant 1
  // or a game configured for UTF-8; see `vm_strings_are_utf8`). Automatic until a script chooses.
  std::uint8_t text_mode = 2;
  // The first instruction error's report, kept when `record_first_error` is set; while none is kept,
  // every error report is shown in a message box.
  bool record_first_error = false;
  std::optional<std::string> recorded_error;
  // Extra input bits that end message displays and input waits besides the fixed ones; set by the
  // input system calls.
  std::uint32_t message_input_mask = 0;
  // Milliseconds: a frame that took longer counts as a pause (0 ms) for the runtime's clocks. The
  // threshold call keeps it within 50..60000.
  std::int32_t clock_jump_threshold_ms = 500;
  // The two-valued switch the graph call 91:09 sets under engine variants 1 and 2 (0 or 1); kept apart
  // from the strings mode, its readers belong to this record's owner.
  std::uint8_t graph_switch = 0;
};

// The record behind its lock; shared by a thread and the threads it starts.
using SharedSystem81State = SharedState<System81State>;

}  // namespace quillmere::vm
