/*
 * Serves numbered system calls from scripts. The dispatcher picks an arm by number; the arm takes
 * its arguments off the back of the call's list, works on the runtime's records or on files, and
 * returns a value, nothing, or a failure text. File arms that change something split on whether a
 * file policy is installed: with one they work through the policy's user root or refuse, without
 * one they map the script path to a host path first. Changes that succeed drop the file caches.
 * The class at the end owns shares of the input and graph services and forwards to the free
 * functions.
 */
#include "quillmere-app/system/src/native_system.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/platform_store.hpp"
#include "quillmere-app/files/src/script_enumeration.hpp"
#include "quillmere-app/files/src/script_paths.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/src/saturating_cast.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-app/system/src/host_identity.hpp"
#include "quillmere-app/system/src/native_input.hpp"
#include "quillmere-app/system/src/program_lifecycle.hpp"
#include "quillmere-app/system/src/system_metrics.hpp"

namespace quillmere::app {
namespace {

constexpr const char* kSystemTarget = "quillmere_app";
using platform::log::Level;
using vm::NativeCall;
using vm::NativeCallResult;
using vm::VmValue;

// These refusals are returned as failed calls while a policy is installed, so a script can tell
// them from an operation that was tried and answered 0.
constexpr std::string_view kRemoveDirectoryRefusal = "unsupported standalone directory mutation";
constexpr std::string_view kSetAttributesRefusal = "unsupported file permission mutation";
constexpr std::string_view kCopyFileRefusal = "unsupported file copy; use atomic save API";
// Compared word for word with the error message of the durable rename. If the two texts drift
// apart, a move that did happen is answered as 0 and the file caches are kept.
constexpr std::string_view kRenameCommitted = "rename committed; durability uncertain";

NativeCallResult none() { return NativeCallResult::done(VmValue::None()); }
NativeCallResult answer(std::int32_t value) { return NativeCallResult::done(VmValue::Int(value)); }
// The int32 argument selects the integer overload above, so this one does not call itself.
NativeCallResult answer(bool value) { return answer(std::int32_t{value ? 1 : 0}); }
const char* bool_text(bool value) { return value ? "true" : "false"; }

std::int32_t pop_int(NativeCall& call) { return pop_call_int_arg(call.args).value_or(0); }
// Takes the last argument off whatever its kind is. The test comes before the pop because it reads
// the element still in the list.
bool pop_bool(NativeCall& call) {
  if (call.args.empty()) return false;
  const bool value = call_arg_is_nonzero(call.args.back());
  call.args.pop_back();
  return value;
}
std::string pop_text(NativeCall& call, std::string_view missing = {}) {
  return pop_call_string_arg(call.args).value_or(std::string(missing));
}
// An absent path becomes the placeholder text and not an empty string, unlike the texts
// `move_file` and `count_files` read.
std::string pop_path(NativeCall& call) { return pop_text(call, unknown_placeholder_text()); }

// Applies no policy, so the arms that use it deal with an installed policy first. An empty result
// means the path has no host counterpart, and callers count that as a failed operation.
std::optional<std::string> host_path(const GameFileState& files, std::string_view script_path) {
  return host_path_without_policy(*files.archives, files.roots, script_path);
}

// --- input and state registers ---

NativeCallResult read_cursor_point(RuntimeState& runtime, NativeCall& call) {
  // Without a known pointer position the script reads 0, 0. Coordinates beyond the int32 range are
  // clamped, not wrapped.
  const std::optional<FramePoint>& pointer = runtime.input.pointer_position;
  const std::int32_t x = pointer ? saturating_i32(pointer->x) : 0;
  const std::int32_t y = pointer ? saturating_i32(pointer->y) : 0;
  // x goes on before y, so y ends up last in the list and is the first one a pop from the back
  // returns.
  call.args.push_back(VmValue::Int(x));
  call.args.push_back(VmValue::Int(y));
  QM_LOG_FIELDS(Level::Debug, kSystemTarget, ({"x", std::to_string(x)}, {"y", std::to_string(y)}), "ReadCursorPoint");
  return none();
}

NativeCallResult set_mouse_button_mapping_mode(RuntimeState& runtime, NativeCall& call) {
  const std::int32_t mode = pop_int(call);
  // Another mode leaves the register as it was and answers 0; only an accepted mode answers 1.
  if (mode != 0 && mode != 1) return answer(std::int32_t{0});
  runtime.system.registers.mouse_button_mapping = mode;
  return answer(std::int32_t{1});
}

NativeCallResult configure_cursor_motion(RuntimeState& runtime, InputService& input, NativeCall& call) {
  // The pops run from the last argument to the first, so a script passes target x, target y,
  // interpolation, duration, update rate and the cancel flag in that order. Moving one of these
  // lines shifts values into the wrong fields without an error.
  CursorMotion motion;
  motion.cancel_on_large_move = pop_int(call);
  motion.updates_per_second = pop_int(call);
  motion.duration_ms = pop_int(call);
  motion.interpolation = pop_int(call);
  motion.target_y = pop_int(call);
  motion.target_x = pop_int(call);
  input.configure_cursor_motion(runtime, motion);
  return none();
}

// --- files and folders ---

// A call whose change went through: what a lookup found before may be gone or different now.
NativeCallResult changed_files(GameFileState& files, bool ok) {
  // A failed change keeps the caches, and the script gets 1 or 0 from the same flag.
  if (ok) files.clear_file_caches();
  return answer(ok);
}

NativeCallResult count_files(GameFileState& files, NativeCall& call) {
  const bool recursive_switch = pop_int(call) != 0;
  const std::string pattern = pop_text(call);
  // The switch alone is not enough: with it set, `save\*.dat` is searched recursively, while
  // `*.dat`, having no backslash, stays in one folder.
  const bool recursive = recursive_switch && pattern.find('\\') != std::string::npos;
  const std::vector<std::string> names = enumerate_game_dir(files, pattern, recursive, 0, false);
  files.work_bytes += listing_work_bytes(names);
  // Capped before the cast, so a huge listing cannot turn into a negative count.
  return answer(static_cast<std::int32_t>(std::min<std::size_t>(names.size(), 2147483647)));
}

bool move_with_policy(const FilePolicy& policy, const std::string& source, const std::string& destination) {
  // A policy without a user root has no place where a move is allowed, so the answer is 0.
  if (!policy.user_root) return false;
  const FileResult<void> renamed = policy_rename_durable(*policy.user_root, source, destination);
  if (renamed) return true;
  // The file has moved; only the folder sync failed.
  if (renamed.error().message != kRenameCommitted) return false;
  QM_LOG_FIELDS(Level::Warn, kSystemTarget, ({"from", source}, {"to", destination}), "MoveFile {}", kRenameCommitted);
  return true;
}

// The source is the last argument and the destination the one before it. The work is charged
// before the outcome is known, so a failed move costs as much as a good one. The policy road
// returns without the Info event of the host road.
NativeCallResult move_file(GameFileState& files, NativeCall& call) {
  const std::string source = pop_text(call);
  const std::string destination = pop_text(call);
  // A move is synced like a save.
  files.work_bytes += kSyncedSaveWorkBytes;
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy())
    return changed_files(files, move_with_policy(*policy, source, destination));
  const std::optional<std::string> from = host_path(files, source);
  const std::optional<std::string> to = host_path(files, destination);
  // Both paths must map before the move is tried; if either does not, no file is touched and the
  // answer is 0.
  const bool ok = from && to && move_file_checked(files.roots, *from, *to);
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"from", source}, {"to", destination}, {"ok", bool_text(ok)}), "MoveFile");
  return changed_files(files, ok);
}

