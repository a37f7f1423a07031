/*
 * Inspects a game folder and sums up what is in it: the game's identity, its archives, text hooks,
 * font, packed files and text encoding. The archives are opened first and the boot program is read
 * from them, and a failure there ends the mount. The folder's loose files are then gathered into a
 * context that the later stages share. Optional finds such as a package or font are simply left
 * empty when absent. The result holds names and counts rather than open archives, and can be
 * turned into JSON.
 */
#include "quillmere-app/runtime/src/game_folder_mount.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/folder_listing.hpp"
#include "quillmere-app/files/src/game_identity.hpp"
#include "quillmere-app/files/src/text_hook_settings.hpp"
#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using archive::ArchiveError;
using archive::ArchiveResult;

// Read-only, never waiting on a pipe that took a file's place, and never through a link that leads out
// of the game folder.
std::optional<UniqueFd> open_read_only(const std::filesystem::path& folder, const std::string& name) {
  // An empty result tells the callers to pass over the file; one unreadable file does not fail the
  // mount.
  return open_inside_folder(folder, folder / name);
}

// CialloHook.ini of the folder, else of the first subfolder in byte order that has one.
std::shared_ptr<const CialloHookConfig> find_ciallohook(const std::filesystem::path& folder) {
  // A file in the folder itself ends the search, so the subfolders are not even listed.
  if (auto config = read_ciallohook_ini(folder, "")) return std::make_shared<const CialloHookConfig>(std::move(*config));
  std::vector<std::string> subfolders = collect_subdirectory_names(folder);
  // Directory order is not fixed, so without the sort the chosen subfolder could differ between
  // devices.
  std::ranges::sort(subfolders);
  for (const std::string& subfolder : subfolders)
    if (auto config = read_ciallohook_ini(folder, subfolder))
      return std::make_shared<const CialloHookConfig>(std::move(*config));
  return nullptr;
}

// The package listing the most files among the top-level package files; of equals, the name first in
// byte order (`sorted_names` is sorted).
std::shared_ptr<const EvbPackage> choose_package(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& sorted_names) {
  std::shared_ptr<const EvbPackage> best;
  for (const std::string& name : sorted_names) {
    // The name test comes first so that only likely packages are opened and parsed.
    if (!is_game_package_file_name(name)) continue;
    std::optional<UniqueFd> fd = open_read_only(folder, name);
    if (!fd) continue;
    std::shared_ptr<const EvbPackage> package = open_evb_package(std::move(*fd), name);
    // Strictly greater, so an equal count does not replace an earlier package. With packages of
    // 10, 12 and 12 files in name order, the second is chosen. The first valid package is taken
    // even if it lists no files.
    if (package && (!best || package->files().size() > best->files().size())) best = std::move(package);
  }
  // Logged once for the winner, after the loop, so packages that were beaten do not appear as
  // mounted.
  if (best)
    QM_LOG_FIELDS(platform::log::Level::Info, kEvbLogTarget,
                  ({"source", best->source()}, {"files", std::to_string(best->files().size())}), "{}",
                  kEvbMountedMessage);
  return best;
}

// The game's own font, else the hook font under the name it was read.
std::optional<MountTextFont> find_text_font(const std::filesystem::path& folder, const TextHookSettings& settings,
                                            FontServices& fonts) {
  std::vector<std::string> paths = fonts.scan_font_candidates(folder);
  // Gives font discovery its candidates in the same order on every run.
  std::ranges::sort(paths);
  std::vector<WalkedFile> candidates;
  // The file is opened before its path is moved into the candidate. Candidates that cannot be
  // opened are left out, and the rest are handed over with their descriptors already open.
  for (std::string& path : paths)
    if (std::optional<UniqueFd> fd = open_read_only(folder, path)) candidates.push_back({std::move(path), std::move(*fd)});
  if (std::optional<GameFontChoice> found = fonts.discover_game_fonts(std::move(candidates)))
    return MountTextFont{std::move(found->file), std::move(found->family), std::move(found->named_by), found->face};

  // Reached only when the folder's own fonts gave no choice; without a hook font either, the mount
  // has no text font.
  if (!settings.hook_font) return std::nullopt;
  std::string family;
  for (FaceNames& face : fonts.font_faces_and_names(settings.hook_font->bytes))
    if (face.face == 0) {
      // Only face 0 matters because that is the face returned below. If it has no names the family
      // stays empty, and the font is still used.
      if (!face.names.empty()) family = std::move(face.names.front());
      break;
    }
  return MountTextFont{settings.hook_font->name, std::move(family), std::string(kHookFontNamedBy), 0};
}

}  // namespace

ArchiveResult<std::shared_ptr<archive::ArchiveSet>> open_folder_archive_set(const std::string& folder,
                                                                           const archive::ArchiveLimits& limits) {
  // A path that cannot be examined or is not a directory is reported as an invalid game root
  // before any listing is tried.
  const auto status = pfs::stat_path(folder.c_str());
  if (!status || status->type != pfs::EntryType::Directory)
    return std::unexpected(ArchiveError::invalid_game_root(folder));
  std::vector<std::filesystem::path> paths = QM_TRY(archive::list_archive_files(folder));
  std::vector<archive::ArchiveFile> files;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Checked before the file is opened, so an oversized folder cannot use up descriptors. The
    // count is of listed archives, so one that is skipped below still counts: the third path is
    // checked as 3 even if the first was left out.
    QM_TRY(archive::check_archive_budget(i + 1, limits.archive_count, "archive count"));
    // An archive that is a link leading out of the folder is not the game's: it is left out as missing.
    std::optional<UniqueFd> fd = open_inside_folder(folder, paths[i]);
    if (!fd) continue;
    // Copied before the next line moves the path away; the reader keeps the label as its name.
    std::string label = paths[i].string();
    files.push_back(archive::ArchiveFile{std::move(paths[i]), pfs::reader_over_descriptor(std::move(*fd), std::move(label))});
  }
  return archive::open_archive_set(folder, std::move(files), limits);
}

