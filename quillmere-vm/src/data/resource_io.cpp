/*
 * Finds a file or archive entry named by a script, decodes it whole and copies all or part of it
 * into VM memory; it also writes, deletes and looks up files and chooses the secondary root.
 * pop_resource_native takes the arguments off the value stack and calls the matching native. Reads
 * try loose files below the configured root first, then the named archive, or the secondary root
 * when no archive is named. The thread keeps the last decoded data in one cache entry, which is
 * valid for one file generation of the host. Helpers report statuses, which the natives turn into
 * Int results or errors.
 */
#include "quillmere-vm/src/data/resource_io.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/data/resource_decode.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/native_args.hpp"
#include "quillmere-vm/src/scenario/scenario_files.hpp"

namespace quillmere::vm {

namespace {

using Decoded = std::shared_ptr<const ResourceBytes>;
// Decoded whole data, or a loose status.
using LooseLoad = std::expected<Decoded, std::int32_t>;

// Only `text` is folded, so `prefix` must be given in lower case. Bytes outside A..Z, UTF-8 ones
// included, are compared as they are.
bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto a = static_cast<unsigned char>(text[i]);
    const auto b = static_cast<unsigned char>(prefix[i]);
    if ((a >= 'A' && a <= 'Z' ? a + 32 : a) != b) return false;
  }
  return true;
}

bool absolute_or_virtual(std::string_view path) { return is_absolute_game_path(path) || has_virtual_root_prefix(path); }

// The decoding steps without the range: DSC unpacked, CBG decoded, else the data itself.
LooseLoad decode_resource(ResourceBytes raw) {
  if (raw.size() > kResourceLoadLimit) return std::unexpected(kLooseTooLarge);
  if (is_dsc_payload(raw)) {
    // The declared size is read from the header, so an oversized payload is refused before any
    // unpacking work or memory is spent on it.
    if (dsc_declared_size(raw) > kResourceLoadLimit) return std::unexpected(kLooseTooLarge);
    auto unpacked = unpack_dsc(raw);
    if (!unpacked || unpacked->size() != dsc_declared_size(raw)) return std::unexpected(kLooseDecodeFailed);
    // The unpacked bytes are final: they are not tested again for a CBG picture.
    return std::make_shared<const ResourceBytes>(std::move(*unpacked));
  }
  if (is_cbg_image(raw)) {
    auto picture = decode_cbg_to_raw_image(raw);
    if (!picture) return std::unexpected(kLooseDecodeFailed);
    return std::make_shared<const ResourceBytes>(std::move(*picture));
  }
  return std::make_shared<const ResourceBytes>(std::move(raw));
}

// The range of the decoded data a load asks for, or a loose status; (0, 0) is the whole data.
std::expected<std::span<const std::uint8_t>, std::int32_t> slice_resource(std::span<const std::uint8_t> data,
                                                                          std::uint32_t offset, std::uint32_t length) {
  const auto size = static_cast<std::uint32_t>(data.size());  // at most 64 MiB after decoding
  // Empty data still has length 0 after this and is refused below as a bad count, as is a zero
  // length with a non-zero offset.
  if (offset == 0 && length == 0) length = size;
  if (length == 0 || length > size) return std::unexpected(kLooseBadCount);
  // Since length <= size here, the subtraction cannot wrap, whereas offset + length could. With
  // 100 bytes of data, offset 90 and length 10 just fit; offset 91 with the same length is a range
  // error, and length 101 is a bad count.
  if (offset > size - length) return std::unexpected(kLooseRangeEnd);
  return data.subspan(offset, length);
}

LooseLoad read_loose_candidate(RuntimeHost& runtime, const std::string& path) {
  // A relative path counts as missing without asking the host. This is how an empty root drops out
  // of a search: joined with "a.bin" it stays relative.
  if (!absolute_or_virtual(path)) return std::unexpected(kLooseMissing);
  std::optional<ResourceBytes> raw = runtime.read_loose_file(path);
  if (!raw) return std::unexpected(kLooseMissing);
  return decode_resource(std::move(*raw));
}

