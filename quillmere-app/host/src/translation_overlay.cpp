#include "quillmere-app/host/src/translation_overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quillmere::app {
namespace {

// The whole file, or the system's error text; a file past the cap is refused without reading it all.
// Opened without waiting (a pipe named by the host never blocks the engine thread) and read only when
// it is a regular file.
std::expected<std::string, std::string> read_capped(const std::string& path, std::uint64_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  struct stat status{};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return std::unexpected(std::string("not a regular file"));
  }
  std::string bytes;
  // Sized once from the file's length (which may still change while it is read).
  if (status.st_size > 0) bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(status.st_size, cap)));
  std::vector<char> chunk(1 << 16);
  std::expected<std::string, std::string> result;
  while (true) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = std::unexpected(std::string(std::strerror(errno)));
      break;
    }
    if (n == 0) {
      result = std::move(bytes);
      break;
    }
    if (bytes.size() + static_cast<std::uint64_t>(n) > cap) {
      result = std::unexpected(fmt::format("file is larger than {} bytes", cap));
      break;
    }
    bytes.append(chunk.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return result;
}

// Reads an overlay's three sections straight into their maps as the parser goes, so no document of the
// whole file is built beside them. JSON object rules hold as in a parsed document: a repeated member
// keeps its last value (a later value that is not a string removes the source), and a repeated section
// replaces the earlier one whole.
class OverlaySections {
public:
  TranslationMap dialogue;
  TranslationMap strings;
  TranslationMap entries;

  bool null() { return not_a_text(); }
  bool boolean(bool) { return not_a_text(); }
  bool number_integer(HostJson::number_integer_t) { return not_a_text(); }
  bool number_unsigned(HostJson::number_unsigned_t) { return not_a_text(); }
  bool number_float(HostJson::number_float_t, const std::string&) { return not_a_text(); }
  bool binary(HostJson::binary_t&) { return not_a_text(); }
  bool string(std::string& value) {
    // Copied, not moved: the copy is sized to the text, and the parser keeps its buffer for the next one.
    if (at_member_value()) open_->insert_or_assign(member_, value);
    return true;
  }
  bool key(std::string& name) {
    if (depth_ == 1) {
      section_ = section_named(name);
      if (section_) section_->clear();
    } else if (at_member_value()) {
      member_.assign(name);
    }
    return true;
  }
  bool start_object(std::size_t) {
    not_a_text();
    if (++depth_ == 2 && section_) open_ = section_;
    return true;
  }
  bool start_array(std::size_t) {
    not_a_text();
    ++depth_;
    return true;
  }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

private:
  TranslationMap* section_named(std::string_view name) {
    if (name == "dialogue") return &dialogue;
    if (name == "strings") return &strings;
    if (name == "entries") return &entries;
    return nullptr;
  }
  // Inside an open section's object, where its members' names and values are.
  [[nodiscard]] bool at_member_value() const { return open_ && depth_ == 2; }
  bool not_a_text() {
    if (at_member_value()) open_->erase(member_);
    return true;
  }
  bool leave() {
    if (--depth_ == 1) {
      open_ = nullptr;
      section_ = nullptr;
    }
    return true;
  }

  std::size_t depth_ = 0;                // containers open; the top-level object is 1
  TranslationMap* section_ = nullptr;    // the section named by the last top-level key
  TranslationMap* open_ = nullptr;       // the section whose object is being read
  std::string member_;                   // the source text of the member being read
};

}  // namespace

std::expected<std::uint64_t, std::string> load_translation_overlay_text(TranslationState& state,
                                                                        std::string_view text) {
  OverlaySections sections;
  if (auto read = read_host_json(text, kMaxOverlayFileBytes, sections); !read)
    return std::unexpected(std::move(read).error());
  const std::uint64_t count = sections.dialogue.size() + sections.strings.size() + sections.entries.size();
  // An empty source is counted as the string member it is but never stored: it would translate every
  // empty or control-only line.
  for (TranslationMap* section : {&sections.dialogue, &sections.strings, &sections.entries}) section->erase("");
  state.overlay_dialogue = std::move(sections.dialogue);
  state.overlay_strings = std::move(sections.strings);
  for (auto& [source, translation] : sections.entries) {
    state.overlay_dialogue.try_emplace(source, translation);
    state.overlay_strings.try_emplace(source, std::move(translation));
  }
  if (count != 0) state.enabled = true;
  return count;
}

std::expected<std::uint64_t, std::string> host_load_translation_overlay(TranslationState& state,
                                                                        std::string_view path) {
  const std::string path_text(path);
  auto bytes = read_capped(path_text, kMaxOverlayFileBytes);
  if (!bytes)
    return std::unexpected(fmt::format("failed to read quillmere translation overlay {}: {}", path, bytes.error()));
  auto count = load_translation_overlay_text(state, *bytes);
  if (!count) return std::unexpected(fmt::format("invalid quillmere overlay JSON: {}", count.error()));
  return count;
}

}  // namespace quillmere::app
