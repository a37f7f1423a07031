#pragma once
// `VmThread`: the state of one VM thread (root thread, child thread or asynchronous program). Several
// modules own parts of it; each part is listed under its owner's heading, and modules that arrive later
// add their fields here the same way. Engine thread only: nothing in it is locked.

#include <array>
#include <deque>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/diagnostics/dispatch_counter.hpp"
#include "quillmere-vm/src/interpreter/in_place_code.hpp"
#include "quillmere-vm/src/logic/logic_state.hpp"
#include "quillmere-vm/src/memory/memory_buffer.hpp"
#include "quillmere-vm/src/data/read_flags.hpp"
#include "quillmere-vm/src/data/records.hpp"
#include "quillmere-vm/src/memory/shadow_values.hpp"
#include "quillmere-vm/src/threads/runtime_profile.hpp"
#include "quillmere-vm/src/threads/system80_state.hpp"
#include "quillmere-vm/src/threads/system81_state.hpp"
#include "quillmere-vm/src/threads/thread_state.hpp"
#include "quillmere-vm/src/memory/value_stack_storage.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

inline constexpr std::size_t kStackSlots = 4096;        // ring slots; the live depth is 0..4095
inline constexpr std::size_t kHeapClassCount = 5;
inline constexpr std::size_t kRootMemorySize = 0x1000000;   // 16 MiB
inline constexpr std::size_t kRootGlobalRegionSize = 0x100000;  // 1 MiB
// The most entries a message queue, callback queue or outbox holds; later posts are refused.
inline constexpr std::size_t kThreadQueueCap = 65536;

struct DecodedResourceCache;

// Scenario code loaded into memory (filled by the scenario preprocessing).
struct ScenarioImage {
  std::string script_name;
  std::uint32_t base = 0;        // memory offset of the loaded image
  std::uint32_t code_start = 0;  // relative to base
  std::uint32_t code_end = 0;    // relative to base
  std::uint32_t size = 0;        // bytes loaded
};

// A numbered list of strings kept for scripts; an entry's index is its position. Entries hold UTF-8
// text and are encoded into the VM encoding on output, so that every call of the family agrees on
// non-ASCII text whatever form a script handed it in.
using StringNamespace = std::vector<std::string>;
// The namespaces by id. Ids with the top bit set are the engine's own lists (the data services keep
// their resource-name list at kResourceNameNamespace).
using StringNamespaces = std::map<std::int32_t, StringNamespace>;
inline constexpr std::int32_t kResourceNameNamespace = static_cast<std::int32_t>(0x80000000u);

// A free range of the target heap, both in heap offsets / bytes.
struct FreeBlock {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  friend bool operator==(const FreeBlock&, const FreeBlock&) = default;
};

// A string the engine wrote into a heap block on behalf of a `Str` value, keyed by the block's memory
// offset in `materialized_strings`.
struct MaterializedString {
  VmString text;
  std::uint32_t handle = 0;  // the heap handle of the block that holds it
};

// What the desktop-facing opcodes were last given. Nothing acts on these: the services they stand for
// do not exist on this platform, and the records only let diagnostics see what a script asked.
struct DesktopServiceRecords {
  bool memory_mode = false;                          // set_memory_mode: mode != 0
  std::int32_t modal_list_owner = 0;                 // modal_list
  std::string modal_list_template;
  std::array<std::int32_t, 7> resource_transform{};  // in pop order
  std::string clipboard_text;                        // clipboard_set
  std::array<std::int32_t, 5> resource_blend{};      // in pop order
};

// Where the thread is executing, for the memory watch trace; the interpreter supplies it.
struct VmTracePosition {
  std::size_t pc = 0;                  // instruction index
  std::optional<std::uint32_t> offset;  // code offset of that instruction, when there is one
  std::string program;                 // script name, "<anonymous>" when none
};

struct VmThread {
  VmThread(MemoryBuffer memory, std::vector<std::uint8_t> global_region);
  VmThread(VmThread&&) noexcept = default;
  VmThread& operator=(VmThread&&) noexcept = default;

