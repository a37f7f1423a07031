#include "quillmere-app/runtime/src/runtime_state_reader.hpp"

#include "quillmere-app/raster/src/session/raster_session.hpp"

#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-script/src/game_text.hpp"

namespace quillmere::app {
namespace {

constexpr std::size_t kArchivesExamined = 64;

// The encoding's name as hosts know it from the character-set converter.
std::string_view document_encoding_name(script::TextEncoding encoding) {
  switch (encoding) {
    case script::TextEncoding::ShiftJis: return "Shift_JIS";
    case script::TextEncoding::Gbk: return "GBK";
    case script::TextEncoding::EucKr: return "EUC-KR";
    case script::TextEncoding::Windows1251: return "windows-1251";
    case script::TextEncoding::Utf8: return "UTF-8";
  }
  return "Shift_JIS";
}

std::string program_name(const vm::VmThread& thread, std::size_t index) {
  if (index >= thread.programs.size() || !thread.programs[index] || !thread.programs[index]->script_name)
    return "<anonymous>";
  return *thread.programs[index]->script_name;
}

PassSummary summarize(const vm::SchedulerPassResult& pass) {
  PassSummary summary;
  summary.program_label = pass.program_label;
  if (pass.current_offset_valid) summary.instruction_offset = pass.current_offset;
  summary.steps = pass.steps;
  summary.program_counter = pass.instruction_index;
  summary.outcome = pass.outcome;
  return summary;
}

}  // namespace

RuntimeReadings RuntimeEngineStateReader::runtime() {
  const RuntimeState& state = runtime_.state();
  RuntimeReadings readings;
  readings.closing = runtime_.closing;
  readings.paused = runtime_.paused;
  readings.frame_counter = runtime_.frame_counter;
  readings.engine_time_ms = state.frame.engine_clock;
  readings.logical_width = state.display.logical_width;
  readings.logical_height = state.display.logical_height;
  if (const auto& pass = runtime_.vm_host().last_pass) readings.last_pass = summarize(*pass);
  readings.program_cache_count = state.program_cache.programs.size();
  for (const auto& [name, program] : state.program_cache.programs) readings.cached_instructions += program.instructions->size();
  readings.renderer_attached = runtime_.renderer != nullptr;
  readings.gpu_backend = runtime_.gpu_backend;
  readings.loaded_textures = runtime_.uploaded_textures.size();
  if (const auto& archives = state.game.archives) {
    for (const archive::ArchiveRecord& record : archives->archives()) {
      if (readings.archive_paths.size() >= kArchivesExamined) break;
      readings.archive_paths.push_back(record.path.string());
    }
  }
  if (const vm::VmThread* root = runtime_.vm_host().root.get()) readings.compatibility_profile = root->engine_variant;
  notice_.warn_once("the engine-state readers",
                    "pending host requests and dialogs, the pending error, binary blobs and missing resources read as "
                    "none");
  return readings;
}

MediaReadings RuntimeEngineStateReader::media() {
  const RuntimeState& state = runtime_.state();
  MediaReadings readings;
  readings.active_layers = state.graph.objects.nodes.size();
  for (const auto& [name, image] : state.graph.images.images) readings.image_bytes += image.pixels.size();
  readings.surfaces_count = state.messages.windows.size();
  readings.missing_glyph_count = missing_glyph_count();  // read, not taken: the next step reports them
  notice_.warn_once("the engine-state readers", "selection windows, sound registries and bitmap movies read as none");
  return readings;
}

VmReadings RuntimeEngineStateReader::vm(bool) {
  VmReadings readings;
  const vm::VmThread* root = runtime_.vm_host().root.get();
  if (!root) return readings;
  readings.halted = root->halted != 0;
  readings.system_wait_state = root->system_wait_state;
  readings.pending_host_request = root->host_wait;
  readings.current_program = program_name(*root, root->current_program);
  readings.current_instruction_index = root->instruction_index;
  readings.thread_id = 1;  // the root thread
  readings.sjis_tunnels = root->private_use_remap;
  readings.encoding = std::string(document_encoding_name(root->game_text_encoding.value_or(script::TextEncoding::ShiftJis)));
  readings.programs_count = root->programs.size();
  for (const vm::ProgramRef& program : root->programs)
    if (program) readings.programs_instructions += program->instructions->size();
  if (root->pending_result) readings.fatal_async_report = summarize(*root->pending_result);
  notice_.warn_once("the VM's state readers",
                    "call stack, recent operations, trace, unimplemented operations, async tasks, composite "
                    "archives, data summary and resource usage read as empty");
  return readings;
}

std::pair<std::int32_t, std::int32_t> RuntimeTextLayoutSource::logical_frame_size() {
  const DisplayState& display = runtime_.state().display;
  return {display.logical_width, display.logical_height};
}

void RuntimeTextLayoutSource::visit_text_records(const std::function<void(const LayoutTextRecord&, bool)>&) {
  notice_.warn_once("the message windows", "no text record reaches the text layout");
}

std::optional<LayoutWindow> RuntimeTextLayoutSource::window(std::int32_t) { return std::nullopt; }
LayoutBoxMetrics RuntimeTextLayoutSource::text_box_metrics(const LayoutTextRecord&) { return {}; }
float RuntimeTextLayoutSource::default_wrap_width() { return 0; }
LayoutFontMetrics RuntimeTextLayoutSource::font_metrics() { return {}; }
float RuntimeTextLayoutSource::advance(char32_t) { return 0; }
bool RuntimeTextLayoutSource::text_is_rtl(std::u32string_view) { return false; }
bool RuntimeTextLayoutSource::shape_text_clusters(std::u32string_view, std::uint64_t, bool, std::vector<ShapedCluster>& out) {
  out.clear();
  return false;
}
const std::map<char32_t, char32_t>& RuntimeTextLayoutSource::character_substitution() { return no_substitution_; }

}  // namespace quillmere::app
