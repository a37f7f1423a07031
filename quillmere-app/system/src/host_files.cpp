/*
 * Carries out the scripts' file calls: loading archive entries, reading loose and user files,
 * testing, listing and deleting. Loose-file, user-file, test and deletion calls first ask for the
 * thread's file policy; with one they work on virtual paths under its roots, without one they map
 * the script path to a host path. Two reads do more than return bytes: loading "main" marks the
 * main program as loaded and may start or park scenario playback, and reading an archive entry
 * that holds a compiled scenario can replace the scenario text index.
 */
#include "quillmere-app/system/src/host_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>
#include <unicode/uchar.h>

#include "platform/error.hpp"
#include "platform/fs/descriptor.hpp"
#include "platform/log/log.hpp"
#include "platform/text/charset.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/script_enumeration.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-script/src/compiled_script.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::app {
namespace {

namespace pfs = platform::fs;
using platform::log::Level;

constexpr std::string_view kHostFilesTarget = "quillmere_app";
constexpr std::uint32_t kSayOpcode = 0x140;

// Null comes in three spellings, and the match is exact: "0x0" would be taken for an archive name.
bool is_null_archive(std::string_view archive_arg) {
  return archive_arg.empty() || archive_arg == "0" || archive_arg == "0x00000000";
}

std::optional<Bytes> as_optional(FileResult<Bytes> bytes) {
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

bool is_regular(const std::optional<std::string>& host_path) {
  if (!host_path) return false;
  const auto status = pfs::stat_path(host_path->c_str());
  return status && status->type == pfs::EntryType::Regular;
}

const archive::ArchiveSet& archives_of(const GameFileState& files) { return *files.archives; }

// --- the scenario text index ---

std::u32string code_points(std::string_view text) {
  std::u32string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    out.push_back(c.code_point);
    pos += c.length;
  }
  return out;
}

std::string utf8_of(std::u32string_view text) {
  std::string out;
  for (char32_t c : text) platform::text::append_utf8(out, c);
  return out;
}

bool has_high_byte(std::span<const std::uint8_t> run) {
  return std::any_of(run.begin(), run.end(), [](std::uint8_t b) { return b >= 0x80; });
}

// A string operand's text: the bytes at its position up to the NUL when both lie in the script, else
// the listing's own decoding.
std::string operand_text(std::span<const std::uint8_t> bytes, const script::ScriptStringRef& ref,
                         script::TextEncoding encoding) {
  if (ref.position < bytes.size()) {
    const auto* begin = bytes.data() + ref.position;
    const auto* nul = std::find(begin, bytes.data() + bytes.size(), std::uint8_t{0});
    // Without a NUL before the end of the script the run has no known length, and the listing's
    // text is used instead.
    if (nul != bytes.data() + bytes.size()) {
      const std::span<const std::uint8_t> run(begin, nul);
      const std::string_view as_text(reinterpret_cast<const char*>(run.data()), run.size());
      // Valid UTF-8 with at least one byte of 0x80 or above is taken as UTF-8 whatever encoding
      // was passed. A pure ASCII run says nothing about its encoding and goes to the decoder.
      if (has_high_byte(run) && archive::is_valid_utf8(as_text)) return std::string(as_text);
      // The decoder takes a byte-order mark over the encoding.
      return platform::text::decode(script::to_charset(encoding), run).text;
    }
  }
  return ref.text;
}

// The text with leading control characters (but tab, line feed and carriage return) dropped, when at
// least two characters remain.
std::optional<std::string> candidate_text(std::string_view text) {
  // Works on code points so that the minimum counts characters, not bytes: a single three-byte
  // kana gives nothing. Bytes 01 02 followed by "Hi" give "Hi", while 01 followed by "A" leaves
  // one character and gives nothing.
  std::u32string chars = code_points(text);
  std::size_t start = 0;
  while (start < chars.size() && chars[start] < 0x20 && chars[start] != '\t' && chars[start] != '\n' &&
         chars[start] != '\r')
    ++start;
  if (chars.size() - start < 2) return std::nullopt;
  return utf8_of(std::u32string_view(chars).substr(start));
}

}  // namespace

std::optional<std::filesystem::path> ScriptFileAccess::host_path_without_policy(std::string_view script_path) {
  // The app:: qualifier picks the free function; the bare name would find this method.
  auto host = app::host_path_without_policy(*files_.archives, files_.roots, script_path);
  if (!host) return std::nullopt;
  return std::filesystem::path(std::move(*host));
}

std::optional<Bytes> ScriptFileAccess::read_user_file_bytes(std::string_view path) {
  return host_read_user_file_bytes(files_, path);
}

// --- resources ---

