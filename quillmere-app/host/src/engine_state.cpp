/*
 * Turns one gathered snapshot of the engine into the bounded JSON document. engine_state_json
 * gathers the input, and engine_state_document then asks each section builder for its part and
 * trims the result at the end. The builders read nothing but the input they are given, so they
 * agree with each other and could run in any order. status_word and wait_state condense the last
 * pass and the VM's wait fields into the phase and wait reason of the execution section. The
 * helpers before them limit list lengths and clean names before anything enters the JSON.
 */
#include "quillmere-app/host/src/engine_state.hpp"

#include <algorithm>
#include <array>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"

namespace quillmere::app {
namespace {

// Every list is bounded before it is built; readers may hand over more.
constexpr std::size_t kCallStackFrames = 32;
constexpr std::size_t kRecentOps = 64;
// This limits the paths looked at, not the names written: a path without a usable file name still
// uses up one of the 64.
constexpr std::size_t kArchivesExamined = 64;
constexpr std::size_t kMissingResources = 32;
constexpr std::size_t kUnimplementedOps = 32;
constexpr std::size_t kAsyncTasks = 32;
constexpr std::size_t kCompositeArchives = 32;
constexpr std::size_t kMovieObjects = 16;
constexpr std::size_t kTraceLines = 32;

// Views the head of a list without copying, so the list must outlive the span. The min is needed
// because asking a span for more elements than it has is undefined: 3 entries with n = 32 give 3.
template <typename T>
std::span<const T> first_n(const std::vector<T>& list, std::size_t n) {
  return std::span<const T>(list).first(std::min(n, list.size()));
}

// Views the tail in its original order. For lists kept oldest first this drops the oldest entries:
// 40 entries with n = 32 lose the first 8.
template <typename T>
std::span<const T> last_n(const std::vector<T>& list, std::size_t n) {
  return std::span<const T>(list).last(std::min(n, list.size()));
}

// The position is the profile code, so reordering or inserting a name changes what existing codes
// report.
constexpr std::array<std::string_view, 9> kProfileNames = {"Brenwick", "Solvanne",  "Modern", "Legacy", "Legacy151",
                                                            "Early",    "Pre140",    "Pre122", "Mvk100"};

std::string cut_name(std::string_view name) {
  return std::string(name.substr(0, platform::text::utf8_prefix_length(name, kCaptureNameBytes)));
}

// A program, script or task name as the capture shows it.
std::string capture_path(std::string_view name) { return cut_name(normalize_capture_path(name)); }

// Tests the outcome by its numeric code, so the range 5 to 9 must stay in step with the numbering
// of vm::StepOutcome. Both status_word and wait_state depend on it.
bool waits(vm::StepOutcome outcome) {
  const auto code = static_cast<std::uint8_t>(outcome);
  return code >= 5 && code <= 9;
}

// An absent value becomes an explicit null, so the key stays in the object and differs from a real
// 0.
CaptureJson optional_json(const std::optional<std::uint32_t>& value) {
  return value ? CaptureJson(*value) : CaptureJson(nullptr);
}

// The file name of an archive path, when it has one that is valid UTF-8.
std::optional<std::string> archive_file_name(std::string_view path) {
  // Either separator counts, whichever comes last: "data/arc\voice.bin" gives "voice.bin". A path
  // without a separator is taken whole, and one ending in a separator leaves an empty name, which
  // the next check refuses.
  const std::size_t slash = path.find_last_of("/\\");
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !platform::text::is_valid_utf8(name)) return std::nullopt;
  return std::string(name);
}

// Selects by count but emits by name. The entries hold views into the tally's keys, so the tally
// must stay unchanged until the names have been copied into the second map.
CaptureJson unimplemented_ops(const std::map<std::string, std::uint64_t>& tally) {
  std::vector<std::pair<std::string_view, std::uint64_t>> entries(tally.begin(), tally.end());
  // Largest count first, ties by name; the map already orders names, so a stable sort keeps that.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cutting after the sort drops the rarest operations; among equal counts, the later names go
  // first.
  if (entries.size() > kUnimplementedOps) entries.resize(kUnimplementedOps);
  std::map<std::string, std::uint64_t> kept;
  // emplace does not overwrite, so if two long names become equal once cut, the one with the
  // larger count stays, because entries come in descending order.
  for (const auto& [name, count] : entries) kept.emplace(cut_name(name), count);
  CaptureJson object = CaptureJson::object();
  for (const auto& [name, count] : kept) object[name] = count;
  return object;
}

CaptureJson pass_report(const PassSummary& pass) {
  return CaptureJson{{"program", capture_path(pass.program_label)},
                     {"pc", pass.program_counter},
                     {"offset", optional_json(pass.instruction_offset)},
                     {"stopReason", vm::step_outcome_name(pass.outcome)},
                     {"steps", pass.steps},
                     {"stubCount", pass.stub_count}};
}

}  // namespace