// The unrestricted road of a folder arm: the mapped path (none fails), the operation, an INFO event with
// the path and the outcome under `field`.
bool host_folder_arm(const GameFileState& files, const std::string& path, std::string_view event, const char* field,
                     bool (*operation)(const std::string&)) {
  const std::optional<std::string> target = host_path(files, path);
  const bool ok = target && operation(*target);
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"path", path}, {field, bool_text(ok)}), "{}", event);
  return ok;
}

NativeCallResult create_directory(GameFileState& files, NativeCall& call) {
  // Popped before the policy is looked at, so both roads consume the argument.
  const std::string path = pop_path(call);
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy())
    return changed_files(files, policy->user_root && policy_create_dir(*policy->user_root, path).has_value());
  return changed_files(files, host_folder_arm(files, path, "CreateDirectory", "ok", create_dir_unrestricted));
}

NativeCallResult remove_directory(GameFileState& files, NativeCall& call) {
  // Refused before anything is popped, so the path stays in the argument list.
  if (host_policy_installed()) return NativeCallResult::failed(std::string(kRemoveDirectoryRefusal));
  return changed_files(files, host_folder_arm(files, pop_path(call), "RemoveDirectory", "ok", remove_dir_unrestricted));
}

NativeCallResult directory_exists(const GameFileState& files, NativeCall& call) {
  const std::string path = pop_path(call);
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    const std::optional<PolicyMetadata> meta = policy_metadata_for_script_path(*policy, path);
    // A path the policy has no metadata for and a path to a plain file both answer 0.
    return answer(meta && meta->is_folder);
  }
  return answer(host_folder_arm(files, path, "DirectoryExists", "exists", is_host_dir));
}

