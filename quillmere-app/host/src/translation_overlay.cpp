#include "quillmere-app/host/src/translation_overlay.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The object `section` of `document`, or null.
HostJson* section_object(HostJson& document, std::string_view section) {
  if (!document.is_object()) return nullptr;
  const auto it = document.find(section);
  return it != document.end() && it->is_object() ? &*it : nullptr;
}

std::size_t section_size(const HostJson* object) { return object ? object->size() : 0; }

// Calls `store(name, value)` for each string member of `object`, handing over the value's text. A member
// with an empty name is skipped: it would translate every empty or control-only line.
template <typename Store>
std::uint64_t for_each_string_member(HostJson* object, Store store) {
  if (object == nullptr) return 0;
  std::uint64_t count = 0;
  for (auto it = object->begin(); it != object->end(); ++it) {
    if (!it->is_string() || it.key().empty()) continue;
    store(it.key(), std::move(it->template get_ref<std::string&>()));
    ++count;
  }
  return count;
}

}  // namespace

std::uint64_t apply_translation_overlay(TranslationState& state, HostJson document) {
  state.overlay_dialogue.clear();
  state.overlay_strings.clear();
  HostJson* dialogue = section_object(document, "dialogue");
  HostJson* strings = section_object(document, "strings");
  HostJson* entries = section_object(document, "entries");
  state.overlay_dialogue.reserve(section_size(dialogue) + section_size(entries));
  state.overlay_strings.reserve(section_size(strings) + section_size(entries));
  std::uint64_t count = 0;
  count += for_each_string_member(dialogue, [&](const std::string& name, std::string value) {
    state.overlay_dialogue.insert_or_assign(name, std::move(value));
  });
  count += for_each_string_member(strings, [&](const std::string& name, std::string value) {
    state.overlay_strings.insert_or_assign(name, std::move(value));
  });
  count += for_each_string_member(entries, [&](const std::string& name, std::string value) {
    state.overlay_dialogue.try_emplace(name, value);
    state.overlay_strings.try_emplace(name, std::move(value));
  });
  if (count != 0) state.enabled = true;
  return count;
}

std::expected<std::uint64_t, std::string> host_load_translation_overlay(TranslationState& state,
                                                                        std::string_view path) {
  const std::string path_text(path);
  auto bytes = read_capped(path_text, kMaxOverlayFileBytes);
  if (!bytes)
    return std::unexpected(fmt::format("failed to read quillmere translation overlay {}: {}", path, bytes.error()));
  auto document = parse_host_json(*bytes, kMaxOverlayFileBytes);
  if (!document) return std::unexpected(fmt::format("invalid quillmere overlay JSON: {}", document.error()));
  return apply_translation_overlay(state, std::move(*document));
}

}  // namespace quillmere::app
