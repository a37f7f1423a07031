/*
 * Formats gathered engine readings as one line of text. Plain readings go straight into a single
 * format string, while movies become a bracketed list and the program label is shortened and then
 * quoted. The quoting keeps a label from splitting the line, since line breaks and invisible
 * characters are escaped. Without a last pass, its fields read None or 0.
 */
#include "quillmere-app/host/src/diagnostics_line.hpp"

#include <iterator>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-app/system/src/capture_text.hpp"

namespace quillmere::app {
namespace {

// Characters written as \u{hex}: controls and the invisible format and separator characters.
bool unprintable(char32_t c) {
  // U+2028 to U+202E holds the line and paragraph separators and direction controls, which could
  // split or reorder the line in a viewer.
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || (c >= 0x200B && c <= 0x200F) ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF;
}

std::string movie_list(const std::vector<BitmapMovieReading>& movies) {
  std::string out = "[";
  for (std::size_t i = 0; i < movies.size(); ++i) {
    const BitmapMovieReading& m = movies[i];
    if (i > 0) out += ", ";
    // One of the two branches below closes this bracket: a frame count of 12 ends the entry with
    // "Some(12))", an absent one with "None)".
    fmt::format_to(std::back_inserter(out), "({}, {}, {}, ", m.id, m.playing, m.state);
    if (m.frames)
      fmt::format_to(std::back_inserter(out), "Some({}))", *m.frames);
    else
      out += "None)";
  }
  out += "]";
  return out;
}

}  // namespace

std::string quoted_label(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const platform::text::Utf8Char decoded = platform::text::next_utf8(text, i);
    const char32_t c = decoded.code_point;
    i += decoded.length;
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case 0: out += "\\0"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (unprintable(c))
          fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        else
          platform::text::append_utf8(out, c);
    }
  }
  out += "\"";
  return out;
}

std::string diagnostics_text(const EngineStateInput& input) {
  const RuntimeReadings& runtime = input.runtime;
  const VmReadings& vm = input.vm;
  const std::optional<PassSummary>& pass = runtime.last_pass;
  const std::string stop = pass ? fmt::format("Some({})", vm::step_outcome_name(pass->outcome)) : "None";
  // A loose program's label can carry a host path: shortened as the document's activeScript is.
  const std::string program =
      pass ? fmt::format("Some({})", quoted_label(normalize_capture_path(pass->program_label))) : "None";
  // Arguments match placeholders by position, so a new field must go into both lists at the same
  // place. Doubled braces print as single ones.
  return fmt::format(
      "stop={} pc={} steps={} time_ms={} screen={}x{} surfaces={} textures={} renderer={} pending={} program={} "
      "vm=VmResourceUsage {{ vm_count: {}, memory_bytes: {}, memory_capacity_bytes: {} }} image_bytes={} "
      "blob_bytes={} program_cache={} cached_instructions={} vm_programs={} vm_instructions={} movies={} "
      "engine_frames={}",
      stop, pass ? pass->program_counter : 0, pass ? pass->steps : 0, runtime.engine_time_ms, runtime.logical_width,
      runtime.logical_height, input.media.surfaces_count, runtime.loaded_textures, runtime.renderer_attached,
      runtime.pending_requests, program, vm.usage.vm_count, vm.usage.memory_bytes, vm.usage.memory_capacity_bytes,
      input.media.image_bytes, runtime.blob_bytes, runtime.program_cache_count, runtime.cached_instructions,
      vm.programs_count, vm.programs_instructions, movie_list(input.media.movies), runtime.frame_counter);
}

std::string diagnostics_text(EngineStateReader& reader) { return diagnostics_text(gather_engine_state(reader, true)); }

}  // namespace quillmere::app
