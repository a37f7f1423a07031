/*
 * Answers a script's questions about the machine it runs on, mapping Win32 notions onto POSIX
 * calls. Named mutexes become flock locks: creation finds a private folder, locks a file in it and
 * parks the descriptor in the caller's table until release. File attributes are split between the
 * permission bits and an extended attribute, so the reader and the writer must agree on the mask
 * and byte order. The mutex folder and the attribute query ask for the thread's file policy on
 * each call and take host paths only when there is none. Failures come back as false, an empty
 * value or a sentinel.
 */
#include "quillmere-app/system/src/host_identity.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/files/src/user_files.hpp"

namespace quillmere::app {
namespace {

// Write permission for owner, group and others together. A file reads as read-only only when all
// three are clear: 0444 does, 0464 does not.
constexpr mode_t kWriteBits = 0222;

// A folder `name` inside `parent`, made 0700 when missing; refused unless it is a real folder (no link)
// owned by us that nobody else may write.
UniqueFd open_private_folder(int parent, const char* name) {
  // An existing entry is acceptable here because the checks below decide whether it can be used.
  if (::mkdirat(parent, name, 0700) != 0 && errno != EEXIST) return UniqueFd();
  UniqueFd folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder.valid()) return UniqueFd();
  struct stat st{};
  // The checks run on the open descriptor, so they describe the very folder that is returned, even
  // if the name is replaced meanwhile.
  if (::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 0022) != 0)
    return UniqueFd();
  return folder;
}

UniqueFd open_mutex_folder(const vm::EnvLookup& env) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    // A policy without a user root leaves no place for locks, so every non-empty mutex name is
    // refused.
    if (!policy->user_root) return UniqueFd();
    return open_private_folder(policy->user_root->fd(), std::string(kMutexFolderBelowUserRoot).c_str());
  }
  const std::string path = unrestricted_mutex_folder(env);
  const std::size_t slash = path.rfind('/');
  // The path always holds a slash, since the folder name is appended after one. With TMPDIR "/"
  // the only slash is at 0, and the parent must be "/" rather than an empty string.
  const std::string parent_path = slash == 0 ? "/" : path.substr(0, slash);
  UniqueFd parent(::open(parent_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return UniqueFd();
  return open_private_folder(parent.get(), path.substr(slash + 1).c_str());
}

bool is_valid_text(const std::optional<std::string>& value) {
  return value && platform::text::is_valid_utf8(*value);
}

}  // namespace

std::string mutex_lock_file_name(std::string_view name) {
  std::string hex;
  hex.reserve(name.size() * 2);
  // Hex keeps slashes and NULs out of the file name and gives different names different files:
  // "a/b" becomes "612f62". The cast stops bytes from 0x80 up being formatted as negative numbers.
  for (const char c : name) hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return hex;
}

std::string unrestricted_mutex_folder(const vm::EnvLookup& env) {
  std::string base = env("TMPDIR").value_or("");
  if (base.empty()) base = P_tmpdir;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return fmt::format("{}/quillmere-mutex-{}", base == "/" ? "" : base, ::geteuid());
}

NamedMutexResult host_create_named_mutex(MutexTable& table, std::string_view name, const vm::EnvLookup& env) {
  // Counted before any check, so a failed attempt uses up a number too and no handle is given out
  // twice.
  const std::uint64_t handle = ++table.counter;
  if (name.empty()) return {true, handle};
  // Two digits a byte: a name of 127 bytes gives 254 characters and passes, one of 128 gives 256
  // and is refused.
  const std::string file_name = mutex_lock_file_name(name);
  // Names longer than a file name can hold cannot be locked.
  if (file_name.size() > 255) return {false, handle};
  const UniqueFd folder = open_mutex_folder(env);
  if (!folder.valid()) return {false, handle};
  UniqueFd lock(::openat(folder.get(), file_name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return {false, handle};
  // flock belongs to the open file description, so a second open of the same file conflicts even
  // within this process. LOCK_NB makes that an immediate refusal instead of a wait.
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) return {false, handle};
  // The lock lasts as long as this descriptor stays open, so the table must own it.
  table.lock_files.emplace(handle, std::move(lock));
  return {true, handle};
}

// Erasing the entry closes the descriptor, which drops the lock; the lock file itself stays on
// disk for the next holder.
void host_release_named_mutex(MutexTable& table, std::uint64_t handle) { table.lock_files.erase(handle); }

std::string host_user_name(const vm::EnvLookup& env) {
  if (auto name = env("USERNAME"); is_valid_text(name)) return *name;
  if (auto name = env("USER"); is_valid_text(name)) return *name;
  return {};
}

std::string computer_name_from_host_name(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string text;
  for (std::size_t i = 0; i < bytes.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(bytes, i);
    i += c.length;
    platform::text::append_utf8(text, c.code_point);
  }
  // Example: "studio-pc.local" is cut to "studio-pc" and comes out as "STUDIO-PC". Without a dot,
  // find gives npos and the whole text is kept.
  text = text.substr(0, text.find('.'));
  std::string out;
  std::size_t chars = 0;
  // The limit counts code points, not bytes, so a multi-byte character is never split.
  for (std::size_t i = 0; i < text.size() && chars < 15; ++chars) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, i);
    const char32_t cp = c.code_point >= U'a' && c.code_point <= U'z' ? c.code_point - 32 : c.code_point;
    platform::text::append_utf8(out, cp);
    i += c.length;
  }
  return out;
}

