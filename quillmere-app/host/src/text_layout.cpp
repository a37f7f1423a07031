#include "quillmere-app/host/src/text_layout.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "platform/sync/poisonable_mutex.hpp"
#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

constexpr std::size_t kDocumentStartBytes = 4096;
constexpr std::size_t kBlockScratchBytes = 1024;
constexpr std::string_view kDocumentEnd = "]}";

// Half away from zero without a library call: it runs for every coordinate compared or written.
// t - trunc(t) is exact, so the comparison with 0.5 is too.
double round_half_away(double t) {
  if (!(std::fabs(t) < 4503599627370496.0)) return t;  // 2^52 and beyond are whole already; NaN stays NaN
  const auto whole = static_cast<double>(static_cast<std::int64_t>(t));
  const double rest = t - whole;
  if (rest >= 0.5) return whole + 1;
  if (rest <= -0.5) return whole - 1;
  return whole;
}

// Rounded to tenths, half away from zero. Kept as a double: a float's range times ten does not fit
// any integer type.
double tenths(float value) { return round_half_away(static_cast<double>(value) * 10.0); }

// Tenths as a saturating 32-bit integer, NaN as 0: what the sequence compares of a coordinate.
std::int32_t compared_tenths(float value) {
  const double t = tenths(value);
  if (std::isnan(t)) return 0;
  if (t >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (t <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(t);
}

// One decimal, always written: 12 -> 12.0, -3.25 -> -3.3, -0.04 -> 0.0; not finite -> 0.
void append_coordinate(std::string& out, float value) {
  if (!std::isfinite(value)) {
    out.push_back('0');
    return;
  }
  double t = tenths(value);
  if (t == 0) t = 0;  // no "-0.0"
  if (std::fabs(t) < 1e15) {
    const auto whole = static_cast<std::int64_t>(t);
    const std::uint64_t magnitude = whole < 0 ? 0 - static_cast<std::uint64_t>(whole) : static_cast<std::uint64_t>(whole);
    if (whole < 0) out.push_back('-');
    fmt::format_to(std::back_inserter(out), "{}.{}", magnitude / 10, magnitude % 10);
    return;
  }
  fmt::format_to(std::back_inserter(out), "{:.1f}", t / 10.0);
}

// The JSON string of `text`: quote and backslash escaped, the five short control escapes, other
// control characters as \u00xx; everything else (U+007F and non-ASCII included) copied as it is.
void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xF]);
        } else {
          out.push_back(c);
        }
    }
  }
  out.push_back('"');
}

void append_block(std::string& out, const TextLayoutBlock& block) {
  out += "{\"block_id\":";
  append_json_string(out, block.block_id);
  out += ",\"role\":\"";
  out += text_role_name(block.role);
  out += "\",\"writing_mode\":\"";
  out += writing_mode_name(block.writing_mode);
  out += "\",\"utf8_text\":";
  append_json_string(out, block.text);
  out += ",\"clusters\":[";
  bool first = true;
  for (const TextLayoutCluster& c : block.clusters) {
    if (!first) out.push_back(',');
    first = false;
    fmt::format_to(std::back_inserter(out), "{{\"s\":{},\"e\":{},\"x\":", c.s, c.e);
    append_coordinate(out, c.x);
    out += ",\"y\":";
    append_coordinate(out, c.y);
    out += ",\"w\":";
    append_coordinate(out, c.w);
    out += ",\"h\":";
    append_coordinate(out, c.h);
    out.push_back('}');
  }
  out += "]}";
}

bool keep_cluster(TextLayoutCluster& cluster, std::string_view text) {
  if (cluster.s >= cluster.e || cluster.e > text.size()) return false;
  if (!platform::text::is_utf8_boundary(text, cluster.s) || !platform::text::is_utf8_boundary(text, cluster.e))
    return false;
  if (!std::isfinite(cluster.x) || !std::isfinite(cluster.y) || !std::isfinite(cluster.w) || !std::isfinite(cluster.h))
    return false;
  cluster.w = std::max(cluster.w, 1.0f);
  cluster.h = std::max(cluster.h, 1.0f);
  return true;
}

