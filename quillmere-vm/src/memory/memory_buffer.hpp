#pragma once
// The byte vector behind a VM thread's memory: zero-filled, grows only, at most 512 MiB. It is an
// anonymous mapping grown in place with mremap, so growth copies nothing and the pages of a grown tail
// cost nothing until the game touches them (a fresh game thread reserves 16 MiB and may reach 512 MiB).
// Bytes past size() up to the mapped capacity are never handed out and stay zero.

#include <cstddef>
#include <cstdint>
#include <span>

namespace quillmere::vm {

inline constexpr std::uint32_t kMemoryLimit = 0x20000000;  // the memory vector never passes 512 MiB

class MemoryBuffer {
public:
  MemoryBuffer() = default;
  MemoryBuffer(MemoryBuffer&& other) noexcept;
  MemoryBuffer& operator=(MemoryBuffer&& other) noexcept;
  MemoryBuffer(const MemoryBuffer&) = delete;
  MemoryBuffer& operator=(const MemoryBuffer&) = delete;
  ~MemoryBuffer();

  // `size` zero bytes; throws std::bad_alloc when the system has no room.
  static MemoryBuffer zeroed(std::size_t size);
  // A copy of `bytes`.
  static MemoryBuffer copy_of(std::span<const std::uint8_t> bytes);

  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_; }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  // The bytes the mapping holds (page-rounded, at least size()).
  [[nodiscard]] std::size_t capacity() const noexcept { return mapped_; }
  [[nodiscard]] std::span<std::uint8_t> span() noexcept { return {bytes_, size_}; }
  [[nodiscard]] std::span<const std::uint8_t> span() const noexcept { return {bytes_, size_}; }
  std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

  // Grows to `new_size`, the new bytes zero. False when the system has no room; the buffer is then
  // unchanged.
  [[nodiscard]] bool grow_zeroed(std::size_t new_size) noexcept;

private:
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
  std::size_t mapped_ = 0;  // page-rounded capacity of the mapping
};

}  // namespace quillmere::vm
