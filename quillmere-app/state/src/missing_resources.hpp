#pragma once
// The ring of resource names the loaders looked for and did not find, for the diagnostics documents.
// Engine thread only; the runtime's game state owns the one ring.

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>

namespace quillmere::app {

// The names of resources the loaders could not find, oldest first, at most 64.
class MissingResourceRing {
public:
  static constexpr std::size_t kCapacity = 64;
  static constexpr std::size_t kMaxTextBytes = 256;

  // Records `resource_path` tidied: "\" read as "/", a host or drive path shown as "<game>/" and its
  // last component, at most 256 bytes (cut at a character boundary); a blank text, or the same text as
  // the newest entry, records nothing.
  void note(std::string_view resource_path);
  [[nodiscard]] const std::deque<std::string>& entries() const { return entries_; }

private:
  std::deque<std::string> entries_;
};

}  // namespace quillmere::app
