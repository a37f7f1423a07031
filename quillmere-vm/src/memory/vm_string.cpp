#include "quillmere-vm/src/memory/vm_string.hpp"

#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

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
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const platform::text::Utf8Char c = platform::text::next_utf8(s, i);
    if (!c.valid) return false;
    i += c.length;
  }
  return true;
}

void VmString::release() noexcept {
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    std::free(rep_);
  }
  rep_ = nullptr;
}

}  // namespace quillmere::vm
