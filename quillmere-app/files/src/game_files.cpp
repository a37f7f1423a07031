/*
 * Answers a script's request for a resource's bytes, size or existence, and opens loose files for
 * callers that map them. The public queries check for the thread's file policy: under one, names
 * go as virtual paths to the policy calls; without one, resolve_game_path_unsandboxed turns them
 * into a host path that is opened or stat'ed directly. Reads try a loose file before the archive
 * entry that lookup_resource_by_archive picks. Size and existence answers found without a policy
 * are kept in GameFileState, so code that changes files must call clear_file_caches or old answers
 * stay.
 */
#include "quillmere-app/files/src/game_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <limits>

#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

constexpr std::string_view kLogTarget = "quillmere_app::files";

// The copy serves prefix tests; the lookups themselves go on with the path as the script spelled
// it.
std::string with_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// Compares the text as given, without trimming, so lookup_resource_by_archive trims before it
// asks. Another spelling of zero, such as "0x0", counts as an archive name.
bool is_null_archive_arg(std::string_view archive_arg) {
  return archive_arg.empty() || archive_arg == "0" || archive_arg == "0x00000000";
}

// Lowered first, so "XXX" counts too. The lookups ask this before they walk the set for a pattern
// match.
bool contains_xxx(std::string_view text) { return archive::ascii_lowered(text).find("xxx") != std::string::npos; }

// An archive whose file name is empty or not valid UTF-8 gives nothing here, and the pattern
// matching then passes over it.
std::optional<std::string> utf8_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !archive::is_valid_utf8(name)) return std::nullopt;
  return name;
}

bool starts_with_virtual_root(std::string_view path) {
  const std::string v = with_slashes(path);
  return v.starts_with(kUserPrefix) || v.starts_with(kResourcePrefix);
}

