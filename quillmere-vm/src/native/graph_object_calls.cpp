// Object, landscape, text and movie calls that read state into VM memory or take arrays from it, and
// the movie loads that start jobs. Arguments are popped from the last to the first.

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/measure_text.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm {

namespace {

VmError object_message(std::string text) { return VmError::text(std::move(text)); }

// Shared by the property and position calls, so both report a bad object handle in the same words.
VmError invalid_object() { return object_message("無効なオブジェクトハンドルが指定されました"); }

std::uint32_t pop_address(VmThread& thread) { return static_cast<std::uint32_t>(pop_int(thread)); }

// Lets callers write a few dwords from a braced list. The list's storage lives until the call
// returns, which is long enough for the span made from it.
std::expected<void, VmError> write_words(VmThread& thread, std::uint32_t address,
                                         std::initializer_list<std::int32_t> words) {
  return write_vm_dwords(thread, address, std::span<const std::int32_t>(words.begin(), words.size()));
}

// `count` records of N dwords at `address` (negative counts as none); sized from the resolved range.
template <std::size_t N>
std::expected<std::vector<std::array<std::int32_t, N>>, VmError> read_records(const VmThread& thread,
                                                                              std::uint32_t address,
                                                                              std::int32_t count) {
  // The multiplication is done in 64 bits: the largest count times 34 dwords stays far below
  // overflow and is then refused by the memory limit.
  const std::vector<std::int32_t> words = QM_TRY(read_vm_dwords(thread, address, count_of(count) * N));
  std::vector<std::array<std::int32_t, N>> records(words.size() / N);
  // Record i starts at word i * N: with N = 5, record 2 takes words 10 to 14.
  for (std::size_t i = 0; i < records.size(); ++i)
    std::copy_n(words.begin() + static_cast<std::ptrdiff_t>(i * N), N, records[i].begin());
  return records;
}

// Turns the result of a runtime call that only succeeds or fails into an answer: nothing to push,
// or the runtime's own text as the error.
GraphAnswer failed_text(std::expected<void, std::string> done) {
  if (!done) return std::unexpected(object_message(std::move(done.error())));
  return VmValue::None();
}

// --- Objects and windows ---

GraphAnswer window_valid_region(const GraphCall& c) {
  const std::int32_t window = pop_int(c.thread);
  const std::uint32_t out = pop_address(c.thread);
  const auto region = c.runtime.window_valid_region(window);
  // A bad handle ends the instruction with an error, so the only value this call pushes is 1.
  if (!region) return std::unexpected(object_message("無効なウィンドウハンドルが指定されました"));
  QM_TRY(write_vm_dwords(c.thread, out, *region));
  return VmValue::Int(1);
}

// The output address works in both directions: its first dword is read as an argument for the
// property, and the property's words are then written over it.
GraphAnswer object_property(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t parameter = pop_int(thread);
  const std::int32_t object = pop_int(thread);
  const std::uint32_t output = pop_address(thread);
  // Has to be read before the result is written to the same place. An address that cannot be read
  // counts as argument 0 here and does not fail the call by itself.
  const auto argument = static_cast<std::int32_t>(read_vm_int(thread, output, 2).value_or(0));
  auto words = c.runtime.get_object_property(object, parameter, argument);
  if (!words) {
    // Error 5 blames the parameter number and 255 the object handle; every other code is reported
    // as a bad argument, quoted in decimal and hexadecimal.
    if (words.error() == 5)
      return std::unexpected(object_message(fmt::format("サポートされていないパラメータ番号 [ 0x{:08X} ] が設定されました",
                                                 static_cast<std::uint32_t>(parameter))));
    if (words.error() == 255) return std::unexpected(invalid_object());
    return std::unexpected(object_message(fmt::format("取得対象パラメータ [ 0x{:08X} ] に渡された引数 [ {} ( 0x{:08X} ) ] に誤りがあります",
                                               static_cast<std::uint32_t>(parameter), argument,
                                               static_cast<std::uint32_t>(argument))));
  }
  // The runtime decides how many words a property has, so the script's buffer must be large enough
  // for the property it asks for.
  QM_TRY(write_vm_dwords(thread, output, *words));
  return VmValue::None();
}

GraphAnswer composite_position(const GraphCall& c) {
  const std::int32_t object = pop_int(c.thread);
  const std::uint32_t output = pop_address(c.thread);
  const auto position = c.runtime.object_composite_position(object);
  // An invalid object returns before the write, so the output keeps its old contents.
  if (!position) return std::unexpected(invalid_object());
  QM_TRY(write_words(c.thread, output, {position->first, position->second}));
  return VmValue::None();
}

// Graph91_3E: forwarded, its answer kept at the fixed address where the engine family left it.
constexpr std::uint32_t kAttachAnswerAddress = 1072;

// Unlike its neighbours, this call does not pop its arguments one by one: it collects them as a
// forwarded call would, lets the runtime dispatch it, and stores the answer in VM memory without
// pushing it.
GraphAnswer attach_child_object(const GraphCall& c) {
  NativeCall call = QM_TRY(collect_native_call_args(c.thread, 0x3E, 0x91));
  const NativeCallResult answer = c.runtime.dispatch_graph_call(call);
  // A failure returns before the store, so the fixed address keeps the answer of an earlier call.
  if (answer.is_failed()) return std::unexpected(object_message(answer.error()));
  std::int32_t value = 0;
  // An unhandled call is only flagged on the runtime; it goes on and stores 0, as does an answer
  // that is neither an Int, a Ptr nor a Func.
  if (answer.is_not_handled()) c.runtime.unhandled_call = true;
  else if (answer.value().is_int() || answer.value().is_ptr() || answer.value().is_func()) value = handle_of(answer.value());
  QM_TRY(write_vm_int(c.thread, kAttachAnswerAddress, 2, static_cast<std::uint32_t>(value)));
  return VmValue::None();
}

// --- Landscapes ---

GraphAnswer landscape_call(const GraphCall& c) {
  VmThread& thread = c.thread;
  RuntimeHost& runtime = c.runtime;
  // The cases take different arguments, so each pops its own; nothing may be popped ahead of the
  // switch.
  switch (c.number) {
    case 0x73: {
      const std::int32_t mode = pop_int(thread);
      const std::int32_t landscape = pop_int(thread);
      const std::uint32_t cell_out = pop_address(thread);
      const auto hit = runtime.hit_test_landscape(landscape, mode);
      // There are three outcomes: an error ends the instruction, no hit answers 0 without touching
      // the output, and a hit writes two dwords and answers 1.
      if (!hit) return std::unexpected(object_message(hit.error()));
      if (!*hit) return VmValue::Int(0);
      QM_TRY(write_words(thread, cell_out, {(*hit)->first, (*hit)->second}));
      return VmValue::Int(1);
    }
    case 0x78: {
      const std::uint32_t columns = pop_address(thread);
      const std::int32_t column_count = pop_int(thread);
      const std::int32_t spacing = pop_int(thread);
      const std::uint32_t parts = pop_address(thread);
      const std::int32_t part_count = pop_int(thread);
      const std::int32_t bitmap = pop_int(thread);
      const std::int32_t landscape = pop_int(thread);
      // Parts are records of 5 dwords (20 bytes) and columns records of 34 (136 bytes). Both
      // arrays are read before the runtime is called, so a bad range in either leaves the
      // landscape as it was.
      const auto part_records = QM_TRY(read_records<5>(thread, parts, part_count));
      const auto column_records = QM_TRY(read_records<34>(thread, columns, column_count));
      return failed_text(runtime.configure_landscape_parts(landscape, bitmap, part_records, spacing, column_records));
    }
    case 0x79: {
      const std::uint32_t cells = pop_address(thread);
      const std::int32_t height = pop_int(thread);
      const std::int32_t width = pop_int(thread);
      const std::int32_t landscape = pop_int(thread);
      std::vector<std::int32_t> values;
      // Cells are read only for sides of 1 to 256, at most 65536 dwords. For other sizes the read
      // is skipped and the runtime gets the sides as passed with an empty list, so the verdict on
      // them is the runtime's.
      if (width >= 1 && width <= 256 && height >= 1 && height <= 256)
        values = QM_TRY(read_vm_dwords(thread, cells, std::uint64_t{static_cast<std::uint32_t>(width)} *
                                                          static_cast<std::uint32_t>(height)));
      return failed_text(runtime.configure_landscape_map(landscape, width, height, values));
    }
    case 0x7A: {
      const std::uint32_t guides = pop_address(thread);
      const std::int32_t guide_count = pop_int(thread);
      const std::int32_t bitmap = pop_int(thread);
      const std::int32_t landscape = pop_int(thread);
      // Guides use the same record size as parts, 5 dwords; a negative count gives an empty list.
      const auto records = QM_TRY(read_records<5>(thread, guides, guide_count));
      return failed_text(runtime.configure_landscape_guides(landscape, bitmap, records));
    }
    case 0x7B: {
      const std::int32_t value = pop_int(thread);
      const std::int32_t guide = pop_int(thread);
      const std::int32_t layer = pop_int(thread);
      const std::uint32_t points = pop_address(thread);
      const std::int32_t point_count = pop_int(thread);
      const std::int32_t landscape = pop_int(thread);
      const auto records = QM_TRY(read_records<2>(thread, points, point_count));
      std::vector<std::pair<std::int32_t, std::int32_t>> pairs(records.size());
      // The runtime takes pairs, so each two-dword record is converted, keeping its order.
      std::transform(records.begin(), records.end(), pairs.begin(), [](const auto& r) { return std::pair{r[0], r[1]}; });
      return failed_text(runtime.set_landscape_cell_guides(landscape, pairs, layer, guide, value));
    }
    default: {  // 0x7E
      const std::int32_t column = pop_int(thread);
      const std::int32_t line = pop_int(thread);
      const std::int32_t landscape = pop_int(thread);
      const std::uint32_t value_out = pop_address(thread);
      const auto value = runtime.landscape_cell_value(landscape, line, column);
      if (!value) return std::unexpected(object_message(value.error()));
      // As with the hit test, an error and an absent value differ: the first ends the instruction,
      // the second answers 0 and writes nothing.
      if (!*value) return VmValue::Int(0);
      QM_TRY(write_vm_int(thread, value_out, 2, static_cast<std::uint32_t>(**value)));
      return VmValue::Int(1);
    }
  }
}

// --- Text ---

constexpr std::uint32_t kLabelRecord = 128;
// A fragment record holds its text from offset 0 and two dwords at offsets 120 and 124, which end
// exactly at 128.
constexpr std::uint32_t kFragmentRecord = 128;
// The text may fill bytes 0 to 94; byte 95 stays zero from the clearing, so even the longest text
// is terminated.
constexpr std::size_t kFragmentText = 95;
// Bounds the output of one call to 16 * 128 = 2048 bytes.
constexpr std::size_t kFragmentsPerCall = 16;

GraphAnswer ruby_matches(const GraphCall& c) {
  const std::uint32_t output = pop_address(c.thread);
  const std::vector<std::uint8_t> text = QM_TRY(pop_text_arg(c.thread));
  const auto [matches, count] = c.runtime.collect_ruby_matches(text);
  // Without a match the output is left alone, so the script should look at the count before
  // reading it.
  if (count >= 1) QM_TRY(write_text_result(c.thread, output, matches));
  if (c.debug)
    QM_DEBUG("quillmere_vm", "GraphCountTextSubstitutionMatches text={} matches={} count={}",
             decode_bytes_to_text(c.thread, text), matches, count);
  return VmValue::Int(count);
}

GraphAnswer text_labels(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::uint32_t output = pop_address(thread);
  const std::vector<std::uint8_t> text = QM_TRY(pop_text_arg(thread));
  const std::vector<std::string> labels = extract_text_labels(text);
  // Output 0 asks only for the number of labels. With an output, the script must provide 128 bytes
  // for each label found, since the call takes no limit.
  if (output != 0) {
    for (std::size_t i = 0; i < labels.size(); ++i) {
      // A label of exactly 128 bytes is accepted and fills its record; 129 is an error. Records
      // written before the one that fails stay in memory.
      if (labels[i].size() > kLabelRecord)
        return std::unexpected(object_message(fmt::format("text label of {} bytes does not fit its 128-byte record", labels[i].size())));
      const std::uint32_t record = output + static_cast<std::uint32_t>(i) * kLabelRecord;
      // Cleared first because the label is written without padding; otherwise a short label would
      // be followed by what the record held before.
      QM_TRY(zero_vm_bytes(thread, record, kLabelRecord));
      QM_TRY(write_vm_bytes(thread, record, std::span(reinterpret_cast<const std::uint8_t*>(labels[i].data()), labels[i].size())));
    }
  }
  return VmValue::Int(static_cast<std::int32_t>(labels.size()));
}

// The output address is the last argument and the text the first, so the address must be popped
// before the text.
GraphAnswer strip_markup(const GraphCall& c) {
  const std::uint32_t output = pop_address(c.thread);
  const std::vector<std::uint8_t> text = QM_TRY(pop_text_arg(c.thread));
  QM_TRY(write_plain_text(c.thread, output, strip_text_markup(text)));
  return VmValue::None();
}

GraphAnswer named_font_transform(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::uint32_t values = pop_address(thread);
  const std::int32_t count = pop_int(thread);
  const std::string face = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  // The count is checked after all three arguments are popped and before the values are read, so
  // the copy below cannot run past its five slots.
  if (count != 4 && count != 5)
    return std::unexpected(object_message(fmt::format("無効なパラメータ数 [ {} ] が指定されました", count)));
  const std::vector<std::int32_t> words = QM_TRY(read_vm_dwords(thread, values, count_of(count)));
  // Starts as zeros, so a call with four values passes 0 as the fifth.
  std::array<std::int32_t, 5> transform{};
  std::copy(words.begin(), words.end(), transform.begin());
  return failed_text(c.runtime.register_named_font_transform(face, transform));
}

// The first argument is popped only to keep the stack in step; its value is not used. Output 0
// asks for the number of values alone.
GraphAnswer pending_text_values(const GraphCall& c) {
  const std::uint32_t output = pop_address(c.thread);
  (void)pop_value(c.thread);
  const std::vector<std::int32_t> values = c.runtime.pending_text_values();
  if (output != 0) QM_TRY(write_vm_dwords(c.thread, output, values));
  return VmValue::Int(static_cast<std::int32_t>(values.size()));
}

GraphAnswer text_output_pair(const GraphCall& c) {
  const std::uint32_t output = pop_address(c.thread);
  const std::int32_t selector = pop_int(c.thread);
  // Refused before the runtime is asked. The two selectors write different amounts: 256 fills two
  // dwords, 257 a single one.
  if (selector != 256 && selector != 257)
    return std::unexpected(object_message(fmt::format("無効なパラメータ番号 [ {} ] が指定されました", selector)));
  // The wide value is split with its low half first: 0x100000002 is stored as the dwords 2 and 1.
  const TextOutputValues values = c.runtime.text_output_values();
  if (selector == 256)
    QM_TRY(write_words(c.thread, output, {static_cast<std::int32_t>(values.wide & 0xFFFFFFFFu),
                                          static_cast<std::int32_t>(values.wide >> 32)}));
  else
    QM_TRY(write_vm_int(c.thread, output, 2, values.narrow));
  return VmValue::None();
}

GraphAnswer drain_text_fragments(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::uint32_t output = pop_address(thread);
  const std::vector<TextFragment> fragments = c.runtime.take_text_fragments();
  // With nothing to report, the call answers 0 and the output address is not touched.
  if (fragments.empty()) return VmValue::Int(0);
  const std::size_t count = std::min(fragments.size(), kFragmentsPerCall);
  // Clears all the records that will be used at once, which supplies the zero after each text and
  // the gap up to offset 120. Three fragments clear 384 bytes.
  QM_TRY(zero_vm_bytes(thread, output, std::uint64_t{count} * kFragmentRecord));
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t record = output + static_cast<std::uint32_t>(i) * kFragmentRecord;
    std::string text = encode_vm_text(thread, fragments[i].text);
    // The limit applies to the encoded bytes and not to characters, so it must follow the
    // encoding.
    if (text.size() > kFragmentText) text.resize(kFragmentText);
    QM_TRY(write_vm_bytes(thread, record, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    QM_TRY(write_words(thread, record + 120, {fragments[i].first, fragments[i].second}));
  }
  return VmValue::Int(static_cast<std::int32_t>(count));
}

// --- Movies and tone curves ---

constexpr std::uint8_t kLoadMovieJob = 10;        // DCProcLoadTalvexMV
// Chosen by a nonzero mode, which only Graph92 0xF1 can pass; Graph90 0xF4 always gets the job
// above.
constexpr std::uint8_t kLoadMovieHeaderJob = 11;  // DCProcLoadTMVHeader

// Graph92 0xF1 takes a mode after the four arguments of Graph90 0xF4 (handle_out, metadata_out, archive,
// resource); popping one for 0xF4 would take a value of the caller's own off the stack.
GraphAnswer load_movie(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t mode = c.group == 0x92 ? pop_int(thread) : 0;
  const std::string resource = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const std::string archive = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const std::uint32_t metadata_out = pop_address(thread);
  const std::uint32_t handle_out = pop_address(thread);
  const auto opened = c.runtime.open_movie_resource(archive, resource);
  // Both outputs are written only when the movie opened; after a failure the script's handle and
  // metadata keep their old values.
  if (opened) {
    QM_TRY(write_vm_int(thread, handle_out, 2, static_cast<std::uint32_t>(opened->handle)));
    QM_TRY(write_vm_dwords(thread, metadata_out, opened->metadata));
  }
  JobRequest job;
  job.job_index = mode != 0 ? kLoadMovieHeaderJob : kLoadMovieJob;
  // A failure to open is not an error of the instruction: the job is installed either way and
  // carries the error code here, with 0 for success.
  job.extra = opened ? 0u : static_cast<std::uint32_t>(opened.error());
  install_job_procedure(thread, c.number, c.group, job, c.debug);
  if (c.debug)
    QM_DEBUG("quillmere_vm", "Graph{:02X}:{:02X} TF_Movie load archive={} resource={} mode={} handle={} result={}",
             c.group, c.number, archive, resource, mode, opened ? opened->handle : 0,
             opened ? 0 : opened.error());
  return VmValue::None();
}

// The four calls share one argument list, the output address first and the source last, so both
// are popped before the switch. Their answers do not share a convention: the position read of
// 0x91F7 answers 1 for success, while the other three answer 0.
GraphAnswer movie_call(const GraphCall& c) {
  VmThread& thread = c.thread;
  RuntimeHost& runtime = c.runtime;
  const std::int32_t source = pop_int(thread);
  const std::uint32_t out = pop_address(thread);
  const std::uint32_t key = (std::uint32_t{c.group} << 8) | c.number;
  switch (key) {
    case 0x90F7: {
      const auto attached = runtime.attach_movie_resource(source);
      // The runtime's error code is handed to the script as the result, and the output is not
      // written.
      if (!attached) return VmValue::Int(attached.error());
      QM_TRY(write_vm_int(thread, out, 2, static_cast<std::uint32_t>(*attached)));
      return VmValue::Int(0);
    }
    case 0x91F1: {
      const auto [status, duration] = runtime.start_movie(source);
      // The duration is stored only for status 0; any other status is passed on with the output
      // untouched.
      if (status == 0) QM_TRY(write_vm_int(thread, out, 2, static_cast<std::uint32_t>(duration)));
      return VmValue::Int(status);
    }
    case 0x91F7: {
      const auto position = runtime.movie_position(source);
      // Here 0 means that there is no position, the opposite of its meaning in the other cases.
      if (!position) return VmValue::Int(0);
      QM_TRY(write_vm_int(thread, out, 2, static_cast<std::uint32_t>(*position)));
      return VmValue::Int(1);
    }
    default: {  // 0x92F5
      const BitmapMoviePosition position = runtime.bitmap_movie_position(source);
      // On failure the value field holds the code to answer with, and on success the position to
      // store, so it must not be written before this test.
      if (position.failed) return VmValue::Int(position.value);
      QM_TRY(write_vm_int(thread, out, 2, static_cast<std::uint32_t>(position.value)));
      return VmValue::Int(0);
    }
  }
}

GraphAnswer register_tone_curve(const GraphCall& c) {
  const std::uint32_t points = pop_address(c.thread);
  const std::int32_t identifier = pop_int(c.thread);
  // A null address turns the call into a removal, and removing an identifier the runtime does not
  // accept is an error.
  if (points == 0) {
    if (!c.runtime.remove_tone_curve(identifier))
      return std::unexpected(
          object_message(fmt::format("登録先に指定されたトーンカーブの識別番号 [ {} ] は無効です", identifier)));
    return VmValue::None();
  }
  // A curve is always six dwords, 24 bytes, so the copy below fills the array exactly.
  const std::vector<std::int32_t> words = QM_TRY(read_vm_dwords(c.thread, points, 6));
  std::array<std::int32_t, 6> values{};
  std::copy(words.begin(), words.end(), values.begin());
  c.runtime.build_tone_curve(identifier, values);
  return VmValue::None();
}

}  // namespace

// Splits the object family by group and number. Calls grouped on one line share a handler that
// tells them apart again from the same group and number, so a new case has to be added in both
// places.
GraphAnswer serve_object_call(const GraphCall& c) {
  const std::uint32_t key = (std::uint32_t{c.group} << 8) | c.number;
  switch (key) {
    case 0x9089: return window_valid_region(c);
    case 0x90CC: return register_tone_curve(c);
    case 0x90F4: case 0x92F1: return load_movie(c);
    case 0x90F7: case 0x91F1: case 0x91F7: case 0x92F5: return movie_call(c);
    case 0x9138: return object_property(c);
    case 0x913D: return composite_position(c);
    case 0x913E: return attach_child_object(c);
    case 0x9173: case 0x9178: case 0x9179: case 0x917A: case 0x917B: case 0x917E: return landscape_call(c);
    case 0x9195: return ruby_matches(c);
    case 0x919B: return measure_text(c.thread, c.runtime);
    case 0x919E: return text_labels(c);
    case 0x919F: return strip_markup(c);
    case 0x920E: return named_font_transform(c);
    case 0x9294: return pending_text_values(c);
    case 0x929B: return text_output_pair(c);
    // Stands for 0x929E alone, as long as every other number in the object tables has a case
    // above.
    default: return drain_text_fragments(c);  // 0x929E
  }
}

}  // namespace quillmere::vm
