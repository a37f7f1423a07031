#pragma once
// The text-layout document: which text is on screen and where each visible character sits, for the
// host's own overlay. The engine thread stores a fresh layout after every command whose outputs are
// published; host threads copy it out as compact JSON. A sequence number tells the host whether anything
// changed: it moves only when the visible text, its places (in tenths of a pixel) or the canvas change,
// and once more when the last text disappears.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::app {

inline constexpr std::size_t kLayoutTextBytes = 8192;
inline constexpr std::size_t kLayoutIdBytes = 64;
inline constexpr std::size_t kLayoutClusters = 2048;
inline constexpr std::size_t kLayoutBlocks = 64;
inline constexpr std::size_t kLayoutDocumentBytes = 262144;

// One visible character: its bytes [s, e) in the block's text and its box in canvas pixels (w, h >= 1).
struct TextLayoutCluster {
  std::uint32_t s = 0;
  std::uint32_t e = 0;
  float x = 0;
  float y = 0;
  float w = 0;
  float h = 0;
};

enum class TextRole : std::uint8_t { Dialogue = 0, Speaker = 1, Choice = 2, Ui = 3 };
enum class WritingMode : std::uint8_t { Ltr = 0, Rtl = 1, VerticalRl = 2 };

// "dialogue", "speaker", "choice", "ui"; "ltr", "rtl", "vertical_rl". The document and the comparison use
// the names, not the numbers.
[[nodiscard]] std::string_view text_role_name(TextRole role);
[[nodiscard]] std::string_view writing_mode_name(WritingMode mode);

// One text on screen.
struct TextLayoutBlock {
  std::string block_id;  // at most 64 bytes
  TextRole role = TextRole::Dialogue;
  WritingMode writing_mode = WritingMode::Ltr;
  std::string text;  // UTF-8, at most 8192 bytes
  std::vector<TextLayoutCluster> clusters;  // at most 2048
};

// What the collector hands over: at most 64 blocks and the canvas (each side 1..16384).
struct TextLayout {
  std::vector<TextLayoutBlock> blocks;
  std::uint32_t canvas_width = 0;
  std::uint32_t canvas_height = 0;
};

// Adds one block to a layout under construction. Over-long input is cut, never refused: the text to
// 8192 bytes and the id to 64 bytes at character boundaries, clusters after the 2048th, blocks after the
// 64th. A byte that is not UTF-8, in the text or the id, becomes U+FFFD (the clusters' offsets move with
// it). Clusters outside the text, off character boundaries or with a non-finite box are dropped (w and h
// are raised to 1); a block left without clusters is not added. A block whose id is already present
// replaces that block's content where it stands.
void push_text_layout_block(std::vector<TextLayoutBlock>& blocks, std::string_view id, TextRole role,
                            WritingMode mode, std::string_view text, std::vector<TextLayoutCluster> clusters);

// The document for one sequence number: compact JSON written by hand, at most 262,144 bytes (blocks
// that would pass the limit are left out, with every block after them).
[[nodiscard]] std::string text_layout_json(std::uint64_t sequence, std::uint32_t canvas_width,
                                           std::uint32_t canvas_height, const std::vector<TextLayoutBlock>& blocks);

// The text-layout slot of a session's shared state. Its lock records poisoning: an operation left by an
// exception leaves the slot refusing further stores (dropped) and copies (-1).
class TextLayoutState {
public:
  TextLayoutState() = default;
  TextLayoutState(const TextLayoutState&) = delete;
  TextLayoutState& operator=(const TextLayoutState&) = delete;

  // Engine thread: replaces the layout and brings the sequence up to date. Dropped when poisoned.
  void store(TextLayout layout);

  // Host threads. Writes the sequence to `out_sequence` when given (also without a layout). Results: 0
  // without a layout (a NUL is written when there is room); the document length with a null
  // destination, or when it fits with its NUL (then copied); -2 when it does not fit (a NUL is written
  // first when `length` is not 0); -1 for a poisoned slot. Never waits for the engine beyond the lock.
  [[nodiscard]] std::int32_t copy(std::uint64_t* out_sequence, char* destination, std::size_t length);

  // The current sequence, 0 until the first non-empty layout.
  [[nodiscard]] std::uint64_t sequence();

private:
  struct Stored {
    TextLayout layout;
    std::uint64_t sequence = 0;
    bool has_content = false;  // the stored layout is non-empty (and moved or kept the sequence)
    std::string document;      // built for `document_sequence`, emptied by every store
    std::optional<std::uint64_t> document_sequence;
  };

  std::mutex mutex_;
  bool poisoned_ = false;
  Stored stored_;
};

// Whether two layouts show the same thing: the same canvas and blocks (ids, role and writing-mode names,
// texts, cluster offsets) with boxes equal in tenths of a pixel. The sequence moves when this is false.
[[nodiscard]] bool same_visible_content(const TextLayout& a, const TextLayout& b);

}  // namespace quillmere::app