// root + name, then root + directory + "\" + name for each search directory while the additional search
// is on and nothing was found; an absolute or virtual name directly.
LooseLoad read_loose_below_roots(const VmThread& thread, RuntimeHost& runtime, std::string_view root,
                                 const std::string& name) {
  if (absolute_or_virtual(name)) return read_loose_candidate(runtime, name);
  // Root and name are joined without a separator, so a root has to end in one already;
  // vm_configured_root sees to that for the configured root.
  LooseLoad load = read_loose_candidate(runtime, std::string(root) + name);
  if (!thread.additional_resource_search) return load;
  for (const std::string& directory : thread.resource_search_paths) {
    // Only a missing file lets the search go on. A candidate that exists but is too large or does
    // not decode ends it, and its status is the answer.
    if (load || load.error() != kLooseMissing) break;
    load = read_loose_candidate(runtime, std::string(root) + directory + "\\" + name);
  }
  return load;
}

bool loose_file_exists_below_root(const VmThread& thread, RuntimeHost& runtime, std::string_view root,
                                  const std::string& name) {
  // Tests the root alone, so an empty or relative root finds nothing. A caller that wants an
  // absolute file name taken as it stands must handle it before calling.
  if (!absolute_or_virtual(root)) return false;
  if (runtime.file_exists(std::string(root) + name)) return true;
  if (!thread.additional_resource_search) return false;
  for (const std::string& directory : thread.resource_search_paths)
    if (runtime.file_exists(std::string(root) + directory + "\\" + name)) return true;
  return false;
}

std::expected<void, VmError> check_archive_name_length(const std::string& name) {
  // The length is counted in UTF-8 bytes, not characters, and a name of exactly kArchiveNameLimit
  // bytes is already refused.
  if (name.size() < kArchiveNameLimit) return {};
  return std::unexpected(VmError::text(fmt::format("指定されたファイル名 [ {} ] は95文字を超えています", name)));
}

// An archive entry decoded whole, or an archive status (the range statuses are the caller's).
struct ArchiveLoad {
  // Null whenever `status` is not 0.
  Decoded data;
  std::uint32_t status = 0;
};

std::expected<ArchiveLoad, VmError> read_archive_entry_decoded(const VmThread& thread, RuntimeHost& runtime,
                                                               const std::string& archive, const std::string& name) {
  // The length check comes first, so an overlong name is an error even when the archive name is
  // empty.
  QM_TRY(check_archive_name_length(name));
  if (archive.empty()) return ArchiveLoad{nullptr, kArchiveNotFound};
  // The members are tried in order and the first one that has the entry decides: if its data does
  // not decode, later members are not asked.
  for (const std::string& member : lookup_file_alias(thread, archive)) {
    std::optional<ResourceBytes> raw = runtime.read_archive_entry(member, name);
    if (!raw) continue;
    LooseLoad load = decode_resource(std::move(*raw));
    if (load) return ArchiveLoad{std::move(*load), 0};
    return ArchiveLoad{nullptr, load.error() == kLooseTooLarge ? kArchiveTooLarge : kArchiveDecodeFailed};
  }
  return ArchiveLoad{nullptr, kArchiveEntryMissing};
}

// --- The one-entry cache of the last decoded resource ---

// What a load's outcome depends on besides the files themselves.
std::string cache_key(const VmThread& thread, std::string_view configured_root, char kind,
                      const std::optional<std::string>& archive, const std::string& file) {
  // The parts are set apart by control bytes, so that text moved from one part to its neighbour,
  // say from a search directory to the archive list, gives a different key.
  std::string key;
  key += kind;
  key += configured_root;
  key += '\0';
  // The leading digit keeps an unset secondary root apart from one that is set but empty.
  key += thread.secondary_root ? "1" + *thread.secondary_root : std::string("0");
  key += '\0';
  key += thread.additional_resource_search ? '1' : '0';
  for (const std::string& directory : thread.resource_search_paths) {
    key += directory;
    key += '\0';
  }
  key += '\1';
  if (archive) {
    key += '1';
    // The key holds the member archives and not just the name asked for, so redefining a composite
    // archive makes the old entry miss.
    for (const std::string& member : lookup_file_alias(thread, *archive)) {
      key += member;
      key += '\0';
    }
  }
  key += '\1';
  key += file;
  return key;
}

