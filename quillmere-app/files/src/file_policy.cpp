/*
 * Opens and verifies the two root folders, holds the calling thread's policy and formats the
 * optional trace of file operations. open_file_policy opens the resource root, then the user root,
 * then compares their canonical paths, and the first failing step ends it. The finished policy
 * reaches other code through one thread-local slot, which the install and clone functions and
 * ScopedFilePolicy share without a lock. The trace does not depend on that slot: a flag of the
 * whole process decides whether lines are written.
 */
#include "quillmere-app/files/src/file_policy.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "quillmere-app/files/src/host_paths.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

thread_local std::optional<FilePolicy> g_thread_policy;

std::unexpected<IoError> stage_failure(int stage, const IoError& error) {
  return std::unexpected(host_policy_error(stage, error));
}

// Appends the path in quotes with line breaks and other control bytes escaped, so a file name can
// neither end the quoted part early nor spread one operation over two lines.
void escape_trace_path(std::string& out, std::string_view path) {
  out += '"';
  for (const char ch : path) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7F) out += fmt::format("\\u{{{:x}}}", byte);
        else out += ch;
    }
  }
  out += '"';
}

}  // namespace

IoError host_policy_error(int stage, const IoError& error) {
  return IoError{fmt::format("host_policy:{}:{}", stage, error.os_error), error.kind, error.os_error};
}

FileResult<OpenedRoot> open_policy_root(std::string_view path, int stage_base) {
  const std::string given(path);
  auto canonical = pfs::canonical_path(given.c_str());
  if (!canonical) return stage_failure(stage_base, canonical.error());
  // Device and inode are taken before the open, so the comparison below can notice a folder
  // replaced between the two calls.
  auto by_path = pfs::stat_path(canonical->c_str());
  if (!by_path) return stage_failure(stage_base + 1, by_path.error());
  // O_NOFOLLOW covers only the last component; a link put in place of an earlier one has to show
  // in the descriptor's link, read next.
  auto fd = pfs::open_at(AT_FDCWD, canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!fd) return stage_failure(stage_base + 3, fd.error());
  auto link = pfs::descriptor_link(fd->get());
  if (!link) return stage_failure(stage_base + 4, link.error());
  auto by_fd = pfs::stat_fd(fd->get());
  if (!by_fd) return stage_failure(stage_base + 5, by_fd.error());
  // The folder opened must be the one the canonical path named when it was resolved: a folder swapped
  // in between (or a link planted at the last step) is refused.
  const bool same = by_fd->type == pfs::EntryType::Directory && by_fd->device == by_path->device &&
                    by_fd->inode == by_path->inode && path_components(*link) == path_components(*canonical);
  // No system call failed here, so the code is 0: for the resource root the text is
  // host_policy:107:0.
  if (!same) return stage_failure(stage_base + 6, pfs::io_error(IoErrorKind::PermissionDenied));
  return OpenedRoot{std::move(*canonical), std::move(*fd)};
}

FileResult<void> check_policy_roots_apart(std::string_view resource_root_path, std::string_view user_root_path) {
  // Asked both ways round, since either root may be the outer one. Both paths must already be
  // canonical, or a link could hide the nesting.
  if (path_begins_with(user_root_path, resource_root_path) || path_begins_with(resource_root_path, user_root_path))
    return stage_failure(kNestedRootsStage, pfs::io_error(IoErrorKind::PermissionDenied));
  return {};
}

FileResult<FilePolicy> open_file_policy(std::string_view resource_root, std::string_view user_root) {
  OpenedRoot resource = QM_TRY(open_policy_root(resource_root, kResourceRootStage));
  OpenedRoot user = QM_TRY(open_policy_root(user_root, kUserRootStage));
  QM_TRY(check_policy_roots_apart(resource.canonical_path, user.canonical_path));
  // The paths are moved out only now, after the check above has read them.
  return FilePolicy{std::move(resource.canonical_path), std::move(user.canonical_path),
                    std::make_shared<const PolicyRoot>(std::move(resource.fd)),
                    std::make_shared<const PolicyRoot>(std::move(user.fd)), nullptr, nullptr};
}

void install_thread_file_policy(std::optional<FilePolicy> policy) { g_thread_policy = std::move(policy); }

std::optional<FilePolicy> clone_thread_file_policy() { return g_thread_policy; }

bool file_policy_installed() { return g_thread_policy.has_value(); }

ScopedFilePolicy::ScopedFilePolicy(std::optional<FilePolicy> policy)
    : previous_(std::exchange(g_thread_policy, std::move(policy))) {}

// Writes to the slot of the thread that runs it, so the object must end on the thread that made
// it, and nested scopes in reverse order. A policy installed meanwhile is overwritten.
ScopedFilePolicy::~ScopedFilePolicy() { g_thread_policy = std::move(previous_); }

FileResult<Bytes> read_fd_with_limit(UniqueFd fd, std::uint64_t limit) {
  return read_regular_file_capped(std::move(fd), limit, "resource file budget exceeded",
                                  pfs::io_error(IoErrorKind::InvalidInput));
}

bool file_trace_enabled() {
  static std::once_flag once;
  static bool enabled = false;
  // Threads arriving together wait here until the flag is set, so the plain bool needs no other
  // lock.
  std::call_once(once, [] { enabled = std::getenv("QUILLMERE_FILE_TRACE") != nullptr; });
  return enabled;
}

// Only the path is escaped; operation and outcome must not contain line breaks. Reading a.txt with
// 5 bytes could give: file read "a.txt" -> Ok(5).
std::string format_file_trace_line(std::string_view operation, std::string_view path, std::string_view outcome) {
  std::string line = "file ";
  line += operation;
  line += ' ';
  escape_trace_path(line, path);
  line += " -> ";
  line += outcome;
  line += '\n';
  return line;
}

void trace_file_operation(std::string_view operation, std::string_view path, std::string_view outcome) {
  if (!file_trace_enabled()) return;
  const std::string line = format_file_trace_line(operation, path, outcome);
  // One write per line, so lines of several threads do not interleave.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

std::string trace_outcome(const FileResult<std::uint64_t>& count_or_error) {
  if (count_or_error) return fmt::format("Ok({})", *count_or_error);
  // Only the kind is shown, because the error's text may hold a host path.
  return fmt::format("Err({})", pfs::io_error_kind_name(count_or_error.error().kind));
}

}  // namespace quillmere::app
