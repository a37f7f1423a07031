#pragma once
// The state shared by the VM threads of one session for the group-0x81 system calls. Only the text mode
// exists so far: the rest of the record (key bindings, clock jump threshold, blob tables, ...) arrives with
// the Sys81 calls, which extend this struct; callers reach it only under its lock.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-vm/src/threads/shared_state.hpp"

namespace quillmere::vm {

// A script's file stream: the whole file in memory; reads copy from it, writes patch it and save the
// whole file again.
struct ResourceStream {
  std::string path;                    // as the script passed it
  std::vector<std::uint8_t> content;
  std::uint64_t position = 0;          // the next byte read or written
  std::uint32_t mode = 0;              // 0 read, 1 write (emptied at open), 2 write keeping the content
};

struct System81State {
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
  // Open resource streams by handle, and the next handle to give (0 is never given).
  std::map<std::uint32_t, ResourceStream> streams;
  std::uint32_t next_stream_handle = 0;
};

// The record behind its lock; shared by a thread and the threads it starts.
using SharedSystem81State = SharedState<System81State>;

}  // namespace quillmere::vm
