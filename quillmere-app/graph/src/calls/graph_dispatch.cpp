/*
 * Routes a graph call to the function that serves it. Dispatch walks the registered first-line
 * handlers until one answers, then looks the call number up in fixed tables of function pointers
 * chosen by the call's group, and falls back to the stub when the slot is null. The tables are
 * filled once, when the dispatcher is built, and are read without change afterwards. Handlers,
 * arms and stub share one signature and receive the same context and call, so what one of them
 * pops is gone for the next.
 */
#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"

#include <algorithm>

#include "platform/log/log.hpp"
#include "quillmere-app/graph/src/calls/bitmap_blits.hpp"
#include "quillmere-app/graph/src/calls/bitmap_calls.hpp"
#include "quillmere-app/graph/src/calls/bitmap_loading.hpp"
#include "quillmere-app/graph/src/calls/graph92_styled_text.hpp"
#include "quillmere-app/graph/src/calls/graph92_text.hpp"
#include "quillmere-app/graph/src/calls/graph92_text_object.hpp"
#include "quillmere-app/graph/src/calls/group_calls.hpp"
#include "quillmere-app/graph/src/calls/icon_input.hpp"
#include "quillmere-app/graph/src/calls/knob_calls.hpp"
#include "quillmere-app/graph/src/calls/message_calls.hpp"
#include "quillmere-app/graph/src/calls/movie_calls.hpp"
#include "quillmere-app/graph/src/calls/object_control_calls.hpp"
#include "quillmere-app/graph/src/calls/object_property_calls.hpp"
#include "quillmere-app/graph/src/calls/screen_calls.hpp"
#include "quillmere-app/graph/src/calls/tone_curves.hpp"
#include "quillmere-app/graph/src/calls/window_calls.hpp"
#include "quillmere-app/system/src/call_args.hpp"

