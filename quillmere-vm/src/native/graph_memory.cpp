// VM memory for the inline graph calls: every range is resolved whole before the first byte is read or
// written, and lists are sized from the resolved range, so a script's count never sizes an allocation
// that memory could not back.

#include <cstring>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"

namespace quillmere::vm {

namespace {

// A length past the memory limit can never resolve; saying so here keeps 64-bit products of counts out
// of the size_t the resolver takes.
std::expected<std::size_t, VmError> checked_length(std::uint32_t address, std::uint64_t length) {
  if (length > kMemoryLimit) return std::unexpected(VmError::out_of_bounds(address, static_cast<std::size_t>(length)));
  return static_cast<std::size_t>(length);
}

}  // namespace

std::expected<std::span<const std::uint8_t>, VmError> view_vm_bytes(const VmThread& thread, std::uint32_t address,
                                                                   std::uint64_t length) {
  const std::size_t size = QM_TRY(checked_length(address, length));
  if (size == 0) return std::span<const std::uint8_t>();
  const MemoryRange range = QM_TRY(resolve_vm_range(thread, address, size));
  return std::span<const std::uint8_t>(thread.memory.data() + range.start, size);
}

std::expected<std::vector<std::int32_t>, VmError> read_vm_dwords(const VmThread& thread, std::uint32_t address,
                                                                std::uint64_t count) {
  const std::span<const std::uint8_t> bytes = QM_TRY(view_vm_bytes(thread, address, count * 4));
  std::vector<std::int32_t> words(bytes.size() / 4);
  for (std::size_t i = 0; i < words.size(); ++i) words[i] = platform::load_le<std::int32_t>(bytes.data() + 4 * i);
  return words;
}

namespace {

std::expected<std::span<std::uint8_t>, VmError> writable(VmThread& thread, std::uint32_t address, std::uint64_t length) {
  const std::size_t size = QM_TRY(checked_length(address, length));
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, address, size));
  return vm_memory_window_slice(thread, range.start, range.end);
}

}  // namespace

std::expected<void, VmError> write_vm_dwords(VmThread& thread, std::uint32_t address, std::span<const std::int32_t> words) {
  if (words.empty()) return {};
  const std::span<std::uint8_t> out = QM_TRY(writable(thread, address, std::uint64_t{words.size()} * 4));
  for (std::size_t i = 0; i < words.size(); ++i) platform::store_le<std::int32_t>(out.data() + 4 * i, words[i]);
  note_vm_write(thread, address, out.size());
  return {};
}

std::expected<void, VmError> zero_vm_bytes(VmThread& thread, std::uint32_t address, std::uint64_t length) {
  if (length == 0) return {};
  const std::span<std::uint8_t> out = QM_TRY(writable(thread, address, length));
  std::memset(out.data(), 0, out.size());
  note_vm_write(thread, address, out.size());
  return {};
}

}  // namespace quillmere::vm