// One load's view of the cache entry on the thread. It is built before the search, asked once with
// find() and given the result with store(). It refers to the thread, so it must not outlive it.
class ResourceCacheSlot {
public:
  ResourceCacheSlot(VmThread& thread, RuntimeHost& runtime, std::string key)
      : thread_(thread), generation_(runtime.file_generation()), key_(std::move(key)) {}

  [[nodiscard]] Decoded find() const {
    const auto& entry = thread_.decoded_resource;
    // A host that reports no file generation turns caching off, as nothing would tell when an
    // entry has gone stale.
    if (!generation_ || !entry || entry->generation != *generation_ || entry->key != key_) return nullptr;
    return entry->bytes;
  }
  void store(const Decoded& bytes) {
    // Failed loads are not remembered, so a missing file is looked for again on the next call.
    if (!generation_ || !bytes) return;
    // The new entry replaces the previous one whatever its key. It shares the decoded bytes with
    // the caller instead of copying them.
    thread_.decoded_resource = std::make_shared<const DecodedResourceCache>(DecodedResourceCache{key_, *generation_, bytes});
  }

private:
  VmThread& thread_;
  // Read in the constructor, before the load touches a file: if the generation moves on during the
  // load, the stored entry carries the older number and will not match later.
  std::optional<std::uint64_t> generation_;
  std::string key_;
};

// Fails before copying anything when the destination cannot be resolved. The write is reported
// after the copy, as for a restored record, and the copy is charged as work by its size.
std::expected<void, VmError> copy_to_vm(VmThread& thread, std::uint32_t destination, std::span<const std::uint8_t> bytes) {
  const MemoryRange range = QM_TRY(resolve_memory_range(thread, destination, bytes.size()));
  const std::span<std::uint8_t> window = vm_memory_window_slice(thread, range.start, range.end);
  std::copy(bytes.begin(), bytes.end(), window.begin());
  note_vm_write(thread, destination, bytes.size());
  note_vm_work(thread, bytes.size());
  return {};
}

// The failure of a whole-file load that found nothing; with a removable medium configured the game is
// asked to end instead.
VmError media_prompt_failure(VmThread& thread, RuntimeHost& runtime, std::string message) {
  if (thread.secondary_root) {
    runtime.request_exit();
    return VmError::text("application exit requested at the media prompt");
  }
  return VmError::text(std::move(message));
}

// The whole decoded data of a loose file in the order of the whole-file loads: configured root, then,
// for a null archive, the secondary root. Anything that is not a whole, non-empty file counts as absent.
Decoded find_whole_loose(const VmThread& thread, RuntimeHost& runtime, std::string_view root,
                         const std::optional<std::string>& archive, const std::string& file) {
  // Drops the status on purpose: for a whole-file load an empty, oversized or undecodable loose
  // file does not block the next place in the search, unlike in Sys80_31_ReadFileRange.
  auto usable = [](const LooseLoad& load) { return load && !(*load)->empty() ? *load : nullptr; };
  if (Decoded found = usable(read_loose_below_roots(thread, runtime, root, file))) return found;
  if (archive) return nullptr;
  // An unset secondary root becomes an empty one, below which a relative name is simply missing.
  const std::string secondary = thread.secondary_root.value_or(std::string());
  return usable(read_loose_below_roots(thread, runtime, secondary, file));
}

// The whole-file search of Sys80_30 and Sys80_35: the decoded data, or the archive status (0 when no
// archive was asked).
struct WholeLoad {
  Decoded data;
  // Also 0 whenever `data` is set, be it from a loose file, the archive or the cache.
  std::uint32_t archive_status = 0;
};

std::expected<WholeLoad, VmError> load_whole(VmThread& thread, RuntimeHost& runtime,
                                             const std::optional<std::string>& archive, const std::string& file) {
  const std::string root = vm_configured_root(thread, runtime);
  // Whole-file loads use the kind 'w' and range loads 'r', because the same names can lead to
  // different data: a loose file that does not decode sends this search on to the archive but ends
  // a range load.
  ResourceCacheSlot cache(thread, runtime, cache_key(thread, root, 'w', archive, file));
  if (Decoded hit = cache.find()) return WholeLoad{std::move(hit), 0};
  WholeLoad load{find_whole_loose(thread, runtime, root, archive, file), 0};
  if (!load.data && archive) {
    // The archive is opened only when no loose file served, so an overlong name fails only then; a
    // loose file of that name still loads.
    ArchiveLoad entry = QM_TRY(read_archive_entry_decoded(thread, runtime, *archive, file));
    if (entry.data && entry.data->empty()) entry = ArchiveLoad{nullptr, kArchiveBadCount};
    load = WholeLoad{std::move(entry.data), entry.status};
  }
  cache.store(load.data);
  return load;
}

