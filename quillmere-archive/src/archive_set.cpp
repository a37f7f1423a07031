// Building an archive set: choosing the archives (language overlays stand in for their bases), reading
// each index straight from its file within the budgets, and building the three lookup maps.

#include "quillmere-archive/src/archive_set.hpp"

#include <algorithm>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "platform/log/log.hpp"

namespace quillmere::archive {
namespace {

constexpr const char* kLogTarget = "quillmere::archive";
// Index records are read in batches of this many bytes at most, straight from the file.
constexpr std::size_t kIndexReadChunk = 64 * 1024;

ArchiveError overflow() { return ArchiveError::parse("archive index size overflows"); }

// The file name as text, when the path has one and it is valid UTF-8.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Overlay mode: an English system-program overlay is present and its base is not, so this is a
// translated release whose overlays replace the archives they translate.
bool overlay_mode(std::span<const std::filesystem::path> paths) {
  bool overlay = false;
  for (const std::filesystem::path& path : paths) {
    const auto name = utf8_file_name(path);
    if (!name) continue;
    // One base anywhere in the list settles the answer, whatever its directory, so the scan cannot
    // stop at the first overlay it meets.
    if (equals_ignoring_ascii_case(*name, "sysprg.arc")) return false;
    overlay = overlay || equals_ignoring_ascii_case(*name, "sysprg.e2.arc") ||
              equals_ignoring_ascii_case(*name, "sysprg.en.arc");
  }
  return overlay;
}

// In overlay mode: per (parent directory, base name) the highest-ranked file wins, the first on a tie;
// the winners in path order. Losers and overlays without a base are closed.
std::vector<ArchiveFile> choose_overlay_winners(std::vector<ArchiveFile> files) {
  struct Group {
    std::filesystem::path parent;
    std::string base_key;
    std::size_t winner;
    int rank;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto name = utf8_file_name(files[i].path);
    const auto base = name ? overlay_archive_base_name(*name) : std::nullopt;
    // Files without a usable UTF-8 name leave here too, so in overlay mode they are not part of
    // the set.
    if (!base) continue;
    std::string key = ascii_lowered(base->base_name);
    const std::filesystem::path parent = files[i].path.parent_path();
    PathOrderLess less;
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      // Two parents are equal when neither sorts before the other, so parents that differ only in
      // repeated separators share a group.
      return g.base_key == key && !less(g.parent, parent) && !less(parent, g.parent);
    });
    // Only a strictly higher rank replaces the winner, which keeps the earlier file on a tie.
    // Scene.arc (0), Scene.en.arc (1) and Scene.e2.arc (2) in one directory end with Scene.e2.arc
    // alone.
    if (group == groups.end()) groups.push_back({parent, std::move(key), i, base->rank});
    else if (base->rank > group->rank) *group = {group->parent, group->base_key, i, base->rank};
  }
  std::vector<ArchiveFile> winners;
  winners.reserve(groups.size());
  for (const Group& g : groups) winners.push_back(std::move(files[g.winner]));
  std::stable_sort(winners.begin(), winners.end(),
                   [](const ArchiveFile& a, const ArchiveFile& b) { return PathOrderLess{}(a.path, b.path); });
  return winners;
}

}  // namespace

bool PathOrderLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
  // Comparing whole strings would put a-b before a/b, because '-' is below '/'. By component, a is
  // a prefix of a-b and sorts first, which keeps a directory's content together.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const std::filesystem::path& x, const std::filesystem::path& y) {
                                        return x.native() < y.native();
                                      });
}

// Assembles one ArchiveSet and gives it up: build moves set_ into the returned pointer, so a
// builder serves a single call. Archives are added one after another, with the running totals
// charged before memory is reserved for an index, and the maps come last because handles are
// positions in the finished vectors. A failure at any step returns early, and the half-built set
// goes with the builder, closing the readers it took over.
class ArchiveSetBuilder {
public:
  // ArchiveSet's constructor is private and open to this friend class but not to std::make_unique,
  // hence the plain new.
  ArchiveSetBuilder(std::filesystem::path root, const ArchiveLimits& limits) : set_(new ArchiveSet()) {
    set_->root_ = std::move(root);
    set_->limits_ = limits;
  }

