#pragma once
// The archive image sweep's filter: which cached image names may be dropped. Engine thread only; changes
// nothing itself.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// Whether the cached image `name` may be dropped: an archive image ("archive:entry") or an image the
// runtime derived from a bitmap that is gone, and not in `keep`. Runtime images of a registered bitmap,
// a bitmap size or a window, other runtime images and names without a ':' stay.
[[nodiscard]] bool image_name_sweepable(const RuntimeState& runtime, const std::set<std::string, std::less<>>& keep,
                                        std::string_view name);
// The first name of the image store after `after` (from the first when `after` is empty) that may be
// dropped, as an owned copy; none when the names are exhausted.
[[nodiscard]] std::optional<std::string> next_sweepable_image_name(const RuntimeState& runtime,
                                                                   const std::set<std::string, std::less<>>& keep,
                                                                   std::string_view after);

}  // namespace quillmere::app
