#pragma once
// `EngineRuntime`: the whole state of one session's game, owned by the session's engine thread and
// touched by no other thread. The outermost of three records: a `VmHost` (vm_host.hpp) followed by the
// session fields, which survive when a restart replaces the VM host.
//
// It is also the VM's `RuntimeHost`: every scheduler pass of the root thread receives it. Native calls
// go to the group dispatchers of the subsystems (through `RuntimeServices`), program loads to the
// runtime's program cache, file writes below the user root only.
//
// Building one, for the session's boot:
//   auto host = build_vm_host_at_boot({.program = ipl_bytes, .archives = set, .game_root = dir},
//                                     {.strict_opcodes = bit1, .hosted = true, .input_trace = bit2},
//                                     services, vm::process_environment);
//   EngineRuntime runtime(std::move(*host), services);
//   runtime.user_root = ...;  // then the other session fields
// Engine thread only.

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <map>
#include <filesystem>
#include <memory>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/system/memory.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/system/src/vm_file_back_ends.hpp"
#include "quillmere-app/host/src/host_seams.hpp"
#include "quillmere-app/state/src/runtime_services.hpp"
#include "quillmere-app/runtime/src/title_hand_off.hpp"
#include "quillmere-app/runtime/src/vm_host.hpp"
#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-vm/src/native/runtime_host.hpp"

namespace quillmere::app {

// At most this many host inputs (RuntimeInputRecord) wait in the queue.
inline constexpr std::size_t kInputQueueCapacity = 4096;

inline constexpr std::uint8_t kSilentAudioMode = 2;
inline constexpr std::uint64_t kDefaultVmCountLimit = 64;
inline constexpr std::uint64_t kSmallVmMemoryBudget = 512ull << 20;
inline constexpr std::uint64_t kLargeVmMemoryBudget = 768ull << 20;
// 768 MiB on a device known to have at least 4 GiB of memory, else 512 MiB.
[[nodiscard]] std::uint64_t vm_memory_budget(std::optional<std::uint64_t> physical_memory_bytes);

class EngineRuntime final : public vm::RuntimeHost {
public:
  EngineRuntime(VmHost host, RuntimeServices services);
  EngineRuntime(const EngineRuntime&) = delete;
  EngineRuntime& operator=(const EngineRuntime&) = delete;
  // Closes the session lock descriptor.
  ~EngineRuntime() override;

  [[nodiscard]] VmHost& vm_host() { return host_; }
  [[nodiscard]] const VmHost& vm_host() const { return host_; }
  [[nodiscard]] RuntimeState& state() { return *host_.runtime; }
  [[nodiscard]] const RuntimeState& state() const { return *host_.runtime; }
  [[nodiscard]] const RuntimeServices& services() const { return services_; }
  // Replaces the VM host whole (a restart from a selected bootstrap); the session fields and the rand()
  // word stay.
  void replace_vm_host(VmHost host);

  // --- Session fields (filled by the boot, changed by the step and the host's commands) ---
  std::optional<std::uint64_t> last_host_clock_ns;
  std::uint64_t step_carry_ns = 0;  // below one millisecond, carried to the next tick
  std::uint64_t frame_counter = 0;
  std::uint64_t surface_generation = 0;
  std::uint32_t paused = 0;
  bool closing = false;
  bool suspended = false;
  std::deque<RuntimeInputRecord> input_queue;  // at most kInputQueueCapacity
  bool input_overflow_warned = false;          // one WARN per run of refused input
  std::unique_ptr<OffscreenRenderer> renderer;
  UploadedTextures uploaded_textures;  // cleared whenever the renderer is replaced
  std::set<std::string, std::less<>> skipped_frame_texts;  // budget texts that skipped a frame (warned once)
  std::int32_t renderer_width = 0;     // the size the renderer was created with
  std::int32_t renderer_height = 0;
  std::unique_ptr<AudioOutput> audio_output;  // none in silent mode
  std::uint8_t audio_mode = 0;                // kSilentAudioMode: no mixer, queued audio commands dropped
  int session_lock_fd = -1;                   // the session lock file, owned: closed with the runtime
  std::uint32_t gpu_backend = 0;  // 0..2; 2 selects OpenGL ES 3
  std::uint64_t vm_count_limit = kDefaultVmCountLimit;
  std::uint64_t vm_memory_budget = app::vm_memory_budget(platform::system::physical_memory_bytes());
  // What the scripts' file queries keep: the game folder, the archive set and the lookup caches. Made
  // again (caches empty) whenever the VM host is replaced.
  GameFileState game_files;
  // What the file back ends keep beside the game files: the translatable texts of the last scenario
  // read. The "main" load's scenario marks live in the runtime state, where the scenario player reads
  // them; the load departs the legacy title screen and hands a shadow start to the player.
  ScenarioTextIndex scenario_text_index;
  TitleScenarioHandOff scenario_hand_off{host_, services_};
  // The session's file sandbox, installed on the engine thread around the host's commands; none until
  // the boot builds it.
  std::optional<FilePolicy> file_policy;
  // Where the game's own files are written (saves, error reports); writes go nowhere without it.
  std::optional<std::filesystem::path> user_root;
  std::uint64_t last_font_generation = 0;  // the font store generation the text caches were built for
  // The font store built at boot and the CPU font session installed around every host call.
  std::shared_ptr<FontStore> font_store;
  CpuFontSession cpu_font_session;
  // The host's option bit 2, read by the interpreter for engine variants 1 and 2; none until the boot.
  std::optional<bool> option_bit2;

