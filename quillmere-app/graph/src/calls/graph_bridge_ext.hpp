#pragma once
// The movie, selection and text operations the interpreter calls for calls whose arguments lie in VM
// memory: loading a TF_Movie resource (Graph90 0xF4, Graph92 0xF1), a bitmap movie's position (Graph91
// 0xF7), the item-selection colours of a window (Graph90 0xA7) and the count of link tags in a text.
// Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-vm/src/native/graph_records.hpp"

namespace quillmere::app {

// The smallest resource that holds the TF_Movie header words the script is given.
inline constexpr std::size_t kTfMovieHeaderBytes = 44;

// Loads the resource as a TF_Movie under a new handle (with its five header words); status 1 when it is
// found nowhere (or its name leaves the game folder), 2 when it is shorter than 44 bytes or lacks the
// magic. A refused resource takes no handle.
[[nodiscard]] std::expected<vm::OpenedMovie, std::int32_t> load_movie_resource(RuntimeState& runtime,
                                                                                GraphNeighbours& neighbours,
                                                                                std::string_view archive,
                                                                                std::string_view resource);
// None for a bitmap above 0x3FFF or without a slot; -1 when it has no movie, or one that is closed,
// stopped or paused; else the movie's position in milliseconds.
[[nodiscard]] std::optional<std::int32_t> movie_position(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                         std::int32_t bitmap);
// With colours the window's selection items take them, without them the window's entry goes. False (and
// nothing changes) unless the handle is a window (0xB0000000..0xB000000F) with a record.
[[nodiscard]] bool set_item_selection_colours(RuntimeState& runtime, std::int32_t window,
                                              const std::optional<std::array<std::int32_t, 16>>& colours);
// The "<l>...</l>" pairs (tags in any letter case) with at least one byte between the tags, counted from
// the start; saturating.
[[nodiscard]] std::int32_t count_link_tags(std::string_view text);

}  // namespace quillmere::app
