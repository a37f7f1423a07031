// The user arm (opcodes 0xB0 and 0xC0): the host offer, the six dialogs, the calls that read or write VM
// memory, and the runtime's user handlers for the rest. A call the handlers answer without a value gets
// the VM-side fallback (user_fallback.hpp) on a temporary stack of its arguments; what it leaves there
// gives the call's result when the call declares one.

#include "quillmere-vm/src/native/user_calls.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <string_view>

#include <fmt/format.h>

#include "platform/bytes/checked.hpp"
#include "platform/error.hpp"
#include "quillmere-script/src/native_catalogue.hpp"
#include "quillmere-script/src/native_remap.hpp"
#include "quillmere-vm/src/diagnostics/thread_diagnostics.hpp"
#include "quillmere-vm/src/interpreter/interpreter.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/native_arm.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/native_audit.hpp"
#include "quillmere-vm/src/native/native_return.hpp"
#include "quillmere-vm/src/native/procedures.hpp"
#include "quillmere-vm/src/native/temporary_stack.hpp"
#include "quillmere-vm/src/native/user_dialog.hpp"
#include "quillmere-vm/src/native/user_fallback.hpp"

namespace quillmere::vm {

namespace {

using Inline = std::expected<VmValue, VmError>;

constexpr std::uint32_t kEditTextLimit = 255;
constexpr std::uint32_t kSplinePointLimit = 100;
constexpr std::uint32_t kSplineRecordBytes = 16;
// Tables of 1 to 16 entries are read from VM memory; other counts reach the runtime with no
// entries.
constexpr std::int32_t kParticleTableMax = 16;
// The file offsets start right after these bytes, and the count and stride are read from inside
// them.
constexpr std::size_t kBwefHeader = 288;
// The three load statuses have the top bit set, so the script sees them as negative integers:
// 0x80000001 arrives as -2147483647, and a plain success stays 0.
constexpr std::uint32_t kBwefMissing = 0x80000001u;
constexpr std::uint32_t kBwefMalformed = 0x80000002u;
constexpr std::uint32_t kBwefWrongLength = 0x80000003u;

// The stack holds addresses as signed integers; the cast restores the upper half of the range, so
// -1 becomes 0xFFFFFFFF.
std::uint32_t pop_user_address(VmThread& thread) { return static_cast<std::uint32_t>(pop_int(thread)); }

// `result` reaches the script only when the write succeeded; a bad address becomes the call's
// error instead. The width code 2 stands for a four-byte word, as the steps of 4 between
// neighbouring words in this file show.
Inline write_int_or_fail(VmThread& thread, std::uint32_t address, std::int32_t value, VmValue result) {
  QM_TRY(write_vm_int(thread, address, 2, static_cast<std::uint32_t>(value)));
  return result;
}

// UserB0_27_GetEditText: the edit control's text in the game's encoding, at most 255 bytes.
Inline get_edit_text(VmThread& thread, RuntimeHost& runtime) {
  const std::uint32_t destination = pop_user_address(thread);
  const std::uint32_t written = QM_TRY(encode_text_to_vm(thread, destination, runtime.edit_control_text(), kEditTextLimit));
  return VmValue::Int(static_cast<std::int32_t>(written));
}

// UserB0_A0_CreateModelessDialog: only a mode-0 dialog with an initial state is created.
Inline create_modeless_dialog(VmThread& thread, RuntimeHost& runtime) {
  // Arguments come off the stack last first, so the script's order is handle_out, mode,
  // initial_state. All three are popped before the refusal below, which keeps the stack balanced
  // when the answer is 0.
  const std::uint32_t initial_state = pop_user_address(thread);
  const std::int32_t mode = pop_int(thread);
  const std::uint32_t handle_out = pop_user_address(thread);
  if (initial_state == 0 || mode != 0) return VmValue::Int(0);
  // The state is nine consecutive words, 36 bytes. They are all read before the runtime is asked,
  // so an unreadable address fails the call without creating a dialog.
  std::array<std::int32_t, 9> state{};
  for (std::uint32_t i = 0; i < state.size(); ++i)
    state[i] = static_cast<std::int32_t>(QM_TRY(read_vm_int(thread, initial_state + 4 * i, 2)));
  const std::optional<std::int32_t> handle = runtime.create_modeless_dialog(state);
  if (!handle) return VmValue::Int(0);
  // A null handle_out does not refuse the dialog: it exists and the call answers 1, but the script
  // is not told its handle.
  if (handle_out == 0) return VmValue::Int(1);
  return write_int_or_fail(thread, handle_out, *handle, VmValue::Int(1));
}

// UserB0_A3_PollModelessDialog: 1 nothing waiting, -1 unknown dialog, 0 with the event's two words.
Inline poll_modeless_dialog(VmThread& thread, RuntimeHost& runtime) {
  const std::int32_t handle = pop_int(thread);
  const std::uint32_t event_out = pop_user_address(thread);
  const ModelessDialogPoll poll = runtime.poll_modeless_dialog(handle);
  switch (poll.kind) {
    case ModelessDialogPoll::Kind::Empty: return VmValue::Int(1);
    case ModelessDialogPoll::Kind::Invalid: return VmValue::Int(-1);
    case ModelessDialogPoll::Kind::Event: break;
  }
  // With a null event_out the answer is still 0 and the two words are dropped. Otherwise they go
  // to event_out and event_out + 4.
  if (event_out != 0) {
    QM_TRY(write_vm_int(thread, event_out, 2, static_cast<std::uint32_t>(poll.event[0])));
    QM_TRY(write_vm_int(thread, event_out + 4, 2, static_cast<std::uint32_t>(poll.event[1])));
  }
  return VmValue::Int(0);
}

// UserB0_C4_QueryFontAvailable and 0xC5: the family names, each with a 0 byte; the count when they are
// written, the byte total when the destination is 0.
Inline query_fonts(VmThread& thread, RuntimeHost& runtime, bool with_option) {
  // The destination is the last argument and comes off first; the option below it is popped for
  // 0xC5 alone, because 0xC4 has none and a pop there would take a value that belongs to the
  // script.
  const std::uint32_t destination = pop_user_address(thread);
  const std::vector<std::string> families =
      with_option ? runtime.font_families_with_option(pop_int(thread)) : runtime.font_families();
  std::vector<std::uint8_t> run;
  // Families "abc" and "de" give 3 + 1 + 2 + 1 = 7 bytes: a call with destination 0 answers 7, and
  // a call that writes them answers 2. The size is measured after encoding, so it matches the
  // bytes that are written.
  for (const std::string& family : families) {
    const std::string encoded = encode_vm_text(thread, family);
    run.insert(run.end(), encoded.begin(), encoded.end());
    run.push_back(0);
  }
  // Sizes above the largest signed 32-bit value are held there; a bare cast could turn them
  // negative.
  const auto clamp = [](std::size_t n) {
    return static_cast<std::int32_t>(std::min<std::size_t>(n, std::numeric_limits<std::int32_t>::max()));
  };
  if (destination == 0) return VmValue::Int(clamp(run.size()));
  // The destination must have room for the whole run, whose length a call with destination 0
  // reports. A range that cannot be resolved is an error, not a shortened list.
  QM_TRY(write_dialog_outputs(thread, {HostMemoryWrite{std::move(run), destination}}));
  return VmValue::Int(clamp(families.size()));
}

std::expected<std::vector<std::int32_t>, VmError> read_dwords(const VmThread& thread, std::uint32_t address,
                                                              std::uint32_t count) {
  // A null address is not an error here: it yields `count` zeros, which
  // configure_particle_frame_tables uses for a table that was not given.
  std::vector<std::int32_t> out(count, 0);
  if (address == 0) return out;
  for (std::uint32_t i = 0; i < count; ++i)
    out[i] = static_cast<std::int32_t>(QM_TRY(read_vm_int(thread, address + 4 * i, 2)));
  return out;
}

// UserC0_06_ConfigureParticleFrameTables.
Inline configure_particle_frame_tables(VmThread& thread, RuntimeHost& runtime) {
  const std::uint32_t second_table = pop_user_address(thread);
  const std::uint32_t first_table = pop_user_address(thread);
  const std::int32_t count = pop_int(thread);
  const std::int32_t handle = pop_int(thread);
  std::vector<std::int32_t> first, second;
  // A single entry without a first table gets fixed values, 0x7FFF and 0, and no VM memory is
  // read. A count of 2 with a null first table goes to the branch below and gets two zeros
  // instead.
  if (count == 1 && first_table == 0) {
    first = {0x7FFF};
    second = {0};
  } else if (count >= 1 && count <= kParticleTableMax) {
    const auto n = static_cast<std::uint32_t>(count);
    first = QM_TRY(read_dwords(thread, first_table, n));
    // For a count of 1 the second table's address is ignored: passing 0 makes read_dwords return
    // {0} whatever the script supplied.
    second = QM_TRY(read_dwords(thread, count == 1 ? 0 : second_table, n));
  }
  // A count outside 1 to 16 arrives here with both tables empty and is left to the runtime to
  // judge. Status 0 gives no value; the others become errors, with 7 and 8 told apart and the rest
  // reported as a bad handle.
  switch (runtime.apply_particle_frame_tables(handle, count, first, second)) {
    case 0: return VmValue::None();
    case 7: return std::unexpected(VmError::text(fmt::format("無効なレイヤー数 [ {} ] が指定されました", count)));
    case 8: return std::unexpected(VmError::text("指定された相対プライオリティの中に無効なものが存在します"));
    default: return std::unexpected(VmError::text("無効なパーティクルスクリーンハンドルが指定されました"));
  }
}

// UserC0_25_ConfigureParticleStyle0 (11 values) and UserC0_2D_ConfigureParticleAdvancedStyle (18): one
// argument is the address of a word that the handler receives instead.
Inline configure_particle_style(VmThread& thread, RuntimeHost& runtime, std::uint8_t group, std::uint16_t number) {
  // 0x25 has its address in the last of 11 arguments, index 10; 0x2D has it at index 14 of 18,
  // with three more arguments behind it.
  const std::size_t count = number == 0x25 ? 11 : 18;
  const std::size_t indirect = number == 0x25 ? 10 : 14;
  NativeCall call;
  call.number = number;
  call.group = group;
  call.args.resize(count);
  // Filled from the back because the last argument is on top of the stack; the handler then sees
  // the arguments in script order.
  for (std::size_t i = count; i-- > 0;) call.args[i] = pop_value(thread);
  const auto word = QM_TRY(read_vm_int(thread, call.args[indirect].int_view(), 2));
  // The address is replaced before the dispatch, so the handler needs no access to VM memory. A
  // failed read above ends the call before the handler runs.
  call.args[indirect] = VmValue::Int(static_cast<std::int32_t>(word));
  const NativeCallResult answer = runtime.dispatch_user_groups(call);
  if (answer.is_failed()) return std::unexpected(VmError::text(answer.error()));
  if (answer.is_done()) return answer.value();
  // A call the handlers leave alone ends without a value here; unlike the collected route in
  // execute_user_call, it does not go on to the VM-side fallback.
  return VmValue::None();
}

// UserC0_C2_ConfigureSpline: status 2 too few points, 3 too short, 1 no such spline, else the back end's.
Inline configure_spline(VmThread& thread, RuntimeHost& runtime) {
  const std::int32_t duration = pop_int(thread);
  const std::uint32_t points = pop_user_address(thread);
  const auto count = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t handle = pop_int(thread);
  // The checks run in a fixed order that decides the status when several fail: one point with
  // duration 0 answers 2, not 3. The count is unsigned, so -1 is a huge count that passes this
  // test and is cut to 100 below.
  if (count < 2) return VmValue::Int(2);
  // Both bounds are unsigned: a negative duration is a very long one, not a short one.
  if (static_cast<std::uint32_t>(duration) < 2) return VmValue::Int(3);
  if (!runtime.spline_exists(handle)) return VmValue::Int(1);
  // Points past the hundredth are ignored, and their memory is not read: a count of 250 reads 100
  // records, 1600 bytes.
  std::vector<SplinePoint> records(std::min(count, kSplinePointLimit));
  for (std::uint32_t i = 0; i < records.size(); ++i) {
    // The whole 16-byte record has to be in range although the first 12 bytes alone, three
    // little-endian words, are used. One bad record fails the call before the back end sees the
    // others.
    const MemoryRange range = QM_TRY(resolve_vm_range(thread, points + kSplineRecordBytes * i, kSplineRecordBytes));
    const std::uint8_t* p = thread.memory.data() + range.start;
    records[i] = SplinePoint{platform::load_le<std::int32_t>(p), platform::load_le<std::int32_t>(p + 4),
                             platform::load_le<std::int32_t>(p + 8)};
  }
  return VmValue::Int(runtime.configure_spline(handle, duration, records));
}

// UserC0_C3_SampleSpline: 0 with the point written, else the back end's status.
Inline sample_spline(VmThread& thread, RuntimeHost& runtime) {
  const std::int32_t time = pop_int(thread);
  const std::int32_t handle = pop_int(thread);
  const std::uint32_t output = pop_user_address(thread);
  const SplineSample sample = runtime.sample_spline(handle, time);
  // A failed sample leaves the output memory as it was, so the script has to test the status
  // before it reads the point.
  if (sample.failed) return VmValue::Int(sample.status);
  // The point goes out as 12 packed bytes in x, y, z order, without the fourth word that the input
  // records of configure_spline carry.
  const std::array<std::int32_t, 3> words = {sample.point.x, sample.point.y, sample.point.z};
  std::vector<std::uint8_t> bytes(12);
  for (std::size_t i = 0; i < words.size(); ++i) platform::store_le<std::int32_t>(bytes.data() + 4 * i, words[i]);
  QM_TRY(write_dialog_outputs(thread, {HostMemoryWrite{std::move(bytes), output}}));
  return VmValue::Int(0);
}

// Takes one value off the stack and turns it into text; when that fails the value has been popped
// all the same.
std::expected<std::string, VmError> pop_user_text(VmThread& thread) { return string_arg_from_value(thread, pop_value(thread)); }

// UserC0_F0_LoadBwefTable: a table of N file offsets becomes N pairs {base + offset, stride} at table_out
// and N at count_out. Both ranges are resolved before anything is written.
Inline load_bwef_table(VmThread& thread, RuntimeHost& runtime) {
  // Last argument first again: the script passes table_out, count_out, archive, resource, base.
  const std::int32_t base = pop_int(thread);
  const std::string resource = QM_TRY(pop_user_text(thread));
  const std::string archive = QM_TRY(pop_user_text(thread));
  const std::uint32_t count_out = pop_user_address(thread);
  const std::uint32_t table_out = pop_user_address(thread);
  const std::optional<std::vector<std::uint8_t>> bytes = runtime.load_file_bytes(archive, resource);
  const auto status = [](std::uint32_t code) { return VmValue::Int(static_cast<std::int32_t>(code)); };
  if (!bytes) return status(kBwefMissing);
  static constexpr std::string_view kMagic = "bwef    ";
  // The size is tested before the magic and before the loads at 20 and 24, so those reads stay
  // inside the buffer. A file of 287 bytes is malformed whatever it contains.
  if (bytes->size() < kBwefHeader || !std::equal(kMagic.begin(), kMagic.end(), bytes->begin())) return status(kBwefMalformed);
  // Held in 64 bits so that 4 * count cannot wrap. In 32 bits a count of 0x40000000 would multiply
  // to 0 and match a file that holds nothing but the header.
  const std::uint64_t count = platform::load_le<std::uint32_t>(bytes->data() + 20);
  const std::int32_t stride = platform::load_le<std::int32_t>(bytes->data() + 24);
  // The length has to match exactly: 3 entries need 288 + 12 = 300 bytes, and 301 is refused as
  // 299 is. This also keeps the offset loop inside the buffer and ties the table's size to the
  // real file size.
  if (bytes->size() != kBwefHeader + 4 * count) return status(kBwefWrongLength);

  std::vector<std::uint8_t> table(8 * count);
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::int32_t offset = platform::load_le<std::int32_t>(bytes->data() + kBwefHeader + 4 * i);
    // Base 0x1000 with offset 0x20 stores 0x1020 and then the stride. The sum is unsigned, so it
    // wraps at 2^32 where a signed sum would be undefined.
    platform::store_le<std::uint32_t>(table.data() + 8 * i,
                                      static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(offset));
    platform::store_le<std::int32_t>(table.data() + 8 * i + 4, stride);
  }
  std::vector<std::uint8_t> count_word(4);
  platform::store_le<std::uint32_t>(count_word.data(), static_cast<std::uint32_t>(count));
  // write_dialog_outputs resolves and copies one range at a time, so a bad count_out would be
  // found after the table had already been written. Resolving both here makes the call write
  // everything or nothing.
  QM_TRY(resolve_memory_range(thread, table_out, table.size()));
  QM_TRY(resolve_memory_range(thread, count_out, count_word.size()));
  note_vm_work(thread, table.size());
  QM_TRY(write_dialog_outputs(thread, {HostMemoryWrite{std::move(table), table_out},
                                       HostMemoryWrite{std::move(count_word), count_out}}));
  return VmValue::Int(0);
}

// Has to agree with the switches in inline_user_call: a number listed here alone ends in the error
// at the end of that function, and one listed there alone is sent to the runtime's handlers.
bool is_inline_user_call(std::uint8_t group, std::uint16_t number) {
  if (group == 0xB0) return number == 0x27 || number == 0xA0 || number == 0xA3 || number == 0xC4 || number == 0xC5;
  if (group == 0xC0)
    return number == 0x06 || number == 0x25 || number == 0x2D || number == 0xC2 || number == 0xC3 || number == 0xF0;
  return false;
}

Inline inline_user_call(const NativeArmContext& c, std::uint8_t group, std::uint16_t number) {
  VmThread& thread = c.thread;
  RuntimeHost& runtime = c.runtime;
  if (group == 0xB0) {
    switch (number) {
      case 0x27: return get_edit_text(thread, runtime);
      case 0xA0: return create_modeless_dialog(thread, runtime);
      case 0xA3: return poll_modeless_dialog(thread, runtime);
      case 0xC4: return query_fonts(thread, runtime, false);
      case 0xC5: return query_fonts(thread, runtime, true);
      default: break;
    }
  } else {
    switch (number) {
      case 0x06: return configure_particle_frame_tables(thread, runtime);
      case 0x25: case 0x2D: return configure_particle_style(thread, runtime, group, number);
      case 0xC2: return configure_spline(thread, runtime);
      case 0xC3: return sample_spline(thread, runtime);
      case 0xF0: return load_bwef_table(thread, runtime);
      default: break;
    }
  }
  return std::unexpected(VmError::text(fmt::format("user call 0x{:02X}:0x{:02X} is not served inline", group, number)));
}

// The call the handlers answered without a value: the fallback runs on its arguments, and the last
// value it leaves is the result of a call that declares one.
ArmResult run_user_fallback(const NativeArmContext& c, std::uint8_t group, std::uint16_t number, std::vector<VmValue> args) {
  VmThread& thread = c.thread;
  // The arguments have already left the thread's stack, so the fallback gets them back on a stack
  // of its own and cannot disturb values the script keeps below the call.
  TemporaryValueStack temporary(thread, std::move(args));
  const std::expected<void, VmError> fallback = user_call_fallback(thread, group, number);
  std::vector<VmValue> left = temporary.take_left();
  if (!fallback) return std::unexpected(fallback.error());
  VmValue result;
  // Without a declared output, or with nothing left on the stack, the result stays a default
  // VmValue. If the fallback leaves several values, the last one counts and the others are
  // dropped.
  if (immediate_output_count(thread.engine_variant, group, number) != 0 && !left.empty()) result = std::move(left.back());
  return finish(c, "user", group, number, std::move(result));
}

}  // namespace