// The bound check comes before the indexing, so code 8 gives the last name and 9 or more gives
// "unknown".
std::string_view compatibility_profile_name(std::uint8_t profile) {
  return profile < kProfileNames.size() ? kProfileNames[profile] : "unknown";
}

// The order of the tests is the priority. A paused game whose last pass waits for input reports
// "paused", while wait_state still answers "input" for the same reading. A pending error outranks
// both.
std::string_view status_word(const EngineStateInput& input) {
  const RuntimeReadings& runtime = input.runtime;
  const std::optional<PassSummary>& pass = runtime.last_pass;
  if (runtime.closing || input.vm.halted) return "halted";
  if (pass && vm::is_fatal_outcome(pass->outcome)) return "faulted";
  if (runtime.pending_error) return "faulted";
  if (runtime.paused != 0) return "paused";
  if (pass && waits(pass->outcome)) return "waiting";
  // Only -2 means that the VM has no host request; 0, -1 and any other value count as waiting,
  // even when the runtime's own counter is zero.
  if (runtime.pending_requests != 0 || input.vm.pending_host_request != -2) return "waiting";
  if (pass || runtime.frame_counter != 0) return "running";
  return "booting";
}

// The last pass takes precedence over the VM's system wait state, which is consulted only when
// there is no pass or the pass did not wait. A system state of 3 then yields "sys_wait:3".
std::optional<std::string> wait_state(const EngineStateInput& input) {
  if (const std::optional<PassSummary>& pass = input.runtime.last_pass; pass && waits(pass->outcome)) {
    switch (pass->outcome) {
      case vm::StepOutcome::WaitingForInput: return "input";
      case vm::StepOutcome::WaitingForInputOrTime: return "input_or_time";
      case vm::StepOutcome::WaitingForTime: return "time";
      case vm::StepOutcome::WaitingForProcedure: return "procedure";
      // Only outcomes accepted by waits() reach this switch, so the default covers the waiting
      // codes not named above and never a completed or fatal pass.
      default: return "host_request";
    }
  }
  if (input.vm.system_wait_state != 0) return fmt::format("sys_wait:{}", input.vm.system_wait_state);
  return std::nullopt;
}

// This status knows only "paused" and "ok": a faulted or halted game that is not paused still
// shows "ok" here, and its real condition is in the execution section's phase.
CaptureJson capture_section(const EngineStateInput& input) {
  return CaptureJson{{"status", input.runtime.paused != 0 ? "paused" : "ok"},
                     {"timestampMs", input.timestamp_ms},
                     {"safepoint", "tick_boundary"},
                     {"truncated", false}};
}

CaptureJson execution_section(const EngineStateInput& input) {
  const std::optional<PassSummary>& pass = input.runtime.last_pass;
  const std::optional<std::string> waiting = wait_state(input);
  CaptureJson call_stack = CaptureJson::array();
  for (const CallFrameRecord& frame : last_n(input.vm.call_stack, kCallStackFrames))
    call_stack.push_back(CaptureJson{{"script", capture_path(frame.program)},
                                     {"label", nullptr},
                                     {"pc", frame.instruction_index},
                                     {"line", frame.offset.value_or(0)}});
  CaptureJson recent_ops = CaptureJson::array();
  for (const RecentOpRecord& op : last_n(input.vm.recent_ops, kRecentOps))
    recent_ops.push_back(CaptureJson{
        {"script", capture_path(op.program)}, {"pc", op.instruction_index}, {"line", op.offset}, {"op", op.op}});
  // The script and program counter come from the last pass when there is one, otherwise from the
  // VM's current position. The step count and line number have no such fallback and become 0, so a
  // line of 0 can also mean that the offset is unknown.
  return CaptureJson{
      {"phase", status_word(input)},
      {"frameCount", input.runtime.frame_counter},
      {"stepCount", pass ? pass->steps : 0},
      {"activeScript", capture_path(pass ? std::string_view(pass->program_label) : input.vm.current_program)},
      {"activeLabel", nullptr},
      {"programCounter", pass ? pass->program_counter : input.vm.current_instruction_index},
      {"lineNumber", pass ? pass->instruction_offset.value_or(0) : 0},
      {"waitState", waiting ? CaptureJson(*waiting) : CaptureJson(nullptr)},
      {"callStack", std::move(call_stack)},
      {"recentOps", std::move(recent_ops)},
  };
}

