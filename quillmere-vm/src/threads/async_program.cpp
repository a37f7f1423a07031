/*
 * Runs script programs as separate threads that take turns with one shared VM memory. A new thread
 * is built with empty memory and appended to its parent's task list; around a slice, the memory,
 * heap bookkeeping, tables and other shared state are moved into it and afterwards moved back by
 * the same transfer with the roles swapped. Each thread keeps its own local window and the typed
 * values inside it. Messages and callbacks a slice produced are taken out of the program first and
 * queued on the receiving thread in a second step. The remaining functions read state for trace
 * logs and change nothing in the thread.
 */
#include "quillmere-vm/src/threads/async_program.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/diagnostics/trace_switches.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/threads/local_window.hpp"
#include "quillmere-vm/src/threads/thread_messages.hpp"
#include "quillmere-vm/src/threads/thread_regions.hpp"

namespace quillmere::vm {

namespace {

// Or-ed onto an offset measured from the start of frame memory to form an address that read_vm_int
// accepts.
constexpr std::uint32_t kFrameTag = 0x08000000;

std::string program_name(const ProgramRef& program) {
  return program && program->script_name ? *program->script_name : std::string("<anonymous>");
}

// The range is half-open: an offset equal to kLocalWindowEnd already counts as shared.
bool is_local_offset(std::uint32_t offset) noexcept { return offset >= kLocalWindowBase && offset < kLocalWindowEnd; }

// Splits the typed values into those inside the local window and the rest.
std::pair<ShadowValues, ShadowValues> split_local(const ShadowValues& values) {
  // The values are copied, so the source stays complete until the caller replaces it.
  ShadowValues local, shared;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const std::uint32_t offset = values.offsets()[i];
    (is_local_offset(offset) ? local : shared).insert_or_assign(offset, values.values()[i]);
  }
  return {std::move(local), std::move(shared)};
}

// Where both hold a value at the same offset, the one from `from` wins.
void merge_into(ShadowValues& into, const ShadowValues& from) {
  for (std::size_t i = 0; i < from.size(); ++i) into.insert_or_assign(from.offsets()[i], from.values()[i]);
}

std::uint64_t record_count(const VmThread& thread) {
  std::uint64_t total = 0;
  for (const auto& [key, table] : thread.record_tables) total += table.records.size();
  return total;
}

void log_record_transfer(const char* message, const VmThread& from, const VmThread& to) {
  // The switch is tested first because the record counts below walk through each table.
  if (!async_record_trace_enabled()) return;
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_vm",
                ({"source_thread", fmt::format("{}", from.thread_id)},
                 {"destination_thread", fmt::format("{}", to.thread_id)},
                 {"source_tables", fmt::format("{}", from.record_tables.size())},
                 {"destination_tables", fmt::format("{}", to.record_tables.size())},
                 {"source_records", fmt::format("{}", record_count(from))},
                 {"destination_records", fmt::format("{}", record_count(to))}),
                "{}", message);
}

// A word of memory at a memory offset; 0 past the memory's end.
std::uint32_t memory_word(const VmThread& thread, std::uint64_t offset) {
  // Takes a plain memory offset with no address translation. The 64-bit type keeps the addition
  // from wrapping for offsets near the 32-bit limit.
  if (offset + 4 > thread.memory.size()) return 0;
  const std::uint8_t* p = thread.memory.data() + offset;
  return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// The frame address `displacement` bytes below the frame base, not below 0.
std::uint32_t clamped_frame_address(const VmThread& thread, std::uint32_t displacement) {
  // With frame_base 0x100 and displacement 0x90 this gives 0x08000070; with frame_base 0x50 the
  // subtraction would wrap, so the result is 0x08000000.
  return kFrameTag | (thread.frame_base > displacement ? thread.frame_base - displacement : 0);
}

// A failed read and a stored 0 look the same to the caller, which is enough for trace output.
std::uint32_t word_or_zero(const VmThread& thread, std::uint32_t address) {
  return read_vm_int(thread, address, 2).value_or(0);
}

// "+00=0x00000001 +04=<bad> ..." for `count` words from `address`.
std::string word_list(const VmThread& thread, std::uint32_t address, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (!out.empty()) out += ' ';
    // Each word is read on its own, so one unreadable address shows as <bad> while its neighbours
    // are still printed.
    const auto word = read_vm_int(thread, address + static_cast<std::uint32_t>(4 * i), 2);
    out += word ? fmt::format("+{:02X}=0x{:08X}", 4 * i, *word) : fmt::format("+{:02X}=<bad>", 4 * i);
  }
  return out;
}

