#pragma once
// File listings as the game sees them: names ordered and matched by their upper-cased UTF-16 form (the
// order of the engine family's host file system), and the listing of a host folder built from its paths,
// files of a folder before its subfolders, depth first. Pure; thread-safe.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::vm {

// The UTF-16 code units of `text`, each unit that is not a surrogate replaced by its simple upper-case
// mapping when that is another BMP character (so 'ß', whose upper case is two letters, stays). Invalid
// UTF-8 reads as U+FFFD.
[[nodiscard]] std::u16string upcased_utf16_key(std::string_view text);

// The listing order: keys compared unit by unit, a key that is a prefix of the other first.
[[nodiscard]] bool listing_name_less(std::string_view a, std::string_view b);
// The same order on component `depth` of two split paths; `depth` must index both (else VmPanic).
[[nodiscard]] bool listing_component_less(std::span<const std::string> a, std::span<const std::string> b,
                                          std::size_t depth);
// Two names are the same listing name when their keys are equal.
[[nodiscard]] bool listing_names_equal(std::string_view a, std::string_view b);

// Appends to `output` the listing of `paths` (each split into components) at `depth`: the paths with
// exactly depth + 1 components in listing order, joined with "\"; then, when `recursive`, the listing
// at depth + 1 of each distinct subfolder name at `depth` in listing order (the paths whose component
// at `depth` equals the name ignoring ASCII case). Stops after `max_count` appended entries (0: no
// limit). Deep paths do not deepen the call stack.
void build_listing(std::span<const std::vector<std::string>> paths, std::size_t depth, bool recursive,
                   std::size_t max_count, std::vector<std::string>& output);

// Splits each host path at every "/" and "\" (empty components kept) and lists them from depth 0.
[[nodiscard]] std::vector<std::string> split_listing_paths(std::span<const std::string> paths, bool recursive,
                                                           std::size_t max_count);

}  // namespace quillmere::vm
