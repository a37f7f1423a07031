#pragma once
// The message window the runtime builds itself for the scenario player: a skin picture along the bottom
// of the screen, a name plate with the speaker's name, and eleven message control buttons (voice replay,
// auto, skip, history, return, save, quick save, load, quick load, system, leaf) that the frame tick acts
// on. Every scenario message goes to the default message record (-20000) and is revealed there. The
// pictures come from the game's system archive; one that cannot be found leaves its layer or the
// buttons out without an error (the loader reports its own failures).
//
// Three queries tell the rest of the runtime whether the message UI is up, whether a button is enabled
// and which picture a button shows. Engine thread only.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/text/src/message_display.hpp"

namespace quillmere::app {

struct RuntimeState;

inline constexpr std::string_view kMessageWindowArchive = "sysgrp.arc";
inline constexpr std::string_view kMessageWindowSkinEntry = "SGMsgWnd800000";
inline constexpr std::string_view kNamePlateEntry = "SGMsgWnd700000";
// The button pictures: normal, pointer over, pressed or toggled on, disabled.
inline constexpr std::array<std::string_view, 4> kMessageButtonEntries{"SGMsgWnd000000", "SGMsgWnd000001",
                                                                       "SGMsgWnd000002", "SGMsgWnd000003"};
inline constexpr std::string_view kMessageButtonNormal = "sysgrp.arc:SGMsgWnd000000";
inline constexpr std::string_view kMessageButtonOver = "sysgrp.arc:SGMsgWnd000001";
inline constexpr std::string_view kMessageButtonPressed = "sysgrp.arc:SGMsgWnd000002";
inline constexpr std::string_view kMessageButtonDisabled = "sysgrp.arc:SGMsgWnd000003";

// One message control button: its control id (also its object handle and drawing depth), the item code
// the frame tick acts on, and its rectangle in logical screen pixels (also where its piece of the button
// pictures lies).
struct MessageControlEntry {
  std::int32_t id = 0;
  std::int32_t item_code = 0;
  float x = 0, y = 0, width = 0, height = 0;
};
// In the order they are made.
inline constexpr std::array<MessageControlEntry, 11> kMessageControls{{
    {1036, 8, 6, 553, 380, 60},     // replay the message's voice
    {1052, 9, 413, 549, 65, 55},    // auto mode
    {1048, 10, 488, 549, 55, 55},   // skip mode
    {1056, 11, 554, 549, 55, 55},   // history
    {1060, 12, 620, 549, 81, 55},   // return
    {1024, 13, 731, 549, 65, 55},   // save
    {1040, 14, 803, 549, 76, 55},   // quick save
    {1028, 15, 890, 549, 67, 55},   // load
    {1044, 16, 963, 549, 79, 55},   // quick load
    {1032, 17, 1075, 549, 75, 55},  // system
    {1072, 18, 1168, 549, 67, 55},  // leaf
}};

// The frame tick's handler of a queued scenario message: makes sure the skin, the name plate (shown
// with a non-empty speaker, hidden otherwise) and the buttons exist, composes `text` (engine text with
// markup) into the default message record in the runtime's default message style and starts its
// reveal. An empty text changes nothing.
void show_scenario_message(RuntimeState& runtime, const MessageRoad& road, ScenarioService& scenario,
                           std::optional<std::string> speaker, std::string text);

// Whether the message UI is up: the current message window is visibly drawn while a message is present;
// or the skin is shown and an overlay with text is up, or a message is present, still revealing or
// holding unfired events, or (while scenario playback is suppressed only when the scenario VM waits for
// input) the skin shows a finished message.
[[nodiscard]] bool message_ui_active(RuntimeState& runtime, ScenarioService& scenario);

// Whether the message control button `id` is enabled: only while the message UI is up.
[[nodiscard]] bool message_control_enabled(RuntimeState& runtime, ScenarioService& scenario, std::int32_t id);

// The image key the message control button `id` shows: disabled while it or the message UI is off,
// pressed while the left button is held over it (or, for auto and skip, while that mode is on), pointer
// over when the pointer lies in its rectangle (right and bottom edges excluded), else normal. None for a
// group member or anything that is not a message control button.
[[nodiscard]] std::optional<std::string> message_control_skin(RuntimeState& runtime, ScenarioService& scenario,
                                                              std::int32_t id);

}  // namespace quillmere::app
