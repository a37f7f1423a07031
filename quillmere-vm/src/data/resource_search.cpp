/*
 * Finds a resource by trying a fixed order of names against the runtime's loader, and copies a
 * byte range of it into VM memory. The archive name is first widened to its candidates, the search
 * walks them and then the thread's roots and search paths, and the read slices the whole resource
 * that comes back. The search leaves the thread's state as it was; the read changes VM memory and
 * hands data from offset 0 to the scenario preprocessing. Nothing is cached here, so each read
 * loads the resource again.
 */
#include "quillmere-vm/src/data/resource_search.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-vm/src/memory/string_helpers.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/scenario/scenario_files.hpp"

namespace quillmere::vm {

namespace {

constexpr std::string_view kReadTarget = "quillmere_vm";

// The origin is left out on the early exits, including an out-of-range read where the resource was
// found, so those records carry no origin field.
void trace_resource_read(std::string_view event, std::string_view archive, std::string_view file, std::uint64_t offset,
                         std::uint64_t length, std::uint64_t written, std::uint64_t available, std::int32_t status,
                         std::optional<ResourceOrigin> origin = std::nullopt) {
  if (!origin) {
    QM_LOG_FIELDS(platform::log::Level::Debug, kReadTarget,
                  ({"archive", std::string(archive)}, {"file", std::string(file)}, {"offset", std::to_string(offset)},
                   {"length", std::to_string(length)}, {"written", std::to_string(written)},
                   {"available", std::to_string(available)}, {"status", std::to_string(status)}),
                  "{}", event);
    return;
  }
  QM_LOG_FIELDS(platform::log::Level::Debug, kReadTarget,
                ({"archive", std::string(archive)}, {"file", std::string(file)}, {"offset", std::to_string(offset)},
                 {"length", std::to_string(length)}, {"written", std::to_string(written)},
                 {"available", std::to_string(available)}, {"status", std::to_string(status)},
                 {"origin", *origin == ResourceOrigin::NamedArchive ? "NamedArchive" : "LooseFile"}),
                "{}", event);
}

}  // namespace

// The given name stays first, so it wins over the members. Duplicates are kept: a member equal to
// the archive name is simply tried twice.
std::vector<std::string> resource_archive_candidates(const VmThread& thread, std::string_view archive) {
  std::vector<std::string> candidates{std::string(archive)};
  if (const auto it = thread.composite_archives.find(archive); it != thread.composite_archives.end())
    candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  return candidates;
}

std::optional<FoundResource> find_thread_resource(const VmThread& thread, RuntimeHost& runtime, std::string_view archive,
                                                  std::string_view file) {
  const std::vector<std::string> candidates = resource_archive_candidates(thread, archive);
  // Judged by the candidate's name alone. A loose file that overrides an entry of a bare-named
  // archive still counts as NamedArchive, which matters for the short-read status in
  // read_resource_to_buffer.
  auto origin_of = [](std::string_view candidate) {
    return is_bare_archive_name(candidate) ? ResourceOrigin::NamedArchive : ResourceOrigin::LooseFile;
  };
  auto try_candidates = [&](std::string_view name) -> std::optional<FoundResource> {
    for (const std::string& candidate : candidates)
      if (auto bytes = runtime.load_file_bytes(candidate, name)) return FoundResource{std::move(*bytes), origin_of(candidate)};
    return std::nullopt;
  };

  if (auto found = try_candidates(file)) return found;
  // The roots are tried without the archive candidates, so a hit here is a LooseFile whatever
  // archive was asked for. An unset root is skipped.
  for (const std::optional<std::string>* root : {&thread.primary_root, &thread.secondary_root}) {
    if (!*root) continue;
    if (auto bytes = runtime.load_file_bytes("", join_path_backslash(**root, file)))
      return FoundResource{std::move(*bytes), ResourceOrigin::LooseFile};
  }
  if (!thread.additional_resource_search) return std::nullopt;
  // A copy: a back end may not change the list under the loop, but nothing here relies on that.
  const std::deque<std::string> paths = thread.resource_search_paths;
  // Path order outranks candidate order: every candidate is tried on one path before the next path
  // is looked at.
  for (const std::string& path : paths)
    if (auto found = try_candidates(join_path_backslash(path, file))) return found;
  return std::nullopt;
}

// Bytes already found pass through untouched, even when empty, since only a missing value leads to
// the host read.
std::optional<std::vector<std::uint8_t>> or_read_host_file(std::optional<std::vector<std::uint8_t>> found,
                                                           RuntimeHost& runtime, std::string_view path) {
  if (found) return found;
  if (runtime.hosted_session()) return std::nullopt;
  return runtime.read_host_file(path);
}

std::expected<ResourceReadResult, VmError> read_resource_to_buffer(VmThread& thread, RuntimeHost& runtime,
                                                                  std::uint32_t destination, std::string_view archive,
                                                                  std::string_view file, std::uint64_t offset,
                                                                  std::uint64_t length) {
  // Checked before the search, so an oversized request loads nothing.
  if (length > kResourceReadLimit) {
    trace_resource_read("VM ReadResourceToBuffer request exceeds target limit", archive, file, offset, length, 0, 0,
                        kResourceReadRefused);
    return ResourceReadResult{0, kResourceReadRefused};
  }
  const std::optional<FoundResource> found = find_thread_resource(thread, runtime, archive, file);
  if (!found) {
    trace_resource_read("VM ReadResourceToBuffer missing", archive, file, offset, length, 0, 0, kResourceReadMissing);
    return ResourceReadResult{0, kResourceReadMissing};
  }
  const std::uint64_t size = found->bytes.size();
  // An empty resource is out of range for any nonzero length, even at offset 0. A length of 0
  // passes at any offset and ends with count 0 and status 0.
  if (offset >= size && length != 0) {
    trace_resource_read("VM ReadResourceToBuffer out of range", archive, file, offset, length, 0, size,
                        kResourceReadOutOfRange);
    return ResourceReadResult{0, kResourceReadOutOfRange};
  }
  // The test keeps the unsigned subtraction from wrapping when a zero-length read starts past the
  // end.
  const std::uint64_t available = offset < size ? size - offset : 0;
  const std::uint64_t n = std::min(available, length);
  if (destination != 0 && n != 0) {
    // The range is resolved for the clipped n, not the requested length, and before any byte is
    // copied, so a refused destination leaves memory unwritten.
    const MemoryRange range = QM_TRY(resolve_memory_range(thread, destination, n));
    raise_window_marks(thread, range.start, range.end);
    const auto from = found->bytes.begin() + static_cast<std::ptrdiff_t>(offset);
    std::copy(from, from + static_cast<std::ptrdiff_t>(n), vm_memory_window_slice(thread, range.start, range.end).begin());
    note_vm_write(thread, destination, n);
    // Runs after the copy and sees only the n bytes copied, so a failure here returns an error
    // with the data already in VM memory.
    if (offset == 0) QM_TRY(preprocess_loaded_scenario(thread, file, destination, std::span(found->bytes.data(), n)));
  }
  // A short read still copies and counts its bytes. With 100 bytes, offset 90 and length 20, n is
  // 10: a loose file gives count 10 with kResourceReadRefused, a named archive count 10 with
  // status 0.
  const std::int32_t status = length > available && found->origin == ResourceOrigin::LooseFile ? kResourceReadRefused : 0;
  trace_resource_read("VM ReadResourceToBuffer", archive, file, offset, length, n, size, status, found->origin);
  return ResourceReadResult{static_cast<std::int32_t>(std::min<std::uint64_t>(n, 0x7FFFFFFF)), status};
}

}  // namespace quillmere::vm
