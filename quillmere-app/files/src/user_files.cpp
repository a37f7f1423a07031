/*
 * Turns virtual paths into descriptors, file contents, metadata and name lists.
 * parse_relative_path checks and splits a path, then open_components walks it from a duplicated
 * root descriptor, asking resolve_entry_name for the spelling on disk before each step. Reads and
 * metadata on the game side try the patch folders, then the package, then the game root, and a
 * path without a prefix moves on from the user folder to the game side after a NotFound error
 * alone. The reading, metadata and listing entry points wrap an untraced helper and report its
 * outcome when tracing is on. Folder creation and renames go through open_user_parent_dir, which
 * turns away paths that stay in the game folder.
 */
#include "quillmere-app/files/src/user_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <unordered_set>
#include <variant>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using archive::equals_ignoring_ascii_case;

// O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the entry's type is checked after
// the open. O_NOFOLLOW makes a symbolic link in the opened component an error.
constexpr int kReadStepFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW;
// O_DIRECTORY already turns away everything but folders, so this walk needs neither O_NONBLOCK nor
// a later type check.
constexpr int kWriteFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr mode_t kCreatedFolderMode = 0700;

std::unexpected<IoError> refused() { return std::unexpected(pfs::io_error(IoErrorKind::PermissionDenied)); }
std::unexpected<IoError> invalid_input(std::string text = {}) {
  return std::unexpected(pfs::io_error(IoErrorKind::InvalidInput, std::move(text)));
}

// Runs before the prefix tests, which know "/" alone: "mvk-user\a.sud" must become
// "mvk-user/a.sud" to count as a user path.
std::string user_with_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equals_ignoring_ascii_case(text.substr(0, prefix.size()), prefix);
}

// The size test comes first because text.size() - suffix.size() is unsigned and would wrap for a
// text shorter than the suffix.
bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && equals_ignoring_ascii_case(text.substr(text.size() - suffix.size()), suffix);
}

// `rest` is what follows "mvk-resource/", with "/" separators already in place.
bool is_user_area_name(std::string_view rest) {
  // The minimum of 5 asks for at least one character before the extension: "a.sud" counts, ".sud"
  // alone does not, and neither does "sub/a.sud".
  if (rest.find('/') == std::string_view::npos && rest.size() >= 5 && ends_with_ignoring_case(rest, ".sud"))
    return true;
  // The slash in the second test keeps names such as "userdata2" out.
  if (equals_ignoring_ascii_case(rest, "userdata") || starts_with_ignoring_case(rest, "userdata/")) return true;
  for (const std::string_view fixed : {"bsadt", "MVK.gdb", "mvkerror.txt"})
    if (equals_ignoring_ascii_case(rest, fixed)) return true;
  // "MVK" + four digits + ".cad": the configuration slots.
  return rest.size() == 11 && starts_with_ignoring_case(rest, "MVK") && ends_with_ignoring_case(rest, ".cad") &&
         std::all_of(rest.begin() + 3, rest.begin() + 7, [](char c) { return c >= '0' && c <= '9'; });
}

// One step of a path. With O_DIRECTORY the system reports a symbolic link as "not a directory"; it is
// reported as the loop error instead, as a link in the last component is, so a link anywhere in a path
// fails the same way.
FileResult<UniqueFd> open_step(int folder, const std::string& name, int flags) {
  FileResult<UniqueFd> opened = pfs::open_at(folder, name.c_str(), flags);
  // The link check runs after the open has already failed, so it changes which error is reported
  // and not what gets opened.
  if (!opened && opened.error().os_error == ENOTDIR && (flags & O_DIRECTORY) != 0 &&
      pfs::is_symlink_at(folder, name.c_str()))
    return std::unexpected(pfs::io_error_from_errno(ELOOP));
  return opened;
}

// What a walk accepts as its last component; the components before it must be folders whatever the
// value.
enum class Want : std::uint8_t { File, Folder, FileOrFolder };