std::string host_computer_name(const vm::EnvLookup& env) {
  if (auto name = env("COMPUTERNAME"); is_valid_text(name)) return *name;
  char buffer[256] = {};
  // One byte is held back and stays zero, so the name is terminated even if the call truncates it.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return computer_name_from_host_name(std::string_view(buffer, sizeof buffer));
}

std::optional<std::string> host_special_folder_path(std::uint32_t kind) {
  switch (kind) {
    case 0: return "mvk-user\\windows";
    case 1: return "mvk-user\\desktop";
    case 2: return "mvk-user\\programs";
    case 3: return "mvk-user";
    case 4:
    case 5: return "mvk-user\\program_files";
    default: return std::nullopt;
  }
}

std::uint32_t get_win32_attributes(const archive::ArchiveSet& archives, const HostRoots& roots, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    const std::optional<PolicyMetadata> meta = policy_metadata(*policy, path);
    if (!meta) return kMissingFileAttributes;
    return (meta->is_folder ? 0x10u : 0x20u) | (meta->read_only ? 0x1u : 0u);
  }
  const std::optional<std::string> host_path = host_path_without_policy(archives, roots, path);
  if (!host_path) return kMissingFileAttributes;
  struct stat st{};
  if (::stat(host_path->c_str(), &st) != 0) return kMissingFileAttributes;
  const bool folder = S_ISDIR(st.st_mode);
  std::uint32_t value = folder ? 0 : 0x20;
  std::uint8_t stored[4] = {};
  // Only a value of exactly four bytes is used, read as little-endian; a missing or differently
  // sized one leaves the default, 0x20 for a file and 0 for a folder.
  if (::getxattr(host_path->c_str(), kWin32AttributesXattr, stored, sizeof stored) == 4)
    value = (stored[0] | (std::uint32_t{stored[1]} << 8) | (std::uint32_t{stored[2]} << 16) |
             (std::uint32_t{stored[3]} << 24)) &
            kStoredAttributeMask;
  if ((st.st_mode & kWriteBits) == 0) value |= 0x1;
  if (folder) return value | 0x10;
  // A file with no other attribute reports 0x80, so 0 is never returned.
  return value == 0 ? 0x80 : value;
}

bool set_win32_attributes(std::uint32_t attributes, const std::string& host_path) {
  struct stat st{};
  if (::stat(host_path.c_str(), &st) != 0) return false;
  mode_t mode = st.st_mode & 07777;
  mode = (attributes & 0x1) != 0 ? (mode & ~kWriteBits) : (mode | kWriteBits);
  if (::chmod(host_path.c_str(), mode) != 0) return false;
  // The mask drops 0x1 and 0x10, which the reader takes from the file itself. Setting 0x23 on a
  // 0644 file makes it 0444 and stores 0x22; reading gives 0x22 | 0x1 = 0x23.
  const std::uint32_t stored = attributes & kStoredAttributeMask;
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(stored), static_cast<std::uint8_t>(stored >> 8),
                                 static_cast<std::uint8_t>(stored >> 16), static_cast<std::uint8_t>(stored >> 24)};
  if (host_path.find('\0') == std::string::npos)
    (void)::setxattr(host_path.c_str(), kWin32AttributesXattr, bytes, sizeof bytes, 0);
  return true;
}

std::string unknown_placeholder_text() { return "<unknown>"; }

// A folder that already exists makes mkdir fail, so the result is false then as well.
bool create_dir_unrestricted(const std::string& host_path) { return ::mkdir(host_path.c_str(), 0777) == 0; }

bool is_host_dir(const std::string& host_path) {
  struct stat st{};
  return ::stat(host_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool remove_dir_unrestricted(const std::string& host_path) { return ::rmdir(host_path.c_str()) == 0; }

bool call_arg_is_nonzero(const vm::VmValue& value) {
  switch (value.kind()) {
    case vm::VmValueKind::Int:
    case vm::VmValueKind::Ptr:
    case vm::VmValueKind::Func: return value.int_view() != 0;
    // Values of other kinds count as zero, whatever they hold.
    default: return false;
  }
}

}  // namespace quillmere::app
