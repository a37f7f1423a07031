/*
 * Answers script requests for dialogs, font lists, splines, particle frame tables and the cursor
 * timeout from the state held in RuntimeState. Dialogs and splines are records found by handle in
 * the runtime's maps, while fonts, particles and the cursor go through the service passed in.
 * Requests are checked before anything is stored, so a refused one leaves the earlier state
 * standing. Configuring a spline solves its curve once and keeps the result in the record, and
 * sampling then evaluates that stored solution.
 */
#include "quillmere-app/system/src/user_back_ends.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/natural_spline.hpp"

namespace quillmere::app {

namespace {

// Both the largest handle a dialog can get and the upper bound of a saturated coordinate.
constexpr std::int32_t kLastHandle = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kSliderMax = 128;
constexpr std::size_t kSliderCount = 5;
constexpr std::uint32_t kParticleBaseLimit = 0xFFFF;

// Truncates towards zero into 32 bits, saturating; NaN gives 0.
std::int32_t saturate_to_i32(double value) {
  // Comparisons with NaN are false, so without this test NaN would pass both bounds and reach the
  // cast. Converting NaN or an out-of-range double to an integer is undefined behaviour, which is
  // why all three tests come before it.
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return kLastHandle;
  if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

// The member pointer picks the axis, so one function extracts x, y or z as the doubles the spline
// solver works on.
std::vector<double> coordinate(std::span<const vm::SplinePoint> points, std::int32_t vm::SplinePoint::*member) {
  std::vector<double> values;
  values.reserve(points.size());
  for (const vm::SplinePoint& p : points) values.push_back(static_cast<double>(p.*member));
  return values;
}

// The order fixes the index of each axis in a spline's values and second_derivatives and in the
// sampled result, so configuring and sampling must both walk this same array.
constexpr std::array<std::int32_t vm::SplinePoint::*, 3> kCoordinates = {&vm::SplinePoint::x, &vm::SplinePoint::y,
                                                                        &vm::SplinePoint::z};

}  // namespace

std::optional<std::int32_t> host_create_modeless_dialog(RuntimeState& runtime, const std::array<std::int32_t, 9>& state) {
  UserDialogState& dialogs = runtime.user_dialogs;
  if (dialogs.modeless_dialogs.size() >= kModelessDialogLimit) return std::nullopt;
  // A counter of 0, 1 or a negative number starts at handle 1. The loop below then steps over
  // handles still in use: with the counter at 3 and dialogs 3 and 4 present, the new one gets 5.
  std::int32_t handle = dialogs.next_modeless_handle < 2 ? 1 : dialogs.next_modeless_handle;
  while (dialogs.modeless_dialogs.contains(handle)) {
    if (handle == kLastHandle) return std::nullopt;
    ++handle;
  }
  // At the largest handle the counter stays put instead of overflowing. Later calls start there
  // again and give none while that dialog exists; the search does not wrap round to lower handles.
  dialogs.next_modeless_handle = handle == kLastHandle ? kLastHandle : handle + 1;
  ModelessDialog dialog;
  // The index decides the rule: words 0 to 4 are clamped, so 200 becomes 128 and -5 becomes 0, and
  // the remaining words become flags, so 7 becomes 1.
  for (std::size_t i = 0; i < state.size(); ++i)
    dialog.values[i] = i < kSliderCount ? std::clamp(state[i], 0, kSliderMax) : (state[i] != 0 ? 1 : 0);
  dialog.visible = 0;
  dialogs.modeless_dialogs.emplace(handle, std::move(dialog));
  return handle;
}

vm::ModelessDialogPoll host_poll_modeless_dialog(RuntimeState& runtime, std::int32_t handle) {
  const auto found = runtime.user_dialogs.modeless_dialogs.find(handle);
  if (found == runtime.user_dialogs.modeless_dialogs.end()) return {vm::ModelessDialogPoll::Kind::Invalid, {}};
  std::deque<std::uint64_t>& events = found->second.events;
  if (events.empty()) return {vm::ModelessDialogPoll::Kind::Empty, {}};
  const std::uint64_t event = events.front();
  events.pop_front();
  // One queued 64-bit event carries two words, the low half first: 0x0000000500000002 is answered
  // as 2 and 5.
  return {vm::ModelessDialogPoll::Kind::Event,
          {static_cast<std::int32_t>(event & 0xFFFFFFFFu), static_cast<std::int32_t>(event >> 32)}};
}

std::vector<std::string> list_font_families(RuntimeState& runtime, FontService& fonts) {
  std::vector<std::string> families;
  // A slot without a face is skipped, so the list holds one to three names, the fixed one last.
  for (const std::int32_t slot : {0, 1})
    if (std::optional<std::string> face = fonts.find_font_slot(runtime, slot)) families.push_back(std::move(*face));
  families.emplace_back("メイリオ");
  return families;
}

std::vector<std::string> list_charset_font_families(RuntimeState& runtime, FontService& fonts, std::int32_t charset) {
  std::vector<std::string> families = list_font_families(runtime, fonts);
  // Names are appended without a test for duplicates, so a slot face that is also a charset family
  // is listed twice.
  switch (charset) {
    case 128: families.insert(families.end(), {"MS Gothic"}); break;
    case 134: families.insert(families.end(), {"Microsoft YaHei", "MS Gothic"}); break;
    case 136: families.insert(families.end(), {"Microsoft JhengHei", "MS Gothic"}); break;
    default: families.insert(families.end(), {"MS Gothic", "Microsoft YaHei", "Microsoft JhengHei"}); break;
  }
  return families;
}

bool spline_exists(const RuntimeState& runtime, std::int32_t handle) { return runtime.splines.contains(handle); }

std::int32_t host_configure_spline(RuntimeState& runtime, std::int32_t handle, std::int32_t duration,
                                   std::span<const vm::SplinePoint> points) {
  // The order of the tests decides the status: too few points for an unknown handle answers 2, not
  // 1. All three come before the first write, so a refusal keeps the old curve.
  if (points.size() < 2) return 2;
  if (static_cast<std::uint32_t>(duration) < 2) return 3;  // unsigned: a negative duration is a long one
  const auto found = runtime.splines.find(handle);
  if (found == runtime.splines.end()) return 1;
  SplineRecord& spline = found->second;
  spline.duration = duration;
  const auto kept = points.first(std::min(points.size(), kSplinePointLimit));
  spline.points.assign(kept.begin(), kept.end());
  // Each axis is solved as its own curve. Values and second derivatives must be replaced together
  // with the points, since sampling compares only their sizes to decide whether they can be used.
  for (std::size_t c = 0; c < kCoordinates.size(); ++c) {
    spline.values[c] = coordinate(spline.points, kCoordinates[c]);
    spline.second_derivatives[c] = natural_spline_second_derivatives(spline.values[c]);
  }
  return 0;
}

vm::SplineSample host_sample_spline(RuntimeState& runtime, std::int32_t handle, std::int32_t time) {
  const auto found = runtime.splines.find(handle);
  if (found == runtime.splines.end()) return {true, 1, {}};
  SplineRecord& spline = found->second;
  if (time < 0 || time >= spline.duration) return {true, 4, {}};
  if (spline.points.empty()) return {true, -1, {}};
  // The check above leaves time from 0 to duration - 1, so the divisor is at least 1 and t stays
  // below 1. With a duration of 100, time 25 gives 0.25 and the last time, 99, gives 0.99.
  const double t = std::min(1.0, static_cast<double>(time) / static_cast<double>(spline.duration));
  std::array<std::int32_t, 3> out{};
  for (std::size_t c = 0; c < kCoordinates.size(); ++c) {
    // Points that did not come through host_configure_spline are solved here.
    if (spline.values[c].size() != spline.points.size() || spline.second_derivatives[c].size() != spline.points.size()) {
      spline.values[c] = coordinate(spline.points, kCoordinates[c]);
      spline.second_derivatives[c] = natural_spline_second_derivatives(spline.values[c]);
    }
    // A cubic can swing beyond the points it passes through, so even coordinates that fit 32 bits
    // may give a value that does not; it is saturated rather than wrapped.
    out[c] = saturate_to_i32(natural_spline_value(spline.values[c], spline.second_derivatives[c], t));
  }
  return {false, 0, {out[0], out[1], out[2]}};
}

std::uint8_t host_configure_particle_frame_tables(RuntimeState& runtime, EffectsService& effects, std::int32_t handle,
                                                  std::int32_t count, std::span<const std::uint32_t> first,
                                                  std::span<const std::uint32_t> second) {
  const std::optional<std::uint32_t> base = effects.particle_screen_base(runtime, handle);
  if (!base) return 255;
  // The lower bound is tested before the cast, which would turn a negative count into a huge size.
  if (count < 1 || count > kParticleFrameTableMax || first.size() != static_cast<std::size_t>(count)) return 7;
  // The sum wraps at 32 bits: an entry of -5 lowers the layer's priority below the screen's.
  const bool overflows = std::any_of(second.begin(), second.end(),
                                     [&](std::uint32_t w) { return *base + w > kParticleBaseLimit; });
  // With a base of 16, an entry of -5 wraps to 11 and passes; with a base of 3 it wraps to
  // 0xFFFFFFFE and is refused.
  if (overflows) return 8;
  std::vector<std::uint32_t> second_table =
      count == 1 ? std::vector<std::uint32_t>{0} : std::vector<std::uint32_t>(second.begin(), second.end());
  effects.set_particle_frame_tables(runtime, handle, std::vector<std::uint32_t>(first.begin(), first.end()),
                                    std::move(second_table));
  // The update follows the store so that it works from the new tables.
  effects.update_particle_screen(runtime, handle);
  return 0;
}

vm::NativeCallResult host_set_cursor_idle_timeout(RuntimeState& runtime, InputService& input, vm::NativeCall& call) {
  // The match comes before the argument is popped, so a call meant for another handler passes on
  // with its arguments untouched.
  if (call.group != 0xB0 || call.number != 0x05) return vm::NativeCallResult::not_handled();
  const std::optional<std::int32_t> timeout = pop_call_int_arg(call.args);
  if (!timeout) return vm::NativeCallResult::failed("UserB0_05_SetCursorIdleTimeout takes a timeout argument");
  input.set_cursor_idle_timeout(runtime, *timeout);
  return vm::NativeCallResult::done(vm::VmValue::None());
}

}  // namespace quillmere::app
