/*
 * Turns archive errors into user-facing text and guards memory use: check_archive_budget compares
 * a size with its limit and builds its error through budget_exceeded, while allocate_bytes turns a
 * refused allocation into the same Parse kind, so callers get a result and not an exception.
 */
#include "quillmere-archive/src/archive_error.hpp"

#include <new>

#include <fmt/format.h>

namespace quillmere::archive {

std::string ArchiveError::display() const {
  switch (kind) {
    case ArchiveErrorKind::Io: return "io error: " + message;
    case ArchiveErrorKind::InvalidGameRoot: return "invalid game root: " + message;
    case ArchiveErrorKind::UnsupportedFormat: return "unsupported format: " + message;
    case ArchiveErrorKind::Parse: return "parse error: " + message;
    case ArchiveErrorKind::Poisoned: return message;
  }
  // Reached only when kind holds a value outside the enumerators, since each case above returns.
  return message;
}

ArchiveError budget_exceeded(std::string_view label, std::uint64_t total, std::uint64_t limit) {
  return ArchiveError::parse(fmt::format("resource budget exceeded ({}): {} > {}", label, total, limit));
}

ArchiveResult<void> check_archive_budget(std::uint64_t total, std::uint64_t limit, std::string_view label) {
  if (total > limit) return std::unexpected(budget_exceeded(label, total, limit));
  return {};
}

ArchiveResult<std::vector<std::uint8_t>> allocate_bytes(std::uint64_t size) {
  try {
    return std::vector<std::uint8_t>(static_cast<std::size_t>(size));
  } catch (const std::exception& e) {  // bad_alloc, or length_error for sizes beyond the address space
    return std::unexpected(ArchiveError::parse(fmt::format("resource allocation failed: {}", e.what())));
  }
}

}  // namespace quillmere::archive
