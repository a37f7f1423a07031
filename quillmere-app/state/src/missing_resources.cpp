/*
 * Normalises each missing resource name to one short form that hides host directories, then
 * appends it to a bounded queue that discards from the front.
 */
#include "quillmere-app/state/src/missing_resources.hpp"

#include <algorithm>
#include <utility>

#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {

void MissingResourceRing::note(std::string_view resource_path) {
  std::string text(vm::trim_white_space(resource_path));
  std::ranges::replace(text, '\\', '/');
  if (text.empty()) return;
  if (text.front() == '/' || (text.size() >= 2 && text[1] == ':')) {
    // After the slash replacement, "C:\data\bg.png" becomes "<game>/bg.png"; a path ending in a
    // slash has no last component and is dropped.
    const std::size_t slash = text.rfind('/');
    const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
    if (last.empty()) return;
    text = "<game>/" + last;
  }
  if (text.size() > kMaxTextBytes) {
    // Byte `cut` is the first one dropped, so a UTF-8 continuation byte there means a split
    // character: one spanning bytes 255 to 257 moves the cut to 255.
    std::size_t cut = kMaxTextBytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text.resize(cut);
  }
  if (text.empty()) return;
  if (!entries_.empty() && entries_.back() == text) return;
  while (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.push_back(std::move(text));
}

}  // namespace quillmere::app