std::optional<Bytes> host_load_file_bytes(HostFileAccess& access, std::string_view archive_arg, std::string_view file) {
  const archive::ArchiveSet& archives = archives_of(access.files);
  std::optional<Bytes> bytes = load_resource_bytes(archives, archive_arg, file);
  std::string resolved(archive_arg);
  // The bytes and the archive's name come from separate lookups. The name stays as the script gave
  // it when this lookup finds nothing or the file name isn't valid UTF-8.
  if (const auto entry = lookup_resource_by_archive(archives, archive_arg, file)) {
    const std::string name = entry->archive_path.filename().string();
    if (archive::is_valid_utf8(name)) resolved = name;
  }
  QM_LOG_FIELDS(Level::Info, kHostFilesTarget,
                ({"archive", std::string(archive_arg)}, {"resolved_archive", resolved}, {"file", std::string(file)},
                 {"size", std::to_string(bytes ? bytes->size() : 0)}, {"found", bytes ? "true" : "false"}),
                "LoadFileBytes");
  // From here on the call is a successful load of the entry "main", in upper or lower case; the
  // steps below change state but the same bytes are returned.
  if (!bytes || !archive::equals_ignoring_ascii_case(file, "main")) return bytes;

  ScenarioHandOff& hand_off = access.hand_off;
  if (hand_off.title_ui_active()) hand_off.depart_title_ui();
  // The main mark is the loader's own, apart from the player's started mark: other services ask whether
  // the game reached its main program whether the scenario player runs or not.
  access.scenario.main_program_loaded = true;
  const std::optional<std::string> shadow = access.env ? access.env("QUILLMERE_SCENARIO_SHADOW") : std::nullopt;
  if (shadow != "1") return bytes;
  if (hand_off.title_departed()) {
    hand_off.start_scenario_playback(resolved, file, *bytes);
  } else {
    // The parked start gets its own copy of the bytes, because the originals go back to the
    // caller. A start parked earlier is overwritten.
    access.scenario.parked_bootstrap = ParkedScenarioStart{resolved, std::string(file), *bytes};
    if (hand_off.debug_log_enabled())
      hand_off.push_debug_log_line(fmt::format("TCS playback bootstrap deferred {}:{} requested={}", resolved, file,
                                               archive_arg));
  }
  return bytes;
}

std::optional<Bytes> host_read_archive_entry(HostFileAccess& access, std::string_view archive_arg,
                                             std::string_view file) {
  if (is_null_archive(archive_arg)) return std::nullopt;
  const archive::ArchiveSet& archives = archives_of(access.files);
  std::optional<Bytes> bytes;
  if (file_policy_installed()) {
    bytes = load_resource_bytes(archives, archive_arg, file);
  } else if (const auto entry = lookup_resource_by_archive(archives, archive_arg, file)) {
    auto raw = archives.read_resource_raw(*entry);
    if (raw) bytes = std::move(*raw);
  }
  if (!bytes) return std::nullopt;
  // Reading doubles as indexing: a compiled scenario's messages replace the index. If the scenario
  // can't be listed, the old index stays and the bytes are still returned.
  if (is_compiled_scenario(*bytes))
    if (auto texts = scenario_message_texts(*bytes, access.text_encoding))
      replace_scenario_text_index(access.text_index, std::move(*texts));
  return bytes;
}

bool host_archive_entry_exists(const GameFileState& files, std::string_view archive_arg, std::string_view file) {
  if (is_null_archive(archive_arg)) return false;
  return lookup_resource_by_archive(archives_of(files), archive_arg, file).has_value();
}

std::optional<std::vector<std::string>> host_enumerate_resources(const GameFileState& files,
                                                                 std::string_view archive_arg) {
  if (is_null_archive(archive_arg)) return std::nullopt;
  return archives_of(files).list_archive_entry_names(archive_arg);
}

std::optional<Bytes> host_read_loose_file(const GameFileState& files, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    if (resource_path_maps_to_user(path)) return as_optional(policy_read_user_file(*policy->user_root, path));
    return as_optional(policy_read_file(*policy, path));
  }
  const auto host = resolve_game_path_unsandboxed(archives_of(files), files.roots, "", path);
  if (!is_regular(host)) return std::nullopt;
  return read_host_file_capped(*host, kGameFileReadCap);
}