// The current program's name without its instance suffix.
std::string base_program_name(const VmThread& thread) {
  std::string name = thread.current_program < thread.programs.size() ? program_name(thread.programs[thread.current_program])
                                                                      : std::string("<anonymous>");
  // The hooks below compare the end of the name, which a suffix would hide:
  // "mtnmngr._tp#instance=3" becomes "mtnmngr._tp".
  if (const auto cut = name.find("#instance="); cut != std::string::npos) name.resize(cut);
  return name;
}

}  // namespace

// A program arrives either directly as a program value or as an address. For an address, the typed
// value stored at the translated offset decides; the raw bytes in memory are not looked at. Null
// means that neither way led to a program.
ProgramRef resolve_program_value(const VmThread& thread, const VmValue& value) {
  if (value.is_program()) return value.as_program();
  if (!value.is_int() && !value.is_ptr()) return nullptr;
  const std::uint32_t offset = translate_vm_address(thread, value.int_view());
  if (offset == kInvalidOffset) return nullptr;
  const VmValue* stored = thread.shadow_values.find(offset);
  return stored && stored->is_program() ? stored->as_program() : nullptr;
}

std::optional<std::int32_t> create_async_program(VmThread& parent, const VmValue& value, std::vector<VmValue> messages,
                                                 bool is_child, std::int32_t id, bool trace) {
  // Resolved before anything is built, so a value that names no program leaves the parent
  // unchanged.
  ProgramRef program = resolve_program_value(parent, value);
  if (!program) return std::nullopt;
  // Memory, heap, typed values, the global region, the instance counter and the id counter start empty:
  // every slice moves the live ones in. The rest of the shared state is copied only to fill the thread.
  auto thread = std::make_unique<VmThread>(construct_vm_thread(MemoryBuffer(), {}));
  thread->engine_variant = parent.engine_variant;
  thread->runtime_profile = parent.runtime_profile;
  thread->private_use_remap = parent.private_use_remap;
  thread->game_text_encoding = parent.game_text_encoding;
  thread->merge_raw_escapes = parent.merge_raw_escapes;
  // This record is shared rather than duplicated: a text mode chosen by one thread applies to its
  // parent as well.
  thread->system81 = parent.system81;
  thread->system80 = parent.system80;
  thread->primary_root = parent.primary_root;
  thread->secondary_root = parent.secondary_root;
  thread->validated_root = parent.validated_root;
  thread->global_config_size = parent.global_config_size;
  thread->system_wait_state = parent.system_wait_state;
  thread->exclusive = parent.exclusive;
  thread->exclusive_owner = parent.exclusive_owner;
  thread->record_tables = parent.record_tables;
  install_program(*thread, program, false);

  // The program's code image is its code window; its window 1 starts empty.
  const auto code = program->code.bytes();
  // Code beyond one window half is cut off here, since the window has no room for it.
  const auto image = code.first(std::min<std::size_t>(code.size(), kLocalWindowHalf));
  LocalWindow window;
  window.bytes.assign(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(used_part_length(image, image.size())));
  // A first-half length of 0 makes transfer_shared_state count all of `bytes` as the second half,
  // which is the code window.
  window.first_half_len = 0;
  thread->local_window = std::move(window);

  // A new thread fills a stack mirror of 4096 values (96 KiB), more than a thousand plain instructions
  // write: charged as the creating instruction's work, so a program that creates threads in a loop ends
  // its pass after as much work as its budget allows instead of filling memory with thousands of them.
  note_vm_work(parent, kStackSlots * sizeof(VmValue));

  // A child runs under the id its caller supplies; otherwise the parent draws a fresh one and `id`
  // is ignored.
  const std::int32_t thread_id = is_child ? id : draw_thread_id(parent);
  // Links hold a thread id plus 1 so that 0 can mean "no thread": a parent with id 0 is stored as
  // 1.
  thread->cthread.parent_link = static_cast<std::int32_t>(parent.thread_id) + 1;
  thread->thread_id = static_cast<std::uint32_t>(thread_id);
  thread->script_slots = parent.script_slots;
  // A message the queue refuses is dropped without stopping the creation; the result still reports
  // the new thread's id.
  for (VmValue& message : messages) (void)enqueue_thread_message(*thread, std::move(message));
  const std::string name = program_name(program);
  parent.task_list.push_back(TaskEntry{name, std::move(thread), 1, 0});
  // Has to follow the push_back, because the chain is rebuilt from the task list and the new entry
  // must be in it. `thread` has been moved from by now, hence the separate copies of the name and
  // id.
  relink_thread_chain(parent);
  if (trace && platform::log::enabled(platform::log::Level::Info))
    QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_vm",
                  ({"program", name}, {"thread_id", fmt::format("{}", thread_id)}), "VM async program created");
  return thread_id;
}

