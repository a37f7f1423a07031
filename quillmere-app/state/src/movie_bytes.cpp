#include "quillmere-app/state/src/movie_bytes.hpp"

#include <sys/mman.h>

#include <utility>

namespace quillmere::app {

MappedRegion::MappedRegion(MappedRegion&& other) noexcept
    : address_(std::exchange(other.address_, nullptr)),
      mapped_length_(std::exchange(other.mapped_length_, 0)),
      page_offset_(std::exchange(other.page_offset_, 0)),
      length_(std::exchange(other.length_, 0)) {}

MappedRegion& MappedRegion::operator=(MappedRegion&& other) noexcept {
  if (this != &other) {
    release();
    address_ = std::exchange(other.address_, nullptr);
    mapped_length_ = std::exchange(other.mapped_length_, 0);
    page_offset_ = std::exchange(other.page_offset_, 0);
    length_ = std::exchange(other.length_, 0);
  }
  return *this;
}

MappedRegion::~MappedRegion() { release(); }

void MappedRegion::release() {
  if (address_ != nullptr) ::munmap(address_, static_cast<std::size_t>(mapped_length_));
  address_ = nullptr;
}

std::span<const std::uint8_t> MovieByteSource::bytes() const {
  if (const auto* region = std::get_if<MappedRegion>(&storage)) return region->data();
  return std::get<std::vector<std::uint8_t>>(storage);
}

}  // namespace quillmere::app
