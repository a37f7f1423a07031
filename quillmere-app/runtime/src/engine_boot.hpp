#pragma once
// The boot of a hosted session: the host's create-time configuration becomes an engine runtime whose
// root VM runs system.arc:ipl._tp beneath the file sandbox, or one error for the host.
//
// In order: both roots opened and verified and kept apart; an Enigma Virtual Box package chosen among
// the top-level executables and package files; the file policy built; CialloHook.ini found (game folder
// first, then subfolders in byte order); the session lock taken in the user folder (never waited for);
// the whole game folder checked against the walk budgets; the translation-patch files read through the
// policy; the text font chain built; the archives opened; ipl._tp read; the runtime built under the
// policy with the detected runtime profile; then the start time, the audio output, the start-up notices
// and the VM budget.
//
// Everything the boot opens is owned: a failure at any step closes what was opened so far, the session
// lock with it. Engine thread only; nothing here is shared with other threads.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/text_hook_settings.hpp"
#include "quillmere-app/runtime/src/engine_runtime.hpp"
#include "quillmere-app/text/src/font_services.hpp"
#include "quillmere-archive/src/archive_error.hpp"

namespace quillmere::app {

inline constexpr std::string_view kSessionLockName = ".quillmere-session.lock";
inline constexpr std::string_view kMediaNotice = "MPEG is video-only; full SWF/WMV/TMV/MP4/IME/CDDA not supported";
inline constexpr std::string_view kSilentMediaNotice =
    "explicit silent mode; MPEG is video-only; full SWF/WMV/TMV/MP4/IME/CDDA not supported";
inline constexpr std::string_view kMissingBootGlyphs = "font lacks bootstrap glyphs";
// Stages of the boot's own policy errors.
inline constexpr int kLockOpenStage = 201;
inline constexpr int kLockTakeStage = 202;
inline constexpr int kGameFolderCheckStage = 301;

// The create-time configuration of the boot.
struct BootRequest {
  std::string config_resource_root;
  std::string config_user_root;
  std::optional<std::string> primary_font_path;  // read directly: the host chose it
  std::uint32_t primary_face = 0;
  std::optional<std::string> secondary_font_path;
  std::uint32_t secondary_face = 0;
  std::uint8_t text_encoding = 0;  // 0 auto, 1 GBK, 2 Korean, 3 Cyrillic, 4 UTF-8
  bool encoding_is_gbk = false;
  bool silent_audio = false;   // option bit 0: no audio output
  bool option_bit1 = false;    // the VM host's strict-opcode pass flag, kept over restarts
  bool option_bit2 = false;    // a runtime flag read by the interpreter for engine variants 1 and 2
  std::uint32_t gpu_backend = 0;
};

using BootError = archive::ArchiveError;
template <typename T>
using BootResult = std::expected<T, BootError>;

using AudioOutputFactory = std::function<std::expected<std::unique_ptr<AudioOutput>, std::string>()>;

// What the boot reaches of the subsystems around it.
struct BootServices {
  FontServices* fonts = nullptr;           // the text font chain and the font store
  AudioOutputFactory create_audio_output;  // not called in silent mode
  RuntimeServices runtime;                 // handed to the engine runtime
  EnvLookup env;
  // The device's memory, for the VM budget; null: the platform's answer.
  std::function<std::optional<std::uint64_t>()> physical_memory;
};

// The engine's own services: FreeType fonts, the audio mixer, the runtime's library services and the
// process environment. `fonts` must outlive the boot.
[[nodiscard]] BootServices engine_boot_services(FontServices& fonts);

// The whole boot. On success the runtime holds the policy, the session lock, the font store and CPU
// font session, the audio output (none in silent mode) and the start-up notices in its event ring.
[[nodiscard]] BootResult<std::unique_ptr<EngineRuntime>> boot_engine_from_create(const BootRequest& request,
                                                                               BootServices& services);

// --- the steps, for the boot and its tests ---

// The whole game folder beneath the policy's resource root within the walk budgets (no link, no
// special file, depth and entry counts bounded): poisoned "host_policy:{stage}:{errno}" when not.
[[nodiscard]] BootResult<void> check_game_folder_tree(const FilePolicy& policy);
// The archives beneath the policy's resource root, in path order, opened through the walk's descriptors
// within the sandboxed archive limits. The boot and a game-triggered restart both open them here.
[[nodiscard]] BootResult<std::shared_ptr<archive::ArchiveSet>> open_policy_archive_set(const FilePolicy& policy);

// The package among the top-level ".exe", ".cpk" and ".evb" files that holds the most files (the first
// in walk order on a tie); nothing when the listing fails or no candidate is a package. Logs the choice.
[[nodiscard]] std::shared_ptr<const EvbPackage> choose_evb_package(const PolicyRoot& game_root);

// CialloHook.ini of the game folder, else of the first subfolder in byte order that has one.
[[nodiscard]] std::shared_ptr<const CialloHookConfig> find_ciallohook_config(const FilePolicy& policy);

// Creates (when missing) and locks the session lock file beneath the user root without waiting:
// stage 201 when it cannot be opened, 202 when it cannot be locked (another session holds it).
[[nodiscard]] FileResult<UniqueFd> take_session_lock(const PolicyRoot& user_root);

// The names of the game folder's top-level regular files with UTF-8 names, in walk order; empty when
// the listing fails.
[[nodiscard]] std::vector<std::string> top_level_file_names(const PolicyRoot& game_root);

// A translation-patch file relative to the game folder: a patch folder's copy first, then the package's,
// then the game folder's; nothing when missing, above `cap` or unreadable. Never reads past the cap.
[[nodiscard]] std::optional<Bytes> read_optional_game_file(const FilePolicy& policy, std::string_view path,
                                                           std::uint64_t cap);

// Half-width katakana U+FF61..U+FF9F the font lacks mapped to U+00A1..U+00DF where it has those.
[[nodiscard]] CharSubstitution build_halfwidth_katakana_remap(const GlyphFont& font);
// Tunnel characters plus substitution targets the font has glyphs for, repeats counted each time.
[[nodiscard]] std::size_t count_covered_chars(const TextHookSettings& settings, const GlyphFont& font);
// The substitution table plus each tunnel code point mapped to its character's substitution (or the
// character itself).
[[nodiscard]] CharSubstitution private_use_char_map(const TextHookSettings& settings);

// The text font chain and the store built from it.
struct BootTextFont {
  GlyphFontRef font;  // the store's font: the chain wrapped with the private-use map
  std::shared_ptr<FontStore> store;
  std::uint64_t generation = 0;
  std::vector<std::string> notes;  // the package note, the hook notes, the game font note
  std::optional<std::string> game_face;  // the face name the game-font discovery found
};
[[nodiscard]] BootResult<BootTextFont> build_boot_text_font(const BootRequest& request, const PolicyRoot& game_root,
                                                            const TextHookSettings& settings,
                                                            std::optional<std::string> package_note,
                                                            FontServices& fonts);

// What the runtime is built from, under the policy and the CPU font session of the boot.
struct RuntimeUnderPolicy {
  const FilePolicy& policy;
  std::span<const std::uint8_t> boot_program;
  std::shared_ptr<archive::ArchiveSet> archives;
  std::string game_root;
  CpuFontSession font_session;
  std::uint8_t text_encoding = 0;
  bool encoding_is_gbk = false;
  bool option_bit1 = false;
  bool option_bit2 = false;  // also the input-trace switch
};
// The VM's text encoding for the configured code: 0 Shift_JIS, 1 GBK, 2 EUC-KR, 3 windows-1251, 4 UTF-8,
// any other GBK with `encoding_is_gbk`, else Shift_JIS.
[[nodiscard]] script::TextEncoding vm_text_encoding_for(std::uint8_t text_encoding, bool encoding_is_gbk);
// The thread's policy and CPU font session hold what they held before, whatever the outcome.
[[nodiscard]] BootResult<std::unique_ptr<EngineRuntime>> build_runtime_under_policy(const RuntimeUnderPolicy& input,
                                                                                  const BootServices& services);

}  // namespace quillmere::app