// Meant for failed loads only: a status of 0 would fall into the default and come out as too
// large.
std::int32_t archive_status_as_loose(std::uint32_t status) {
  switch (status) {
    case kArchiveNotFound: case kArchiveEntryMissing: return kLooseMissing;
    case kArchiveRangeEnd: return kLooseRangeEnd;
    case kArchiveBadCount: return kLooseBadCount;
    case kArchiveDecodeFailed: return kLooseDecodeFailed;
    default: return kLooseTooLarge;
  }
}

// Int 0 or the null address or None: no archive; anything else its text.
std::expected<std::optional<std::string>, VmError> pop_optional_name(VmThread& thread) {
  const VmValue value = pop_value(thread);
  // Only a null value means that no archive was named. An empty text still counts as a name, and
  // the archive read answers it with kArchiveNotFound.
  if (value.is_none() || ((value.is_int() || value.is_ptr()) && value.int_view() == 0))
    return std::optional<std::string>();
  return std::optional<std::string>(QM_TRY(value_to_text_plain(thread, value)));
}

std::expected<std::string, VmError> pop_name(VmThread& thread) { return string_arg_from_value(thread, pop_value(thread)); }

// A negative script value turns into a large unsigned one: a length of -1 becomes 0xFFFFFFFF,
// which slice_resource refuses as longer than the data.
std::uint32_t pop_u32(VmThread& thread) { return static_cast<std::uint32_t>(pop_int(thread)); }

}  // namespace

// --- Roots and names ---

std::string vm_configured_root(const VmThread& thread, RuntimeHost& runtime) {
  // A root set on the thread wins over the host's even when it is empty.
  const std::string root = thread.primary_root ? *thread.primary_root : runtime.configured_root();
  // An empty root stays empty. With a separator added, "a.bin" would become "\a.bin", which
  // is_absolute_game_path accepts, and the name would no longer count as missing.
  return root.empty() ? root : with_trailing_separator(root);
}

bool is_absolute_game_path(std::string_view path) {
  // The character before the colon is not checked, and no separator is needed after it, so
  // "c:a.bin" counts as absolute too.
  return (!path.empty() && (path[0] == '/' || path[0] == '\\')) || (path.size() >= 2 && path[1] == ':');
}

// A separator must follow the prefix: "MVK-User\a.bin" matches, while "mvk-user" alone and
// "mvk-userdata/a.bin" do not.
bool has_virtual_root_prefix(std::string_view path) {
  for (const std::string_view prefix : {std::string_view("mvk-resource"), std::string_view("mvk-user")})
    if (ascii_starts_with_nocase(path, prefix) && path.size() > prefix.size() &&
        (path[prefix.size()] == '/' || path[prefix.size()] == '\\'))
      return true;
  return false;
}

std::vector<std::string> lookup_file_alias(const VmThread& thread, std::string_view archive) {
  const auto it = thread.composite_archives.find(archive);
  // A name that is no composite archive stands for itself, so callers can loop over the result in
  // both cases.
  if (it == thread.composite_archives.end()) return {std::string(archive)};
  return it->second;
}

std::pair<std::string, std::string> marker_parent_directory(std::string_view marker) {
  // The text is UTF-8, so a "\" byte is always a "\" (never the trail byte of a double-byte character).
  const std::size_t cut = marker.rfind('\\');
  if (cut == std::string_view::npos) return {std::string(), std::string(marker)};
  return {std::string(marker.substr(0, cut + 1)), std::string(marker.substr(cut + 1))};
}

std::expected<ResourceBytes, std::int32_t> decode_and_slice_resource(std::span<const std::uint8_t> bytes,
                                                                    std::uint32_t offset, std::uint32_t length) {
  // decode_resource takes ownership of its input, hence the copy. The range below is a view into
  // `load`, so it is copied out before `load` goes away.
  const LooseLoad load = decode_resource(ResourceBytes(bytes.begin(), bytes.end()));
  if (!load) return std::unexpected(load.error());
  const auto range = slice_resource(**load, offset, length);
  if (!range) return std::unexpected(range.error());
  return ResourceBytes(range->begin(), range->end());
}