// Makes `text` valid UTF-8, each ill-formed sequence as U+FFFD, and moves the clusters' byte offsets
// with it. An offset inside an ill-formed sequence has no place in the result: its cluster is left
// empty, to be dropped.
std::string replace_stray_bytes(std::string_view text, std::vector<TextLayoutCluster>& clusters) {
  constexpr std::uint32_t kNoPlace = std::numeric_limits<std::uint32_t>::max();
  std::vector<std::uint32_t> moved(text.size() + 1, kNoPlace);  // the new offset of each character start
  std::string valid;
  valid.reserve(text.size() + text.size() / 2);
  for (std::size_t pos = 0; pos < text.size();) {
    moved[pos] = static_cast<std::uint32_t>(valid.size());
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    if (c.valid)
      valid.append(text.substr(pos, c.length));
    else
      platform::text::append_utf8(valid, platform::text::kReplacementCharacter);
    pos += c.length;
  }
  moved[text.size()] = static_cast<std::uint32_t>(valid.size());
  for (TextLayoutCluster& cluster : clusters) {
    const bool inside = cluster.s < cluster.e && cluster.e <= text.size();
    cluster.s = inside ? moved[cluster.s] : 0;
    cluster.e = inside ? moved[cluster.e] : 0;
    if (cluster.s == kNoPlace || cluster.e == kNoPlace) cluster.s = cluster.e = 0;
  }
  return valid;
}

// The sequence moves by one and never rests on 0.
std::uint64_t advance_sequence(std::uint64_t sequence) {
  return sequence == std::numeric_limits<std::uint64_t>::max() ? 1 : sequence + 1;
}

}  // namespace

std::string_view text_role_name(TextRole role) {
  switch (role) {
    case TextRole::Dialogue: return "dialogue";
    case TextRole::Speaker: return "speaker";
    case TextRole::Choice: return "choice";
    case TextRole::Ui: return "ui";
  }
  return "ui";
}

std::string_view writing_mode_name(WritingMode mode) {
  switch (mode) {
    case WritingMode::Ltr: return "ltr";
    case WritingMode::Rtl: return "rtl";
    case WritingMode::VerticalRl: return "vertical_rl";
  }
  return "ltr";
}

void push_text_layout_block(std::vector<TextLayoutBlock>& blocks, std::string_view id, TextRole role,
                            WritingMode mode, std::string_view text, std::vector<TextLayoutCluster> clusters) {
  if (text.empty() || clusters.empty()) return;
  text = text.substr(0, platform::text::utf8_prefix_length(text, kLayoutTextBytes));
  if (clusters.size() > kLayoutClusters) clusters.resize(kLayoutClusters);
  // The host reads the texts as UTF-8: a stray byte (a strict reader such as JNI's aborts on one) becomes
  // U+FFFD, which may lengthen the text past its cut.
  std::string valid_text;
  if (!platform::text::is_valid_utf8(text)) {
    valid_text = replace_stray_bytes(text, clusters);
    text = std::string_view(valid_text).substr(0, platform::text::utf8_prefix_length(valid_text, kLayoutTextBytes));
  }
  std::erase_if(clusters, [&](TextLayoutCluster& cluster) { return !keep_cluster(cluster, text); });
  if (clusters.empty()) return;
  std::vector<TextLayoutCluster>& kept = clusters;
  std::string valid_id;
  if (!platform::text::is_valid_utf8(id)) id = valid_id = platform::text::utf8_lossy(id);
  id = id.substr(0, platform::text::utf8_prefix_length(id, kLayoutIdBytes));

  const auto same_id = std::find_if(blocks.begin(), blocks.end(),
                                    [&](const TextLayoutBlock& block) { return block.block_id == id; });
  if (same_id != blocks.end()) {
    same_id->role = role;
    same_id->writing_mode = mode;
    same_id->text.assign(text);
    same_id->clusters = std::move(kept);
    return;
  }
  if (blocks.size() >= kLayoutBlocks) return;
  blocks.push_back(TextLayoutBlock{std::string(id), role, mode, std::string(text), std::move(kept)});
}