// Runs one user call from its encoded instruction to its finished result. The host may take it
// first; otherwise it goes to the dialogs, the inline calls or the runtime's handlers, in that
// order. The first two pop their own arguments from the stack, while the handler route collects
// them into a NativeCall.
ArmResult execute_user_call(const NativeArmContext& c, const script::TpInstruction& instruction) {
  VmThread& thread = c.thread;
  // Engine variants may encode a call under different numbers, so the id is mapped first and the
  // checks below compare against the mapped group and number.
  const script::NativeCallId id =
      script::remap_native_for_variant(thread.engine_variant, instruction.opcode.code, encoding_byte(instruction, 1));
  const std::uint8_t group = id.group;
  const std::uint16_t number = id.number;
  QM_TRY(call_prologue(c, DispatchSource::User, script::is_catalogued_call(group, number), group, number));
  // The offer comes before the arguments are popped or converted. When the host takes the call,
  // this function has no result to finish and returns at once.
  if (QM_TRY(offered_to_host(c, group, number))) return {};
  // Has to come before the routes split, since both the inline calls and the collected call take
  // their strings from the stack this prepares.
  QM_TRY(convert_user_string_args(thread, group, number));

  std::optional<VmValue> inline_result;
  if (is_user_dialog_call(group, number)) {
    inline_result = QM_TRY(serve_user_dialog(thread, c.runtime, number));
    if (!inline_result) return {};  // the host took the dialog: the thread waits for its answer
  } else if (is_inline_user_call(group, number)) {
    inline_result = QM_TRY(inline_user_call(c, group, number));
  }

  // A set optional means the call was served here, even when the value in it is none; an empty one
  // sends the call to the runtime's handlers.
  if (inline_result) {
    // The inline route popped its own arguments, so the report carries the number and group with
    // empty argument lists, and the audit below is given a count of 0.
    c.runtime.report_suppressed_message_box(NativeCall{{}, {}, {}, number, group});
    install_target_procedure(thread, number, group, c.events);
    QM_TRY(audit_unconsumed_args(thread, "user", group, number, 0, c.program_index, c.strict));
    return finish(c, "user", group, number, std::move(*inline_result));
  }

  NativeCall call = QM_TRY(collect_native_call_args(thread, number, group));
  c.runtime.report_suppressed_message_box(call);
  NativeCallResult answer = c.runtime.dispatch_user_groups(call);
  if (answer.is_failed()) return std::unexpected(VmError::text(answer.error()));
  // Comes after the failure check, so a failed call installs nothing, and before the fallback, so
  // both remaining outcomes have it.
  install_target_procedure(thread, number, group, c.events);
  // Tells "not handled" apart from a handler that finished with no value: the first alone runs the
  // fallback. Moving the arguments out is fine because this path returns and leaves `call` unused.
  if (answer.is_not_handled()) return run_user_fallback(c, group, number, std::move(call.args));
  // Needs the collected arguments intact next to the answer, so `call.args` must not be moved from
  // on this path.
  VmValue result = merge_declared_outputs(thread, group, number, call.args, answer.value());
  QM_TRY(audit_unconsumed_args(thread, "user", group, number, call.args.size(), c.program_index, c.strict));
  return finish(c, "user", group, number, std::move(result));
}

