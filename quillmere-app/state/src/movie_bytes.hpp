#pragma once
// The bytes a movie plays from: read-only, shared by every holder, either an owned copy of the resource
// or a private read-only mapping of the file that holds it. The mapping is removed by its last holder.

#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

namespace quillmere::app {

// A private read-only mapping of a file range. The data are `length` bytes from the mapping's start plus
// `page_offset` (the mapping starts at the page holding the range's first byte). Move-only; unmaps the
// whole mapped length when destroyed.
//
// A file cut short under its mapping turns every read of a page past its new end into SIGBUS, which
// would end the host. A region that watches its file (it owns `file`, a descriptor of it, and knows the
// file offset `file_end` its range ends at) answers whether the file still holds the whole range, so a
// reader asks before each stretch it reads and stops instead.
class MappedRegion {
public:
  MappedRegion(void* address, std::uint64_t mapped_length, std::uint64_t page_offset, std::uint64_t length,
               int file = -1, std::uint64_t file_end = 0)
      : address_(address), mapped_length_(mapped_length), page_offset_(page_offset), length_(length), file_(file),
        file_end_(file_end) {}
  MappedRegion(MappedRegion&& other) noexcept;
  MappedRegion& operator=(MappedRegion&& other) noexcept;
  MappedRegion(const MappedRegion&) = delete;
  MappedRegion& operator=(const MappedRegion&) = delete;
  ~MappedRegion();

  [[nodiscard]] std::span<const std::uint8_t> data() const {
    return {static_cast<const std::uint8_t*>(address_) + page_offset_, static_cast<std::size_t>(length_)};
  }
  [[nodiscard]] std::uint64_t mapped_length() const { return mapped_length_; }
  [[nodiscard]] std::uint64_t page_offset() const { return page_offset_; }
  [[nodiscard]] std::uint64_t length() const { return length_; }

  // Gives the pages wholly inside data bytes [from, to) back to the system (clipped to the data): a
  // read of them faults them in again from the file, so a movie played forward holds only the pages
  // near its reader. Changes nothing a reader sees.
  void release_pages(std::uint64_t from, std::uint64_t to) const;

  // Whether the watched file still reaches the range's end (always, for a region that watches none).
  [[nodiscard]] bool file_holds_range() const;

private:
  void release();

  void* address_ = nullptr;
  std::uint64_t mapped_length_ = 0;
  std::uint64_t page_offset_ = 0;
  std::uint64_t length_ = 0;
  int file_ = -1;
  std::uint64_t file_end_ = 0;
};

struct MovieByteSource {
  std::variant<std::vector<std::uint8_t>, MappedRegion> storage;

  [[nodiscard]] std::span<const std::uint8_t> bytes() const;
  [[nodiscard]] bool mapped() const { return std::holds_alternative<MappedRegion>(storage); }
  // Whether the bytes can be read: an owned copy always, a mapping while its file still holds them.
  [[nodiscard]] bool readable() const;
};
using MovieBytes = std::shared_ptr<const MovieByteSource>;

}  // namespace quillmere::app
