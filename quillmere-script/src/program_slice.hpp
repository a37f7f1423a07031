#pragma once
// A shared, reference-counted byte buffer with a range inside it. A loaded program's code and every
// decoded instruction's bytes are slices of one buffer, so copying a program or an instruction never
// copies code bytes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace quillmere::script {

class ProgramSlice {
public:
  // The empty slice (no buffer).
  ProgramSlice() = default;

  // [start, end) of `buffer`. A range outside the buffer is a broken invariant: it throws
  // std::logic_error (the engine thread's panic). Slices are only ever created valid.
  ProgramSlice(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::size_t start, std::size_t end);

  [[nodiscard]] std::span<const std::uint8_t> bytes() const {
    if (!buffer_) return {};
    return std::span<const std::uint8_t>(buffer_->data() + start_, end_ - start_);
  }
  [[nodiscard]] std::size_t size() const { return end_ - start_; }
  [[nodiscard]] bool empty() const { return end_ == start_; }
  [[nodiscard]] std::size_t start() const { return start_; }
  [[nodiscard]] std::size_t end() const { return end_; }
  [[nodiscard]] const std::shared_ptr<const std::vector<std::uint8_t>>& buffer() const { return buffer_; }

  // A slice of the same buffer; `start`/`end` are relative to this slice. Throws like the constructor.
  [[nodiscard]] ProgramSlice subslice(std::size_t start, std::size_t end) const;

  // Equal when the ranges hold the same bytes, wherever they lie in their buffers.
  friend bool operator==(const ProgramSlice& a, const ProgramSlice& b);

private:
  std::shared_ptr<const std::vector<std::uint8_t>> buffer_;
  std::size_t start_ = 0;
  std::size_t end_ = 0;
};

// Takes the bytes over into a new shared buffer; the slice covers all of it.
[[nodiscard]] ProgramSlice make_program_slice(std::vector<std::uint8_t> bytes);

// The bytes [start, end) of the slice.
[[nodiscard]] inline std::span<const std::uint8_t> program_slice_bytes(const ProgramSlice& slice) {
  return slice.bytes();
}

// Debug text: the bytes in decimal, "[1, 2, 255]".
[[nodiscard]] std::string program_slice_debug_text(const ProgramSlice& slice);

}  // namespace quillmere::script
