/*
 * Watches native calls for leftover arguments and missing return values, and writes the trace
 * lines of the argument conversions. Both audits count each finding on the thread under a text key
 * and log a warning only the first time that key appears. Under strict they also end the call with
 * an unknown-dispatch error. Whether a missing result is acceptable depends on the call's output
 * count and on whether its result is deferred. The trace functions take the thread as const and
 * only read from it.
 */
#include "quillmere-vm/src/native/native_audit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/native_abi.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/native/native_return.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"

namespace quillmere::vm {

std::string program_name(const VmThread& thread, std::size_t index) {
  // An index past the end, an empty program entry and a program without a script name all lead to
  // the same placeholder, so log lines can be built for any index.
  if (index < thread.programs.size() && thread.programs[index] && thread.programs[index]->script_name)
    return *thread.programs[index]->script_name;
  return "<anonymous>";
}

namespace {

// Adds one finding; true when the key is new.
bool count_finding(VmThread& thread, const std::string& key) {
  // An existing key keeps its count, and a new one starts at 0 and becomes 1 on the next line. The
  // warnings use the result to appear once per key and thread.
  auto [it, inserted] = thread.audit_counters.try_emplace(key, 0);
  ++it->second;
  return inserted;
}

// Consulted only for a call that has no descriptor under the thread's engine variant.
bool in_builtin_deferred_list(std::uint8_t group, std::uint16_t number) {
  switch (group) {
    case 0x80: return number == 0x54 || number == 0x5A || number == 0x5C || number == 0xB4 || number == 0xC0 ||
                      number == 0xC4 || number == 0xCF;
    case 0x81: return number == 0x30 || number == 0xF2;
    case 0x90: return number == 0x10 || number == 0xF4;
    case 0x91: return number == 0x90 || number == 0x92;
    case 0x92: return number == 0x14 || number == 0xF1;
    case 0xA0: return number == 0x20 || number == 0x21 || number == 0x23 || number == 0x27 || number == 0x28;
    case 0xB0: return number == 0x08;
    default: return false;
  }
}

}  // namespace

std::string_view native_domain_label(std::uint8_t group) {
  if (group == 0x80 || group == 0x81) return "sys";
  if (group >= 0x90 && group <= 0x92) return "graph";
  if (group == 0xA0) return "sound";
  // Every group not named above ends here, 0xB0 and 0xC0 among them.
  return "user";
}

std::string audit_key(std::string_view kind, std::string_view label, std::uint8_t group, std::uint16_t number) {
  // For example "native-args:sys:0x80:0x5A". The kind comes first, so leftover arguments and a
  // missing return of the same call are counted apart.
  return fmt::format("{}:{}:0x{:02X}:0x{:02X}", kind, label, group, number);
}

std::expected<void, VmError> audit_unconsumed_args(VmThread& thread, std::string_view label, std::uint8_t group,
                                                   std::uint16_t number, std::size_t args_left,
                                                   std::size_t program_index, bool strict) {
  if (args_left == 0) return {};
  if (count_finding(thread, audit_key("native-args", label, group, number)))
    QM_WARN("quillmere_vm",
            "native ABI arguments left unconsumed program={} pc={} group=0x{:02X} number=0x{:02X} label={} call={} left={}",
            program_name(thread, program_index), thread.instruction_index, group, number, label,
            script::catalogue_call_name(group, number), args_left);
  // Outside the first-time test on purpose of the result: a repeated finding logs nothing more but
  // still fails under strict.
  if (strict) return std::unexpected(VmError::unknown_dispatch(group, number));
  return {};
}

std::expected<void, VmError> audit_omitted_return(VmThread& thread, std::string_view label, std::uint8_t group,
                                                  std::uint16_t number, const VmValue& result,
                                                  std::size_t program_index, bool strict, bool enabled) {
  if (!enabled || !result.is_none()) return {};
  // A call with no immediate output may rightly return None, so there is nothing to report.
  if (immediate_output_count(thread.engine_variant, group, number) == 0) return {};
  // A deferred result is not expected at this point, so None is accepted here too.
  if (native_result_is_deferred(thread.engine_variant, group, number)) return {};
  if (count_finding(thread, audit_key("native-return", label, group, number)))
    QM_WARN("quillmere_vm", "native ABI return value omitted program={} pc={} group=0x{:02X} number=0x{:02X} label={} call={}",
            program_name(thread, program_index), thread.instruction_index, group, number, label,
            script::catalogue_call_name(group, number));
  if (strict) return std::unexpected(VmError::unknown_dispatch(group, number));
  return {};
}

std::expected<void, VmError> audit_omitted_return(VmThread& thread, std::string_view label, std::uint8_t group,
                                                  std::uint16_t number, const VmValue& result,
                                                  std::size_t program_index, bool strict) {
  // Reads the global switch and hands it to the overload above, which takes the setting as a
  // parameter.
  return audit_omitted_return(thread, label, group, number, result, program_index, strict, native_return_audit_enabled());
}

bool native_result_is_deferred(std::uint8_t engine_variant, std::uint8_t group, std::uint16_t number) {
  // A descriptor settles the question even when it says the result is not deferred; the built-in
  // list cannot override it.
  if (auto abi = script::native_abi_for_variant(engine_variant, group, number)) return abi->deferred;
  return in_builtin_deferred_list(group, number);
}

std::string format_memory_arg_trace(const VmThread& thread, std::uint32_t address) {
  const std::uint32_t offset = translate_vm_address(thread, address);
  // An address outside memory gives an empty dump, so a plain number can be passed in without a
  // check.
  if (offset == kInvalidOffset || offset >= thread.memory.size()) return {};
  // At most six rows of 16 bytes, and fewer when the memory ends sooner.
  const std::size_t length = std::min<std::size_t>(96, thread.memory.size() - offset);
  const std::uint8_t* bytes = thread.memory.data() + offset;
  std::string out;
  for (std::size_t line = 0; line < length; line += 16) {
    const std::size_t n = std::min<std::size_t>(16, length - line);
    std::string hex;
    std::string chars;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) hex += ' ';
      hex += fmt::format("{:02X}", bytes[line + i]);
      const std::uint8_t b = bytes[line + i];
      // Bytes outside printable ASCII show as a dot, which keeps one character for each byte.
      chars += (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    }
    if (!out.empty()) out += " | ";
    // A full row takes 16 * 2 digits and 15 spaces, 47 characters. A shorter last row is padded to
    // that width so that the character column lines up.
    out += fmt::format("+{:02X}: {:<47} {}", line, hex, chars);
  }
  return out;
}