std::optional<Bytes> host_read_user_file_bytes(const GameFileState& files, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy())
    return as_optional(policy_read_user_file(*policy->user_root, path));
  const auto host = host_path_without_policy(archives_of(files), files.roots, path);
  if (!host) return std::nullopt;
  // The lambda gives QM_TRY a function to return from, so a failed open and a failed read end in
  // the same error handling below.
  FileResult<Bytes> bytes = [&]() -> FileResult<Bytes> {
    UniqueFd fd = QM_TRY(pfs::open_at(AT_FDCWD, host->c_str(), O_RDONLY | O_NONBLOCK));
    return read_regular_file_capped(std::move(fd), kUserFileCap, "user file budget exceeded",
                                    pfs::io_error(IoErrorKind::InvalidInput));
  }();
  if (bytes) {
    QM_LOG_FIELDS(Level::Info, kHostFilesTarget, ({"path", *host}, {"size", std::to_string(bytes->size())}),
                  "ReadUserFileBytes");
    return std::move(*bytes);
  }
  if (bytes.error().kind == IoErrorKind::NotFound)
    QM_LOG_FIELDS(Level::Debug, kHostFilesTarget, ({"path", *host}), "ReadUserFileBytes not found");
  else
    QM_LOG_FIELDS(Level::Warn, kHostFilesTarget, ({"path", *host}, {"err", bytes.error().display()}),
                  "ReadUserFileBytes failed");
  return std::nullopt;
}

// --- tests ---

bool host_file_exists(const GameFileState& files, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    const std::string mapped = resource_path_maps_to_user(path) ? to_user_virtual_path(path) : std::string(path);
    const auto metadata = policy_metadata(*policy, mapped);
    return metadata && !metadata->is_folder;
  }
  return is_regular(resolve_game_path_unsandboxed(archives_of(files), files.roots, "", path));
}

bool host_directory_exists(const GameFileState& files, std::string_view path) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    const auto metadata = policy_metadata(*policy, to_user_virtual_path(path));
    return metadata && metadata->is_folder;
  }
  const auto host = host_path_without_policy(archives_of(files), files.roots, path);
  // Without a host path the empty string is tested, which names no file; `exists` checks `host` as
  // well.
  const auto status = pfs::stat_path(host ? host->c_str() : "");
  const bool exists = host && status && status->type == pfs::EntryType::Directory;
  QM_LOG_FIELDS(Level::Debug, kHostFilesTarget, ({"path", std::string(path)}, {"exists", exists ? "true" : "false"}),
                "DirectoryExists");
  return exists;
}

bool host_path_exists(const GameFileState& files, std::string_view path) {
  return host_file_exists(files, path) || host_directory_exists(files, path);
}

// --- listings ---

std::optional<std::vector<std::string>> host_enumerate_files(const GameFileState& files, std::string_view pattern,
                                                             std::int32_t recursive, std::uint32_t max_count) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    auto names = policy_enumerate_dir(*policy->resource_root, *policy->user_root, to_user_virtual_path(pattern),
                                      EnumerateOptions{recursive != 0, max_count, false});
    if (!names) return std::nullopt;
    return std::move(*names);
  }
  std::string slashed(pattern);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  const PatternPath split = split_pattern_path(slashed);
  // A pattern without a folder part lists the game folder itself, still checked against the roots;
  // one with a folder is mapped as a script path.
  const std::optional<std::string> folder =
      split.folder.empty() ? confine_host_path(files.roots, files.roots.game_folder)
                           : host_path_without_policy(archives_of(files), files.roots,
                                                      platform::text::utf8_lossy(split.folder));
  if (!folder) return std::nullopt;
  std::vector<std::string> names;
  enumerate_files_recursive(*folder, *folder, split.pattern, recursive != 0, max_count, names);
  // Ignoring ASCII case puts "a.png" before "B.png", where byte order would not. Being stable, the
  // sort keeps names that differ just in ASCII case in the order the walk found them.
  std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return archive::ascii_lowered(a) < archive::ascii_lowered(b);
  });
  // 0 means no limit; with 3, the first three of the sorted names remain.
  if (max_count != 0 && names.size() > max_count) names.resize(max_count);
  QM_LOG_FIELDS(Level::Debug, kHostFilesTarget,
                ({"pattern", std::string(pattern)}, {"recursive", std::to_string(recursive)},
                 {"max_count", std::to_string(max_count)}, {"count", std::to_string(names.size())}),
                "EnumerateFiles");
  return names;
}

std::vector<std::string> host_enumerate_directories(const GameFileState& files, std::string_view pattern,
                                                    std::uint32_t max_count) {
  std::vector<std::string> names = enumerate_game_dir(files, pattern, false, max_count, true);
  QM_LOG_FIELDS(Level::Debug, kHostFilesTarget,
                ({"pattern", std::string(pattern)}, {"max_count", std::to_string(max_count)},
                 {"count", std::to_string(names.size())}),
                "EnumerateDirectories");
  return names;
}

// --- deletion ---