// Hands the running state from one thread to the other. Afterwards `to` owns the full memory with
// its own window in place, while `from` has empty memory and its window saved in local_window.
// Calling it again with the arguments exchanged gives the state back, so the calls must come in
// pairs around a slice; until the second one, `from` cannot serve reads from memory.
void transfer_shared_state(VmThread& from, VmThread& to) {
  log_record_transfer("VM indexed-record state transfer begin", from, to);

  // Memory: `from`'s memory with its window marks and scratch.
  MemoryBuffer memory = std::exchange(from.memory, MemoryBuffer());
  // The numbering crosses over: mark1 belongs to window2_mark and mark2 to window1_mark. The
  // assignments after the swap use the same crossing, and changing just one side would attach each
  // length to the wrong half.
  std::size_t mark1 = std::exchange(from.window2_mark, 0);  // window 1 (memory 0x800000)
  std::size_t mark2 = std::exchange(from.window1_mark, 0);  // code window (memory 0x900000)
  // Must come before the swap, which takes a span across both window halves; a buffer ending
  // earlier would make that span invalid.
  ensure_window_memory(memory, mark1, mark2);
  std::vector<std::uint8_t> scratch = std::exchange(from.window_scratch, {});

  // The window `to` brings: its saved window, else the window part of its own memory.
  LocalWindow incoming;
  // A thread that is not running normally has its window saved here. A thread that still has
  // memory of its own gets the window cut out of it, and one with neither brings an empty window.
  if (to.local_window) {
    incoming = std::move(*to.local_window);
    to.local_window.reset();
  } else if (to.memory.size() != 0) {
    std::size_t m1 = 0, m2 = 0;
    ensure_window_memory(to.memory, m1, m2);
    incoming = compact_local_window(to.memory.span().subspan(kLocalWindowBase, 2 * kLocalWindowHalf));
  }
  // What `to` had in its own memory outside the window is discarded; the memory of `from` takes
  // its place.
  to.memory = MemoryBuffer();
  // The lengths are read before the swap because `incoming` holds the other thread's window
  // afterwards. With 0x350 bytes and a first half of 0x50, they are 0x50 and 0x300.
  const std::uint64_t incoming_first = incoming.first_half_len;
  const std::uint64_t incoming_second = incoming.bytes.size() - incoming.first_half_len;

  swap_local_window(incoming, memory.span().subspan(kLocalWindowBase, 2 * kLocalWindowHalf), scratch, mark1, mark2);
  // After the swap this is the window `from` was using, saved until it gets the memory back.
  from.local_window = std::move(incoming);
  to.window2_mark = static_cast<std::size_t>(incoming_first);
  to.window1_mark = static_cast<std::size_t>(incoming_second);
  to.memory = std::move(memory);
  to.window_scratch = std::move(scratch);

  // Typed values: the shared ones go with the memory, the local ones stay with their thread.
  auto [from_local, from_shared] = split_local(from.shadow_values);
  auto [to_local, to_shared] = split_local(to.shadow_values);
  // The two sets cannot collide: one has no offset inside the window, the other has no offset
  // outside it. The shared values `to` held before are dropped, as they described memory it no
  // longer has.
  merge_into(from_shared, to_local);
  to.shadow_values = std::move(from_shared);
  from.shadow_values = std::move(from_local);

  // The rest of the shared program state changes hands whole.
  std::swap(from.handle_tables, to.handle_tables);
  std::swap(from.search_hints, to.search_hints);
  // The free list, heap top and allocations describe the memory buffer moved above, so they must
  // travel with it; otherwise `to` would allocate over blocks already in use.
  std::swap(from.free_blocks, to.free_blocks);
  std::swap(from.free_blocks_need_full_merge, to.free_blocks_need_full_merge);
  std::swap(from.heap_top, to.heap_top);
  std::swap(from.heap_allocations, to.heap_allocations);
  std::swap(from.materialized_strings, to.materialized_strings);
  std::swap(from.global_region, to.global_region);
  std::swap(from.watched_offsets, to.watched_offsets);
  std::swap(from.scenario_images, to.scenario_images);
  std::swap(from.script_slots, to.script_slots);
  std::swap(from.instance_counter, to.instance_counter);
  std::swap(from.record_tables, to.record_tables);
  // The next handle goes with its tables. Left behind, it could give out a number that a moved
  // table already uses.
  std::swap(from.next_record_table_handle, to.next_record_table_handle);
  std::swap(from.indexed_record_tables, to.indexed_record_tables);
  std::swap(from.next_indexed_record_handle, to.next_indexed_record_handle);
  std::swap(from.read_flag_tables, to.read_flag_tables);
  std::swap(from.global_config_size, to.global_config_size);
  std::swap(from.primary_root, to.primary_root);
  std::swap(from.secondary_root, to.secondary_root);
  std::swap(from.validated_root, to.validated_root);
  std::swap(from.system_wait_state, to.system_wait_state);
  std::swap(from.clock_base, to.clock_base);
  std::swap(from.clock_elapsed_ms, to.clock_elapsed_ms);
  std::swap(from.exclusive, to.exclusive);
  std::swap(from.exclusive_owner, to.exclusive_owner);
  std::swap(from.next_thread_id, to.next_thread_id);
  std::swap(from.save_integrity_key, to.save_integrity_key);
  std::swap(from.additional_resource_search, to.additional_resource_search);
  std::swap(from.resource_search_paths, to.resource_search_paths);
  std::swap(from.composite_archives, to.composite_archives);
  std::swap(from.string_namespaces, to.string_namespaces);
  std::swap(from.random_seed, to.random_seed);
  std::swap(from.async_binary_armed, to.async_binary_armed);

  log_record_transfer("VM indexed-record state transfer end", from, to);
}