// A descriptor of what `components` name beneath `root`: a regular file, a folder, or either.
FileResult<UniqueFd> open_components(int root, std::span<const std::string> components, Want want) {
  // The walk replaces `current` at each step, so it starts from a duplicate and leaves the
  // caller's root descriptor open.
  UniqueFd current = QM_TRY(pfs::duplicate_fd(root));
  // No components means the root itself, which can serve as a folder but not as a file.
  if (components.empty()) {
    if (want != Want::File) return current;
    return invalid_input();
  }
  for (std::size_t i = 0; i < components.size(); ++i) {
    // The name is looked up in the folder opened by the previous step, so "DATA/Bg/x.png" can find
    // "data/bg/X.png" one level at a time.
    const std::string name = QM_TRY(resolve_entry_name(current.get(), components[i]));
    const bool last = i + 1 == components.size();
    // For "a/b.png" wanted as a file, "a" is opened with O_DIRECTORY and "b.png" without it, which
    // leaves the type of "b.png" to the check after the loop. When a folder is wanted, the last
    // step gets O_DIRECTORY too.
    const int flags = kReadStepFlags | (last && want != Want::Folder ? 0 : O_DIRECTORY);
    current = QM_TRY(open_step(current.get(), name, flags));
  }
  // O_DIRECTORY, or the empty path handled above, has already settled that this is a folder.
  if (want == Want::Folder) return current;
  const pfs::EntryType type = QM_TRY(pfs::stat_fd(current.get())).type;
  // FIFOs, devices and other special entries can get through the open, so they are sorted out here
  // by what the descriptor really refers to.
  if (type == pfs::EntryType::Regular) return current;
  if (type == pfs::EntryType::Directory && want == Want::FileOrFolder) return current;
  // What each single attempt would have said: a file open refuses the entry as no regular file, a
  // folder open refuses it as no folder.
  if (want == Want::File) return invalid_input();
  return std::unexpected(pfs::io_error_from_errno(ENOTDIR));
}

// Read-only means that no write bit is set for owner, group or others: 0644 & 0222 leaves 0200, so
// the file is writable, while 0444 leaves 0. `overlay` forces read-only whatever the mode. A
// failed stat gives nothing.
std::optional<PolicyMetadata> metadata_of(const UniqueFd& fd, bool overlay) {
  auto status = pfs::stat_fd(fd.get());
  if (!status) return std::nullopt;
  return PolicyMetadata{status->size, status->type == pfs::EntryType::Directory,
                        overlay || (status->mode & 0222) == 0};
}

// An error held in `opened` is passed on unchanged before any reading starts.
FileResult<Bytes> read_loose(FileResult<UniqueFd> opened, std::uint64_t cap) {
  UniqueFd fd = QM_TRY(std::move(opened));
  return read_regular_file_capped(std::move(fd), cap, "loose file budget exceeded",
                                  pfs::io_error(IoErrorKind::InvalidInput));
}

// Where a virtual path's file is: an open regular file with the cap its side reads within (a patch
// folder's file is read by its size), the bytes of a package entry, or (when only opening) the package
// holding it.
struct OpenedFile {
  // Owned here until a caller moves it out.
  UniqueFd fd;
  std::uint64_t cap = 0;
  // Chooses the reader in read_any: read_fd_with_limit when set, read_loose otherwise.
  bool patched = false;
};
// Produced when `open_only` is set, so code that asked for contents need not expect it.
struct InPackage {};
using LocatedFile = std::variant<OpenedFile, Bytes, InPackage>;

// Patch folders, then the package, then the game root.
FileResult<LocatedFile> locate_resource_side(const FilePolicy& policy, std::string_view rest, bool open_only) {
  // open_in_patch_folders drops its errors, so a patch file that cannot be opened lets the search
  // go on to the package.
  if (std::optional<UniqueFd> patched = open_in_patch_folders(policy, rest))
    return OpenedFile{std::move(*patched), kResourceFileCap, true};
  if (policy.evb_package) {
    // Opening needs no more than a check that the package lists the file, so nothing is unpacked.
    // On the reading side a package error ends the search, and an empty result goes on to the game
    // root.
    if (open_only) {
      const std::optional<std::string> key = normalize_evb_path(rest);
      if (key && policy.evb_package->files().contains(*key)) return InPackage{};
    } else if (std::optional<Bytes> packed = QM_TRY(read_evb_file(*policy.evb_package, rest))) {
      return std::move(*packed);
    }
  }
  // open_game_file looks at prefixes again, so "mvk-resource/mvk-user/x", which arrives here as
  // "mvk-user/x", is refused.
  return OpenedFile{QM_TRY(open_game_file(*policy.resource_root, rest)), kResourceFileCap, false};
}

