#pragma once
// Counts of dispatched calls by (source, group, number). Counting runs on every native call, so it is a
// flat open-addressing table of packed keys: no text is built and nothing is allocated per call (the
// table only grows when a new key arrives). Texts are made when the counts are read. Engine thread only.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmere::vm {

// The kind of dispatch the interpreter counts, with its label in the count keys.
enum class DispatchSource : std::uint8_t { Opcode, Sys, Script, User, Graph, Legacy3d, Snd, Debug, Sound };
inline constexpr std::size_t kDispatchSourceCount = 9;

// "opcode", "sys", "script", "user", "graph", "legacy3d", "snd", "debug", "sound".
[[nodiscard]] std::string_view dispatch_source_label(DispatchSource source);

class DispatchCounter {
public:
  struct Entry {
    DispatchSource source;
    std::uint8_t group;
    std::uint16_t number;
    std::uint64_t count;
  };

  void count(DispatchSource source, std::uint8_t group, std::uint16_t number) {
    const std::uint32_t key = pack(source, group, number);
    if (slots_.empty() || 2 * (used_ + 1) > slots_.size()) grow();
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash(key) & mask;; i = (i + 1) & mask) {
      Slot& slot = slots_[i];
      if (slot.count == 0) {
        slot = {key, 1};
        ++used_;
        return;
      }
      if (slot.key == key) {
        ++slot.count;
        return;
      }
    }
  }

  [[nodiscard]] std::size_t size() const noexcept { return used_; }
  [[nodiscard]] bool empty() const noexcept { return used_ == 0; }
  // Every counted key, in no particular order.
  [[nodiscard]] std::vector<Entry> entries() const;
  void clear() noexcept {
    slots_.clear();
    used_ = 0;
  }

private:
  struct Slot {
    std::uint32_t key = 0;
    std::uint64_t count = 0;  // 0: empty slot
  };
  static constexpr std::uint32_t pack(DispatchSource source, std::uint8_t group, std::uint16_t number) {
    return static_cast<std::uint32_t>(source) << 24 | static_cast<std::uint32_t>(group) << 16 | number;
  }
  static constexpr std::size_t hash(std::uint32_t key) { return (key * 0x9E3779B1u) >> 7; }
  void grow();

  std::vector<Slot> slots_;  // size a power of two, at most half full
  std::size_t used_ = 0;
};

}  // namespace quillmere::vm
