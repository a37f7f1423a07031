#pragma once
// What the effects keep per sprite for its filtered picture, its prepared projection sources and its
// mode-6 perspective. They live in the runtime state (not in the effects service, which outlives a
// restart), keyed by sprite handle; a destroyed sprite or one configured again loses them. Engine thread
// only.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "quillmere-app/state/src/draw_item.hpp"
#include "quillmere-image/src/image_error.hpp"

namespace quillmere::app {

// A sprite's colour-filter picture: what it was rendered from (the whole draw item, the non-empty slots
// in slot order as (value word, colour 0xRRGGBB), the source picture's name revision, 0 when it had none)
// and where it is shown (the bounding box's top-left corner on the screen and its size).
struct SpriteFilterEntry {
  std::string image_name;  // "runtime:sprite-filter:{handle}"
  DrawItem item;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> filters;
  std::uint64_t source_revision = 0;
  float origin_x = 0, origin_y = 0;
  std::uint32_t width = 0, height = 0;
};

// The reduced copies of one source bitmap of a mode-5 or mode-6 sprite: level i (1-based) is the bitmap's
// picture halved i times, at most four levels; built at the bitmap slot's revision.
struct SourceChain {
  std::uint64_t slot_revision = 0;
  std::int32_t bitmap = 0;
  std::vector<image::RgbaImage> levels;
};

// What a mode-6 sprite was last rendered with: its twenty configuration arguments, its sources with their
// slot revisions (the primary, then the secondary when it has one) and each source picture's name
// revision then (0 for a name without one).
struct Mode6Record {
  std::vector<std::int32_t> args;
  std::vector<std::pair<std::int32_t, std::uint64_t>> sources;
  std::vector<std::uint64_t> source_revisions;
};

struct SpriteEffectRecords {
  std::map<ObjectHandle, SpriteFilterEntry> sprite_filters;
  std::map<ObjectHandle, std::vector<SourceChain>> source_chains;  // in source order, primary first
  std::map<ObjectHandle, Mode6Record> mode6;
};

}  // namespace quillmere::app
