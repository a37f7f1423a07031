/*
 * Copies live engine state into plain records for diagnostics and answers the questions of the
 * text layout code. `RuntimeEngineStateReader` fills three whole snapshots (runtime, media and
 * VM), capping several of the lists, while `RuntimeTextLayoutSource` hands out text records one by
 * one and looks up windows, fonts and shaping on request. Both go to the runtime's state at the
 * time of the call and keep no copy between calls. Where a part is absent, such as the root
 * thread, the audio output or the font, the matching values stay at their defaults.
 */
#include "quillmere-app/runtime/src/runtime_state_reader.hpp"

#include <algorithm>
#include <map>
#include <variant>
#include <vector>

#include "quillmere-app/effects/src/movies/bitmap_movies.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/text/src/bitmap_text.hpp"
#include "quillmere-app/text/src/text_style.hpp"

#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-render/src/shaping/text_shaping.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/diagnostics/state_readers.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::app {
namespace {

// These caps bound a reading's size however much the game loads. A list of exactly 64 archive
// paths or 32 composite names may therefore be cut short.
constexpr std::size_t kArchivesExamined = 64;
constexpr std::size_t kCompositeArchivesShown = 32;
constexpr std::size_t kTraceLinesShown = 32;

// The encoding's name as hosts know it from the character-set converter.
std::string_view document_encoding_name(script::TextEncoding encoding) {
  // There is no default case, so compilers can warn when a new encoding is not handled; the return
  // after the switch covers values outside the enumeration.
  switch (encoding) {
    case script::TextEncoding::ShiftJis: return "Shift_JIS";
    case script::TextEncoding::Gbk: return "GBK";
    case script::TextEncoding::EucKr: return "EUC-KR";
    case script::TextEncoding::Windows1251: return "windows-1251";
    case script::TextEncoding::Utf8: return "UTF-8";
  }
  return "Shift_JIS";
}

// The tests run in this order because each relies on the one before: index in range, slot not
// null, name present. With three programs, index 3 gives "<anonymous>".
std::string program_name(const vm::VmThread& thread, std::size_t index) {
  if (index >= thread.programs.size() || !thread.programs[index] || !thread.programs[index]->script_name)
    return "<anonymous>";
  return *thread.programs[index]->script_name;
}

// The bytes of every blob the VM's blob tables hold; 0 when their shared state's lock is poisoned (the
// panic that poisoned it has already been reported, and a diagnostics read must not raise another).
std::uint64_t blob_table_bytes(const vm::VmThread& root) {
  if (!root.system81) return 0;
  try {
    // The count is copied out while the temporary from `lock()` still exists; no reference into
    // the shared state leaves this function.
    return root.system81->lock()->blob_table_bytes;
  } catch (const vm::VmPanic&) {
    return 0;
  }
}

// Fills all fields from one summary, so they describe the same moment. `flag_count` and
// `nonzero_flag_count` count bits, whereas `read_flag_tables` counts whole tables.
VmDataSummary data_summary(const vm::VmThread& root) {
  const vm::VmMemorySummary memory = vm::summarize_vm_memory(root);
  VmDataSummary data;
  data.samples = memory.value_samples;
  data.stack_len = memory.stack_len;
  data.mem_values_count = memory.overlay_entries;
  data.numeric_var_count = memory.numeric_entries;
  data.string_var_count = memory.string_entries;
  data.read_flag_tables = memory.read_flag_table_count;
  data.flag_count = memory.read_flag_bits;
  data.nonzero_flag_count = memory.read_flag_set_bits;
  data.global_size_bytes = memory.global_config_size;
  data.mem_values_fnv1a = memory.values_fnv1a;
  data.heap_live_slots = memory.heap_live_slots;
  data.heap_allocations = memory.heap_allocations;
  return data;
}

PassSummary summarize(const vm::SchedulerPassResult& pass) {
  PassSummary summary;
  summary.program_label = pass.program_label;
  // Left empty when the pass has no valid offset, so that an offset of 0 stays distinguishable
  // from an unknown one.
  if (pass.current_offset_valid) summary.instruction_offset = pass.current_offset;
  summary.steps = pass.steps;
  summary.program_counter = pass.instruction_index;
  summary.outcome = pass.outcome;
  return summary;
}

}  // namespace