  ArchiveResult<std::shared_ptr<ArchiveSet>> build(std::vector<ArchiveFile> files) {
    const ArchiveLimits& limits = set_->limits_;
    QM_TRY(check_archive_budget(files.size(), limits.archive_count, "archive count"));
    std::vector<std::filesystem::path> paths;
    for (const ArchiveFile& f : files) paths.push_back(f.path);
    const bool overlays = overlay_mode(paths);
    std::vector<ArchiveFile> chosen = overlays ? choose_overlay_winners(std::move(files)) : std::move(files);
    for (ArchiveFile& file : chosen) QM_TRY(add_archive(std::move(file)));
    build_maps();
    QM_DEBUG(kLogTarget, "archive set over {}: {} archives, {} entries", set_->root_.string(), set_->archives_.size(),
             set_->entry_count_);
    return std::shared_ptr<ArchiveSet>(std::move(set_));
  }

private:
  // Reads one archive's index; a file that is no archive is closed and skipped.
  ArchiveResult<void> add_archive(ArchiveFile file) {
    platform::fs::RandomAccessReader& reader = *file.reader;
    QM_TRY(from_io(reader.seek(0)));
    // Shorter than the magic field means no archive, and no error either, so stray small files do
    // not fail the set.
    if (QM_TRY(from_io(reader.length())) < 12) return {};
    std::uint8_t header[kArchiveHeaderSize];
    // Only the 12 magic bytes are read first, so a file of 12 to 15 bytes that is no archive is
    // skipped without asking for a count it does not hold.
    QM_TRY(from_io(reader.read_exact(std::span(header, 12))));
    const std::optional<ArchiveKind> kind = sniff_archive_kind(std::span(header, 12));
    if (!kind) return {};
    QM_TRY(from_io(reader.read_exact(std::span(header + 12, 4))));
    const std::uint32_t count = platform::load_le<std::uint32_t>(header + 12);
    if (count > kMaxArchiveEntryCount)
      return std::unexpected(ArchiveError::parse(fmt::format("unreasonable archive entry count: {}", count)));
    const ArchiveRecordLayout layout = archive_record_layout(*kind);
    // End of the index and base of the entry offsets: 3 PackFile records give 16 + 3 * 32 = 112.
    // At the largest count allowed, ARC20 reaches 134,217,616, far inside 64 bits.
    const std::uint64_t index_end = kArchiveHeaderSize + std::uint64_t{count} * layout.record_size;
    const std::uint64_t length = QM_TRY(from_io(reader.length()));
    if (index_end > length) return std::unexpected(ArchiveError::parse("archive index extends past archive end"));

    QM_TRY(charge_budgets(file.path, count, layout));

    std::vector<ArchiveEntry> entries;
    try {
      entries.reserve(count);
    } catch (const std::bad_alloc& e) {
      return std::unexpected(ArchiveError::parse(fmt::format("archive index allocation failed: {}", e.what())));
    }
    // Relies on the reader still standing at byte 16, where the header reads left it and the
    // records begin.
    QM_TRY(read_records(reader, count, layout, index_end, entries));

    // Entries that reach past the end of the file are dropped; later entries move up.
    const std::size_t dropped =
        std::erase_if(entries, [&](const ArchiveEntry& e) { return !platform::range_fits(e.offset, e.size, length); });
    if (dropped != 0)
      QM_DEBUG(kLogTarget, "{}: {} entries reach past the end of the file and are left out", file.path.string(), dropped);

    set_->entry_count_ += entries.size();
    // archives_ and readers_ grow together, once per accepted archive, so one index serves both.
    set_->archives_.push_back(ArchiveRecord{file.path, std::move(entries), *kind});
    auto slot = std::make_unique<ArchiveSet::ReaderSlot>();
    slot->reader = std::move(file.reader);
    set_->readers_.push_back(std::move(slot));
    return {};
  }

