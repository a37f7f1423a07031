#pragma once
// The error of every archive and resource operation, and the budgets an archive set is built and read
// under.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/fs/file_reader.hpp"

namespace quillmere::archive {

enum class ArchiveErrorKind : std::uint8_t {
  Io,               // open, seek, read and length failures; message is the platform's text
  InvalidGameRoot,  // raised by the folder-mounting callers; message is the path
  UnsupportedFormat,
  Parse,     // malformed or over-budget data, failed lookups
  Poisoned,  // a lock was left poisoned by an aborted operation
};

struct ArchiveError {
  ArchiveErrorKind kind;
  std::string message;

  // The text shown to users: a prefix by kind ("io error: ", "invalid game root: ",
  // "unsupported format: ", "parse error: ", none for Poisoned) followed by the message.
  [[nodiscard]] std::string display() const;

  static ArchiveError io(std::string message) { return {ArchiveErrorKind::Io, std::move(message)}; }
  static ArchiveError invalid_game_root(std::string path) { return {ArchiveErrorKind::InvalidGameRoot, std::move(path)}; }
  static ArchiveError unsupported(std::string message) { return {ArchiveErrorKind::UnsupportedFormat, std::move(message)}; }
  static ArchiveError parse(std::string message) { return {ArchiveErrorKind::Parse, std::move(message)}; }
  static ArchiveError poisoned(std::string message) { return {ArchiveErrorKind::Poisoned, std::move(message)}; }

  friend bool operator==(const ArchiveError&, const ArchiveError&) = default;
};

template <typename T>
using ArchiveResult = std::expected<T, ArchiveError>;

// A file operation's result as an archive result: its failure becomes an Io error.
template <typename T>
[[nodiscard]] ArchiveResult<T> from_io(std::expected<T, platform::fs::IoError> result) {
  if (!result) return std::unexpected(ArchiveError::io(std::move(result).error().message));
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(result).value();
}

// A zero-filled buffer of `size` bytes, or "resource allocation failed: {reason}" when the allocator
// refuses. Callers budget `size` first.
[[nodiscard]] ArchiveResult<std::vector<std::uint8_t>> allocate_bytes(std::uint64_t size);

// The five budgets of an archive set, in bytes or counts.
struct ArchiveLimits {
  std::uint64_t packed_bytes;            // stored size of one entry read
  std::uint64_t declared_decoded_bytes;  // decoded size of one entry read
  std::uint64_t total_index_entries;     // index records of all archives together
  std::uint64_t total_index_bytes;       // estimated index memory of all archives together
  std::uint64_t archive_count;           // archive files passed in, and archives accepted

  friend bool operator==(const ArchiveLimits&, const ArchiveLimits&) = default;
};

// The budgets of a session booting under the file policy.
inline constexpr ArchiveLimits kSandboxedArchiveLimits{0x10000000, 0x10000000, 262'144, 0x4000000, 1'024};
// The budgets of a folder mounted outside the policy, of a restart from a bootstrap folder, and of the
// unpacking entry points that take no limits.
inline constexpr ArchiveLimits kDefaultArchiveLimits{0xFFFFFFFF, 0xFFFFFFFF, 0x400000, 0x40000000, 4'096};

// "resource budget exceeded ({label}): {total} > {limit}" as a Parse error.
[[nodiscard]] ArchiveError budget_exceeded(std::string_view label, std::uint64_t total, std::uint64_t limit);

// Fails with budget_exceeded when total > limit; equal passes.
[[nodiscard]] ArchiveResult<void> check_archive_budget(std::uint64_t total, std::uint64_t limit, std::string_view label);

}  // namespace quillmere::archive