  // --- Value stack (value_stack.hpp) ---
  ValueStack value_stack;             // live stack, bottom first; depth 0..4095
  std::vector<VmValue> stack_ring;   // slot d: copy of the value last pushed at depth d
  std::uint32_t stack_window = kStackSlots;
  std::uint32_t ring_position = 0;   // depth modulo stack_window
  std::uint32_t stack_changed = 0;   // set to 1 by every push and pop
  std::size_t low_water_mark = 0;    // saved and restored around native-call dispatch by the interpreter
  // Whether the wrap diagnostics were already emitted for this thread (one line each, ever).
  bool warned_push_wrap = false;
  bool warned_pop_wrap = false;

  // --- Memory (vm_memory.hpp) ---
  MemoryBuffer memory;                    // the memory vector; its size is the backed size
  std::vector<std::uint8_t> global_region;
  std::size_t window2_mark = 0x100000;    // high-water mark of window 2 (offsets 0x800000..0x8FFFFF)
  std::size_t window1_mark = 0x100000;    // high-water mark of window 1 (offsets 0x900000..0x9FFFFF)
  ShadowValues shadow_values;             // non-integer values stored at memory offsets
  std::vector<ScenarioImage> scenario_images;
  std::uint32_t thread_id = 1;            // the thread number reported in heap traces
  std::uint64_t construction_serial = 0;  // process-wide construction counter value
  // Watched memory offsets (the process-wide TRACE_WATCH_ADDR list unless a test sets its own).
  std::span<const std::uint32_t> watched_offsets;
  // Supplies the watch trace's position fields; empty gives pc 0, no offset, "<anonymous>".
  std::function<VmTracePosition(const VmThread&)> trace_position;

  // --- Target heap (target_heap.hpp) ---
  std::array<std::vector<std::uint32_t>, kHeapClassCount> handle_tables;  // entry: 0 free, else start + 1
  std::array<std::size_t, kHeapClassCount> search_hints{};
  std::vector<FreeBlock> free_blocks;         // sorted by start
  // Set when an allocation left a free entry starting on a 32 MiB boundary, which may now merge with
  // its successor: the next free then merges over the whole list instead of around the freed block.
  bool free_blocks_need_full_merge = false;
  std::uint32_t heap_top = 0x200000;          // bump pointer, a heap offset
  std::map<std::uint32_t, std::uint32_t> heap_allocations;  // block start -> size; its size() is allocation_count

  // --- VM strings (vm_strings.hpp) ---
  std::map<std::uint32_t, MaterializedString> materialized_strings;  // memory offset -> text
  std::shared_ptr<SharedSystem81State> system81;  // shared with the threads this thread starts
  std::shared_ptr<SharedSystem80State> system80;  // likewise (exclusion sections)
  // Text settings (see game_text in quillmere-script).
  std::optional<script::TextEncoding> game_text_encoding;  // the game's legacy encoding; absent: Shift_JIS
  bool merge_raw_escapes = false;  // join lead-byte escapes with their trail into pair escapes on reads
  std::uint8_t engine_variant = 0;
  RuntimeProfileRef runtime_profile = default_runtime_profile();  // the game's profile record (shared)
  // Remap private-use characters U+F700..U+F7FF after Shift_JIS decoding of VM text.
  bool private_use_remap = false;

  // --- Programs and position (interpreter.hpp, code_space.hpp, thread_regions.hpp) ---
  std::vector<ProgramRef> programs;            // the program table; slot 0 is the main program
  std::vector<std::uint32_t> program_bases;    // code address of each slot's first byte
  std::vector<std::uint8_t> program_flags;     // 1: the module is loaded in this thread's code space
  std::vector<std::size_t> load_order;         // slot indices in load order
  std::map<std::string, std::size_t> program_names;
  std::size_t current_program = 0;
  std::size_t instruction_index = 0;           // the next instruction of the current program
  std::vector<CallFrame> call_stack;
  std::vector<std::size_t> called_program_slots;
  std::map<std::uint8_t, ScriptSlot> script_slots;  // programs loaded by "script_load", by slot
  std::uint64_t instance_counter = 0;          // numbers the "#instance=" suffix of loaded programs
  std::vector<VmString> string_pool;           // strings push_string pushed as values, at most 0x4000
  std::uint32_t frame_base = 0;                // frame addresses are 0x08000000 | (frame_base - d)
  std::uint64_t global_config_size = 1024;
  CThreadRegisters cthread;
  JumpCache jump_cache;                        // see jump_to_code_offset
  InPlaceCodes in_place_codes;                 // see run_in_place

