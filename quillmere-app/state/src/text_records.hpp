#pragma once
// The text records of the runtime: the resolved text style of a message, the per-window text settings,
// the styled-text lists the markup makes, and the text records (`BitmapText`) that the frame draws and
// that bitmaps carry along. Plain values; the text area (quillmere-app/text/src/text_style.hpp,
// bitmap_text.hpp) owns what is done with them. Engine thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace quillmere::app {

// --- Styled text, as the markup makes it (indexes count characters of the plain text) ---
struct RubySpan {
  std::string reading;  // never empty
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // exclusive, greater than start

  friend bool operator==(const RubySpan&, const RubySpan&) = default;
};

struct StyleRun {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::optional<std::uint32_t> colour;  // 0xRRGGBB
  std::uint8_t bold = 0;  // extra pixel columns drawn right of each glyph pixel (the markup's bold is 1)
  bool italic = false;

  friend bool operator==(const StyleRun&, const StyleRun&) = default;
};

struct LinkSpan {
  std::string text;  // the link's raw markup source, clipped to 95 Shift_JIS bytes
  std::uint64_t start = 0;
  std::uint64_t end = 0;  // may equal start

  friend bool operator==(const LinkSpan&, const LinkSpan&) = default;
};

struct TextEvent {
  enum class Kind : std::uint8_t {
    Timed = 0,    // a tag beginning "t": value 0..2147483647
    Indexed = 1,  // a tag beginning "ev": value -1 (no number) or 0..2147483647, with its index
  };
  Kind kind = Kind::Timed;
  std::uint32_t index = 0;  // Indexed: the number of "ev" tags before it in the same input
  std::int64_t value = 0;
  std::uint64_t position = 0;

  friend bool operator==(const TextEvent&, const TextEvent&) = default;
};

struct StyledText {
  std::string text;                // plain UTF-8; control characters other than U+000A are dropped
  std::vector<RubySpan> rubies;    // in the order their ranges ended
  std::vector<StyleRun> styles;    // in text order; unstyled characters belong to none
  std::vector<LinkSpan> links;     // in the order they closed
  std::vector<TextEvent> events;   // in input order

  friend bool operator==(const StyledText&, const StyledText&) = default;
};

// --- The resolved text style ---
struct LineBreakStyle {
  enum class Kind : std::uint8_t {
    Standard,  // word-aware wrap with Japanese line-start rules
    Mvk100,    // character wrap; with `kinsoku` one closing character may hang past the edge
  };
  Kind kind = Kind::Standard;
  bool kinsoku = false;  // Mvk100 only

  friend bool operator==(const LineBreakStyle&, const LineBreakStyle&) = default;
};

// Where a text box lies and how its text looks; pixels of the logical screen or of the window's space.
struct TextState {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  float font_size = 0;
  std::array<float, 4> color{1.0f, 1.0f, 1.0f, 1.0f};  // red, green, blue, alpha; 0..1
  float line_height = 0;  // from one line's top to the next
  LineBreakStyle wrap_rule;

  friend bool operator==(const TextState&, const TextState&) = default;
};

// The font the script set to replace the message fonts: the face of a font slot (none when the slot is
// unknown or has no name) and the values given with it.
struct FontOverride {
  std::optional<std::string> face;
  std::int32_t height = 0;           // 0 or 4..200
  std::int32_t weight_or_style = 0;  // 0 or 25..200
  std::int32_t quality_or_charset = 0;
  bool italic = false;

  friend bool operator==(const FontOverride&, const FontOverride&) = default;
};
// The character codes a script may draw as a bitmap's picture instead of a glyph.
inline constexpr std::uint32_t kFirstGlyphImageCode = 0xF001;
inline constexpr std::uint32_t kLastGlyphImageCode = 0xFFFF;

// The runtime's default message style until a window font or the scenario message display changes it.
inline constexpr TextState kDefaultMessageTextState{54, 616, 1160, 82, 26, {1.0f, 1.0f, 1.0f, 1.0f}, 32, {}};

// --- Per-window text settings ---
// The outline (or shadow) of a text: five 32-bit values in this order.
struct TextShadow {
  std::int32_t mode = 0;  // 1 or 2
  std::int32_t dx = 0;    // pixels
  std::int32_t dy = 0;
  std::uint32_t rgb = 0;  // 0xRRGGBB
  std::int32_t concentration = 0;  // 0..256

