#pragma once
// The records a VM thread keeps for the interpreter and the scheduler pass: why a thread stopped
// (`StepOutcome`), call frames, the register block that mirrors the engine family's thread object, the
// current procedure, the instruction ring, the pass result and the task list entry. `VmThread` holds
// them; they live in their own header so that the pass result can be boxed inside the thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

struct VmThread;

// Why a thread stopped running; the numbers are the stored codes. Codes above 11 halt the thread.
enum class StepOutcome : std::uint8_t {
  Completed = 0,
  Yielded = 1,
  SwitchedThread = 2,
  SchedulerPassEnded = 3,
  InterpreterTerminated = 4,
  WaitingForInput = 5,  // no interpreter path produces it; the code keeps its name
  WaitingForInputOrTime = 6,
  WaitingForTime = 7,
  WaitingForProcedure = 8,
  WaitingForHost = 9,
  QuantumExhausted = 10,
  WatchdogExceeded = 11,
  UnknownOpcode = 12,
  UnknownDispatch = 13,
  Error = 14,
};

[[nodiscard]] constexpr bool is_fatal_outcome(StepOutcome outcome) noexcept {
  return static_cast<std::uint8_t>(outcome) > 11;
}

// "Completed", "WatchdogExceeded", ...
[[nodiscard]] const char* step_outcome_name(StepOutcome outcome) noexcept;

// One entry of `call_stack`.
struct CallFrame {
  std::size_t program = 0;       // the caller's current program
  std::size_t return_index = 0;  // the caller's next instruction index
  std::size_t stack_depth = 0;   // value-stack depth at the call
  friend bool operator==(const CallFrame&, const CallFrame&) = default;
};

// Bits of `CThreadRegisters::cthread_state`.
inline constexpr std::uint32_t kProcedurePendingBit = 1u << 0;
inline constexpr std::uint32_t kProgramEndedBit = 1u << 31;

// The register block: the fields of the engine family's thread object that scripts and diagnostics
// see. Copied whole into every pass result. The thread id, stack window and ring position live in
// `VmThread` itself (`thread_id`, `stack_window`, `ring_position`, `stack_changed`).
struct CThreadRegisters {
  std::int32_t parent_link = 0;  // parent thread id + 1; 0 = none
  std::int32_t next_link = 0;    // next sibling's id + 1; 0 = none
  std::uint32_t code_area_size = 0x80000;
  std::uint32_t data_area_size = 0x40000;
  std::uint32_t stack_base = 0;       // ret does not return at or below this frame base
  std::uint32_t procedure_key = 0;    // call number + (group << 16) + 1 of the installed procedure; 0 none
  std::uint32_t cthread_state = 0;    // kProcedurePendingBit, kProgramEndedBit
  std::uint32_t current_offset = 0;   // code offset of the running instruction
  std::uint32_t next_offset = 0;      // code offset of the instruction after it
  std::uint32_t deadline = 0;         // thread timer, millisecond tick
  std::uint32_t message_flags = 0;    // thread-message pending flags
  std::uint32_t code_region_start = 0;
  std::uint32_t data_region_start = 0;
  std::uint32_t data_size_copy = 0;
  std::uint32_t module_count = 0;
  std::uint32_t code_used_end = 0;
  std::uint32_t code_used_end_copy = 0;  // the block keeps the code-used end twice
  std::uint8_t has_code = 0;              // code_used_end != 0
  std::uint8_t has_modules = 0;           // module_count != 0
  friend bool operator==(const CThreadRegisters&, const CThreadRegisters&) = default;
};

