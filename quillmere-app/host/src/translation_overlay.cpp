#include "quillmere-app/host/src/translation_overlay.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace quillmere::app {
namespace {

// The whole file, or the system's error text; a file past the cap is refused without reading it all.
std::expected<std::string, std::string> read_capped(const std::string& path, std::uint64_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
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

// Calls `store(name, value)` for each string member of the object `section` of `document`.
template <typename Store>
std::uint64_t for_each_string_member(const HostJson& document, std::string_view section, Store store) {
  const HostJson* object = json_member(document, section);
  if (object == nullptr || !object->is_object()) return 0;
  std::uint64_t count = 0;
  for (const auto& [name, value] : object->items()) {
    if (!value.is_string()) continue;
    store(name, value.template get_ref<const std::string&>());
    ++count;
  }
  return count;
}

}  // namespace

std::uint64_t apply_translation_overlay(TranslationState& state, const HostJson& document) {
  state.overlay_dialogue.clear();
  state.overlay_strings.clear();
  std::uint64_t count = 0;
  count += for_each_string_member(document, "dialogue", [&](const std::string& name, const std::string& value) {
    state.overlay_dialogue.insert_or_assign(name, value);
  });
  count += for_each_string_member(document, "strings", [&](const std::string& name, const std::string& value) {
    state.overlay_strings.insert_or_assign(name, value);
  });
  count += for_each_string_member(document, "entries", [&](const std::string& name, const std::string& value) {
    state.overlay_dialogue.try_emplace(name, value);
    state.overlay_strings.try_emplace(name, value);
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
  auto document = parse_host_json(*bytes);
  if (!document) return std::unexpected(fmt::format("invalid quillmere overlay JSON: {}", document.error()));
  return apply_translation_overlay(state, *document);
}

}  // namespace quillmere::app
