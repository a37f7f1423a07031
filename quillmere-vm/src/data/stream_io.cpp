/*
 * Gives scripts numbered file streams that are opened, read or written, positioned and closed
 * through four calls. The streams live in the shared System81State, and its lock is held only to
 * look up or change them; file access and writes to VM memory happen outside it. File content is
 * held complete in memory behind a shared pointer, and a write replaces that content and saves the
 * complete file. The return value tells whether the handle or the open was accepted, while the
 * optional status word carries the outcome of the operation.
 */
#include "quillmere-vm/src/data/stream_io.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/data/resource_decode.hpp"
#include "quillmere-vm/src/data/resource_search.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

namespace {

// Folds only A to Z; other bytes must match exactly, so two spellings of a path with different
// separators count as different files.
bool same_path_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

// Slot 0 means that the script wants no status. A status of -1 is stored as 0xFFFFFFFF.
std::expected<void, VmError> write_status(VmThread& thread, std::uint32_t slot, std::int32_t status) {
  if (slot == 0) return {};
  return write_vm_int(thread, slot, 2, static_cast<std::uint32_t>(status));
}

// Position, status and lock handling of a seek; the status word is written after the lock is released.
std::expected<VmValue, VmError> seek(VmThread& thread, std::uint32_t status_slot, std::uint32_t handle,
                                     std::uint32_t offset) {
  // Stays 1 unless the offset lies past the end. In a stream of 100 bytes, offset 100 is accepted,
  // while 101 gives -1 and leaves the position alone.
  std::int32_t status = 1;
  {
    auto state = thread.system81->lock();
    const auto it = state->streams.find(handle);
    // An unknown handle is reported by the return value alone; the status word is not touched.
    if (it == state->streams.end()) return VmValue::Int(kStreamNotOpen);
    ResourceStream& stream = it->second;
    if (offset == 0xFFFFFFFF) stream.position = stream.size();
    else if (offset <= stream.size()) stream.position = offset;
    else status = -1;
  }
  QM_TRY(write_status(thread, status_slot, status));
  return VmValue::Int(0);
}

}  // namespace

// Takes the state by reference and does no locking, so the caller must hold the lock.
std::uint32_t stream_registry_open(System81State& state, ResourceStream stream) {
  // Handles start at 1 and 0 is never given out; after 0xFFFFFFFF the numbering begins again at 1.
  const std::uint32_t handle = state.next_stream_handle == 0 ? 1 : state.next_stream_handle;
  state.next_stream_handle = handle == 0xFFFFFFFF ? 1 : handle + 1;
  state.streams.insert_or_assign(handle, std::move(stream));
  return handle;
}

// Mode 0 opens an existing file for reading, mode 1 starts a new empty one, and mode 2 keeps the
// user file's content if there is any. The lock is released during the file access and taken again
// to register the stream.
std::expected<VmValue, VmError> Sys81_28_OpenResourceStream(VmThread& thread, RuntimeHost& runtime,
                                                            std::uint32_t handle_slot, const std::string& path,
                                                            std::uint32_t mode) {
  if (mode > 2) return VmValue::Int(kStreamBadMode);
  {
    auto state = thread.system81->lock();
    for (const auto& [handle, stream] : state->streams)
      if (same_path_ignoring_case(stream.path, path)) return VmValue::Int(kStreamAlreadyOpen);
    // A script that never closes its streams would otherwise keep every file it touched in memory.
    if (state->streams.size() >= kMaxOpenStreams) return VmValue::Int(kStreamOpenFailed);
  }
  std::vector<std::uint8_t> content;
  if (mode == 0) {
    std::optional<std::vector<std::uint8_t>> bytes = runtime.read_user_file(path);
    // Tried only when there is no user file, so a file the script has saved takes precedence.
    if (!bytes) bytes = runtime.load_file_bytes("", path);
    bytes = or_read_host_file(std::move(bytes), runtime, path);
    if (!bytes) return VmValue::Int(kStreamOpenFailed);
    content = std::move(*bytes);
  } else {
    // Mode 1 skips this and leaves the content empty, so the save below empties an existing file.
    if (mode == 2) content = runtime.read_user_file(path).value_or(std::vector<std::uint8_t>());
    // Saving at once makes a path that cannot be written fail here instead of at the first write.
    if (!runtime.write_file_bytes(path, content)) return VmValue::Int(kStreamOpenFailed);
  }
  // The position starts at 0 in mode 2 as well; to append, a script must first seek to the end
  // with offset 0xFFFFFFFF.
  ResourceStream stream{path, std::make_shared<const std::vector<std::uint8_t>>(std::move(content)), 0, mode};
  std::uint32_t handle = 0;
  {
    auto state = thread.system81->lock();
    handle = stream_registry_open(*state, std::move(stream));
  }
  QM_TRY(write_vm_int(thread, handle_slot, 2, handle));
  return VmValue::Int(kStreamOpened);
}

std::expected<VmValue, VmError> Sys81_29_QueueResourceClose(VmThread& thread, std::uint32_t status_slot,
                                                            std::uint32_t handle) {
  {
    auto state = thread.system81->lock();
    // Erasing a handle that is not registered removes nothing, which is how a closed stream is
    // recognised. Nothing needs flushing, since writes save the file as they happen.
    if (state->streams.erase(handle) == 0) return VmValue::Int(kStreamNotOpen);
  }
  QM_TRY(write_status(thread, status_slot, 1));
  return VmValue::Int(0);
}