// The message settings a message call hands the interpreter with its display request, filled by the
// message windows from the runtime's message settings and then partly overwritten by the call's own
// arguments. Copied whole into the display procedure.
struct MessageProcedureParams {
  std::uint32_t auto_advance = 0;          // 1 when the script enabled auto-advance
  std::int32_t auto_advance_delay_ms = 0;  // never negative
  std::int32_t start_delay_ms = 0;         // 0 when the start delay is off
  std::uint32_t duration_ms = 0;           // the reveal duration
  std::array<std::int32_t, 2> reveal_animation{};  // steps, step delay
  std::array<std::int32_t, 2> settle_animation{};  // steps, step delay
  std::uint32_t input_scope = 2;           // packed: (scope << 16) | 0xFFFF, or 2 for the default scope
  std::uint32_t auxiliary_input_mask = 0;  // input classes the script added for message waits
  std::uint32_t flags = 0;                 // the kMessage...Flag bits below
  std::uint8_t caller_flag = 0;            // the call's flag argument (1 for the extended message calls)
  // How the call asked the display to complete and what its end waits for, as the script gave them.
  // Carried with the display; the poll ends a message by input, skip, auto-advance or its reveal alone.
  std::int32_t completion_control = 0;
  std::int32_t end_wait_policy = 0;

  friend bool operator==(const MessageProcedureParams&, const MessageProcedureParams&) = default;
};
inline constexpr std::uint32_t kMessageStartDelayFlag = 1u << 0;    // the start delay is on
// The window message call always sets it and the styled message takes it from its last control argument;
// carried with the display, which reads it for nothing yet.
inline constexpr std::uint32_t kMessageControlFlag = 1u << 3;
inline constexpr std::uint32_t kMessageHoldFlag = 1u << 16;         // the revealed message waits for input
inline constexpr std::uint32_t kMessageInputCompletesFlag = 1u << 24;  // input ends the display at once

// The thread's one suspended procedure: a tagged record whose payload fields are read by kind (fields a
// kind does not use stay zero). Installed and polled by procedures.hpp / procedure_pass.hpp.
// Kinds 0, 1 and 5: what the message-display poll reads and updates. The interpreter fills the settings
// from the call's `MessageProcedureParams` when it installs the display; the poll keeps its state here
// between passes.
struct MessageDisplayState {
  MessageProcedureParams params;        // as the call handed them over
  std::uint32_t packed_input_scope = 0; // registered for the display and sampled as it is
  std::uint32_t input_class_mask = 0;   // input classes that end the display besides the fixed bits
  std::int32_t result_value = 0;        // pushed when the display ends without input
  std::int32_t hold = 0;                // nonzero: the revealed message stays until input or auto-advance
  std::uint8_t accept_all = 0;          // keep the class-mask bits and bit 0x80 of a sample
  std::uint8_t skip_option = 0;         // input finishes the reveal and ends the display at once
  std::uint8_t min_display = 0;         // the display lasts at least until `min_display_deadline`
  std::uint32_t min_display_deadline = 0;
  // State carried from poll to poll.
  std::uint8_t advance = 0;             // the player asked to advance
  std::uint8_t skip = 0;                // the player asked to skip
  std::uint8_t keep_high_bit = 0;       // a sample's first-press bit counts as input
  std::uint8_t auto_deadline_set = 0;
  std::uint32_t auto_deadline = 0;      // when auto-advance ends the display
  std::int32_t last_input = 0;          // the input bits of the last sample that hit
};

struct CProcedure {
  std::int32_t kind = -1;            // -1: none. 0, 1, 5 display; 2, 3 timing; 4 window message; 6 sound
                                     // load; 7 job; 8 named target; 9 exclusion; 10 unknown target
  std::uint8_t input_flag = 0;       // kind 3: the poll tests input (`poll_input`)
  std::uint8_t display_variant = 0;  // kinds 0, 1, 5: 0, 1 or 2
  std::string name;                  // kinds 7, 8 and 10: the class name
  // The key of the native call that installed it.
  std::uint16_t id = 0;
  std::uint8_t group = 0;
  std::int32_t owner = 0;            // the owning thread's id + 1
  // Kinds 2 and 3.
  std::uint32_t deadline = 0;        // millisecond tick
  std::int32_t remaining_ms = 0;     // kind 2
  std::int32_t input_enabled = 0;    // kind 3
  std::int32_t input_scope = 0;
  std::int32_t signalled = 0;
  std::int32_t duration_ms = 0;
  std::int32_t poll_scope = 0;
  // Kind 4.
  std::int32_t message_id = 0;
  std::int32_t serial_at_install = 0;
  // Kinds 6 and 7.
  std::uint32_t extra = 0;
  std::array<std::int32_t, 2> outputs{};
  std::uint8_t output_count = 0;
  // Kind 8.
  std::uint64_t has_object = 0;
  std::uint64_t object = 0;
  std::int32_t has_control = 0;
  std::uint64_t control = 0;  // the control's id, all 64 bits (a selection keeps its window here)
  std::uint8_t flavour = 0;          // 0 object control, 1 selection, 2 screen shake
  // Kind 9.
  std::int32_t section = 0;
  std::int32_t waiter = 0;
  // Kinds 0, 1 and 5.
  MessageDisplayState display;
  [[nodiscard]] bool present() const noexcept { return kind >= 0; }
};

