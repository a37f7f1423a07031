// Finding resources in an archive set, reading them, and the set's mutable search state.

#include <algorithm>
#include <limits>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/sync/poisonable_mutex.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"

namespace quillmere::archive {
namespace {

constexpr std::string_view kLookupPackedBytes = "packed bytes";

// A poisoned search lock is a broken invariant: the operation aborts, as the one that poisoned it did.
[[noreturn]] void abort_search_poisoned() { throw std::runtime_error("resource search poisoned"); }

// The budget test comes first, so a size over both bounds is reported as a budget error. The
// second test decides only when limits.packed_bytes is itself above the signed 64-bit maximum.
ArchiveResult<void> check_packed_size(std::uint64_t size, const ArchiveLimits& limits) {
  QM_TRY(check_archive_budget(size, limits.packed_bytes, kLookupPackedBytes));
  if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::unexpected(ArchiveError::parse(fmt::format("{} exceeds allocation range", kLookupPackedBytes)));
  return {};
}

}  // namespace

// --- lookups ---

const std::vector<ResourceHandle>* ArchiveSet::handles_for_key(const std::string& key) const {
  // A key with an empty handle list counts as absent, so callers may take front() of a non-null
  // result without checking. The pointer refers into key_map_ and is good only while that map
  // entry stays in place.
  const auto it = key_map_.find(key);
  return it == key_map_.end() || it->second.empty() ? nullptr : &it->second;
}

// Turns a handle into the descriptor that callers see, or nothing if either index is out of range.
// The archive index has to be tested first, because the entry count comes from that archive's
// record. With two entries in archive 0, {0, 1} gives the last one and {0, 2} gives nothing.
std::optional<ResourceEntry> ArchiveSet::make_resource_entry(ResourceHandle handle) const {
  if (handle.archive >= archives_.size()) return std::nullopt;
  const ArchiveRecord& archive = archives_[handle.archive];
  if (handle.entry >= archive.entries.size()) return std::nullopt;
  const ArchiveEntry& entry = archive.entries[handle.entry];
  return ResourceEntry{archive.path, entry.name, entry.size};
}

// When several entries share the normalised key, the first handle wins and the others are not
// reported.
std::optional<ResourceEntry> ArchiveSet::find_resource_entry_exact(std::string_view name) const {
  const auto* handles = handles_for_key(normalize_resource_key(name));
  return handles ? make_resource_entry(handles->front()) : std::nullopt;
}

// An exact key match is taken before the scan, so a resource with exactly this key is found even
// if a longer key containing it sorts earlier. The scan itself walks the whole key map, which
// makes a miss cost far more than a hit.
std::optional<ResourceEntry> ArchiveSet::find_resource_entry(std::string_view name) const {
  const std::string key = normalize_resource_key(name);
  if (const auto* handles = handles_for_key(key)) return make_resource_entry(handles->front());
  // Fallback: the smallest key (byte-wise) that contains the key; keys are distinct, so the map's
  // order does not matter.
  const std::pair<const std::string, std::vector<ResourceHandle>>* best = nullptr;
  // For "scene", the keys "bg/scene2" and "bg/scene10" both match and "bg/scene10" is chosen,
  // since '1' sorts before '2'. An empty key is found inside each string, so the fallback then
  // yields the smallest key of all.
  for (const auto& item : key_map_)
    if (!item.second.empty() && item.first.find(key) != std::string::npos && (!best || item.first < best->first))
      best = &item;
  return best ? make_resource_entry(best->second.front()) : std::nullopt;
}

// Expands a composite name into its members, or returns the name itself as the only candidate. The
// list is copied out under the shared lock, so callers walk it without holding the lock. A
// composite takes precedence over a real archive of the same name, and members are not expanded
// again, so composites do not nest. Names come back as they were given; callers pass them through
// archive_name_key.
std::vector<std::string> ArchiveSet::archive_candidates(std::string_view archive_name) const {
  std::string key = archive_name_key(archive_name);
  std::shared_lock lock(search_.mutex);
  if (search_.poisoned) abort_search_poisoned();
  for (const auto& [name, members] : search_.composites)
    if (name == key) return members;
  return {std::string(archive_name)};
}

// Searches by candidate order first, then by the order of the archives listed under that
// candidate's name, and last by handle order. If a composite lists a.arc before b.arc and both
// hold the resource, the one in a.arc is returned. Candidates that no archive answers to are
// skipped without an error.
std::optional<ResourceHandle> ArchiveSet::locate_in_archive(std::string_view archive_name,
                                                            std::string_view resource_name) const {
  const auto* handles = handles_for_key(normalize_resource_key(resource_name));
  if (!handles) return std::nullopt;
  for (const std::string& candidate : archive_candidates(archive_name)) {
    const auto listed = name_map_.find(archive_name_key(candidate));
    if (listed == name_map_.end()) continue;
    // One name can stand for several archives, such as files of the same name in different
    // folders, so a miss in the first must not end the search.
    for (std::uint32_t a : listed->second) {
      const auto hit = std::find_if(handles->begin(), handles->end(), [&](const ResourceHandle& h) { return h.archive == a; });
      if (hit != handles->end()) return *hit;
    }
  }
  return std::nullopt;
}

std::optional<ResourceEntry> ArchiveSet::find_resource_entry_in_archive(std::string_view archive_name,
                                                                        std::string_view resource_name) const {
  const auto handle = locate_in_archive(archive_name, resource_name);
  return handle ? make_resource_entry(*handle) : std::nullopt;
}

// The predicate is asked per handle, not per archive: an archive holding two entries under this
// key is asked a second time if it was refused the first time. It should therefore give a stable
// answer and have no side effects that count on one call.
std::optional<ResourceEntry> ArchiveSet::find_resource_entry_where(
    std::string_view resource_name, const std::function<bool(const ArchiveRecord&)>& accept) const {
  const auto* handles = handles_for_key(normalize_resource_key(resource_name));
  if (!handles) return std::nullopt;
  // Handles were added archive by archive, so the first accepted one is the first in set order.
  for (const ResourceHandle& handle : *handles)
    if (accept(archives_[handle.archive])) return make_resource_entry(handle);
  return std::nullopt;
}

// Archives without entries are passed over in favour of the next one listed, then of the next
// candidate, because entry index 0 exists only in a non-empty archive.
std::optional<ResourceEntry> ArchiveSet::find_archive_first_entry(std::string_view archive_name) const {
  for (const std::string& candidate : archive_candidates(archive_name)) {
    const auto listed = name_map_.find(archive_name_key(candidate));
    if (listed == name_map_.end()) continue;
    for (std::uint32_t a : listed->second)
      if (!archives_[a].entries.empty()) return make_resource_entry(ResourceHandle{a, 0});
  }
  return std::nullopt;
}

// The path is looked up as given, without the folding that archive names get from
// archive_name_key.
ArchiveResult<std::size_t> ArchiveSet::find_archive_by_path(const std::filesystem::path& path) const {
  const auto it = path_map_.find(path);
  if (it == path_map_.end()) return std::unexpected(ArchiveError::parse(fmt::format("archive not indexed: {}", path.string())));
  return it->second;
}

// Entries come out in archive order and then in index order, duplicates included.
std::vector<ResourceEntry> ArchiveSet::list_resource_entries() const {
  std::vector<ResourceEntry> out;
  out.reserve(entry_count_);
  for (const ArchiveRecord& archive : archives_)
    for (const ArchiveEntry& entry : archive.entries) out.push_back(ResourceEntry{archive.path, entry.name, entry.size});
  return out;
}

// Uses the name map directly, so a composite name is not expanded here and the search lock is not
// taken. An unknown name gives nullopt, whereas a known archive without entries gives an empty
// list. Names from several archives sharing the name are joined in listing order.
std::optional<std::vector<std::string>> ArchiveSet::list_archive_entry_names(std::string_view archive_name) const {
  const auto listed = name_map_.find(archive_name_key(archive_name));
  if (listed == name_map_.end()) return std::nullopt;
  std::vector<std::string> names;
  for (std::uint32_t a : listed->second)
    for (const ArchiveEntry& entry : archives_[a].entries) names.push_back(entry.name);
  return names;
}

// --- reads ---

ArchiveResult<std::vector<std::uint8_t>> ArchiveSet::read_archive_entry_bytes(ResourceHandle handle, bool unpack) const {
  // The result is the stored bytes in both modes. With unpack set, the DSC header is checked
  // against the decoded budget beforehand, but the decoding is left to the caller. All index
  // checks come before the lock, as they touch only the set's own tables.
  const std::uint32_t a = handle.archive;
  if (a >= archives_.size()) return std::unexpected(ArchiveError::parse(fmt::format("archive index out of range: {}", a)));
  const ArchiveRecord& archive = archives_[a];
  if (handle.entry >= archive.entries.size())
    return std::unexpected(
        ArchiveError::parse(fmt::format("resource entry index out of range: {}:{}", a, handle.entry)));
  if (a >= readers_.size())
    return std::unexpected(ArchiveError::parse(fmt::format("archive handle index out of range: {}", a)));
  const ArchiveEntry& entry = archive.entries[handle.entry];

  // The slot's mutex stays held until the bytes are read, because seek and read_exact work on one
  // shared position: a seek from another thread in between would make this call return the wrong
  // part of the file. Each archive has its own slot, so reads of different archives do not wait
  // for each other here.
  ReaderSlot& slot = *readers_[a];
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned)
    return std::unexpected(ArchiveError::poisoned(fmt::format("archive handle poisoned: {}", archive.path.string())));
  // Declared after the lock guard and so destroyed before it, which means the slot's flag is still
  // protected by the mutex when this object goes away.
  platform::sync::PoisonOnUnwind poison(slot.poisoned);
  platform::fs::RandomAccessReader& reader = *slot.reader;