// Rebuilds the links from the task list, in list order. For a thread with entries 5, 6 (finished)
// and 9, its own next_link becomes 6, entries 5 and 6 both get 10, and entry 9 gets 0. Run it
// again whenever entries are added, removed or finished, since the links are not updated elsewhere
// in this function's callers.
void relink_thread_chain(VmThread& thread) {
  std::vector<TaskEntry*> live;
  for (TaskEntry& entry : thread.task_list)
    if (!entry.finished && entry.thread) live.push_back(&entry);
  thread.cthread.next_link = live.empty() ? 0 : static_cast<std::int32_t>(live.front()->thread->thread_id) + 1;
  for (std::size_t i = 0; i < thread.task_list.size(); ++i) {
    TaskEntry& entry = thread.task_list[i];
    // A finished entry that still has its thread is linked too, but no other entry points to it.
    if (!entry.thread) continue;
    entry.thread->cthread.parent_link = static_cast<std::int32_t>(thread.thread_id) + 1;
    std::int32_t next = 0;
    for (std::size_t j = i + 1; j < thread.task_list.size(); ++j)
      if (!thread.task_list[j].finished && thread.task_list[j].thread) {
        next = static_cast<std::int32_t>(thread.task_list[j].thread->thread_id) + 1;
        break;
      }
    entry.thread->cthread.next_link = next;
  }
}

