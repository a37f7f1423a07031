/*
 * Takes a boot request to a running session: it opens the game and user folders, finds the patch
 * inputs, builds the text font, opens the archives, builds the runtime around the boot program and
 * fills in its session fields. The file policy made early in the boot is what later reads of the
 * game folder go through, and in the end it moves into the runtime. A failed required step returns
 * a BootError, and the local owners then give back what was opened, the session lock included.
 * Optional inputs such as a package, a hook font or a game font only drop out when they fail. The
 * folder check and the archive opening also serve a later restart.
 */
#include "quillmere-app/runtime/src/engine_boot.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "platform/system/memory.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/game_identity.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-app/raster/src/session/raster_session.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/runtime/src/library_services.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/interpreter/lib.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using platform::log::Level;

constexpr std::string_view kHostRuntimeTarget = "quillmere_app::host_runtime";
// Sample text handed to the system font search when no primary font is configured; the GBK sample
// adds simplified and traditional Chinese forms to the Japanese ones.
constexpr std::string_view kGbkSample = "A日本語中文简体繁體";
constexpr std::string_view kCjkSample = "A日本語中文";

BootError io_failure(const IoError& error) { return BootError::io(error.display()); }

// The error number of a failed walk, or 0 for the walk's own refusals (budgets, special files).
int os_error_of(const IoError& error) { return error.os_error; }

// A top-level listing that keeps going past entries it does not want; its failure is the caller's.
template <typename Visit>
FileResult<void> list_top_level(const PolicyRoot& root, Visit&& visit) {
  return list_top_level_entries(root.fd(), [&](const TopLevelEntry& entry) -> FileResult<void> {
    // Returning success here skips the entry and lets the listing go on; an error would make one
    // badly named file fail the listing for the caller.
    if (!platform::text::is_valid_utf8(entry.name)) return {};
    visit(entry);
    return {};
  });
}

// Whole milliseconds of the monotonic clock, low 32 bits: the VM clock wraps at 32 bits.
std::uint32_t monotonic_start_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  // The product is formed in 64 bits and cut only in the return. After 4,294,968 seconds it is at
  // least 4,294,968,000 ms, which wraps to 704 and upwards.
  const std::uint64_t ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000u;
  return static_cast<std::uint32_t>(ms);
}

void push_notice(EngineRuntime& runtime, std::string text) {
  push_host_event(runtime.state().host_requests.events, HostEvent{std::move(text), 0, kHostEventNotice, 0});
}

// Sorted component by component, each by its bytes.
void sort_archive_paths(std::vector<WalkedFile>& files) {
  // Comparing paths, not strings, keeps a folder's files together: "data/x.arc" sorts before
  // "data-2/x.arc" because the component "data" is a prefix of "data-2", whereas a plain string
  // comparison would put '-' before '/'.
  std::ranges::stable_sort(files, [](const WalkedFile& a, const WalkedFile& b) {
    return std::filesystem::path(a.path) < std::filesystem::path(b.path);
  });
}

}  // namespace

// --- steps 3 to 8 ---

std::shared_ptr<const EvbPackage> choose_evb_package(const PolicyRoot& game_root) {
  // Collects candidates first and opens them after the listing, then keeps the package with the
  // most files. If the listing fails there is no package, even when candidates were already
  // collected.
  std::vector<std::pair<std::string, UniqueFd>> candidates;
  const FileResult<void> listed = list_top_level(game_root, [&](const TopLevelEntry& entry) {
    if (entry.type != pfs::EntryType::Regular || !is_game_package_file_name(entry.name)) return;
    // The copy gives the candidate a descriptor of its own that outlasts the visit. A file whose
    // descriptor can't be duplicated is passed over.
    if (auto copy = pfs::duplicate_fd(entry.fd)) candidates.emplace_back(std::string(entry.name), std::move(*copy));
  });
  if (!listed) return nullptr;

  std::shared_ptr<const EvbPackage> best;
  for (auto& [name, fd] : candidates) {
    std::shared_ptr<const EvbPackage> package = open_evb_package(std::move(fd), name);
    // Strictly greater, so on a tie the package listed first stays: with 12, 40 and 40 files the
    // second one wins. An unreadable package yields null and doesn't compete.
    if (package && (!best || package->files().size() > best->files().size())) best = std::move(package);
  }
  if (best)
    QM_LOG_FIELDS(Level::Info, kEvbLogTarget,
                  ({"source", best->source()}, {"files", std::to_string(best->files().size())}),
                  "{}", kEvbMountedMessage);
  return best;
}