  QM_TRY(check_packed_size(entry.size, limits_));
  // A plain sum could wrap: offset 2^64 - 2 with size 5 would give 3 and pass the length test
  // below. An entry that ends exactly at the file's length is accepted.
  const auto end = platform::checked_add(entry.offset, entry.size);
  if (!end) return std::unexpected(ArchiveError::parse("entry range overflows"));
  if (QM_TRY(from_io(reader.length())) < *end) return std::unexpected(ArchiveError::parse("entry extends past archive end"));
  QM_TRY(from_io(reader.seek(entry.offset)));
  if (unpack) {
    // Learn and budget the decoded size before anything of the size of the entry is allocated.
    std::uint8_t prefix[kDscPrefixBytes] = {};
    // An entry shorter than kDscPrefixBytes gets a head of just its own size, so the probe does
    // not read into the next entry or past the end of the file.
    const std::span<std::uint8_t> head(prefix, static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, kDscPrefixBytes)));
    QM_TRY(from_io(reader.read_exact(head)));
    QM_TRY(check_dsc_header(head, entry.size, limits_.declared_decoded_bytes));
    // The probe has moved the position. Without going back, the full read would start after the
    // prefix and run past the end of the entry.
    QM_TRY(from_io(reader.seek(entry.offset)));
  }
  std::vector<std::uint8_t> bytes = QM_TRY(allocate_bytes(entry.size));
  QM_TRY(from_io(reader.read_exact(bytes)));
  return bytes;
}

