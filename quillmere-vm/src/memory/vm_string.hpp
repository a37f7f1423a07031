#pragma once
// The text a `Str` value holds: an immutable, reference-counted UTF-8 byte string. Values are cloned on
// every stack push (the ring keeps a copy), so a clone shares the bytes instead of copying them; since
// nobody can change the bytes, sharing is indistinguishable from copying. One allocation per distinct
// text (header and bytes together); the empty text allocates nothing.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace quillmere::vm {

using platform::text::is_valid_utf8;

class VmString {
public:
  VmString() noexcept = default;
  explicit VmString(std::string_view text);
  VmString(const VmString& other) noexcept : rep_(other.rep_) { retain(); }
  VmString(VmString&& other) noexcept : rep_(other.rep_) { other.rep_ = nullptr; }
  VmString& operator=(const VmString& other) noexcept {
    if (rep_ != other.rep_) {
      other.retain();
      release();
      rep_ = other.rep_;
    }
    return *this;
  }
  VmString& operator=(VmString&& other) noexcept {
    if (this != &other) {
      release();
      rep_ = other.rep_;
      other.rep_ = nullptr;
    }
    return *this;
  }
  ~VmString() { release(); }

  [[nodiscard]] std::string_view view() const noexcept {
    return rep_ ? std::string_view(rep_->bytes(), rep_->size) : std::string_view();
  }
  [[nodiscard]] std::size_t size() const noexcept { return rep_ ? rep_->size : 0; }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  // NUL-terminated, for the rare caller that needs a C string.
  [[nodiscard]] const char* c_str() const noexcept { return rep_ ? rep_->bytes() : ""; }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  // True when both share one allocation (or are both empty); cheaper than comparing bytes.
  [[nodiscard]] bool shares_with(const VmString& other) const noexcept { return rep_ == other.rep_; }

  friend bool operator==(const VmString& a, const VmString& b) noexcept {
    return a.rep_ == b.rep_ || a.view() == b.view();
  }
  friend bool operator==(const VmString& a, std::string_view b) noexcept { return a.view() == b; }

private:
  struct Rep {
    // Atomic because values may be handed to other threads inside host requests; on the engine thread
    // the increments are uncontended.
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    const char* bytes() const noexcept { return reinterpret_cast<const char*>(this + 1); }
  };

  void retain() const noexcept {
    if (rep_) rep_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release() noexcept;

  Rep* rep_ = nullptr;
};

}  // namespace quillmere::vm