  // --- Scheduling and requests (scheduler.hpp) ---
  std::vector<TaskEntry> task_list;            // child threads and asynchronous programs
  std::uint8_t switch_requested = 0;
  std::int32_t switch_target = 0;
  std::uint8_t request_byte = 255;             // 255 none, 0 yield, 1 switch thread, 2 end pass, 3 terminate
  std::uint8_t halted = 0;
  std::uint8_t exclusive = 0;
  std::int32_t exclusive_owner = 0;
  std::int32_t host_wait = -2;                 // -2: not waiting for the host; -1 a plain request

  // --- Host requests (host_request.hpp) ---
  std::uint64_t host_request_id = 0;           // the request waited for while host_wait is not -2
  std::uint64_t host_output_count = 0;         // values the host's answer must carry
  std::optional<HostResponse> host_response;   // stored at completion, published at the next pass
  DialogOutputPlan host_dialog_plan;           // read while host_wait is 0, 1 or 2 (a dialog wait)

  // --- Thread messages (thread_messages.hpp); each queue holds at most kThreadQueueCap entries ---
  std::deque<VmValue> message_queue;
  std::deque<VmValue> root_outbox;               // messages to thread 1, delivered after the slice
  std::deque<ProcedureCallback> callback_outbox; // callbacks to thread 1, delivered after the slice
  std::uint8_t full_queue_warnings = 0;          // bits of the queues that already warned they are full

  CProcedure procedure;
  std::uint8_t in_async_slice = 0;
  std::uint8_t parent_waiting = 0;
  std::uint8_t capture_details = 0;
  std::unique_ptr<SchedulerPassResult> pending_result;  // a fault of a slice, returned by every later pass
  std::vector<SchedulerPassResult> kept_slice_results;
  std::uint64_t yield_count = 0;
  // Bytes the running instruction read, copied, converted or wrote over texts and memory blocks, and
  // the stack mirrors of the threads it created; the scheduler pass charges them against its step
  // budget after each instruction (note_vm_work).
  std::uint64_t work_bytes = 0;
  // The size the memory vector may grow to (kMemoryLimit in a game). A harness that runs untrusted
  // programs by the thousand lowers it: a single memory or text instruction may touch all of it.
  std::uint32_t memory_growth_limit = kMemoryLimit;

  // --- Diagnostics (scheduler.hpp; the lines and counts are in thread_diagnostics.hpp) ---
  InstructionRing instruction_ring;

  // --- Roots of the system calls (each ends with a backslash when set) ---
  std::optional<std::string> primary_root;
  std::optional<std::string> secondary_root;
  std::optional<std::string> validated_root;   // the folder of the error report

  // --- Thread regions and the local window (thread_regions.hpp, local_window.hpp) ---
  std::shared_ptr<ThreadRegion> thread_regions = std::make_shared<ThreadRegion>();
  std::optional<std::uint32_t> region_id;      // child threads only
  std::optional<std::uint32_t> owner_thread;   // child threads only
  std::int32_t next_thread_id = 2;
  std::uint32_t code_region_start = 0;         // 0 except in child threads
  std::optional<LocalWindow> local_window;
  std::vector<std::uint8_t> window_scratch;

