/*
 * Passes the VM's file requests to the host file functions and adds their cost to the runtime's
 * work_bytes counter. Reads that bring in data are charged by its size, listings by a figure
 * computed from the names, and a size lookup by a fixed amount; plain existence tests add nothing
 * here. The methods share one HostFileAccess, so a change to the search paths or archives through
 * one method acts on the same file state the others use.
 */
#include "quillmere-app/system/src/vm_file_back_ends.hpp"

#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/host_paths.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/system/src/file_roots.hpp"
#include "quillmere-app/system/src/host_save.hpp"

namespace quillmere::app {

namespace {

namespace pfs = platform::fs;

// The canonical form of a folder, or nothing when it has none.
std::optional<std::string> canonical_folder(std::string_view folder) {
  // An empty folder name means no root, so read_host_file skips it rather than resolving it to
  // some folder.
  if (folder.empty()) return std::nullopt;
  auto canonical = pfs::canonical_path(std::string(folder).c_str());
  if (!canonical) return std::nullopt;
  return std::move(*canonical);
}

// Charges the bytes a read brought in to the runtime's file work.
std::optional<Bytes> charged(GameFileState& files, std::optional<Bytes> bytes) {
  // A failed read adds nothing, and an empty file counts as a read of 0 bytes.
  if (bytes) files.work_bytes += bytes->size();
  return bytes;
}

}  // namespace

std::optional<Bytes> VmFileBackEnds::read_loose_file(std::string_view path) {
  return charged(access_.files, host_read_loose_file(access_.files, path));
}
std::optional<Bytes> VmFileBackEnds::read_archive_entry(std::string_view archive, std::string_view file) {
  return charged(access_.files, host_read_archive_entry(access_, archive, file));
}
bool VmFileBackEnds::archive_entry_exists(std::string_view archive, std::string_view file) {
  return host_archive_entry_exists(access_.files, archive, file);
}
bool VmFileBackEnds::file_exists(std::string_view path) { return host_file_exists(access_.files, path); }
bool VmFileBackEnds::directory_exists(std::string_view path) { return host_directory_exists(access_.files, path); }
bool VmFileBackEnds::path_exists(std::string_view path) { return host_path_exists(access_.files, path); }
std::optional<Bytes> VmFileBackEnds::read_user_file(std::string_view path) {
  return charged(access_.files, host_read_user_file_bytes(access_.files, path));
}
std::optional<Bytes> VmFileBackEnds::load_file_bytes(std::string_view archive, std::string_view file) {
  return charged(access_.files, host_load_file_bytes(access_, archive, file));
}

std::optional<std::uint64_t> VmFileBackEnds::loaded_file_size(std::string_view archive, std::string_view file) {
  // "main" also starts the scenario when it is loaded: only the load itself may answer for it.
  if (!archive.empty() || archive::equals_ignoring_ascii_case(file, "main")) return std::nullopt;
  // The archives pointer must be set here, as it is dereferenced without a test.
  const std::optional<std::uint64_t> size = loose_resource_size(*access_.files.archives, file);
  // No contents were read, so the charge is the fixed price of a lookup and not the size found. A
  // lookup without an answer is not charged here.
  if (size) access_.files.work_bytes += kFileLookupWorkBytes;
  return size;
}

std::optional<Bytes> VmFileBackEnds::read_host_file(std::string_view path) {
  // The path is resolved before it is compared, and the roots go through the same resolution, so
  // the prefix test sees two canonical forms. A path inside the game folder that climbs out
  // through ".." is judged by where it ends up.
  auto resolved = pfs::canonical_path(std::string(path).c_str());
  if (!resolved) return std::nullopt;
  std::vector<std::optional<std::string>> roots;
  // A file policy set for this thread replaces the runtime's own folders entirely; the two sets
  // are not merged.
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    roots = {canonical_folder(policy->resource_root_path), canonical_folder(policy->user_root_path)};
  } else {
    const HostRoots& host = access_.files.roots;
    roots = {canonical_folder(absolute_host_path(host.game_folder)),
             host.user_folder ? canonical_folder(absolute_host_path(*host.user_folder)) : std::nullopt};
  }
  // The first root that contains the path settles the answer: if the read then fails, the result
  // is nothing and the other root is not tried.
  for (const std::optional<std::string>& root : roots)
    if (root && path_begins_with(*resolved, *root))
      return charged(access_.files, read_host_file_capped(*resolved, kGameFileReadCap));
  return std::nullopt;
}

