#pragma once
// Host paths as text, for the runs without a file policy: "/" separators, compared whole component by
// whole component so "/a//b/" and "/a/b" are one path and "/ab" does not begin with "/a". Pure.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::app {

// The non-empty pieces between "/".
[[nodiscard]] std::vector<std::string_view> path_components(std::string_view path);
// Whether `path` lies at or below `folder`, whole components compared; both absolute or both relative,
// and an empty relative folder holds nothing.
[[nodiscard]] bool path_begins_with(std::string_view path, std::string_view folder);
// The part of `path` below `folder` ("a/b"), when path_begins_with holds.
[[nodiscard]] std::optional<std::string> path_below(std::string_view path, std::string_view folder);
// `base` + "/" + `rest` (no separator doubled; an empty rest gives base with a trailing "/").
[[nodiscard]] std::string join_host_path(std::string_view base, std::string_view rest);
// The text without its leading and trailing '/' and '\\' (a folder named in either form).
[[nodiscard]] std::string trim_path_separators(std::string_view text);
// The path made absolute against the current folder; unchanged when that cannot be found.
[[nodiscard]] std::string absolute_host_path(std::string_view path);

}  // namespace quillmere::app
