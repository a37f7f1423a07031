/*
 * Keeps a small key=value text store on disk, and copies or moves host files together with the
 * metadata that belongs to them. Store keys pass through one normal form on loading, lookup and
 * change, so differently spelled keys meet in the same entry. Saving rewrites the whole file
 * through the atomic writer. Copying and moving first check that both paths lie within the allowed
 * roots, then inspect the files, and only then change anything.
 */
#include "quillmere-app/files/src/platform_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;

constexpr std::string_view kPlatformLogTarget = "quillmere_app::platform";
constexpr mode_t kPermissionBits = 07777;

// The lambda gives QM_TRY a function returning FileResult to leave early from, while the outer
// function returns an optional. O_NONBLOCK keeps the open from hanging on a FIFO without a writer.
// `error` may be null when the caller does not need the reason.
std::optional<Bytes> read_whole_file(const std::string& path, std::uint64_t cap, IoError* error) {
  FileResult<Bytes> bytes = [&]() -> FileResult<Bytes> {
    UniqueFd fd = QM_TRY(pfs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK));
    return read_regular_file_capped(std::move(fd), cap, "file too large", pfs::io_error(IoErrorKind::InvalidInput));
  }();
  if (bytes) return std::move(*bytes);
  if (error) *error = std::move(bytes).error();
  return std::nullopt;
}

// The content and permission bits of `source` (a regular file, `mode` its st_mode) over `target`.
bool copy_content(const std::string& source, mode_t mode, const std::string& target) {
  const std::optional<Bytes> bytes = read_whole_file(source, kSaveSizeLimit, nullptr);
  if (!bytes) return false;
  AtomicWriteOptions options;
  // st_mode also carries the file type, so the mask cuts 0100644 down to 0644.
  options.create_mode = mode & kPermissionBits;
  if (!write_host_file_atomically(target, *bytes, options)) return false;
  // The writer keeps a replaced file's own bits; a copy takes the source's.
  return ::chmod(target.c_str(), mode & kPermissionBits) == 0;
}

void copy_modification_time(const std::string& source, const std::string& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return;
  // The first slot is the access time, which UTIME_OMIT leaves as it is; the second takes the
  // source's modification time. Failure is ignored, as the content is already in place.
  const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  (void)::utimensat(AT_FDCWD, target.c_str(), times, 0);
}

// The target gets the archive bit whether or not the source has stored attributes, and never
// inherits read-only. Every failure here is silent, so a file system without extended attributes
// does not make the copy fail.
void copy_attributes(const std::string& source, const std::string& target) {
  std::uint32_t value = kFileAttributeArchive;
  if (auto fd = pfs::open_at(AT_FDCWD, source.c_str(), O_RDONLY | O_NONBLOCK))
    if (const auto stored = read_win32_attributes(fd->get()))
      value = (*stored & ~kFileAttributeReadOnly) | kFileAttributeArchive;
  auto fd = pfs::open_at(AT_FDCWD, target.c_str(), O_RDONLY | O_NONBLOCK);
  if (!fd) return;
  // Least significant byte first, the order read_win32_attributes expects: 0x00000120 is stored as
  // 20 01 00 00.
  const char bytes[4] = {static_cast<char>(value & 0xFF), static_cast<char>((value >> 8) & 0xFF),
                         static_cast<char>((value >> 16) & 0xFF), static_cast<char>(value >> 24)};
  (void)pfs::set_xattr_fd(fd->get(), kWin32AttributesXattr, std::string_view(bytes, 4));
}

bool lexically_equal(const std::string& a, const std::string& b) {
  return path_components(a) == path_components(b) && a.starts_with('/') == b.starts_with('/');
}

}  // namespace

std::string normalize_store_key(std::string_view key) {
  std::string text(vm::trim_white_space(key));
  std::replace(text.begin(), text.end(), '\\', '/');
  std::string out;
  bool first = true;
  for (std::string_view piece : path_components(text)) {
    if (!first) out += '/';
    out += vm::trim_white_space(piece);
    first = false;
  }
  return archive::ascii_lowered(out);
}

PlatformStore load_platform_store(std::string_view path) {
  const std::string path_text(path);
  IoError error;
  std::optional<Bytes> bytes = read_whole_file(path_text, kUserFileCap, &error);
  // Invalid text is turned into an ordinary load error, so it shares the warning and the empty
  // result below.
  if (bytes && !archive::is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))) {
    error = pfs::io_error(IoErrorKind::InvalidData, "stream did not contain valid UTF-8");
    bytes.reset();
  }
  if (!bytes) {
    QM_LOG_FIELDS(platform::log::Level::Warn, kPlatformLogTarget, ({"path", path_text}, {"error", error.display()}),
                  "failed to load portable platform store");
    // This store has no path, so saving it writes nothing and reports success until a path is set.
    return {};
  }
  PlatformStore store;
  const std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  std::size_t number = 0;
  // The <= lets the text after the last newline count as a line; when that is empty it is skipped
  // below, and start then passes the end.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = vm::trim_white_space(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    // Only the first '=' separates, so "a=b=c" gives key "a" and value "b=c".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      QM_LOG_FIELDS(platform::log::Level::Warn, kPlatformLogTarget, ({"path", path_text}, {"line", std::to_string(number)}),
                    "ignored platform-store line without '='");
      continue;
    }
    // When two lines normalize to the same key, the later one wins.
    store.entries.insert_or_assign(normalize_store_key(line.substr(0, equals)),
                                   std::string(vm::trim_white_space(line.substr(equals + 1))));
  }
  store.path = path_text;
  return store;
}

