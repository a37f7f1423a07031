/*
 * Carries out scripted installations and uninstall-list operations on ordinary files beneath the
 * game folder. An installation request is first resolved into a plan of confined paths; only then
 * are folders made and files copied, and one of the two workflows also writes the uninstall list
 * and records the installed folder. The append and removal operations find that list again through
 * the script's root, compare its lines as encoded bytes, and either rewrite it or unlink what it
 * names. The entry points that touch files check the capability first and empty the file caches
 * once the work may have changed something on disk.
 */
#include "quillmere-app/system/src/installer_workflows.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/files/src/atomic_save.hpp"
#include "quillmere-app/system/src/capability_policy.hpp"
#include "quillmere-app/system/src/desktop_paths.hpp"
#include "quillmere-app/state/src/host_channel.hpp"
#include "quillmere-app/system/src/registry_shortcuts.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace log = platform::log;
namespace pfs = platform::fs;
using platform::text::Charset;

// Put in front of a line only when Shift_JIS cannot hold it, so one list may mix both encodings
// line by line.
constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";

// The paths of an installation, all checked before anything is made.
struct InstallPlan {
  std::string root;
  // The installation procedure splits this list again at the number of optional folders, so the
  // order must hold.
  std::vector<std::string> folders;       // the optional folders, then the required ones
  // Same order and length as the request's destinations, so one index serves both.
  std::vector<std::string> destinations;  // one per destination given
};

// Folder stands for the root or a listed folder, Entry for a destination. The installation
// procedure turns them into 3 and -1; the installer workflow answers false for either.
enum class PlanFailure : std::uint8_t { Folder, Entry };

// The root with "\" read as "/", a relative one joined to the game folder; nothing when it leads out.
std::optional<std::string> installation_root(const HostRoots& roots, std::string_view root) {
  // The leading slash is tested after the replacement, so "\data" becomes "/data" and counts as
  // absolute.
  const std::string path = with_forward_slashes(root);
  return confine_host_path(roots, path.starts_with('/') ? path : join_host_path(roots.game_folder, path));
}

// Resolves paths without making anything and stops at the first one refused. The root comes first
// because the others are resolved beneath it. Folders are checked before destinations, so a
// request with both a bad folder and a bad destination reports Folder.
std::expected<InstallPlan, PlanFailure> plan_installation(const HostRoots& roots, std::string_view root,
                                                          std::span<const std::string> optional_folders,
                                                          std::span<const std::string> required_folders,
                                                          std::span<const std::string> destinations) {
  InstallPlan plan;
  const std::optional<std::string> base = installation_root(roots, root);
  if (!base) return std::unexpected(PlanFailure::Folder);
  plan.root = *base;
  for (const std::span<const std::string> list : {optional_folders, required_folders})
    for (const std::string& folder : list) {
      std::optional<std::string> path = entry_beneath(roots, plan.root, folder);
      if (!path) return std::unexpected(PlanFailure::Folder);
      plan.folders.push_back(std::move(*path));
    }
  for (const std::string& destination : destinations) {
    std::optional<std::string> path = entry_beneath(roots, plan.root, destination);
    if (!path) return std::unexpected(PlanFailure::Entry);
    plan.destinations.push_back(std::move(*path));
  }
  return plan;
}

// Lets a destination such as data/a.bin be copied even when the request does not list the folder
// data.
bool make_parent_folders(const std::string& path) {
  return make_folders(std::filesystem::path(path).parent_path().string());
}

// A plain copy (content and permission bits), replacing an existing file.
bool copy_installed_file(const std::string& source, const std::string& destination) {
  std::error_code error;
  std::filesystem::copy_file(source, destination, std::filesystem::copy_options::overwrite_existing, error);
  return !error;
}