std::string text_layout_json(std::uint64_t sequence, std::uint32_t canvas_width, std::uint32_t canvas_height,
                             const std::vector<TextLayoutBlock>& blocks) {
  std::string document;
  document.reserve(kDocumentStartBytes);
  fmt::format_to(std::back_inserter(document),
                 "{{\"schema\":1,\"sequence\":{},\"canvas_width\":{},\"canvas_height\":{},\"blocks\":[", sequence,
                 canvas_width, canvas_height);
  std::string scratch;
  scratch.reserve(kBlockScratchBytes);
  bool first = true;
  for (const TextLayoutBlock& block : blocks) {
    scratch.clear();
    append_block(scratch, block);
    const std::size_t separator = first ? 0 : 1;
    if (document.size() + separator + scratch.size() + kDocumentEnd.size() > kLayoutDocumentBytes) break;
    if (!first) document.push_back(',');
    document += scratch;
    first = false;
  }
  document += kDocumentEnd;
  return document;
}

namespace {

bool non_empty(const TextLayout& layout) {
  return layout.canvas_width != 0 && layout.canvas_height != 0 && !layout.blocks.empty();
}

// Equal in tenths of a pixel (saturated, NaN as 0); equal bits always are.
bool same_tenths(float a, float b) {
  return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b) || compared_tenths(a) == compared_tenths(b);
}

bool same_block(const TextLayoutBlock& a, const TextLayoutBlock& b) {
  if (a.block_id != b.block_id || text_role_name(a.role) != text_role_name(b.role) ||
      writing_mode_name(a.writing_mode) != writing_mode_name(b.writing_mode) || a.text != b.text ||
      a.clusters.size() != b.clusters.size())
    return false;
  for (std::size_t i = 0; i < a.clusters.size(); ++i) {
    const TextLayoutCluster& p = a.clusters[i];
    const TextLayoutCluster& q = b.clusters[i];
    if (p.s != q.s || p.e != q.e || !same_tenths(p.x, q.x) || !same_tenths(p.y, q.y) || !same_tenths(p.w, q.w) ||
        !same_tenths(p.h, q.h))
      return false;
  }
  return true;
}

}  // namespace

bool same_visible_content(const TextLayout& a, const TextLayout& b) {
  if (a.canvas_width != b.canvas_width || a.canvas_height != b.canvas_height || a.blocks.size() != b.blocks.size())
    return false;
  for (std::size_t i = 0; i < a.blocks.size(); ++i)
    if (!same_block(a.blocks[i], b.blocks[i])) return false;
  return true;
}

void TextLayoutState::store(TextLayout layout) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return;
  const platform::sync::PoisonOnUnwind poison(poisoned_);
  stored_.document.clear();
  stored_.document_sequence.reset();
  if (non_empty(layout)) {
    // The stored layout is the one that last moved the sequence or one the same as it, so comparing with
    // it decides exactly as comparing with that one would.
    if (stored_.sequence == 0 || !stored_.has_content || !same_visible_content(layout, stored_.layout)) {
      stored_.sequence = advance_sequence(stored_.sequence);
      stored_.has_content = true;
    }
  } else if (stored_.has_content) {
    stored_.sequence = advance_sequence(stored_.sequence);  // the last text disappeared: once more
    stored_.has_content = false;
  }
  stored_.layout = std::move(layout);
}

std::int32_t TextLayoutState::copy(std::uint64_t* out_sequence, char* destination, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (poisoned_) return -1;
  const platform::sync::PoisonOnUnwind poison(poisoned_);
  if (out_sequence) *out_sequence = stored_.sequence;
  if (!stored_.has_content) {
    if (destination && length != 0) destination[0] = '\0';
    return 0;
  }
  if (stored_.document_sequence != stored_.sequence) {
    stored_.document = text_layout_json(stored_.sequence, stored_.layout.canvas_width, stored_.layout.canvas_height,
                                        stored_.layout.blocks);
    stored_.document_sequence = stored_.sequence;
  }
  const std::string& document = stored_.document;
  if (document.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) return -1;
  const auto size = static_cast<std::int32_t>(document.size());
  if (!destination) return size;
  if (document.size() < length) {
    std::memcpy(destination, document.data(), document.size());
    destination[document.size()] = '\0';
    return size;
  }
  if (length != 0) destination[0] = '\0';
  return -2;
}

std::uint64_t TextLayoutState::sequence() {
  std::lock_guard lock(mutex_);
  return stored_.sequence;
}

}  // namespace quillmere::app
