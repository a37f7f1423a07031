#pragma once
// The state shared by the VM threads of one session for the group-0x81 system calls. Only the text mode
// exists so far: the rest of the record (key bindings, clock jump threshold, blob tables, ...) arrives with
// the Sys81 calls, which extend this struct; callers already reach it through `lock_system81_state`, so
// they keep working when its storage changes.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::vm {

struct System81State {
  // How strings in VM memory are encoded: 0 Shift_JIS, 1 UTF-8, 2 automatic (UTF-8 for engine variant 1
  // or a game configured for UTF-8; see `vm_strings_are_utf8`). Automatic until a script chooses.
  std::uint8_t text_mode = 2;
  // The first instruction error's report, kept when `record_first_error` is set; while none is kept,
  // every error report is shown in a message box.
  bool record_first_error = false;
  std::optional<std::string> recorded_error;
};

// The record behind its lock; shared (reference-counted) by a thread and the threads it starts.
class SharedSystem81State {
public:
  class Locked {
  public:
    explicit Locked(SharedSystem81State& owner) : guard_(owner.lock_), state_(owner.state_) {}
    System81State* operator->() noexcept { return &state_; }
    System81State& operator*() noexcept { return state_; }

  private:
    std::lock_guard<std::mutex> guard_;
    System81State& state_;
  };

  [[nodiscard]] Locked lock() { return Locked(*this); }

private:
  std::mutex lock_;
  System81State state_;
};

}  // namespace quillmere::vm