  friend bool operator==(const TextShadow&, const TextShadow&) = default;
};

// One text drawn straight into a bitmap's pixels on the CPU: the marked-up text, where its first line
// starts, the font size and horizontal scale, the extra line advance, the kinsoku switch, whether lines
// start at the runtime's text margin, the colour and an optional shadow or outline.
struct CpuTextDraw {
  std::int32_t bitmap = 0;
  std::string text;  // UTF-8, with markup
  std::int32_t x = 0;  // 0: the line start (the margin, or 0)
  float size = 0;      // pixels
  float width_percent = 100;  // 0 or less: 100
  std::int32_t y = 0;         // top of the first line
  std::int32_t pitch_percent = 0;  // extra line advance, percent of the size
  bool kinsoku = false;
  bool use_margin = false;
  std::array<float, 4> colour{1, 1, 1, 1};  // R, G, B, A, each 0..1
  std::optional<TextShadow> shadow;

  friend bool operator==(const CpuTextDraw&, const CpuTextDraw&) = default;
};

// What a CPU text draw answers: the lines used (at least 1) and the pen after the last character.
struct CpuTextResult {
  std::int32_t lines = 1;
  std::int32_t end_x = 0;
  std::int32_t end_y = 0;

  friend bool operator==(const CpuTextResult&, const CpuTextResult&) = default;
};

inline constexpr std::int32_t kOutlineDisabled = 0;
inline constexpr std::int32_t kOutlineEnabled = 1;
inline constexpr std::int32_t kOutlineNeverSet = 2;
inline constexpr std::uint8_t kRubyNeverSet = 2;

// One window's text settings, created on the first write and never by a read. The window's geometry
// stays in its `WindowObject`.
struct MessageWindow {
  std::int32_t colour_override_set = 0;  // 1: colour_override holds a value
  std::uint32_t colour_override = 0;     // 0xRRGGBB
  std::int32_t outline_state = kOutlineNeverSet;  // kOutlineDisabled, kOutlineEnabled or kOutlineNeverSet
  TextShadow outline;                    // meaningful while outline_state is kOutlineEnabled
  std::uint32_t outline_text_colour = 0;  // 0xRRGGBB, given with the outline
  std::int32_t text_layout_mode = 0;     // 0..2
  std::int32_t cursor_x = 0;
  std::int32_t cursor_y = 0;
  std::int32_t font_slot = 0;
  std::int32_t font_size = 0;      // 4..200; 0: not configured
  std::int32_t scale_percent = 0;  // 25..200
  std::int32_t font_style = 0;     // non-zero: all of the window's text is bold
  std::int32_t layout_option = 0;
  std::int32_t render_option = 0;
  std::int32_t font_size_copy = 0;
  std::uint8_t ruby_enabled = kRubyNeverSet;  // 0 off, 1 on, 2 never set (on)
  std::uint8_t styled_text_flag = 0;  // the flag argument of the last styled message or formatted text

  friend bool operator==(const MessageWindow&, const MessageWindow&) = default;
};

// --- Text records ---
inline constexpr std::int32_t kDefaultTextDepth = 3000;

// One text the frame draws (when shown) or a bitmap carries (its text content), under an i32 key.
struct BitmapText {
  std::string source_text;  // as shown; without a window it holds the inserted line breaks
  std::vector<RubySpan> ruby_spans;
  std::vector<StyleRun> style_runs;
  std::optional<std::int32_t> parent;  // the object whose child the record's object node is
  std::optional<std::int32_t> target;  // the window whose box, font and visibility rule the text
  std::array<float, 4> colour{1.0f, 1.0f, 1.0f, 1.0f};  // A is the text's opacity
  float x = 0;
  float y = 0;
  float font_size = 0;    // pixels
  float line_height = 0;  // pixels between line tops
  std::int32_t depth = kDefaultTextDepth;
  std::uint8_t shown = 0;       // 1: to be drawn
  std::uint8_t standalone = 0;  // 1: may be drawn without a target window
  std::uint8_t ruby = 0;        // 1: room for ruby is reserved above the lines
  std::uint8_t with_parent = 0;  // 1: a dual-bitmap sprite's text child, shown whenever its parent is

  friend bool operator==(const BitmapText&, const BitmapText&) = default;
};