// A callback queued for the current procedure (three values; the first is its code).
using ProcedureCallback = std::array<VmValue, 3>;

// One memory write of a host's answer: `bytes` go to the VM address `address`.
struct HostMemoryWrite {
  std::vector<std::uint8_t> bytes;
  std::uint32_t address = 0;
};

// A host's answer to a request a thread waits for: the values pushed (in push order) and the memory
// written, kept until the thread's next pass publishes them.
struct HostResponse {
  std::vector<VmValue> values;
  std::vector<HostMemoryWrite> writes;
};

// Where the answer of a user dialog goes while its thread waits for the host. Its kind is also the
// thread's `host_wait` word during the wait (0, 1 or 2), which tells a dialog wait from a plain request.
struct DialogOutputPlan {
  enum class Kind : std::int32_t { OneText = 0, TwoTexts = 1, DateFields = 2 };
  Kind kind = Kind::OneText;
  // OneText: the first address and limit; TwoTexts: both. Limits are text bytes without the NUL.
  std::uint32_t first_address = 0;
  std::uint64_t first_limit = 0;
  std::uint32_t second_address = 0;
  std::uint64_t second_limit = 0;
  // DateFields: the month and day words (0: not written) and the four text fields of 10 bytes each.
  std::uint32_t month_address = 0;
  std::uint32_t day_address = 0;
  std::array<std::uint32_t, 4> field_addresses{};
  friend bool operator==(const DialogOutputPlan&, const DialogOutputPlan&) = default;
};

// The pass's name for a procedure ("CProcWaitTiming", ...), or nothing when none is current.
[[nodiscard]] std::optional<std::string> procedure_display_name(const CProcedure& procedure);

// The last 64 instructions a thread started, oldest first. The pass appends one 4-byte instruction
// index per instruction; the program slot of the entries is kept once per run of entries (a run starts
// when the pass takes another program in hand), and an entry's code offset is read back from the
// program it ran in, which the run keeps alive.
struct RingEntry {
  std::uint64_t program = 0;
  std::uint64_t index = 0;
  std::uint64_t offset = 0;
};
class InstructionRing {
public:
  static constexpr std::size_t kCapacity = 64;  // a power of two: positions wrap with a mask

  // The program that the entries appended next by push_index run in.
  void enter_program(std::uint64_t slot, const ProgramRef& program);
  // Appends instruction `index` of the program last entered: the pass's one store per instruction.
  [[gnu::always_inline]] void push_index(std::uint32_t index) noexcept {
    indexes_[total_ & (kCapacity - 1)] = index;
    ++total_;
  }
  // Appends an entry as it is, its offset kept as given.
  void push(const RingEntry& entry);
  // push_index for a loop that keeps the count itself: it reads count() once, appends entry number
  // n (count() + k for its k-th) with put, and gives the last count back with set_count; nothing
  // may use the ring in between. Such a loop reaches the ring through the thread and keeps only the
  // count in a register, which it uses as its step counter too.
  [[nodiscard]] std::uint64_t count() const noexcept { return total_; }
  [[gnu::always_inline]] void put(std::uint64_t n, std::uint32_t index) noexcept { indexes_[n & (kCapacity - 1)] = index; }
  void set_count(std::uint64_t n) noexcept { total_ = n; }

