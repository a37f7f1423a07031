#pragma once
// The four questions scripts and loaders ask of the game folder: the bytes of a resource, a loose file,
// a size and an existence, on both roads (with the thread's file policy and without one, see
// script_paths.hpp). A loose file stands in for an archive entry of the same name; an archive may be
// chosen by name or by an "xxx" pattern. Every answer is a failure value (no bytes, -1, false), never
// an error: under a policy a read error other than "not found" ends a lookup at once, so a refused or
// over-budget file is never silently replaced by a copy found elsewhere.
//
// Engine thread only; GameFileState is owned by the runtime and used without locks (the archive set
// guards itself).

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

// Bytes of one resource read from an archive entry or a loose file, on either road.
inline constexpr std::uint64_t kGameFileReadCap = kResourceFileCap;

// A size or existence cache of the road without a policy, keyed by resource_lookup_key. Bounded: a
// full cache is emptied before the next new key goes in.
template <typename Value>
class FileLookupCache {
public:
  static constexpr std::size_t kMaxKeys = 16'384;

  [[nodiscard]] const Value* find(const std::string& key) const {
    const auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  void store(std::string key, Value value) {
    if (map_.size() >= kMaxKeys && !map_.contains(key)) map_.clear();
    map_.insert_or_assign(std::move(key), value);
  }
  void erase(const std::string& key) { map_.erase(key); }
  void clear() { map_.clear(); }
  [[nodiscard]] std::size_t size() const { return map_.size(); }

private:
  std::unordered_map<std::string, Value> map_;
};

// What the runtime keeps for these queries.
struct GameFileState {
  HostRoots roots;                                // the game folder (and a standalone run's user folder)
  std::shared_ptr<archive::ArchiveSet> archives;  // never null: an empty set for a game without archives
  FileLookupCache<std::int32_t> file_size_cache;  // -1 for missing
  FileLookupCache<bool> file_exists_cache;
  bool debug_events = false;  // the DEBUG switch: existence tests emit their hit and miss events
  // Moves whenever the caches are emptied or an entry is dropped because files changed; what others
  // keep of the files (the VM's decoded resource) is valid only while it stays.
  std::uint64_t generation = 0;
  // Bytes of file work the script calls did since the VM last took them (RuntimeHost::take_file_work).
  std::uint64_t work_bytes = 0;

  // An empty archive set stands in for a null one.
  [[nodiscard]] static GameFileState make(std::string game_folder, std::shared_ptr<archive::ArchiveSet> archives);
  // Called by every operation that changes what a lookup can find (deletes, writes, search changes).
  void clear_file_caches();
};

// What a synced save and a folder walk cost the calling pass beyond the bytes they move, in bytes of
// work: a save is an fsync of the file and its folder, so a pass holds sixteen saves at most; a walk
// opens and reads folders.
inline constexpr std::uint64_t kSyncedSaveWorkBytes = 4 << 20;
inline constexpr std::uint64_t kFolderWalkWorkBytes = 64 << 10;
// A lookup that learns a file's size or existence without reading it.
inline constexpr std::uint64_t kFileLookupWorkBytes = 4 << 10;

// The work of a folder listing: its walk and the bytes of the names it found.
[[nodiscard]] std::uint64_t listing_work_bytes(const std::vector<std::string>& names);

// The cache key: the archive argument trimmed and ASCII-lowered, one NUL, then the script path with
// "\" read as "/" and ASCII-lowered (not trimmed).
[[nodiscard]] std::string resource_lookup_key(std::string_view archive_arg, std::string_view script_path);
[[nodiscard]] std::optional<Bytes> keep_if_within_file_limit(std::optional<Bytes> bytes);
// A size as the scripts see it: at most 2,147,483,647.
[[nodiscard]] std::int32_t clamp_file_size(std::uint64_t size);

// The archive entry an archive argument and an entry name name: "", "0" and "0x00000000" (after
// trimming) any archive; a named archive first by its own name, then, when the name holds "xxx", each
// open archive whose file name it matches, in set order. A blank entry name with a named archive gives
// that archive's first entry.
[[nodiscard]] std::optional<archive::ResourceEntry> lookup_resource_by_archive(const archive::ArchiveSet& archives,
                                                                               std::string_view archive_arg,
                                                                               std::string_view entry_name);

// A whole regular host file, at most `cap` bytes (reading at most cap + 1); nothing on any failure.
[[nodiscard]] std::optional<Bytes> read_host_file_capped(const std::string& host_path, std::uint64_t cap);

// The inspection road's opens (no session, no policy): a file at `path` below `folder`, read-only and
// non-blocking (a pipe or device never waits, none becomes a terminal), accepted only when what it
// reaches, links followed, lies beneath the folder's canonical form; a link leading out reads as missing.
[[nodiscard]] std::optional<UniqueFd> open_inside_folder(const std::filesystem::path& folder,
                                                         const std::filesystem::path& path);
// The same file read whole: a regular file of at most `cap` bytes, else nothing.
[[nodiscard]] std::optional<Bytes> read_inside_folder_capped(const std::filesystem::path& folder,
                                                             const std::filesystem::path& path, std::uint64_t cap);

// A resource's bytes: a loose file overriding the entry first, else the archive entry (DSC unpacked).
[[nodiscard]] std::optional<Bytes> load_resource_bytes(const archive::ArchiveSet& archives,
                                                       std::string_view archive_arg, std::string_view script_path);
// The loose file `load_resource_bytes` would read before any archive entry, opened read-only for a caller
// that maps it instead of reading it (the same roots, candidates and policy); nothing when there is none
// or only a read can tell (a package entry, a user-area name, a refusal on the way).
[[nodiscard]] std::optional<UniqueFd> open_loose_resource(const archive::ArchiveSet& archives,
                                                          std::string_view archive_arg, std::string_view script_path);
// The size `load_resource_bytes` with an empty archive argument would give, learned without reading
// the file: a readable regular loose file of the game folder within the read cap, on the road without
// a policy. Nothing whenever only a read can tell (a policy, an archive entry, no such file).
[[nodiscard]] std::optional<std::uint64_t> loose_resource_size(const archive::ArchiveSet& archives,
                                                               std::string_view script_path);
// A loose game file (DSC payloads unpacked within the set's limits).
[[nodiscard]] std::optional<Bytes> read_loose_game_file(const archive::ArchiveSet& archives, const HostRoots& roots,
                                                        std::string_view script_path);
// -1 when missing. Without a policy the answers of slow lookups are cached.
[[nodiscard]] std::int32_t game_file_size(GameFileState& state, std::string_view archive_arg,
                                          std::string_view script_path);
[[nodiscard]] bool game_file_exists(GameFileState& state, std::string_view archive_arg, std::string_view script_path);
[[nodiscard]] bool game_file_exists_uncached(const GameFileState& state, std::string_view archive_arg,
                                             std::string_view script_path);

}  // namespace quillmere::app
