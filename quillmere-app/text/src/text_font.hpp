#pragma once
// The text font as the boot chooses it: a chain of faces, each answering which glyph it has for a
// character (the `TextFont` lookup, which the raster session carries as the CPU font), composed and
// re-mapped before the font subsystem draws with it.
//
// Fonts are immutable once built and shared.

#include "quillmere-app/files/src/game_fonts.hpp"
#include "quillmere-app/raster/src/session/cpu_font.hpp"
