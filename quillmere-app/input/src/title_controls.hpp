#pragma once
// The legacy title screen's controls: the hit tests over the title control map, the object-event poll
// that tells a script which control or object a click hit, the user-control event, the watch over
// program loads while the title is shown and the departure from the title with its clean-up.
//
// In title mode (title UI active, no child window open) only the title program's own controls (title
// layer 1) take hits; otherwise only the plain ones. Departure is final. Engine thread only.

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

// The layer that hides the title controls while shown (the message control's buttons have their own
// owner, kMessageControlOwner).
inline constexpr ObjectHandle kTitleLayerHandle = -50000;

struct TitleObjectEvent {
  std::int32_t kind = 0;
  std::int32_t value = 0;
  friend bool operator==(const TitleObjectEvent&, const TitleObjectEvent&) = default;
};

// The control id of the enabled control of the current mode that holds the point (left and top edges
// inclusive, right and bottom exclusive), the highest id first; none on a miss. A non-zero `filter` must
// equal the control's id, owner or item code.
[[nodiscard]] std::optional<std::int32_t> hit_test_title_controls(const RuntimeState& runtime, FramePoint point);
[[nodiscard]] std::optional<std::int32_t> hit_test_title_control_of(const RuntimeState& runtime, std::int32_t filter,
                                                                    FramePoint point);
// Whether the title layer (-50000) hides the title controls: its cached picture (or its layer record)
// shown with an opacity above 0.001 while the message UI is not active.
[[nodiscard]] bool title_layer_hides_controls(RuntimeState& runtime, const GraphNeighbours& neighbours);
// A title control's id at the point, else the hit handle of the topmost draw item that holds it.
[[nodiscard]] std::optional<std::int32_t> topmost_object_at(RuntimeState& runtime, const GraphNeighbours& neighbours,
                                                            FramePoint point);
// The click waiting for object events tested against the controls and the draw list: a hit consumes
// the click and answers (0x10000006, id << 16 | code); a miss keeps the click and answers (0, 0).
[[nodiscard]] TitleObjectEvent poll_object_event(RuntimeState& runtime, const GraphNeighbours& neighbours,
                                                 std::int32_t filter);
// The user-call command's take of the waiting click: a plain control under it becomes the last control
// and the click is consumed; a miss or a title-layer control changes nothing.
void consume_user_control_event(RuntimeState& runtime, std::int32_t filter);
// A program load seen while the title UI is active: `scrmain._tp` departs after a qualifying control,
// a child window program opens the child window and clears the controls once per program.
void note_program_load_for_title(RuntimeState& runtime, GraphService& graph, const GraphNeighbours& neighbours,
                                 std::string_view name);
// Leaves the title UI for good (once; later calls only start the parked scenario playback): removes the
// controls but the message control's, the text records of bitmaps and the standalone ones but the
// message UI's, and the title's graph layers.
void depart_title_ui(RuntimeState& runtime, GraphService& graph, const GraphNeighbours& neighbours,
                     std::string_view name);

}  // namespace quillmere::app
