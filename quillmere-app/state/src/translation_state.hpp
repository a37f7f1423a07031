#pragma once
// The runtime's translation state: the translations loaded from overlay files and submitted by the
// host, and the open questions the engine asks the host while dynamic translation is on (the message
// line now shown, the items of a selection window, a batch of other texts). Engine thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-image/src/image_error.hpp"
#include "quillmere-render/src/font/char_substitution_font.hpp"

namespace quillmere::app {

using render::CharSubstitution;

// A text with its hash computed once, so one form of a text probes several maps for the price of one
// hash.
struct HashedText {
  std::string_view text;
  std::size_t hash = 0;
  explicit HashedText(std::string_view t) : text(t), hash(std::hash<std::string_view>{}(t)) {}
  friend bool operator==(const HashedText& a, const std::string& b) { return a.text == b; }
};

// Hashes text by its bytes, so a map keyed by std::string can be probed with a string_view (or a
// HashedText) without copying it.
struct TextHash {
  using is_transparent = void;
  [[nodiscard]] std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
  [[nodiscard]] std::size_t operator()(const HashedText& text) const noexcept { return text.hash; }
};
// Source text -> translated text, compared as exact bytes.
using TranslationMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

// Entry kinds of texts queued for a batch.
inline constexpr std::uint8_t kEntryKindUnit = 0;
inline constexpr std::uint8_t kEntryKindQueuedMessage = 1;  // a message line queued instead of becoming a unit
inline constexpr std::uint8_t kEntryKindDisplayed = 3;      // other text drawn on screen

inline constexpr std::size_t kMaxPendingSources = 64;
inline constexpr std::size_t kMaxBatchItems = 16;
inline constexpr std::size_t kMaxContextUnits = 4;
inline constexpr std::size_t kMaxNextLines = 4;
inline constexpr std::size_t kMaxLastMessagePages = 32;

// One message line offered to the host.
struct TranslationUnit {
  std::string full_text;       // as the message path gave it, control prefix included
  std::string source;          // without the control prefix: what the host translates
  std::string control_prefix;
  std::vector<std::string> next_lines;  // at most kMaxNextLines
  std::optional<std::string> speaker;   // trimmed, with a visible letter
  std::int32_t message_kind = 1;
  std::int32_t window = 0;
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
  bool replay_last_message = false;  // shown through the Graph message display
};

struct PendingSource {
  std::string source;  // trimmed
  std::uint8_t entry_kind = kEntryKindDisplayed;
};

struct BatchItem {
  std::string id;  // "b{serial}_{index}"
  std::string source;
  std::uint8_t entry_kind = kEntryKindDisplayed;
};

struct TranslationBatch {
  std::vector<BatchItem> items;  // 1..kMaxBatchItems
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
};

struct OptionsRequest {
  std::optional<std::uint64_t> selection_key;  // none: the newest selection window
  std::vector<std::string> options;
  std::uint64_t serial = 0;
  std::uint64_t generation = 0;
};

// The message now shown, kept by the message display.
struct LastMessage {
  std::string text;
  std::vector<std::string> pages;  // at most kMaxLastMessagePages
  std::int32_t kind = 1;
  std::int32_t window = 0;
};

// The last text drawn into a bitmap, kept by the text drawing so a speaker's name can be redrawn.
struct LastBitmapText {
  std::string source_text;
  std::int32_t bitmap = 0;
  std::uint64_t drawn_at_ms = 0;
  // The bitmap's slot revision right after the draw: a bitmap drawn into since then is not redrawn.
  std::uint64_t slot_revision = 0;
};

// A short text drawn into a bitmap while its translation was not known yet: the bitmap's picture from
// before the draw and the draw itself, so that the text can be drawn again in its translation.
struct PendingTextRedraw {
  CpuTextDraw draw;  // the source text and every argument of the draw
  image::RgbaImage before;
  std::uint64_t drawn_at_ms = 0;  // the runtime clock
};

struct TranslationState {
  bool enabled = false;
  bool dynamic = false;
  std::uint64_t generation = 0;
  std::uint64_t serial_counter = 0;  // saturates
  std::string request_json;          // empty: nothing to ask
  std::uint64_t request_serial = 0;
  TranslationMap overlay_dialogue;
  TranslationMap overlay_strings;
  TranslationMap host_dialogue;
  TranslationMap host_strings;
  std::deque<PendingSource> pending_sources;  // oldest first, at most kMaxPendingSources
  TextSet requested;
  std::optional<TranslationBatch> batch;
  std::optional<TranslationUnit> current_unit;
  std::deque<TranslationUnit> context_units;  // oldest first, at most kMaxContextUnits
  std::optional<OptionsRequest> options_request;
  std::optional<std::string> target_language;
  std::vector<std::string> script_lines;
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> script_line_index;
  std::optional<LastMessage> last_message;
  std::optional<LastBitmapText> last_bitmap_text;
  std::optional<PendingTextRedraw> pending_text_redraw;  // the newest one only
  // The translation patch's character substitution, set at boot: applied to the current line's speaker
  // and text before the host sees them.
  CharSubstitution character_substitution;
};

// What the message display redraws after a translation command.
struct TranslatedOptions {
  std::optional<std::uint64_t> selection_key;
  std::vector<std::string> items;
};
struct UnitDisplay {
  std::string full_text;
  std::string text_to_show;
  std::optional<std::string> speaker;
  std::optional<std::string> speaker_translation;
  std::int32_t message_kind = 1;
  std::int32_t window = 0;
  bool replay_last_message = false;
};
struct TranslationRedisplay {
  std::optional<TranslatedOptions> options;
  std::optional<UnitDisplay> unit;
  bool reshow_last_message = false;
  bool request_changed = false;
};

}  // namespace quillmere::app
