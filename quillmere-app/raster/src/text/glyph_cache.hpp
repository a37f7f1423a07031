#pragma once
// The cache of rasterised glyph images that the CPU text runs draw from (text_runs.hpp): one entry per
// shadow, character, size, horizontal scale, sub-pixel pen position and colour, so a glyph drawn again at
// any whole-pixel translation costs one hash lookup and one blit.
//
// The bound is one counter: every entry is charged 88 bytes plus its image's pixel bytes, and an entry
// that would take the total past 8 MiB empties the whole cache first (no per-entry eviction). The keys
// do not name the font: the host's font commands empty the cache when the font store changes.
//
// A single-thread object of the engine thread, shared by the runtime and the raster session. A text run
// borrows it for its whole call; a second borrow meanwhile is a broken invariant.

#include <cstdint>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "quillmere-app/state/src/text_records.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// Floats are kept as their bit patterns: equal keys are equal bits, and NaN never reaches a key.
struct GlyphCacheKey {
  bool shadowed = false;
  TextShadow shadow;  // all zero without a shadow
  char32_t character = 0;
  std::uint32_t size_bits = 0;      // the text size after the minimum of 1
  std::uint32_t x_scale_bits = 0;   // after the horizontal scale rule
  std::uint32_t x_fraction_bits = 0;  // x − trunc(x)
  std::uint32_t y_fraction_bits = 0;  // of the baseline
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;

  friend bool operator==(const GlyphCacheKey&, const GlyphCacheKey&) = default;

  [[nodiscard]] static std::uint32_t bits(float v) {
    std::uint32_t out = 0;
    std::memcpy(&out, &v, sizeof out);
    return out;
  }
};

struct GlyphCacheKeyHash {
  std::size_t operator()(const GlyphCacheKey& key) const noexcept;
};

// Nothing to draw, or an image placed by its offset from the whole-pixel pen position and baseline.
struct GlyphCacheEntry {
  std::optional<image::RgbaImage> image;
  std::int32_t x = 0;
  std::int32_t y = 0;
};

class CpuGlyphCache {
public:
  static constexpr std::uint64_t kEntryCharge = 88;
  static constexpr std::uint64_t kByteBound = 8'388'608;

  // Held for a whole text-run call.
  class [[nodiscard]] Borrow {
  public:
    explicit Borrow(CpuGlyphCache& cache);
    Borrow(const Borrow&) = delete;
    Borrow& operator=(const Borrow&) = delete;
    ~Borrow() { cache_.borrowed_ = false; }
    CpuGlyphCache* operator->() const { return &cache_; }

  private:
    CpuGlyphCache& cache_;
  };

  [[nodiscard]] const GlyphCacheEntry* find(const GlyphCacheKey& key) const;
  // Charges the entry (emptying the whole cache first when the total would pass the bound) and inserts
  // it, replacing an entry of the same key; the stored entry.
  const GlyphCacheEntry& insert(const GlyphCacheKey& key, GlyphCacheEntry entry);
  // Every entry dropped, the total 0.
  void clear();

  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  [[nodiscard]] std::uint64_t total_bytes() const { return total_bytes_; }
  [[nodiscard]] static std::uint64_t charge_of(const GlyphCacheEntry& entry);

private:
  std::unordered_map<GlyphCacheKey, GlyphCacheEntry, GlyphCacheKeyHash> entries_;
  std::uint64_t total_bytes_ = 0;
  bool borrowed_ = false;
};

}  // namespace quillmere::app