  // --- Record stores (records.hpp, indexed_records.hpp) ---
  std::map<std::uint32_t, RecordTable> record_tables;  // open record tables by `store_map_key`
  std::uint32_t next_record_table_handle = 0;
  std::map<std::uint32_t, IndexedRecordTable> indexed_record_tables;  // by `store_map_key`
  std::uint32_t next_indexed_record_handle = 1;

  // --- Diagnostic records (thread_diagnostics.hpp) ---
  std::deque<std::string> recent_lines;      // the newest diagnostic lines, oldest first, at most 64
  DispatchCounter named_dispatch_counter;    // read as texts with named_dispatch_counts
  DispatchCounter dispatch_counter;          // read as texts with dispatch_counts
  std::uint8_t count_call_names = 0;         // 1: count_native_call counts; set by the scheduler each pass

  // --- Native calls and suspended procedures (native_audit.hpp, procedures.hpp, procedure_pass.hpp) ---
  std::map<std::string, std::uint64_t> audit_counters;  // "native-args:sys:0x80:0x5A" -> findings
  std::deque<ProcedureCallback> procedure_callbacks;    // queued while the thread waits on its procedure
  // The system wait state (set by the wait-state system call): 0 releases every wait at its first poll.
  std::int32_t system_wait_state = 1;
  // The thread clock that waits and timers read: `clock_base` + `clock_elapsed_ms`, wrapping at 32 bits
  // (milliseconds). The elapsed word follows the runtime's tick (read_thread_clock); installing a
  // program zeroes the base.
  std::uint32_t clock_base = 0;
  std::uint32_t clock_elapsed_ms = 0;
  std::uint8_t trace_procedures = 0;                    // 1: procedure installs and completions are traced

  // --- Data-service state the built-in system calls reach directly (builtins/) ---
  std::map<std::string, ReadFlagTable, std::less<>> read_flag_tables;  // by table name
  // The values below belong to the program state: they move with the memory into an asynchronous
  // program or child thread for its slice (transfer_shared_state), so every thread of a VM sees one copy.
  std::uint32_t save_integrity_key = 0;      // mixed into configuration-slot files by the data services
  bool additional_resource_search = false;   // Sys80_36
  std::deque<std::string> resource_search_paths;  // Sys80_37 puts new paths first
  // Composite archives: a name and the archives that stand behind it, in search order (Sys80_38).
  std::map<std::string, std::vector<std::string>, std::less<>> composite_archives;
  StringNamespaces string_namespaces;        // numbered string lists (Sys80_D8..DE); see StringNamespace
  std::uint32_t random_seed = 0;             // the last seed given to Sys80_00
  // Set by Sys80_53: the next resource read (Sys81_30) delivers its status at the next poll.
  bool async_binary_armed = false;
  // The texts of the last removable-medium search (Sys80_3F), shown when the medium is missing.
  std::string media_subdirectory;
  std::string media_prompt;
  // The last resource the file natives decoded whole, so that ranged reads of one large entry neither
  // read nor decode it again (resource_io.hpp).
  std::shared_ptr<const DecodedResourceCache> decoded_resource;

  // --- Desktop services that only record their operands (extended_opcodes.hpp) ---
  DesktopServiceRecords desktop_records;

  // --- The game-logic library behind opcode 0xD0 (logic/logic_dispatch.hpp) ---
  LogicState logic;
};

// A thread with the defaults: empty stack, ring of 4096 Int(0), the memory vector and global region
// taken over, window marks 0x100000, empty heap with heap_top 0x200000, fresh System80 and System81 states.
[[nodiscard]] VmThread construct_vm_thread(MemoryBuffer memory, std::vector<std::uint8_t> global_region);

// The root thread of a fresh VM: 16 MiB of memory and a 1 MiB global region, all zero.
[[nodiscard]] VmThread construct_root_vm_thread();

// Counts bytes of work of the running instruction (see VmThread::work_bytes).
inline void note_vm_work(VmThread& thread, std::uint64_t bytes) { thread.work_bytes += bytes; }

[[nodiscard]] inline std::size_t allocation_count(const VmThread& thread) { return thread.heap_allocations.size(); }

}  // namespace quillmere::vm
