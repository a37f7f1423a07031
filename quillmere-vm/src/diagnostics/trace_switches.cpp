/*
 * Reads the tracing switches from environment variables and answers questions about them.
 * read_trace_switches builds a TraceSwitches from whatever lookup it is given; trace_switches does
 * so once for the process environment and keeps the result. The short query functions at the end
 * answer from that kept copy, so a variable changed after the first query does not affect them.
 */
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"

#include <charconv>
#include <cstdlib>

#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_string.hpp"

namespace quillmere::vm {

namespace {

// One piece of the list: hexadecimal after "0x" or "0X", else decimal; either form may put one "+"
// before its digits ("0x+5" is 5, "+0x5" is no number).
std::optional<std::uint32_t> parse_watch_value(std::string_view s) {
  // The switch numbers' own reading, limited to a 32-bit address.
  const std::optional<std::uint64_t> v = parse_env_number(s);
  // Values too large for 32 bits are dropped, not truncated: 0x100000000 does not become 0.
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<std::uint32_t>(*v);
}

}  // namespace

std::optional<std::string> process_environment(const char* name) {
  const char* value = std::getenv(name);
  // Unset gives nullopt, while a variable set to nothing gives an empty string, so switches that
  // go by presence can tell them apart.
  if (!value) return std::nullopt;
  return std::string(value);
}

std::optional<std::uint64_t> parse_switch_number(std::optional<std::string_view> value) {
  if (!value || !is_valid_utf8(*value)) return std::nullopt;
  std::string_view s = *value;
  // from_chars does not accept a leading plus, so one is removed here. "+7" reads as 7, while
  // "++7", "-1" and " 7" fail the digit check below.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  // With only digits left, this catches overflow, such as 18446744073709551616, one above the
  // largest 64-bit value.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::uint32_t> parse_watch_addresses(std::string_view text) {
  std::vector<std::uint32_t> out;
  while (true) {
    const std::size_t comma = text.find(',');
    // Without a comma, substr takes the whole rest. Pieces that are no number are skipped, so the
    // result can be shorter than the list.
    if (const auto v = parse_watch_value(trim_white_space(text.substr(0, comma)))) {
      // The top 6 bits select a window and the low 26 are the position in it. 0x04000010 has tag 1
      // and becomes kWindow1Base + 0x10; 0x04100000 lies past that window's limit and ends as
      // kInvalidOffset; 0x1234 has tag 0 and stays as it is.
      const std::uint32_t tag = *v >> 26;
      const std::uint32_t low = *v & 0x3FFFFFF;
      if (tag == 1 && low <= 0xFFFFF) out.push_back(kWindow1Base + low);
      else if (tag == 2 && low <= 0xFFFFF) out.push_back(kWindow2Base + low);
      else out.push_back(*v < 0x800000 ? *v : kInvalidOffset);
    }
    // Tested after the piece is handled, so the text behind the last comma is read too.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

TraceSwitches read_trace_switches(const EnvLookup& env) {
  TraceSwitches s;
  if (auto v = env("QUILLMERE_TRACE_PROGRAM"); v && !v->empty() && is_valid_utf8(*v)) s.trace_program = std::move(*v);
  // Presence alone counts for the has_value switches: even TRACE_CALL_FRAMES=0 turns the trace on.
  s.call_frames = env("TRACE_CALL_FRAMES").has_value();
  // A malformed number leaves this empty, which call_frame_trace_enabled takes as no limit to one
  // VM.
  if (auto v = env("TRACE_CALL_FRAMES_VM")) s.call_frames_vm = parse_switch_number(*v);
  s.sound_calls = env("TRACE_SOUND_CALLS").has_value();
  s.vm_branches = env("TRACE_VM_BRANCHES").has_value();
  s.native_return_audit = env("QUILLMERE_NATIVE_RETURN_AUDIT").has_value();
  s.debug = env("DEBUG").has_value();
  s.msgwnd_loop = env("TRACE_MSGWND_LOOP").has_value();
  s.async_programs = env("TRACE_ASYNC_PROGRAMS").has_value();
  s.async_records = env("TRACE_ASYNC_RECORDS").has_value();
  s.scrmain_dispatch = env("TRACE_SCRMAIN_DISPATCH").has_value();
  s.mediation_args = env("TRACE_MEDIATION_ARGS").has_value();
  if (auto v = env("TRACE_WATCH_ADDR"); v && is_valid_utf8(*v)) s.watched_offsets = parse_watch_addresses(*v);
  return s;
}

const TraceSwitches& trace_switches() {
  // A function-local static is initialised exactly once even under concurrent first calls.
  static const TraceSwitches switches = read_trace_switches(process_environment);
  return switches;
}

std::optional<std::string_view> trace_program_filter() {
  const auto& filter = trace_switches().trace_program;
  if (!filter) return std::nullopt;
  // The view points into the static switches, so it stays valid after the call, as does the span
  // from watched_memory_offsets.
  return std::string_view(*filter);
}

bool call_frame_trace_enabled(const TraceSwitches& switches, std::uint64_t vm_id) {
  // The VM id only narrows the trace; TRACE_CALL_FRAMES_VM without TRACE_CALL_FRAMES enables
  // nothing.
  return switches.call_frames && (!switches.call_frames_vm || *switches.call_frames_vm == vm_id);
}
bool call_frame_trace_enabled(std::uint64_t vm_id) { return call_frame_trace_enabled(trace_switches(), vm_id); }
bool sound_call_trace_enabled() { return trace_switches().sound_calls; }
bool branch_trace_enabled() { return trace_switches().vm_branches; }
bool native_return_audit_enabled() { return trace_switches().native_return_audit; }
bool debug_switch_enabled() { return trace_switches().debug; }
bool msgwnd_loop_trace_enabled() { return trace_switches().msgwnd_loop; }
bool async_program_trace_enabled() { return trace_switches().async_programs; }
bool async_record_trace_enabled() { return trace_switches().async_records; }
bool scrmain_dispatch_trace_enabled() { return trace_switches().scrmain_dispatch; }
bool mediation_args_trace_enabled() { return trace_switches().mediation_args; }
std::span<const std::uint32_t> watched_memory_offsets() { return trace_switches().watched_offsets; }

}  // namespace quillmere::vm
