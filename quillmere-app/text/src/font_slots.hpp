#pragma once
// Font slots: a script names a font by slot number, and every text call checks that the slot names a
// face. The slot faces hold the stock faces in slots 0 and 1 (no call binds other slots); the registered
// fonts (the font registration call's list) add no face of their own, since a slot is registered only
// once it has a face. The standard bank, slots 0 to 3,
// falls back to the stock face of slot (n AND 1) with a warning; any other slot without a face has
// none. The text is drawn with the CPU font whatever the face; the face is only checked.
// Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::string_view kStandardBankFallback =
    "unregistered MVK standard-bank font slot; falling back to stock face";

// The face of the slot; none when the slot has none.
[[nodiscard]] std::optional<std::string> find_font_slot(const RuntimeState& runtime, std::int32_t slot);
// `find_font_slot`, with the standard-bank fallback (one warning per call that falls back).
[[nodiscard]] std::optional<std::string> font_slot_face(const RuntimeState& runtime, std::int32_t slot);

}  // namespace quillmere::app