// Reserved keys of the message and title UI.
inline constexpr std::int32_t kDefaultMessageKey = -20000;
inline constexpr std::int32_t kSpeakerNameKey = -20001;
inline constexpr std::int32_t kMessageOverlayKey = -20050;
inline constexpr std::int32_t kMessageSkinLayer = -20010;     // the message window's skin picture
inline constexpr std::int32_t kNamePlateLayer = -20011;       // the speaker's name plate picture
inline constexpr std::int32_t kMessageControlOwner = -20020;  // owner of the message control buttons
inline constexpr std::int32_t kMessageHitRegion = 50000;      // the message window's hit region control
inline constexpr std::int32_t kFirstParkedMessageKey = -21000;  // and below, down to the fresh keys
inline constexpr std::int32_t kFirstFreshTextKey = -100000;

// A bitmap's text list holds at most this many records; a blit repeated every frame would otherwise
// grow it without end.
inline constexpr std::size_t kMaxBitmapTextList = 4096;

// A window's page of styled text (message composition fills it; the text resets remove it).
struct WindowStyledText {
  StyledText text;
  float origin_x = 0;
  float origin_y = 0;
};

// --- The message reveal: the running message shown character by character ---
// An inline event of the message, due at a time in units of the reveal speed.
struct TimedEvent {
  std::uint32_t time = 0;      // time units
  std::uint32_t sequence = 0;  // the event's number in its message
  std::int32_t value = 0;
  bool fired = false;

  friend bool operator==(const TimedEvent&, const TimedEvent&) = default;
};

// The message events a reveal fired and has not yet handed to the queued-event queue.
inline constexpr std::int32_t kMessageEventSource = 0x30000001;
struct MessageEvent {
  std::uint32_t sequence = 0;
  std::int32_t value = 0;

  friend bool operator==(const MessageEvent&, const MessageEvent&) = default;
};

// The backlog keeps the newest messages begun.
inline constexpr std::size_t kMessageBacklogLimit = 200;

// The runtime's one running reveal. A step is one visible character with the line feeds right after it.
struct MessageReveal {
  std::string text;                     // the whole page: earlier messages and the new one
  std::vector<std::uint64_t> step_ends;  // the character index just after each step
  std::deque<std::string> backlog;       // the new part of each message, oldest first
  std::vector<RubySpan> ruby_spans;
  std::vector<StyleRun> style_runs;
  std::vector<LinkSpan> link_spans;
  std::vector<std::uint32_t> step_delays;  // time units before each step
  std::vector<TimedEvent> events;
  std::vector<MessageEvent> pending;
  bool running = false;  // a message is installed and has a target
  std::int32_t target = 0;  // the text record that shows the message
  std::uint64_t revealed = 0;  // characters visible
  std::uint64_t step = 0;      // steps revealed
  std::uint64_t elapsed = 0;   // milliseconds since the message began, saturating
  std::uint32_t step_time_left = 0;  // milliseconds until the next step
  std::uint32_t speed = 0;     // milliseconds per time unit; 0 shows everything at once
};

// The text of a window whose message moved to another window, with the reveal state it had then, so
// that releasing the window later can bring it back.
struct ParkedMessage {
  MessageReveal reveal;       // the live reveal at the moment of parking
  std::uint64_t serial = 0;   // parking order: 0 when none was parked, else 1 + the largest present
  std::int32_t text_key = 0;  // the parked text record, kFirstParkedMessageKey or below
};

// --- What the message road keeps of each message for the interpreter and the host ---
// The short label a text-drawing call drew last; a recent one becomes the next message's speaker.
struct CaptionLabel {
  enum class Kind : std::uint8_t {
    None,       // no label pending
    Ambiguous,  // texts that cannot name a speaker were drawn
    Label,      // `text` is the label
  };
  Kind kind = Kind::None;
  std::string text;            // Label only: plain and trimmed, one line of at most 24 characters
  std::uint64_t stamp_frame = 0;  // the frame counter when the first text arrived

  friend bool operator==(const CaptionLabel&, const CaptionLabel&) = default;
};
// A label counts as the speaker for at most this many frames after its stamp.
inline constexpr std::uint64_t kCaptionLabelRecentFrames = 1000;

// The plain text of one window's current page.
struct MessageTextEntry {
  std::string text;                    // markup removed
  std::optional<std::string> speaker;  // for this page
  std::uint8_t ends_with_newline = 0;  // 1: the last appended text ended with a line feed
  std::uint8_t fresh = 0;              // 1: text was appended since the last capture