// Only looks: nothing is taken or cleared, so a pending fault or request is still there for the
// engine afterwards.
RuntimeReadings RuntimeEngineStateReader::runtime() {
  const RuntimeState& state = runtime_.state();
  RuntimeReadings readings;
  readings.closing = runtime_.closing;
  readings.paused = runtime_.paused;
  readings.frame_counter = runtime_.frame_counter;
  readings.engine_time_ms = state.frame.engine_clock;
  readings.logical_width = state.display.logical_width;
  readings.logical_height = state.display.logical_height;
  // Stays empty until the VM host has recorded a pass.
  if (const auto& pass = runtime_.vm_host().last_pass) readings.last_pass = summarize(*pass);
  readings.program_cache_count = state.program_cache.programs.size();
  for (const auto& [name, program] : state.program_cache.programs) readings.cached_instructions += program.instructions->size();
  readings.renderer_attached = runtime_.renderer != nullptr;
  readings.gpu_backend = runtime_.gpu_backend;
  readings.loaded_textures = runtime_.uploaded_textures.size();
  if (const auto& archives = state.game.archives) {
    for (const archive::ArchiveRecord& record : archives->archives()) {
      // Tested before the push, so the list stops at 64 entries and the remaining archives are not
      // visited.
      if (readings.archive_paths.size() >= kArchivesExamined) break;
      readings.archive_paths.push_back(record.path.string());
    }
  }
  readings.pending_requests = state.host_requests.pending.size();
  readings.pending_dialogs = state.host_requests.dialogs.size();
  const auto& missing = state.game.missing_resources.entries();
  // Copied entry by entry, so the reading does not depend on the live list after this call.
  readings.missing_resources.assign(missing.begin(), missing.end());
  // Without a root thread the profile and the blob size keep their defaults.
  if (const vm::VmThread* root = runtime_.vm_host().root.get()) {
    readings.compatibility_profile = root->engine_variant;
    readings.blob_bytes = blob_table_bytes(*root);
  }
  // A refused capability that fails the next step.
  readings.pending_error = state.host_channel.pending_fault;
  return readings;
}

MediaReadings RuntimeEngineStateReader::media() {
  const RuntimeState& state = runtime_.state();
  MediaReadings readings;
  // "Layers" here are the graph's object nodes, and the "surfaces" below are message windows.
  readings.active_layers = state.graph.objects.nodes.size();
  for (const auto& [name, image] : state.graph.images.images) readings.image_bytes += image.pixels.size();
  readings.surfaces_count = state.messages.windows.size();
  readings.missing_glyph_count = missing_glyph_count();  // read, not taken: the next step reports them
  for (const auto& [id, selection] : state.input.selections.windows) {
    // Picks the list to count at compile time: forms with `icons` count those, all others their
    // `item_texts`. A new form having neither member will not compile here.
    const std::size_t requested = std::visit(
        [](const auto& form) -> std::size_t {
          if constexpr (requires { form.icons; }) return form.icons.size();
          else return form.item_texts.size();
        },
        selection.request.form);
    // The larger of the two counts wins, so a selection with 4 requested items and no rectangles
    // yet still adds 4.
    readings.choice_count += std::max(requested, selection.item_rects.size());
  }
  // The sounds started on the mixer, by the state the mixer reports for each; none without an output.
  static_assert(kPlaybackStopped == static_cast<std::uint8_t>(audio::SoundPlaybackState::Stopped));
  if (const AudioOutput* output = runtime_.audio_output.get()) {
    // Turns a channel registry into raw state bytes, one per channel. `count_audio_voices`
    // receives bytes instead of the enumeration, hence the assertion above that ties
    // `kPlaybackStopped` to the mixer's own value.
    const auto states = [&](const std::map<std::int32_t, audio::SoundHandle>& registry) {
      std::vector<std::uint8_t> out;
      out.reserve(registry.size());
      for (const auto& [channel, handle] : registry)
        out.push_back(static_cast<std::uint8_t>(output->playback_state(handle)));
      return out;
    };
    const AudioVoiceCount voices =
        count_audio_voices(true, states(output->streamed_sounds), states(output->in_memory_sounds));
    readings.audio_voices_loaded = voices.loaded;
    readings.audio_voices_playing = voices.playing;
  }
  // The entries are built by position, so their order must follow the fields of the movie record.
  for (const MovieSnapshotEntry& movie : snapshot_bitmap_movies(state.sound))
    readings.movies.push_back({movie.key, movie.position_ms, movie.playing, movie.shown_frame});
  return readings;
}