// The whole list file; nothing when it is missing, not a regular file or larger than any list this
// engine writes.
std::optional<std::string> read_uninstall_list(const std::string& path) {
  // The lambda gathers open, type and size failures into one result, and each of them becomes
  // nullopt below.
  FileResult<Bytes> bytes = [&]() -> FileResult<Bytes> {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer; the regular-file check
    // then turns such a file down.
    UniqueFd fd = QM_TRY(pfs::open_at(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    return read_regular_file_capped(std::move(fd), kSaveSizeLimit, "uninstall list too large",
                                    pfs::io_error(IoErrorKind::InvalidInput));
  }();
  if (!bytes) return std::nullopt;
  return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Takes the whole content each time: an extended list is written anew, not appended to in place.
bool write_list_file(const std::string& path, std::string_view content) {
  AtomicWriteOptions options;
  options.create_mode = 0666;
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
  return write_host_file_atomically(path, bytes, options).has_value();
}

// The lines of the list: the pieces between line feeds, the one after the last included.
std::vector<std::string_view> list_lines(std::string_view content) {
  // The views point into content, so a caller that modifies it must copy them first.
  std::vector<std::string_view> lines;
  // The loop ends only through the return on the last piece. "a\nb\n" gives "a", "b" and an empty
  // piece, and empty content gives one empty piece, so callers have to cope with empty lines.
  for (std::size_t start = 0;;) {
    const std::size_t end = content.find('\n', start);
    lines.push_back(content.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) return lines;
    start = end + 1;
  }
}

// An uninstall list: the root it lies in (mapped like a script path), its path and its bytes.
struct UninstallList {
  // The remover resolves each listed line beneath this root.
  std::string root;
  std::string path;
  // Undecoded and still with its closing NUL; the append takes that byte off before it adds lines.
  std::string content;
};

// Nothing when the root leads out of the game folder or the list cannot be read.
std::optional<UninstallList> read_uninstall_list_of(const GameFileState& files, const HostRoots& roots,
                                                    std::string_view root) {
  std::optional<std::string> base = host_path_without_policy(*files.archives, roots, root);
  if (!base) return std::nullopt;
  std::optional<std::string> path = entry_beneath(roots, *base, kUninstallListName);
  if (!path) return std::nullopt;
  std::optional<std::string> content = read_uninstall_list(*path);
  if (!content) return std::nullopt;
  return UninstallList{std::move(*base), std::move(*path), std::move(*content)};
}

// Returns at the first step that fails and leaves the later ones undone, so after a failed copy
// this call writes no list and records no folder.
bool run_installer_workflow(RuntimeState& runtime, const GameFileState& files, const HostRoots& roots,
                            const vm::InstallerWorkflowRequest& request) {
  const auto plan = plan_installation(roots, request.root, request.optional_directories,
                                      request.required_directories, request.destinations);
  if (!plan) return false;
  if (!make_folders(plan->root)) return false;
  for (const std::string& folder : plan->folders)
    if (!make_folders(folder)) return false;
  // The loop uses one index for both lists, so unequal lengths must stop here; the folders made
  // above stay.
  if (request.sources.size() != request.destinations.size()) return false;
  for (std::size_t i = 0; i < request.sources.size(); ++i) {
    // A source is mapped like a script path, not resolved beneath the installation root. Sources
    // are not part of the plan, so one that cannot be mapped is noticed only after the files
    // before it were copied.
    const std::optional<std::string> source = host_path_without_policy(*files.archives, roots, request.sources[i]);
    if (!source) return false;
    const std::string& destination = plan->destinations[i];
    if (!make_parent_folders(destination) || !copy_installed_file(*source, destination)) return false;
  }

  // The list takes the destinations as the script gave them, not the plan's host paths, because
  // the remover resolves each line beneath the root again.
  std::vector<std::string> entries = request.destinations;
  entries.insert(entries.end(), request.extra_uninstall_entries.begin(), request.extra_uninstall_entries.end());
  if (!entries.empty()) {
    // The content comes from this request alone, so an earlier list in the same root is replaced,
    // not extended.
    const std::optional<std::string> list = entry_beneath(roots, plan->root, kUninstallListName);
    if (!list || !write_list_file(*list, uninstall_list_bytes(entries))) return false;
  }
  // Comes last so that a folder is recorded only after its files and list are in place. If
  // recording fails the answer is false although the files remain.
  if (!request.vendor.empty() && !request.product.empty() &&
      !record_installed_folder(runtime, roots, request.vendor, request.product, plan->root))
    return false;
  QM_LOG_FIELDS(log::Level::Info, "quillmere_app",
                ({"root", plan->root}, {"vendor", request.vendor}, {"product", request.product},
                 {"mode", std::to_string(request.mode)}, {"flags", std::to_string(request.flags)}),
                "portable installer workflow completed");
  return true;
}

// Unlike run_installer_workflow it writes no uninstall list, records no folder, and carries on
// when an optional folder cannot be made.
std::optional<std::int32_t> run_installation_procedure(const GameFileState& files, const HostRoots& roots,
                                                       const vm::InstallationProcedureRequest& request) {
  if (vm::trim_white_space(request.root).empty()) return kProcedureFolderFailed;
  const std::size_t count = request.descriptors.size();
  // The three lists share one index below. With 2 descriptors, 2 sources and 1 destination the
  // answer is -1 before any folder is made.
  if (request.sources.size() != count || request.destinations.size() != count) return kProcedureEntryFailed;
  const auto plan = plan_installation(roots, request.root, request.optional_directories,
                                      request.required_directories, request.destinations);
  if (!plan) return plan.error() == PlanFailure::Folder ? kProcedureFolderFailed : kProcedureEntryFailed;
  if (!make_folders(plan->root)) return kProcedureFolderFailed;
  // The plan lists the optional folders first; the required ones are made first and must succeed.
  const std::size_t optional_count = request.optional_directories.size();
  // With 2 optional and 3 required folders, indices 2 to 4 are made here and 0 and 1 afterwards.
  for (std::size_t i = optional_count; i < plan->folders.size(); ++i)
    if (!make_folders(plan->folders[i])) return kProcedureFolderFailed;
  // A failure is ignored here, but a destination inside such a folder tries again through
  // make_parent_folders, and a second failure answers 3.
  for (std::size_t i = 0; i < optional_count; ++i) (void)make_folders(plan->folders[i]);

  for (std::size_t i = 0; i < count; ++i) {
    const std::string& source_text = request.sources[i];
    // An empty source is noticed only at its turn, when the entries before it have already been
    // copied.
    if (source_text.empty() || request.destinations[i].empty()) return kProcedureEntryFailed;
    const std::optional<std::string> source = host_path_without_policy(*files.archives, roots, source_text);
    if (!source) return kProcedureEntryFailed;
    const std::string& destination = plan->destinations[i];
    if (!make_parent_folders(destination)) return kProcedureFolderFailed;
    if (!copy_installed_file(*source, destination)) return kProcedureEntryFailed;
    // The descriptor only decides whether the copy is traced; an entry with descriptor 0 is copied
    // just the same.
    if (request.descriptors[i] != 0)
      QM_LOG_FIELDS(log::Level::Trace, "quillmere_app",
                    ({"descriptor", std::to_string(request.descriptors[i])}, {"source", *source},
                     {"destination", destination}),
                    "copied DCProcInstallation entry");
  }
  QM_LOG_FIELDS(log::Level::Info, "quillmere_app",
                ({"root", plan->root}, {"mode", std::to_string(request.mode)}, {"item_count", std::to_string(count)},
                 {"text1", request.texts[0]}, {"text2", request.texts[1]}, {"text3", request.texts[2]},
                 {"text4", request.texts[3]}, {"text5", request.texts[4]}),
                "portable DCProcInstallation workflow completed");
  return std::nullopt;
}

}  // namespace

// The installer, the append and the remover's exclusions all use this conversion, so equal entries
// give equal bytes whichever encoding they needed, and lines can be compared without decoding.
std::string uninstall_list_entry_bytes(std::string_view entry) {
  const platform::text::EncodeResult encoded = platform::text::encode(Charset::ShiftJis, entry);
  if (!encoded.had_errors) return std::string(encoded.bytes.begin(), encoded.bytes.end());
  // Shift_JIS has no form for some character: the line keeps the text whole as marked UTF-8.
  return std::string(kUtf8ByteOrderMark) + platform::text::utf8_lossy(entry);
}

std::string uninstall_list_bytes(std::span<const std::string> entries) {
  std::string content;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i != 0) content += '\n';
    content += uninstall_list_entry_bytes(entries[i]);
  }
  content += '\n';
  // Added as a character, so the string really grows by one byte: the entries "a" and "b" give
  // "a\nb\n\0", 5 bytes.
  content += '\0';
  return content;
}

