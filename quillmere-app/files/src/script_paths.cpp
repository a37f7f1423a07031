/*
 * Turns the Windows-style paths of scripts into host paths and keeps them within the game and user
 * folders. map_classified translates the text and tags its form; host_path_without_policy and
 * resolve_game_path_unsandboxed refuse foreign and ".." forms, then pass their result through
 * confine_host_path, which checks both the written path and its link-resolved form. Both answer
 * nothing while a file policy is installed. Lookup ignoring case lists real folders one component
 * at a time. The helpers for archive arguments, loose files and "xxx" patterns only compare or
 * build text, so a host path they return still needs confining.
 */
#include "quillmere-app/files/src/script_paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs/descriptor.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using archive::equals_ignoring_ascii_case;

// Has no trailing slash: map_classified tests this text whole and "c:/game/" as a prefix, so
// "c:/games" matches neither.
constexpr std::string_view kGameDrive = "c:/game";

// Bytes outside ASCII pass unchanged, so accented letters in UTF-8 names still compare by case.
unsigned char fold(char c) {
  const auto b = static_cast<unsigned char>(c == '\\' ? '/' : c);
  return b >= 'A' && b <= 'Z' ? static_cast<unsigned char>(b + 32) : b;
}

// Equal after "\" is read as "/" and ASCII letters are lowered.
bool equal_folded(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

bool starts_with_folded(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equal_folded(text.substr(0, prefix.size()), prefix);
}

std::string script_with_slashes(std::string_view path) {
  std::string out(path);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string_view trimmed(std::string_view text) { return vm::trim_white_space(text); }

bool is_blank(std::string_view text) { return trimmed(text).empty(); }

// The drive-letter test: the second character (not byte) is ":".
bool second_char_is_colon(std::string_view text) {
  if (text.empty()) return false;
  // With a two-byte first letter the colon sits at index 2, where a test of the second byte would
  // miss it.
  const std::size_t first = platform::text::next_utf8(text, 0).length;
  return first < text.size() && text[first] == ':';
}

bool is_absolute_script_path(std::string_view path) { return !path.empty() && path.front() == '/'; }

// GameFolder text is already joined to the game folder. Foreign text must be refused by the
// caller. Plain text is either relative or, with a leading "/", an absolute host path.
enum class MapForm : std::uint8_t { GameFolder, Foreign, Plain };

struct MappedPath {
  std::string text;
  MapForm form;
};

// With the game folder "/g", "C:\Game\save\a.sav" gives "/g/save/a.sav", "D:\x" gives the foreign
// "D:/x" and "\save" gives the plain "save". The game drive is tested first, since the
// drive-letter test below would class it as foreign.
MappedPath map_classified(std::string_view game_folder, std::string_view script_path) {
  std::string q = script_with_slashes(script_path);
  if (equal_folded(q, kGameDrive)) return {std::string(game_folder), MapForm::GameFolder};
  // 8 is the length of "c:/game/"; further slashes are dropped, so "c:/game//a" leaves "a" to
  // join.
  if (q.size() >= 8 && starts_with_folded(q, "c:/game/")) {
    std::string_view rest = std::string_view(q).substr(8);
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    return {join_host_path(game_folder, rest), MapForm::GameFolder};
  }
  // Another drive and the network form name places outside the game; the text keeps them recognisable.
  if (script_path.size() >= 2 && second_char_is_colon(script_path)) return {std::move(q), MapForm::Foreign};
  // Must come before the single-backslash case, which would strip the network form down to a
  // relative path. The original text is tested because q no longer tells "\" from "/".
  if (script_path.size() >= 2 && script_path.starts_with("\\\\")) return {std::move(q), MapForm::Foreign};
  // A path rooted with "\" becomes relative to the game folder, while one starting with "/" keeps
  // its slash and counts as absolute.
  if (script_path.starts_with('\\')) {
    std::string_view rest = script_path;
    while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
    return {script_with_slashes(rest), MapForm::Plain};
  }
  return {std::move(q), MapForm::Plain};
}

// Compares whole components: "a/../b" is caught, "a..b" is not.
bool has_parent_component(std::string_view path) {
  const auto parts = path_components(path);
  return std::find(parts.begin(), parts.end(), "..") != parts.end();
}

// The folder, made absolute and tidied; "..", harmless in a configured root, is resolved lexically.
std::string tidy_root(std::string_view root) {
  return std::filesystem::path(absolute_host_path(root)).lexically_normal().string();
}

// A running count per thread, raised by existing_prefix_length and resolve_path_case_insensitive.
// Nothing here resets it, so a measurement is the difference of two readings.
thread_local std::uint64_t t_visited_components = 0;

// "/" and the parts joined, built in one pass.
std::string joined_from_root(const std::vector<std::string_view>& parts, std::size_t count) {
  // A count of 0 leaves "/", which canonical_of_existing_part can still resolve when no component
  // exists.
  std::string path = "/";
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) path += '/';
    path += parts[i];
  }
  return path;
}