// Moves bytes in the direction the stream's mode sets: mode 0 copies from the file to VM memory,
// the others copy from VM memory to the file. In both cases `destination` is the address in VM
// memory.
std::expected<VmValue, VmError> Sys81_2A_QueueResourceRead(VmThread& thread, RuntimeHost& runtime,
                                                           std::uint32_t status_slot, std::uint32_t handle,
                                                           std::uint32_t destination, std::uint32_t length) {
  // With address 0 the call becomes a seek, and `length` is taken as the new offset.
  if (destination == 0) return seek(thread, status_slot, handle, length);
  // A snapshot of the stream: the content is shared, so this copies no file bytes.
  ResourceStream stream;
  {
    auto state = thread.system81->lock();
    const auto it = state->streams.find(handle);
    if (it == state->streams.end()) return VmValue::Int(kStreamNotOpen);
    stream = it->second;
  }
  std::uint64_t moved = 0;
  if (stream.mode == 0) {
    const std::uint64_t size = stream.size();
    const std::uint64_t available = stream.position < size ? size - stream.position : 0;
    // A read near the end is cut short: with 10 bytes left and a length of 64, it moves 10.
    moved = std::min<std::uint64_t>(available, length);
    const MemoryRange range = QM_TRY(resolve_memory_range(thread, destination, moved));
    if (moved != 0) {
      const std::span<std::uint8_t> window = vm_memory_window_slice(thread, range.start, range.end);
      const auto from = stream.content->begin() + static_cast<std::ptrdiff_t>(stream.position);
      std::copy(from, from + static_cast<std::ptrdiff_t>(moved), window.begin());
    }
    note_vm_write(thread, destination, moved);
  } else {
    // The whole length must lie in VM memory, as a write is not shortened the way a read is.
    const MemoryRange range = QM_TRY(resolve_vm_range(thread, destination, length));
    const std::uint64_t end = stream.position + length;
    // A wrapped sum is smaller than the position, which is what this test detects.
    if (end < stream.position) return std::unexpected(VmError::text("stream write range overflow"));
    // A file past the save limit would be refused by the save: it is not built up in memory first.
    if (end <= kResourceLoadLimit) {
      // Patched in a copy: a failed save leaves the stream's content as it was.
      std::vector<std::uint8_t> patched = stream.content ? *stream.content : std::vector<std::uint8_t>();
      // Only grows the content. With 10 bytes in the file, 5 bytes at position 8 extend it to 13,
      // while 3 bytes at position 2 leave the size at 10.
      if (patched.size() < end) patched.resize(end);
      std::copy(thread.memory.data() + range.start, thread.memory.data() + range.end,
                patched.begin() + static_cast<std::ptrdiff_t>(stream.position));
      if (runtime.write_file_bytes(stream.path, patched)) {
        // Set only after a successful save. Otherwise `moved` stays 0, the registered stream keeps
        // its position and the status becomes -1.
        moved = length;
        stream.content = std::make_shared<const std::vector<std::uint8_t>>(std::move(patched));
      }
    }
  }
  note_vm_work(thread, moved);
  if (moved != 0) {
    auto state = thread.system81->lock();
    // The stream may have been closed meanwhile only by this thread's own calls, which cannot run now.
    if (auto it = state->streams.find(handle); it != state->streams.end()) {
      // The position comes from the snapshot, since the registered stream has not moved yet.
      it->second.position = stream.position + moved;
      it->second.content = std::move(stream.content);
    }
  }
  // A status of -1 covers a failed save, a read at the end of the file and a length of 0 alike.
  QM_TRY(write_status(thread, status_slot, moved != 0 ? static_cast<std::int32_t>(moved) : -1));
  return VmValue::Int(0);
}

std::expected<VmValue, VmError> Sys81_2B_QueueResourceSeek(VmThread& thread, std::uint32_t status_slot,
                                                           std::uint32_t handle, std::uint32_t offset) {
  return seek(thread, status_slot, handle, offset);
}

// Arguments lie on the stack with the last one on top, so they are popped in reverse. Popping into
// named locals fixes that order; pops written directly as call arguments would run in an
// unspecified order.
std::expected<VmValue, VmError> pop_stream_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t number) {
  // The cast keeps the bits, so a script's -1 arrives as 0xFFFFFFFF, the offset that seeks to the
  // end.
  auto pop_u32 = [&] { return static_cast<std::uint32_t>(pop_int(thread)); };
  switch (number) {
    case 0x28: {
      const std::uint32_t mode = pop_u32();
      const std::string path = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
      const std::uint32_t handle_slot = pop_u32();
      return Sys81_28_OpenResourceStream(thread, runtime, handle_slot, path, mode);
    }
    case 0x29: {
      const std::uint32_t handle = pop_u32();
      const std::uint32_t status_slot = pop_u32();
      return Sys81_29_QueueResourceClose(thread, status_slot, handle);
    }
    case 0x2A: {
      const std::uint32_t length = pop_u32();
      const std::uint32_t destination = pop_u32();
      const std::uint32_t handle = pop_u32();
      const std::uint32_t status_slot = pop_u32();
      return Sys81_2A_QueueResourceRead(thread, runtime, status_slot, handle, destination, length);
    }
    case 0x2B: {
      const std::uint32_t offset = pop_u32();
      const std::uint32_t handle = pop_u32();
      const std::uint32_t status_slot = pop_u32();
      return Sys81_2B_QueueResourceSeek(thread, status_slot, handle, offset);
    }
    // Nothing has been popped at this point, so an unknown number leaves the value stack as it
    // was.
    default:
      return std::unexpected(VmError::text(fmt::format("Sys81:0x{:02X} is not a stream call", number)));
  }
}

}  // namespace quillmere::vm
