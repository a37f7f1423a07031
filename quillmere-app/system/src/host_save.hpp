#pragma once
// How the game's save data reaches the disk and how a script hashes a file.
//
// `host_write_file_bytes` backs every write of a save, configuration slot, global data file, stream and
// script-error report. With a file policy installed (a session) the path resolves beneath the user
// root, folders on the way are created, and the atomic writer replaces the file; a failure leaves the
// old file, logs WARN "WriteFileBytes failed" and queues the notice
// "save path denied or atomic write failed ({path}: {error})". Without a policy the path is mapped to a
// host path confined to the game folder and written by the same atomic writer (no notice). Either way
// the data is limited to kSaveSizeLimit bytes, and the runtime's file caches are emptied afterwards
// (without a policy, only when the path could be mapped). A save whose folder sync failed is reported
// as failed although its content is in place.
//
// `host_hash_file` streams a file to a sink in chunks of at most kHashChunkBytes: with a policy a game
// file, without one the confined host path; a file found nowhere else comes from the user data read
// whole, in one chunk.
//
// Engine thread.

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-app/system/src/game_file_access.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::size_t kHashChunkBytes = 0x100000;

bool host_write_file_bytes(RuntimeState& runtime, GameFileAccess& files, std::string_view path,
                           std::span<const std::uint8_t> data, SaveSyscalls& calls = system_save_syscalls());

// Receives the file's bytes in order.
using HashSink = std::function<void(std::span<const std::uint8_t>)>;

// True when the file was read to its end (or came whole from the user data); false when it was found
// nowhere (the sink never called) or a read failed (the sink may have had a prefix). Interrupted reads
// are retried.
bool host_hash_file(GameFileAccess& files, std::string_view path, const HashSink& sink,
                    SaveSyscalls& calls = system_save_syscalls());

}  // namespace quillmere::app