// A descriptor holds a path, a name and a size but no index, so the entry has to be found again
// among the handles of its key. The size must match in both passes; only the spelling of the name
// may be loosened.
ArchiveResult<std::vector<std::uint8_t>> ArchiveSet::read_entry_by_descriptor(const ResourceEntry& wanted,
                                                                              bool unpack) const {
  const std::size_t a = QM_TRY(find_archive_by_path(wanted.archive_path));
  if (const auto* handles = handles_for_key(normalize_resource_key(wanted.entry_name))) {
    auto in_archive = [&](auto&& also) {
      return std::find_if(handles->begin(), handles->end(), [&](const ResourceHandle& h) {
        const ArchiveEntry& e = archives_[h.archive].entries[h.entry];
        return h.archive == a && e.size == wanted.size && also(e);
      });
    };
    // The exact spelling goes first because names differing in case or slashes share a key. With
    // entries "same" and "SAME" of one byte each, asking for "SAME" gets the second one. Asking
    // for "Same" matches neither exactly, and the second pass then settles on the first.
    auto hit = in_archive([&](const ArchiveEntry& e) { return e.name == wanted.entry_name; });
    if (hit == handles->end()) hit = in_archive([](const ArchiveEntry&) { return true; });
    if (hit != handles->end()) return read_archive_entry_bytes(*hit, unpack);
  }
  return std::unexpected(ArchiveError::parse(
      fmt::format("resource entry not found: {}:{}", wanted.archive_path.string(), wanted.entry_name)));
}