  // Adds one archive to the running totals and tests them against their limits. The totals use the
  // declared count, so records dropped later stay charged. A PackFile index of 1,000 records under
  // a 40-unit path is estimated at 1,000 * 472 + 8 * 40 + 1,024 = 473,344 bytes.
  ArchiveResult<void> charge_budgets(const std::filesystem::path& path, std::uint32_t count,
                                     const ArchiveRecordLayout& layout) {
    const ArchiveLimits& limits = set_->limits_;
    const auto entries = platform::checked_add(total_entries_, count);
    if (!entries) return std::unexpected(overflow());
    total_entries_ = *entries;
    QM_TRY(check_archive_budget(total_entries_, limits.total_index_entries, "total index entries"));

    // An overflow in one step leaves an empty optional that passes through the later ones, so the
    // single test of bytes covers the whole chain.
    const auto records = platform::checked_mul(count, layout.index_bytes_per_entry);
    const auto path_bytes = platform::checked_mul(8, path.native().size());
    const auto estimate = records && path_bytes ? platform::checked_add(*records, *path_bytes) : std::nullopt;
    const auto with_fixed = estimate ? platform::checked_add(*estimate, 1024) : std::nullopt;
    const auto bytes = with_fixed ? platform::checked_add(total_index_bytes_, *with_fixed) : std::nullopt;
    if (!bytes) return std::unexpected(overflow());
    total_index_bytes_ = *bytes;
    QM_TRY(check_archive_budget(total_index_bytes_, limits.total_index_bytes, "total index bytes"));

    // This archive is not in archives_ yet, hence the 1. The 32-bit cap is needed because
    // ResourceHandle and the name map store archive indexes as std::uint32_t.
    const auto accepted = platform::checked_add(set_->archives_.size(), 1);
    if (!accepted || *accepted > 0xFFFFFFFFu) return std::unexpected(overflow());
    return check_archive_budget(*accepted, limits.archive_count, "archive count");
  }

  static ArchiveResult<void> read_records(platform::fs::RandomAccessReader& reader, std::uint32_t count,
                                          const ArchiveRecordLayout& layout, std::uint64_t index_end,
                                          std::vector<ArchiveEntry>& entries) {
    // A full batch is 2,048 PackFile or 512 ARC20 records; 5,000 PackFile records are read as
    // 2,048, 2,048 and 904.
    const std::size_t per_chunk = std::max<std::size_t>(1, kIndexReadChunk / layout.record_size);
    std::vector<std::uint8_t> chunk(std::min<std::size_t>(count, per_chunk) * layout.record_size);
    for (std::uint32_t done = 0; done < count;) {
      const std::size_t batch = std::min<std::size_t>(count - done, per_chunk);
      const std::span<std::uint8_t> bytes(chunk.data(), batch * layout.record_size);
      QM_TRY(from_io(reader.read_exact(bytes)));
      for (std::size_t i = 0; i < batch; ++i) {
        const std::uint8_t* record = bytes.data() + i * layout.record_size;
        // The search stops at the field's width, since a name that fills it has no NUL; all 16 or
        // 96 bytes then count.
        const auto* nul = static_cast<const std::uint8_t*>(std::memchr(record, 0, layout.name_size));
        const std::size_t name_length = nul ? static_cast<std::size_t>(nul - record) : layout.name_size;
        // The stored offset is relative to the data area; adding it to the 64-bit index_end makes
        // it absolute and cannot wrap. With index_end 112, a stored 0 becomes 112.
        entries.push_back(ArchiveEntry{
            decode_archive_name(std::span(record, name_length)),
            index_end + platform::load_le<std::uint32_t>(record + layout.name_size),
            platform::load_le<std::uint32_t>(record + layout.name_size + 4),
        });
      }
      done += static_cast<std::uint32_t>(batch);
    }
    return {};
  }

