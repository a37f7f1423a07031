#pragma once
// The Graph90 handler: the first door every graph call knocks on (the dispatcher's first pre-handler).
// It answers not handled for every call whose group byte is not 0x90 and for every Graph90 number it does
// not own; the dispatcher then tries the next handler and its own tables. An owned number is never
// answered not handled: its arm answers, and an arm still to come says so once and takes the stub.
//
// Arms: `graph90_arm_table()` gives one arm per number, built from the registration list in
// graph90_handler.cpp (one line per owned number). The numbers the interpreter serves itself (their
// arguments are VM memory: 44, 78, A0, A2, A3, B0, B1) have no arm.
//
// An arm reads its own arguments: one by one with `pop_call_int_arg` / `pop_call_string_arg`
// (quillmere-app/system/src/call_args.hpp; the last parameter first, a missing one reads as 0 or the
// empty text), or as a list in call order with `pop_graph90_int_args`. It runs its checks before any
// change, answers failed with the first refusal's text, and records its arguments on its target where
// `graph90_record_target` says so. Engine thread only.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/graph/src/calls/graph_dispatch.hpp"
#include "quillmere-app/graph/src/model/display_object.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

[[nodiscard]] vm::NativeCallResult dispatch_graph90(GraphCallContext& context, vm::NativeCall& call);

// The arm of every Graph90 number; null where the handler owns nothing.
using Graph90ArmTable = std::array<GraphArm, 256>;
[[nodiscard]] const Graph90ArmTable& graph90_arm_table();

// --- Arguments ---
// Pops up to `count` arguments from the end of the call and gives them as integers in call order
// (element 0 is the first of the last `count`); shorter when the call carries fewer. Earlier arguments
// stay on the call.
[[nodiscard]] std::vector<std::int32_t> pop_graph90_int_args(vm::NativeCall& call, std::size_t count);
// The same, always `count` long: when the call carries fewer, the missing values are the leading ones
// and read as `fill`.
[[nodiscard]] std::vector<std::int32_t> pop_graph90_int_args_padded(vm::NativeCall& call, std::size_t count,
                                                                    std::int32_t fill = 0);
// The calls that need a fixed number of arguments: with fewer they fail with `message`, with more the
// last ones are used.
struct Graph90ArgCount {
  std::uint8_t number = 0;
  std::uint8_t count = 0;
  std::string_view message;
};
[[nodiscard]] std::optional<Graph90ArgCount> graph90_arg_count(std::uint8_t number);
// The call's last `count` arguments in call order for a number of that table (its refusal text when the
// call carries fewer); every other number pops nothing and gets an empty list.
[[nodiscard]] std::expected<std::vector<std::int32_t>, std::string> pop_counted_graph90_args(vm::NativeCall& call);

// --- Handles ---
inline constexpr std::string_view kInvalidSpriteHandleMessage = "無効なスプライトハンドルが指定されました";
inline constexpr std::string_view kInvalidFilterHandleMessage = "無効なフィルターハンドルが指定されました";
inline constexpr std::string_view kInvalidMapHandleMessage = "無効なマップハンドルが指定されました";
inline constexpr std::string_view kNoFreeSpriteMessage = "これ以上、スプライトオブジェクトを生成する事は出来ません";
inline constexpr std::string_view kNoFreeFilterMessage = "これ以上、フィルターオブジェクトを生成する事は出来ません";
inline constexpr std::string_view kNoFreeMapMessage = "これ以上、マップオブジェクトを生成する事は出来ません";
// Ok for an object of the family (sprite, filter or map); otherwise the family's handle message.
[[nodiscard]] std::expected<void, std::string> require_family_handle(GraphCallContext& context, ObjectHandle handle,
                                                                     DisplayFamily family);
// The family's message for a call that found no free slot.
[[nodiscard]] std::string_view no_free_slot_message(DisplayFamily family);

// --- Results ---
// Asks the interpreter to suspend the calling thread on the object control `motion` of `object` once the
// call returns (request kind 2); the handle travels as its 32 bits.
void request_object_control(vm::NativeCall& call, std::uint64_t motion, ObjectHandle object);
// A motion start's answer: done with the procedure request once it started, failed with its text when
// it was refused.
[[nodiscard]] vm::NativeCallResult answer_motion_start(vm::NativeCall& call,
                                                       const std::expected<std::uint64_t, std::string>& started,
                                                       ObjectHandle object);

// Where a successful call stores its popped argument list (`record_graph90_call_args`).
enum class Graph90RecordTarget : std::uint8_t {
  None,
  CurrentObject,   // 40..43, 45..4A, 4C
  Sprite,          // 53..5D
  FilterOrMap,     // 64, 74
  FirstArgument,   // 65, 66, 75, 76, 79, 7A: the object the first argument names
};
[[nodiscard]] Graph90RecordTarget graph90_record_target(std::uint8_t number);

// --- Debug ring lines (only while the ring is on) ---
void log_object_update_redraw(GraphCallState& calls, std::int32_t enabled, std::int32_t full);
void log_primary_bitmap(GraphCallState& calls, std::int32_t bitmap);
void log_target_object(GraphCallState& calls, ObjectHandle object, std::string_view kind, ObjectHandle parent,
                       float x, float y);
void log_backf_target(GraphCallState& calls, ObjectHandle object, std::int32_t primary, std::int32_t secondary,
                      std::int32_t mask, std::int32_t mask_parameter, std::int32_t alpha);

}  // namespace quillmere::app
