/*
 * Provides one seek-and-read interface over two sources, an owned file descriptor and a byte
 * vector in memory, plus a typed listing of a directory. Both sources keep a read position that
 * seek sets and read_some advances, so callers seek first and then read. read_exact sits on top of
 * read_some and turns a short count into an error. Failures of the system calls pass through
 * system_error, which puts the reader's label in front of the action.
 */
#include "platform/fs/file_reader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quillmere::platform::fs {
namespace {

// Label "a.dat" and action "read" give the context "a.dat: read"; an empty label leaves just
// "read", with no stray separator.
IoError system_error(std::string_view label, std::string_view action, int error) {
  std::string context(label);
  if (!context.empty()) context += ": ";
  context += action;
  return io_error_from_errno(error, context);
}

// A file opened read-only, closed when the reader goes.
class FileReader final : public RandomAccessReader {
public:
  FileReader(std::string label, UniqueFd fd) : label_(std::move(label)), fd_(std::move(fd)) {}

  std::expected<void, IoError> seek(std::uint64_t offset) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(system_error(label_, "seek", EINVAL));
    if (::lseek(fd_.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
      return std::unexpected(system_error(label_, "seek", errno));
    return {};
  }

  // One read(2) may deliver less than asked, so the loop goes on until the span is full or a read
  // gives 0. If a later read fails, the count so far is lost although the position has moved, so
  // seek before trying again.
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::read(fd_.get(), out.data() + done, out.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(system_error(label_, "read", errno));
      }
      if (n == 0) break;
      done += static_cast<std::size_t>(n);
    }
    return done;
  }

  // The number is only lent: the reader still owns it and closes it when destroyed.
  std::optional<int> descriptor() const override { return fd_.get(); }
  std::expected<std::uint64_t, IoError> length() override {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::unexpected(system_error(label_, "length", errno));
    return static_cast<std::uint64_t>(std::max<off_t>(st.st_size, 0));
  }

private:
  std::string label_;
  UniqueFd fd_;
};

}  // namespace

// Relies on read_some stopping early only at the end of the data. After a short read the position
// has advanced and `out` holds the bytes that did arrive.
std::expected<void, IoError> RandomAccessReader::read_exact(std::span<std::uint8_t> out) {
  auto got = read_some(out);
  if (!got) return std::unexpected(std::move(got).error());
  if (*got != out.size())
    return std::unexpected(io_error(IoErrorKind::UnexpectedEof, "unexpected end of file: wanted " +
                                                                    std::to_string(out.size()) + " bytes, got " +
                                                                    std::to_string(*got)));
  return {};
}

std::expected<std::unique_ptr<RandomAccessReader>, IoError> open_file_reader(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(system_error(path.string(), "open", errno));
  return std::make_unique<FileReader>(path.string(), UniqueFd(fd));
}

// Reading starts wherever the descriptor's position stands, as nothing rewinds it here.
std::unique_ptr<RandomAccessReader> reader_over_descriptor(UniqueFd fd, std::string label) {
  return std::make_unique<FileReader>(std::move(label), std::move(fd));
}

std::expected<void, IoError> MemoryReader::seek(std::uint64_t offset) {
  position_ = offset;
  return {};
}

std::expected<std::size_t, IoError> MemoryReader::read_some(std::span<std::uint8_t> out) {
  // This check also keeps the subtraction below from wrapping when a seek went past the end. With
  // 10 bytes, position 8 and room for 4, the count is min(4, 2) = 2.
  if (position_ >= bytes_.size()) return 0;
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(out.size(), bytes_.size() - position_));
  std::copy_n(bytes_.begin() + static_cast<std::ptrdiff_t>(position_), n, out.begin());
  position_ += n;
  return n;
}

std::expected<std::uint64_t, IoError> MemoryReader::length() { return bytes_.size(); }

std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const std::filesystem::path& dir) {
  namespace stdfs = std::filesystem;
  std::vector<DirectoryEntry> entries;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  // A failed construction or increment sets `ec` and ends the loop just as the last entry does;
  // the check after the loop tells them apart, so a partial list is not returned as complete.
  for (; !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
    const stdfs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(system_error(it->path().string(), "file type", ec.value()));
    EntryType type = EntryType::Other;
    if (status.type() == stdfs::file_type::regular) type = EntryType::Regular;
    else if (status.type() == stdfs::file_type::directory) type = EntryType::Directory;
    entries.push_back({it->path(), type});
  }
  if (ec) return std::unexpected(system_error(dir.string(), "list", ec.value()));
  return entries;
}

}  // namespace quillmere::platform::fs