// --- The natives ---

std::expected<VmValue, VmError> Sys80_30_ReadFileBytes(VmThread& thread, RuntimeHost& runtime, std::uint32_t destination,
                                                       const std::optional<std::string>& archive,
                                                       const std::string& file) {
  // The head of the destination is cleared before any lookup, so a script sees zeros when nothing loads.
  static constexpr std::array<std::uint8_t, 16> kZeros{};
  // An unwritable destination ends the call here, before any file is read or the media prompt is
  // reached.
  QM_TRY(copy_to_vm(thread, destination, kZeros));

  const WholeLoad load = QM_TRY(load_whole(thread, runtime, archive, file));
  if (!load.data) {
    if (!archive) return std::unexpected(media_prompt_failure(thread, runtime, fmt::format("指定されたファイル [ {} ] は存在しません", file)));
    // Only an archive or entry that is not there is an error. An entry that is empty, too large or
    // undecodable gives Int 0 instead, and the destination keeps its cleared head.
    if (load.archive_status == kArchiveNotFound || load.archive_status == kArchiveEntryMissing)
      return std::unexpected(media_prompt_failure(
          thread, runtime, fmt::format("指定されたファイル [ {} : {} ] は存在しません", *archive, file)));
    return VmValue::Int(0);
  }
  const ResourceBytes& bytes = *load.data;
  QM_TRY(copy_to_vm(thread, destination, bytes));
  // Runs on the destination once the bytes are there. `bytes` is const and shared with the cache
  // entry, so a later load starts from the plain decoded data again.
  const std::size_t recoded = prepare_loaded_compiled_script(thread, destination, bytes);
  QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_vm",
                ({"archive", archive.value_or(std::string())}, {"file", file}, {"size", fmt::format("{}", bytes.size())},
                 {"recoded_strings", fmt::format("{}", recoded)}),
                "Sys80_30_ReadFileBytes");
  return VmValue::Int(static_cast<std::int32_t>(bytes.size()));
}

std::expected<VmValue, VmError> Sys80_31_ReadFileRange(VmThread& thread, RuntimeHost& runtime, std::uint32_t destination,
                                                       const std::optional<std::string>& archive, const std::string& file,
                                                       std::uint32_t offset, std::uint32_t length) {
  const std::string root = vm_configured_root(thread, runtime);
  // The entry holds the whole decoded data, not the range, so a script that reads a large file
  // piece by piece has it decoded once as long as no other load replaces the entry.
  ResourceCacheSlot cache(thread, runtime, cache_key(thread, root, 'r', archive, file));
  Decoded data = cache.find();
  if (!data) {
    LooseLoad loose = read_loose_below_roots(thread, runtime, root, file);
    // Any other failure of the loose file is the answer; neither the archive nor the secondary
    // root is tried after it.
    if (!loose && loose.error() == kLooseMissing) {
      if (!archive) {
        loose = read_loose_below_roots(thread, runtime, thread.secondary_root.value_or(std::string()), file);
      } else {
        const ArchiveLoad entry = QM_TRY(read_archive_entry_decoded(thread, runtime, *archive, file));
        loose = entry.data ? LooseLoad(entry.data) : std::unexpected(archive_status_as_loose(entry.status));
      }
    }
    if (!loose) return VmValue::Int(loose.error());
    data = std::move(*loose);
    // Stored before the range is checked, so a bad range still leaves the data ready for the next
    // call.
    cache.store(data);
  }
  // A bad range is an ordinary Int status for the script, while an unwritable destination below is
  // an error of the call.
  const auto range = slice_resource(*data, offset, length);
  if (!range) return VmValue::Int(range.error());
  QM_TRY(copy_to_vm(thread, destination, *range));
  return VmValue::Int(0);
}

