/*
 * Takes native-call arguments off a script's value stack, reads them as integers or text, and
 * answers calls that have no handler. The back of CallArgs is the top of the stack, so popping
 * yields the last pushed value first. For an unhandled call, the argument count is looked up by
 * group and number, that many values are drained, the caller's stub flag is set, a warning or a
 * repeat summary may be logged, and None is returned so that the script goes on.
 */
#include "quillmere-app/system/src/call_args.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-script/src/native_abi.hpp"

namespace quillmere::app {
namespace {

using vm::VmValue;
using vm::VmValueKind;

// Counted in characters, not bytes: 32 characters can take up to 128 bytes of UTF-8.
constexpr std::size_t kTraceTextChars = 32;
constexpr std::size_t kTraceStackValues = 8;

std::string hex_word(std::uint32_t word) { return fmt::format("0x{:08X}", word); }

// The first `limit` characters of bytes read as UTF-8, an ill-formed sequence read as U+FFFD.
std::string utf8_prefix_lossy(std::string_view bytes, std::size_t limit) {
  std::string out;
  // i walks bytes while n counts characters, so the cut never falls inside a multi-byte sequence.
  for (std::size_t i = 0, n = 0; i < bytes.size() && n < limit; ++n) {
    const platform::text::Utf8Char c = platform::text::next_utf8(bytes, i);
    platform::text::append_utf8(out, c.code_point);
    i += c.length;
  }
  return out;
}

struct StubCount {
  std::uint8_t group;
  std::uint8_t number;
  std::uint8_t count;
};

// Argument counts of calls the compiled scripts' tables do not describe.
constexpr StubCount kStubCounts[] = {
    {0x80, 0x03, 2}, {0x80, 0x9F, 2}, {0x80, 0xEC, 2},
    {0x81, 0x01, 0}, {0x81, 0x03, 0}, {0x81, 0x02, 1}, {0x81, 0x27, 1}, {0x81, 0x66, 1}, {0x81, 0x67, 1},
    {0x81, 0x34, 2}, {0x81, 0x6C, 2}, {0x81, 0x8C, 2}, {0x81, 0x8D, 2}, {0x81, 0x8E, 2}, {0x81, 0x8F, 2},
    {0x81, 0x20, 3}, {0x81, 0x48, 4}, {0x81, 0x80, 5}, {0x81, 0xB8, 6}, {0x81, 0xB9, 7},
    {0x90, 0xC1, 3}, {0x90, 0xCF, 4},
    {0x91, 0xF9, 0}, {0x91, 0xFA, 0}, {0x91, 0x00, 1}, {0x91, 0xFB, 1}, {0x91, 0x0A, 2}, {0x91, 0xF8, 3},
    {0x91, 0x05, 4}, {0x91, 0x04, 6},
    {0x92, 0x31, 1}, {0x92, 0x3D, 1}, {0x92, 0x95, 1}, {0x92, 0x0F, 2}, {0x92, 0x94, 2}, {0x92, 0x0E, 3},
    {0xB0, 0xCF, 0}, {0xB0, 0x2A, 1}, {0xB0, 0x61, 1}, {0xB0, 0x66, 1}, {0xB0, 0x63, 2}, {0xB0, 0x67, 2},
    {0xB0, 0xC5, 2}, {0xB0, 0xC8, 2}, {0xB0, 0x62, 3}, {0xB0, 0x68, 3}, {0xB0, 0x6A, 3}, {0xB0, 0x6F, 5},
    {0xB0, 0x12, 6}, {0xB0, 0x6C, 6}, {0xB0, 0x60, 7}, {0xB0, 0x6D, 7},
};

// Both sides widen to int in the comparison, so number 0x0103 does not match an entry for 0x03. A
// count of 0 means a known call without arguments, while nullopt means the call is not in the
// table.
std::optional<std::uint32_t> built_in_stub_count(std::uint8_t group, std::uint16_t number) {
  for (const StubCount& entry : kStubCounts)
    if (entry.group == group && entry.number == number) return entry.count;
  return std::nullopt;
}

}  // namespace

// Keeps the 32 bits and only changes the sign reading: 0xFFFFFFFF becomes -1.
std::int32_t call_arg_as_int(const VmValue& value) { return static_cast<std::int32_t>(value.int_view()); }

std::optional<std::int32_t> pop_call_int_arg(CallArgs& args) {
  if (args.empty()) return std::nullopt;
  const std::int32_t value = call_arg_as_int(args.back());
  args.pop_back();  // a string's bytes and a program's reference go with it
  return value;
}

// Non-string words come out as eight hex digits, so 42 reads "0x0000002A". Program and None have
// no text form and give nullopt.
std::optional<std::string> call_arg_to_string(const VmValue& value) {
  switch (value.kind()) {
    case VmValueKind::Str: return std::string(value.as_str().view());
    case VmValueKind::Int:
    case VmValueKind::Ptr:
    case VmValueKind::Func: return hex_word(value.int_view());
    case VmValueKind::Program:
    case VmValueKind::None: return std::nullopt;
  }
  return std::nullopt;
}

// Nullopt means only that the stack was empty. A value without a text form is still popped and
// gives an empty string, so the caller cannot tell it from a real empty string.
std::optional<std::string> pop_call_string_arg(CallArgs& args) {
  if (args.empty()) return std::nullopt;
  std::optional<std::string> text = call_arg_to_string(args.back());
  args.pop_back();
  return text ? std::move(text) : std::string();
}

// The result is in pop order: from [a, b, c] a count of 2 returns [c, b] and leaves [a]. A count
// larger than the stack takes what is there.
CallArgs pop_call_args(CallArgs& args, std::size_t count) {
  CallArgs popped;
  popped.reserve(std::min(count, args.size()));
  for (; count > 0 && !args.empty(); --count) {
    popped.push_back(std::move(args.back()));
    args.pop_back();
  }
  return popped;
}

// The string is cut before it is quoted, so escapes can make the shown text longer than the limit.
std::string call_arg_trace_text(const VmValue& value) {
  if (value.is_str())
    return "Str(" + vm::quote_escaped(utf8_prefix_lossy(value.as_str().view(), kTraceTextChars)) + ")";
  return vm::vm_value_display(value);
}

std::vector<std::string> clone_call_args(std::span<const VmValue> values) {
  std::vector<std::string> texts;
  texts.reserve(values.size());
  for (const VmValue& value : values) texts.push_back(call_arg_trace_text(value));
  return texts;
}

// Lists from the top of the stack down: with 10 values it shows indexes 9 to 2.
std::vector<std::string> clone_call_args_for_trace(std::span<const VmValue> values) {
  std::vector<std::string> texts;
  const std::size_t count = std::min(values.size(), kTraceStackValues);
  texts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) texts.push_back(call_arg_trace_text(values[values.size() - 1 - i]));
  return texts;
}

