// quillmere vm run FILE._tp [--passes N] [--variant V]: runs a system program on a console runtime and
// prints each pass's outcome, then what the diagnostics readers see of the VM. The console runtime has
// no subsystems behind it: system, graph and sound calls take the stub path (their arguments drained,
// the unhandled-call flag set, a trace on stderr), user calls get the VM-side fallback, and message boxes
// go to stderr. Nothing is written to disk.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/state_readers.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"
#include "quillmere-vm/src/native/idle_runtime_host.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {
namespace {

using namespace quillmere::vm;

// The host that run_program hands to each scheduler pass. System, graph and sound calls share
// stub(), and the remaining overrides either do nothing, report that the service is absent or
// print to stderr. Its only own state is the start time behind now_ms().
class ConsoleRuntime final : public IdleRuntimeHost {
public:
  NativeCallResult dispatch_sys80(NativeCall& call) override { return stub(call, "runtime syscall stub"); }
  NativeCallResult dispatch_graph_call(NativeCall& call) override { return stub(call, "runtime graphcall stub"); }
  NativeCallResult dispatch_sound_group(NativeCall& call) override { return stub(call, "runtime sndcall stub"); }
  // No user handler: the VM answers with its own fallback.
  NativeCallResult dispatch_user_groups(NativeCall&) override { return NativeCallResult::not_handled(); }
  void note_native_call(std::uint16_t, std::uint8_t) override {}
  // Milliseconds since this object was built. The steady clock does not jump when the system time
  // is changed. The cast keeps the low 32 bits, so the value wraps to zero after 2^32 ms, about
  // 49.7 days.
  std::uint32_t now_ms() override {
    const auto elapsed = std::chrono::steady_clock::now() - start_;
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  // Only the root program, which run_program loads itself, is available. A request for another one
  // is named on stderr and answered with nullopt.
  std::optional<script::TpProgram> load_program(std::string_view archive, std::string_view file) override {
    std::fprintf(stderr, "console runtime: no game folder to load %.*s:%.*s from\n", static_cast<int>(archive.size()),
                 archive.data(), static_cast<int>(file.size()), file.data());
    return std::nullopt;
  }
  void free_program(const ProgramRef&) override {}
  // The refusal is returned as an error that carries the path, so the caller receives a reason
  // instead of a silent success.
  std::expected<void, std::string> write_file_bytes(std::string_view path, std::span<const std::uint8_t>) override {
    return std::unexpected(fmt::format("the console runtime writes no files ({})", path));
  }
  std::string configured_root() override { return {}; }
  void show_message_box(std::optional<std::string_view> title, std::string_view text) override {
    // The title is copied into a std::string because a string_view need not end in a NUL; the copy
    // lives until the fprintf call is over. A missing title prints as empty brackets.
    std::fprintf(stderr, "message box [%s]: %.*s\n", title ? std::string(*title).c_str() : "",
                 static_cast<int>(text.size()), text.data());
  }

private:
  // The trace must come before the clear, or the printed argument count would be 0. The call is
  // then answered as done with None, unlike user calls, which are answered as not handled.
  NativeCallResult stub(NativeCall& call, const char* trace) {
    std::fprintf(stderr, "%s group=0x%02X number=0x%02X args=%zu\n", trace, call.group, call.number, call.args.size());
    call.args.clear();
    unhandled_call = true;
    return NativeCallResult::done(VmValue::None());
  }

  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

int usage() {
  std::fprintf(stderr, "usage: quillmere vm run FILE._tp [--passes N] [--variant V]\n"
                       "  runs the program on a console runtime (default 100 passes, engine variant 0) and prints\n"
                       "  each pass's outcome and the VM's state\n");
  return kExitUsage;
}

// Succeeds only if the whole text is a number that fits T. For the unsigned types used here a
// minus sign is refused, so -1 does not turn into a large count. Text such as 12x returns false
// but has already stored 12 in out, so out must not be used after a failure.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
  return error == std::errc() && end == text.data() + text.size();
}

// Shows the thread through the diagnostics readers, without changing it. The frame, instruction,
// task and unsupported-call lists are each requested with a cap, so a long run still gives a
// bounded report. The casts to long long types make the arguments match the printf formats
// whatever width the fields have.
void print_readers(const VmThread& thread) {
  std::printf("program: %s\n", current_program_label(thread).c_str());
  std::printf("frames:\n");
  // The code offset is printed only when the frame marks it valid. The formatted string is a
  // temporary, and its c_str() stays usable until this printf has returned.
  for (const CallFrameSummary& f : recent_call_frames(thread, kReaderFrameCap))
    std::printf("  %s return %llu%s\n", f.program.c_str(), static_cast<unsigned long long>(f.return_index),
                f.offset_valid ? fmt::format(" at 0x{:08X}", f.code_offset).c_str() : "");
  std::printf("recent instructions:\n");
  for (const InstructionSummary& i : recent_instructions(thread, kReaderInstructionCap))
    std::printf("  %s #%llu 0x%08llX %s\n", i.program.c_str(), static_cast<unsigned long long>(i.instruction_index),
                static_cast<unsigned long long>(i.code_offset), i.text.c_str());
  std::printf("tasks:\n");
  for (const TaskSummary& t : task_summaries(thread, kReaderTaskCap))
    std::printf("  %s thread %d %s #%llu ready %u finished %u halted %u\n", t.name.c_str(), t.thread_id,
                t.program.c_str(), static_cast<unsigned long long>(t.instruction_index), t.ready, t.finished, t.halted);
  std::printf("unsupported calls:\n");
  for (const auto& [key, count] : top_unsupported_instructions(thread, 32))
    std::printf("  %s %llu\n", key.c_str(), static_cast<unsigned long long>(count));
  const VmMemorySummary m = summarize_vm_memory(thread);
  std::printf("memory: stack %llu, overlay %llu (numeric %llu, strings %llu), read flags %llu tables %llu bits %llu set, "
              "heap %llu allocations, live slots %s, loaded programs %llu, values fnv1a 0x%016llX\n",
              static_cast<unsigned long long>(m.stack_len), static_cast<unsigned long long>(m.overlay_entries),
              static_cast<unsigned long long>(m.numeric_entries), static_cast<unsigned long long>(m.string_entries),
              static_cast<unsigned long long>(m.read_flag_table_count), static_cast<unsigned long long>(m.read_flag_bits),
              static_cast<unsigned long long>(m.read_flag_set_bits), static_cast<unsigned long long>(m.heap_allocations),
              fmt::format("[{}]", fmt::join(m.heap_live_slots, ", ")).c_str(),
              static_cast<unsigned long long>(loaded_program_count(thread)),
              static_cast<unsigned long long>(m.values_fnv1a));
  for (const auto& [address, value] : m.value_samples) std::printf("  %s = %lld\n", address.c_str(), static_cast<long long>(value));
}

// Loads the file as the root program of a fresh VM thread, runs scheduler passes until one ends
// the run, then prints the VM's state. The state is printed after a fatal outcome too, which is
// when it helps most.
int run_program(std::string_view path, std::uint32_t passes, std::uint8_t variant) {
  std::ifstream in{std::string(path), std::ios::binary};
  if (!in) {
    std::fprintf(stderr, "quillmere vm: cannot read %.*s\n", static_cast<int>(path.size()), path.data());
    return kExitFailure;
  }
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // The program is named by the file name without its folders, so dir/a._tp is loaded as a._tp.
  const std::size_t slash = path.find_last_of('/');
  const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));