  void build_maps() {
    ArchiveSet& set = *set_;
    // The overlay test again, over the archives that were accepted: a base that was passed in but is
    // no archive (a stub too short for an index) leaves its overlay to stand in for it.
    std::vector<std::filesystem::path> accepted;
    for (const ArchiveRecord& r : set.archives_) accepted.push_back(r.path);
    const bool base_overlays = overlay_mode(accepted);
    set.key_map_.reserve(set.entry_count_);
    for (std::uint32_t a = 0; a < set.archives_.size(); ++a) {
      const ArchiveRecord& archive = set.archives_[a];
      set.path_map_.emplace(archive.path, a);
      if (const auto name = utf8_file_name(archive.path)) {
        add_name(archive_name_key(*name), a);
        // With overlays standing in, SysPrg.e2.arc is listed under both sysprg.e2.arc and
        // sysprg.arc. A plain name is its own base, and add_name drops the repeat.
        if (base_overlays)
          if (const auto base = overlay_archive_base_name(*name)) add_name(archive_name_key(base->base_name), a);
      }
      // Handles are appended in archive then entry order, so each key's list runs in set order
      // even when several archives share the key.
      for (std::uint32_t e = 0; e < archive.entries.size(); ++e)
        set.key_map_[normalize_resource_key(archive.entries[e].name)].push_back(ResourceHandle{a, e});
    }
  }

  void add_name(std::string key, std::uint32_t archive) {
    std::vector<std::uint32_t>& list = set_->name_map_[std::move(key)];
    if (std::find(list.begin(), list.end(), archive) == list.end()) list.push_back(archive);
  }

  std::unique_ptr<ArchiveSet> set_;
  std::uint64_t total_entries_ = 0;
  std::uint64_t total_index_bytes_ = 0;
};

ArchiveResult<std::shared_ptr<ArchiveSet>> open_archive_set(std::filesystem::path root, std::vector<ArchiveFile> files,
                                                            const ArchiveLimits& limits) {
  return ArchiveSetBuilder(std::move(root), limits).build(std::move(files));
}

ArchiveResult<std::shared_ptr<ArchiveSet>> open_archive_folder(const std::filesystem::path& folder,
                                                               const ArchiveLimits& limits) {
  std::vector<ArchiveFile> files;
  for (std::filesystem::path& path : QM_TRY(list_archive_files(folder))) {
    auto reader = QM_TRY(from_io(platform::fs::open_file_reader(path)));
    files.push_back(ArchiveFile{std::move(path), std::move(reader)});
  }
  return open_archive_set(folder, std::move(files), limits);
}

ArchiveResult<std::vector<std::filesystem::path>> list_archive_files(const std::filesystem::path& folder) {
  // Depth-first over an explicit stack, so deep trees cannot exhaust the call stack.
  std::vector<std::filesystem::path> pending{folder};
  std::vector<std::filesystem::path> files;
  while (!pending.empty()) {
    // Taken off the stack before the loop pushes subdirectories, which may reallocate pending.
    const std::filesystem::path dir = std::move(pending.back());
    pending.pop_back();
    for (platform::fs::DirectoryEntry& entry : QM_TRY(from_io(platform::fs::list_directory(dir)))) {
      if (entry.type == platform::fs::EntryType::Regular) files.push_back(std::move(entry.path));
      else if (entry.type == platform::fs::EntryType::Directory) pending.push_back(std::move(entry.path));
    }
  }
  // Sorting before the files are opened also makes the first unreadable file in path order the one
  // that is reported.
  std::sort(files.begin(), files.end(), PathOrderLess{});
  std::vector<std::filesystem::path> archives;
  for (std::filesystem::path& path : files) {
    auto reader = QM_TRY(from_io(platform::fs::open_file_reader(path)));
    std::uint8_t prefix[12];
    const std::size_t got = QM_TRY(from_io(reader->read_some(prefix)));
    // Only the first got bytes were filled in. A file of just the 8 bytes PackFile is listed here,
    // yet add_archive later skips it for being under 12.
    if (sniff_archive_kind(std::span(prefix, got))) archives.push_back(std::move(path));
  }
  // A subsequence of a sorted list: already in path order.
  return archives;
}

}  // namespace quillmere::archive
