#pragma once
// The files section of the VM's RuntimeHost over one runtime's game files: what the VM's file,
// resource and stream natives ask (loose files, archive entries, user files, existence tests, deletes,
// atomic saves, the default root, removable media, the media prompt, the exit request, the file
// generation) answered by the host file back ends on both roads. A RuntimeHost forwards its file
// methods here one to one.
//
// Engine thread only; the records it touches belong to the runtime.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/system/src/host_files.hpp"
#include "quillmere-vm/src/builtins/digests.hpp"

namespace quillmere::app {

struct RuntimeState;

class VmFileBackEnds {
public:
  // `secondary_root` is the QUILLMERE_SECONDARY_RESOURCE_ROOT switch, read once by the caller.
  VmFileBackEnds(RuntimeState& runtime, HostFileAccess access, std::optional<std::string> secondary_root)
      : runtime_(runtime), access_(std::move(access)), secondary_root_(std::move(secondary_root)) {}

  [[nodiscard]] std::optional<Bytes> read_loose_file(std::string_view path);
  [[nodiscard]] std::optional<Bytes> read_archive_entry(std::string_view archive, std::string_view file);
  [[nodiscard]] bool archive_entry_exists(std::string_view archive, std::string_view file);
  [[nodiscard]] bool file_exists(std::string_view path);
  [[nodiscard]] bool directory_exists(std::string_view path);
  [[nodiscard]] bool path_exists(std::string_view path);
  [[nodiscard]] std::optional<Bytes> read_user_file(std::string_view path);
  [[nodiscard]] std::optional<Bytes> load_file_bytes(std::string_view archive, std::string_view file);
  // Only a path whose resolved form (links and ".." resolved) lies beneath the game or the user
  // folder is read; anything else is nothing.
  [[nodiscard]] std::optional<Bytes> read_host_file(std::string_view path);
  // The size load_file_bytes would give, when a lookup tells it without reading (see
  // loose_resource_size); charged as a lookup.
  [[nodiscard]] std::optional<std::uint64_t> loaded_file_size(std::string_view archive, std::string_view file);
  // The atomic save; the error text when it failed (the save's own notice and warning are queued).
  [[nodiscard]] std::expected<void, std::string> write_file_bytes(std::string_view path,
                                                                  std::span<const std::uint8_t> bytes);
  bool delete_file(std::string_view directory, std::string_view file);
  [[nodiscard]] std::string configured_root();
  [[nodiscard]] std::vector<std::string> removable_media_roots();
  void retry_quit_prompt(std::string_view subdirectory, std::string_view prompt);
  void request_exit();
  [[nodiscard]] std::uint64_t file_generation() const { return access_.files.generation; }
  void set_additional_resource_search(bool enabled);
  void prepend_resource_search_path(std::string_view path);

  // The built-ins' file questions on the same back ends.
  // Whether a file can be made in the folder (a probe of the back end's own naming, removed again).
  [[nodiscard]] bool test_path_writable(std::string_view folder);
  [[nodiscard]] std::optional<std::string> find_game_executable();
  void register_composite_archive(std::string_view name, std::span<const std::string> members);
  [[nodiscard]] std::vector<std::string> enumerate_files(std::string_view pattern, bool recursive);
  [[nodiscard]] std::vector<std::string> enumerate_directories(std::string_view pattern);
  [[nodiscard]] std::optional<std::vector<std::string>> enumerate_resources(std::string_view pattern);
  // The file fed through the rolling hash from `state`, in chunks; nothing when it cannot be read whole.
  [[nodiscard]] std::optional<vm::RollingHash> hash_file(std::string_view path, vm::RollingHash state);
  // A whole file a script names: a loose game file, else a file of the user area.
  [[nodiscard]] std::optional<Bytes> read_script_file(std::string_view path);
  [[nodiscard]] bool game_file_exists(std::string_view path);

  [[nodiscard]] GameFileState& files() { return access_.files; }

private:
  RuntimeState& runtime_;
  HostFileAccess access_;
  std::optional<std::string> secondary_root_;
};

}  // namespace quillmere::app
