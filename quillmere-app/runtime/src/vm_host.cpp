#include "quillmere-app/runtime/src/vm_host.hpp"

#include <filesystem>
#include <system_error>

#include "platform/log/log.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-script/src/tp_program.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"

namespace quillmere::app {
namespace {

void warn_if_game_id_file(const std::filesystem::path& root, const std::string& game_id) {
  if (root.empty() || game_id.empty()) return;
  const std::filesystem::path path = root / game_id;
  std::error_code ec;  // any error counts as "no such file"
  if (!std::filesystem::is_regular_file(path, ec)) return;
  QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere_app", ({"path", path.string()}),
                "a file named after the game id exists; ipl._tp terminates immediately when it is present");
}

}  // namespace

std::unique_ptr<RuntimeState> build_runtime(std::shared_ptr<archive::ArchiveSet> archives,
                                            std::filesystem::path game_root, GameFolderService& game_folder,
                                            const EnvLookup& env) {
  auto state = std::make_unique<RuntimeState>();

  // 1-2. Game identity, and the warning about a file that stops the boot program.
  const GameIdentity identity = game_folder.detect_game_id(archives.get());
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app", ({"game_id", identity.id}, {"source", identity.source}),
                "configured native game identifier");
  warn_if_game_id_file(game_root, identity.id);

  // 3-4. Rings start empty; the debug ring follows the two diagnostics switches.
  state->switches = read_runtime_switches(env);
  state->graph_calls.debug_ring_enabled = debug_ring_switched_on(state->switches);

  // 5-6. Image store (under the session's image budget), object table and 64 sound-effect channels.
  state->graph.images.budget = image::ImageBudget(state->switches.image_budget_bytes);
  put_named_image(state->graph.images, std::string(kBackInactiveFillImage), image::RgbaImage{1, 1, {0, 0, 0, 255}});
  state->graph.objects = new_object_table();
  (void)set_se_channel_count(state->sound, 64);

  // 7-10. Legacy switches (read with the others above), key-bit map, scripted clicks, user-call settings.
  state->input.input_class_descriptors = default_input_class_descriptors();
  state->scripted_clicks = read_scripted_click_config(env);
  state->user_calls = new_user_call_settings();

  // 11. The platform store: loaded from the named file only in a run without a file policy.
  if (!game_folder.file_policy_installed())
    if (const std::optional<std::string> store_path = env(kPlatformStoreEnv.data()))
      state->platform_store = load_platform_store(*store_path);
  // 12. Call coverage.
  state->switches.call_coverage = read_call_coverage_switch(env);

  // 13. Assemble.
  state->game.game_id = identity.id;
  state->game.resource_root = std::move(game_root);
  state->game.archives = std::move(archives);
  state->display.set_modes(default_display_modes());
  return state;
}

vm::PassConfig VmHost::pass_config() const {
  vm::PassConfig config;
  config.max_steps = step_limit;
  config.trace_instructions = flags.a;
  config.strict_unknown_opcodes = flags.b;
  config.capture_details = flags.c;
  return config;
}

std::span<const DisplayMode> modern_display_modes() {
  static constexpr DisplayMode kModes[] = {
      {1, 320, 240},   {1, 640, 480},   {1, 800, 600},   {1, 1024, 768},  {1, 1024, 576},  {1, 1280, 960},
      {1, 1280, 720},  {1, 1920, 1440}, {1, 1920, 1080}, {1, 2560, 1920}, {1, 2560, 1440}, {1, 3840, 2880},
      {1, 3840, 2160}, {1, 1600, 900},  {1, 1366, 768},  {1, 960, 540}};
  return kModes;
}

void apply_profile_preset(RuntimeState& runtime) {
  runtime.input.input_class_descriptors.insert_or_assign(0x8u, std::vector<std::int32_t>{27, 1});
  runtime.input.extra_event_classes = {0x8};
}

