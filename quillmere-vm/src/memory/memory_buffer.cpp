/*
 * Owns a zero-filled anonymous mapping that can only grow. Growth first uses up the slack of the
 * last mapped page and only then asks the kernel for more. That step may move the mapping, so
 * pointers and spans taken earlier must be fetched again after growth.
 */
#include "quillmere-vm/src/memory/memory_buffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <new>
#include <utility>

namespace quillmere::vm {

namespace {

std::size_t page_rounded(std::size_t size) {
  static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, 5000 becomes 8192, while 0 stays 0.
  return (size + page - 1) / page * page;
}

}  // namespace

MemoryBuffer::MemoryBuffer(MemoryBuffer&& other) noexcept
    : bytes_(std::exchange(other.bytes_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0)) {}

MemoryBuffer& MemoryBuffer::operator=(MemoryBuffer&& other) noexcept {
  if (this != &other) {
    this->~MemoryBuffer();
    bytes_ = std::exchange(other.bytes_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, 0);
  }
  return *this;
}

MemoryBuffer::~MemoryBuffer() {
  if (bytes_) ::munmap(bytes_, mapped_);
  bytes_ = nullptr;
  size_ = mapped_ = 0;
}

MemoryBuffer MemoryBuffer::zeroed(std::size_t size) {
  MemoryBuffer b;
  if (!b.grow_zeroed(size)) throw std::bad_alloc();
  return b;
}

MemoryBuffer MemoryBuffer::copy_of(std::span<const std::uint8_t> bytes) {
  MemoryBuffer b = zeroed(bytes.size());
  // An empty buffer has no mapping and a null data pointer, which memcpy must not be given.
  if (!bytes.empty()) std::memcpy(b.data(), bytes.data(), bytes.size());
  return b;
}

bool MemoryBuffer::grow_zeroed(std::size_t new_size) noexcept {
  if (new_size <= size_) return true;
  if (new_size <= mapped_) {  // the slack of the last page is still zero
    size_ = new_size;
    return true;
  }
  const std::size_t capacity = page_rounded(new_size);
  void* p = bytes_ ? ::mremap(bytes_, mapped_, capacity, MREMAP_MAYMOVE)
                   : ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // No field has changed yet, and a failed mremap leaves the old mapping in place, so the buffer
  // remains usable.
  if (p == MAP_FAILED) return false;
  bytes_ = static_cast<std::uint8_t*>(p);
  mapped_ = capacity;
  size_ = new_size;
  return true;
}

}  // namespace quillmere::vm
