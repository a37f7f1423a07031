/*
 * Splits, compares and joins paths as plain text, touching the system only to ask for the current
 * folder. Comparison rests on splitting a path into its non-empty pieces, so doubled and trailing
 * slashes make no difference. "." and ".." are ordinary pieces here and are not resolved.
 */
#include "quillmere-app/files/src/host_paths.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace quillmere::app {
namespace {

bool is_absolute(std::string_view path) { return !path.empty() && path.front() == '/'; }

}  // namespace

// The views point into the caller's text, which must outlive them. For "a/" the last round starts
// at 2, the text's length, finds an empty piece and drops it.
std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

bool path_begins_with(std::string_view path, std::string_view folder) {
  // "/" has no components but is not empty, so it holds every absolute path.
  if (is_absolute(path) != is_absolute(folder) || folder.empty()) return false;
  const auto p = path_components(path);
  const auto f = path_components(folder);
  return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

std::optional<std::string> path_below(std::string_view path, std::string_view folder) {
  if (!path_begins_with(path, folder)) return std::nullopt;
  const auto p = path_components(path);
  std::string rest;
  // "/a//b/c" below "/a" gives "b/c". A path equal to the folder gives an empty string, which
  // differs from the nullopt of an unrelated path.
  for (std::size_t i = path_components(folder).size(); i < p.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest += p[i];
  }
  return rest;
}

std::string join_host_path(std::string_view base, std::string_view rest) {
  std::string out(base);
  // An empty base also gains the slash, so joining "" and "x" gives the absolute "/x".
  if (out.empty() || out.back() != '/') out += '/';
  while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  out += rest;
  return out;
}

std::string trim_path_separators(std::string_view text) {
  const auto separator = [](char c) { return c == '/' || c == '\\'; };
  while (!text.empty() && separator(text.front())) text.remove_prefix(1);
  while (!text.empty() && separator(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string absolute_host_path(std::string_view path) {
  if (is_absolute(path)) return std::string(path);
  std::error_code error;
  const std::filesystem::path current = std::filesystem::current_path(error);
  if (error) return std::string(path);
  return join_host_path(current.string(), path);
}

}  // namespace quillmere::app