// How many leading parts exist: one step per component from the folder reached so far, so the walk
// costs the same for every component however deep it lies. Links on the way are followed as a path
// lookup follows them; the last existing component itself is not.
std::size_t existing_prefix_length(const std::vector<std::string_view>& parts) {
  // O_PATH needs no read permission on a folder, so one that can be passed through but not listed
  // does not stop the walk.
  auto folder = pfs::open_at(AT_FDCWD, "/", O_PATH | O_DIRECTORY);
  if (!folder) return 0;
  pfs::UniqueFd current = std::move(*folder);
  std::string name;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    ++t_visited_components;
    name.assign(parts[i]);
    // For "/g/save/new.sav" with only "/g/save" present, this returns 2.
    if (!pfs::stat_at(current.get(), name.c_str(), false)) return i;
    if (i + 1 == parts.size()) return parts.size();
    // A regular file opens here as well; the stat below it then fails on the next round, and the
    // count ends with the file.
    auto next = pfs::open_at(current.get(), name.c_str(), O_PATH);
    if (!next) return i + 1;  // a dangling link: it exists, nothing below it does
    current = std::move(*next);
  }
  return parts.size();
}

// Resolves links in the existing part and appends the rest as written. If "/g/save" is a link to
// "/data", then "/g/save/new/a.sav" becomes "/data/new/a.sav", which shows where a create would
// land.
std::optional<std::string> canonical_of_existing_part(const std::vector<std::string_view>& parts) {
  const std::size_t keep = existing_prefix_length(parts);
  // A link that resolves nowhere fails here: it could be created through, so it counts as outside.
  auto canonical = pfs::canonical_path(joined_from_root(parts, keep).c_str());
  if (!canonical) return std::nullopt;
  std::string full = std::move(*canonical);
  for (std::size_t i = keep; i < parts.size(); ++i) {
    // Avoids a double slash when the existing part resolves to "/".
    if (full.empty() || full.back() != '/') full += '/';
    full += parts[i];
  }
  return full;
}

// A script path longer than a Windows path may be, or deeper than any game folder, names nothing; it is
// refused before any of its components is looked at.
bool within_script_path_limits(std::string_view path) {
  if (path.size() > kMaxScriptPathBytes) return false;
  // Both separators count because the text is tested before mapping. Fewer separators than the
  // limit means no more components than the limit; doubled separators count too, so the test can
  // only err towards refusing.
  const auto separators = static_cast<std::size_t>(
      std::count_if(path.begin(), path.end(), [](char c) { return c == '/' || c == '\\'; }));
  return separators < kMaxScriptPathComponents;
}

std::vector<std::string> root_list(const HostRoots& roots) {
  std::vector<std::string> out{tidy_root(roots.game_folder)};
  if (roots.user_folder) out.push_back(tidy_root(*roots.user_folder));
  return out;
}

// With `canonical` set, the roots are resolved as well; otherwise a game folder that is itself
// reached through a link would reject its own files. A root that cannot be resolved is compared as
// written.
bool beneath_any(std::string_view path, const std::vector<std::string>& roots, bool canonical) {
  for (const std::string& root : roots) {
    std::string form = root;
    if (canonical)
      if (auto resolved = pfs::canonical_path(root.c_str())) form = std::move(*resolved);
    if (path_begins_with(path, form)) return true;
  }
  return false;
}

bool exists_following_links(const std::string& path) { return pfs::stat_path(path.c_str()).has_value(); }

bool is_folder_following_links(const std::string& path) {
  auto status = pfs::stat_path(path.c_str());
  return status && status->type == pfs::EntryType::Directory;
}