// Chooses the side by prefix. `open_only` says whether a packed file is merely reported
// (InPackage) or returned as bytes.
FileResult<LocatedFile> locate_any(const FilePolicy& policy, std::string_view path, bool open_only) {
  const std::string v = user_with_slashes(path);
  const std::string_view view = v;
  if (view.starts_with(kResourcePrefix))
    return locate_resource_side(policy, view.substr(kResourcePrefix.size()), open_only);
  if (view.starts_with(kUserPrefix))
    return OpenedFile{QM_TRY(open_beneath_root(policy.user_root->fd(), view.substr(kUserPrefix.size()), false)),
                      kUserFileCap, false};
  FileResult<UniqueFd> user = open_beneath_root(policy.user_root->fd(), view, false);
  if (user) return OpenedFile{std::move(*user), kUserFileCap, false};
  // A link, a refused path or a folder of that name on the user side stops the search here. Going
  // on would hide the problem behind a game file of the same name.
  if (user.error().kind != IoErrorKind::NotFound) return std::unexpected(std::move(user).error());
  return locate_resource_side(policy, view, open_only);
}

// With `open_only` false the result is either Bytes or OpenedFile, so the std::get below cannot
// meet InPackage.
FileResult<Bytes> read_any(const FilePolicy& policy, std::string_view path) {
  LocatedFile located = QM_TRY(locate_any(policy, path, false));
  if (Bytes* packed = std::get_if<Bytes>(&located)) return std::move(*packed);
  OpenedFile& file = std::get<OpenedFile>(located);
  if (file.patched) return read_fd_with_limit(std::move(file.fd), file.cap);
  return read_loose(std::move(file.fd), file.cap);
}

// Reduces a result to the number shown in the trace, bytes for a file and names for a listing. It
// takes a const reference, so the caller can still return the result afterwards.
template <typename T>
FileResult<std::uint64_t> traced_count(const FileResult<T>& result) {
  if (!result) return std::unexpected(result.error());
  return result->size();
}

// Metadata of `path` beneath `root` as a file, else as a folder; `folder_error` gets the folder
// attempt's error when both fail. One walk down the path answers both attempts: they differ only in
// what they accept at the end.
std::optional<PolicyMetadata> metadata_beneath(int root, std::string_view path, IoError* folder_error) {
  // The lambda gives QM_TRY a function of its own to return from: a parse or walk error lands in
  // `opened` and does not leave metadata_beneath.
  FileResult<UniqueFd> opened = [&]() -> FileResult<UniqueFd> {
    const std::vector<std::string> components = QM_TRY(parse_relative_path(user_with_slashes(path)));
    return open_components(root, components, Want::FileOrFolder);
  }();
  if (opened) return metadata_of(*opened, false);
  if (folder_error) *folder_error = std::move(opened).error();
  return std::nullopt;
}

std::optional<PolicyMetadata> metadata_untraced(const FilePolicy& policy, std::string_view path) {
  const std::string v = user_with_slashes(path);
  const std::string_view view = v;
  if (view.starts_with(kUserPrefix))
    return metadata_beneath(policy.user_root->fd(), view.substr(kUserPrefix.size()), nullptr);
  if (view.starts_with(kResourcePrefix)) {
    const std::string_view rest = view.substr(kResourcePrefix.size());
    // The overlays are asked before the game root, in the same order as for reads, so the size
    // reported belongs to the file a read would pick.
    if (auto overlay = resource_overlay_metadata(policy, rest)) return overlay;
    return metadata_beneath(policy.resource_root->fd(), rest, nullptr);
  }
  IoError folder_error;
  if (auto found = metadata_beneath(policy.user_root->fd(), view, &folder_error)) return found;
  // The same rule as in locate_any: an error other than NotFound in the user folder ends the
  // search, and the game side is not asked.
  if (folder_error.kind != IoErrorKind::NotFound) return std::nullopt;
  if (auto overlay = resource_overlay_metadata(policy, view)) return overlay;
  return metadata_beneath(policy.resource_root->fd(), view, nullptr);
}

