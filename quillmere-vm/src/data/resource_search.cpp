#include "quillmere-vm/src/data/resource_search.hpp"

#include "quillmere-vm/src/memory/string_helpers.hpp"

namespace quillmere::vm {

std::vector<std::string> resource_archive_candidates(const VmThread& thread, std::string_view archive) {
  std::vector<std::string> candidates{std::string(archive)};
  if (const auto it = thread.composite_archives.find(archive); it != thread.composite_archives.end())
    candidates.insert(candidates.end(), it->second.begin(), it->second.end());
  return candidates;
}

std::optional<FoundResource> find_thread_resource(const VmThread& thread, RuntimeHost& runtime, std::string_view archive,
                                                  std::string_view file) {
  const std::vector<std::string> candidates = resource_archive_candidates(thread, archive);
  auto origin_of = [](std::string_view candidate) {
    return is_bare_archive_name(candidate) ? ResourceOrigin::NamedArchive : ResourceOrigin::LooseFile;
  };
  auto try_candidates = [&](std::string_view name) -> std::optional<FoundResource> {
    for (const std::string& candidate : candidates)
      if (auto bytes = runtime.load_file_bytes(candidate, name)) return FoundResource{std::move(*bytes), origin_of(candidate)};
    return std::nullopt;
  };

  if (auto found = try_candidates(file)) return found;
  for (const std::optional<std::string>* root : {&thread.primary_root, &thread.secondary_root}) {
    if (!*root) continue;
    if (auto bytes = runtime.load_file_bytes("", join_path_backslash(**root, file)))
      return FoundResource{std::move(*bytes), ResourceOrigin::LooseFile};
  }
  if (!thread.additional_resource_search) return std::nullopt;
  // A copy: a back end may not change the list under the loop, but nothing here relies on that.
  const std::deque<std::string> paths = thread.resource_search_paths;
  for (const std::string& path : paths)
    if (auto found = try_candidates(join_path_backslash(path, file))) return found;
  return std::nullopt;
}

}  // namespace quillmere::vm
