#pragma once
// Resource streams of the scripts: open, close, read or write, and seek. Every request completes inside
// its call; the status word a script polls is written before the call returns. A stream holds its whole
// file: reads copy from that buffer, each write patches it and saves the whole file again through the
// runtime's atomic save. The table lives in the thread's System81State (shared with the threads it
// starts); its lock is held only to look at or change the table, never across VM memory or file work.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <string>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Results of an open.
inline constexpr std::int32_t kStreamOpened = 0;
inline constexpr std::int32_t kStreamBadMode = 1;
inline constexpr std::int32_t kStreamAlreadyOpen = 2;
inline constexpr std::int32_t kStreamOpenFailed = 3;  // also: the table already holds kMaxOpenStreams
// The result of a close, read or seek of a handle that is not open (no status word is written).
inline constexpr std::int32_t kStreamNotOpen = 4;
// Streams one VM may hold open at once.
inline constexpr std::size_t kMaxOpenStreams = 64;

// Stores a stream under the next handle (never 0; the counter wraps from 0xFFFFFFFF to 1).
[[nodiscard]] std::uint32_t stream_registry_open(System81State& state, ResourceStream stream);

// Mode 0 reads the file, 1 creates or empties it, 2 keeps its content; the handle goes to `handle_slot`.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_28_OpenResourceStream(VmThread& thread, RuntimeHost& runtime,
                                                                          std::uint32_t handle_slot, const std::string& path,
                                                                          std::uint32_t mode);
[[nodiscard]] std::expected<VmValue, VmError> Sys81_29_QueueResourceClose(VmThread& thread, std::uint32_t status_slot,
                                                                          std::uint32_t handle);
// A read (mode 0) or a write (modes 1, 2) of `length` bytes at the stream's position; destination 0
// seeks to `length` instead. Status: the byte count, or -1 when no byte moved.
[[nodiscard]] std::expected<VmValue, VmError> Sys81_2A_QueueResourceRead(VmThread& thread, RuntimeHost& runtime,
                                                                         std::uint32_t status_slot, std::uint32_t handle,
                                                                         std::uint32_t destination, std::uint32_t length);
// Offset 0xFFFFFFFF moves to the end; an offset past the end leaves the position (status -1).
[[nodiscard]] std::expected<VmValue, VmError> Sys81_2B_QueueResourceSeek(VmThread& thread, std::uint32_t status_slot,
                                                                         std::uint32_t handle, std::uint32_t offset);

// Pops the arguments of Sys81 0x28..0x2B and runs the call.
[[nodiscard]] std::expected<VmValue, VmError> pop_stream_native(VmThread& thread, RuntimeHost& runtime,
                                                                std::uint16_t number);

}  // namespace quillmere::vm
