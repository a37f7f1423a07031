#pragma once
// A game folder with archives made by our archive writer and loose files, and the archive set over it,
// for the script path and game file tests.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/tests/files_test_support.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"

namespace quillmere::app::testing {

using archive::fixtures::FixtureEntry;

inline std::string text_of(const std::optional<Bytes>& bytes) {
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<none>";
}

// Writes a PackFile archive of (name, content) pairs at `path`.
inline void write_archive(const stdfs::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<FixtureEntry> fixture;
  for (const auto& [name, content] : entries) fixture.push_back(FixtureEntry{name, bytes_of(content)});
  archive::fixtures::write_fixture_file(path, archive::fixtures::write_archive(archive::ArchiveKind::PackFile, fixture));
}

// The archives of a game folder, opened outside any policy, in path order.
inline std::shared_ptr<archive::ArchiveSet> open_game_archives(const stdfs::path& game) {
  auto set = archive::open_archive_folder(game, archive::kDefaultArchiveLimits);
  if (!set) throw std::runtime_error("archive set: " + set.error().display());
  return std::move(*set);
}

}  // namespace quillmere::app::testing