// A file of 1024 bytes gives "Some((false, 1024))". The read-only flag is left out.
std::string metadata_outcome(const std::optional<PolicyMetadata>& metadata) {
  if (!metadata) return "None";
  return "Some((" + std::string(metadata->is_folder ? "true" : "false") + ", " + std::to_string(metadata->size) +
         "))";
}

FileResult<std::vector<std::string>> enumerate_untraced(const PolicyRoot& resource_root, const PolicyRoot& user_root,
                                                        std::string_view path, const EnumerateOptions& options) {
  const std::string v = user_with_slashes(path);
  const std::string_view view = v;
  if (view.starts_with(kResourcePrefix))
    return enumerate_beneath_root(resource_root, view.substr(kResourcePrefix.size()), options,
                                  sysprg_variant_only(resource_root));
  if (view.starts_with(kUserPrefix))
    return enumerate_beneath_root(user_root, view.substr(kUserPrefix.size()), options, false);

  FileResult<std::vector<std::string>> user = enumerate_beneath_root(user_root, view, options, false);
  // A missing user folder is normal and leaves the game side to answer; other user-side errors end
  // the listing.
  if (!user && user.error().kind != IoErrorKind::NotFound) return user;
  FileResult<std::vector<std::string>> game =
      enumerate_beneath_root(resource_root, view, options, sysprg_variant_only(resource_root));
  // With the folder missing on both sides, the user side's NotFound is the answer.
  if (!user && !game && game.error().kind == IoErrorKind::NotFound) return user;
  // Other game-side errors fail the whole listing, even when user names were found. NotFound is
  // let through, and the user names stand alone.
  if (!game && game.error().kind != IoErrorKind::NotFound) return game;

  // The user folder's names as they are (its own repeats kept), then each game-folder name not listed
  // yet, ASCII case ignored.
  std::vector<std::string> names = user ? std::move(*user) : std::vector<std::string>{};
  // Holds lowered names for comparison, while the output keeps the spelling found. User "Save.dat"
  // with game "SAVE.DAT" and "a.txt" gives "Save.dat", "a.txt".
  std::unordered_set<std::string> seen;
  for (const std::string& name : names) seen.insert(archive::ascii_lowered(name));
  if (game)
    for (std::string& name : *game)
      if (seen.insert(archive::ascii_lowered(name)).second) names.push_back(std::move(name));
  // The limit was handed to each side separately, so the merged list can exceed it: with a limit
  // of 3, three user names and two new game names make 5 and are cut to the three user names. The
  // cast loses nothing, as the limit is below names.size() here.
  if (options.limit != 0 && names.size() > options.limit) names.resize(static_cast<std::size_t>(options.limit));
  return names;
}

FileResult<Bytes> read_user_untraced(const PolicyRoot& user_root, std::string_view path) {
  // Reading passes `create_missing` as false, so looking for a file leaves no folders behind.
  UserParent parent = QM_TRY(open_user_parent_dir(user_root, path, false));
  // The name was resolved by open_user_parent_dir, so it is opened as it stands. O_NOFOLLOW still
  // rejects a link in this last place.
  UniqueFd file = QM_TRY(pfs::open_at(parent.folder.get(), parent.name.c_str(), kReadStepFlags));
  return read_regular_file_capped(std::move(file), kUserFileCap, "user file budget exceeded",
                                  pfs::io_error(IoErrorKind::InvalidData, "user file budget exceeded"));
}

}  // namespace

// Splits "a//./b\c" into "a", "b", "c". ".." is kept for the caller to judge. The views point into
// `path` and last no longer than its text.
std::vector<std::string_view> split_path_components(std::string_view path) {
  std::vector<std::string_view> components;
  std::size_t start = 0;
  // When no separator is left, `end` is path.size() and `start` becomes one more, which ends the
  // loop. A trailing separator gives one last empty component, which is dropped.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    start = end + 1;
    if (!component.empty() && component != ".") components.push_back(component);
  }
  return components;
}

