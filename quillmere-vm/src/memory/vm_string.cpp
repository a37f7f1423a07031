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

void VmString::release() noexcept {
  if (rep_ && rep_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    rep_->~Rep();
    std::free(rep_);
  }
  rep_ = nullptr;
}

}  // namespace quillmere::vm