// Leaves both outboxes empty, so the next slice starts afresh and nothing is delivered twice.
SliceOutboxes take_slice_outboxes(VmThread& program) {
  return SliceOutboxes{std::exchange(program.root_outbox, {}), std::exchange(program.callback_outbox, {})};
}

void deliver_slice_outboxes(VmThread& thread, SliceOutboxes outboxes, bool trace) {
  // The first refused message ends message delivery and the remaining ones are lost with
  // `outboxes`. The callbacks are still queued after that.
  for (VmValue& message : outboxes.messages)
    if (!enqueue_thread_message(thread, std::move(message))) break;
  for (ProcedureCallback& callback : outboxes.callbacks) (void)queue_procedure_callback(thread, std::move(callback), trace);
}

// Counts non-zero words at fixed memory offsets. Memory that is too short reads as 0, so it lowers
// the counts instead of failing.
PumpSample sample_pump_trace(const VmThread& thread) {
  PumpSample sample;
  sample.scenario_pending = memory_word(thread, 0x66C);
  // The 80 entries of 0x1B0 bytes span 0x2C10 up to 0xB310, exactly where the table of the next
  // loop begins.
  for (std::uint64_t k = 0; k < 80; ++k) {
    if (memory_word(thread, 0x2C10 + 0x1B0 * k) != 0) ++sample.motion_active;
    if (memory_word(thread, 0x2C18 + 0x1B0 * k) != 0) ++sample.motion_pending;
  }
  for (std::uint64_t j = 0; j < 64; ++j) {
    const std::uint64_t base = 0xB310 + 0xC88 * j;
    const std::uint32_t first = memory_word(thread, base);
    // Tested before the `continue`, so an entry whose first word is 0 can still count as pending.
    if (memory_word(thread, base + 4) != 0) ++sample.body_pending;
    if (first == 0) continue;
    ++sample.body_active;
    if (!sample.body_records.empty()) sample.body_records += ' ';
    sample.body_records += fmt::format("{}:[", j);
    for (std::uint64_t w = 0; w < 6; ++w)
      sample.body_records += fmt::format("{}0x{:08X}", w == 0 ? "" : ",", memory_word(thread, base + 4 * w));
    sample.body_records += ']';
  }
  return sample;
}

// Call it while the program still holds the memory: once the state has been transferred away, the
// sampled words all read as 0.
void log_async_pump(const VmThread& program, const std::string& name, const SchedulerPassResult& result) {
  if (!platform::log::enabled(platform::log::Level::Info)) return;
  const PumpSample sample = sample_pump_trace(program);
  const auto frame_word = [&](std::uint32_t displacement) -> std::string {
    // Prints "-" when the displacement reaches below the frame memory, where clamped_frame_address
    // would silently use offset 0.
    if (program.frame_base < displacement) return "-";
    return fmt::format("0x{:08X}", word_or_zero(program, kFrameTag | (program.frame_base - displacement)));
  };
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_vm",
                ({"program", name}, {"steps", fmt::format("{}", result.steps)},
                 {"pc", fmt::format("{}", result.instruction_index)},
                 {"offset", fmt::format("0x{:08X}", result.current_offset)},
                 {"reason", step_outcome_name(result.outcome)}, {"mem_ptr", fmt::format("0x{:X}", program.frame_base)},
                 {"body_slot", frame_word(0x90)}, {"body_record_ptr", frame_word(0x50)},
                 {"scenario_pending", fmt::format("{}", sample.scenario_pending)},
                 {"motion_active", fmt::format("{}", sample.motion_active)},
                 {"motion_pending", fmt::format("{}", sample.motion_pending)},
                 {"body_active", fmt::format("{}", sample.body_active)},
                 {"body_pending", fmt::format("{}", sample.body_pending)}, {"body_records", sample.body_records}),
                "VM async program pump");
}

