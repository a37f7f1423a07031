#pragma once
// Windows: the rectangular surfaces of the graph layer that show a backing picture and the text the
// message code draws into them, named 0xB0000000..0xB000000F. They share the window map with the records
// of bitmap numbers (the text code's target rectangle in a bitmap); here are window creation, the visible
// rectangle along the anchor chain, the backing picture, and the checks of the calls that composite a
// bitmap into a window. The absolute position along the anchor chain is `window_anchor_chain`
// (visibility.hpp); an object's integer position is `object_position` there. Releasing a window with its
// text state belongs to the message windows.
// Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/graph/src/model/graph_state.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"

namespace quillmere::app {

inline constexpr ObjectHandle kFirstWindowHandle = static_cast<ObjectHandle>(0xB0000000u);
inline constexpr std::int32_t kWindowSlots = 16;

inline constexpr std::string_view kInvalidWindowHandleMessage = "無効なウィンドウハンドルが指定されました";
inline constexpr std::string_view kNoMoreWindowsMessage = "これ以上、ウィンドウオブジェクトを生成することはできません";
inline constexpr std::string_view kWindowUsedByProcessorMessage =
    "指定されたウィンドウには協調しているプロシージャが存在します";
inline constexpr std::string_view kWindowHasOwnerMessage = "指定されたウィンドウにはオーナーが存在します";
// The English reasons the release check gives, which `window_release_error` words for the script.
inline constexpr std::string_view kWindowUsedByProcessorReason = "is still used by an input processor";
inline constexpr std::string_view kWindowHasOwnerReason = "is still attached to a parent object";

// The overlap of two rectangles; an empty overlap has its sides raised to 0.
[[nodiscard]] FloatRect intersect_float_rects(const FloatRect& a, const FloatRect& b);

// Whether the handle lies in 0xB0000000..0xB000000F.
[[nodiscard]] bool is_window_handle(ObjectHandle handle);
// The record under a key of the window map, or none.
[[nodiscard]] const WindowObject* window_record(const GraphState& graph, std::int32_t key);
[[nodiscard]] WindowObject* window_record(GraphState& graph, std::int32_t key);
// Ok for a window handle with a record; otherwise the invalid-window message.
[[nodiscard]] std::expected<void, std::string> find_window_slot(const GraphState& graph, ObjectHandle handle);

// The record-making part of the window creation: the first handle of the family that is neither in the
// window map nor known to the graph gets its node (enabled and drawn), its order key, a display object
// and the default window record of the size (pixels, already checked). None when all 16 are taken.
[[nodiscard]] std::optional<ObjectHandle> create_window_object(RuntimeState& runtime, GraphNeighbours& neighbours,
                                                               std::uint32_t width, std::uint32_t height);
// The window creation as the script call does it, for the size as given: refuses a 17th window, scales a
// width below 32 and a height below 20 by 32 (32-bit wrapping), accepts 1..1920 x 1..32768 after scaling,
// then creates the window and counts it. A refused size or a missing handle gives the window-size
// message with the size as given.
[[nodiscard]] std::expected<ObjectHandle, std::string> create_window_for_script(RuntimeState& runtime,
                                                                                GraphNeighbours& neighbours,
                                                                                std::int32_t width,
                                                                                std::int32_t height);

// The visible rectangle of the record: along its anchor chain each record's rectangle (its absolute
// position, its view extent where positive else its size) intersected with the ones before. None without
// a record; the empty rectangle when the chain runs into a cycle.
[[nodiscard]] std::optional<FloatRect> window_clip_rect(const GraphState& graph, ObjectHandle handle);

// "runtime:surface:{w}:backing", the window in signed decimal.
[[nodiscard]] std::string window_backing_key(ObjectHandle window);
// Gives the window the bitmap's picture, brought to the window's size, as its backing picture (the
// registry slot under the window's own handle). False when the bitmap has no picture or the window no
// record.
bool set_window_background_bitmap(RuntimeState& runtime, GraphNeighbours& neighbours, ObjectHandle window,
                                  std::int32_t bitmap);

// The release refusal in the engine family's words for one of the two reasons above; any other reason
// reads as an invalid handle.
[[nodiscard]] std::string window_release_error(std::string_view reason);

// The argument check of the calls that composite bitmap `bitmap` at (x, y) into text object `object`
// with an effect mode and level. Into a window, a bitmap of a format other than 1 and 2 must lie wholly
// outside it; an object that is not a window needs a registry slot.
[[nodiscard]] std::expected<void, std::string> check_text_object_composite(const RuntimeState& runtime,
                                                                           ObjectHandle object, std::int32_t bitmap,
                                                                           std::int32_t x, std::int32_t y,
                                                                           std::int32_t effect_mode,
                                                                           std::int32_t level);

}  // namespace quillmere::app