// Reports errors as strings and returns an empty optional when there is nothing to push, so the
// caller can tell that from a value. It skips the prologue, host offer, audit and fallback of
// execute_user_call.
std::expected<std::optional<VmValue>, std::string> call_edit_control_native(VmThread& thread, RuntimeHost& runtime,
                                                                            std::uint16_t number) {
  if (number == 0x27) {
    auto written = get_edit_text(thread, runtime);
    if (!written) return std::unexpected(vm_error_display(written.error()));
    return std::optional<VmValue>(std::move(*written));
  }
  NativeCall call;
  call.number = number;
  call.group = 0xB0;
  // The argument counts are fixed here, 8 for 0x20 and 1 for 0x24, and the vector is filled from
  // the back to keep script order.
  if (number == 0x20 || number == 0x24) {
    call.args.resize(number == 0x20 ? 8 : 1);
    for (std::size_t i = call.args.size(); i-- > 0;) call.args[i] = pop_value(thread);
  } else if (number == 0x26) {
    // The text is converted before the dispatch, so the handler gets a string value even when the
    // script passed an address.
    auto text = pop_user_text(thread);
    if (!text) return std::unexpected(vm_error_display(text.error()));
    call.args.push_back(VmValue::Str(*text));
  } else {
    // An unknown number is refused with nothing popped.
    return std::unexpected(fmt::format("UserB0:0x{:02X} is not an edit-control call", number));
  }
  const NativeCallResult answer = runtime.dispatch_user_groups(call);
  if (answer.is_failed()) return std::unexpected(answer.error());
  // A handler that finished with no value and one that did not take the call look the same to the
  // caller: nothing to push.
  if (answer.is_done() && !answer.value().is_none()) return std::optional<VmValue>(answer.value());
  return std::optional<VmValue>();
}

}  // namespace quillmere::vm