// The digest is written as text with 16 hex digits because a JSON reader that holds numbers as
// doubles would lose low bits of a 64-bit value. With no numeric values hashed, the summary's
// default appears as "0xCBF29CE484222325".
CaptureJson data_section(const VmDataSummary& data) {
  CaptureJson samples = CaptureJson::object();
  for (const auto& [name, value] : data.samples) samples[name] = value;
  return CaptureJson{
      {"redactionPolicy", "safe_primitives_only"},
      {"flagCount", data.flag_count},
      {"nonZeroFlagCount", data.nonzero_flag_count},
      {"numericVarCount", data.numeric_var_count},
      {"stringVarCount", data.string_var_count},
      {"bankDigests",
       CaptureJson{{"memValuesFnv1a", fmt::format("0x{:016X}", data.mem_values_fnv1a)},
                   {"globalSizeBytes", data.global_size_bytes}}},
      {"sampleSwitches", CaptureJson::object()},
      {"sampleNumbers", std::move(samples)},
  };
}

CaptureJson media_section(const EngineStateInput& input) {
  const RuntimeReadings& runtime = input.runtime;
  const MediaReadings& media = input.media;
  // Looks at every movie reading, so a playing movie beyond the 16 listed in the engine-specific
  // section still sets this flag.
  const bool movie_playing =
      std::any_of(media.movies.begin(), media.movies.end(), [](const BitmapMovieReading& m) { return m.playing; });
  // The backend code counts only once a renderer is attached. Then 2 gives "gles3" and every other
  // code, 0 included, gives "vulkan".
  const char* renderer = !runtime.renderer_attached ? "unknown" : runtime.gpu_backend == 2 ? "gles3" : "vulkan";
  return CaptureJson{
      {"logicalWidth", std::max(runtime.logical_width, 0)},
      {"logicalHeight", std::max(runtime.logical_height, 0)},
      {"renderer", renderer},
      {"activeLayers", media.active_layers},
      {"loadedTextures", runtime.loaded_textures},
      {"audioVoicesLoaded", media.audio_voices_loaded},
      {"audioVoicesPlaying", media.audio_voices_playing},
      {"moviePlaying", movie_playing},
      {"choiceCount", media.choice_count},
  };
}

CaptureJson io_section(const EngineStateInput& input) {
  CaptureJson archives = CaptureJson::array();
  // Paths without a usable name are skipped without a placeholder, so the output can be shorter
  // than the list examined and its positions need not match the archive order numbers.
  for (const std::string& path : first_n(input.runtime.archive_paths, kArchivesExamined))
    if (std::optional<std::string> name = archive_file_name(path)) archives.push_back(std::move(*name));
  CaptureJson missing = CaptureJson::array();
  for (const std::string& name : last_n(input.runtime.missing_resources, kMissingResources)) missing.push_back(cut_name(name));
  return CaptureJson{
      {"mountedArchives", std::move(archives)},
      {"encoding", input.vm.encoding.value_or("Shift_JIS")},
      {"compatibilityProfile", compatibility_profile_name(input.runtime.compatibility_profile)},
      {"missingResources", std::move(missing)},
  };
}

// The error text is passed through the sanitiser whether or not the capture is redacted. The same
// pending error makes status_word answer "faulted" unless the game is halted.
CaptureJson fault_context_section(const EngineStateInput& input) {
  const std::optional<std::string>& error = input.runtime.pending_error;
  return CaptureJson{
      {"lastErrorCode", nullptr},
      {"lastErrorMessage", error ? CaptureJson(redact_capture_text(*error, kCaptureMessageBytes)) : CaptureJson(nullptr)},
      {"unimplementedOps", unimplemented_ops(input.vm.unimplemented_ops)},
      {"recentLogs", CaptureJson::array()},
  };
}

