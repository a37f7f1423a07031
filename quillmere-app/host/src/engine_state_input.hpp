#pragma once
// What the engine-state document and the diagnostics line read of the runtime and its root VM, as plain
// records. A reader gathers them once per document, so every section sees one state; each section is
// then a pure function of the record. Engine thread only: the runtime is read without locks between
// two commands.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes/fnv1a.hpp"
#include "quillmere-vm/src/threads/thread_state.hpp"

namespace quillmere::app {

// The result of a scheduler pass, as the documents show it.
struct PassSummary {
  std::string program_label;
  std::optional<std::uint32_t> instruction_offset;  // of the instruction at the program counter
  std::uint64_t steps = 0;
  std::uint64_t program_counter = 0;  // instruction index in the program
  std::uint64_t stub_count = 0;
  vm::StepOutcome outcome = vm::StepOutcome::Completed;
};

struct BitmapMovieReading {
  std::int32_t id = 0;
  std::int32_t state = 0;
  bool playing = false;
  std::optional<std::uint64_t> frames;
};

// The runtime's own state: frame loop, host requests, caches, renderer, files.
struct RuntimeReadings {
  bool closing = false;
  std::uint32_t paused = 0;
  std::optional<std::string> pending_error;
  std::uint64_t frame_counter = 0;
  std::uint64_t engine_time_ms = 0;
  std::int32_t logical_width = 0;  // as held, unclamped
  std::int32_t logical_height = 0;
  std::optional<PassSummary> last_pass;
  std::uint64_t pending_requests = 0;  // host requests not yet answered
  std::uint64_t pending_dialogs = 0;
  std::uint64_t program_cache_count = 0;
  std::uint64_t cached_instructions = 0;
  std::uint64_t blob_bytes = 0;
  bool renderer_attached = false;
  std::uint32_t gpu_backend = 0;  // 2 = OpenGL ES
  std::uint64_t loaded_textures = 0;
  std::vector<std::string> archive_paths;      // the archive set's first 64, in its order
  std::vector<std::string> missing_resources;  // the newest 32, oldest first
  std::uint8_t compatibility_profile = 0;      // the root VM's engine variant
};

// What the graph, text, input and sound subsystems hold.
struct MediaReadings {
  std::uint64_t active_layers = 0;   // graph object nodes
  std::uint64_t image_bytes = 0;     // summed over the image store
  std::uint64_t surfaces_count = 0;  // message windows
  std::uint64_t choice_count = 0;    // the larger item count of each selection window, summed
  std::uint64_t audio_voices_loaded = 0;   // 0 without an audio output
  std::uint64_t audio_voices_playing = 0;  // those not stopped
  std::vector<BitmapMovieReading> movies;   // every bitmap movie, ascending id
  std::uint64_t missing_glyph_count = 0;
};

// The audio voices of the two sound registries: all registered sounds, and those whose playback state
// is not the mixer's stopped state (the last of its five). Both 0 without an audio output.
inline constexpr std::uint8_t kPlaybackStopped = 4;
struct AudioVoiceCount {
  std::uint64_t loaded = 0;
  std::uint64_t playing = 0;
};
[[nodiscard]] AudioVoiceCount count_audio_voices(bool has_audio_output, std::span<const std::uint8_t> first_registry,
                                                 std::span<const std::uint8_t> second_registry);

struct VmResourceUsage {
  std::uint64_t vm_count = 0;
  std::uint64_t memory_bytes = 0;
  std::uint64_t memory_capacity_bytes = 0;
};

struct VmDataSummary {
  std::vector<std::pair<std::string, std::int64_t>> samples;  // at most 64, in key order
  std::uint64_t stack_len = 0;
  std::uint64_t mem_values_count = 0;
  std::uint64_t numeric_var_count = 0;
  std::uint64_t string_var_count = 0;
  std::uint64_t read_flag_tables = 0;
  std::uint64_t flag_count = 0;
  std::uint64_t nonzero_flag_count = 0;
  std::uint64_t global_size_bytes = 0;
  std::uint64_t mem_values_fnv1a = 0xcbf29ce484222325ull;
  std::array<std::uint64_t, 5> heap_live_slots{};
  std::uint64_t heap_allocations = 0;
};

// Builds a data summary's memory-value part in one walk in ascending signed key order: numeric entries
// feed the FNV-1a digest (key, then value, 4 bytes little-endian each) and, when not zero, give samples
// named "0x" + the key in 8 upper-case hex digits until 64 exist; text entries are only counted.
class MemoryValueDigest {
public:
  void add_signed(std::int32_t key, std::int32_t value);
  void add_unsigned(std::int32_t key, std::uint32_t value);
  void add_text();
  // Moves the counts, digest and samples into `summary` (mem_values_count included).
  void finish(VmDataSummary& summary);

private:
  void add_numeric(std::int32_t key, std::uint32_t bits, std::int64_t sample);
  VmDataSummary summary_;
  platform::bytes::Fnv1a64 state_;
};

struct CallFrameRecord {
  std::string program;  // "<anonymous>" when unknown
  std::optional<std::uint32_t> offset;
  std::uint64_t instruction_index = 0;
};

struct RecentOpRecord {
  std::string program;
  std::string op;  // mnemonic and operands
  std::uint64_t instruction_index = 0;
  std::uint64_t offset = 0;
};

struct AsyncTaskRecord {
  std::string key;
  std::string program;
  std::uint64_t instruction_index = 0;
  std::int32_t thread_id = 0;
  bool runnable = false;
  bool completed = false;
  bool halted = false;
};

// The root VM, its programs and its async programs.
struct VmReadings {
  bool halted = false;
  std::int32_t system_wait_state = 0;
  std::int32_t pending_host_request = -2;  // -2 = none
  std::string current_program = "<anonymous>";
  std::uint64_t current_instruction_index = 0;
  std::int32_t thread_id = 0;
  std::optional<std::int32_t> exclusive_thread;
  bool sjis_tunnels = false;
  std::optional<std::string> encoding;  // as the character-set converter names it
  std::uint64_t programs_count = 0;
  std::uint64_t programs_instructions = 0;
  std::uint64_t active_programs_count = 0;
  VmResourceUsage usage;
  VmDataSummary data;
  std::vector<CallFrameRecord> call_stack;   // the innermost 32, outermost first
  std::vector<RecentOpRecord> recent_ops;    // the newest 64, oldest first
  std::map<std::string, std::uint64_t> unimplemented_ops;  // the whole tally
  std::vector<AsyncTaskRecord> async_tasks;  // the first 32
  std::vector<std::string> composite_archives;  // ascending, the first 32
  std::optional<PassSummary> fatal_async_report;
  std::vector<std::string> recent_trace;  // the newest 32, oldest first; not read when redacting
};

// Reads the runtime for one document. Grouped by the subsystem that answers; none of them fails.
class EngineStateReader {
public:
  virtual ~EngineStateReader() = default;
  [[nodiscard]] virtual RuntimeReadings runtime() = 0;
  [[nodiscard]] virtual MediaReadings media() = 0;
  // `with_trace` false leaves the trace ring unread.
  [[nodiscard]] virtual VmReadings vm(bool with_trace) = 0;
};

struct EngineStateInput {
  RuntimeReadings runtime;
  MediaReadings media;
  VmReadings vm;
  bool redacted = false;
  std::uint64_t timestamp_ms = 0;  // wall clock at the capture
};

// One gathering: every reader group once, then the wall clock.
[[nodiscard]] EngineStateInput gather_engine_state(EngineStateReader& reader, bool redacted);

}  // namespace quillmere::app