NativeCallResult get_file_attributes(const GameFileState& files, NativeCall& call) {
  const std::string path = pop_path(call);
  const std::uint32_t attributes = get_win32_attributes(*files.archives, files.roots, path);
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"path", path}, {"attrs", fmt::format("0x{:08X}", attributes)}),
                "GetFileAttributes");
  // The bit pattern is kept and only the sign reading changes: 0x80000000 reaches the script as
  // -2147483648.
  return answer(static_cast<std::int32_t>(attributes));
}

NativeCallResult set_file_attributes(GameFileState& files, NativeCall& call) {
  if (host_policy_installed()) return NativeCallResult::failed(std::string(kSetAttributesRefusal));
  // The attribute word is the last argument and the path comes before it. The value is treated as
  // raw bits, so a negative number simply has its top bit set.
  const auto attributes = static_cast<std::uint32_t>(pop_int(call));
  const std::string path = pop_path(call);
  const std::optional<std::string> target = host_path(files, path);
  const bool ok = target && set_win32_attributes(attributes, *target);
  QM_LOG_FIELDS(Level::Info, kSystemTarget,
                ({"path", path}, {"attrs", fmt::format("0x{:08X}", attributes)}, {"ok", bool_text(ok)}),
                "SetFileAttributes");
  return changed_files(files, ok);
}

NativeCallResult copy_file(GameFileState& files, NativeCall& call) {
  if (host_policy_installed()) return NativeCallResult::failed(std::string(kCopyFileRefusal));
  const std::string source = pop_path(call);
  const std::string destination = pop_path(call);
  const std::optional<std::string> from = host_path(files, source);
  const std::optional<std::string> to = host_path(files, destination);
  bool ok = false;
  // The fixed charge applies even when a path fails to map. A regular source file adds twice its
  // size on top, so 1000 bytes add 2000.
  files.work_bytes += kSyncedSaveWorkBytes;
  if (from && to) {
    struct stat st{};
    // An existing destination without a write bit is made writable so that the copy can replace
    // it: mode 0444 becomes 0666. The mask drops the file type bits that `stat` reports along with
    // the permissions. The result is ignored because only the copy decides `ok`.
    if (::stat(to->c_str(), &st) == 0 && (st.st_mode & 0222) == 0) (void)::chmod(to->c_str(), (st.st_mode & 07777) | 0222);
    // A copy reads and writes the whole file: a loop of copies of a large file ends its pass early.
    if (::stat(from->c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.work_bytes += 2 * static_cast<std::uint64_t>(st.st_size);
    ok = copy_file_with_attributes(files.roots, *from, *to);
  }
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"source", source}, {"destination", destination}, {"ok", bool_text(ok)}),
                "CopyFile");
  return changed_files(files, ok);
}

NativeCallResult require_resource_file(const GameFileState& files, NativeCall& call) {
  (void)pop_call_string_arg(call.args);  // message
  (void)pop_call_string_arg(call.args);  // context
  // The file name lies beneath the message and the context, so both have to be popped first even
  // though they are not used. A missing file is logged and answered with 0; the call itself does
  // not fail.
  const std::string file = pop_text(call);
  if (host_file_exists(files, file)) return answer(std::int32_t{1});
  QM_LOG_FIELDS(Level::Warn, kSystemTarget, ({"path", file}), "Sys80_3C_RequiredResourceMissing");
  return answer(std::int32_t{0});
}

// --- display and window ---

void clear_pointer_latches(RuntimeState& runtime) { runtime.system.input.latches = {}; }