CaptureJson engine_specific_section(const EngineStateInput& input) {
  const RuntimeReadings& runtime = input.runtime;
  const MediaReadings& media = input.media;
  const VmReadings& vm = input.vm;
  CaptureJson tasks = CaptureJson::array();
  for (const AsyncTaskRecord& task : first_n(vm.async_tasks, kAsyncTasks))
    tasks.push_back(CaptureJson{{"key", capture_path(task.key)},
                                {"threadId", task.thread_id},
                                {"program", capture_path(task.program)},
                                {"pc", task.instruction_index},
                                {"runnable", task.runnable},
                                {"completed", task.completed},
                                {"halted", task.halted}});
  CaptureJson composites = CaptureJson::array();
  for (const std::string& name : first_n(vm.composite_archives, kCompositeArchives)) composites.push_back(cut_name(name));
  CaptureJson movies = CaptureJson::array();
  // The readings are in ascending id order, so the head keeps the lowest ids. An unknown frame
  // count is written as null, not 0.
  for (const BitmapMovieReading& movie : first_n(media.movies, kMovieObjects)) {
    movies.push_back(CaptureJson{{"id", movie.id},
                                 {"playing", movie.playing},
                                 {"state", movie.state},
                                 {"frames", movie.frames ? CaptureJson(*movie.frames) : CaptureJson(nullptr)}});
  }
  CaptureJson trace = CaptureJson::array();
  // gather_engine_state already leaves the trace unread when redacting; testing again here keeps
  // it out for an input built by other means. The key remains, with an empty array.
  if (!input.redacted)
    for (const std::string& line : last_n(vm.recent_trace, kTraceLines)) trace.push_back(redact_capture_text(line, kCaptureLineBytes));
  const VmDataSummary& data = vm.data;
  return CaptureJson{
      {"engineTimeMs", runtime.engine_time_ms},
      {"surfacesCount", media.surfaces_count},
      {"imageBytes", media.image_bytes},
      {"blobBytes", runtime.blob_bytes},
      {"programCacheCount", runtime.program_cache_count},
      {"vmProgramsCount", vm.programs_count},
      {"activeProgramsCount", vm.active_programs_count},
      {"stackLen", data.stack_len},
      {"memValuesCount", data.mem_values_count},
      {"readFlagsScripts", data.read_flag_tables},
      {"heapAllocations", data.heap_allocations},
      {"targetHeapLiveSlots", data.heap_live_slots},
      {"vmResourceUsage",
       CaptureJson{{"vmCount", vm.usage.vm_count},
                   {"memoryBytes", vm.usage.memory_bytes},
                   {"memoryCapacityBytes", vm.usage.memory_capacity_bytes}}},
      {"asyncTasks", std::move(tasks)},
      {"pendingRequests", runtime.pending_requests},
      {"pendingDialogs", runtime.pending_dialogs},
      {"sjisTunnels", vm.sjis_tunnels},
      {"compositeArchives", std::move(composites)},
      {"movies", std::move(movies)},
      {"missingGlyphCount", media.missing_glyph_count},
      {"systemWaitState", vm.system_wait_state},
      {"exclusiveThreadId", vm.exclusive_thread ? CaptureJson(*vm.exclusive_thread) : CaptureJson(nullptr)},
      {"hasPendingHostRequest", vm.pending_host_request != -2},
      {"threadId", vm.thread_id},
      {"stopReason",
       runtime.last_pass ? CaptureJson(vm::step_outcome_name(runtime.last_pass->outcome)) : CaptureJson(nullptr)},
      {"fatalAsyncReport", vm.fatal_async_report ? pass_report(*vm.fatal_async_report) : CaptureJson(nullptr)},
      {"recentTrace", std::move(trace)},
      {"redacted", input.redacted},
  };
}

// Every section receives the same input, so the phase, the fault message and the stop reason
// describe one moment. The profile name is used here and again in the io section, both from the
// same code.
CaptureJson engine_state_document(const EngineStateInput& input) {
  const std::string_view profile = compatibility_profile_name(input.runtime.compatibility_profile);
  CaptureJson document = CaptureJson::object();
  document["schema"] = "hexaplume.engine_state.v1";
  document["engineId"] = "quillmere";
  document["engineVariant"] = profile;
  document["engineVersion"] = "0.1.0";
  document["abiVersion"] = 1;
  document["capture"] = capture_section(input);
  document["execution"] = execution_section(input);
  document["data"] = data_section(input.vm.data);
  document["media"] = media_section(input);
  document["io"] = io_section(input);
  document["faultContext"] = fault_context_section(input);
  document["engineSpecific"] = engine_specific_section(input);
  // Trimming has to come last because it bounds the whole document; a field added after it would
  // not be counted.
  truncate_capture_json(document);
  return document;
}

// The flag acts twice: it decides whether the reader fetches the trace at all, and it is recorded
// in the document.
CaptureJson engine_state_json(EngineStateReader& reader, bool redacted) {
  return engine_state_document(gather_engine_state(reader, redacted));
}

}  // namespace quillmere::app
