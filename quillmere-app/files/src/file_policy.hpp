#pragma once
// The file sandbox of a hosted session. Every file the engine touches lies beneath one of two folders
// opened once at boot and verified: the resource root (the game folder, only read) and the user root
// (saves, settings, files the game writes). Operations resolve paths relative to these descriptors, one
// component at a time (user_files.hpp), so no host path outside the roots is ever formed.
//
// The policy sits in a thread-local slot of the engine thread around every host call that may reach a
// file; code deep in the native calls asks the slot instead of taking the policy as an argument. An
// empty slot means a standalone run without a sandbox.
//
// Errors are platform::fs::IoError: callers branch on the kind only. Root failures carry the text
// "host_policy:{stage}:{code}" and never a path.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/fs/descriptor.hpp"
#include "platform/fs/io_error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quillmere::app {

using platform::fs::IoError;
using platform::fs::IoErrorKind;
using platform::fs::UniqueFd;

template <typename T>
using FileResult = std::expected<T, IoError>;
using Bytes = std::vector<std::uint8_t>;

// Byte caps of one read: a file of exactly the cap is read, one byte more is refused (invalid data).
inline constexpr std::uint64_t kResourceFileCap = 268'435'456;  // loose files of the game folder
inline constexpr std::uint64_t kUserFileCap = 67'108'864;       // files of the user folder
// Entries one case-insensitive name lookup may read in one folder ("." and ".." count).
inline constexpr std::uint64_t kFolderScanBudget = 100'000;

// Stage bases of the two roots: canonicalising is the base, then status (+1), open (+3), descriptor
// link (+4), descriptor status (+5), identity check (+6). +2 is unused.
inline constexpr int kResourceRootStage = 101;
inline constexpr int kUserRootStage = 111;
inline constexpr int kNestedRootsStage = 120;

// The overlays of the game folder: an opened Enigma Virtual Box package (evb.hpp) and what
// CialloHook.ini declares (ciallohook.hpp). Resource reads look in the patch folders, then the package,
// then the game root.
class EvbPackage;
struct CialloHookConfig;

// One verified root folder: a read-only directory descriptor, owned, closed with the last holder.
// It is never read directly; operations duplicate it or open beneath it.
class PolicyRoot {
public:
  explicit PolicyRoot(UniqueFd fd) : fd_(std::move(fd)) {}
  [[nodiscard]] int fd() const { return fd_.get(); }

private:
  UniqueFd fd_;
};

// Immutable once the boot has built it; copies share the roots and overlays (atomic reference counts),
// so a copy may be dropped on any thread.
struct FilePolicy {
  std::string resource_root_path;  // canonical host path of the game folder
  std::string user_root_path;      // canonical host path of the user folder
  std::shared_ptr<const PolicyRoot> resource_root;
  std::shared_ptr<const PolicyRoot> user_root;
  std::shared_ptr<const EvbPackage> evb_package;              // evb.hpp
  std::shared_ptr<const CialloHookConfig> ciallohook_config;  // ciallohook.hpp
};

// A new error of the same kind with the text "host_policy:{stage}:{code}", code being the error's
// system error number or 0. The given error's text is dropped: it may hold a path.
[[nodiscard]] IoError host_policy_error(int stage, const IoError& error);

struct OpenedRoot {
  std::string canonical_path;
  UniqueFd fd;
};

// Canonicalises `path`, opens it as a folder without following links and accepts it only when the
// opened folder is the one the canonical path names (same device and inode, /proc link equal to the
// canonical path component by component). Failures are host_policy_error of the failing step's stage,
// counted from `stage_base`.
[[nodiscard]] FileResult<OpenedRoot> open_policy_root(std::string_view path, int stage_base);

// Refuses two roots of which one lies inside the other or both are the same folder, whole components
// compared: permission denied, "host_policy:120:0".
[[nodiscard]] FileResult<void> check_policy_roots_apart(std::string_view resource_root_path,
                                                        std::string_view user_root_path);

// Opens both roots (stages 101 and 111), checks them apart and builds the policy without overlays.
[[nodiscard]] FileResult<FilePolicy> open_file_policy(std::string_view resource_root, std::string_view user_root);

// --- the thread-local slot (one per thread, empty at thread start) ---
// Puts `policy` into the calling thread's slot (nothing empties it), destroying what it held before.
void install_thread_file_policy(std::optional<FilePolicy> policy);
// A copy of the calling thread's policy, or nothing when the slot is empty.
[[nodiscard]] std::optional<FilePolicy> clone_thread_file_policy();
[[nodiscard]] bool file_policy_installed();

// Installs a policy for one host call and puts back what the slot held before when the scope ends,
// whether it ends normally or by an exception. Scopes nest.
class ScopedFilePolicy {
public:
  explicit ScopedFilePolicy(std::optional<FilePolicy> policy);
  ~ScopedFilePolicy();
  ScopedFilePolicy(const ScopedFilePolicy&) = delete;
  ScopedFilePolicy& operator=(const ScopedFilePolicy&) = delete;

private:
  std::optional<FilePolicy> previous_;
};

// --- capped reads ---
// Whole regular files read within a cap (the descriptor layer reads them for every library).
using platform::fs::read_regular_file_capped;
// read_regular_file_capped with the text "resource file budget exceeded".
[[nodiscard]] FileResult<Bytes> read_fd_with_limit(UniqueFd fd, std::uint64_t limit);

// --- the file trace ---
// QUILLMERE_FILE_TRACE present (any value, empty included) turns the trace on; it is read once, by the
// first traced operation of the process. Each traced operation then writes one line to standard error:
//   file {operation} "{path as given, escaped}" -> {outcome}
// The outcome is Ok({bytes or names}), Err({kind name}), None or Some(({is folder}, {size})).
[[nodiscard]] bool file_trace_enabled();
[[nodiscard]] std::string format_file_trace_line(std::string_view operation, std::string_view path,
                                                 std::string_view outcome);
// Writes the line when the trace is on.
void trace_file_operation(std::string_view operation, std::string_view path, std::string_view outcome);
// "Ok({count})" or "Err({kind name})".
[[nodiscard]] std::string trace_outcome(const FileResult<std::uint64_t>& count_or_error);

}  // namespace quillmere::app