FileResult<std::vector<std::string>> parse_relative_path(std::string_view path) {
  // Names are later passed on as C strings, which a NUL would cut short. Refusing ":" also covers
  // drive paths such as "C:/x".
  if (path.find('\0') != std::string_view::npos || path.find(':') != std::string_view::npos) return refused();
  // Must be tested before splitting, which drops empty components and would turn "/a" into the
  // relative "a".
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) return refused();
  std::vector<std::string> components;
  for (const std::string_view component : split_path_components(path)) {
    // The walk opens one folder from another, so ".." could climb above the root. It is refused
    // wherever it stands, even in "a/../b", which would stay inside.
    if (component == ".." || is_engine_file_name(component)) return refused();
    // Copied into strings because callers pass temporaries, such as the result of
    // user_with_slashes.
    components.emplace_back(component);
  }
  return components;
}

FileResult<std::string> resolve_entry_name(int folder, std::string_view name) {
  pfs::DirectoryListing listing = QM_TRY(pfs::DirectoryListing::open(folder));
  std::optional<std::string> candidate;
  bool ambiguous = false;
  std::uint64_t compared = 0;
  for (;;) {
    const std::optional<std::string_view> entry = QM_TRY(listing.next());
    if (!entry) break;
    // An exact match wins even after other spellings were seen: with "Data", "DATA" and "data"
    // present, "data" is found, while "dAta" is ambiguous.
    if (*entry == name) return std::string(name);
    if (entry->size() == name.size() && equals_ignoring_ascii_case(*entry, name)) {
      // True from the second match on; a third keeps it true because `candidate` stays set.
      ambiguous = candidate.has_value();
      candidate = std::string(*entry);
    }
    // Stops with an error, since reporting the name as absent after a partial scan could be wrong.
    // The exact test above comes first, so an exact match just past the budget still counts.
    if (++compared > kFolderScanBudget)
      return std::unexpected(pfs::io_error(IoErrorKind::InvalidData, "directory entry budget exceeded"));
  }
  // Judged after the full scan, because an exact match could still have turned up later.
  if (ambiguous) return invalid_input("ambiguous case-insensitive filename");
  if (candidate) return std::move(*candidate);
  // The unchanged name lets a following open report NotFound itself, and gives folder creation and
  // renames the name to use.
  return std::string(name);
}

FileResult<UniqueFd> open_beneath_root(int root, std::string_view path, bool want_folder) {
  const std::vector<std::string> components = QM_TRY(parse_relative_path(user_with_slashes(path)));
  return open_components(root, components, want_folder ? Want::Folder : Want::File);
}

// "mvk-resource\MVK0001.cad" becomes "mvk-user/MVK0001.cad", while "mvk-resource/sub/a.sud" keeps
// its prefix.
std::string to_user_virtual_path(std::string_view path) {
  std::string v = user_with_slashes(path);
  const std::string_view view = v;
  if (view.starts_with(kResourcePrefix) && is_user_area_name(view.substr(kResourcePrefix.size())))
    return std::string(kUserPrefix) + std::string(view.substr(kResourcePrefix.size()));
  return v;
}

bool resource_path_maps_to_user(std::string_view path) {
  // The first test is needed because a path that already starts with "mvk-user/" would pass the
  // second without having been rewritten.
  return user_with_slashes(path).starts_with(kResourcePrefix) && to_user_virtual_path(path).starts_with(kUserPrefix);
}

FileResult<UniqueFd> open_game_file(const PolicyRoot& resource_root, std::string_view path) {
  const std::string v = user_with_slashes(path);
  std::string_view view = v;
  // Without this test the prefix would be taken for a folder called "mvk-user" inside the game
  // folder.
  if (view.starts_with(kUserPrefix)) return refused();
  if (view.starts_with(kResourcePrefix)) view.remove_prefix(kResourcePrefix.size());
  return open_beneath_root(resource_root.fd(), view, false);
}

FileResult<Bytes> read_game_file_limited(const PolicyRoot& resource_root, std::string_view path, std::uint64_t limit) {
  UniqueFd fd = QM_TRY(open_game_file(resource_root, path));
  return read_fd_with_limit(std::move(fd), limit);
}

std::optional<UniqueFd> open_in_patch_folders(const FilePolicy& policy, std::string_view path) {
  if (!policy.ciallohook_config) return std::nullopt;
  for (const std::string& folder : policy.ciallohook_config->patch_folders) {
    // The patch folder's own name goes through the same path checks, since it is joined in front
    // and walked from the game root. An empty folder name makes the path start with "/", which is
    // refused.
    FileResult<UniqueFd> opened = open_beneath_root(policy.resource_root->fd(), folder + "/" + std::string(path), false);
    // A failure of whatever kind, including a refused or ambiguous name, moves on to the next
    // folder, so the order of patch_folders is their priority.
    if (opened) return std::move(*opened);
  }
  return std::nullopt;
}