// The header was checked during the read, and the slot's lock is released by the time unpacking
// starts, so a long decode does not hold up other reads of the archive.
ArchiveResult<std::vector<std::uint8_t>> ArchiveSet::read_resource(const ResourceEntry& entry) const {
  std::vector<std::uint8_t> bytes = QM_TRY(read_entry_by_descriptor(entry, true));
  return unpack_entry_bytes(entry.entry_name, std::move(bytes), limits_);
}

// Passing false skips the DSC header check, so an entry whose header would be refused can still be
// fetched as stored.
ArchiveResult<std::vector<std::uint8_t>> ArchiveSet::read_resource_raw(const ResourceEntry& entry) const {
  return read_entry_by_descriptor(entry, false);
}

// Reads by the located handle instead of going through a descriptor, so no second search can
// settle on another entry. The name given to the unpacker is the one stored in the index, not the
// caller's spelling.
ArchiveResult<std::vector<std::uint8_t>> ArchiveSet::read_resource_in_archive(std::string_view archive_name,
                                                                              std::string_view resource_name) const {
  const auto handle = locate_in_archive(archive_name, resource_name);
  if (!handle)
    return std::unexpected(ArchiveError::parse(
        fmt::format("resource not found in archive {}: {}", archive_name, resource_name)));
  std::vector<std::uint8_t> bytes = QM_TRY(read_archive_entry_bytes(*handle, true));
  return unpack_entry_bytes(archives_[handle->archive].entries[handle->entry].name, std::move(bytes), limits_);
}

ArchiveResult<std::uint64_t> ArchiveSet::resource_entry_size(const ResourceEntry& wanted) const {
  return QM_TRY(resource_entry_info(wanted)).decoded_size;
}

// Demands the exact stored name as well as the size, with no looser second pass as in
// read_entry_by_descriptor. The returned pointer refers into archives_ and must not outlive the
// set.
ArchiveResult<std::pair<std::size_t, const ArchiveEntry*>> ArchiveSet::find_indexed_entry(
    const ResourceEntry& wanted) const {
  const std::size_t a = QM_TRY(find_archive_by_path(wanted.archive_path));
  // Entries with the same name share a key, and a key's handles run in entry order within an archive.
  if (const auto* handles = handles_for_key(normalize_resource_key(wanted.entry_name))) {
    for (const ResourceHandle& h : *handles) {
      const ArchiveEntry& e = archives_[h.archive].entries[h.entry];
      if (h.archive == a && e.size == wanted.size && e.name == wanted.entry_name)
        return std::pair<std::size_t, const ArchiveEntry*>{a, &e};
    }
  }
  return std::unexpected(ArchiveError::parse("entry not indexed"));
}

// The callback runs with the slot's mutex held, so it must not read from the same archive through
// this set: that would ask for the same mutex again on the same thread. The head span points at a
// local buffer and ends with the call. Each refusal is reported as plain false, and then the
// callback has not run.
bool ArchiveSet::with_entry_file_view(const ResourceEntry& wanted,
                                      const std::function<void(const EntryFileView&)>& use) const {
  const auto found = find_indexed_entry(wanted);
  if (!found || found->first >= readers_.size()) return false;
  const ArchiveEntry& entry = *found->second;
  const auto end = platform::checked_add(entry.offset, entry.size);
  if (entry.size == 0 || !end) return false;
  ReaderSlot& slot = *readers_[found->first];
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned) return false;
  platform::sync::PoisonOnUnwind poison(slot.poisoned);
  platform::fs::RandomAccessReader& reader = *slot.reader;
  const std::optional<int> descriptor = reader.descriptor();
  if (!descriptor) return false;
  const auto length = reader.length();
  if (!length || *length < *end || !reader.seek(entry.offset)) return false;
  std::uint8_t prefix[16] = {};
  const std::span<std::uint8_t> head(prefix, static_cast<std::size_t>(std::min<std::uint64_t>(entry.size, 16)));
  if (!reader.read_exact(head)) return false;
  use(EntryFileView{*descriptor, *length, entry.offset, entry.size, head});
  return true;
}