bool host_run_installer_workflow(RuntimeState& runtime, GameFileState& files,
                                 const vm::InstallerWorkflowRequest& request) {
  if (refused_when_restricted(runtime, HostCapability::Installer)) return false;
  const bool done = run_installer_workflow(runtime, files, game_folder_roots(files), request);
  // Done after a failure too, since folders or files may have been written before it.
  files.clear_file_caches();
  return done;
}

std::optional<std::int32_t> host_run_installation_procedure(RuntimeState& runtime, GameFileState& files,
                                                            const vm::InstallationProcedureRequest& request) {
  if (refused_when_restricted(runtime, HostCapability::Installer)) return kProcedureEntryFailed;
  const std::optional<std::int32_t> answer = run_installation_procedure(files, game_folder_roots(files), request);
  files.clear_file_caches();
  return answer;
}

bool host_append_uninstall_list_entries(RuntimeState& runtime, GameFileState& files, std::string_view root,
                                        std::span<const std::string> entries) {
  if (refused_when_restricted(runtime, HostCapability::Uninstaller)) return false;
  std::optional<UninstallList> list = read_uninstall_list_of(files, game_folder_roots(files), root);
  if (!list) return false;
  std::string& content = list->content;
  // The NUL must stay the last byte, so it comes off here and goes back on after the loop. With
  // the entry "b", "a\n\0" becomes "a\n", then "a\nb\n", then "a\nb\n\0".
  if (content.ends_with('\0')) content.pop_back();
  // Owned copies, because the loop below modifies the content that the views point into.
  std::vector<std::string> listed;
  for (std::string_view line : list_lines(content)) listed.emplace_back(line);
  for (const std::string& entry : entries) {
    std::string bytes = uninstall_list_entry_bytes(entry);
    if (entry.empty() || std::ranges::find(listed, bytes) != listed.end()) continue;
    // A list whose last line has no line feed would glue the new entry onto it.
    if (!content.empty() && !content.ends_with('\n')) content += '\n';
    content += bytes;
    content += '\n';
    // Remembered so that an entry given twice in one call is added once.
    listed.push_back(std::move(bytes));
  }
  content += '\0';
  // Written even when no entry was new, so a list that lacked its closing NUL gains one.
  const bool written = write_list_file(list->path, content);
  files.clear_file_caches();
  return written;
}

