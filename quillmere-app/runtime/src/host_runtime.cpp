/*
 * Drives one engine session for its host: timed steps, player input, pause and close, audio
 * suspension, and the offscreen renderer with its readback. host_step takes the host clock, runs
 * the given tick function over the whole milliseconds gone by, turns what the tick left in the
 * state into events or a failure, and then draws a frame. Input between steps is mapped to frame
 * coordinates and queued in the runtime. Pause, pending host requests, closing and a lacking
 * renderer all lead to one suspended flag; while it is set, steps do no work and the clock
 * baseline is forgotten. A renderer must be attached before steps advance the game.
 */
#include "quillmere-app/runtime/src/host_runtime.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include "platform/log/log.hpp"
#include "platform/sync/wake_signal.hpp"
#include "quillmere-app/graph/src/draw/frame_items.hpp"
#include "quillmere-app/host/src/dialog_protocol.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/native/host_request.hpp"

namespace quillmere::app {
namespace {

constexpr std::string_view kHostTarget = "quillmere_app::host_runtime";
constexpr std::uint64_t kNsPerMs = 1'000'000;
// Longest side, in pixels, of a render target. Attaching a renderer and logical_frame_size clamp
// to the same bound, so the size reported to the host matches the size the renderer is created
// with.
constexpr std::int32_t kMaxTargetSide = 16384;
constexpr std::string_view kInputQueueFull = "input queue capacity exceeded";

using platform::log::Level;

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

// Sticks at the maximum instead of wrapping, so a huge clock jump cannot turn into a tiny elapsed
// time.
std::uint64_t host_saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

// f32 to i32 rounded half away from zero: saturating, not a number gives 0.
std::int32_t round_to_i32(float value) {
  if (std::isnan(value)) return 0;
  const float rounded = std::round(value);
  // The limits are compared as floats before the cast, because converting an out-of-range float to
  // an integer is undefined. The largest i32 becomes 2147483648.0 as a float, so the >= below also
  // catches that value, which no longer fits.
  if (rounded <= static_cast<float>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (rounded >= static_cast<float>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(rounded);
}

// --- Step failure text ---

const std::string* newest_error_line(const std::vector<std::string>& lines) {
  // Walks from the back, so the latest failure wins over earlier ones. The pointer refers into the
  // given vector and holds only as long as that vector is unchanged.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with("error:") || it->starts_with("host response failed:")) return &*it;
  return nullptr;
}

// --- Edit control ---

// The shown text-entry control with an armed input request asks the host for the text once. While the
// host still holds an earlier request the new one waits armed, so that no request is lost and no two
// entries are open at once.
void request_edit_control_text(EngineRuntime& runtime) {
  RuntimeState& state = runtime.state();
  EditControl& edit = state.user_dialogs.edit_control;
  if (edit.active == 0 || edit.visible == 0 || edit.input_requested == 0 || state.host_requests.text_entry) return;
  // Disarmed before the request goes out, so one tap gives one request; a later tap arms it again
  // through note_user_region_click.
  edit.input_requested = 0;
  (void)issue_text_entry_request(state.host_requests, edit.text, edit.max_chars);
}

// --- Suspend ---

// Moves the mixer to `due` (suspended or not) unless it is there already. Mode 0 (running) is paused into
// mode 1 and mode 1 resumed into 0; silent mode (2) has no mixer and only the flag changes.
HostResult set_suspended(EngineRuntime& runtime, bool due) {
  if (due == runtime.suspended) return {};
  // The mode the mixer must be in for the change to apply. Any other mode, silent mode included,
  // skips the mixer and moves only the flag.
  const std::uint8_t from_mode = due ? 0 : 1;
  if (runtime.audio_mode == from_mode) {
    if (runtime.audio_output) {
      auto done = due ? runtime.audio_output->pause() : runtime.audio_output->resume();
      // Returns before the mode or the flag changes, so the next call sees the same difference and
      // tries the mixer again.
      if (!done) return std::unexpected(fmt::format("audio {} failed: {}", due ? "suspend" : "resume", done.error()));
    }
    runtime.audio_mode = due ? 1 : 0;
  }
  runtime.suspended = due;
  return {};
}

// --- Renderer ---

RendererCreated create_renderer(EngineRuntime& runtime, std::uint32_t width, std::uint32_t height) {
  std::unique_ptr<PendingRendererCreation> pending =
      runtime.services().renderer->create_offscreen_renderer(width, height, runtime.gpu_backend,
                                                             runtime.font_store ? runtime.font_store->text_font() : nullptr);
  // Blocks the calling thread, polling the pending creation until it yields a renderer or an
  // error.
  return platform::sync::run_until_ready(
      [&](const std::shared_ptr<platform::sync::WakeSignal>& waker) { return pending->poll(waker); });
}

// The sides are raised to at least 1, so a logical size of zero or less still gives a usable
// target.
void resize_to_logical_frame(EngineRuntime& runtime) {
  const DisplayState& display = runtime.state().display;
  runtime.renderer->resize_offscreen_target(static_cast<float>(std::max(1, display.logical_width)),
                                            static_cast<float>(std::max(1, display.logical_height)));
}

// A new renderer of the old one's size in its place; on failure the old one stays.
HostResult recreate_renderer(EngineRuntime& runtime) {
  // The replacement is created first and swapped in only on success. The texture records are then
  // cleared, since they describe uploads to the old device and the next frame must upload
  // everything again.
  RendererCreated created = create_renderer(runtime, static_cast<std::uint32_t>(std::max(1, runtime.renderer_width)),
                                            static_cast<std::uint32_t>(std::max(1, runtime.renderer_height)));
  if (!created) return std::unexpected(std::move(created).error());
  runtime.renderer = std::move(*created);
  runtime.uploaded_textures.clear();
  return {};
}

// Whether a frame was handed over: a frame over its budget is skipped (the previous frame stays
// published and the next due frame is built again) rather than failing the step, which would end the
// session for good over one heavy frame. Each distinct budget text warns once per runtime.
std::expected<bool, std::string> build_frame(EngineRuntime& runtime) {
  auto items = runtime.services().renderer->build_render_frame(*runtime.renderer, runtime.state(),
                                                               runtime.uploaded_textures);
  if (!items) {
    // Only texts recognised as budget failures are forgiven; any other build error fails the step.
    if (!is_frame_budget_text(items.error())) return std::unexpected(std::move(items).error());
    if (runtime.skipped_frame_texts.insert(items.error()).second)
      QM_LOG_FIELDS(Level::Warn, kHostTarget, ({"err", items.error()}),
                    "frame skipped: the previous frame stays on screen");
    return false;
  }
  runtime.renderer->set_frame_items(std::move(*items));
  return true;
}

// Steps 19-24 of a step: draw and read back the frame, recovering once from a lost device.
HostResult present_frame(EngineRuntime& runtime) {
  if (!runtime.renderer) return {};
  // Records that this step has already rebuilt the renderer or found it lost. Once it is true, a
  // further GPU failure is returned instead of starting another recovery, so a broken device
  // cannot keep the step looping.
  bool lost = runtime.renderer->is_device_lost();
  if (lost) {
    QM_WARN(kHostTarget, "Quillmere offscreen GPU device lost; recreating device and re-uploading textures");
    if (auto recreated = recreate_renderer(runtime); !recreated) return recreated;
  }
  if (auto fault = runtime.renderer->check_gpu_fault(); !fault) {
    // A fault without a lost device is a real error, and a loss right after a rebuild is not
    // retried.
    if (lost || !runtime.renderer->is_device_lost()) return fault;
    QM_LOG_FIELDS(Level::Warn, kHostTarget, ({"err", fault.error()}),
                  "Quillmere offscreen GPU check_gpu detected device loss; recovering");
    if (auto recreated = recreate_renderer(runtime); !recreated) return recreated;
    lost = true;
  }

  resize_to_logical_frame(runtime);
  RuntimeState& state = runtime.state();
  const bool changed = runtime.services().sound->advance_frame_deadline(state);
  // After a rebuild the frame is built even when no new one is due, because the new renderer has
  // no items to draw. Without either reason the items already set are rendered again.
  if (changed || lost) {
    FrameTimeStats& stats = state.frame.frame_time;
    if (stats.enabled != 0) stats.frame_start = std::chrono::steady_clock::now();
    const auto built = build_frame(runtime);
    if (!built) return std::unexpected(built.error());
    // A skipped frame draws nothing: a renderer recreated in this step holds no items yet.
    if (!*built) return {};
    record_frame_time(stats, true);
  }

  if (auto rendered = runtime.renderer->render_frame(); !rendered) {
    if (lost || !runtime.renderer->is_device_lost()) return rendered;
    QM_LOG_FIELDS(Level::Warn, kHostTarget, ({"err", rendered.error()}),
                  "Quillmere offscreen render failed after device loss; recreating and retrying");
    if (auto recreated = recreate_renderer(runtime); !recreated) return recreated;
    // The rebuilt renderer has the stored creation size, which can differ from the current logical
    // size, and it holds no items; both are restored before the single retry.
    resize_to_logical_frame(runtime);
    const auto built = build_frame(runtime);
    if (!built) return std::unexpected(built.error());
    if (!*built) return {};
    if (auto retried = runtime.renderer->render_frame(); !retried) return retried;
  }
  // The engine clock is cut to its low 32 bits before the time base is added, so the stored
  // presentation time is a 32-bit value and not a full-width clock.
  const auto engine_ms = static_cast<std::uint32_t>(state.frame.engine_clock);
  state.frame.last_present_ms = static_cast<std::int32_t>(state.frame.time_base_ms + engine_ms);
  return {};
}

// Lists each glyph as its UTF-8 text and code point, separated by commas. For 0x3042 the
// three-byte branch gives E3 81 82: 0xE0 | 3, 0x80 | 1, 0x80 | 2, followed by "U+3042".
std::string glyph_list(const std::vector<char32_t>& glyphs) {
  std::string list;
  for (const char32_t c : glyphs) {
    if (!list.empty()) list += ", ";
    std::string utf8;
    const auto cp = static_cast<std::uint32_t>(c);
    if (cp < 0x80) {
      utf8 += static_cast<char>(cp);
    } else if (cp < 0x800) {
      utf8 += static_cast<char>(0xC0 | (cp >> 6));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      utf8 += static_cast<char>(0xE0 | (cp >> 12));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      utf8 += static_cast<char>(0xF0 | ((cp >> 18) & 0x07));
      utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (cp & 0x3F));
    }
    list += fmt::format("{} U+{:04X}", utf8, cp);
  }
  return list;
}

// Steps 3-25 of a step, with the failure as it happened (the caller adds the diagnostics).
HostResult run_step(EngineRuntime& runtime, std::uint64_t now, const TickFunction& tick) {
  // Requests or a pause that came in since the last step take effect here, before the suspended
  // flag is read below.
  if (auto suspended = apply_audio_suspend(runtime); !suspended) return suspended;
  if (runtime.closing || runtime.suspended) {
    forget_host_clock(runtime);
    return {};
  }
  // The first step after a start, a pause or a suspension only sets the baseline, so the time
  // spent away never reaches the game.
  if (!runtime.last_host_clock_ns) {
    runtime.last_host_clock_ns = now;
    return {};
  }
  // The baseline moves to the earlier time before failing, so a following step measures from there
  // rather than failing again until the clock catches up.
  if (now < *runtime.last_host_clock_ns) {
    runtime.last_host_clock_ns = now;
    return std::unexpected(std::string("non-monotonic host clock"));
  }
  const std::uint64_t elapsed = now - *runtime.last_host_clock_ns;
  if (elapsed < kTickIntervalNs) return {};  // the time keeps accumulating

  ++runtime.frame_counter;
  runtime.last_host_clock_ns = now;
  // The tick takes whole milliseconds and the rest is carried over, so rounding does not slow the
  // game. An elapsed 40,300,000 ns with 800,000 carried makes 41,100,000: the tick gets 41 ms and
  // 100,000 ns stay for the next step.
  const std::uint64_t total = host_saturating_add(elapsed, runtime.step_carry_ns);
  runtime.step_carry_ns = total % kNsPerMs;
  const std::uint64_t ms = total / kNsPerMs;

  const vm::VmThread& root = *runtime.vm_host().root;
  // Checked before the tick so that an exhausted VM does not run, and again after it because the
  // tick itself may have used up the budget.
  if (auto budget = vm::check_vm_resource_budget(root, runtime.vm_count_limit, runtime.vm_memory_budget); !budget)
    return std::unexpected(budget.error());
  AudioOutput* audio = runtime.audio_mode == kSilentAudioMode ? nullptr : runtime.audio_output.get();
  auto ticked = tick(runtime, ms, ms, audio);
  if (!ticked) return std::unexpected(std::move(ticked).error());
  const VmHostTickResult& result = *ticked;
  if (auto budget = vm::check_vm_resource_budget(*runtime.vm_host().root, runtime.vm_count_limit,
                                                 runtime.vm_memory_budget);
      !budget)
    return std::unexpected(budget.error());

  RuntimeState& state = runtime.state();
  RasterService& raster = *runtime.services().raster;
  if (std::optional<std::string> raster_error = raster.take_cpu_raster_error()) return std::unexpected(*raster_error);
  // Lacking glyphs do not fail the step: they are logged and sent to the host as a notice, and
  // taking the list here keeps the same report from being repeated.
  if (raster.take_missing_glyph_flag()) {
    const std::string list = glyph_list(raster.take_missing_glyphs());
    QM_LOG_FIELDS(Level::Warn, kHostTarget, ({"codes", list}), "font lacks glyphs");
    push_host_event(state.host_requests.events, HostEvent{"font lacks glyphs: " + list, 0, kHostEventNotice, 0});
  }
  // Taken out of the state as it is read, so a fault raised during the tick fails one step and is
  // not reported again by the next.
  if (auto denied = std::exchange(state.host_channel.pending_fault, std::nullopt))
    return std::unexpected(std::move(*denied));
  // Relies on the order of the outcome enumerators: UnknownOpcode and everything declared after it
  // count as a stopped VM. A new outcome must be placed on the right side of it.
  if (result.last_pass && static_cast<std::uint8_t>(result.last_pass->outcome) >=
                              static_cast<std::uint8_t>(vm::StepOutcome::UnknownOpcode))
    return std::unexpected(fmt::format("VM stopped: {}", vm::step_outcome_name(result.last_pass->outcome)));
  if (auto title = std::exchange(state.capabilities.pending_window_title, std::nullopt))
    push_host_event(state.host_requests.events, HostEvent{std::move(*title), 0, kHostEventTitle, 0});

  // The end of the game: the root program ended for good with no restart to come, or the game asked to
  // exit.
  const bool root_ended = result.last_pass && runtime.vm_host().root->halted != 0 &&
                          !state.capabilities.scheduled_restart &&
                          (result.last_pass->outcome == vm::StepOutcome::Completed ||
                           result.last_pass->outcome == vm::StepOutcome::InterpreterTerminated);
  if (root_ended) QM_INFO(kHostTarget, "root interpreter ended");
  // Ends the step without drawing; the next step's opening suspend call then pauses the audio, as
  // closing is set.
  if (root_ended || state.data.exit_requested) {
    begin_shutdown(runtime);
    return {};
  }

  if (std::exchange(state.capabilities.close_key_pressed, false))
    if (auto closed = host_request_close(runtime); !closed) return closed;
  if (auto presented = present_frame(runtime); !presented) return presented;
  // Applied a second time because the tick may have issued host requests or the close key may have
  // begun a shutdown, and the audio should pause now rather than one step later.
  return apply_audio_suspend(runtime);
}

// --- Input ---

// The first shown modeless dialog takes a primary press or release inside its area; a press may set one
// of its controls.
bool modeless_dialog_takes(RuntimeState& state, bool press, float x, float y) {
  // Returns whether the dialog used the event, in which case the game must not see it. A press
  // inside the area is taken even where it hits no control, and a release inside is taken without
  // changing anything.
  auto& dialogs = state.user_dialogs.modeless_dialogs;
  const auto shown = std::find_if(dialogs.begin(), dialogs.end(), [](const auto& d) { return d.second.visible == 1; });
  if (shown == dialogs.end()) return false;
  // Written as a negated range so that a coordinate that is not a number falls outside the area.
  if (!(x >= 48 && x <= 568 && y >= 44 && y <= 444)) return false;
  if (!press) return true;

  ModelessDialog& dialog = shown->second;
  const auto set_control = [&](std::uint32_t index, std::int32_t value) {
    dialog.values[index] = value;
    // An event packs the control index in the low 32 bits and the value in the high 32: control 2
    // set to 64 is 0x0000004000000002.
    dialog.events.push_back(std::uint64_t{index} | (std::uint64_t{static_cast<std::uint32_t>(value)} << 32));
  };
  // Value controls 0-4: rows 32 high starting at 93, 2 apart.
  if (x >= 198 && x <= 558) {
    constexpr std::array<float, 5> kTops = {93, 127, 161, 195, 229};
    for (std::uint32_t i = 0; i < kTops.size(); ++i) {
      if (y >= kTops[i] && y < kTops[i] + 32) {
        // Maps x from 198 to 558 linearly onto 0 to 128: x = 378 gives 180 / 360 * 128 = 64. A
        // press at y = 126 lies in the gap between the first two rows and sets nothing.
        set_control(i, std::clamp(round_to_i32((x - 198) / 360 * 128), 0, 128));
        return true;
      }
    }
  }
  // Option controls 5-8: rows 29 high starting at 278, 1 apart; 5 and 6 are on at the right, 7 and 8
  // at the left.
  constexpr std::array<float, 4> kOptionTops = {278, 308, 338, 368};
  for (std::uint32_t i = 0; i < kOptionTops.size(); ++i) {
    if (y >= kOptionTops[i] && y < kOptionTops[i] + 29) {
      const bool right = x >= 333;
      // The whole width of the dialog counts, split at x = 333. A press at (200, 340) hits the
      // third row, control 7, on the left side, and sets it to 1.
      set_control(5 + i, (i < 2 ? right : !right) ? 1 : 0);
      return true;
    }
  }
  if (x >= 48 && x < 198 && y >= 409 && y < 444) {
    dialog.visible = 0;
    // The closing event has a low word of 0xFFFFFFFF, which cannot be mistaken for a control index
    // from 0 to 8.
    dialog.events.push_back(std::uint64_t{0xFFFFFFFFu});
  }
  return true;
}

HostResult queue_input(EngineRuntime& runtime, RuntimeInputRecord record) {
  auto& queue = runtime.input_queue;
  if (queue.size() >= kInputQueueCapacity) {
    // The flag limits the warning to one per overflow: it is cleared when a record is accepted
    // again, so a later overflow warns anew.
    if (!std::exchange(runtime.input_overflow_warned, true))
      QM_LOG_FIELDS(Level::Warn, kHostTarget, ({"capacity", fmt::format("{}", kInputQueueCapacity)}),
                    "host input dropped: the input queue is full");
    return std::unexpected(std::string(kInputQueueFull));
  }
  runtime.input_overflow_warned = false;
  // Consecutive moves collapse into the latest position, which keeps a fast pointer from filling
  // the queue. Only the last record is replaced, so a move never passes a press, release or key
  // queued after an earlier move.
  if (record.kind == kRecordMove && !queue.empty() && queue.back().kind == kRecordMove)
    queue.back() = record;
  else
    queue.push_back(record);
  return {};
}

}  // namespace

// --- Host step ---

std::uint32_t failure_class_of_line(std::string_view line) {
  // The first matching test wins and matching is case-sensitive, so the order is part of the
  // result: "missing glyph" is class 2, not 5, and "audio limit" is class 6, not 7. Class 8 is a
  // line that matches none.
  if (contains(line, "unsupported")) return 1;
  if (contains(line, "not found") || contains(line, "missing")) return 2;
  if (contains(line, "memory access out of bounds")) return 3;
  if (contains(line, "stack underflow")) return 4;
  if (contains(line, "font") || contains(line, "glyph")) return 5;
  if (contains(line, "audio") || contains(line, "sound")) return 6;
  if (contains(line, "budget") || contains(line, "limit")) return 7;
  return 8;
}

std::string step_failure_text(std::string_view failure, const std::optional<vm::SchedulerPassResult>& last_pass,
                              const std::optional<LastNativeCall>& last_call) {
  // The largest value of each type marks a field with nothing to report: no pass, no valid offset
  // or no native call.
  constexpr std::uint64_t kNoU64 = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint32_t kNoU32 = std::numeric_limits<std::uint32_t>::max();
  const std::string* line = last_pass ? newest_error_line(last_pass->message_lines) : nullptr;
  std::uint32_t failure_class = 0;
  // The budget text is looked for in the failure itself, as that error comes from the check around
  // the tick and may leave no error line. Class 0 means neither a budget failure nor an error
  // line.
  if (contains(failure, "VM resource budget exceeded"))
    failure_class = 7;
  else if (line)
    failure_class = failure_class_of_line(*line);
  // Shifted by one so that 0 can mean no pass has run; an outcome of value 0 is printed as 1.
  const std::int32_t outcome = last_pass ? static_cast<std::int32_t>(last_pass->outcome) + 1 : 0;
  const std::uint64_t counter = last_pass ? last_pass->instruction_index : kNoU64;
  const std::uint64_t offset = last_pass && last_pass->current_offset_valid ? last_pass->current_offset : kNoU64;
  const std::uint32_t group = last_call ? last_call->group : kNoU32;
  const std::uint32_t number = last_call ? last_call->number : kNoU32;
  return fmt::format("{}; {}host_runtime_diag:{}:{}:{}:{}:{}:{}", failure, line ? *line + "; " : std::string(),
                     outcome, counter, offset, group, number, static_cast<std::int32_t>(failure_class));
}

// The file policy and font session are scoped guards held until return, so they cover the whole
// step and the building of the failure text. Only a failing step gets the diagnostic tail.
HostResult host_step(EngineRuntime& runtime, std::uint64_t now_ns, const TickFunction& tick) {
  request_edit_control_text(runtime);
  const ScopedFilePolicy policy(runtime.file_policy);
  // Text the VM or the frame draws on the CPU during the step uses the session's fonts.
  const CpuFontSessionGuard fonts = install_cpu_font_session(runtime.cpu_font_session);
  HostResult stepped = run_step(runtime, now_ns, tick);
  if (stepped) return {};
  return std::unexpected(step_failure_text(stepped.error(), runtime.vm_host().last_pass,
                                           runtime.state().capabilities.last_native_call));
}

// --- Host input, pause and close ---

RuntimeInputRecord pointer_record(std::uint8_t kind, float x, float y) {
  // Coordinates travel as the raw bits of their floats, so no precision is lost: 1.0 is stored as
  // 0x3F800000. Here x and y are words 0 and 1.
  return RuntimeInputRecord{kind, {std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y), 0}};
}

// The code takes word 0, which moves x and y to words 1 and 2; a reader must choose the words by
// the record's kind.
RuntimeInputRecord code_record(std::uint8_t kind, std::uint32_t code, float x, float y) {
  return RuntimeInputRecord{kind, {code, std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(y)}};
}

// Reverses the bit copy made when a record is built; it is not a numeric conversion of the word.
float record_float(std::uint32_t word) { return std::bit_cast<float>(word); }

HostResult host_input(EngineRuntime& runtime, std::uint32_t kind, std::uint32_t code, float x, float y, float z) {
  RuntimeState& state = runtime.state();
  // These two kinds act at once and in any state, even while paused or closing; the remaining
  // kinds go through the checks below.
  switch (static_cast<HostInputKind>(kind)) {
    case HostInputKind::AutoAdvance:
      state.input.host_auto_advance = code != 0;
      QM_LOG_FIELDS(Level::Info, "quillmere_app", ({"enabled", code != 0 ? "true" : "false"}), "HostAutoAdvance");
      return {};
    case HostInputKind::ResetHeld:
      reset_held_input(runtime);
      return {};
    default:
      break;
  }
  // Input is dropped here, and success returned, while the game cannot act on it, so it does not
  // pile up and arrive in a burst on resumption.
  if (runtime.closing || runtime.paused != 0 || pending_host_requests(runtime) > 0 || !runtime.renderer) return {};
  // A message box that waits takes the player's next press or key as its acknowledgement; the game does
  // not see that input.
  const auto input_kind = static_cast<HostInputKind>(kind);
  // Tested before the point is mapped, so a press outside the game's frame also acknowledges the
  // box. The matching release or key-up is not held back.
  if (state.frame.pending_blocking_message && (input_kind == HostInputKind::Press || input_kind == HostInputKind::KeyDown)) {
    state.frame.pending_blocking_message.reset();
    return {};
  }

  // Empty when the host position lies outside the frame. Keys and the wheel are queued without
  // looking at it.
  const std::optional<FramePoint> point = runtime.renderer->map_host_point(x, y);
  switch (static_cast<HostInputKind>(kind)) {
    case HostInputKind::Move:
      if (!point) return {};
      return queue_input(runtime, pointer_record(kRecordMove, point->x, point->y));
    case HostInputKind::Press:
      if (!point) return {};
      if (code != kPrimaryButton) return queue_input(runtime, code_record(kRecordOtherPress, code, point->x, point->y));
      // Comes before the dialog test, so a tap on the edit field arms its request even when a
      // modeless dialog takes the press.
      note_user_region_click(state, point->x, point->y);
      if (modeless_dialog_takes(state, true, point->x, point->y)) return {};
      return queue_input(runtime, pointer_record(kRecordPress, point->x, point->y));
    case HostInputKind::Release:
      if (!point) {
        // The pointer went up outside the game's frame: nothing stays held.
        reset_held_input(runtime);
        return {};
      }
      if (code != kPrimaryButton)
        return queue_input(runtime, code_record(kRecordOtherRelease, code, point->x, point->y));
      if (modeless_dialog_takes(state, false, point->x, point->y)) return {};
      return queue_input(runtime, pointer_record(kRecordRelease, point->x, point->y));
    case HostInputKind::KeyDown:
      return queue_input(runtime, code_record(kRecordKeyDown, code));
    case HostInputKind::KeyUp:
      return queue_input(runtime, code_record(kRecordKeyUp, code));
    case HostInputKind::Wheel:
      return queue_input(runtime, RuntimeInputRecord{kRecordWheel, {std::bit_cast<std::uint32_t>(z), 0, 0}});
    default:
      return std::unexpected(std::string("unknown input kind"));
  }
}

void note_user_region_click(RuntimeState& runtime, float x, float y) {
  EditControl& edit = runtime.user_dialogs.edit_control;
  // While the host shows the entry, a tap on the field is not a second request.
  if (edit.active == 0 || edit.visible == 0 || runtime.host_requests.text_entry) return;
  const float left = static_cast<float>(edit.x);
  const float top = static_cast<float>(edit.y);
  const float right = left + static_cast<float>(edit.width);
  const float bottom = top + static_cast<float>(edit.height);
  // The right and bottom edges are exclusive: a field at x = 100 with width 200 takes 100 up to,
  // but not including, 300. The request itself is issued at the start of the next step.
  if (x >= left && x < right && y >= top && y < bottom) edit.input_requested = 1;
}

// The next step then only records a new baseline. The carried nanoseconds go too, since they
// belong to the time before the break.
void forget_host_clock(EngineRuntime& runtime) {
  runtime.last_host_clock_ns.reset();
  runtime.step_carry_ns = 0;
}

void reset_held_input(EngineRuntime& runtime) {
  // Queued records go as well as the held state; a press left in the queue would otherwise be held
  // again once it was processed.
  runtime.input_queue.clear();
  runtime.services().input->reset_held_input(runtime.state());
}

HostResult host_set_paused(EngineRuntime& runtime, std::uint32_t paused) {
  // Stored first, because apply_audio_suspend at the end derives the suspended state from it.
  runtime.paused = paused;
  forget_host_clock(runtime);
  if (paused != 0) reset_held_input(runtime);
  return apply_audio_suspend(runtime);
}

HostResult host_request_close(EngineRuntime& runtime) {
  if (runtime.closing) return {};
  // The system service decides whether a close request ends the session now. If it declines, the
  // session goes on, with only the clock baseline reset.
  if (runtime.services().system->apply_wm_close_policy(runtime.state(), kPlatformWord)) begin_shutdown(runtime);
  forget_host_clock(runtime);
  return apply_audio_suspend(runtime);
}

// Both callers here test the closing flag beforehand, which keeps the exit event from being sent
// twice. Dropping the pending requests leaves the game waiting for no answer from the host.
void begin_shutdown(EngineRuntime& runtime) {
  runtime.closing = true;
  drop_pending_host_requests(runtime);
  push_host_event(runtime.state().host_requests.events, HostEvent{"", 0, kHostEventExit, 0});
}

HostResult apply_audio_suspend(EngineRuntime& runtime) {
  // The one rule for when the session stands still. Callers change their own condition first and
  // then call this, so the audio and the step gate agree.
  bool due = runtime.paused != 0 || !runtime.renderer || pending_host_requests(runtime) > 0;
  if (!due) due = runtime.closing;
  return set_suspended(runtime, due);
}

std::uint64_t pending_host_requests(const EngineRuntime& runtime) { return runtime.state().host_requests.pending.size(); }

void drop_pending_host_requests(EngineRuntime& runtime) {
  // Requests are recorded both in the VM and in the runtime state, and both sides are cleared; the
  // VM side is skipped when there is no root program.
  if (runtime.vm_host().root) (void)vm::cancel_host_requests(*runtime.vm_host().root);
  runtime.state().host_requests.drop_vm_requests();
}

// --- Renderer attachment and output snapshots ---

HostResult attach_offscreen_renderer(EngineRuntime& runtime, std::uint64_t generation) {
  // Generations must strictly rise, so a late call for an earlier or the current surface leaves
  // the present renderer alone.
  if (generation <= runtime.surface_generation) return std::unexpected(std::string("invalid/stale surface"));
  const DisplayState& display = runtime.state().display;
  const std::int32_t logical_width = display.logical_width;
  const std::int32_t logical_height = display.logical_height;
  // The old renderer goes before the new one is made. If creation fails the session has none,
  // which counts as suspended, and the generation is not advanced, so the same number can be tried
  // again.
  runtime.renderer.reset();
  runtime.uploaded_textures.clear();
  forget_host_clock(runtime);
  // Clamped to 1 through 16384: a logical width of 0 gives 1, and 20000 gives 16384.
  const auto width = static_cast<std::uint32_t>(std::clamp(logical_width, 1, kMaxTargetSide));
  const auto height = static_cast<std::uint32_t>(std::clamp(logical_height, 1, kMaxTargetSide));
  RendererCreated created = create_renderer(runtime, width, height);
  if (!created) return std::unexpected(std::move(created).error());
  return install_offscreen_renderer(runtime, std::move(*created), width, height, generation);
}

HostResult install_offscreen_renderer(EngineRuntime& runtime, std::unique_ptr<OffscreenRenderer> renderer,
                                      std::uint32_t width, std::uint32_t height, std::uint64_t generation) {
  const DisplayState& display = runtime.state().display;
  renderer->resize_offscreen_target(static_cast<float>(std::max(1, display.logical_width)),
                                    static_cast<float>(std::max(1, display.logical_height)));
  constexpr std::uint32_t kI32Max = std::numeric_limits<std::int32_t>::max();
  runtime.renderer_width = static_cast<std::int32_t>(std::min(width, kI32Max));
  runtime.renderer_height = static_cast<std::int32_t>(std::min(height, kI32Max));
  runtime.state().display.render_target_width = width;
  runtime.state().display.render_target_height = height;
  // The suspend rule is spelled out here without its renderer condition: the new renderer is not
  // in place yet, so apply_audio_suspend would still find none and keep the session suspended.
  bool due = pending_host_requests(runtime) > 0;
  if (!due) due = runtime.paused != 0;
  if (!due) due = runtime.closing;
  if (auto suspended = set_suspended(runtime, due); !suspended) return suspended;  // the renderer is dropped
  // Renderer and generation are set last, once resuming the audio has succeeded, so a failed
  // attachment does not use up its generation.
  runtime.renderer = std::move(renderer);
  runtime.surface_generation = generation;
  return {};
}

std::pair<std::int32_t, std::int32_t> logical_frame_size(const EngineRuntime& runtime) {
  const DisplayState& display = runtime.state().display;
  return {std::clamp(display.logical_width, 1, kMaxTargetSide), std::clamp(display.logical_height, 1, kMaxTargetSide)};
}

// Both texts pass through the font service's character substitution, so the host receives the
// substituted characters; a line without a speaker gives an empty name.
CurrentLineText current_line_snapshot(EngineRuntime& runtime) {
  RuntimeState& state = runtime.state();
  FontService& fonts = *runtime.services().fonts;
  const CurrentLine& line = state.messages.current_line;
  return CurrentLineText{
      line.speaker ? fonts.apply_character_substitution(state, *line.speaker) : std::string(),
      fonts.apply_character_substitution(state, line.text),
  };
}

std::optional<FrameReadback> frame_readback(const EngineRuntime& runtime) {
  if (!runtime.renderer) return std::nullopt;
  const std::optional<RendererReadback> readback = runtime.renderer->readback();
  // Frame id 0 is treated as no frame to show yet, so the host gets none instead of an undrawn
  // picture.
  if (!readback || readback->frame_id == 0) return std::nullopt;
  return FrameReadback{readback->rgba, readback->rgba.size(), readback->width, readback->height, readback->frame_id};
}

}  // namespace quillmere::app