MountContext open_mount_context(const std::filesystem::path& folder) {
  MountContext context{.folder = folder, .package = nullptr, .ciallohook = nullptr, .listing = {}};
  std::vector<std::string> file_names = collect_file_names(folder);
  // Keyed by the lower-cased name so lookups can ignore case, with the real spelling as the value.
  // Names that differ only in case share one entry, and the one listed later replaces the earlier.
  for (const std::string& name : file_names) context.listing.insert_or_assign(lower_case_full(name), name);
  context.ciallohook = find_ciallohook(folder);
  // choose_package relies on this order to settle ties, so the sort must come before that call.
  std::ranges::sort(file_names);
  context.package = choose_package(folder, file_names);
  return context;
}

ArchiveResult<GameFolderMount> mount_game_folder(const std::string& folder) {
  // Both services are owned here and passed on by reference; they must live until
  // mount_game_folder_with returns.
  const std::unique_ptr<FontServices> fonts = system_font_services();
  const std::unique_ptr<platform::text::EncodingDetector> detector = platform::text::uchardet_detector();
  ArchiveResult<GameFolderMountReport> report = mount_game_folder_with(folder, {*fonts, *detector});
  if (!report) return std::unexpected(std::move(report).error());
  // Drops the encoding probe, which only callers of mount_game_folder_with receive.
  return std::move(report->mount);
}

ArchiveResult<GameFolderMountReport> mount_game_folder_with(const std::string& folder, MountServices services) {
  // 1-3. The archives, the boot program and the game identity.
  const std::shared_ptr<archive::ArchiveSet> archives = QM_TRY(open_folder_archive_set(folder, kMountArchiveLimits));
  // Read early as a test that this is a usable game: a missing archive or resource returns its
  // error here, before the loose files are looked at.
  const Bytes boot_program = QM_TRY(archives->read_resource_in_archive("system.arc", "ipl._tp"));
  // A resource that exists but has no bytes is refused separately, since the read itself
  // succeeded.
  if (boot_program.empty()) return std::unexpected(ArchiveError::poisoned(std::string(kEmptyBootProgram)));
  GameId id = detect_game_id(archives.get());

  // 4-8. The listing, CialloHook.ini, the package and the top-level names.
  const MountContext context = open_mount_context(folder);
  std::vector<std::string> top_level_names;
  for (const auto& [lower, name] : context.listing) top_level_names.push_back(name);
  // The listing is walked by its lower-cased keys, so the real names need a sort of their own to
  // be in byte order.
  std::ranges::sort(top_level_names);

  // 9-12. The translation-patch files, the text font, the counts and the encoding.
  const TextHookSettings settings = load_text_hook_settings(
      [&](std::string_view name, std::uint64_t cap) { return read_mount_compat_file(context, name, cap); },
      top_level_names, context.ciallohook.get());
  // Needs the settings loaded above, because they may carry the hook font used as the fallback.
  std::optional<MountTextFont> text_font = find_text_font(context.folder, settings, services.fonts);
  TextEncodingProbe probe = probe_text_encoding(*archives, context, services.detector);

  // The counts are taken now because the archive set is a local that the report does not keep.
  // Archives left out while opening are not in them.
  GameFolderMountReport report{
      .mount = {.game_id = std::move(id.id),
                .game_id_source = std::move(id.source),
                .text_hooks = settings.text_hooks,
                .text_font = std::move(text_font),
                .packed_files_source = context.package ? std::optional(context.package->source()) : std::nullopt,
                .text_encoding = std::string(mount_encoding_name(probe.decision.encoding)),
                .archives = archives->archives().size(),
                .resources = archives->archive_set_entry_count()},
      .probe = probe};
  return report;
}

// Turns an encoding name into the engine's number, with 0 for any name outside the table. Case is
// ignored but the spelling must match: UTF8 gives 4, while utf-8 has one character more and gives
// 0.
std::uint8_t engine_text_encoding_code(std::string_view name) {
  static constexpr std::pair<std::string_view, std::uint8_t> kCodes[] = {
      {"gbk", 1}, {"cp949", 2}, {"cp1251", 3}, {"utf8", 4}};
  for (const auto& [known, code] : kCodes)
    if (name.size() == known.size() && archive::equals_ignoring_ascii_case(name, known)) return code;
  return 0;
}

std::string game_folder_json(const GameFolderMount& mount) {
  using nlohmann::ordered_json;
  // The ordered type writes keys in the order they are added here, so moving an assignment changes
  // the output text.
  ordered_json document = ordered_json::object();
  document["game_id"] = mount.game_id;
  document["game_id_source"] = mount.game_id_source;
  document["archives"] = mount.archives;
  document["resources"] = mount.resources;
  document["text_encoding"] = mount.text_encoding;
  if (mount.text_font) {
    ordered_json font = ordered_json::object();
    font["file"] = mount.text_font->file;
    font["face"] = mount.text_font->face;
    font["family"] = mount.text_font->family;
    font["named_by"] = mount.text_font->named_by;
    document["text_font"] = std::move(font);
  } else {
    // The key is written as null rather than left out, so a reader can rely on it being present.
    document["text_font"] = nullptr;
  }
  // A default-constructed JSON value is null, which is how a folder without a package appears.
  document["packed_files_source"] = mount.packed_files_source ? ordered_json(*mount.packed_files_source) : ordered_json();
  document["text_hooks"] = mount.text_hooks;
  // Names and notes come from the game folder and need not be UTF-8; they are written with replacement.
  return document.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

}  // namespace quillmere::app