// The file name of an archive path as text, when it is valid UTF-8.
std::optional<std::string> archive_file_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  if (name.empty() || !archive::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// The first listed entry of `folder` equal to `name` ignoring ASCII case (both read with U+FFFD for bad
// sequences); nothing when none or when the folder cannot be listed within the scan budget.
std::optional<std::string> find_listed_entry(const std::string& folder, std::string_view name, bool& failed) {
  // Set first so that every early return counts as a failure. The caller needs the difference:
  // "not listed" still allows a try with the written spelling, "could not tell" does not.
  failed = true;
  auto fd = pfs::open_at(AT_FDCWD, folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (!fd) return std::nullopt;
  auto listing = pfs::DirectoryListing::open(fd->get());
  if (!listing) return std::nullopt;
  const std::string wanted = platform::text::utf8_lossy(name);
  std::uint64_t read = 0;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;  // a listing that fails part way has shown what it could
    if (++read > kFolderScanBudget) return std::nullopt;
    const std::string listed = platform::text::utf8_lossy(**entry);
    // The first match in listing order wins: with "Save" and "save" both present, the result can
    // be the one not spelled as asked.
    if (listed.size() == wanted.size() && equals_ignoring_ascii_case(listed, wanted)) {
      failed = false;
      // Returns the raw bytes, not the text with replacements, so the result names the entry on
      // disk.
      return std::string(**entry);
    }
  }
  failed = false;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> confine_host_path(const HostRoots& roots, std::string_view host_path) {
  // The system calls take C strings and would stop at an embedded NUL, checking a shorter path
  // than the one returned.
  if (host_path.empty() || host_path.find('\0') != std::string_view::npos) return std::nullopt;
  const std::string absolute = absolute_host_path(host_path);
  // The parts are views into `absolute`, which must outlive them.
  std::vector<std::string_view> parts;
  for (std::string_view part : path_components(absolute)) {
    // Refused rather than resolved: behind a link, ".." leads to the parent of the link's target,
    // which the text does not show.
    if (part == "..") return std::nullopt;
    if (part != ".") parts.push_back(part);
  }
  const std::string tidy = joined_from_root(parts, parts.size());
  const std::vector<std::string> allowed = root_list(roots);
  // The text test comes first and spares the disk for paths that are plainly outside.
  if (!beneath_any(tidy, allowed, false)) return std::nullopt;
  const std::optional<std::string> canonical = canonical_of_existing_part(parts);
  // Second test, on the link-resolved form: a path inside by its text may pass through a link that
  // leads out.
  if (!canonical || !beneath_any(*canonical, allowed, true)) return std::nullopt;
  // The answer keeps links as written; the resolved form serves the check alone.
  return tidy;
}

// --- mapping ---

std::uint64_t visited_path_components() { return t_visited_components; }

// Translates text only: foreign paths come back too, without a mark, and no root is checked.
std::string map_windows_path(std::string_view game_folder, std::string_view script_path) {
  return map_classified(game_folder, script_path).text;
}

std::optional<std::string> host_path_without_policy(const archive::ArchiveSet& archives, const HostRoots& roots,
                                                    std::string_view script_path) {
  if (file_policy_installed() || is_blank(script_path) || !within_script_path_limits(script_path)) return std::nullopt;
  MappedPath mapped = map_classified(roots.game_folder, script_path);
  if (mapped.form == MapForm::Foreign || has_parent_component(mapped.text)) return std::nullopt;
  // With a relative archive root the mapped text may already begin with it; joining the game
  // folder in front would then name the folder twice.
  if (is_absolute_script_path(mapped.text) || path_begins_with(mapped.text, archives.root().string()))
    return confine_host_path(roots, mapped.text);
  return confine_host_path(roots, join_host_path(roots.game_folder, mapped.text));
}

// Tries fixed forms first, then the folder named by the archive argument, the game folder, the
// search paths and last the registered archives. A given archive argument settles the answer: the
// later places are not tried after it.
std::optional<std::string> resolve_game_path_unsandboxed(const archive::ArchiveSet& archives, const HostRoots& roots,
                                                         std::string_view archive_arg, std::string_view script_path) {
  if (file_policy_installed() || is_blank(script_path) || !within_script_path_limits(script_path) ||
      !within_script_path_limits(archive_arg))
    return std::nullopt;
  const MappedPath m = map_classified(roots.game_folder, script_path);
  if (m.form == MapForm::Foreign || has_parent_component(m.text)) return std::nullopt;
  if (m.form == MapForm::GameFolder || is_absolute_script_path(m.text)) return confine_host_path(roots, m.text);

  const std::string_view t = trimmed(archive_arg);
  // Blank text and the two spellings of zero mean that no archive was named.
  if (!t.empty() && t != "0" && t != "0x00000000") {
    const MappedPath d = map_classified(roots.game_folder, t);
    if (d.form == MapForm::Foreign || has_parent_component(d.text)) return std::nullopt;
    const bool relative = !is_absolute_script_path(d.text);
    const std::string joined = relative ? join_host_path(roots.game_folder, d.text) : d.text;
    const std::optional<std::string> base = confine_host_path(roots, joined);
    if (!base) return std::nullopt;
    // A bare name such as "patch" must be an existing folder, so the name of an archive file is
    // refused here. Absolute arguments and those with a separator skip this test.
    if (relative && t.find_first_of("/\\") == std::string_view::npos && !is_folder_following_links(*base))
      return std::nullopt;
    if (auto found = resolve_path_case_insensitive(roots, *base, m.text)) return found;
    // With no entry found, the written spelling is returned, so the path may name a file that does
    // not exist yet.
    return confine_host_path(roots, join_host_path(*base, m.text));
  }

  if (path_begins_with(m.text, archives.root().string())) return confine_host_path(roots, m.text);
  if (auto found = resolve_path_case_insensitive(roots, roots.game_folder, m.text)) return found;
  // Runs after the game folder itself, so a file there hides one of the same name in a search
  // path; among search paths the first hit wins.
  for (const std::string& search : archives.resource_search_paths())
    if (auto found = resolve_path_case_insensitive(roots, roots.game_folder, join_host_path(script_with_slashes(search), m.text)))
      return found;
  // A script may ask for an archive by its own name or by an "xxx" pattern; the path found comes
  // from the record and is confined like the others.
  if (auto archive_file = find_archive_file_for_path(archives, roots.game_folder, script_path))
    return confine_host_path(roots, *archive_file);
  return std::nullopt;
}

// With "save/slot1.sav" on disk below "/g", the request "SAVE/Slot1.SAV" gives
// "/g/save/slot1.sav".
std::optional<std::string> resolve_path_case_insensitive(const HostRoots& roots, std::string_view base,
                                                         std::string_view relative) {
  if (is_absolute_script_path(relative) || !within_script_path_limits(relative)) return std::nullopt;
  std::string current(base);
  // Each folder is checked before it is listed, so a link on the way cannot lead the listing out. A
  // folder reached by a plain entry of a checked folder lies inside too; only a link needs the check.
  if (!confine_host_path(roots, current)) return std::nullopt;
  bool through_link = false;
  for (std::string_view part : path_components(relative)) {
    if (part == ".") continue;
    if (part == "..") return std::nullopt;
    // The check waits until the link is about to be listed; a link in last place is covered by the
    // final confinement.
    if (through_link && !confine_host_path(roots, current)) return std::nullopt;
    ++t_visited_components;
    bool failed = false;
    if (auto listed = find_listed_entry(current, part, failed)) {
      current = join_host_path(current, *listed);
    } else {
      if (failed) return std::nullopt;
      // A listing cut short by a read failure may have missed the entry, so the written spelling
      // gets one direct look.
      std::string exact = join_host_path(current, part);
      if (!exists_following_links(exact)) return std::nullopt;
      current = std::move(exact);
    }
    through_link = pfs::is_symlink_path(current.c_str());
  }
  // Catches a last entry that is a dangling link, and a missing base when `relative` has no
  // components.
  if (!exists_following_links(current)) return std::nullopt;
  return confine_host_path(roots, current);
}

// Returns the full path of the first record that matches by path or by file name alone, so
// "music.dat" also finds an archive in a subfolder. As a pattern, "data/musicxxx.dat" finds
// "data/music01.dat".
std::optional<std::string> find_archive_file_for_path(const archive::ArchiveSet& archives,
                                                      std::string_view game_folder, std::string_view script_path) {
  const std::string s = script_with_slashes(script_path);
  for (const archive::ArchiveRecord& record : archives.archives()) {
    const std::string path = record.path.string();
    const std::optional<std::string> below = path_below(path, game_folder);
    // Archives below the game folder are compared by their relative path, others by their full
    // path.
    const std::string e = script_with_slashes(platform::text::utf8_lossy(below ? *below : path));
    const std::optional<std::string> name = archive_file_name(record.path);
    if (equal_folded(e, s) || matches_xxx_wildcard(s, e) ||
        (name && (equals_ignoring_ascii_case(*name, script_path) || matches_xxx_wildcard(script_path, *name))))
      return path;
  }
  return std::nullopt;
}

// --- archive arguments ---

bool is_default_archive_arg(std::string_view archive_arg) {
  // The text is not trimmed here, so " 0" is no default, although resolve_game_path_unsandboxed
  // reads it as none.
  if (archive_arg.empty() || archive_arg == "0" || archive_arg == "0x00000000") return true;
  const std::string a = script_with_slashes(archive_arg);
  return a == kUserPrefix || a == kResourcePrefix;
}

// Default arguments count as plain names too; is_named_subdir_arg takes them out again.
bool is_plain_dir_name(std::string_view archive_arg) {
  if (is_default_archive_arg(archive_arg)) return true;
  const std::string a = script_with_slashes(archive_arg);
  // The explicit length keeps the NUL in the set, where a C string would end at once and leave the
  // set empty. Backslashes are already "/", so "a\b" is refused; the leading-dot test also rules
  // out "..".
  return a.find_first_of(std::string_view("\0/:", 3)) == std::string::npos && !a.starts_with('.');
}

bool is_named_subdir_arg(std::string_view archive_arg) {
  return is_plain_dir_name(archive_arg) && !is_default_archive_arg(archive_arg);
}

std::optional<std::string> join_dir_arg_path(std::string_view archive_arg, std::string_view script_path) {
  const std::string a = script_with_slashes(archive_arg);
  std::string p = script_with_slashes(script_path);
  if (a == kUserPrefix || a == kResourcePrefix) {
    // A path that already carries a virtual prefix is not prefixed twice; if its prefix differs
    // from the argument's, the two contradict each other and nothing is returned.
    if (p.size() >= 4 && p.starts_with("mvk-")) {
      if (!p.starts_with(a)) return std::nullopt;
      return p;
    }
    return a + p;
  }
  // For other arguments only the separators change; the argument is not added.
  return p;
}

// "\data\" becomes "data", ready to stand between a prefix and "/"; a path made of separators
// alone is dropped.
std::vector<std::string> trimmed_search_paths(const archive::ArchiveSet& archives) {
  std::vector<std::string> out;
  for (const std::string& search : archives.resource_search_paths()) {
    std::string_view s = search;
    while (!s.empty() && (s.front() == '/' || s.front() == '\\')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    if (!s.empty()) out.push_back(script_with_slashes(s));
  }
  return out;
}

// Candidates come in order of preference: the resource root, then each search path. With the
// search path "data", "a.png" yields the prefix plus "a.png", then the prefix plus "data/a.png". A
// path with a prefix is its own single candidate. No file is looked up.
std::vector<std::string> loose_file_candidates(const archive::ArchiveSet& archives, std::string_view script_path) {
  const std::string p = script_with_slashes(trimmed(script_path));
  if (p.empty()) return {};
  if (p.starts_with(kResourcePrefix) || p.starts_with(kUserPrefix)) return {p};
  std::vector<std::string> candidates{std::string(kResourcePrefix) + p};
  for (const std::string& search : trimmed_search_paths(archives))
    candidates.push_back(std::string(kResourcePrefix) + search + "/" + p);
  return candidates;
}

// --- archives by pattern ---

bool matches_xxx_wildcard(std::string_view pattern, std::string_view name) {
  std::size_t at = std::string_view::npos;
  for (std::size_t i = 0; i + 3 <= pattern.size(); ++i)
    if (fold(pattern[i]) == 'x' && fold(pattern[i + 1]) == 'x' && fold(pattern[i + 2]) == 'x') {
      at = i;
      break;
    }
  if (at == std::string_view::npos) return false;
  const std::string_view prefix = pattern.substr(0, at);
  const std::string_view suffix = pattern.substr(at + 3);
  // Keeps prefix and suffix from overlapping: "abxxxba" needs at least 4 characters, so "aba"
  // fails although it begins with "ab" and ends with "ba". It also keeps the substr positions in
  // range.
  if (name.size() < prefix.size() + suffix.size()) return false;
  return equal_folded(name.substr(0, prefix.size()), prefix) &&
         equal_folded(name.substr(name.size() - suffix.size()), suffix);
}

// Takes bare file names only and answers relative to the archive root. A matching record outside
// that root is passed over and the search goes on.
std::optional<std::string> find_archive_by_wildcard(const archive::ArchiveSet& archives, std::string_view name) {
  const std::string n = script_with_slashes(name);
  if (n.empty() || n.find_first_of("/:") != std::string::npos) return std::nullopt;
  if (archive::ascii_lowered(n).find("xxx") == std::string::npos) return std::nullopt;
  const std::string folder = archives.root().string();
  for (const archive::ArchiveRecord& record : archives.archives()) {
    const std::optional<std::string> file_name = archive_file_name(record.path);
    if (!file_name || !matches_xxx_wildcard(n, *file_name)) continue;
    if (auto below = path_below(record.path.string(), folder)) return below;
  }
  return std::nullopt;
}

std::string game_root_absolute(const archive::ArchiveSet& archives) {
  return absolute_host_path(archives.root().string());
}

}  // namespace quillmere::app
