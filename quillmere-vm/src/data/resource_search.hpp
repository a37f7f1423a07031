#pragma once
// The search of a resource over the names a VM thread keeps: the archive with the members of a
// composite archive of that name, the primary and secondary roots, and, while the additional search is
// on, the search paths (each tried with every archive candidate). The resource read of Sys81_30 and the
// other calls that load a whole resource by archive and file name share it. Every step asks the
// runtime's load_file_bytes (a loose file overriding the entry first). Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-vm/src/native/runtime_host.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"

namespace quillmere::vm {

// Where a found resource came from: a named archive ("x.arc", no folder part) or anything else.
enum class ResourceOrigin : std::uint8_t { LooseFile = 0, NamedArchive = 1 };

struct FoundResource {
  std::vector<std::uint8_t> bytes;
  ResourceOrigin origin = ResourceOrigin::LooseFile;
};

// The archive itself, then the members registered for it as a composite archive (byte for byte).
[[nodiscard]] std::vector<std::string> resource_archive_candidates(const VmThread& thread, std::string_view archive);

// The first hit of: each candidate with the file; the primary and then the secondary root joined with
// the file (empty archive name); with the additional search on, each search path (newest first) joined
// with the file, tried with every candidate in order. Nothing when no step finds it.
[[nodiscard]] std::optional<FoundResource> find_thread_resource(const VmThread& thread, RuntimeHost& runtime,
                                                                std::string_view archive, std::string_view file);

// The bytes found so far, or, outside a hosted session, a direct read of the path (which the runtime
// allows only beneath the game or the user folder).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> or_read_host_file(std::optional<std::vector<std::uint8_t>> found,
                                                                         RuntimeHost& runtime, std::string_view path);

// Statuses of a resource read into VM memory.
inline constexpr std::int32_t kResourceReadMissing = 1;
inline constexpr std::int32_t kResourceReadOutOfRange = 2;
inline constexpr std::int32_t kResourceReadRefused = 3;  // above the limit, or a short read of a loose file
// The most one read may ask for (exactly this much is served).
inline constexpr std::uint64_t kResourceReadLimit = 0x4000000;

struct ResourceReadResult {
  std::int32_t count = 0;  // bytes copied (or that would have been, for destination 0)
  std::int32_t status = 0;
  friend bool operator==(const ResourceReadResult&, const ResourceReadResult&) = default;
};

// Copies bytes [offset, offset + length) of the resource find_thread_resource finds to `destination`
// (0: nothing is written, the count is still given). A read from the start of the resource is handed to
// the scenario preprocessing. Statuses are answers; only a destination VM memory refuses, or a failed
// scenario registration after the copy, fail.
[[nodiscard]] std::expected<ResourceReadResult, VmError> read_resource_to_buffer(VmThread& thread, RuntimeHost& runtime,
                                                                                std::uint32_t destination,
                                                                                std::string_view archive,
                                                                                std::string_view file,
                                                                                std::uint64_t offset,
                                                                                std::uint64_t length);

}  // namespace quillmere::vm