// The entry's bytes (DSC unpacked, the set's limits), or nothing on any failure.
std::optional<Bytes> read_entry(const archive::ArchiveSet& archives, const archive::ResourceEntry& entry) {
  auto bytes = archives.read_resource(entry);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Applies no kGameFileReadCap of its own; the bound is the set's limits. load_resource_bytes ends
// here for a named archive, and for the default form when no policy is installed.
std::optional<Bytes> read_archive_entry(const archive::ArchiveSet& archives, std::string_view archive_arg,
                                        std::string_view script_path) {
  const auto entry = lookup_resource_by_archive(archives, archive_arg, script_path);
  if (!entry) return std::nullopt;
  return read_entry(archives, *entry);
}

// The policy road's last step: entries larger than the cap, stored or declared by their DSC header,
// are refused before anything of them is read.
std::optional<Bytes> read_archive_entry_capped(const archive::ArchiveSet& archives, std::string_view archive_arg,
                                               std::string_view script_path) {
  const auto entry = lookup_resource_by_archive(archives, archive_arg, script_path);
  // The stored size is already in the entry, so this test comes before the entry's info is asked
  // for.
  if (!entry || entry->size > kGameFileReadCap) return std::nullopt;
  const auto info = archives.resource_entry_info(*entry);
  if (!info || (info->dsc && info->decoded_size > kGameFileReadCap)) return std::nullopt;
  // Measures the bytes that really came out, so a result larger than the header declared is
  // dropped as well.
  return keep_if_within_file_limit(read_entry(archives, *entry));
}

// -1 covers both a missing entry and an entry whose size cannot be told.
std::int32_t entry_size_or_missing(const archive::ArchiveSet& archives, std::string_view archive_arg,
                                   std::string_view script_path) {
  const auto entry = lookup_resource_by_archive(archives, archive_arg, script_path);
  if (!entry) return -1;
  const auto size = archives.resource_entry_size(*entry);
  return size ? clamp_file_size(*size) : -1;
}

// One step of a policy lookup: the bytes, "go on" (not found), or "stop" (any other error).
enum class StepOutcome : std::uint8_t { Found, GoOn, Stop };

// Writes `out` on Found alone. After Stop it is still empty, which lets a caller return `found`
// for both outcomes.
StepOutcome policy_step(FileResult<Bytes> read, std::optional<Bytes>& out) {
  if (read) {
    out = std::move(*read);
    return StepOutcome::Found;
  }
  return read.error().kind == IoErrorKind::NotFound ? StepOutcome::GoOn : StepOutcome::Stop;
}

// Candidates are tried in the order given and the first success wins, a successful read of zero
// bytes included. A stop and an exhausted list look the same to the caller.
std::optional<Bytes> read_loose_with_policy(const FilePolicy& policy, const archive::ArchiveSet& archives,
                                            std::string_view script_path) {
  std::optional<Bytes> found;
  for (const std::string& candidate : loose_file_candidates(archives, script_path)) {
    const StepOutcome step = policy_step(policy_read_file(policy, candidate), found);
    if (step == StepOutcome::Found) return found;
    if (step == StepOutcome::Stop) return std::nullopt;
  }
  return std::nullopt;
}

// Tries, in this order: the user folder for a path that maps there, the joined path itself, the
// same path below each search folder, a whole archive file that matches the path, and last an
// entry inside an archive. The order decides which copy wins, and open_loose_resource has to
// follow it for the loose steps.
std::optional<Bytes> load_default_form_with_policy(const FilePolicy& policy, const archive::ArchiveSet& archives,
                                                   std::string_view archive_arg, std::string_view script_path) {
  const std::optional<std::string> v = join_dir_arg_path(archive_arg, script_path);
  if (!v) return std::nullopt;
  std::optional<Bytes> found;
  if (resource_path_maps_to_user(*v)) {
    const StepOutcome step = policy_step(policy_read_user_file(*policy.user_root, *v), found);
    // Found returns the bytes and Stop returns the still empty `found`; a plain miss in the user
    // folder goes on to the game's own files.
    if (step != StepOutcome::GoOn) return found;
  }
  StepOutcome step = policy_step(policy_read_file(policy, *v), found);
  if (step != StepOutcome::GoOn) return found;
  // A name beginning with "mvk-" is taken as already rooted, so no search folder is put in front
  // of it. For other names, a search folder "patch" and the path "bg/a.png" give "patch/bg/a.png".
  const bool virtual_path = with_slashes(*v).starts_with("mvk-");
  if (!virtual_path) {
    for (const std::string& search : trimmed_search_paths(archives)) {
      step = policy_step(policy_read_file(policy, search + "/" + *v), found);
      if (step != StepOutcome::GoOn) return found;
    }
  }
  // Tests the two full prefixes, not the bare "mvk-" start, so a name that begins with "mvk-" but
  // has neither prefix still reaches the archive steps.
  if (starts_with_virtual_root(*v)) return std::nullopt;
  // The path may name an archive file rather than something inside one; then the file itself is
  // read whole. Once a name has matched, a failed read ends the lookup instead of going on to the
  // entries.
  if (const auto archive_file = find_archive_by_wildcard(archives, *v)) {
    auto bytes = read_game_file_limited(*policy.resource_root, *archive_file, kGameFileReadCap);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  return read_archive_entry_capped(archives, archive_arg, *v);
}

// False for a missing host path, a failed stat, and whatever is not a regular file, folders
// included.
bool is_regular_file(const std::optional<std::string>& host_path) {
  if (!host_path) return false;
  const auto status = pfs::stat_path(host_path->c_str());
  return status && status->type == pfs::EntryType::Regular;
}

void exists_event(const GameFileState& state, std::string_view message, std::string_view source,
                  std::string_view archive_arg, std::string_view script_path, std::string_view host_path = {}) {
  // Leaves before the field strings are built, so existence tests pay nothing for them while the
  // switch is off.
  if (!state.debug_events) return;
  QM_LOG_FIELDS(platform::log::Level::Debug, kLogTarget,
                ({"source", std::string(source)}, {"archive", std::string(archive_arg)},
                 {"path", std::string(script_path)}, {"host_path", std::string(host_path)}),
                "{}", message);
}

std::int32_t size_with_policy(const FilePolicy& policy, const archive::ArchiveSet& archives,
                              std::string_view archive_arg, std::string_view script_path) {
  if (!is_plain_dir_name(archive_arg)) return -1;
  if (is_named_subdir_arg(archive_arg)) return entry_size_or_missing(archives, archive_arg, script_path);
  const std::optional<std::string> v = join_dir_arg_path(archive_arg, script_path);
  if (!v) return -1;
  const bool virtual_path = with_slashes(*v).starts_with("mvk-");
  std::optional<PolicyMetadata> metadata = policy_metadata(policy, *v);
  // A path without metadata may still name an archive file; its metadata is then asked for below
  // the resource prefix, which gives the size of the archive file, not of an entry.
  if (!metadata && !virtual_path)
    if (const auto archive_file = find_archive_by_wildcard(archives, script_path))
      metadata = policy_metadata(policy, std::string(kResourcePrefix) + *archive_file);
  // A folder is no answer here and falls through to the archive entry, whereas game_file_size
  // without a policy reports the size the file system gives for it.
  if (metadata && !metadata->is_folder) return clamp_file_size(metadata->size);
  if (virtual_path) return -1;
  return entry_size_or_missing(archives, archive_arg, script_path);
}

bool exists_with_policy(const FilePolicy& policy, const archive::ArchiveSet& archives, std::string_view archive_arg,
                        std::string_view script_path) {
  // Metadata comes back without an error kind, so a refused path and a missing one both count as
  // "no file". The candidate loop below therefore goes on where a read would stop.
  const auto is_file = [&](std::string_view path) {
    const auto metadata = policy_metadata(policy, path);
    return metadata && !metadata->is_folder;
  };
  if (!is_plain_dir_name(archive_arg)) return false;
  if (is_named_subdir_arg(archive_arg)) {
    for (const std::string& candidate : loose_file_candidates(archives, script_path))
      if (is_file(candidate)) return true;
    return lookup_resource_by_archive(archives, archive_arg, script_path).has_value();
  }
  const std::optional<std::string> v = join_dir_arg_path(archive_arg, script_path);
  if (!v) return false;
  if (is_file(*v)) return true;
  if (with_slashes(*v).starts_with("mvk-")) return false;
  // In this form a match on a whole archive file is the last chance; entries inside the archives
  // are not asked.
  return find_archive_by_wildcard(archives, script_path).has_value();
}

}  // namespace

// --- state ---

GameFileState GameFileState::make(std::string game_folder, std::shared_ptr<archive::ArchiveSet> archives) {
  if (!archives) {
    // The queries dereference `archives` without a test, so a null pointer has to be replaced
    // before the state is handed out.
    auto empty = archive::open_archive_set(game_folder, {}, archive::kDefaultArchiveLimits);
    // An empty file list has nothing that could fail to open.
    if (!empty) throw std::logic_error("an empty archive set could not be built: " + empty.error().display());
    archives = std::move(*empty);
  }
  GameFileState state;
  // Moved after the empty set is built, because open_archive_set above still needs the folder
  // name.
  state.roots.game_folder = std::move(game_folder);
  state.archives = std::move(archives);
  return state;
}

// The generation moves even when both caches were already empty, since what others keep of the
// files is judged by it and not by the cache contents.
void GameFileState::clear_file_caches() {
  file_size_cache.clear();
  file_exists_cache.clear();
  ++generation;
}

// --- small helpers ---

std::string resource_lookup_key(std::string_view archive_arg, std::string_view script_path) {
  // " Data.CPK " with "BG\A.png" gives "data.cpk", a NUL, then "bg/a.png". The spellings "" and
  // "0" are not merged, so the same question asked in both ways takes two cache slots.
  std::string key = archive::ascii_lowered(vm::trim_white_space(archive_arg));
  // Without a separator, "ab" with "c" and "a" with "bc" would share one key and return each
  // other's answers.
  key += '\0';
  key += archive::normalize_resource_key(script_path);
  return key;
}

// Exactly kGameFileReadCap bytes still pass, and an absent input stays absent.
std::optional<Bytes> keep_if_within_file_limit(std::optional<Bytes> bytes) {
  if (bytes && bytes->size() > kGameFileReadCap) return std::nullopt;
  return bytes;
}

// Takes the minimum while still in 64 bits: 3,000,000,000 becomes 2,147,483,647. A bare cast would
// turn 4,294,967,295 into -1, which callers read as missing.
std::int32_t clamp_file_size(std::uint64_t size) {
  return static_cast<std::int32_t>(std::min<std::uint64_t>(size, std::numeric_limits<std::int32_t>::max()));
}

std::optional<Bytes> read_host_file_capped(const std::string& host_path, std::uint64_t cap) {
  // O_NONBLOCK: opening a pipe never waits; a pipe is refused as no regular file before any read.
  auto fd = pfs::open_at(AT_FDCWD, host_path.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return std::nullopt;
  // The descriptor is moved into the reader, so nothing here closes it. The message and the error
  // value end with the failed result, because callers learn no reason.
  auto bytes = read_regular_file_capped(std::move(*fd), cap, "resource file budget exceeded",
                                        pfs::io_error(IoErrorKind::InvalidInput));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// Opens first and then asks where the descriptor ended up, so the place that is checked belongs to
// the very file handed out, whatever happens to the links meanwhile. `path` is opened as given and
// not joined to `folder`, so the caller passes the full path. The file's type is not tested here.
std::optional<UniqueFd> open_inside_folder(const std::filesystem::path& folder, const std::filesystem::path& path) {
  // Resolved so that both sides of the comparison below are free of links; a folder that cannot be
  // resolved ends the call.
  const auto root = pfs::canonical_path(folder.c_str());
  if (!root) return std::nullopt;
  auto fd = pfs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  // Where the open ended, as the system names the descriptor: every link on the way already followed.
  const auto reached = pfs::descriptor_link(fd->get());
  // A descriptor whose link cannot be read is refused just like one that lies outside the folder.
  if (!reached || !path_begins_with(*reached, *root)) return std::nullopt;
  return std::move(*fd);
}

std::optional<Bytes> read_inside_folder_capped(const std::filesystem::path& folder, const std::filesystem::path& path,
                                               std::uint64_t cap) {
  // Reads through the descriptor that passed the folder check; opening `path` a second time could
  // reach another file.
  std::optional<UniqueFd> fd = open_inside_folder(folder, path);
  if (!fd) return std::nullopt;
  auto bytes = read_regular_file_capped(std::move(*fd), cap, "resource file budget exceeded",
                                        pfs::io_error(IoErrorKind::InvalidInput));
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// --- lookups ---

std::optional<archive::ResourceEntry> lookup_resource_by_archive(const archive::ArchiveSet& archives,
                                                                 std::string_view archive_arg,
                                                                 std::string_view entry_name) {
  // The archive name is used trimmed, while the entry name is trimmed just for the blank test and
  // passed on as given.
  const std::string_view archive_name = vm::trim_white_space(archive_arg);
  const bool blank_entry = vm::trim_white_space(entry_name).empty();
  if (is_null_archive_arg(archive_name)) {
    // With neither an archive nor an entry named, there is nothing to choose by.
    if (blank_entry) return std::nullopt;
    return archives.find_resource_entry(entry_name);
  }
  if (!blank_entry) {
    // The literal name goes first, so an archive whose own name holds "xxx" is found as itself
    // before the text is used as a pattern.
    if (auto found = archives.find_resource_entry_in_archive(archive_name, entry_name)) return found;
    if (!contains_xxx(archive_name)) return std::nullopt;
    return archives.find_resource_entry_where(entry_name, [&](const archive::ArchiveRecord& record) {
      const auto name = utf8_file_name(record.path);
      return name && matches_xxx_wildcard(archive_name, *name);
    });
  }
  if (auto found = archives.find_archive_first_entry(archive_name)) return found;
  if (!contains_xxx(archive_name)) return std::nullopt;
  // A matching archive without a first entry does not end the walk; the next match in set order is
  // tried.
  for (const archive::ArchiveRecord& record : archives.archives()) {
    const auto name = utf8_file_name(record.path);
    if (name && matches_xxx_wildcard(archive_name, *name))
      if (auto found = archives.find_archive_first_entry(*name)) return found;
  }
  return std::nullopt;
}

// Picks the road from two questions, whether a policy is installed and whether the argument is of
// the named form. open_loose_resource repeats these branches to open the same loose file, so a
// change to the order here has to be made there too.
std::optional<Bytes> load_resource_bytes(const archive::ArchiveSet& archives, std::string_view archive_arg,
                                         std::string_view script_path) {
  const HostRoots roots{game_root_absolute(archives), std::nullopt};
  const std::optional<FilePolicy> policy = clone_thread_file_policy();
  // Under a policy an argument that is not a plain folder name is refused before a path is built
  // from it.
  if (policy && !is_plain_dir_name(archive_arg)) return std::nullopt;
  if (is_named_subdir_arg(archive_arg)) {
    if (auto loose = read_loose_game_file(archives, roots, script_path)) return loose;
    return read_archive_entry(archives, archive_arg, script_path);
  }
  if (policy) return load_default_form_with_policy(*policy, archives, archive_arg, script_path);
  // Without a policy, a loose file that is over the cap or cannot be read falls through to the
  // archive entry. Its bytes are returned as stored, while the named form above unpacks DSC
  // through read_loose_game_file.
  if (const auto host = resolve_game_path_unsandboxed(archives, roots, archive_arg, script_path))
    if (auto bytes = read_host_file_capped(*host, kGameFileReadCap)) return bytes;
  return read_archive_entry(archives, archive_arg, script_path);
}

namespace {

// One step of the open road: a regular file found, "go on", or "stop, read instead" (a package entry, a
// refusal): the read road then decides as it always does.
StepOutcome open_step(FileResult<std::optional<UniqueFd>> opened, std::optional<UniqueFd>& out) {
  if (opened && *opened) {
    out = std::move(**opened);
    return StepOutcome::Found;
  }
  // A call that succeeded with an empty inner value ends up in Stop, because `!opened` is false
  // for it.
  return !opened && opened.error().kind == IoErrorKind::NotFound ? StepOutcome::GoOn : StepOutcome::Stop;
}

// After Stop `found` is empty, so the caller gets nothing and later candidates are not opened in
// place of the one that stopped.
std::optional<UniqueFd> open_first_of(const FilePolicy& policy, const std::vector<std::string>& candidates) {
  std::optional<UniqueFd> found;
  for (const std::string& candidate : candidates) {
    const StepOutcome step = open_step(policy_open_file(policy, candidate), found);
    if (step != StepOutcome::GoOn) return found;
  }
  return std::nullopt;
}

std::optional<UniqueFd> open_regular_host_file(const std::optional<std::string>& host) {
  if (!host) return std::nullopt;
  auto fd = pfs::open_at(AT_FDCWD, host->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return std::nullopt;
  // Asks the open descriptor, not the path, so the type tested is that of the file handed out.
  const auto status = pfs::stat_fd(fd->get());
  if (!status || status->type != pfs::EntryType::Regular) return std::nullopt;
  return std::move(*fd);
}

}  // namespace

std::optional<UniqueFd> open_loose_resource(const archive::ArchiveSet& archives, std::string_view archive_arg,
                                            std::string_view script_path) {
  const HostRoots roots{game_root_absolute(archives), std::nullopt};
  const std::optional<FilePolicy> policy = clone_thread_file_policy();
  if (policy && !is_plain_dir_name(archive_arg)) return std::nullopt;
  if (is_named_subdir_arg(archive_arg)) {
    const std::string_view path = vm::trim_white_space(script_path);
    // Matches read_loose_game_file, which also trims the path and gives nothing for a blank one.
    if (path.empty()) return std::nullopt;
    if (policy) return open_first_of(*policy, loose_file_candidates(archives, path));
    return open_regular_host_file(resolve_game_path_unsandboxed(archives, roots, "", path));
  }
  if (!policy) return open_regular_host_file(resolve_game_path_unsandboxed(archives, roots, archive_arg, script_path));
  const std::optional<std::string> v = join_dir_arg_path(archive_arg, script_path);
  // A user-area name is read from the user folder, within its own cap.
  if (!v || resource_path_maps_to_user(*v)) return std::nullopt;
  // Same order as load_default_form_with_policy, the joined path first and then the search
  // folders, so mapping and reading meet the same file first.
  std::vector<std::string> candidates{*v};
  if (!with_slashes(*v).starts_with("mvk-"))
    for (const std::string& search : trimmed_search_paths(archives)) candidates.push_back(search + "/" + *v);
  return open_first_of(*policy, candidates);
}

std::optional<std::uint64_t> loose_resource_size(const archive::ArchiveSet& archives, std::string_view script_path) {
  if (file_policy_installed()) return std::nullopt;
  const HostRoots roots{game_root_absolute(archives), std::nullopt};
  const auto host = resolve_game_path_unsandboxed(archives, roots, "", script_path);
  if (!host) return std::nullopt;
  const auto status = pfs::stat_path(host->c_str());
  // What the read would refuse (no regular file, over the cap, unreadable) goes on to the archive.
  if (!status || status->type != pfs::EntryType::Regular || status->size > kGameFileReadCap) return std::nullopt;
  // A stat succeeds without read permission on the file itself, so readability needs a test of its
  // own before a size is promised.
  if (::access(host->c_str(), R_OK) != 0) return std::nullopt;
  return status->size;
}

// Counts one byte more than each name's length: "a.txt" and "bg" cost 65,536 + 6 + 3 = 65,545. An
// empty listing still pays for the walk.
std::uint64_t listing_work_bytes(const std::vector<std::string>& names) {
  std::uint64_t total = kFolderWalkWorkBytes;
  for (const std::string& name : names) total += name.size() + 1;
  return total;
}

std::optional<Bytes> read_loose_game_file(const archive::ArchiveSet& archives, const HostRoots& roots,
                                          std::string_view script_path) {
  const std::string_view path = vm::trim_white_space(script_path);
  if (path.empty()) return std::nullopt;
  std::optional<Bytes> bytes;
  // The host path belongs to the else branch, so with a policy installed a miss or a stop is final
  // and the unsandboxed path is not tried.
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    bytes = read_loose_with_policy(*policy, archives, path);
  } else if (const auto host = resolve_game_path_unsandboxed(archives, roots, "", path)) {
    bytes = read_host_file_capped(*host, kGameFileReadCap);
  }
  // Returns both the missing file and the plain file as they are; what goes on has the DSC magic.
  if (!bytes || !archive::has_dsc_magic(*bytes)) return bytes;
  // A damaged payload is handed over as read: the caller decides what the bytes are.
  auto unpacked = archive::unpack_payload_with_limits(path, *bytes, archives.limits());
  if (!unpacked) return bytes;
  return std::move(*unpacked);
}

// A policy's answers bypass the cache. Without one, the loose file is stat'ed on every call, and
// the cache spares just the slower archive lookup.
std::int32_t game_file_size(GameFileState& state, std::string_view archive_arg, std::string_view script_path) {
  const archive::ArchiveSet& archives = *state.archives;
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy())
    return size_with_policy(*policy, archives, archive_arg, script_path);

  const auto host = resolve_game_path_unsandboxed(archives, state.roots, archive_arg, script_path);
  std::optional<pfs::FileStatus> status;
  if (host)
    if (auto found = pfs::stat_path(host->c_str())) status = *found;
  // A regular loose file is answered directly and never cached, so one created after a miss is seen.
  if (status && status->type == pfs::EntryType::Regular) return clamp_file_size(status->size);
  std::string key = resource_lookup_key(archive_arg, script_path);
  // Tests the pointer and not the value, since a stored -1 is a valid answer meaning "known to be
  // missing".
  if (const std::int32_t* cached = state.file_size_cache.find(key)) return *cached;
  // Whatever the host path is (a folder gives the size the file system reports), else the archive.
  const std::int32_t size =
      status ? clamp_file_size(status->size) : entry_size_or_missing(archives, archive_arg, script_path);
  // Misses are stored too, so an entry that becomes reachable later stays missing until
  // clear_file_caches runs.
  state.file_size_cache.store(std::move(key), size);
  return size;
}

bool game_file_exists(GameFileState& state, std::string_view archive_arg, std::string_view script_path) {
  // The cache key does not include the policy, so an answer stored under one could be returned
  // under another or under none.
  if (file_policy_installed()) return game_file_exists_uncached(state, archive_arg, script_path);
  // A loose hit returns before the cache is touched, so the file's later deletion is not hidden by
  // a stored true. Debug events come from the uncached call, so neither this hit nor a cached
  // answer emits one.
  if (is_regular_file(resolve_game_path_unsandboxed(*state.archives, state.roots, archive_arg, script_path)))
    return true;
  std::string key = resource_lookup_key(archive_arg, script_path);
  if (const bool* cached = state.file_exists_cache.find(key)) return *cached;
  const bool exists = game_file_exists_uncached(state, archive_arg, script_path);
  state.file_exists_cache.store(std::move(key), exists);
  return exists;
}

bool game_file_exists_uncached(const GameFileState& state, std::string_view archive_arg,
                               std::string_view script_path) {
  const archive::ArchiveSet& archives = *state.archives;
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy())
    return exists_with_policy(*policy, archives, archive_arg, script_path);
  // Without this test a blank path would reach the lookup below, where a named archive answers
  // with its first entry and would make the blank name exist.
  if (vm::trim_white_space(script_path).empty()) return false;
  const auto host = resolve_game_path_unsandboxed(archives, state.roots, archive_arg, script_path);
  if (is_regular_file(host)) {
    exists_event(state, "RuntimeFileExistsHit", "loose_file", archive_arg, script_path, *host);
    return true;
  }
  // With "", "0" or "0x00000000" a loose file alone counts as existing, even where
  // load_resource_bytes would find the bytes in some archive.
  if (!is_null_archive_arg(archive_arg) && lookup_resource_by_archive(archives, archive_arg, script_path)) {
    exists_event(state, "RuntimeFileExistsHit", "archive_entry", archive_arg, script_path);
    return true;
  }
  exists_event(state, "RuntimeFileExistsMiss", "none", archive_arg, script_path);
  return false;
}

}  // namespace quillmere::app