FileResult<Bytes> policy_read_file(const FilePolicy& policy, std::string_view path) {
  FileResult<Bytes> result = read_any(policy, path);
  if (file_trace_enabled()) trace_file_operation("read", path, trace_outcome(traced_count(result)));
  return result;
}

// Three outcomes: an error, a descriptor, or success with an empty optional for a packed file. The
// size cap is not applied here, so a caller that maps the file must look at its size itself.
FileResult<std::optional<UniqueFd>> policy_open_file(const FilePolicy& policy, std::string_view path) {
  FileResult<LocatedFile> located = locate_any(policy, path, true);
  if (file_trace_enabled()) trace_file_operation("open", path, located ? "ok" : "error");
  if (!located) return std::unexpected(std::move(located).error());
  if (OpenedFile* file = std::get_if<OpenedFile>(&*located)) return std::move(file->fd);
  return std::optional<UniqueFd>{};
}

FileResult<Bytes> policy_read_user_file(const PolicyRoot& user_root, std::string_view path) {
  FileResult<Bytes> result = read_user_untraced(user_root, path);
  if (file_trace_enabled()) trace_file_operation("read_user", path, trace_outcome(traced_count(result)));
  return result;
}

std::optional<PolicyMetadata> policy_metadata(const FilePolicy& policy, std::string_view path) {
  std::optional<PolicyMetadata> result = metadata_untraced(policy, path);
  if (file_trace_enabled()) trace_file_operation("metadata", path, metadata_outcome(result));
  return result;
}

// `path` comes without the "mvk-resource/" prefix. Folders are not reported: patch folders are
// searched for regular files, and package entries are given as files.
std::optional<PolicyMetadata> resource_overlay_metadata(const FilePolicy& policy, std::string_view path) {
  if (std::optional<UniqueFd> patched = open_in_patch_folders(policy, path)) return metadata_of(*patched, true);
  if (!policy.evb_package) return std::nullopt;
  // The package is searched by normalized key; a path that has no such key cannot match an entry.
  const std::optional<std::string> key = normalize_evb_path(path);
  if (!key) return std::nullopt;
  const auto found = policy.evb_package->files().find(*key);
  if (found == policy.evb_package->files().end()) return std::nullopt;
  // The unpacked size is the number of bytes a script expects to read, whatever room the entry
  // takes in the package.
  return PolicyMetadata{found->second.unpacked_size, false, true};
}

// After the rewrite "mvk-resource/a.sud" is looked up in the user folder alone, so a game file of
// that name is not reported.
std::optional<PolicyMetadata> policy_metadata_for_script_path(const FilePolicy& policy, std::string_view path) {
  return policy_metadata(policy, to_user_virtual_path(path));
}

FileResult<std::vector<std::string>> policy_enumerate_dir(const PolicyRoot& resource_root, const PolicyRoot& user_root,
                                                          std::string_view path, const EnumerateOptions& options) {
  FileResult<std::vector<std::string>> result = enumerate_untraced(resource_root, user_root, path, options);
  if (file_trace_enabled()) trace_file_operation("enumerate", path, trace_outcome(traced_count(result)));
  return result;
}

FileResult<std::vector<std::string>> enumerate_beneath_root(const PolicyRoot& root, std::string_view path,
                                                            const EnumerateOptions& options, bool map_overlay_names) {
  std::vector<std::string> components = QM_TRY(parse_relative_path(path));
  std::string pattern = "*";
  if (!components.empty()) {
    // A last component that is not valid UTF-8 leaves the pattern at "*", but it is still removed
    // from the folder path.
    if (archive::is_valid_utf8(components.back())) pattern = components.back();
    components.pop_back();
  }
  // Must stay open until the walk below is done, as the walk is given its raw descriptor.
  const UniqueFd folder = QM_TRY(open_components(root.fd(), components, Want::Folder));
  std::uint64_t counter = 0;
  EnumerationRequest request{std::move(pattern), options.want_folders, map_overlay_names, options.recursive,
                             options.limit, {}};
  QM_TRY(enumerate_tree_matches(WalkFolder{folder.get(), "", 0, counter}, request));
  return std::move(request.results);
}

