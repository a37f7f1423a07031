/*
 * Manages the lifetime of a mapped file range and gives movie readers one view over either kind of
 * storage. A region owns both its mapping and its optional descriptor, and moving hands over the
 * two together. Readers check `readable` before touching `bytes`, and may then release pages they
 * have passed.
 */
#include "quillmere-app/state/src/movie_bytes.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <utility>

namespace quillmere::app {

// The source is left with a null address and descriptor -1, so its destructor neither unmaps nor
// closes what now belongs here.
MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      mapped_length_(std::exchange(other.mapped_length_, 0)),
      page_offset_(std::exchange(other.page_offset_, 0)),
      length_(std::exchange(other.length_, 0)),
      file_(std::exchange(other.file_, -1)),
      file_end_(std::exchange(other.file_end_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    // The old mapping and descriptor must go before the fields are overwritten, or both would
    // leak.
    release();
    address_ = std::exchange(other.address_, nullptr);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
    page_offset_ = std::exchange(other.page_offset_, 0);
    length_ = std::exchange(other.length_, 0);
    file_ = std::exchange(other.file_, -1);
    file_end_ = std::exchange(other.file_end_, 0);
  }
  return *this;
}

MappedRegion::~MappedRegion() { release(); }

void MappedRegion::release() {
  if (address_ != nullptr) ::munmap(address_, static_cast<std::size_t>(mapped_length_));
  // Resetting the address and descriptor makes a second call harmless.
  address_ = nullptr;
  if (file_ >= 0) ::close(file_);
  file_ = -1;
}

bool MappedRegion::file_holds_range() const {
  if (file_ < 0) return true;
  struct stat status {};
  // A failed `fstat` counts as the range being gone, so readers stop rather than risk the read.
  return ::fstat(file_, &status) == 0 && status.st_size >= 0 && static_cast<std::uint64_t>(status.st_size) >= file_end_;
}

void MappedRegion::release_pages(std::uint64_t from, std::uint64_t to) const {
  if (address_ == nullptr) return;
  to = std::min(to, length_);
  if (from >= to) return;
  const long page_size = ::sysconf(_SC_PAGESIZE);
  const std::uint64_t page = page_size > 0 ? static_cast<std::uint64_t>(page_size) : 4096;
  // Offsets from the mapping's start, which is page-aligned; inward so no byte outside the range is dropped.
  const std::uint64_t begin = (page_offset_ + from + page - 1) / page * page;
  // With 4096-byte pages, a page offset of 100 and data bytes 0 to 10000, `begin` is 4096 and
  // `end` is 8192, so one page is dropped. A range covering no whole page ends with `begin` at or
  // past `end`.
  const std::uint64_t end = (page_offset_ + to) / page * page;
  if (begin >= end) return;
  (void)::madvise(static_cast<std::uint8_t*>(address_) + begin, static_cast<std::size_t>(end - begin), MADV_DONTNEED);
}

bool MovieByteSource::readable() const {
  const auto* region = std::get_if<MappedRegion>(&storage);
  return region == nullptr || region->file_holds_range();
}

std::span<const std::uint8_t> MovieByteSource::bytes() const {
  if (const auto* region = std::get_if<MappedRegion>(&storage)) return region->data();
  return std::get<std::vector<std::uint8_t>>(storage);
}

}  // namespace quillmere::app