std::expected<VmValue, VmError> Sys80_32_WriteFileBytes(VmThread& thread, RuntimeHost& runtime, const std::string& path,
                                                        std::uint32_t source, std::uint32_t length) {
  // Writes go to the configured root only; the search directories and the secondary root play no
  // part.
  const std::string target = absolute_or_virtual(path) ? path : vm_configured_root(thread, runtime) + path;
  std::span<const std::uint8_t> bytes;
  // With a length of 0 the source address is not resolved, so it may lie anywhere.
  if (length != 0) {
    const MemoryRange range = QM_TRY(resolve_vm_range(thread, source, length));
    bytes = std::span<const std::uint8_t>(thread.memory.data() + range.start, range.end - range.start);
  }
  // The zero-length save is a save like any other: its answer is what the write did.
  return VmValue::Int(runtime.write_file_bytes(target, bytes) ? 1 : 0);
}

VmValue Sys80_33_DeleteFile(VmThread& thread, RuntimeHost& runtime, const std::optional<std::string>& root,
                            const std::string& file) {
  // A root given by the script gets its separator here, while the configured root already ends in
  // one.
  const std::string path = root ? *root + "\\" + file : vm_configured_root(thread, runtime) + file;
  return VmValue::Int(runtime.delete_file("", path) ? 1 : 0);
}

// Looks names up without reading or decoding, so the answer can be 1 for a file that
// Sys80_35_FileSize reports as 0 because it is empty or does not decode.
std::expected<VmValue, VmError> Sys80_34_FileExists(VmThread& thread, RuntimeHost& runtime,
                                                    const std::optional<std::string>& archive, const std::string& file) {
  if (file.empty()) return VmValue::Int(0);
  const std::string root = vm_configured_root(thread, runtime);
  if (!archive) {
    if (absolute_or_virtual(file)) return VmValue::Int(runtime.file_exists(file) ? 1 : 0);
    const bool found = loose_file_exists_below_root(thread, runtime, root, file) ||
                       loose_file_exists_below_root(thread, runtime, thread.secondary_root.value_or(std::string()), file);
    return VmValue::Int(found ? 1 : 0);
  }
  // A loose file answers before the length check, so an overlong name is an error only when the
  // archive has to be asked.
  if (loose_file_exists_below_root(thread, runtime, root, file)) return VmValue::Int(1);
  QM_TRY(check_archive_name_length(file));
  if (archive->empty()) return VmValue::Int(0);
  for (const std::string& member : lookup_file_alias(thread, *archive))
    if (runtime.archive_entry_exists(member, file)) return VmValue::Int(1);
  return VmValue::Int(0);
}

// The size is that of the decoded data, so the file is loaded whole. The cache key is the same as
// for Sys80_30_ReadFileBytes, so asking for the size and then reading the file decodes it once.
// Missing and undecodable files both give 0.
std::expected<VmValue, VmError> Sys80_35_FileSize(VmThread& thread, RuntimeHost& runtime,
                                                  const std::optional<std::string>& archive, const std::string& file) {
  const WholeLoad load = QM_TRY(load_whole(thread, runtime, archive, file));
  return VmValue::Int(load.data ? static_cast<std::int32_t>(load.data->size()) : 0);
}

// Rewrites the file argument in place and pops nothing, so the call that follows still finds its
// three arguments, now with the configured root in front of the file name.
std::expected<void, VmError> prepare_require_resource_file(VmThread& thread, RuntimeHost& runtime) {
  // The call's three arguments are (file, context, message), the file deepest; below three values the
  // file's slot lies in the stack's ring.
  const std::size_t depth = thread.value_stack.size();
  std::uint32_t ring = 0;
  std::size_t index = 0;
  if (depth >= 3) {
    index = depth - 3;
  } else {
    ring = 1;
    // Counts back from the end of the ring: a depth of 1 gives slot kStackSlots - 2. Adding before
    // subtracting keeps the unsigned value from wrapping. A ring that does not reach that slot
    // leaves nothing to rewrite.
    index = depth + kStackSlots - 3;
    if (index >= thread.stack_ring.size()) return {};
  }
  const VmValue file = clone_stack_slot(thread, ring, index);
  const std::string text = QM_TRY(value_to_text_plain(thread, file));
  store_stack_slot(thread, ring, index, VmValue::Str(vm_configured_root(thread, runtime) + text));
  return {};
}

