/*
 * Builds and frees the reference-counted heap block behind a VM string and checks bytes for
 * well-formed UTF-8. Header, text and closing NUL share one malloc block; an empty string has
 * none.
 */
#include "quillmere-vm/src/vm_string.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "quillmere-vm/src/vm_panic.hpp"

namespace quillmere::vm {

VmString::VmString(std::string_view text) {
  if (text.empty()) return;
  // VM text comes from at most 512 MiB of VM memory, so its length always fits the 32-bit size field.
  if (text.size() > 0xFFFFFFF0u) throw VmPanic("VM string longer than 4 GiB");
  void* raw = std::malloc(sizeof(Rep) + text.size() + 1);
  if (!raw) throw std::bad_alloc();
  rep_ = new (raw) Rep{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(rep_->bytes(), text.data(), text.size());
  rep_->bytes()[text.size()] = '\0';
}

bool is_valid_utf8(std::string_view s) noexcept {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = (b >= 0xC2 && b <= 0xDF) ? 2 : (b >= 0xE0 && b <= 0xEF) ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    const auto c = static_cast<unsigned char>(s[i + 1]);
    // The second byte is limited after four leads: E0 and F0 would allow overlong forms, ED
    // surrogates such as ED A0 80, and F4 values above U+10FFFF.
    if ((b == 0xE0 && c < 0xA0) || (b == 0xED && c > 0x9F) || (b == 0xF0 && c < 0x90) || (b == 0xF4 && c > 0x8F))
      return false;
    i += n;
  }
  return true;
}

void VmString::release() noexcept {
  // Acquire-release makes the other owners' earlier writes visible to the thread that takes the
  // count from 1 to 0 and frees.
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    std::free(rep_);
  }
  rep_ = nullptr;
}

}  // namespace quillmere::vm
