#pragma once
// A loaded system program (`._tp`): the decoded instructions, an index from file offsets to them, the
// texts the code references, the function entry points and the load warnings. Loading never fails;
// damaged input shows up as Unknown instructions and warnings.
//
// A TpProgram is cheap to copy: the instruction list, labels, functions, texts and code bytes are
// shared through reference counts. The one operation that changes a loaded program,
// `instruction_index_at`, copies a shared part before it appends to it, so no other holder (an earlier
// copy, a VM value holding the program) ever sees the change.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere-script/src/instruction.hpp"
#include "quillmere-script/src/program_slice.hpp"

namespace quillmere::script {

// A shared value that is copied on the first write through a handle that does not hold it alone.
template <typename T>
class CopyOnWrite {
public:
  CopyOnWrite() = default;
  explicit CopyOnWrite(T value) : ptr_(std::make_shared<T>(std::move(value))) {}

  [[nodiscard]] const T& operator*() const { return ptr_ ? *ptr_ : empty(); }
  [[nodiscard]] const T* operator->() const { return &**this; }

  // A private, writable T: copied first when another handle shares it.
  [[nodiscard]] T& write() {
    if (!ptr_) {
      ptr_ = std::make_shared<T>();
    } else if (ptr_.use_count() > 1) {
      ptr_ = std::make_shared<T>(*ptr_);
    }
    return *ptr_;
  }

  [[nodiscard]] bool shares_storage_with(const CopyOnWrite& other) const { return ptr_ && ptr_ == other.ptr_; }

private:
  static const T& empty() {
    static const T kEmpty{};
    return kEmpty;
  }
  std::shared_ptr<T> ptr_;
};

struct TpFunction {
  std::optional<std::string> name;  // "sub_" + the offset as eight upper-case hex digits
  std::uint32_t offset = 0;
  friend bool operator==(const TpFunction&, const TpFunction&) = default;
};

struct TpProgram {
  std::optional<std::string> script_name;            // as the caller gave it, usually the resource name
  CopyOnWrite<std::vector<TpFunction>> functions;    // sorted by offset, one per offset
  CopyOnWrite<std::vector<std::string>> strings;     // texts resolved by push_string, duplicates kept
  CopyOnWrite<TpInstructionStore> instructions;
  CopyOnWrite<OffsetIndexMap> labels;                // every instruction offset -> its first index
  std::vector<std::string> warnings;                 // one line per instruction with a warning
  std::uint32_t module_size = 0;
  ProgramSlice code;                                 // the file from the code start to its end
  // File offset of code's first byte (the header length, or 0 without a header). Offsets decoded on
  // demand are relative to it even when the program has no instruction to take the base from.
  std::uint32_t code_offset = 0;
};

// Loads a system program from the whole file. Infallible.
[[nodiscard]] TpProgram load_tp_program(std::optional<std::string> script_name, std::span<const std::uint8_t> bytes);

// The index of the instruction that starts at file offset `offset`, decoding it (and the code after it,
// up to the first terminator) on demand when the program has none there. Absent when the offset is
// outside the code or nothing can be decoded there; the program is then unchanged.
[[nodiscard]] std::optional<std::size_t> instruction_index_at(TpProgram& program, std::uint32_t offset);

// Whether the first bytes of a file are a header, and where the code lies.
struct TpCodeRegion {
  bool has_header = false;
  std::uint32_t header_length = 0;  // the code start; 0 without a header
  std::uint32_t code_size = 0;      // the declared code size (0 without a header)
  std::size_t code_start = 0;
  std::size_t code_end = 0;         // just after the last ret byte of the declared region
  std::uint32_t module_size = 0;
};
[[nodiscard]] TpCodeRegion tp_code_region(std::span<const std::uint8_t> bytes);

}  // namespace quillmere::script