  [[nodiscard]] std::size_t size() const noexcept { return total_ < kCapacity ? total_ : kCapacity; }
  // i = 0 is the oldest entry.
  [[nodiscard]] RingEntry operator[](std::size_t i) const;
  void clear();

private:
  // Entries from number `first` on (until the next run) belong to `slot`, or are the one literal entry.
  struct Run {
    std::uint64_t first = 0;
    std::uint64_t slot = 0;
    ProgramRef program;
    bool literal = false;
    RingEntry entry;  // literal runs only
  };
  void add_run(Run run);

  std::array<std::uint32_t, kCapacity> indexes_{};
  std::uint64_t total_ = 0;  // entries ever appended; entry n is at indexes_[n % kCapacity]
  std::vector<Run> runs_;    // oldest first; runs before the one holding the oldest entry are dropped
};

// One entry of a thread's script slots: a program loaded by "script_load", or the reason it could not be.
struct ScriptSlot {
  std::string name;                // the program's name with the thread's instance suffix
  ProgramRef program;              // null when the load failed
  std::string error;               // why the load failed
};

// Branch targets recently resolved to instruction indexes, for the program `owner` (which the cache
// keeps alive, so its address cannot be taken by another program while entries name it).
struct JumpCache {
  struct Entry {
    std::uint32_t offset = 0;
    std::size_t index = 0;
    bool valid = false;
  };
  static constexpr std::size_t kEntries = 16;
  std::shared_ptr<const void> owner;
  std::array<Entry, kEntries> entries{};
};

// What one scheduler pass reports to the runtime (a clone is kept for diagnostics).
struct SchedulerPassResult {
  std::string program_label = "<anonymous>";
  std::vector<std::string> detail_lines;          // only with capture_details
  // The thread's recent diagnostic lines (its "error:" and "host response failed:" lines among them),
  // oldest first, at most 64; filled whatever the capture setting when the pass stopped the thread for
  // good (a fatal outcome or a halted thread), so the host can say what went wrong.
  std::vector<std::string> message_lines;
  std::optional<std::string> procedure_name;
  std::optional<std::uint32_t> parent_thread;     // cthread.parent_link when not 0
  std::optional<std::uint32_t> next_thread;       // cthread.next_link when not 0
  std::uint8_t procedure_kind_tag = 255;          // the current procedure's kind, 255 none
  CThreadRegisters cthread;
  std::int32_t thread_id = 1;
  std::uint32_t ring_index = 0;
  bool procedure_present = false;
  bool current_offset_valid = false;
  std::uint32_t current_offset = 0;
  std::uint64_t steps = 0;
  std::uint64_t instruction_index = 0;
  std::map<std::string, std::uint64_t> unsupported_instructions;  // only with capture_details
  std::map<std::string, std::uint64_t> unsupported_calls;         // only with capture_details
  StepOutcome outcome = StepOutcome::Completed;
};

// One child thread or asynchronous program in a thread's task list.
struct TaskEntry {
  std::string name = "<anonymous>";
  std::unique_ptr<VmThread> thread;
  std::uint8_t ready = 1;
  std::uint8_t finished = 0;
};

// A program's local window while it is not in memory: the used part of window 1 (the thread-local
// data at memory 0x800000) followed by the used part of the code window (memory 0x900000).
struct LocalWindow {
  std::vector<std::uint8_t> bytes;
  std::uint64_t first_half_len = 0;
};

// One stack or code region lent to a child thread.
struct RegionEntry {
  std::uint32_t thread_id = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  friend bool operator==(const RegionEntry&, const RegionEntry&) = default;
};

// The allocator of the code and data regions that child threads borrow from the program that created
// them; shared by that program's thread and all its child threads. Every access holds `lock`; a
// holder that fails midway sets `poisoned`, after which the operations behave as documented for a
// poisoned record.
struct ThreadRegion {
  std::mutex lock;
  bool poisoned = false;
  std::vector<RegionEntry> code_regions;  // highest start first
  std::vector<RegionEntry> data_regions;  // highest start first
  std::optional<std::uint32_t> lowest_code_start;
  std::optional<std::uint32_t> lowest_data_start;
  std::uint32_t code_top = 0x80000;
  std::uint32_t data_top = 0x40000;
  std::int32_t code_floor = 0;
  std::uint32_t live_regions = 0;
};

}  // namespace quillmere::vm