bool host_delete_file(GameFileState& files, std::string_view directory, std::string_view file) {
  if (const std::optional<FilePolicy> policy = clone_thread_file_policy()) {
    // Both caches are emptied before the attempt, so they are dropped even when the deletion
    // fails.
    files.clear_file_caches();
    auto parent = open_user_parent_dir(*policy->user_root, file, false);
    if (!parent) return false;
    // The folder is synced so that the removal lasts through a crash. False can therefore also
    // mean that the file is gone but the sync failed.
    return pfs::unlink_at(parent->folder.get(), parent->name.c_str()) && pfs::sync_fd(parent->folder.get());
  }
  const std::string_view trimmed_directory = vm::trim_white_space(directory);
  std::string path(file);
  // "save" and "a.dat" give "save/a.dat"; a null directory, or a file name that starts with "/",
  // leaves the file name on its own.
  if (!file.starts_with('/') && !is_null_archive(trimmed_directory)) path = join_host_path(directory, file);
  const auto host = host_path_without_policy(archives_of(files), files.roots, path);
  if (!host) return false;
  const auto status = pfs::stat_path(host->c_str());
  bool removed = false;
  // On POSIX systems unlinking needs write permission on the folder, not the file, so the mode is
  // tested to keep read-only files: 0444 is refused, 0644 goes on. Without a status the unlink
  // itself decides.
  if (!status || (status->mode & 0222) != 0) removed = pfs::unlink_at(AT_FDCWD, host->c_str()).has_value();
  if (removed) {
    ++files.generation;
    // The keys are built from the path below the game folder, so just this file's entries are
    // forgotten and the rest of both caches stays.
    if (const auto below = path_below(*host, absolute_host_path(files.roots.game_folder))) {
      const std::string key = resource_lookup_key("", *below);
      files.file_size_cache.erase(key);
      files.file_exists_cache.erase(key);
    }
  }
  QM_LOG_FIELDS(Level::Debug, kHostFilesTarget,
                ({"root", std::string(directory)}, {"file", std::string(file)}, {"path", *host},
                 {"ok", removed ? "true" : "false"}),
                "DeleteFile");
  return removed;
}

// --- the scenario text index ---

bool is_compiled_scenario(std::span<const std::uint8_t> bytes) {
  if (bytes.size() >= script::kCompiledScriptMagicSize && script::has_compiled_script_magic(bytes)) return true;
  // Without the magic, at least 32 bytes starting with 16, 0, 0, 0 are accepted, which is 16 as a
  // little-endian 32-bit number. The length is tested first, so short input is not read past its
  // end.
  return bytes.size() >= 32 && bytes[0] == 16 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0;
}

std::optional<std::vector<std::string>> scenario_message_texts(std::span<const std::uint8_t> bytes,
                                                               script::TextEncoding encoding) {
  std::optional<script::CompiledScript> listing = script::parse_compiled_script(bytes);
  // The second reader gets its turn when the first gives nothing; if both do, there is no answer.
  if (!listing) listing = script::list_compiled_script(bytes);
  if (!listing) return std::nullopt;
  std::vector<std::string> texts;
  std::unordered_set<std::string> taken;
  // A say instruction's strings are those its run of pushes just before it put on the stack.
  std::vector<const script::ScriptStringRef*> pushed;
  for (const script::ScenarioInstruction& instruction : listing->instructions) {
    // Opcodes up to and including kPushString count as pushes and keep the run going, with strings
    // or without. The pointers stay valid because `listing` isn't changed while they are held.
    if (instruction.opcode <= script::scenario_op::kPushString) {
      for (const script::ScriptStringRef& ref : instruction.strings) pushed.push_back(&ref);
      continue;
    }
    if (instruction.opcode == kSayOpcode) {
      for (const script::ScriptStringRef* ref : pushed) {
        std::optional<std::string> text = candidate_text(operand_text(bytes, *ref, encoding));
        if (!text || !has_visible_letter(*text) || looks_like_game_file_name(*text)) continue;
        // insert copies the text, so it can be moved afterwards; a repeated message keeps its
        // first place.
        if (taken.insert(*text).second) texts.push_back(std::move(*text));
      }
    }
    // Another instruction ends the run, and so does a say once handled: push "A", push "B", say
    // offers both, while push "A", something else, say offers none.
    pushed.clear();
  }
  return texts;
}

void replace_scenario_text_index(ScenarioTextIndex& index, std::vector<std::string> texts) {
  // A scenario without messages leaves the previous index in place.
  if (texts.empty()) return;
  index.positions.clear();
  // Filled before the move below takes `texts` away. If a text comes twice, emplace keeps the
  // first position.
  for (std::size_t i = 0; i < texts.size(); ++i) index.positions.emplace(texts[i], i);
  index.texts = std::move(texts);
}

}  // namespace quillmere::app
