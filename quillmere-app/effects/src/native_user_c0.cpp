/*
 * Answers the script calls of group 0xC0 from one constant table that gives each number an
 * argument count and a route. The dispatcher picks the route first and sends rain calls away with
 * their arguments still in place. For the other routes it checks that the call holds enough
 * arguments before anything is popped, then runs the particle code, the spline registry or a fixed
 * answer. Splines and particle state live in the RuntimeState passed in, so the functions here
 * keep nothing between calls.
 */
#include "quillmere-app/effects/src/native_user_c0.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "quillmere-app/effects/src/engine_effects.hpp"
#include "quillmere-app/effects/src/particles/particle_screen_calls.hpp"
#include "quillmere-app/effects/src/particles/particle_store.hpp"
#include "quillmere-app/effects/src/rain/rain_screens.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-script/src/native_catalogue.hpp"

namespace quillmere::app {

namespace {

struct UserC0Entry {
  std::uint16_t number;
  // A rain row's count is reported by user_c0_argument_count but not used by the dispatcher, since
  // that route returns before the count is read.
  std::uint8_t count;  // arguments popped
  UserC0Route route;
};

using R = UserC0Route;

// Every number the dispatcher serves. Of the particle range (0x00 to 0x2D) the numbers missing here are
// unregistered; any other missing number is not handled.
constexpr auto kUserC0Entries = std::to_array<UserC0Entry>({
    {0x00, 2, R::Particle},         {0x01, 1, R::Particle},         {0x04, 2, R::Particle},   {0x05, 6, R::Particle},
    {0x08, 1, R::Particle},         {0x09, 2, R::Particle},         {0x0A, 2, R::Particle},   {0x0B, 10, R::Particle},
    {0x0C, 2, R::Particle},         {0x0D, 2, R::Particle},         {0x0F, 1, R::Particle},   {0x10, 12, R::Particle},
    {0x18, 7, R::Particle},         {0x1A, 8, R::Particle},         {0x1B, 3, R::Particle},   {0x1F, 1, R::Particle},
    {0x20, 4, R::Particle},         {0x24, 2, R::Particle},         {0x25, 11, R::Particle},  {0x28, 4, R::Particle},
    {0x29, 16, R::Particle},        {0x2C, 2, R::Particle},         {0x2D, 18, R::Particle},  {0x40, 2, R::Rain},
    {0x41, 1, R::Rain},             {0x42, 2, R::Rain},             {0x43, 2, R::Rain},       {0x44, 2, R::Rain},
    {0x45, 6, R::Rain},             {0x46, 7, R::Rain},             {0x47, 2, R::Rain},       {0x48, 2, R::Rain},
    {0x49, 2, R::Rain},             {0x4A, 2, R::Rain},             {0x4B, 2, R::Rain},       {0x4C, 4, R::Rain},
    {0x4D, 4, R::Rain},             {0x4E, 2, R::Rain},             {0x4F, 2, R::Rain},       {0xC0, 0, R::CreateSpline},
    {0xC1, 1, R::ReleaseSpline},    {0xC2, 4, R::ConfigureSpline},  {0xC3, 3, R::SampleSpline}, {0xF0, 5, R::LoadBwefTable},
});
// Divides the two answers for a number without a row: 0x2B fails as unregistered, while 0x2E is
// left as not handled.
constexpr std::uint16_t kLastParticleNumber = 0x2D;

// The top bit is set, so as a signed script integer a handle is negative while the counter stays
// below 0x80000000.
constexpr std::uint32_t kFirstSplineHandle = 0x80000000u;
constexpr std::int32_t kBwefTableMissing = static_cast<std::int32_t>(0x80000001u);

const UserC0Entry* find_entry(std::uint16_t number) {
  const auto found = std::find_if(kUserC0Entries.begin(), kUserC0Entries.end(),
                                  [&](const UserC0Entry& entry) { return entry.number == number; });
  // The pointer leads into the constant table, so it stays valid for the whole run; null means the
  // number has no row.
  return found == kUserC0Entries.end() ? nullptr : &*found;
}

// The call's arguments as integers in call order.
std::vector<std::int32_t> pop_int_args(vm::NativeCall& call, std::size_t count) {
  const CallArgs popped = pop_call_args(call.args, count);
  std::vector<std::int32_t> ints(popped.size());
  // The popped list starts with the last argument, so it is read backwards: a call (7, 8, 9) pops
  // as 9, 8, 7 and ends up as 7, 8, 9 again.
  std::transform(popped.rbegin(), popped.rend(), ints.begin(), call_arg_as_int);
  return ints;
}

vm::NativeCallResult done_int(std::int32_t value) { return vm::NativeCallResult::done(vm::VmValue::Int(value)); }

// UserC0_C0_CreateSpline: a counter that wrapped onto a handle still in use gives that handle a new,
// empty spline.
vm::NativeCallResult UserC0_C0_CreateSpline(RuntimeState& runtime) {
  // The sum is made unsigned and then cast with its bits unchanged: counter 5 gives 0x80000005,
  // which the script sees as -2147483643.
  const auto handle = static_cast<std::int32_t>(kFirstSplineHandle + runtime.next_spline_id);
  runtime.next_spline_id += 1;
  runtime.splines.insert_or_assign(handle, SplineRecord{});
  return done_int(handle);
}

vm::NativeCallResult UserC0_C1_ReleaseSpline(RuntimeState& runtime, std::int32_t handle) {
  // Erasing an unknown handle changes nothing, so releasing the same handle twice answers 0 and
  // then 1.
  return done_int(runtime.splines.erase(handle) != 0 ? 0 : 1);
}

vm::NativeCallResult particle_arm(RuntimeState& runtime, GraphNeighbours* neighbours, vm::NativeCall& call,
                                  std::size_t count) {
  // Tested before the pop, so this failure leaves the arguments on the call.
  if (neighbours == nullptr)
    return vm::NativeCallResult::failed(fmt::format("{}: the particle calls have no graph neighbours attached",
                                                    script::catalogue_call_name(call.group, call.number)));
  const std::vector<std::int32_t> args = pop_int_args(call, count);
  return with_particle_store(runtime, [&](ParticleSystem& system, RuntimeState& rest) {
    // The store is handed over apart from the rest of the state, so the particle code must reach
    // it through `system`. The clock is cut to the 32 bits of the particle times.
    ParticleCall particle{system, rest, *neighbours, static_cast<std::uint32_t>(rest.frame.graph_clock)};
    return particle_screen_call(particle, call.number, args);
  });
}

}  // namespace

UserC0Route user_c0_route(std::uint16_t number) {
  if (const UserC0Entry* entry = find_entry(number)) return entry->route;
  return number <= kLastParticleNumber ? R::Unregistered : R::NotHandled;
}

std::size_t user_c0_argument_count(std::uint16_t number) {
  const UserC0Entry* entry = find_entry(number);
  // 0 does not tell a number without a row from 0xC0, which takes no arguments; user_c0_route
  // does.
  return entry == nullptr ? 0 : entry->count;
}

vm::NativeCallResult user_c0_dispatch(RuntimeState& runtime, GraphNeighbours* neighbours, vm::NativeCall& call) {
  if (call.group != 0xC0) return vm::NativeCallResult::not_handled();
  const UserC0Route route = user_c0_route(call.number);
  switch (route) {
    case R::NotHandled: return vm::NativeCallResult::not_handled();
    case R::Unregistered:
      return vm::NativeCallResult::failed(fmt::format("unregistered particle syscall C0:{:02X}", call.number));
    case R::Rain:
      if (neighbours == nullptr)
        return vm::NativeCallResult::failed(
            fmt::format("UserC0:{:02X}: the rain screens have no graph neighbours attached", call.number));
      // Leaves before the count check below, so a rain call with too few arguments is for
      // rain_screen_call to answer.
      return rain_screen_call(runtime, *neighbours, call);
    default: break;
  }
  const std::size_t count = user_c0_argument_count(call.number);
  // Must come before any pop: the arms below rely on `count` values being there, and a call that
  // fails here keeps its arguments.
  if (call.args.size() < count)
    return vm::NativeCallResult::failed(fmt::format("{} takes {} arguments, the call holds {}",
                                                    script::catalogue_call_name(call.group, call.number), count,
                                                    call.args.size()));
  switch (route) {
    case R::Particle: return particle_arm(runtime, neighbours, call, count);
    case R::CreateSpline: return UserC0_C0_CreateSpline(runtime);
    // The table gives 0xC1 one argument and the check above has ensured it is there, so front()
    // has an element to read.
    case R::ReleaseSpline: return UserC0_C1_ReleaseSpline(runtime, pop_int_args(call, count).front());
    // The values are dropped but still have to be popped, or they would stay behind on the call's
    // argument list.
    case R::ConfigureSpline: (void)pop_call_args(call.args, count); return done_int(1);
    case R::SampleSpline: (void)pop_call_args(call.args, count); return done_int(4);
    case R::LoadBwefTable: (void)pop_call_args(call.args, count); return done_int(kBwefTableMissing);
    // Rain, unregistered and unhandled numbers have returned by now, so this only closes the
    // switch.
    default: return vm::NativeCallResult::not_handled();
  }
}

vm::NativeCallResult EngineEffects::user_c0_dispatch(RuntimeState& runtime, vm::NativeCall& call) {
  // Held in a local because the dispatcher gets a pointer into it, which is good only until this
  // function returns.
  std::optional<GraphNeighbours> neighbours = graph_neighbours();
  // The `app::` is needed: inside the class the plain name finds this member and hides the free
  // function.
  return app::user_c0_dispatch(runtime, neighbours ? &*neighbours : nullptr, call);
}

}  // namespace quillmere::app