bool host_remove_uninstall_listed_files(RuntimeState& runtime, GameFileState& files, std::string_view root,
                                        std::span<const std::string> exclusions) {
  if (refused_when_restricted(runtime, HostCapability::Uninstaller)) return false;
  const HostRoots roots = game_folder_roots(files);
  const std::optional<UninstallList> list = read_uninstall_list_of(files, roots, root);
  if (!list) return false;
  std::vector<std::string> excluded;
  // Encoded like the lines, so an exclusion protects only a line with exactly the same bytes:
  // "save.dat" does not keep a file listed as "Save.dat".
  for (const std::string& exclusion : exclusions) excluded.push_back(uninstall_list_entry_bytes(exclusion));
  for (std::string_view line : list_lines(list->content)) {
    if (line.empty() || line.front() == '@' || line == kUninstallListName ||
        std::ranges::find(excluded, line) != excluded.end())
      continue;
    // The raw bytes served the comparisons above; only the path needs decoded text. unlink does
    // not remove folders, so the installation's folders stay even when emptied.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(line.data()), line.size());
    // Absolute names, ".." and links leading out name nothing; other failures are ignored.
    if (const std::optional<std::string> file =
            entry_beneath(roots, list->root, platform::text::decode(Charset::ShiftJis, bytes).text))
      (void)::unlink(file->c_str());
  }
  files.clear_file_caches();
  return true;
}

void host_set_uninstaller_product(RuntimeState& runtime, std::string_view product) {
  runtime.capabilities.uninstaller_message = fmt::format("Uninstaller for {} is executing.", product);
}

}  // namespace quillmere::app