  ConsoleRuntime runtime;
  VmThread thread = init_vm_state(0x80000, 0x40000, 4096);
  thread.engine_variant = variant;
  load_root_program(thread, std::make_shared<const script::TpProgram>(script::load_tp_program(name, bytes)));
  PassConfig config;
  int status = kExitOk;
  // Passes count from 1 and stop early when the program completes, fails fatally or halts the
  // thread. Using up all the passes is not an error: status changes only on a fatal outcome.
  for (std::uint32_t pass = 1; pass <= passes; ++pass) {
    const SchedulerPassResult result = run_scheduler_pass(thread, runtime, config);
    std::printf("pass %u: %s (steps %llu)\n", pass, step_outcome_name(result.outcome),
                static_cast<unsigned long long>(result.steps));
    // Messages are printed before the stop test below, so those of the last pass are not lost.
    for (const std::string& line : result.message_lines) std::printf("  %s\n", line.c_str());
    if (is_fatal_outcome(result.outcome)) status = kExitFailure;
    if (result.outcome == StepOutcome::Completed || is_fatal_outcome(result.outcome) || thread.halted) break;
  }
  print_readers(thread);
  return status;
}

}  // namespace

// Expects run and the file first, then options in pairs of name and value.
int run_vm(Args args) {
  if (args.size() < 2 || args[0] != "run") return usage();
  std::uint32_t passes = 100;
  unsigned variant = 0;
  // Steps by two from the first option. A name without a value gives the usage text, and when an
  // option is repeated the last value wins.
  for (std::size_t i = 2; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return usage();
    // A bad value falls through both tests to the usage error below, since continue is reached
    // only when the name matches and the value is in range. Zero passes are refused.
    if (args[i] == "--passes" && parse_number(args[i + 1], passes) && passes > 0) continue;
    // The range is checked while the value is still a full unsigned. Narrowed first, 256 would
    // become 0 and pass as a valid variant.
    if (args[i] == "--variant" && parse_number(args[i + 1], variant) && variant <= 8) continue;
    return usage();
  }
  return run_program(args[1], passes, static_cast<std::uint8_t>(variant));
}

}  // namespace quillmere::tools