// Finds the packed and decoded sizes from the entry's prefix alone, without reading or decoding
// the rest.
ArchiveResult<ArchiveSet::ResourceInfo> ArchiveSet::resource_entry_info(const ResourceEntry& wanted) const {
  const auto [a, entry] = QM_TRY(find_indexed_entry(wanted));
  QM_TRY(check_packed_size(entry->size, limits_));

  ReaderSlot& slot = *readers_[a];
  std::lock_guard lock(slot.mutex);
  if (slot.poisoned) return std::unexpected(ArchiveError::poisoned("archive handle poisoned"));
  platform::sync::PoisonOnUnwind poison(slot.poisoned);
  platform::fs::RandomAccessReader& reader = *slot.reader;
  const auto end = platform::checked_add(entry->offset, entry->size);
  // A failed length query counts as length 0, so an entry ending above 0 is then reported as an
  // invalid range and not as an I/O error.
  const std::uint64_t length = reader.length().value_or(0);
  if (!end || length < *end) return std::unexpected(ArchiveError::parse("entry range invalid"));
  QM_TRY(from_io(reader.seek(entry->offset)));
  std::uint8_t prefix[kDscPrefixBytes] = {};
  const std::span<std::uint8_t> head(prefix, static_cast<std::size_t>(std::min<std::uint64_t>(entry->size, kDscPrefixBytes)));
  QM_TRY(from_io(reader.read_exact(head)));
  const std::uint64_t decoded = QM_TRY(check_dsc_header(head, entry->size, limits_.declared_decoded_bytes));
  return ResourceInfo{entry->size, decoded, has_dsc_magic(head)};
}

// --- search state ---

void ArchiveSet::set_additional_resource_search(bool enabled) {
  std::unique_lock lock(search_.mutex);
  if (search_.poisoned) abort_search_poisoned();
  search_.additional_search = enabled;
}

// The newest path goes to the front: adding "a" and then "b" leaves b, a. Repeated paths are kept.
void ArchiveSet::prepend_resource_search_path(std::string_view path) {
  std::unique_lock lock(search_.mutex);
  if (search_.poisoned) abort_search_poisoned();
  platform::sync::PoisonOnUnwind poison(search_.poisoned);
  search_.search_paths.insert(search_.search_paths.begin(), std::string(path));
}

// The first registration of a name stands, and a later one returns false without changing it.
// Names are compared by archive_name_key, so "DATA\Pack.arc" and "pack.ARC" collide. Members are
// not checked against the set; unknown ones are skipped at lookup.
bool ArchiveSet::register_composite_archive(std::string_view composite_name, std::vector<std::string> member_names) {
  if (composite_name.empty() || member_names.empty()) return false;
  std::string name = archive_name_key(composite_name);
  std::unique_lock lock(search_.mutex);
  if (search_.poisoned) abort_search_poisoned();
  platform::sync::PoisonOnUnwind poison(search_.poisoned);
  // The duplicate test and the insertion share one exclusive lock, so two threads cannot both
  // register the same name.
  for (const auto& existing : search_.composites)
    if (existing.first == name) return false;
  search_.composites.emplace_back(std::move(name), std::move(member_names));
  return true;
}

// Switching the additional search off hides the paths but does not discard them; they are back
// once it is switched on again.
std::vector<std::string> ArchiveSet::resource_search_paths() const {
  std::shared_lock lock(search_.mutex);
  if (search_.poisoned) abort_search_poisoned();
  return search_.additional_search ? search_.search_paths : std::vector<std::string>{};
}

}  // namespace quillmere::archive
