#pragma once
// The host's two translation commands: ConfigureTranslation switches dynamic translation and the
// display of translations and starts new generations; SubmitTranslation brings the host's answers and
// settings. Both rebuild the request document and end with the message display's redraw. Engine
// thread only; the caller installs the file policy and CPU font session around them.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere-app/host/src/font_commands.hpp"
#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/state/src/translation_state.hpp"

namespace quillmere::app {

void host_configure_translation(TranslationState& state, RedisplaySeam& redisplay, bool dynamic, bool enabled,
                                std::uint64_t generation);

// Fails only on text that is not JSON ("invalid submit_translation JSON: …"); answers that match no
// open question are ignored.
[[nodiscard]] std::expected<void, std::string> host_submit_translation(TranslationState& state,
                                                                       FontCommandContext& fonts,
                                                                       RedisplaySeam& redisplay,
                                                                       std::string_view json);

}  // namespace quillmere::app
