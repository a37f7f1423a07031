#pragma once
// The archive set: every archive of a game folder, indexed once into one shared, immutable lookup
// structure through which the rest of the engine finds and reads resources.
//
// Threads: a built set may be used from any thread at once (hold it by std::shared_ptr). The archives,
// entries and maps never change and are read without locks. Each archive's reader has its own lock,
// held for the whole of one read (seek and read together), so reads of one archive run one after the
// other and reads of different archives in parallel. The small search state (composite archives,
// search paths, additional-search flag) sits behind one reader-writer lock. No operation holds an
// archive lock and the search-state lock together.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs/file_reader.hpp"
#include "quillmere-archive/src/archive_error.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::archive {

struct ArchiveEntry {
  std::string name;     // as decoded, case and separators as stored
  std::uint64_t offset; // absolute position in the archive file
  std::uint64_t size;   // stored bytes
};

struct ArchiveRecord {
  std::filesystem::path path;  // the path the archive was opened under
  std::vector<ArchiveEntry> entries;  // index order, entries past the file's end dropped
  ArchiveKind kind;
};

// Addresses one entry of a set: positions in ArchiveSet::archives() and in that archive's entries.
struct ResourceHandle {
  std::uint32_t archive;
  std::uint32_t entry;

  friend bool operator==(const ResourceHandle&, const ResourceHandle&) = default;
};

// An entry as handed to callers. It holds no index, so it may be stored; reads find the entry again
// from these three fields.
struct ResourceEntry {
  std::filesystem::path archive_path;
  std::string entry_name;  // exactly as decoded
  std::uint64_t size;      // stored bytes

  friend bool operator==(const ResourceEntry&, const ResourceEntry&) = default;
};

// One archive file handed to open_archive_set: the path it was opened under and its open reader.
struct ArchiveFile {
  std::filesystem::path path;
  std::unique_ptr<platform::fs::RandomAccessReader> reader;
};

// Path order: component by component, each compared byte-wise, so a path sorts before every path
// below it. Paths that differ only in repeated separators are equal.
struct PathOrderLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

class ArchiveSet {
public:
  // --- the immutable index ---
  [[nodiscard]] const std::filesystem::path& root() const { return root_; }
  [[nodiscard]] std::span<const ArchiveRecord> archives() const { return archives_; }
  [[nodiscard]] const ArchiveLimits& limits() const { return limits_; }

  // --- lookups; none reads archive bytes ---
  // Exact resource key first; else the smallest key that contains it (so an empty name that matches
  // no key finds the smallest key of all).
  [[nodiscard]] std::optional<ResourceEntry> find_resource_entry(std::string_view name) const;
  [[nodiscard]] std::optional<ResourceEntry> find_resource_entry_exact(std::string_view name) const;
  // Only in the archives listed under the archive name (a registered composite expands to its members).
  [[nodiscard]] std::optional<ResourceEntry> find_resource_entry_in_archive(std::string_view archive_name,
                                                                            std::string_view resource_name) const;
  // The entry of that exact resource key in the first archive, in set order, that `accept` takes (one
  // key lookup, whatever the number of archives).
  [[nodiscard]] std::optional<ResourceEntry> find_resource_entry_where(
      std::string_view resource_name, const std::function<bool(const ArchiveRecord&)>& accept) const;
  // Entry 0 of the first non-empty archive of that name (composites expanded).
  [[nodiscard]] std::optional<ResourceEntry> find_archive_first_entry(std::string_view archive_name) const;
  // The archive's index, or "archive not indexed: {path}".
  [[nodiscard]] ArchiveResult<std::size_t> find_archive_by_path(const std::filesystem::path& path) const;
  // Every entry of every archive, archive order then entry order.
  [[nodiscard]] std::vector<ResourceEntry> list_resource_entries() const;
  // The entry names of all archives listed under the archive name (no composite expansion); nothing
  // when the name is unknown.
  [[nodiscard]] std::optional<std::vector<std::string>> list_archive_entry_names(std::string_view archive_name) const;
  [[nodiscard]] std::size_t archive_set_entry_count() const { return entry_count_; }
  [[nodiscard]] std::optional<ResourceEntry> make_resource_entry(ResourceHandle handle) const;

