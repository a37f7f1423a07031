#pragma once
// Random-access reading of one open file and typed directory listing: the two file services the game
// data readers need. A reader is owned by one user at a time (callers that share it wrap it in a lock);
// it is not thread-safe by itself.
//
// The sandboxed file policy builds on these: it decides which paths may be opened and hands out readers.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/fs/io_error.hpp"
#include "platform/fs/unique_fd.hpp"

namespace quillmere::platform::fs {

class RandomAccessReader {
public:
  virtual ~RandomAccessReader() = default;

  // Moves the read position to `offset` bytes from the start (past the end is allowed; reads there
  // then come up short).
  virtual std::expected<void, IoError> seek(std::uint64_t offset) = 0;
  // Reads up to out.size() bytes at the read position with one request, stopping early only at the end
  // of the file; returns the count read.
  virtual std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out) = 0;
  // The size the file system reports, in bytes. Never moves the read position.
  virtual std::expected<std::uint64_t, IoError> length() = 0;
  // The open file's descriptor, for a reader backed by a plain file; none for bytes held in memory.
  [[nodiscard]] virtual std::optional<int> descriptor() const { return std::nullopt; }

  // Reads exactly out.size() bytes; a file that ends first is an error.
  std::expected<void, IoError> read_exact(std::span<std::uint8_t> out);
};

// Opens a file for reading. Errors name the path: `message` is the path, the action and the system's text.
[[nodiscard]] std::expected<std::unique_ptr<RandomAccessReader>, IoError> open_file_reader(
    const std::filesystem::path& path);

// A reader over a file already open, which it now owns. `label` prefixes its error texts (empty: the
// system's text alone, for callers whose errors must not show a host path).
[[nodiscard]] std::unique_ptr<RandomAccessReader> reader_over_descriptor(UniqueFd fd, std::string label = {});

// A reader over bytes held in memory (files unpacked from a container, tests).
class MemoryReader final : public RandomAccessReader {
public:
  explicit MemoryReader(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}

  std::expected<void, IoError> seek(std::uint64_t offset) override;
  std::expected<std::size_t, IoError> read_some(std::span<std::uint8_t> out) override;
  std::expected<std::uint64_t, IoError> length() override;

private:
  std::vector<std::uint8_t> bytes_;
  std::uint64_t position_ = 0;
};

enum class EntryType : std::uint8_t { Regular, Directory, Other };

struct DirectoryEntry {
  std::filesystem::path path;  // the listed directory joined with the entry's name
  EntryType type;              // taken without following symbolic links: a link is Other
};

// The entries of one directory (not "." and ".."), in the order the file system gives them.
[[nodiscard]] std::expected<std::vector<DirectoryEntry>, IoError> list_directory(const std::filesystem::path& dir);

}  // namespace quillmere::platform::fs