// Gathers everything from the root thread. The trace is collected only when `with_trace` is set.
VmReadings RuntimeEngineStateReader::vm(bool with_trace) {
  VmReadings readings;
  const vm::VmThread* root = runtime_.vm_host().root.get();
  // No VM yet: the caller gets default readings, not an error.
  if (!root) return readings;
  readings.halted = root->halted != 0;
  readings.system_wait_state = root->system_wait_state;
  readings.pending_host_request = root->host_wait;
  readings.current_program = program_name(*root, root->current_program);
  readings.current_instruction_index = root->instruction_index;
  readings.sjis_tunnels = root->private_use_remap;
  // A thread that has no text encoding set is reported as Shift_JIS.
  readings.encoding = std::string(document_encoding_name(root->game_text_encoding.value_or(script::TextEncoding::ShiftJis)));
  readings.programs_count = root->programs.size();
  // Null slots are skipped here but still counted above: five slots with one empty give a count of
  // 5 and the instructions of four.
  for (const vm::ProgramRef& program : root->programs)
    if (program) readings.programs_instructions += program->instructions->size();
  if (root->pending_result) readings.fatal_async_report = summarize(*root->pending_result);
  readings.thread_id = static_cast<std::int32_t>(root->thread_id);
  // The owner is reported only while `exclusive` is nonzero; otherwise the field stays empty.
  if (root->exclusive != 0) readings.exclusive_thread = root->exclusive_owner;
  readings.active_programs_count = vm::loaded_program_count(*root);

  const vm::VmResourceUsage usage = vm::vm_resource_usage(*root);
  readings.usage = {usage.vm_count, usage.memory_bytes, usage.memory_capacity};
  readings.data = data_summary(*root);
  // The loop variable is a non-const reference so that the strings can be moved out of the
  // summaries instead of copied. The same holds for the instruction and task loops below.
  for (vm::CallFrameSummary& frame : vm::recent_call_frames(*root, vm::kReaderFrameCap)) {
    readings.call_stack.push_back(
        CallFrameRecord{std::move(frame.program),
                        frame.offset_valid ? std::optional<std::uint32_t>(frame.code_offset) : std::nullopt,
                        frame.return_index});
  }
  for (vm::InstructionSummary& op : vm::recent_instructions(*root, vm::kReaderInstructionCap))
    readings.recent_ops.push_back(
        RecentOpRecord{std::move(op.program), std::move(op.text), op.instruction_index, op.code_offset});
  readings.unimplemented_ops = vm::top_unsupported_instructions(*root, vm::kReaderUnsupportedCap);
  for (vm::TaskSummary& task : vm::task_summaries(*root, vm::kReaderTaskCap))
    readings.async_tasks.push_back(AsyncTaskRecord{std::move(task.name), std::move(task.program),
                                                   task.instruction_index, task.thread_id, task.ready != 0,
                                                   task.finished != 0, task.halted != 0});
  for (const auto& [name, components] : root->composite_archives) {
    // Compared before the push, so at most 32 names are kept, in the container's own order.
    if (readings.composite_archives.size() == kCompositeArchivesShown) break;
    readings.composite_archives.push_back(name);
  }
  if (with_trace) readings.recent_trace = vm::recent_event_lines(*root, kTraceLinesShown);
  return readings;
}

std::pair<std::int32_t, std::int32_t> RuntimeTextLayoutSource::logical_frame_size() {
  const DisplayState& display = runtime_.state().display;
  return {display.logical_width, display.logical_height};
}