void motion_body_dispatch_hook(const VmThread& thread, std::uint32_t code_offset) {
  // The offset test comes first because it is cheap, while the name test builds a string.
  switch (code_offset) {
    case 0x2B8: case 0x2C7: case 0x2DA: case 0x2EF: case 0x310: case 0x31A: case 0x32B: break;
    default: return;
  }
  if (!base_program_name(thread).ends_with("mtnmngr._tp")) return;
  const std::uint32_t body_slot = word_or_zero(thread, clamped_frame_address(thread, 0x90));
  // An unreadable slot word comes back as 0 and is filtered out here too.
  if (body_slot != 12 && body_slot != 13) return;
  const std::uint32_t body_record = word_or_zero(thread, clamped_frame_address(thread, 0x50));
  std::string stack;
  for (const std::string& value : describe_stack_top(thread, 8)) stack += (stack.empty() ? "" : ", ") + value;
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_vm",
                ({"pc", fmt::format("{}", thread.instruction_index)}, {"offset", fmt::format("0x{:X}", code_offset)},
                 {"body_slot", fmt::format("{}", body_slot)}, {"body_record", fmt::format("0x{:08X}", body_record)},
                 {"record_words", word_list(thread, body_record, 6)}, {"stack", "[" + stack + "]"}),
                "MtnBodyDispatchTrace");
}

void msgwnd_loop_hook(const VmThread& thread, std::uint32_t code_offset) {
  switch (code_offset) {
    case 0x1072: case 0x1078: case 0x1085: case 0x1095: break;
    default: return;
  }
  if (!base_program_name(thread).ends_with("msgwndctrl._tp")) return;
  // The frame positions are clamped, so with a small frame_base several of these addresses can
  // coincide at 0x08000000.
  const std::uint32_t counter_addr = clamped_frame_address(thread, 0x214);
  const std::uint32_t counter = word_or_zero(thread, counter_addr);
  const std::uint32_t table_ptr_addr = clamped_frame_address(thread, 0x7E8);
  // An unreadable pointer becomes 0, and the count and record below are then taken from low
  // addresses; check table_ptr in the log before relying on them.
  const std::uint32_t table_ptr = word_or_zero(thread, table_ptr_addr);
  const std::uint32_t table_count = word_or_zero(thread, table_ptr + 0x10);
  // Records of 0xE4 bytes follow a 0x14-byte header: table 0x1000 with counter 2 gives 0x1000 +
  // 0x14 + 0x1C8 = 0x11DC. The sum is formed in 64 bits and capped, so a wild counter cannot wrap
  // round to a plausible address.
  const std::uint64_t record = std::uint64_t{table_ptr} + 0x14 + std::uint64_t{counter} * 0xE4;
  const auto record_addr = static_cast<std::uint32_t>(std::min<std::uint64_t>(record, 0xFFFFFFFFu));
  const std::uint32_t local_record = clamped_frame_address(thread, 0x7E0);
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_vm",
                ({"pc", fmt::format("{}", thread.instruction_index)}, {"offset", fmt::format("0x{:X}", code_offset)},
                 {"mem_ptr", fmt::format("0x{:X}", thread.frame_base)},
                 {"counter_addr", fmt::format("0x{:08X}", counter_addr)}, {"counter", fmt::format("{}", counter)},
                 {"table_ptr_addr", fmt::format("0x{:08X}", table_ptr_addr)},
                 {"table_ptr", fmt::format("0x{:08X}", table_ptr)}, {"table_count", fmt::format("{}", table_count)},
                 {"record_addr", fmt::format("0x{:08X}", record_addr)},
                 {"local_record", fmt::format("0x{:08X}", local_record)},
                 {"record_words", word_list(thread, record_addr, 10)},
                 {"local_words", word_list(thread, local_record, 10)}),
                "MsgWndLoopTrace");
}

}  // namespace quillmere::vm