void apply_profile_kind_presets(RuntimeState& runtime, std::uint8_t kind) {
  constexpr std::uint32_t kPre140ReleaseMask = 0x20A;  // the default 0x202 plus key bit 0x8
  switch (kind) {
    case 2:
      runtime.display.set_modes(modern_display_modes());
      break;
    case 5:
      apply_profile_preset(runtime);
      runtime.graph_calls.graph91_text_colour = true;
      break;
    case 6:
      apply_profile_preset(runtime);
      runtime.input.selection_release_key_mask = kPre140ReleaseMask;
      runtime.graph.frame_update_flag_first = true;
      break;
    case 7:
      runtime.input.wheel.second_mapping = true;
      runtime.input.wheel.second_positive = 6;
      runtime.input.wheel.second_negative = 7;
      apply_profile_preset(runtime);
      runtime.input.selection_release_key_mask = kPre140ReleaseMask;
      runtime.user_calls.text_drawing_flag = true;
      break;
    case 8:
      runtime.input.wheel.second_mapping = false;
      runtime.input.wheel.positive = 7;
      runtime.input.wheel.negative = 6;
      runtime.graph_calls.graph90_bitmap_limit = true;
      runtime.graph_calls.dispatcher_flag = true;
      runtime.messages.text_style_flag = true;
      runtime.graph.frame_update_flag_second = true;
      break;
    default:
      break;
  }
}

namespace {

// The steps the boot and a restart share: decode, prepare the VM, build the runtime state, size the
// sound-effect channels and apply the profile kind's presets. `vm_profile` is attached to the VM;
// null means the detected profile.
VmHost assemble_vm_host(VmHostSource& source, const vm::RuntimeProfile& detected, vm::RuntimeProfileRef vm_profile,
                        const RuntimeServices& services, const EnvLookup& env) {
  auto program = std::make_shared<const script::TpProgram>(
      script::load_tp_program(source.program_name, source.program));

  auto root = std::make_unique<vm::VmThread>(
      vm::init_vm_state(detected.code_area_size, detected.data_area_size, kRootStackSlots));
  vm::set_engine_variant(*root, detected.abi);
  vm::set_runtime_profile(*root, vm_profile ? std::move(vm_profile)
                                            : std::make_shared<const vm::RuntimeProfile>(detected));
  vm::load_root_program(*root, std::move(program));

  VmHost host;
  host.runtime = build_runtime(std::move(source.archives), std::move(source.game_root), *services.game_folder, env);
  // A refused count has warned and leaves the 64 channels of the reset state: the game still runs.
  (void)set_se_channel_count(host.runtime->sound, detected.se_channel_count);
  apply_profile_kind_presets(*host.runtime, detected.abi);
  host.root = std::move(root);
  return host;
}

}  // namespace

VmHost build_vm_host(VmHostSource source, PassFlags old_flags, std::uint8_t carried_byte,
                     vm::RuntimeProfileRef profile, const RuntimeServices& services, const EnvLookup& env) {
  if (!profile) profile = vm::default_runtime_profile();
  const vm::RuntimeProfile detected =
      services.game_folder->load_title_program(source.archives.get(), source.program);
  VmHost host = assemble_vm_host(source, detected, profile, services, env);
  host.runtime->game.carried_byte = carried_byte;
  host.runtime->game.runtime_profile = std::move(profile);
  host.step_limit = read_step_limit(env);
  host.flags = PassFlags{old_flags.a, old_flags.b, old_flags.a || old_flags.b};
  return host;
}

std::expected<VmHost, std::string> build_vm_host_at_boot(VmHostSource source, const BootVmHostOptions& options,
                                                        const RuntimeServices& services, const EnvLookup& env) {
  source.program_name = std::string(kBootProgramLabel);
  const vm::RuntimeProfile detected =
      services.game_folder->load_title_program(source.archives.get(), source.program);
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app::host_runtime", ({"abi", std::to_string(detected.abi)}),
                "NativeRuntimeProfile");
  VmHost host = assemble_vm_host(source, detected, nullptr, services, env);
  host.runtime->game.hosted = options.hosted;
  host.runtime->input.input_trace = options.input_trace;
  host.step_limit = kDefaultStepLimit;
  host.flags = PassFlags{false, options.strict_opcodes, true};

  // Whatever the build drew must have been drawable with the game's font.
  if (auto error = services.raster->take_cpu_raster_error()) return std::unexpected(std::move(*error));
  if (services.raster->take_missing_glyph_flag()) return std::unexpected(std::string("font lacks bootstrap glyphs"));
  return host;
}

}  // namespace quillmere::app
