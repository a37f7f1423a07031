/*
 * Checks ranges once, when a slice is made, so the header's accessors can do plain pointer
 * arithmetic without checks.
 */
#include "quillmere-script/src/program_slice.hpp"

#include <algorithm>
#include <stdexcept>

namespace quillmere::script {

ProgramSlice::ProgramSlice(std::shared_ptr<const std::vector<std::uint8_t>> buffer, std::size_t start,
                           std::size_t end)
    : buffer_(std::move(buffer)), start_(start), end_(end) {
  // A null buffer counts as length 0, so it admits only the range 0 to 0.
  const std::size_t length = buffer_ ? buffer_->size() : 0;
  if (start > end || end > length) throw std::logic_error("program slice range outside its buffer");
}

ProgramSlice ProgramSlice::subslice(std::size_t start, std::size_t end) const {
  // Tested against this slice, not the buffer: in a 4-byte slice, end 5 throws even if the buffer
  // continues.
  if (start > end || end > size()) throw std::logic_error("program slice range outside its buffer");
  return ProgramSlice(buffer_, start_ + start, start_ + end);
}

bool operator==(const ProgramSlice& a, const ProgramSlice& b) {
  return std::ranges::equal(a.bytes(), b.bytes());
}

ProgramSlice make_program_slice(std::vector<std::uint8_t> bytes) {
  // Read before the move below, which empties `bytes`.
  const std::size_t length = bytes.size();
  return ProgramSlice(std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes)), 0, length);
}

std::string program_slice_debug_text(const ProgramSlice& slice) {
  std::string out = "[";
  bool first = true;
  for (std::uint8_t b : slice.bytes()) {
    if (!first) out += ", ";
    out += std::to_string(b);
    first = false;
  }
  out += "]";
  return out;
}

}  // namespace quillmere::script