void trace_sound_arg(const VmThread& thread, std::uint8_t group, std::uint16_t number, std::size_t position,
                     const VmValue& value) {
  // The text is decoded here just for the log, and a failed decoding shows as empty instead of
  // stopping the call.
  auto text = value_to_text(thread, value, script::TextEncoding::ShiftJis);
  const bool addressed = value.is_int() || value.is_ptr();
  QM_WARN("quillmere_vm", "TRACE_SOUND_ARG group=0x{:02X} number=0x{:02X} position={} value={} text={} memory={}", group,
          number, position, vm_value_display(value), text ? *text : std::string(),
          addressed ? format_memory_arg_trace(thread, value.int_view()) : std::string());
}

void trace_resource_arg(const VmThread& thread, std::uint8_t group, std::uint16_t number, std::size_t position,
                        const VmValue& value, std::string_view text) {
  // Zero is left out of the dump here, whereas the sound trace tries every Int and Ptr. The text
  // comes from the caller and is the one the conversion settled on.
  const bool addressed = (value.is_int() || value.is_ptr()) && value.int_view() != 0;
  QM_WARN("quillmere_vm", "TRACE_RESOURCE_ARG program={} group=0x{:02X} number=0x{:02X} position={} value={} text={} memory={}",
          program_name(thread, thread.current_program), group, number, position, vm_value_display(value), text,
          addressed ? format_memory_arg_trace(thread, value.int_view()) : std::string());
}

}  // namespace quillmere::vm
