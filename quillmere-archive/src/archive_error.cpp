#include "quillmere-archive/src/archive_error.hpp"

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
  return message;
}

ArchiveError budget_exceeded(std::string_view label, std::uint64_t total, std::uint64_t limit) {
  return ArchiveError::parse(fmt::format("resource budget exceeded ({}): {} > {}", label, total, limit));
}

ArchiveResult<void> check_archive_budget(std::uint64_t total, std::uint64_t limit, std::string_view label) {
  if (total > limit) return std::unexpected(budget_exceeded(label, total, limit));
  return {};
}

}  // namespace quillmere::archive