  // --- vm::RuntimeHost ---
  // The Sys80 random calls step the runtime state's word, the one the particle draws share.
  std::uint32_t& random_state_word() override { return state().random_state; }
  vm::NativeCallResult dispatch_sys80(vm::NativeCall& call) override;
  vm::NativeCallResult dispatch_graph_call(vm::NativeCall& call) override;
  vm::BitmapInfo query_bitmap_info(std::int32_t bitmap) override;
  vm::NativeCallResult dispatch_sound_group(vm::NativeCall& call) override;
  // A user call that raised a waiting message box asks the VM to yield, so the pass ends at that call.
  vm::NativeCallResult dispatch_user_groups(vm::NativeCall& call) override;
  std::string edit_control_text() override;
  bool take_message_box_pending() override;
  // Remembers the call (read by the step's failure text) and, with call coverage on, counts it.
  void note_native_call(std::uint16_t number, std::uint8_t group) override;
  std::uint32_t now_ms() override;
  // The program cache (program_loading.hpp); always a program.
  std::optional<script::TpProgram> load_program(std::string_view archive, std::string_view file) override;
  void free_program(const vm::ProgramRef& program) override;
  // Under the session's file policy the atomic save of the host file back ends (beneath the user root).
  // Without one (a standalone run) atomically below `user_root`; absolute paths, drives and ".." refused.
  std::expected<void, std::string> write_file_bytes(std::string_view path,
                                                    std::span<const std::uint8_t> bytes) override;
  // "mvk-resource" under a policy, else "C:\Game" (the game folder).
  std::string configured_root() override;
  // The files section: the host file back ends over `game_files` (vm_file_back_ends.hpp).
  std::optional<Bytes> read_loose_file(std::string_view path) override;
  std::optional<Bytes> read_archive_entry(std::string_view archive, std::string_view file) override;
  bool archive_entry_exists(std::string_view archive, std::string_view file) override;
  bool file_exists(std::string_view path) override;
  bool directory_exists(std::string_view path) override;
  bool path_exists(std::string_view path) override;
  std::optional<Bytes> read_user_file(std::string_view path) override;
  std::optional<Bytes> load_file_bytes(std::string_view archive, std::string_view file) override;
  std::optional<Bytes> read_host_file(std::string_view path) override;
  std::optional<std::uint64_t> loaded_file_size(std::string_view archive, std::string_view file) override;
  bool delete_file(std::string_view directory, std::string_view file) override;
  std::vector<std::string> removable_media_roots() override;
  void retry_quit_prompt(std::string_view subdirectory, std::string_view prompt) override;
  void request_exit() override;
  std::optional<std::uint64_t> file_generation() override { return game_files.generation; }
  std::uint64_t take_file_work() override { return std::exchange(game_files.work_bytes, 0); }
  std::uint64_t take_native_work() override {
    return std::exchange(state().graph.images.work_bytes, 0) + std::exchange(state().native_work_bytes, 0);
  }
  void set_additional_resource_search(bool enabled) override;
  void prepend_resource_search_path(std::string_view path) override;
  void show_message_box(std::optional<std::string_view> title, std::string_view text) override;
  std::int32_t input_event_bits(std::uint32_t packed_scope) override;
  void unregister_exact_input_scope(std::uint32_t packed_scope) override;
  std::int32_t configured_input_gate() override;
  std::span<const vm::WindowMessage> window_message_log() override;
  vm::ObjectEvent poll_object_event() override;
  std::optional<std::vector<vm::VmValue>> release_selection_hit_item(std::uint64_t object,
                                                                     std::span<const vm::ProcedureCallback> callbacks,
                                                                     bool released) override;
  // The selection windows (quillmere-app/input/src/native_selection.hpp): the start answers the
  // selection id the procedure carries; the item grid (Graph90_A1) draws with a non-zero layout mode as
  // centred; a handle names a selection window when it is a window handle with a window record.
  std::expected<std::int64_t, std::string> draw_selection_window(const vm::SelectionRequest& request) override;
  bool open_message_window(std::int32_t window, std::span<const std::vector<std::uint8_t>> items,
                           std::int32_t column_count, std::int32_t layout_mode, std::int32_t text_style,
                           bool flag) override;
  bool selection_window_exists(std::uint32_t handle) override;
  void end_message_display() override;
  bool message_reveal_running() override;
  void finish_message_reveal() override;
  // The ruby registry's matches in a script text (game encoding), as engine text: the graph call writes
  // it back in the game encoding.
  std::pair<std::string, std::int32_t> collect_ruby_matches(std::span<const std::uint8_t> text) override;
  // What the last bitmap text render left (the Graph92 text rendering calls): its line heights, its pen
  // position (x low, y high) with the text colour, and the queued text fragments (taken).
  std::vector<std::int32_t> pending_text_values() override;
  vm::TextOutputValues text_output_values() override;
  std::vector<vm::TextFragment> take_text_fragments() override;
  void update_message_window(std::uint32_t tick) override;
  vm::AutoAdvanceSettings auto_advance_settings() override;
  bool graph_control_active(std::uint16_t id, std::uint8_t group) override;
  void stop_screen_shake() override;
  void forward_object_callback(std::uint64_t object, std::int32_t value) override;
  bool poll_native_object_control(std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                  std::uint64_t object) override;
  void cancel_native_graph_control(std::uint16_t id, std::uint8_t group, std::uint64_t control,
                                   std::uint64_t object) override;
  std::pair<std::int32_t, std::int32_t> native_object_control_results(std::uint16_t id, std::uint8_t group,
                                                                      std::uint64_t control,
                                                                      std::uint64_t object) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> object_composite_position(std::int32_t object) override;
  vm::GraphControlState graph_control_state(std::uint16_t id, std::uint8_t group, std::uint64_t control) override;
  bool font_slot_registered(std::int32_t slot) override;
  std::optional<std::string> font_slot_face(std::int32_t slot) override;
  // The interpreter's Graph92 0x0E and the Graph91_0E call register into the same transform map.
  std::expected<void, std::string> register_named_font_transform(std::string_view face,
                                                                 const std::array<std::int32_t, 5>& values) override;
  void build_tone_curve(std::int32_t identifier, const std::array<std::int32_t, 6>& control_points) override;
  bool remove_tone_curve(std::int32_t identifier) override;
  bool create_bitmap_from_pixels(std::int32_t bitmap, std::int32_t width, std::int32_t height, std::int32_t format,
                                 std::span<const std::uint8_t> pixels) override;
  bool create_zeroed_bitmap(std::int32_t bitmap, std::int32_t width, std::int32_t height, std::int32_t format) override;
  std::optional<std::array<std::int32_t, 4>> window_valid_region(std::int32_t window) override;
  std::optional<std::string> translate_dialogue_text(std::string_view text) override;
  std::int32_t text_spacing() override;
  // Hosted when the boot of a host's session built the runtime.
  bool hosted_session() override;
  bool host_may_take_native_call(std::uint8_t group, std::uint16_t number) override;
  // The drawing-surface cache (quillmere-app/graph/src/model/dc_cache.hpp), stamped with the graph clock.
  std::optional<bool> dc_cache_insert(std::string_view name_space, std::string_view name,
                                      std::span<const std::uint8_t> bytes) override;
  // The host-request intake (quillmere-app/host/src/host_request_intake.hpp).
  vm::HostRequestOffer host_accept_vm_request(vm::HostRequest request) override;
  // Input (quillmere-app/system/src/native_input.hpp).
  void register_input_scope(std::int32_t scope) override;
  void reset_input_configuration(std::int32_t value) override;
  void set_input_master_gate(std::int32_t value) override;
  void set_input_latched_state(std::int32_t value) override;
  void sample_configured_input() override;
  void query_and_unregister_input_scope(std::int32_t scope) override;
  void register_input_class_descriptors(std::uint32_t class_mask, std::span<const std::int32_t> descriptors) override;
  std::int32_t query_input_class_level(std::uint32_t class_mask) override;
  std::int32_t drain_scoped_input_events(std::int32_t descriptor, std::int32_t scope) override;
  std::int32_t input_message_serial() override;
  std::int32_t window_message_serial() override;
  bool query_key_down(std::int32_t descriptor) override;
  std::int32_t input_descriptor_state(std::int32_t descriptor) override;
  vm::KeyboardState copy_keyboard_state() override;
  std::int32_t inject_mouse_click(std::int32_t button) override;
  // System back ends (queued_events.hpp, program_lifecycle.hpp, system_metrics.hpp).
  std::optional<vm::QueuedEvent> poll_queued_event() override;
  void post_queued_event(std::int32_t event_code, std::int32_t parameter) override;
  std::optional<std::int32_t> registered_object_state(std::int32_t object_id) override;
  bool set_registered_object_state(std::int32_t object_id, std::int32_t state) override;
  void queue_registered_object_message(std::int32_t object_id, std::span<const std::int32_t> values) override;
  void select_bootstrap(std::optional<std::string_view> root, std::string_view archive,
                        std::string_view archive_namespace) override;
  void configure_fullscreen_hotkeys(bool enabled, std::span<const std::int32_t> key_codes) override;
  std::int32_t effective_display_mode() override;
  void configure_logical_screen_size(std::int32_t height, std::int32_t width) override;
  std::int32_t launcher_mode() override;
  // The choosers and dialogs (capability_policy.hpp), with or without a session.
  vm::DesktopAnswer desktop_request(const vm::DesktopRequest& request) override;
  // Installer, registry and shortcut back ends (installer_workflows.hpp, registry_shortcuts.hpp): refused
  // under the session's file policy; without one confined to the game folder.
  bool run_installer_workflow(const vm::InstallerWorkflowRequest& request) override;
  std::optional<std::int32_t> run_installation_procedure(const vm::InstallationProcedureRequest& request) override;
  bool append_uninstall_list_entries(std::string_view root, std::span<const std::string> entries) override;
  bool remove_uninstall_listed_files(std::string_view root, std::span<const std::string> exclusions) override;
  void set_uninstaller_product(std::string_view product) override;
  std::optional<std::string> read_installed_folder(std::string_view vendor, std::string_view product) override;
  bool delete_installed_registry_key(std::string_view vendor, std::string_view product) override;
  bool register_file_association(const vm::FileAssociation& association) override;
  bool create_special_folder_shortcut(std::int32_t kind, std::optional<std::string_view> group, std::string_view name,
                                      std::string_view target) override;
  bool create_shortcut(std::optional<std::string_view> group, std::string_view name, std::string_view target) override;
  bool run_shortcut_installer_workflow(const vm::ShortcutWorkflowRequest& request) override;
  void remove_installer_shortcuts(std::string_view primary_name, std::string_view group, std::string_view secondary_name,
                                  bool remove_group) override;
  // The built-ins' back ends (quillmere-app/system: file_roots, host_files, host_save through the files
  // section; host_identity, system_metrics, program_lifecycle, native_input, queued_events).
  std::optional<script::TpProgram> load_program_ex(std::string_view archive, std::string_view file,
                                                   std::span<const vm::VmValue> sizes) override;
  bool test_path_writable(std::string_view folder) override;
  std::optional<std::string> find_game_executable() override;
  void register_composite_archive(std::string_view name, std::span<const std::string> components) override;
  std::vector<std::string> enumerate_files(std::string_view pattern, bool recursive) override;
  std::vector<std::string> enumerate_directories(std::string_view pattern) override;
  std::optional<std::vector<std::string>> enumerate_resources(std::string_view pattern) override;
  std::optional<vm::RollingHash> hash_file(std::string_view path, vm::RollingHash state) override;
  std::optional<Bytes> read_script_file(std::string_view path) override;
  bool game_file_exists(std::string_view path) override;
  std::string game_id() override;
  std::optional<std::string> special_folder_path(std::int32_t kind) override;
  std::optional<std::string> query_dropped_file() override;
  std::string user_name() override;
  std::string computer_name() override;
  std::pair<std::uint32_t, std::uint32_t> desktop_size() override;
  // Handles come from the runtime's mutex table; a name another holder has gives nothing.
  std::optional<vm::HostMutexHandle> create_named_mutex(std::string_view name) override;
  void release_named_mutex(vm::HostMutexHandle handle) override;
  std::optional<std::uint64_t> monotonic_ns() override;
  // The frame loop's frame-time statistics.
  void set_performance_profiling(std::int32_t enabled) override;
  std::int32_t performance_metric(std::int32_t metric) override;
  std::pair<std::uint32_t, std::uint32_t> metric_display_size() override;
  // Nothing is ever started: launches are refused and traced, restarts recorded or run in the session.
  void launch_process(std::string_view folder, std::string_view program_path) override;
  std::int32_t retry_quit_prompt(std::string_view text) override;
  using vm::RuntimeHost::retry_quit_prompt;
  bool shell_open(std::string_view text) override;
  void schedule_restart(std::string_view folder, std::string_view command,
                        std::optional<std::string_view> arguments) override;
  // Icon-input processors: the interpreter's descriptors become the runtime's layouts here.
  std::optional<bool> icon_input_processor(std::int32_t processor) override;
  void configure_icon_input_processor(std::int32_t processor, const vm::GraphInputDescriptor& descriptor) override;
  void configure_surface_controls(std::int32_t window, const vm::GraphInputDescriptor& descriptor) override;
  std::array<std::int32_t, 6> icon_input_state(std::int32_t processor) override;
  std::optional<std::int32_t> icon_input_current_group(std::int32_t processor) override;
  std::optional<std::vector<std::int32_t>> icon_input_group_selections(std::int32_t processor) override;
  std::array<std::int32_t, 3> poll_icon_input_state(std::int32_t processor) override;
  void set_key_assignment_slot(std::int32_t slot, const std::array<std::int32_t, 24>& words) override;
  void register_exact_input_scope(std::uint32_t packed_scope) override;
  bool input_gate_trace_enabled() override;
  void record_input_gate(const std::array<std::uint32_t, 9>& words) override;
  // The window's position: 0, 0 until a saved one is restored (checked against the monitors).
  std::pair<std::int32_t, std::int32_t> window_position() override;
  std::pair<std::int32_t, std::int32_t> restore_window_position(std::int32_t x, std::int32_t y) override;
  // Sound and user back ends (group_entries.hpp, user_back_ends.hpp).
  vm::BgmState bgm_state(std::int32_t channel) override;
  bool register_memory_se(std::int32_t channel, std::span<const std::uint8_t> bytes, std::int32_t start_parameter,
                          double gain, double rate) override;
  std::vector<std::string> font_families() override;
  std::vector<std::string> font_families_with_option(std::int32_t charset) override;
  std::optional<std::int32_t> create_modeless_dialog(const std::array<std::int32_t, 9>& values) override;
  vm::ModelessDialogPoll poll_modeless_dialog(std::int32_t handle) override;
  bool spline_exists(std::int32_t handle) override;
  std::int32_t configure_spline(std::int32_t handle, std::int32_t duration,
                                std::span<const vm::SplinePoint> points) override;
  vm::SplineSample sample_spline(std::int32_t handle, std::int32_t time) override;
  std::int32_t apply_particle_frame_tables(std::int32_t handle, std::int32_t count, std::span<const std::int32_t> first,
                                           std::span<const std::int32_t> second) override;
  // The graph operations of the VM bridge (engine_graph_bridge.cpp): through the graph service's bridge,
  // or, for a service without one, the not-built answers of vm::RuntimeHost.
  std::optional<std::span<const std::uint8_t>> read_bitmap_pixels(std::int32_t bitmap, std::uint32_t capacity) override;
  std::optional<std::uint32_t> read_bitmap_pixel(std::int32_t bitmap, std::int32_t x, std::int32_t y) override;
  std::expected<std::vector<std::uint8_t>, std::int32_t> encode_bitmap_to_buffer(std::int32_t bitmap,
                                                                                 std::int32_t format,
                                                                                 std::int32_t parameter) override;
  std::expected<std::int32_t, std::string> decode_bitmap_buffer(std::int32_t bitmap, std::string_view first_key,
                                                                std::string_view second_key,
                                                                std::span<const std::uint8_t> bytes,
                                                                std::int32_t flag) override;
  bool set_bitmap_aux_pair(std::int32_t bitmap, std::int32_t x, std::int32_t y) override;
  std::optional<std::pair<std::int32_t, std::int32_t>> get_bitmap_aux_pair(std::int32_t bitmap) override;
  bool upload_map_tiles(std::int32_t map, std::int32_t width, std::int32_t height,
                        std::span<const std::uint16_t> tiles) override;
  std::optional<std::int32_t> configure_caret_frames(std::uint32_t table, std::int32_t count,
                                                     std::span<const std::int32_t> bitmaps) override;
  std::int32_t register_bg_resource_data(std::string_view name_space, std::string_view name,
                                         std::span<const std::uint8_t> bytes) override;
  std::expected<std::vector<std::int32_t>, std::int32_t> get_object_property(std::int32_t object,
                                                                             std::int32_t parameter,
                                                                             std::int32_t argument) override;
  vm::BitmapMoviePosition bitmap_movie_position(std::int32_t bitmap) override;
  // Movies and icon batches: through the graph service's bridge as the operations above.
  std::expected<vm::OpenedMovie, std::int32_t> open_movie_resource(std::string_view archive,
                                                                  std::string_view resource) override;
  std::expected<std::int32_t, std::int32_t> attach_movie_resource(std::int32_t source) override;
  std::pair<std::int32_t, std::int32_t> start_movie(std::int32_t bitmap) override;
  std::optional<std::int32_t> movie_position(std::int32_t slot) override;
  bool draw_icon_batch(std::int32_t window, std::span<const std::array<std::int32_t, 4>> icons) override;
  // Graph90_A7's sixteen column colours for the window; a window that does not exist fails with the
  // engine family's window message.
  std::expected<void, std::string> set_selection_column_layout(std::int32_t window,
                                                               const std::array<std::int32_t, 16>& layout) override;
  vm::NativeCallResult start_spline_object_control(vm::NativeCall& call,
                                                   std::span<const std::array<std::int32_t, 4>> points) override;
  // The landscape calls: to the landscape back end, or without one the not-built answers of vm::RuntimeHost.
  std::expected<std::optional<std::pair<std::int32_t, std::int32_t>>, std::string> hit_test_landscape(
      std::int32_t landscape, std::int32_t mode) override;
  std::expected<void, std::string> configure_landscape_parts(std::int32_t landscape, std::int32_t bitmap,
                                                             std::span<const std::array<std::int32_t, 5>> parts,
                                                             std::int32_t part_spacing,
                                                             std::span<const std::array<std::int32_t, 34>> columns) override;
  std::expected<void, std::string> configure_landscape_map(std::int32_t landscape, std::int32_t width,
                                                           std::int32_t height,
                                                           std::span<const std::int32_t> cells) override;
  std::expected<void, std::string> configure_landscape_guides(std::int32_t landscape, std::int32_t bitmap,
                                                              std::span<const std::array<std::int32_t, 5>> guides) override;
  std::expected<void, std::string> set_landscape_cell_guides(std::int32_t landscape,
                                                             std::span<const std::pair<std::int32_t, std::int32_t>> points,
                                                             std::int32_t layer, std::int32_t guide,
                                                             std::int32_t value) override;
  std::expected<std::optional<std::int32_t>, std::string> landscape_cell_value(std::int32_t landscape, std::int32_t line,
                                                                             std::int32_t column) override;
  // Graph90_44: the frame table the interpreter read goes to the effects with the call's three values.
  std::expected<void, std::string> background_effect_call(std::int32_t code, const std::array<std::int32_t, 3>& parameters,
                                                          std::span<const std::int32_t> bitmaps) override;

  // The seam the host services reach the VM and the step state through.
  [[nodiscard]] HostRuntimeSeam& host_seam() { return *host_seam_; }

private:
  [[nodiscard]] VmFileBackEnds file_back_ends();
  // Copies the CD drive's open flag and mode into the VM's fields (after every sound call and restart).
  void sync_cd_drive();

  VmHost host_;
  RuntimeServices services_;
  std::vector<std::uint8_t> native_pixels_;  // the bytes `read_bitmap_pixels` lends until the next call
  std::unique_ptr<HostRuntimeSeam> host_seam_;
};

// Writes `bytes` to `relative` below `root` atomically (a temporary file in the same folder, flushed to
// disk, then renamed over the target). The path's folder must exist; its real location (symbolic links
// resolved) must lie below the root's.
[[nodiscard]] std::expected<void, std::string> write_user_file_atomic(const std::filesystem::path& root,
                                                                      std::string_view relative,
                                                                      std::span<const std::uint8_t> bytes);

}  // namespace quillmere::app
