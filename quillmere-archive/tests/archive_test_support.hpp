/*
 * Turns lists of fixture entries into archive bytes, wraps those bytes in in-memory readers and
 * opens them as one archive set. The set owns its readers, so a test steers and inspects a probing
 * reader through the Stats it shares with it, also after the set is open. A setup that fails to
 * open throws, which ends the test with the archive error's text.
 */
#pragma once
// Shared helpers of the archive tests: in-memory archive files and readers that count or fail.

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/fs/file_reader.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/tests/fixtures/archive_writer.hpp"

namespace quillmere::archive::testing {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Counts what is read through it, can shrink the file it reports and can throw from a read.
class ProbeReader final : public platform::fs::RandomAccessReader {
public:
  struct Stats {
    std::atomic<std::uint64_t> bytes_read{0};
    std::atomic<std::uint64_t> largest_read{0};
    std::atomic<std::uint64_t> length_override{UINT64_MAX};  // UINT64_MAX: the real length
    std::atomic<bool> throw_on_read{false};
  };

  ProbeReader(Bytes bytes, std::shared_ptr<Stats> stats) : inner_(std::move(bytes)), stats_(std::move(stats)) {}

  std::expected<void, platform::fs::IoError> seek(std::uint64_t offset) override { return inner_.seek(offset); }
  // The throw comes before the counters change, so a failed read leaves them as they were. Both
  // counters take the size of the buffer asked for, not the number of bytes delivered.
  std::expected<std::size_t, platform::fs::IoError> read_some(std::span<std::uint8_t> out) override {
    if (stats_->throw_on_read) throw std::runtime_error("reader failed hard");
    stats_->bytes_read += out.size();
    std::uint64_t largest = stats_->largest_read;
    // A failed exchange reloads `largest`, so the loop ends once the stored maximum is at least
    // this read's size, even when several threads read at once.
    while (out.size() > largest && !stats_->largest_read.compare_exchange_weak(largest, out.size())) {}
    return inner_.read_some(out);
  }
  std::expected<std::uint64_t, platform::fs::IoError> length() override {
    const std::uint64_t forced = stats_->length_override;
    return forced != UINT64_MAX ? forced : inner_.length().value();
  }

private:
  platform::fs::MemoryReader inner_;
  std::shared_ptr<Stats> stats_;
};

inline ArchiveFile memory_file(std::filesystem::path path, Bytes bytes) {
  return ArchiveFile{std::move(path), std::make_unique<platform::fs::MemoryReader>(std::move(bytes))};
}

inline ArchiveFile probe_file(std::filesystem::path path, Bytes bytes, std::shared_ptr<ProbeReader::Stats> stats) {
  return ArchiveFile{std::move(path), std::make_unique<ProbeReader>(std::move(bytes), std::move(stats))};
}

inline Bytes archive_bytes(ArchiveKind kind, std::vector<fixtures::FixtureEntry> entries,
                           const fixtures::ArchiveWriterOptions& options = {}) {
  return fixtures::write_archive(kind, entries, options);
}

inline std::shared_ptr<ArchiveSet> open_or_die(std::vector<ArchiveFile> files,
                                               const ArchiveLimits& limits = kDefaultArchiveLimits) {
  auto set = open_archive_set("game", std::move(files), limits);
  if (!set) throw std::runtime_error("open_archive_set failed: " + set.error().display());
  return *std::move(set);
}

// Appends one by one because a braced list would copy its elements instead of moving them. The
// fold runs left to right, so argument order becomes archive order, which decides which duplicate
// a lookup finds.
template <typename... Files>
std::vector<ArchiveFile> files_of(Files&&... files) {
  std::vector<ArchiveFile> out;
  (out.push_back(std::forward<Files>(files)), ...);
  return out;
}

}  // namespace quillmere::archive::testing
