/*
 * Supplies the operations on the runtime state that need more than plain field access: the host
 * event queue, frame timing, display sizes, sound channel lists, handle numbering, default tables
 * and lookups. The functions work on the structs handed to them and keep no mutable state of their
 * own. Out-of-range sizes and sums are clamped or saturated and an excessive channel count is
 * refused with an error, while a broken invariant throws VmPanic.
 */
#include "quillmere-app/state/src/runtime_state.hpp"

#include <algorithm>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {

void push_host_event(HostEventRing& ring, HostEvent event) { ring.push_back(std::move(event)); }

std::optional<HostEvent> pop_host_event(HostEventRing& ring) {
  if (ring.empty()) return std::nullopt;
  // Move the event out before pop_front destroys the element it lives in.
  HostEvent event = std::move(ring.front());
  ring.pop_front();
  return event;
}

namespace {

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // A sum can only overflow when both operands have the same sign, so the sign of b alone tells
  // which limit to return.
  if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<std::int64_t>::min()
                                                       : std::numeric_limits<std::int64_t>::max();
  return sum;
}

}  // namespace

// Leaves frame_start untouched, so the caller has to move it between calls; two calls against the
// same start would count that span twice.
void record_frame_time(FrameTimeStats& stats, bool frame_end, std::chrono::steady_clock::time_point now) {
  if (stats.enabled == 0) return;
  std::int64_t t = 0;
  if (stats.frame_start) {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - *stats.frame_start).count();
    // A start later than now counts as zero rather than shortening the total.
    t = std::max<std::int64_t>(elapsed, 0);
  }
  // With 3 ms carried and 5 ms since the start, a closing call counts one frame of 8 ms.
  t = saturating_add(t, stats.carried_ns);
  if (frame_end) {
    stats.total_ns = saturating_add(stats.total_ns, t);
    // The comparison is strict: a frame that takes exactly budget_ns is not under budget.
    if (t < stats.budget_ns) ++stats.frames_under_budget;
    ++stats.frames;
    t = 0;
  }
  stats.carried_ns = t;
}

UserCallSettings new_user_call_settings() {
  UserCallSettings settings;
  // The map compares names byte for byte, so the full-width letters are part of the key.
  settings.stock_faces.emplace("ＭＳ ゴシック", StockFace{0, -1});
  settings.stock_faces.emplace("ＭＳ 明朝", StockFace{1, -1});
  return settings;
}

std::int32_t DisplayState::width() const { return std::clamp(logical_width, 1, kMaxLogicalSide); }
std::int32_t DisplayState::height() const { return std::clamp(logical_height, 1, kMaxLogicalSide); }

// Differs from width() and height() only for sides below 1: a logical width of 0 gives 1280 here
// but 1 there, while 20000 gives 16384 in both.
BitmapSize DisplayState::screen_size() const {
  const auto side = [](std::int32_t value, std::int32_t unset) {
    return static_cast<std::uint32_t>(value < 1 ? unset : std::min(value, kMaxLogicalSide));
  };
  return {side(logical_width, 1280), side(logical_height, 720)};
}

std::span<const DisplayMode> DisplayState::mode_list() const {
  // mode_count is a plain field, and asking first() for more than the array holds is undefined,
  // hence the bound.
  return std::span<const DisplayMode>(modes).first(std::min<std::size_t>(mode_count, modes.size()));
}

// The list must not view this object's own modes, because they are cleared before the copy.
void DisplayState::set_modes(std::span<const DisplayMode> list) {
  modes.fill(DisplayMode{0, 0, 0});  // slots past the list are not defined
  mode_count = static_cast<std::uint32_t>(std::min(list.size(), modes.size()));
  std::copy_n(list.begin(), mode_count, modes.begin());
}

std::span<const DisplayMode> default_display_modes() {
  static constexpr DisplayMode kModes[] = {{1, 320, 240},  {1, 640, 480},  {1, 800, 600},  {1, 1024, 768},
                                           {1, 1024, 576}, {1, 1024, 600}, {1, 1280, 720}, {1, 1920, 1080}};
  // The table has static storage, so the returned span stays valid after the call.
  return kModes;
}