namespace quillmere::app {

namespace {

// Graph90 numbers the table never serves: their calls are answered by a first-line handler or by the
// interpreter itself, and reach the stub only when neither did.
constexpr std::uint8_t kGraph90Empty[] = {
    0x0A, 0x0B, 0x0F, 0x14, 0x15, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x21, 0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B,
    0x2C, 0x2D, 0x2E, 0x2F, 0x33, 0x34, 0x35, 0x36, 0x37, 0x39, 0x3A, 0x3B, 0x8A, 0x8B, 0x8C, 0x8F, 0x93,
    0x9E, 0xA1, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xBA,
    0xBB, 0xBD, 0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8, 0xC9, 0xCA, 0xCB, 0xCE, 0xCF, 0xD2,
    0xD3, 0xE2, 0xE3, 0xE6, 0xE7, 0xEA, 0xEB, 0xEC, 0xED, 0xEE, 0xEF,
};
// Message-call numbers no call is known by: the stub answers them, as it answers any call nobody
// implements, and nothing about them is missing.
constexpr std::uint8_t kGraph90Unnamed[] = {0x8D, 0x8E};
// The range is half open: 0x3E is in it, and 0x80, which has an arm, is not.
constexpr std::uint8_t kGraph90EmptyRangeBegin = 0x3E;  // 0x3E..0x7F are empty as well
constexpr std::uint8_t kGraph90EmptyRangeEnd = 0x80;
// The interpreter serves these through its bridge to VM memory, and the Graph90 first-line handler the
// message-input, selection-style and poll-gate settings; they need no entry, and one that reaches the
// table all the same takes the stub.
constexpr std::uint8_t kGraph90Bridged[] = {0x16, 0x29, 0x89, 0x98, 0xA0, 0xA2, 0xA3, 0xB0,
                                            0xB1, 0xBC, 0xBE, 0xBF, 0xCC, 0xF4, 0xF7};
constexpr std::uint8_t kGraph90FirstLine[] = {0x91, 0x92, 0xA4, 0xA5, 0xA6, 0xAF};

// The number stays 16 bits wide in the comparison, so 0x10A does not match a listed 0x0A.
template <std::size_t N>
bool listed(const std::uint8_t (&list)[N], std::uint16_t number) {
  return std::find(std::begin(list), std::end(list), number) != std::end(list);
}

// Translates a call number into a slot of a table whose first slot stands for begin: 0x98 with
// begin 0x8A gives index 14. A number below the table, one past its end and an empty slot all come
// back as null, so callers need a single test.
GraphArm table_entry(std::span<const GraphArm> table, std::uint16_t begin, std::uint16_t number) {
  if (number < begin) return nullptr;
  const std::size_t index = number - begin;
  return index < table.size() ? table[index] : nullptr;
}

// Every lookup in the own tables ends here, which makes a null arm mean "go to the stub" in one
// place instead of at each table.
vm::NativeCallResult serve_own_arm(GraphArm arm, GraphCallContext& context, vm::NativeCall& call) {
  return arm != nullptr ? arm(context, call) : graph_call_stub(context, call);
}

// The three numbers in the switch have fields of their own and never reach the array, so an arm
// stored in graph90 at 0x32, 0x83 or 0x86 would not be called.
vm::NativeCallResult serve_graph90(const GraphArmTables& tables, GraphCallContext& context, vm::NativeCall& call) {
  switch (call.number) {
    case 0x32: return serve_own_arm(tables.graph90_32, context, call);
    case 0x83: return serve_own_arm(tables.graph90_83, context, call);
    case 0x86: return serve_own_arm(tables.graph90_86, context, call);
    default: return serve_own_arm(table_entry(tables.graph90, 0, call.number), context, call);
  }
}

// The two tables overlap from 0x8A to 0x9F, and the first one wins. For 0x9C the first table is
// empty at index 18, so the arm comes from the second at index 20. A new arm in the first table
// would hide one of the same number in the second.
vm::NativeCallResult serve_graph92(const GraphArmTables& tables, GraphCallContext& context, vm::NativeCall& call) {
  if (call.number == 0x97) return serve_own_arm(tables.graph92_97, context, call);
  GraphArm arm = table_entry(tables.graph92_first, kGraph92FirstBegin, call.number);
  if (arm == nullptr) arm = table_entry(tables.graph92_second, kGraph92SecondBegin, call.number);
  return serve_own_arm(arm, context, call);
}

}  // namespace

// Numbers from 0x20 up skip the Graph92 handler altogether and go straight on to the own tables,
// so an arm added to that handler for such a number would not run through this path.
bool offered_to_graph92_handler(std::uint8_t group, std::uint16_t number) { return group == 0x92 && number < 0x20; }

// This must agree with own_graph_arms: a number that gains an arm there has to leave these lists,
// and one that loses its arm has to join them. The numbers 0x32, 0x83 and 0x86 count as empty
// although they are served, because their arms lie outside the array. Numbers from 0xF8 up have no
// slot and count as empty too.
bool graph90_entry_left_empty(std::uint16_t number) {
  return listed(kGraph90Empty, number) || listed(kGraph90Bridged, number) || listed(kGraph90FirstLine, number) ||
         listed(kGraph90Unnamed, number) || (number >= kGraph90EmptyRangeBegin && number < kGraph90EmptyRangeEnd) ||
         number == 0x32 || number == 0x83 || number == 0x86 || number >= kGraph90TableEnd;
}

// The slots start out null, so a number not assigned below goes to the stub. The array index is
// the call number itself for Graph90, while the Graph92 tables need their begin subtracted.
GraphArmTables own_graph_arms() {
  GraphArmTables tables;
  // The bitmap lifecycle and loading arms.
  tables.graph90[0x03] = graph90_initialize_bitmap_memory;
  tables.graph90[0x04] = graph90_create_work_bitmap;
  tables.graph90[0x05] = graph90_create_prioritized_work_bitmap;
  tables.graph90[0x07] = graph90_set_sync_load_hold;
  tables.graph90[0x10] = graph90_load_bitmap;
  tables.graph90[0x11] = graph90_create_bitmap;
  tables.graph90[0x12] = graph90_release_bitmap;
  tables.graph90[0x13] = graph90_fill_bitmap;
  tables.graph90[0x17] = graph90_validate_bitmap_format;
  // Screen, frame rate and font registration.
  tables.graph90[0x00] = graph90_request_redraw;
  tables.graph90[0x01] = graph90_set_scheduler_gate;
  tables.graph90[0x02] = graph90_set_frame_rate;
  tables.graph90[0x06] = graph90_set_center;
  tables.graph90[0x08] = graph90_set_display_enabled;
  tables.graph90[0x09] = graph90_set_default_priority;
  tables.graph90[0x0C] = graph90_set_display_options;
  tables.graph90[0x0D] = graph90_set_raster_format_mode;
  tables.graph90[0x0E] = graph90_register_font;
  // Blits and regions.
  tables.graph90[0x18] = graph90_blit_bitmap;
  tables.graph90[0x1E] = graph90_blit_bitmap_region;
  tables.graph90[0x1F] = graph90_create_bitmap_region;
  // Object controls (0x29 comes through the interpreter's bridge).
  tables.graph90[0x20] = graph90_start_alpha_control;
  tables.graph90[0x22] = graph90_start_alpha_control_ex;
  tables.graph90[0x23] = graph90_start_move_control_ex;
  tables.graph90[0x28] = graph90_start_object_motion_control;
  // Object properties.
  tables.graph90[0x30] = graph90_set_object_draw_enabled;
  tables.graph90[0x31] = graph90_set_object_enabled;
  tables.graph90[0x38] = graph90_set_object_property;
  tables.graph90[0x3C] = graph90_set_object_hit_mask_bitmap;
  tables.graph90[0x3D] = graph90_hit_test_object_at_pointer;
  // Stored in its own field because serve_graph90 picks this number out before it looks at the
  // array.
  tables.graph90_32 = graph90_set_object_alpha;
  // The colour-adjusted blit (0xCC registers through the interpreter's bridge).
  tables.graph90[0xCD] = graph90_apply_tone_curve_effect;
  // Windows (0x89 comes through the interpreter's bridge).
  tables.graph90[0x80] = graph90_create_window;
  tables.graph90[0x81] = graph90_release_window;
  tables.graph90[0x82] = graph90_set_window_composition_order;
  tables.graph90[0x84] = graph90_set_window_draw_enabled;
  tables.graph90[0x85] = graph90_configure_window;
  tables.graph90[0x87] = graph90_set_window_isolated;
  tables.graph90[0x88] = graph90_set_window_valid_region;
  tables.graph90_83 = graph90_render_window_to_bitmap;
  tables.graph90_86 = graph90_set_window_background;
  // The native message and its settings (0x91, 0x92 and 0x9E are the first-line handler's, 0x98 the
  // interpreter's).
  tables.graph90[0x90] = graph90_start_window_message;
  tables.graph90[0x94] = graph90_set_glyph_reveal_delay;
  // Numbers 0x95 and 0x96 share one arm, as do 0x97 with 0x9B and 0x9C with 0x9F below. The arm
  // receives the whole call, so call.number still tells the two apart, and a change to a shared
  // arm affects both.
  tables.graph90[0x95] = graph90_set_text_animation;
  tables.graph90[0x96] = graph90_set_text_animation;
  tables.graph90[0x97] = graph90_set_message_delay;
  tables.graph90[0x99] = graph90_set_caret_frame_delay;
  tables.graph90[0x9A] = graph90_set_caret_position;
  tables.graph90[0x9B] = graph90_set_message_delay;
  tables.graph90[0x9C] = graph90_set_message_flag;
  tables.graph90[0x9D] = graph90_set_text_shadow_parameters;
  tables.graph90[0x9F] = graph90_set_message_flag;
  // Knobs.
  tables.graph90[0xD0] = graph90_create_knob;
  tables.graph90[0xD1] = graph90_release_knob;
  tables.graph90[0xD4] = graph90_set_knob_enabled;
  tables.graph90[0xD5] = graph90_set_knob_base_position;
  tables.graph90[0xD6] = graph90_set_knob_position;
  tables.graph90[0xD7] = graph90_get_knob_position;
  tables.graph90[0xD8] = graph90_set_knob_precision;
  tables.graph90[0xD9] = graph90_set_knob_range;
  tables.graph90[0xDA] = graph90_take_knob_vertical_event;
  tables.graph90[0xDB] = graph90_take_changed_knob;
  tables.graph90[0xDC] = graph90_set_knob_relative_mode;
  tables.graph90[0xDD] = graph90_swap_knob_input_mode;
  tables.graph90[0xDE] = graph90_watch_knob;
  tables.graph90[0xDF] = graph90_unwatch_knob;
  // Groups.
  tables.graph90[0xE0] = graph90_create_group;
  tables.graph90[0xE1] = graph90_release_group;
  tables.graph90[0xE4] = graph90_set_group_enabled;
  tables.graph90[0xE5] = graph90_configure_group;
  tables.graph90[0xE8] = graph90_add_object_to_group;
  tables.graph90[0xE9] = graph90_remove_object_from_group;
  // Icon-input processors (their state, events and icon batches come through the interpreter's bridge).
  tables.graph90[0xB8] = graph90_create_icon_input_processor;
  tables.graph90[0xB9] = graph90_release_icon_input_processor;
  // Movies (0xF4 and 0xF7 write VM memory and come through the interpreter's bridge).
  tables.graph90[0xF0] = graph90_open_direct_show_movie;
  tables.graph90[0xF1] = graph90_close_direct_show_movie;
  tables.graph90[0xF2] = graph90_is_direct_show_movie_playing;
  tables.graph90[0xF3] = graph90_set_direct_show_movie_volume;
  tables.graph90[0xF5] = graph90_release_tf_movie_resource;
  tables.graph90[0xF6] = graph90_decode_tf_movie_frame;
  // Tested before both Graph92 tables. Its number would fall on index 13 of the first and 15 of
  // the second, but those slots are not consulted for it.
  tables.graph92_97 = graph92_set_persistent_text_style_fields;
  // Graph92 0xF1 and 0xF5 write VM memory and come through the interpreter's bridge.
  tables.graph92_first[0x98 - kGraph92FirstBegin] = graph92_configure_glyph_image;
  // The subtraction must use the begin of the table being written: 0x9D minus 0x8A is slot 19 of
  // 22.
  tables.graph92_first[0x9D - kGraph92FirstBegin] = graph92_configure_font_override;
  tables.graph92_first[0x9F - kGraph92FirstBegin] = graph92_set_text_render_override;
  // Here the base is 0x88, so 0xF0 lands in slot 104 of 111. With the first table's base it would
  // land in slot 102, which belongs to 0xEE.
  tables.graph92_second[0xF0 - kGraph92SecondBegin] = graph92_open_global_direct_show_movie;
  tables.graph92_second[0xF2 - kGraph92SecondBegin] = graph92_open_bitmap_direct_show_movie;
  tables.graph92_second[0xF4 - kGraph92SecondBegin] = graph92_seek_bitmap_direct_show_movie;
  tables.graph92_second[0xF6 - kGraph92SecondBegin] = graph92_set_bitmap_direct_show_movie_volume;
  // The text object, styled message and text rendering arms.
  tables.graph92_second[0x88 - kGraph92SecondBegin] = graph92_set_text_object_value;
  tables.graph92_second[0x89 - kGraph92SecondBegin] = graph92_composite_resource_into_text_object;
  tables.graph92_second[0x8A - kGraph92SecondBegin] = graph92_set_text_object_value;
  // The same arm serves 0x88, 0x8A and 0x8C. The latter two also lie in the first table's range,
  // whose slots for them must stay null for this entry to be reached.
  tables.graph92_second[0x8C - kGraph92SecondBegin] = graph92_set_text_object_value;
  tables.graph92_second[0x8D - kGraph92SecondBegin] = graph92_apply_effect_resource;
  tables.graph92_second[0x8E - kGraph92SecondBegin] = graph92_reset_text_object;
  tables.graph92_second[0x90 - kGraph92SecondBegin] = graph92_start_styled_message;
  tables.graph92_second[0x91 - kGraph92SecondBegin] = graph92_draw_formatted_text;
  tables.graph92_second[0x95 - kGraph92SecondBegin] = graph92_get_window_current_line_font_height;
  tables.graph92_second[0x9C - kGraph92SecondBegin] = graph92_render_text;
  return tables;
}

// The handlers are tried in the order they were added, so when two of them own the same number the
// earlier one serves it and the later one never sees it.
vm::NativeCallResult GraphDispatcher::dispatch_graph_call(GraphCallContext& context, vm::NativeCall& call) const {
  for (const GraphPreHandler& handler : pre_handlers_) {
    // A handler without an offered test is given every call that gets this far.
    if (handler.offered != nullptr && !handler.offered(call.group, call.number)) continue;
    // The same call object goes on to the next handler or to the tables, so a handler that answers
    // not handled must do so before it pops an argument; otherwise the arm that follows would read
    // the wrong ones.
    vm::NativeCallResult answer = handler.handle(context, call);
    // A failure counts as an answer as well: it is returned at once and does not fall through to
    // the tables.
    if (!answer.is_not_handled()) return answer;
  }
  switch (call.group) {
    case 0x90: return serve_graph90(tables_, context, call);
    case 0x92: return serve_graph92(tables_, context, call);
    default: return graph_call_stub(context, call);  // Graph91 has no own arm
  }
}

// Serves both as the target of empty slots and as the answer for groups without a table.
vm::NativeCallResult graph_call_stub(GraphCallContext& context, vm::NativeCall& call) {
  // The insert reports true just the first time a pair is added, which makes the set both the
  // memory and the test. The group is part of the key, so 0x0A in group 0x90 and 0x0A in group
  // 0x92 each get their own warning.
  const bool first = context.runtime.graph_calls.stub_calls_warned.insert({call.group, call.number}).second;
  return answer_unhandled_native(context.unhandled_call, "runtime graphcall stub", call,
                                 first ? platform::log::Level::Warn : platform::log::Level::Debug);
}

}  // namespace quillmere::app