  // --- reads; each goes to the file, nothing is cached ---
  // The bytes, unpacked when they are a DSC payload. The DSC header is checked against the decoded
  // budget before the entry is read.
  [[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> read_resource(const ResourceEntry& entry) const;
  // The bytes as stored.
  [[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> read_resource_raw(const ResourceEntry& entry) const;
  [[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> read_resource_in_archive(std::string_view archive_name,
                                                                                  std::string_view resource_name) const;
  // The number of bytes read_resource returns: the DSC decoded size, else the stored size.
  [[nodiscard]] ArchiveResult<std::uint64_t> resource_entry_size(const ResourceEntry& entry) const;
  struct ResourceInfo {
    std::uint64_t stored_size;
    std::uint64_t decoded_size;  // what read_resource returns
    bool dsc;                    // stored as a DSC payload
  };
  // resource_entry_size with the stored size and whether the entry is a DSC payload (same checks and
  // errors; reads only the entry's first 32 bytes).
  [[nodiscard]] ArchiveResult<ResourceInfo> resource_entry_info(const ResourceEntry& entry) const;
  // The name some callers use for resource_entry_size: it measures, it does not read.
  [[nodiscard]] ArchiveResult<std::uint64_t> read_resource_entry(const ResourceEntry& entry) const {
    return resource_entry_size(entry);
  }
  // What mapping an entry's stored bytes from the archive file needs, seen under the archive's lock.
  struct EntryFileView {
    int descriptor = -1;
    std::uint64_t file_length = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::span<const std::uint8_t> head;  // the entry's first min(size, 16) stored bytes
  };
  // Runs `use` with the entry's view while the archive's reader lock is held (so the descriptor stays
  // open and unshared meanwhile). False, without calling `use`, for an entry not indexed, an empty entry,
  // a poisoned lock, a reader held in memory, an entry past the file's end or a failed read.
  bool with_entry_file_view(const ResourceEntry& entry, const std::function<void(const EntryFileView&)>& use) const;
  // The stored bytes of one entry; with `unpack` the DSC header is budgeted first (nothing is unpacked).
  [[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> read_archive_entry_bytes(ResourceHandle handle,
                                                                                  bool unpack) const;

  // --- search state: back ends of the resource-search system calls ---
  void set_additional_resource_search(bool enabled);
  // Puts a copy at the front of the search paths (duplicates are not looked for).
  void prepend_resource_search_path(std::string_view path);
  // False (and nothing changes) for an empty name, no members, or a name already registered.
  bool register_composite_archive(std::string_view composite_name, std::vector<std::string> member_names);
  // The search paths, newest first, while additional search is on; else empty.
  [[nodiscard]] std::vector<std::string> resource_search_paths() const;

  ArchiveSet(const ArchiveSet&) = delete;
  ArchiveSet& operator=(const ArchiveSet&) = delete;

private:
  friend class ArchiveSetBuilder;
  ArchiveSet() = default;

  // One archive's open reader behind its lock. `poisoned` is set when an operation left by an exception
  // while holding the lock, since the reader's position can then not be trusted.
  struct ReaderSlot {
    std::mutex mutex;
    bool poisoned = false;  // guarded by mutex
    std::unique_ptr<platform::fs::RandomAccessReader> reader;
  };

  struct SearchState {
    mutable std::shared_mutex mutex;
    bool poisoned = false;  // guarded by mutex; set when a writer left by an exception
    std::vector<std::pair<std::string, std::vector<std::string>>> composites;  // (name key, members)
    std::vector<std::string> search_paths;  // newest first
    bool additional_search = false;
  };

  [[nodiscard]] const std::vector<ResourceHandle>* handles_for_key(const std::string& key) const;
  [[nodiscard]] std::vector<std::string> archive_candidates(std::string_view archive_name) const;
  [[nodiscard]] std::optional<ResourceHandle> locate_in_archive(std::string_view archive_name,
                                                                std::string_view resource_name) const;
  // The indexed entry a ResourceEntry names (same archive, name and size) and its archive's index.
  [[nodiscard]] ArchiveResult<std::pair<std::size_t, const ArchiveEntry*>> find_indexed_entry(
      const ResourceEntry& wanted) const;
  [[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> read_entry_by_descriptor(const ResourceEntry& entry,
                                                                                  bool unpack) const;

  std::filesystem::path root_;
  std::vector<ArchiveRecord> archives_;
  std::vector<std::unique_ptr<ReaderSlot>> readers_;
  std::unordered_map<std::string, std::vector<ResourceHandle>> key_map_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> name_map_;
  std::map<std::filesystem::path, std::size_t, PathOrderLess> path_map_;
  ArchiveLimits limits_{};
  std::size_t entry_count_ = 0;
  mutable SearchState search_;
};

// Builds the set from the archive files of a folder, in the caller's order, under `limits`. Takes
// every file over: archives stay open for the set's life, everything else is closed while building.
// Fails as a whole (every file closed) on an unreadable file or a budget exceeded.
[[nodiscard]] ArchiveResult<std::shared_ptr<ArchiveSet>> open_archive_set(std::filesystem::path root,
                                                                          std::vector<ArchiveFile> files,
                                                                          const ArchiveLimits& limits);

// Lists the archive files below `folder` and builds their set, outside any file policy (developer
// tools, benchmarks). The session boot goes through the file policy instead.
[[nodiscard]] ArchiveResult<std::shared_ptr<ArchiveSet>> open_archive_folder(const std::filesystem::path& folder,
                                                                             const ArchiveLimits& limits);

// Every archive file below `folder` (any depth, symbolic links not followed), in path order. Fails on
// the first directory or file that cannot be read.
[[nodiscard]] ArchiveResult<std::vector<std::filesystem::path>> list_archive_files(const std::filesystem::path& folder);

}  // namespace quillmere::archive