// Builds a flat layout record for each stored text and asks the graph whether its layer is
// visible. The callback receives a reference to a loop-local object, so it must copy what it wants
// to keep, and it must not add or remove text records during the walk.
void RuntimeTextLayoutSource::visit_text_records(const std::function<void(const LayoutTextRecord&, bool)>& visit) {
  RuntimeState& state = runtime_.state();
  GraphService& graph = *runtime_.services().graph;
  for (const auto& [key, record] : state.messages.text_records) {
    LayoutTextRecord layout;
    layout.bitmap = key;
    layout.text = record.source_text;
    // Needed because `window` falls back to 0: without this flag, an unbound text would look like
    // one bound to handle 0.
    layout.bound_to_window = record.target.has_value();
    layout.window = record.target.value_or(0);
    // The fourth colour component serves as the opacity.
    layout.opacity = record.colour[3];
    layout.x = record.x;
    layout.y = record.y;
    layout.font_size = record.font_size;
    layout.depth = record.depth;
    // Only the value 1 counts; any other nonzero value gives false.
    layout.standalone = record.standalone == 1;
    layout.message_text = is_message_text_key(key);
    visit(layout, graph.text_layer_visible(state, text_layer_of(record)));
  }
}

// Gives no window when the graph has no geometry for the handle.
std::optional<LayoutWindow> RuntimeTextLayoutSource::window(std::int32_t handle) {
  const std::optional<TextWindowGeometry> geometry = runtime_.services().graph->text_window(runtime_.state(), handle);
  if (!geometry) return std::nullopt;
  LayoutWindow window;
  window.origin_x = geometry->origin_x;
  window.origin_y = geometry->origin_y;
  window.opacity = geometry->opacity;
  if (geometry->clip) window.clip = LayoutRect{geometry->clip->x, geometry->clip->y, geometry->clip->width, geometry->clip->height};
  // Elements 0 and 2 are used as left and right edges, not as a position and a width: a region of
  // {20, 10, 620, 110} gives 20 and 620.
  window.text_left = geometry->valid_region[0];
  window.text_right = geometry->valid_region[2];
  window.width = geometry->width;
  return window;  // the window text settings hold no margins
}

// Uses only the `bitmap` key of the layout record and finds the stored record again, since
// measuring needs the full one. A record that has gone since the visit gives default metrics.
LayoutBoxMetrics RuntimeTextLayoutSource::text_box_metrics(const LayoutTextRecord& record) {
  RuntimeState& state = runtime_.state();
  const auto it = state.messages.text_records.find(record.bitmap);
  if (it == state.messages.text_records.end()) return {};
  // The `app::` prefix is required: inside this class the plain name finds the member function and
  // hides the free one.
  const TextBoxMetrics metrics = app::text_box_metrics(state, *runtime_.services().graph, it->second);
  return LayoutBoxMetrics{metrics.ruby_room, metrics.line_height};
}

float RuntimeTextLayoutSource::default_wrap_width() { return runtime_.state().messages.default_style.width; }

// The values are unscaled; no font size is applied here. Without a session font the metrics are
// defaults.
LayoutFontMetrics RuntimeTextLayoutSource::font_metrics() {
  const GlyphFontRef& font = runtime_.cpu_font_session.font;
  if (!font) return {};
  return {font->ascent_unscaled(), font->descent_unscaled(), font->line_gap_unscaled()};
}

// Also unscaled. Without a font each character has an advance of 0, so text measures as having no
// width.
float RuntimeTextLayoutSource::advance(char32_t character) {
  const GlyphFontRef& font = runtime_.cpu_font_session.font;
  return font ? font->h_advance_unscaled(font->glyph_id(character)) : 0.0f;
}

bool RuntimeTextLayoutSource::text_is_rtl(std::u32string_view text) { return render::text_is_rtl(text); }
// Replaces the contents of `out`, so a caller can reuse one vector for many lines. The result is
// the direction the shaper reports, which is not simply the `rtl` argument passed back.
bool RuntimeTextLayoutSource::shape_text_clusters(std::u32string_view line, std::uint64_t first_index, bool rtl,
                                                  std::vector<ShapedCluster>& out) {
  const render::ShapedLine shaped = render::shape_text_clusters(line, first_index, rtl);
  out.clear();
  for (const render::ShapedChar& c : shaped.chars)
    out.push_back(ShapedCluster{c.position, static_cast<char32_t>(c.code_point), c.combining});
  return shaped.rtl;
}
// Returns a reference into the live translation state, so a caller sees later changes and must
// copy the table to keep a fixed one.
const CharSubstitution& RuntimeTextLayoutSource::character_substitution() {
  return runtime_.state().translation.character_substitution;
}

}  // namespace quillmere::app