// The game folder itself is tried before its direct subfolders, and the first configuration that
// can be read wins. Sorting the subfolders makes the choice independent of the order in which the
// file system lists them.
std::shared_ptr<const CialloHookConfig> find_ciallohook_config(const FilePolicy& policy) {
  std::vector<std::string> subfolders;
  const FileResult<void> listed = list_top_level(*policy.resource_root, [&](const TopLevelEntry& entry) {
    if (entry.type == pfs::EntryType::Directory) subfolders.emplace_back(entry.name);
  });
  if (!listed) return nullptr;
  std::ranges::sort(subfolders);  // plain byte order: upper-case names first
  if (auto config = read_ciallohook_ini_policy(policy, "")) return std::make_shared<const CialloHookConfig>(std::move(*config));
  for (const std::string& subfolder : subfolders)
    if (auto config = read_ciallohook_ini_policy(policy, subfolder))
      return std::make_shared<const CialloHookConfig>(std::move(*config));
  return nullptr;
}

FileResult<UniqueFd> take_session_lock(const PolicyRoot& user_root) {
  const std::string name(kSessionLockName);
  // The file is created when absent and never truncated, and O_NOFOLLOW makes the open fail if the
  // name is a symbolic link. The file may stay behind after a session, because the lock, not the
  // file's existence, marks the folder as taken.
  auto fd = pfs::open_at(user_root.fd(), name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (!fd) return std::unexpected(host_policy_error(kLockOpenStage, fd.error()));
  // LOCK_NB reports a lock held elsewhere at once instead of waiting for it. The lock lives as
  // long as the returned descriptor's open file, so the caller must keep that open for the whole
  // session.
  if (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0)
    return std::unexpected(host_policy_error(kLockTakeStage, pfs::io_error_from_errno(errno)));
  return std::move(*fd);
}

std::vector<std::string> top_level_file_names(const PolicyRoot& game_root) {
  std::vector<std::string> names;
  const FileResult<void> listed = list_top_level(game_root, [&](const TopLevelEntry& entry) {
    if (entry.type == pfs::EntryType::Regular) names.emplace_back(entry.name);
  });
  // A failed listing gives no names at all, not the part collected so far, and doesn't stop the
  // boot.
  if (!listed) return {};
  return names;
}

// Looks in the patch folders, then the package, then the game folder. The first layer that has the
// file decides: if reading it there fails, the answer is none and the layers below are not asked,
// so a broken patch file doesn't silently turn into the original.
std::optional<Bytes> read_optional_game_file(const FilePolicy& policy, std::string_view path, std::uint64_t cap) {
  // The caller's cap applies everywhere: reading a patch file to a larger cap and comparing afterwards
  // would give the same answer after reading up to 256 MiB for nothing.
  if (std::optional<UniqueFd> patched = open_in_patch_folders(policy, path)) {
    FileResult<Bytes> bytes = read_fd_with_limit(std::move(*patched), cap);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
  }
  if (policy.evb_package) {
    if (const std::optional<std::string> key = normalize_evb_path(path)) {
      const auto found = policy.evb_package->files().find(*key);
      if (found != policy.evb_package->files().end()) {
        if (found->second.unpacked_size > cap) return std::nullopt;  // checked before unpacking
        FileResult<std::optional<Bytes>> bytes = read_evb_file(*policy.evb_package, path);
        // The size is tested again on the unpacked bytes, since the test above saw only the size
        // the package declares.
        if (!bytes || !*bytes || (*bytes)->size() > cap) return std::nullopt;
        return std::move(**bytes);
      }
    }
  }
  // Reached when no patch folder has the file and there is no package, the path has no package
  // key, or the package doesn't list it.
  FileResult<UniqueFd> fd = open_game_file(*policy.resource_root, path);
  if (!fd) return std::nullopt;
  FileResult<Bytes> bytes = read_fd_with_limit(std::move(*fd), cap);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// --- the text font chain ---

CharSubstitution build_halfwidth_katakana_remap(const GlyphFont& font) {
  // The shift takes the Unicode half-width katakana U+FF61 to U+FF9F down to 0xA1 to 0xDF, their
  // single-byte codes in Shift-JIS. U+FF71, for instance, becomes 0xB1. A character is remapped
  // only if the font lacks it and has a glyph at the shifted code, so a font with proper
  // half-width glyphs gives an empty map.
  constexpr char32_t kShift = 0xFEC0;
  CharSubstitution remap;
  for (char32_t c = 0xFF61; c <= 0xFF9F; ++c)
    if (!font.has_glyph(c) && font.has_glyph(c - kShift)) remap.emplace(c, c - kShift);
  return remap;
}

// Scores a font by the characters the patch settings will ask it for: the tunnel characters
// themselves and the targets, not the sources, of the substitutions. A character in both groups
// counts twice, which is harmless for comparing two fonts under the same settings.
std::size_t count_covered_chars(const TextHookSettings& settings, const GlyphFont& font) {
  std::size_t covered = 0;
  for (const char32_t c : settings.tunnel_characters) covered += font.has_glyph(c) ? 1 : 0;
  for (const auto& [source, target] : settings.character_substitution) covered += font.has_glyph(target) ? 1 : 0;
  return covered;
}

CharSubstitution private_use_char_map(const TextHookSettings& settings) {
  CharSubstitution map = settings.character_substitution;
  for (std::size_t i = 0; i < settings.tunnel_characters.size(); ++i) {
    const std::optional<char32_t> code = script::sjis_ext_code_for_index(static_cast<std::uint32_t>(i));
    // Tunnel characters beyond the last index that has a code stay unmapped.
    if (!code) break;
    const char32_t c = settings.tunnel_characters[i];
    const auto substituted = settings.character_substitution.find(c);
    // The substitution is resolved here so that one lookup reaches the final character: if the
    // first tunnel character is X and X is replaced by Y, its code maps straight to Y. A tunnel
    // code overrides a substitution whose source is the same code.
    map.insert_or_assign(*code, substituted == settings.character_substitution.end() ? c : substituted->second);
  }
  return map;
}

namespace {

FontResult configured_font(const BootRequest& request, FontServices& fonts) {
  if (!request.primary_font_path)
    return fonts.load_system_cjk_font(request.encoding_is_gbk ? kGbkSample : kCjkSample);
  return fonts.read_font_file(*request.primary_font_path, request.primary_face);
}

// Without tunnel characters or substitutions the secondary font is simply added as a fallback.
// Otherwise the font that covers more of the needed characters goes first: at 28 against 30 the
// secondary leads, at 30 each the configured font does. A secondary font that can't be read leaves
// the configured one unchanged.
GlyphFontRef with_secondary_font(const BootRequest& request, const TextHookSettings& settings, GlyphFontRef configured,
                                FontServices& fonts) {
  if (!request.secondary_font_path) return configured;
  if (settings.tunnel_characters.empty() && settings.character_substitution.empty())
    return fonts.add_fallback_font_path(std::move(configured), *request.secondary_font_path, request.secondary_face);
  FontResult secondary = fonts.read_font_file_os(*request.secondary_font_path, request.secondary_face);
  if (!secondary) return configured;
  if (count_covered_chars(settings, **secondary) > count_covered_chars(settings, *configured))
    return fonts.compose_fonts(std::move(*secondary), std::move(configured));
  return fonts.compose_fonts(std::move(configured), std::move(*secondary));
}

// The patch font (hook or game font) first, its half-width katakana remapped, the chain second.
struct PatchChain {
  GlyphFontRef font;
  // Both flags feed the patch glyph mode in build_boot_text_font and stay false when no patch font
  // is put first.
  bool katakana_remapped = false;
  bool prepared_flag = false;
};
PatchChain put_patch_font_first(GlyphFontRef patch_font, GlyphFontRef chain, FontServices& fonts) {
  // The katakana map must be built before the font is moved into prepare_patch_font on the next
  // line.
  const CharSubstitution katakana = build_halfwidth_katakana_remap(*patch_font);
  auto [prepared, flag] = fonts.prepare_patch_font(std::move(patch_font));
  GlyphFontRef wrapped = fonts.wrap_font_with_char_map(std::move(prepared), katakana);
  return {fonts.compose_fonts(std::move(wrapped), std::move(chain)), !katakana.empty(), flag};
}

}  // namespace

// Builds the chain from the inside out: configured font, secondary font, then a hook or game font
// in front, and the private-use map around it all. Only a failure of the configured font is an
// error. The notes gathered on the way become start-up notices in the same order: package, text
// hooks, game font.
BootResult<BootTextFont> build_boot_text_font(const BootRequest& request, const PolicyRoot& game_root,
                                              const TextHookSettings& settings,
                                              std::optional<std::string> package_note, FontServices& fonts) {
  FontResult configured = configured_font(request, fonts);
  if (!configured) return std::unexpected(BootError::poisoned(std::move(configured).error()));
  GlyphFontRef chain = with_secondary_font(request, settings, std::move(*configured), fonts);

  std::vector<WalkedFile> candidates;
  std::uint64_t counter = 0;
  (void)collect_font_and_exe_files({game_root.fd(), "", 0, counter}, candidates);  // what was found stays
  std::optional<GameFontChoice> game_font = fonts.discover_game_fonts(std::move(candidates));

  BootTextFont out;
  // The family is recorded as soon as a game font is discovered, even if a hook font wins or the
  // font then fails to load, because scripts may still ask for that face.
  if (game_font) out.game_face = game_font->family;
  if (package_note) out.notes.push_back(std::move(*package_note));
  out.notes.insert(out.notes.end(), settings.text_hooks.begin(), settings.text_hooks.end());

  GlyphFontRef hook_font;
  if (settings.hook_font) {
    FontResult loaded = fonts.load_font_face(settings.hook_font->bytes, 0);
    if (loaded) hook_font = std::move(*loaded);
    else
      QM_LOG_FIELDS(Level::Warn, kHostRuntimeTarget, ({"file", settings.hook_font->name}, {"error", loaded.error()}),
                    "hook font unusable");
  }

  // A hook font wins over the game's own font, which is then neither used nor noted.
  const bool hook_loaded = hook_font != nullptr;
  bool game_font_loaded = false;
  // Starts as a copy of the chain, so the result is valid when no patch font loads. At most one
  // branch below then moves the chain itself.
  PatchChain patched{chain};
  if (hook_loaded) {
    patched = put_patch_font_first(std::move(hook_font), std::move(chain), fonts);
  } else if (game_font) {
    FontResult loaded = fonts.load_font_face(game_font->bytes, game_font->face);
    if (loaded) {
      game_font_loaded = true;
      out.notes.push_back(fmt::format("game font {} face {} ({}) named by {}", game_font->file, game_font->face,
                                      game_font->family, game_font->named_by));
      QM_LOG_FIELDS(Level::Info, kHostRuntimeTarget,
                    ({"file", game_font->file}, {"face", std::to_string(game_font->face)}, {"family", game_font->family},
                     {"named_by", game_font->named_by}),
                    "game font selected");
      patched = put_patch_font_first(std::move(*loaded), std::move(chain), fonts);
    } else {
      QM_LOG_FIELDS(Level::Warn, kHostRuntimeTarget,
                    ({"file", game_font->file}, {"face", std::to_string(game_font->face)}, {"error", loaded.error()}),
                    "game font unusable");
    }
  }

  const CharSubstitution private_use = private_use_char_map(settings);
  // Any one of these is enough to switch the mode on. A game font counts by itself only under GBK;
  // otherwise it needs a katakana remap, the flag from its preparation or a private-use map.
  const bool patch_glyph_mode = hook_loaded || !private_use.empty() || patched.katakana_remapped ||
                                patched.prepared_flag || (request.encoding_is_gbk && game_font_loaded);
  // This map wraps the complete chain, so a mapped character may be drawn by any font in it; the
  // katakana map wraps only the patch font whose gaps it was made for.
  out.font = fonts.wrap_font_with_char_map(std::move(patched.font), private_use);
  out.store = fonts.build_font_store(out.font, {}, !hook_loaded && !game_font_loaded, patch_glyph_mode);
  out.generation = out.store->generation();
  return out;
}

// --- the runtime under the policy ---

script::TextEncoding vm_text_encoding_for(std::uint8_t text_encoding, bool encoding_is_gbk) {
  using script::TextEncoding;
  // Values 0 to 4 name an encoding outright and ignore the GBK flag; the flag decides only for
  // other values, so 7 gives GBK with it and Shift-JIS without.
  switch (text_encoding) {
    case 0: return TextEncoding::ShiftJis;
    case 1: return TextEncoding::Gbk;
    case 2: return TextEncoding::EucKr;
    case 3: return TextEncoding::Windows1251;
    case 4: return TextEncoding::Utf8;
    default: return encoding_is_gbk ? TextEncoding::Gbk : TextEncoding::ShiftJis;
  }
}

BootResult<std::unique_ptr<EngineRuntime>> build_runtime_under_policy(const RuntimeUnderPolicy& input,
                                                                    const BootServices& services) {
  // The policy and the CPU font are installed for this scope only. Both guards must stand before
  // the VM host is built and last until the runtime exists, since the boot program already runs
  // against them.
  const ScopedFilePolicy policy_scope(input.policy);
  // The boot program draws with the runtime's font into a glyph cache of its own.
  const CpuFontSessionGuard font_scope =
      install_cpu_font_session(input.font_session.font, std::make_shared<CpuGlyphCache>());
  const script::TextEncoding encoding = vm_text_encoding_for(input.text_encoding, input.encoding_is_gbk);

  auto host = build_vm_host_at_boot({.program_name = {}, .program = input.boot_program, .archives = input.archives,
                                     .game_root = input.game_root},
                                    {.strict_opcodes = input.option_bit1, .hosted = true, .input_trace = input.option_bit2},
                                    services.runtime, services.env);
  if (!host) return std::unexpected(BootError::poisoned(std::move(host).error()));
  // The encoding is stored twice, in the VM root and in the game state below. A bootstrap restart
  // carries each copy over separately, so they have to agree from the start.
  vm::set_vm_text_encoding(*host->root, encoding);
  auto runtime = std::make_unique<EngineRuntime>(std::move(*host), services.runtime);
  runtime->state().game.text_encoding = encoding;
  return runtime;
}

// Walks the tree only to validate it. The error text ends in the system error number, or in 0 when
// the walk itself refused the folder. A restart under a policy repeats this check before it
// reopens the archives.
BootResult<void> check_game_folder_tree(const FilePolicy& policy) {
  std::uint64_t walked = 0;
  if (auto valid = validate_folder_tree({policy.resource_root->fd(), "", 0, walked}); !valid)
    return std::unexpected(
        BootError::poisoned(fmt::format("host_policy:{}:{}", kGameFolderCheckStage, os_error_of(valid.error()))));
  return {};
}

BootResult<std::shared_ptr<archive::ArchiveSet>> open_policy_archive_set(const FilePolicy& policy) {
  std::vector<WalkedFile> archive_files;
  // Each walk counts from zero, so the entries seen by the earlier folder check don't use up this
  // one's budget.
  std::uint64_t archive_walk = 0;
  if (auto collected = collect_archive_descriptors({policy.resource_root->fd(), "", 0, archive_walk}, archive_files,
                                                   policy.resource_root_path);
      !collected)
    return std::unexpected(io_failure(collected.error()));
  // Sorting before the set is opened fixes the archive order; otherwise it would follow the
  // directory listing and could differ between file systems.
  sort_archive_paths(archive_files);
  auto archives = archive::open_archive_set(policy.resource_root_path, walked_archive_files(std::move(archive_files)),
                                            archive::kSandboxedArchiveLimits);
  if (!archives) return std::unexpected(std::move(archives).error());
  return std::move(*archives);
}

// --- the boot ---

BootServices engine_boot_services(FontServices& fonts) {
  BootServices services;
  // Only the address is kept, so the font services must outlive every boot that uses the returned
  // struct. The physical memory query is not set here, and the boot asks the platform when it is
  // empty.
  services.fonts = &fonts;
  services.create_audio_output = []() -> std::expected<std::unique_ptr<AudioOutput>, std::string> {
    return audio::create_audio_output();
  };
  services.runtime = library_services();
  services.env = vm::process_environment;
  return services;
}

BootResult<std::unique_ptr<EngineRuntime>> boot_engine_from_create(const BootRequest& request,
                                                                 BootServices& services) {
  // 1-2. The roots, kept apart.
  FileResult<OpenedRoot> game = open_policy_root(request.config_resource_root, kResourceRootStage);
  if (!game) return std::unexpected(io_failure(game.error()));
  FileResult<OpenedRoot> user = open_policy_root(request.config_user_root, kUserRootStage);
  if (!user) return std::unexpected(io_failure(user.error()));
  // The comparison uses the canonical paths, so two differently spelled paths to the same folder
  // are recognised.
  if (auto apart = check_policy_roots_apart(game->canonical_path, user->canonical_path); !apart)
    return std::unexpected(io_failure(apart.error()));

  // 3-5. The package, the policy, CialloHook.ini.
  FilePolicy policy{.resource_root_path = game->canonical_path,
                    .user_root_path = user->canonical_path,
                    .resource_root = std::make_shared<const PolicyRoot>(std::move(game->fd)),
                    .user_root = std::make_shared<const PolicyRoot>(std::move(user->fd)),
                    .evb_package = nullptr,
                    .ciallohook_config = nullptr};
  // The package goes into the policy before the configuration lookup, which receives the policy as
  // its argument.
  policy.evb_package = choose_evb_package(*policy.resource_root);
  policy.ciallohook_config = find_ciallohook_config(policy);

  // 6. The session lock, held for the life of the session.
  FileResult<UniqueFd> lock = take_session_lock(*policy.user_root);
  // From here on an early return closes the descriptor and thereby frees the lock for the next
  // attempt.
  if (!lock) return std::unexpected(io_failure(lock.error()));
  // With the lock held no other writer uses the user folder: a temporary save file there was left by a
  // killed process.
  if (const std::uint64_t removed = remove_stale_save_temporaries(policy.user_root->fd()); removed != 0)
    QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app", ({"files", std::to_string(removed)}),
                  "removed temporary save files a killed process left");

  // 7. The whole game folder within the walk budgets.
  if (auto valid = check_game_folder_tree(policy); !valid) return std::unexpected(std::move(valid).error());

  // 8-10. The translation-patch inputs and the text font.
  const std::vector<std::string> names = top_level_file_names(*policy.resource_root);
  // The reader passed in uses the layered lookup, so hook settings and fonts may come from a patch
  // folder or the package as well as from the game folder.
  const TextHookSettings settings = load_text_hook_settings(
      [&](std::string_view name, std::uint64_t cap) { return read_optional_game_file(policy, name, cap); }, names,
      policy.ciallohook_config.get());
  std::optional<std::string> package_note;
  if (policy.evb_package) package_note = fmt::format("game folder files packed in {} are used", policy.evb_package->source());
  BootResult<BootTextFont> text_font =
      build_boot_text_font(request, *policy.resource_root, settings, std::move(package_note), *services.fonts);
  if (!text_font) return std::unexpected(std::move(text_font).error());

  // 11. The archives, in path order.
  auto archives = open_policy_archive_set(policy);
  if (!archives) return std::unexpected(std::move(archives).error());

  // 12-13. The boot program and the runtime.
  auto boot_program = read_program_file(&policy, archives->get(), "system.arc", "ipl._tp");
  if (!boot_program) return std::unexpected(std::move(boot_program).error());
  // Text is drawn through the store, so the CPU font falls back to system faces as the renderer does.
  const CpuFontSession font_session{text_font->store->text_font(), std::make_shared<CpuGlyphCache>()};
  auto built = build_runtime_under_policy({.policy = policy,
                                           .boot_program = *boot_program,
                                           .archives = *archives,
                                           .game_root = policy.resource_root_path,
                                           .font_session = font_session,
                                           .text_encoding = request.text_encoding,
                                           .encoding_is_gbk = request.encoding_is_gbk,
                                           .option_bit1 = request.option_bit1,
                                           .option_bit2 = request.option_bit2},
                                          services);
  if (!built) return std::unexpected(std::move(built).error());
  EngineRuntime& runtime = **built;

  // 14-16. Private-use remapping and the line substitution, start time, runtime flags.
  vm::set_private_use_remap(*runtime.vm_host().root, !settings.tunnel_characters.empty());
  runtime.state().translation.character_substitution = settings.character_substitution;
  // One reading feeds both the frame time base and the VM clock, so the two start at the same
  // instant. Reading the clock twice could leave them a millisecond apart.
  const std::uint32_t start_ms = monotonic_start_ms();
  runtime.state().frame.time_base_ms = start_ms;
  runtime.state().frame.time_base_monotonic = true;  // a restart takes a fresh start time as well
  runtime.vm_host().root->clock_base = start_ms;
  runtime.option_bit2 = request.option_bit2;

  // 17. Audio.
  if (request.silent_audio) {
    runtime.audio_mode = kSilentAudioMode;
  } else {
    auto output = services.create_audio_output();
    // A failed audio output ends the boot; only a request for silent audio goes on without one.
    if (!output) return std::unexpected(BootError::poisoned(std::move(output).error()));
    runtime.audio_output = std::move(*output);
  }

  // 18. The start-up notices.
  push_notice(runtime, std::string(request.silent_audio ? kSilentMediaNotice : kMediaNotice));
  // The media notice comes first and the font notes follow. Their texts are moved out, so the
  // notes can't be used after this loop.
  for (std::string& note : text_font->notes) push_notice(runtime, std::move(note));

  // 19. The VM budget, and the session's fields.
  const std::optional<std::uint64_t> memory =
      services.physical_memory ? services.physical_memory() : platform::system::physical_memory_bytes();
  runtime.vm_memory_budget = vm_memory_budget(memory);
  runtime.vm_count_limit = kDefaultVmCountLimit;
  runtime.gpu_backend = request.gpu_backend;
  runtime.user_root = std::filesystem::path(policy.user_root_path);
  runtime.font_store = text_font->store;
  // The font queries of the scripts know the face the game was drawn with.
  if (text_font->game_face) runtime.state().user_dialogs.known_font_faces.insert(*text_font->game_face);
  runtime.last_font_generation = text_font->generation;
  runtime.cpu_font_session = font_session;
  // Moved only now because the steps above still read the policy, the user root path among them.
  // Once it is set, a restart reopens the archives through it and drops any root the script chose.
  runtime.file_policy = std::move(policy);
  // Hands the locked descriptor to the runtime. Without the release, the local owner would close
  // it on return and the session would run unlocked.
  runtime.session_lock_fd = lock->release();
  // From now on no part of the process may try a desktop dialog.
  mark_process_headless();
  return built;
}

}  // namespace quillmere::app