// Both numbers are checked before the first write, so a refused call leaves the window and display
// records as they were.
NativeCallResult configure_display_mode(RuntimeState& runtime, GraphService& graph, NativeCall& call) {
  const bool fullscreen = pop_bool(call);
  const std::int32_t pixel_mode = pop_int(call);
  const std::int32_t mode = pop_int(call);
  // The unsigned cast covers negative values in the same test: -1 becomes 4294967295 and is
  // refused, leaving 0 and 1.
  if (static_cast<std::uint32_t>(pixel_mode) >= 2) return NativeCallResult::failed("無効なピクセルモードが設定されました");
  // Made signed so that a negative mode compares correctly. With three modes, 0 to 2 pass; with
  // none, every mode is refused.
  const auto count = static_cast<std::int32_t>(runtime.display.mode_count);
  if (mode < 0 || mode >= count)
    return NativeCallResult::failed(fmt::format("無効なスクリーンサイズが設定されました (size {}, {} modes)", mode, count));

  WindowState& window = runtime.system.window;
  window.current_mode_index = mode;
  window.screen_size_source = 2;
  window.fullscreen = fullscreen ? 1 : 0;
  // The lookup is given only the runtime, so the new mode index has to be stored before it.
  const SizeI32 size = current_mode_size(runtime);
  window.metric_display = size;
  // A mode without a positive size keeps the former logical size and skips the background refresh.
  // The refresh follows the assignments so that it runs with the new size in place.
  if (size.width > 0 && size.height > 0) {
    runtime.display.logical_width = size.width;
    runtime.display.logical_height = size.height;
    graph.refresh_all_quad_backgrounds(runtime);
  }
  if (!fullscreen) refresh_display_size_request(runtime);
  QM_LOG_FIELDS(Level::Info, kSystemTarget,
                ({"mode", std::to_string(mode)}, {"pixel_mode", std::to_string(pixel_mode)},
                 {"fullscreen", bool_text(fullscreen)}),
                "ConfigureDisplayMode");
  return none();
}

NativeCallResult set_cursor_index(RuntimeState& runtime, NativeCall& call) {
  const std::int32_t index = pop_int(call);
  // Accepts 0 to 4; a negative index turns into a large unsigned number and fails too. The stored
  // index changes only after this check.
  if (static_cast<std::uint32_t>(index) > 4)
    return NativeCallResult::failed(fmt::format("指定されたマウスカーソル形状番号 [ {} ] は無効です", index));
  runtime.system.window.cursor_index = index;
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"cursor_index", std::to_string(index)}), "SetCursorIndex");
  return none();
}

NativeCallResult set_window_visible(RuntimeState& runtime, InputService& input, NativeCall& call) {
  // Either value resets the input configuration and clears the pointer latches; the flag itself
  // goes only to the log.
  const bool visible = pop_bool(call);
  input.reset_input_configuration(runtime);
  clear_pointer_latches(runtime);
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"visible", bool_text(visible)}), "SetWindowVisible");
  return none();
}

NativeCallResult set_window_title(RuntimeState& runtime, NativeCall& call) {
  std::string title = pop_text(call);
  QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"title", title}), "SetWindowTitle");
  // Copied here and moved on the next line. The move must stay last, since `title` can't be relied
  // on afterwards.
  runtime.host_channel.window_title = title;
  runtime.capabilities.pending_window_title = std::move(title);
  return none();
}

NativeCallResult stub(RuntimeState& runtime, NativeCall& call) {
  bool flag = false;
  NativeCallResult result = answer_unhandled_native(flag, runtime.system.unhandled_repeats, kRuntimeSyscallStub, call);
  // Raised but not lowered here, so a later call that leaves the flag false does not erase an
  // earlier mark.
  if (flag) runtime.system.registers.native_stub_flag = 1;
  return result;
}

}  // namespace

