#pragma once
// The state shared by the VM threads of one session for the group-0x81 system calls: the strings mode,
// the engine options the runtime also reads, the key binding table, the blob tables and the ids of named
// mutexes, the sentence table. Callers reach it only under its lock, for one operation at a time.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/threads/shared_state.hpp"

namespace quillmere::vm {

// A numbered table of byte strings (Sys81_D0..D5): a slot index is a blob's key. Only the stored blobs
// take memory; `slot_count` is how many slots the script sees.
struct BlobTable {
  std::uint32_t slot_count = 0;
  std::map<std::uint32_t, std::vector<std::uint8_t>> blobs;  // by key, all below slot_count
};

// The sentence table: section name -> key -> UTF-8 text, compared byte for byte (sentence_table.hpp).
using SentenceTable = std::map<std::string, std::map<std::string, std::string, std::less<>>, std::less<>>;

// The runtime's handle of a named mutex it holds for a script (the runtime gives it out, the VM keeps it).
using HostMutexHandle = std::uint64_t;

// A script's file stream: the whole file in memory; reads copy from it, writes patch a copy and save the
// whole file again. The content is shared and never changed in place, so a read takes a reference
// under the lock and copies only the bytes it returns.
struct ResourceStream {
  std::string path;                    // as the script passed it
  std::shared_ptr<const std::vector<std::uint8_t>> content;  // null reads as empty
  std::uint64_t position = 0;          // the next byte read or written
  std::uint32_t mode = 0;              // 0 read, 1 write (emptied at open), 2 write keeping the content

  [[nodiscard]] std::uint64_t size() const noexcept { return content ? content->size() : 0; }
};

struct System81State {
  static constexpr std::string_view kLockName = "system81";
  // How strings in VM memory are encoded: 0 Shift_JIS, 1 UTF-8, 2 automatic (UTF-8 for engine variant 1
  // or a game configured for UTF-8; see `vm_strings_are_utf8`). Automatic until a script chooses
  // (Sys81 0x00 under engine variants 1 and 2).
  std::uint8_t text_mode = 2;
  // Nonzero: the first instruction error's report is kept in `captured_error` (Sys81_6A); while none is
  // kept, every error report is shown in a message box.
  std::int32_t error_capture_mode = 0;
  std::optional<std::string> captured_error;  // read back by Sys81_6B
  // Extra input bits that end message displays and input waits besides the fixed ones (Sys81_1F).
  std::uint32_t message_input_mask = 0;
  // Milliseconds: a frame that took longer counts as a pause (0 ms) for the runtime's clocks. The
  // threshold call keeps it within 50..60000.
  std::int32_t clock_jump_threshold_ms = 500;
  // The two-valued switch the graph call 91:09 sets under engine variants 1 and 2 (0 or 1); kept apart
  // from the strings mode, its readers belong to this record's owner.
  std::uint8_t graph_switch = 0;

  std::array<std::int32_t, 256> key_bindings{};      // by virtual key code (Sys81_10)
  std::int32_t keyboard_polling_override = 0;        // Sys81_14
  std::int32_t pointer_history_capacity = 0;         // Sys81_16; at most 512
  double pointer_min_distance = 0.0;                 // Sys81_16
  std::array<std::int32_t, 36> controller_wake{};    // Sys81_1B
  std::int32_t window_center_lock = 0;               // Sys81_65
  std::int32_t pause_on_deactivate = 0;              // Sys81_68
  bool print_screen_capture = false;                 // Sys81_69

  // Blob tables by handle; a handle is the counter's value after its increment.
  std::uint32_t blob_table_counter = 0;
  std::map<std::int32_t, BlobTable> blob_tables;
  std::uint64_t blob_table_bytes = 0;  // bytes of every stored blob, for the cap
  // Loaded by Sys81_D8 under engine variants 1 and 2; replaced whole by every load.
  SentenceTable sentence_table;

  // Named mutexes held for scripts, by id; an id is the counter's value after its increment.
  std::uint32_t mutex_counter = 0;
  std::map<std::int32_t, HostMutexHandle> named_mutexes;
  // Open resource streams by handle, and the next handle to give (0 is never given).
  std::map<std::uint32_t, ResourceStream> streams;
  std::uint32_t next_stream_handle = 0;
};

// The record behind its lock; shared by a thread and the threads it starts.
using SharedSystem81State = SharedState<System81State>;

}  // namespace quillmere::vm