  friend bool operator==(const MessageTextEntry&, const MessageTextEntry&) = default;
};
// The entry key of the default message area (window handles are 0xB0000000 + n).
inline constexpr std::int32_t kDefaultMessageAreaKey = std::numeric_limits<std::int32_t>::min();

// The last acknowledged message, as the interpreter reads it.
struct LatestMessage {
  std::optional<std::string> speaker;
  std::string text;

  friend bool operator==(const LatestMessage&, const LatestMessage&) = default;
};

struct MessageTextState {
  CaptionLabel caption_label;
  std::map<std::int32_t, MessageTextEntry> entries;  // by window handle, or kDefaultMessageAreaKey
  std::uint32_t shown = 0;     // 1 once a message was shown; cleared when the last key's window goes
  std::int32_t last_key = 0;   // the entry the last shown message went to
  LatestMessage latest;
};

// One link of the latest message composition or CPU text draw: its text and where it starts.
struct LinkAnchor {
  std::string name;
  float x = 0;
  float y = 0;
  friend bool operator==(const LinkAnchor&, const LinkAnchor&) = default;
};

// The text-layout globals of the window text calls.
struct TextLayoutGlobals {
  std::int32_t layout_advance = 0;
  std::int32_t scale_denominator = 1;  // at least 1
  std::int32_t character_spacing = 0;  // added to every glyph advance of the CPU text layout
  std::int32_t font_percent = 0;       // 25..100 once set: the ruby size rate
  std::int32_t boundary_offset = 0;    // at least 0: the ruby margin, kept at a line's start
  std::int32_t hanging_indent = 0;     // non-zero: with kinsoku, a text opening with a bracket indents later lines
  std::map<std::uint32_t, std::int32_t> properties;  // text global properties, by property number
  std::uint32_t scale_reciprocal = 0;  // the text scale reciprocal (0x10000 / divisor, rounded up)
  // The font size of the last window font configuration and its width-scaled size, pixels.
  float message_font_size = 0;
  float scaled_font_size = 0;
};
// The property that lifts ruby by its y offset when present and non-zero.
inline constexpr std::uint32_t kRubyLiftProperty = 0x80000002;

// The percent shadow of CPU-drawn text.
struct TextShadowSettings {
  std::uint8_t enabled = 0;
  std::int32_t x_percent = 0;
  std::int32_t y_percent = 0;
  std::int32_t concentration = 0;
};

// --- Text blocks: a text record drawn into a picture with the CPU font ---
// A text record's layout box, which is also how its text block is laid out.
struct TextBoxMetrics {
  bool has_wrap_width = false;  // a wrap width was derived from the record's window
  float wrap_width = 0;         // pixels; meaningful with has_wrap_width
  float ruby_room = 0;          // pixels reserved above each line for ruby; 0 without ruby
  float line_height = 0;        // the larger of the record's font size and line height, at least 1
  float ruby_size = 0;          // pixels; 0 without ruby
  std::array<float, 2> ruby_offset{};  // (x, y) of the ruby style; zeros without ruby
};
using TextBlockLayout = TextBoxMetrics;

// One ruby reading placed above its base text (top-left corner, raster pixels).
struct RubyBox {
  std::string reading;
  float x = 0;
  float y = 0;
  float size = 0;  // the ruby size

  friend bool operator==(const RubyBox&, const RubyBox&) = default;
};
using SpanBox = RubyBox;

// The shadow a text block is drawn with: none, a window's own outline (`TextShadow`), or the game's
// global percent shadow (`TextShadowSettings`, whose opacity is (256 − concentration)/256 where an
// outline's is concentration/256).
using BlockShadow = std::variant<std::monostate, TextShadow, TextShadowSettings>;

// When enabled, a destination pixel (px, py) is drawn only when x ≤ px < x + width and
// y ≤ py < y + height (compared as floats); otherwise only the raster's edges clip.
struct ClipRect {
  bool enabled = false;
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;

  [[nodiscard]] bool admits(std::int64_t px, std::int64_t py) const {
    if (!enabled) return true;
    const auto fx = static_cast<float>(px);
    const auto fy = static_cast<float>(py);
    return x <= fx && fx < x + width && y <= fy && fy < y + height;
  }
};

inline constexpr std::int32_t kNoLinkColour = static_cast<std::int32_t>(0xFFFFFFFF);


}  // namespace quillmere::app