std::optional<std::uint32_t> script_abi_input_count(std::uint8_t group, std::uint16_t number) {
  return script::native_abi_outputs(group, number);
}

std::optional<std::uint32_t> stub_argument_count(std::uint8_t group, std::uint16_t number, AbiInputCount abi) {
  // The given lookup wins; the built-in table is asked only when it has no count, and a count of 0
  // is an answer too.
  if (auto count = abi(group, number)) return count;
  return built_in_stub_count(group, number);
}

CallArgs drain_stub_call_args(std::uint8_t group, std::uint16_t number, CallArgs& args) {
  const std::optional<std::uint32_t> count = stub_argument_count(group, number);
  // With an unknown count the stack stays as it is, since any guess could remove values that
  // belong to other code.
  if (!count) return {};
  return pop_call_args(args, *count);
}

vm::NativeCallResult answer_unhandled_native(bool& stub_flag, UnhandledCallRepeats& repeats, std::string_view message,
                                             vm::NativeCall& call) {
  // The group sits above the low 16 bits, so each group and number pair has its own counter: 0x81
  // and 0x20 give 0x00810020.
  const std::uint64_t calls = ++repeats.calls[(std::uint32_t{call.group} << 16) | call.number];
  if (calls == 1) return answer_unhandled_native(stub_flag, message, call, platform::log::Level::Warn);
  (void)drain_stub_call_args(call.group, call.number, call.args);
  // Repeats skip the detailed log but must still drain and set the flag, or the stack would differ
  // between the first call and later ones.
  stub_flag = true;
  const std::uint64_t repeated = calls - 1;
  // The first call is not a repeat, so summaries come on calls kSummaryEvery + 1, 2 *
  // kSummaryEvery + 1 and so on.
  if (repeated % UnhandledCallRepeats::kSummaryEvery == 0)
    QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app",
                  ({"group", fmt::format("0x{:02X}", call.group)}, {"id", fmt::format("0x{:02X}", call.number)}),
                  "{} repeated {} times", message, repeated);
  return vm::NativeCallResult::done(VmValue::None());
}

vm::NativeCallResult answer_unhandled_native(bool& stub_flag, std::string_view message, vm::NativeCall& call,
                                             platform::log::Level level) {
  // Drained before logging, so "args" shows what the call consumed and the two stack fields
  // describe what remains.
  const CallArgs drained = drain_stub_call_args(call.group, call.number, call.args);
  stub_flag = true;
  QM_LOG_FIELDS(level, "quillmere_app",
                ({"group", fmt::format("0x{:02X}", call.group)}, {"id", fmt::format("0x{:02X}", call.number)},
                 {"args", fmt::format("[{}]", fmt::join(clone_call_args(drained), ", "))},
                 {"stack_len", std::to_string(call.args.size())},
                 {"stack_top", fmt::format("[{}]", fmt::join(clone_call_args_for_trace(call.args), ", "))}),
                "{}", message);
  return vm::NativeCallResult::done(VmValue::None());
}

}  // namespace quillmere::app