bool sysprg_variant_only(const PolicyRoot& resource_root) {
  // Failures of all kinds count as absence here, and letter case is ignored, so "SYSPRG.ARC"
  // counts as present.
  if (open_game_file(resource_root, "sysprg.arc")) return false;
  return open_game_file(resource_root, "sysprg.e2.arc").has_value() ||
         open_game_file(resource_root, "sysprg.en.arc").has_value();
}

FileResult<UserParent> open_user_parent_dir(const PolicyRoot& user_root, std::string_view path, bool create_missing) {
  // Rewritten first, so a script may name "mvk-resource/a.sud" and reach the user folder; what
  // still has the game prefix afterwards is refused.
  const std::string v = to_user_virtual_path(path);
  std::string_view view = v;
  if (view.starts_with(kResourcePrefix)) return refused();  // the game folder is never written
  if (view.starts_with(kUserPrefix)) view.remove_prefix(kUserPrefix.size());
  const std::vector<std::string> components = QM_TRY(parse_relative_path(view));
  // The root has no parent folder and name to return.
  if (components.empty()) return invalid_input();
  UniqueFd current = QM_TRY(pfs::duplicate_fd(user_root.fd()));
  // Stops before the last component: "a/b/c.sud" opens "a" and then "b", and returns "b" with the
  // name "c.sud".
  for (std::size_t i = 0; i + 1 < components.size(); ++i) {
    // Looked up before creating, so asking for "save" uses an existing "Save" and does not add a
    // second folder that would make later lookups ambiguous.
    const std::string name = QM_TRY(resolve_entry_name(current.get(), components[i]));
    // An existing folder makes the creation fail; the open below then finds it.
    // Below the depth limit nothing is created: a game cannot build an endless chain of folders.
    if (create_missing && i < kMaxCreatedFolderDepth && pfs::make_dir_at(current.get(), name.c_str(), kCreatedFolderMode))
      QM_TRY(pfs::sync_fd(current.get()));
    // A creation that failed for another reason shows up here as the failed open. Index 31 is the
    // last at which a folder is created; from index 32 on a missing folder ends the walk here.
    current = QM_TRY(open_step(current.get(), name, kWriteFolderFlags));
  }
  // The last component is neither opened nor checked, so callers must cope with its being absent,
  // a folder or a link.
  std::string name = QM_TRY(resolve_entry_name(current.get(), components.back()));
  return UserParent{std::move(current), std::move(name)};
}

FileResult<void> policy_create_dir(const PolicyRoot& user_root, std::string_view path) {
  const UserParent parent = QM_TRY(open_user_parent_dir(user_root, path, false));
  // Parent folders must exist already, and an entry of that name, in whatever ASCII case, makes
  // this fail.
  QM_TRY(pfs::make_dir_at(parent.folder.get(), parent.name.c_str(), kCreatedFolderMode));
  // Syncing the parent makes the new entry durable. If this fails, an error is returned although
  // the folder exists.
  return pfs::sync_fd(parent.folder.get());
}

FileResult<void> policy_rename_durable(const PolicyRoot& user_root, std::string_view source, std::string_view target) {
  // Opened before the target, so a missing source folder fails before target folders are made. A
  // missing source file shows up later, at the rename, when those folders may already exist.
  const UserParent from = QM_TRY(open_user_parent_dir(user_root, source, false));
  const UserParent to = QM_TRY(open_user_parent_dir(user_root, target, true));
  QM_TRY(pfs::rename_at(from.folder.get(), from.name.c_str(), to.folder.get(), to.name.c_str()));
  // The rename has taken effect by now and is not undone. Both folders changed, so both need a
  // sync; if the first fails, the second is not tried.
  FileResult<void> synced = pfs::sync_fd(from.folder.get());
  if (synced) synced = pfs::sync_fd(to.folder.get());
  // The text sets this case apart from a rename that did not happen: the source name is already
  // gone, so repeating the call would not find it. Kind and system error come from the failed
  // sync.
  if (!synced)
    return std::unexpected(IoError{"rename committed; durability uncertain", synced.error().kind, synced.error().os_error});
  return {};
}

}  // namespace quillmere::app