std::expected<void, std::string> VmFileBackEnds::write_file_bytes(std::string_view path,
                                                                  std::span<const std::uint8_t> bytes) {
  ScriptFileAccess files(access_.files);
  // The host function reports only success or failure, so the error text is the same for every
  // cause.
  if (!host_write_file_bytes(runtime_, files, path, bytes)) return std::unexpected(std::string("save failed"));
  return {};
}

bool VmFileBackEnds::delete_file(std::string_view directory, std::string_view file) {
  return host_delete_file(access_.files, directory, file);
}

std::string VmFileBackEnds::configured_root() { return default_primary_root(); }

std::vector<std::string> VmFileBackEnds::removable_media_roots() {
  return find_removable_media_roots(runtime_, secondary_root_);
}

void VmFileBackEnds::retry_quit_prompt(std::string_view subdirectory, std::string_view prompt) {
  (void)host_retry_quit_prompt(runtime_, subdirectory, prompt);
}

// Only raises the flag; the call returns normally and nothing is stopped here.
void VmFileBackEnds::request_exit() { runtime_.data.exit_requested = true; }

void VmFileBackEnds::set_additional_resource_search(bool enabled) {
  host_set_additional_resource_search(access_.files, enabled ? 1 : 0);
}

void VmFileBackEnds::prepend_resource_search_path(std::string_view path) {
  host_prepend_resource_search_path(access_.files, path);
}

bool VmFileBackEnds::test_path_writable(std::string_view folder) { return host_test_path_writable(access_.files, folder); }

std::optional<std::string> VmFileBackEnds::find_game_executable() { return host_find_game_executable(access_.files); }

// The names are copied into a vector of their own, which is then moved into the registration.
void VmFileBackEnds::register_composite_archive(std::string_view name, std::span<const std::string> members) {
  (void)host_register_composite_archive(access_.files, name, std::vector<std::string>(members.begin(), members.end()));
}

std::vector<std::string> VmFileBackEnds::enumerate_files(std::string_view pattern, bool recursive) {
  // A listing that gives no answer becomes an empty list, so the caller cannot tell it from a
  // pattern that matched nothing.
  std::vector<std::string> names =
      host_enumerate_files(access_.files, pattern, recursive ? 1 : 0, 0).value_or(std::vector<std::string>());
  access_.files.work_bytes += listing_work_bytes(names);
  return names;
}

std::vector<std::string> VmFileBackEnds::enumerate_directories(std::string_view pattern) {
  std::vector<std::string> names = host_enumerate_directories(access_.files, pattern, 0);
  access_.files.work_bytes += listing_work_bytes(names);
  return names;
}

std::optional<std::vector<std::string>> VmFileBackEnds::enumerate_resources(std::string_view pattern) {
  std::optional<std::vector<std::string>> names = host_enumerate_resources(access_.files, pattern);
  // Unlike enumerate_files, this keeps "no answer" apart from an empty list. It charges the price
  // of a folder walk for the former, as there are no names to compute a cost from.
  access_.files.work_bytes += names ? listing_work_bytes(*names) : kFolderWalkWorkBytes;
  return names;
}

std::optional<vm::RollingHash> VmFileBackEnds::hash_file(std::string_view path, vm::RollingHash state) {
  ScriptFileAccess files(access_.files);
  // Each chunk continues from the state the previous one left, so the chunks must arrive in file
  // order. Work is charged as they arrive: a read that breaks off after two chunks has paid for
  // both, though its partial hash is dropped.
  const bool whole = host_hash_file(files, path, [&](std::span<const std::uint8_t> chunk) {
    state = vm::rolling_hash_step(state, chunk);
    access_.files.work_bytes += chunk.size();
  });
  if (!whole) return std::nullopt;
  return state;
}

std::optional<Bytes> VmFileBackEnds::read_script_file(std::string_view path) {
  // An empty loose file still counts as found and hides a user file of the same name. Both methods
  // charge their own reads, so adding a charge here would count the bytes twice.
  if (auto loose = read_loose_file(path)) return loose;
  return read_user_file(path);
}

// The app:: prefix is needed because the bare name would find this method instead of the free
// function. The empty archive name asks for a file outside any named archive.
bool VmFileBackEnds::game_file_exists(std::string_view path) { return app::game_file_exists(access_.files, "", path); }

}  // namespace quillmere::app