VmValue Sys80_3F_ConfigureRemovableArchive(VmThread& thread, RuntimeHost& runtime, const std::string& marker,
                                           std::string subdirectory, std::string prompt, std::int32_t retry) {
  // Subdirectory and prompt are stored whatever the search finds; the secondary root changes only
  // on a match.
  thread.media_subdirectory = std::move(subdirectory);
  thread.media_prompt = std::move(prompt);
  const auto [directory, last] = marker_parent_directory(marker);
  auto names_something = [&](const std::string& path) { return runtime.file_exists(path) || runtime.directory_exists(path); };

  const std::string root = vm_configured_root(thread, runtime);
  if (!root.empty()) {
    // With the root "C:\game\" and the marker "disc2\id.bin", a hit on "C:\game\disc2\id.bin"
    // makes "C:\game\disc2\" the secondary root. Failing that, a hit on "C:\game\id.bin" makes it
    // "C:\game\".
    if (names_something(root + marker)) {
      thread.secondary_root = root + directory;
      return VmValue::Int(1);
    }
    if (!directory.empty() && !last.empty() && runtime.path_exists(root + last)) {
      thread.secondary_root = root;
      return VmValue::Int(1);
    }
  }
  // One pass over the candidates: nothing that could make a medium appear runs while the engine
  // thread is in this call, so waiting and looking again would only stall the game.
  for (const std::string& candidate : runtime.removable_media_roots()) {
    if (names_something(candidate + marker)) {
      thread.secondary_root = candidate + directory;
      return VmValue::Int(1);
    }
  }
  // The host is asked to prompt, but the answer stays 0, so the script has to call again to have
  // the media searched anew.
  if (retry != 0) runtime.retry_quit_prompt(thread.media_subdirectory, thread.media_prompt);
  return VmValue::Int(0);
}

// Arguments come off the stack last one first. Each pop is a statement of its own because C++ does
// not fix the order in which the arguments of a call are evaluated. When a text cannot be read,
// the call ends there and the deeper arguments stay on the stack.
std::expected<VmValue, VmError> pop_resource_native(VmThread& thread, RuntimeHost& runtime, std::uint16_t number) {
  switch (number) {
    case 0x30: {
      const std::string file = QM_TRY(pop_name(thread));
      const std::optional<std::string> archive = QM_TRY(pop_optional_name(thread));
      const std::uint32_t destination = pop_u32(thread);
      return Sys80_30_ReadFileBytes(thread, runtime, destination, archive, file);
    }
    case 0x31: {
      const std::uint32_t length = pop_u32(thread);
      const std::uint32_t offset = pop_u32(thread);
      const std::string file = QM_TRY(pop_name(thread));
      const std::optional<std::string> archive = QM_TRY(pop_optional_name(thread));
      const std::uint32_t destination = pop_u32(thread);
      return Sys80_31_ReadFileRange(thread, runtime, destination, archive, file, offset, length);
    }
    case 0x32: {
      const std::uint32_t length = pop_u32(thread);
      const std::uint32_t source = pop_u32(thread);
      const std::string path = QM_TRY(pop_name(thread));
      return Sys80_32_WriteFileBytes(thread, runtime, path, source, length);
    }
    case 0x33: {
      const std::string file = QM_TRY(pop_name(thread));
      const std::optional<std::string> root = QM_TRY(pop_optional_name(thread));
      return Sys80_33_DeleteFile(thread, runtime, root, file);
    }
    case 0x34: case 0x35: {
      const std::string file = QM_TRY(pop_name(thread));
      const std::optional<std::string> archive = QM_TRY(pop_optional_name(thread));
      return number == 0x34 ? Sys80_34_FileExists(thread, runtime, archive, file)
                            : Sys80_35_FileSize(thread, runtime, archive, file);
    }
    case 0x3F: {
      const std::int32_t retry = pop_int(thread);
      std::string prompt = QM_TRY(pop_name(thread));
      std::string subdirectory = QM_TRY(pop_name(thread));
      const std::string marker = QM_TRY(pop_name(thread));
      return Sys80_3F_ConfigureRemovableArchive(thread, runtime, marker, std::move(subdirectory), std::move(prompt), retry);
    }
    default:
      // Nothing has been popped when the number is not one of the cases above.
      return std::unexpected(VmError::text(fmt::format("Sys80:0x{:02X} is not a resource native", number)));
  }
}

}  // namespace quillmere::vm