std::expected<void, std::string> set_se_channel_count(SoundState& sound, std::uint64_t count) {
  // The count comes from the game's profile; one the lists cannot sensibly hold is refused, leaving the
  // channels as they were, rather than allocated or let fault the session.
  if (count > kMaxSeChannels) {
    std::string why = fmt::format("sound-effect channel count {} exceeds {}; the {} channels stay", count,
                                  kMaxSeChannels, sound.se_channel_count);
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app",
                  ({"channels", std::to_string(count)}, {"limit", std::to_string(kMaxSeChannels)}),
                  "sound-effect channel count refused");
    return std::unexpected(std::move(why));
  }
  const auto n = static_cast<std::size_t>(count);
  sound.se_channel_count = count;
  // Existing entries keep their volume. Going from 16 channels to 8 and back to 16 resets channels
  // 8 to 15 to the full volume.
  for (auto& bank : sound.se_banks) bank.resize(n, kFullBankVolume);
  sound.se_fades.resize(n, VolumeTransition{});
  QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_app", ({"channels", std::to_string(count)}),
                "configured native SE channel count");
  return {};
}

void check_se_channel_lists(const SoundState& sound) {
  const auto fail_if_short = [&](std::size_t size, std::string_view list) {
    // Only a short list fails; extra entries are harmless to indexing by channel.
    if (size < sound.se_channel_count)
      throw vm::VmPanic(fmt::format("sound-effect {} holds {} entries for {} channels", list, size,
                                    sound.se_channel_count));
  };
  for (const auto& bank : sound.se_banks) fail_if_short(bank.size(), "volume bank");
  fail_if_short(sound.se_fades.size(), "fade list");
}

ObjectHandle next_generic_object_handle(RuntimeState& runtime) {
  ObjectHandle& next = runtime.generic_objects.next;
  // Tested before the increment, which would overflow at the maximum; that last value is therefore
  // never handed out.
  if (next == std::numeric_limits<ObjectHandle>::max()) throw vm::VmPanic("generic object handles exhausted");
  return next++;
}

InputClassDescriptors default_input_class_descriptors() {
  struct Row {
    std::uint32_t bit;
    std::vector<std::int32_t> codes;
  };
  // Several codes may share one bit: 0x10000 lists both 49 and 97.
  const Row rows[] = {
      {0x1, {1}},           {0x2, {2}},           {0x4, {4}},           {0x10, {5}},          {0x20, {6}},
      {0x40, {14}},         {0x80, {15}},         {0x100, {13}},        {0x200, {32}},        {0x1000, {38}},
      {0x2000, {40}},       {0x4000, {37}},       {0x8000, {39}},       {0x10000, {49, 97}},  {0x20000, {50, 98}},
      {0x40000, {51, 99}},  {0x80000, {52, 100}}, {0x100000, {53, 101}}, {0x200000, {54, 102}},
      {0x400000, {55, 103}}, {0x800000, {56, 104}}, {0x1000000, {57, 105}}, {0x2000000, {48, 96}},
      {0x40000000, {9}},    {0x80000000, {17}},
  };
  InputClassDescriptors map;
  for (const Row& row : rows) map.insert_or_assign(row.bit, row.codes);  // a later row would win
  return map;
}

std::string program_cache_key(std::string_view archive, std::string_view file) {
  return fmt::format("{}:{}", archive, file);
}

bool program_cache_contains(const RuntimeState& runtime, std::string_view archive, std::string_view file) {
  return runtime.program_cache.programs.contains(program_cache_key(archive, file));
}

bool cooperating_procedure_bound(const InputState& input, std::int32_t object) {
  // Records are keyed by their own object handle, not by the bound one, so this has to scan them.
  // Inactive records are ignored even when their bound object matches, and an empty map gives
  // false.
  return std::ranges::any_of(input.cooperating_procedure_records, [object](const auto& entry) {
    return entry.second.active && entry.second.bound_object == object;
  });
}

}  // namespace quillmere::app
