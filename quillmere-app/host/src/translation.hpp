#pragma once
// Looking up the translation of a text about to be shown, the small text tests around it, and the
// requests to the host for texts that have none yet. The lookups run for every text drawn: they probe
// each form of the text (as given, trimmed, bracket inner) with one hash look-up per map and allocate
// only the result. Engine thread only.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere-app/state/src/translation_state.hpp"
#include "quillmere-app/system/src/visible_text.hpp"  // trim_white_space, has_visible_letter

namespace quillmere::app {

// The leading run of the control bytes 0x00-0x08, 0x0B, 0x0C, 0x0E-0x1F (tab, line feed and carriage
// return end it) and the rest; both are slices of `text`.
[[nodiscard]] std::pair<std::string_view, std::string_view> split_leading_control_chars(std::string_view text);

// The translation of a message line: dialogue maps before string maps, host before overlay.
[[nodiscard]] std::optional<std::string> translate_message_text(const TranslationState& state, std::string_view text);
// The translation of other text on screen: string maps before dialogue maps, then a bracketed name.
[[nodiscard]] std::optional<std::string> translate_display_text(const TranslationState& state, std::string_view text);

// Queues a text without a translation for the next batch (at most once per generation).
void queue_translation_prefetch(TranslationState& state, std::string_view text, std::uint8_t entry_kind);

// --- The request document ---
// Rebuilds the request document; true when its serial changed (when translation is off: when a
// document was dropped).
bool build_translation_request(TranslationState& state);
// Forms a batch of up to 16 pending sources when none is in flight.
void start_translation_batch(TranslationState& state);
// Makes a message line the current unit; false when translation is off or it has nothing to translate.
bool set_translation_unit(TranslationState& state, std::string_view text, std::optional<std::string_view> speaker,
                          std::int32_t message_kind, std::int32_t window, bool replay_last_message);
// Removes and returns the current unit; a unit of the script's message call stays as context.
std::optional<TranslationUnit> take_translation_unit(TranslationState& state);
// The next serial (saturating at the largest value).
std::uint64_t next_translation_serial(TranslationState& state);
// P followed by T, or T alone when P is empty or T already begins with it.
[[nodiscard]] std::string compose_with_prefix(std::string_view prefix, std::string_view translation);

}  // namespace quillmere::app