NativeCallResult dispatch_sys80(RuntimeState& runtime, SystemNeighbours neighbours, NativeCall& call) {
  // Checked before the number, so a call from another group that happens to carry 0x08 does not
  // read the cursor.
  if (call.group != 0x80) return stub(runtime, call);
  SystemRegisters& registers = runtime.system.registers;
  WindowState& window = runtime.system.window;
  switch (call.number) {
    case 0x08: return read_cursor_point(runtime, call);
    // Reading does not clear the latch, which call 0x65 sets to 1.
    case 0x0E: return answer(std::int32_t{window.minimize_latch});
    case 0x1E: return set_mouse_button_mapping_mode(runtime, call);
    case 0x1F: return configure_cursor_motion(runtime, neighbours.input, call);
    case 0x24: return count_files(neighbours.files, call);
    case 0x27: return move_file(neighbours.files, call);
    case 0x28: return create_directory(neighbours.files, call);
    case 0x29: return remove_directory(neighbours.files, call);
    case 0x2A: return directory_exists(neighbours.files, call);
    case 0x2C: return get_file_attributes(neighbours.files, call);
    case 0x2D: return set_file_attributes(neighbours.files, call);
    case 0x2F: return copy_file(neighbours.files, call);
    case 0x3C: return require_resource_file(neighbours.files, call);
    case 0x52: {
      registers.main_loop_wait_override = pop_int(call);
      QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"value", std::to_string(registers.main_loop_wait_override)}),
                    "SetMainLoopWaitOverride");
      return none();
    }
    case 0x60: return configure_display_mode(runtime, neighbours.graph, call);
    case 0x61:
      QM_LOG_FIELDS(Level::Debug, kSystemTarget, ({"fullscreen", std::to_string(window.fullscreen)}), "QueryDisplayMode");
      return answer(window.fullscreen);
    case 0x63:
      // The argument is inverted: 0 stores 1, and another number stores 0. A missing argument
      // reads as 0 and therefore stores 1 as well.
      window.stretch_mode = pop_int(call) == 0 ? 1 : 0;
      return none();
    case 0x64: return set_window_visible(runtime, neighbours.input, call);
    case 0x65:
      window.minimize_latch = 1;
      clear_pointer_latches(runtime);
      QM_INFO(kSystemTarget, "MinimizeMainWindow");
      return none();
    case 0x66: return set_window_title(runtime, call);
    case 0x67: return set_cursor_index(runtime, call);
    case 0x68:
      window.native_close_mode = pop_int(call);
      QM_LOG_FIELDS(Level::Info, kSystemTarget, ({"mode", std::to_string(window.native_close_mode)}), "SetNativeCloseMode");
      return none();
    case 0x69:
      // Leaves a flag and returns; the close policy is not consulted in this arm.
      runtime.capabilities.close_key_pressed = true;
      QM_INFO(kSystemTarget, "RequestWindowClose posted host WM_CLOSE");
      return none();
    case 0x6C:
      runtime.system.input.file_drop_enabled = pop_bool(call) ? 1 : 0;
      // Emptied on switching on as well as off, so paths dropped under the earlier setting are not
      // reported later.
      runtime.system.input.drop_queue.clear();
      return none();
    case 0x6E: registers.raster_wait = pop_int(call); return none();
    case 0x6F: return answer(host_display_aspect_mismatch(runtime));
    case 0xED: {
      // Popped to consume the argument and to log it. The answer does not depend on it: it is the
      // register that 0xEF sets and 0xEE zeroes.
      const std::int32_t selector = pop_int(call);
      QM_LOG_FIELDS(Level::Debug, kSystemTarget,
                    ({"selector", std::to_string(selector)}, {"value", std::to_string(registers.system_extension)}),
                    "SystemExtensionQuery");
      return answer(registers.system_extension);
    }
    case 0xEE:
      registers.system_extension = 0;
      QM_DEBUG(kSystemTarget, "SystemExtensionReset");
      return none();
    case 0xEF:
      registers.system_extension = pop_int(call);
      QM_LOG_FIELDS(Level::Debug, kSystemTarget, ({"value", std::to_string(registers.system_extension)}),
                    "SystemExtensionSet");
      return none();
    default: return stub(runtime, call);
  }
}

// Both pointers are dereferenced on each dispatch, so neither may be null.
NativeSystemCalls::NativeSystemCalls(std::shared_ptr<InputService> input, std::shared_ptr<GraphService> graph)
    : input_(std::move(input)), graph_(std::move(graph)) {}

vm::NativeCallResult NativeSystemCalls::dispatch_sys80(RuntimeState& runtime, GameFileState& files,
                                                       vm::NativeCall& call) {
  // The `app::` prefix is needed: inside the class the plain name finds this member and hides the
  // free function. The neighbours are references bundled for this one call.
  return app::dispatch_sys80(runtime, {*input_, *graph_, files}, call);
}

void NativeSystemCalls::show_message_box(RuntimeState& runtime, std::optional<std::string_view> title,
                                         std::string_view text) {
  host_show_message_box(runtime, title.value_or(""), text);
}

bool NativeSystemCalls::apply_wm_close_policy(RuntimeState& runtime, std::string_view platform) {
  return app::apply_wm_close_policy(runtime, platform);
}

}  // namespace quillmere::app
