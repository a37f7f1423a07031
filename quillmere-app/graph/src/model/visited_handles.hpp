#pragma once
// The cycle guard of the walks up and across object links (parents, attachments, owners, window anchors).
// These walks run for every drawn layer and hit test of every frame and meet a few handles each, so the
// first handles live inside the set itself; only a walk longer than that moves to the heap.

#include <algorithm>
#include <array>
#include <cstddef>
#include <set>

#include "quillmere-app/state/src/graph_records.hpp"

namespace quillmere::app {

class VisitedHandles {
public:
  // True when the handle was not in the set before; it is in it afterwards.
  bool insert(ObjectHandle handle) {
    const auto end = inline_.begin() + static_cast<std::ptrdiff_t>(inline_count_);
    if (std::find(inline_.begin(), end, handle) != end) return false;
    if (inline_count_ < inline_.size()) {
      inline_[inline_count_++] = handle;
      return true;
    }
    return overflow_.insert(handle).second;
  }

private:
  std::array<ObjectHandle, 16> inline_{};
  std::size_t inline_count_ = 0;
  std::set<ObjectHandle> overflow_;  // empty (and unallocated) for short walks
};

}  // namespace quillmere::app