// A path already present, such as the one set by a successful load, is kept, and under an
// installed file policy the call does nothing.
void platform_store_set_path(PlatformStore& store, std::string_view path) {
  if (file_policy_installed() || store.path) return;
  store.path = std::string(path);
}

std::optional<std::string> platform_store_get(const PlatformStore& store, std::string_view key) {
  const auto it = store.entries.find(normalize_store_key(key));
  if (it == store.entries.end()) return std::nullopt;
  return it->second;
}

// The entry changes in memory before the save, so a false result means the file was not written,
// not that the value was refused.
bool platform_store_put(PlatformStore& store, std::string_view key, std::string_view value) {
  store.entries.insert_or_assign(normalize_store_key(key), std::string(value));
  return platform_store_save(store);
}

// Changes memory only; the file keeps the entry until the next save. The result says whether the
// key was present.
bool platform_store_remove(PlatformStore& store, std::string_view key) {
  return store.entries.erase(normalize_store_key(key)) != 0;
}

bool platform_store_save(const PlatformStore& store) { return platform_store_save(store, system_save_syscalls()); }

bool platform_store_save(const PlatformStore& store, SaveSyscalls& calls) {
  // A store without a path lives in memory only, and that counts as success.
  if (!store.path) return true;
  const std::filesystem::path path(*store.path);
  if (path.has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return false;
  }
  std::string text;
  for (const auto& [key, value] : store.entries) {
    text += key;
    text += '=';
    text += value;
    text += '\n';
  }
  AtomicWriteOptions options;
  options.create_mode = 0666;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  return write_host_file_atomically(path, bytes, options, calls).has_value();
}

std::optional<std::uint32_t> read_win32_attributes(int fd) {
  const auto value = pfs::get_xattr_fd(fd, kWin32AttributesXattr);
  // Anything but exactly four bytes is treated as no stored attributes, which also keeps the reads
  // below in range.
  if (!value || !*value || (*value)->size() != 4) return std::nullopt;
  const auto* b = reinterpret_cast<const unsigned char*>((*value)->data());
  return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
         static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

bool copy_file_with_attributes(const HostRoots& roots, const std::string& source, const std::string& target) {
  if (!confine_host_path(roots, source) || !confine_host_path(roots, target)) return false;
  const auto from = pfs::stat_path(source.c_str());
  if (!from || from->type != pfs::EntryType::Regular) return false;
  // A target with no write bit for anyone, such as 0444, is refused; 0644 passes. A target that
  // does not exist yet passes as well.
  if (const auto to = pfs::stat_path(target.c_str()); to && (to->mode & 0222) == 0) return false;
  if (!copy_content(source, from->mode, target)) return false;
  // This must follow the content, since writing the target would give it a fresh modification
  // time.
  copy_modification_time(source, target);
  copy_attributes(source, target);
  return true;
}

bool move_file_checked(const HostRoots& roots, const std::string& source, const std::string& target) {
  if (!confine_host_path(roots, source) || !confine_host_path(roots, target)) return false;
  const auto from = pfs::stat_at(AT_FDCWD, source.c_str(), false);
  if (!from) return false;
  if (pfs::stat_at(AT_FDCWD, target.c_str(), false)) {
    // Only the source itself may be moved onto (a change of letter case on a case-insensitive disk).
    const auto a = pfs::canonical_path(source.c_str());
    const auto b = pfs::canonical_path(target.c_str());
    // Both names must resolve to the same path. Any other existing target is refused, because a
    // rename would silently replace it.
    if (!a || !b || !lexically_equal(*a, *b)) return false;
  }
  // The rename is tried first because it needs no copying. It cannot cross file systems, and the
  // copy below covers that case.
  if (pfs::rename_at(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str())) return true;
  const std::filesystem::path parent = std::filesystem::path(target).parent_path();
  const auto folder = pfs::stat_path(parent.empty() ? "." : parent.c_str());
  // Only regular files can be moved by copying, and the target's folder must already exist. A bare
  // file name has no parent, so "." is checked in its place.
  if (from->type != pfs::EntryType::Regular || !folder || folder->type != pfs::EntryType::Directory) return false;
  if (!copy_content(source, from->mode, target)) return false;
  // The source goes only after the copy has fully succeeded. If the removal fails, both files
  // remain and the result is false.
  return pfs::unlink_at(AT_FDCWD, source.c_str()).has_value();
}

}  // namespace quillmere::app
