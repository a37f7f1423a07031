/*
 * Stores rasterised glyph entries by key and keeps a running byte total for them. The hash folds
 * the key's fields into one value for the table, find looks an entry up, and insert charges a new
 * one, emptying the whole cache first when the total would pass the bound. Borrow marks the cache
 * as in use, so a second borrow throws.
 */
#include "quillmere-app/raster/src/text/glyph_cache.hpp"

#include <stdexcept>

namespace quillmere::app {

namespace {

std::uint64_t glyph_cache_mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2);
  return h;
}

}  // namespace

std::size_t GlyphCacheKeyHash::operator()(const GlyphCacheKey& key) const noexcept {
  std::uint64_t h = (std::uint64_t{key.character} << 32) | key.size_bits;
  h = glyph_cache_mix(h, (std::uint64_t{key.x_fraction_bits} << 32) | key.y_fraction_bits);
  h = glyph_cache_mix(h, (std::uint64_t{key.x_scale_bits} << 32) | (std::uint64_t{key.red} << 16) |
                             (std::uint64_t{key.green} << 8) | key.blue);
  // Shadow fields count only when the flag is set, so unshadowed keys differing just in them hash
  // alike.
  if (key.shadowed) {
    const TextShadow& s = key.shadow;
    h = glyph_cache_mix(h, (std::uint64_t{static_cast<std::uint32_t>(s.mode)} << 32) | s.rgb);
    // Casting to 32 bits first stops a negative dy from sign-extending over dx in the upper half.
    h = glyph_cache_mix(h, (std::uint64_t{static_cast<std::uint32_t>(s.dx)} << 32) | static_cast<std::uint32_t>(s.dy));
    h = glyph_cache_mix(h, static_cast<std::uint32_t>(s.concentration));
  }
  // A final avalanche so that the table's low bits depend on every field.
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  return static_cast<std::size_t>(h);
}

CpuGlyphCache::Borrow::Borrow(CpuGlyphCache& cache) : cache_(cache) {
  if (cache.borrowed_) throw std::logic_error("the CPU glyph cache was borrowed twice");
  cache.borrowed_ = true;
}

const GlyphCacheEntry* CpuGlyphCache::find(const GlyphCacheKey& key) const {
  const auto found = entries_.find(key);
  return found == entries_.end() ? nullptr : &found->second;
}

std::uint64_t CpuGlyphCache::charge_of(const GlyphCacheEntry& entry) {
  // The fixed part makes entries without an image count too.
  return kEntryCharge + (entry.image ? entry.image->pixels.size() : 0);
}

const GlyphCacheEntry& CpuGlyphCache::insert(const GlyphCacheKey& key, GlyphCacheEntry entry) {
  const std::uint64_t charge = charge_of(entry);
  // Clearing destroys every entry, so pointers from find and references from earlier inserts must
  // not be used afterwards. An entry larger than the bound is still stored, alone.
  if (total_bytes_ + charge > kByteBound) clear();
  // Keep the total truthful should a key ever be stored twice.
  if (const GlyphCacheEntry* old = find(key)) total_bytes_ -= charge_of(*old);
  total_bytes_ += charge;
  return entries_.insert_or_assign(key, std::move(entry)).first->second;
}

void CpuGlyphCache::clear() {
  entries_.clear();
  total_bytes_ = 0;
}

}  // namespace quillmere::app
