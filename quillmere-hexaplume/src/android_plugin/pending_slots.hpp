#pragma once
// Slots of the plugin table whose work is not built yet (tick, start, input, lifecycle, frames, audio,
// host requests, current line, information, diagnostics, game and save inspection). Each fails loudly:
// an integer slot records "Quillmere <slot> is not built yet" as the instance error (or the plugin
// error without an instance) and returns -1; audio is silence. The last-error slot works, so a host can
// read those texts. Every slot is declared with the table's own signature so the real ones drop in here.

#include <cstddef>
#include <cstdint>

#include "quillmere-hexaplume/include/quillmere_engine.h"

namespace quillmere::hexaplume::plugin::pending {

std::int32_t plugin_inspect_game(const char* game_root, std::uintptr_t unused, char* out, std::size_t out_len) noexcept;
std::int32_t plugin_inspect_saves(const std::uint8_t* bytes, std::size_t len, const char* json, char* out,
                                  std::size_t out_len) noexcept;

}  // namespace quillmere::hexaplume::plugin::pending
