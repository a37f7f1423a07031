#pragma once
// Enigma Virtual Box packages: a game's data folder packed into its executable (inside a section whose
// name begins ".enigma") or into a separate package file. A package is opened read-only, lists the files
// beneath its "%DEFAULT FOLDER%" (the game's own folder) and reads any of them back as plain bytes, so
// the file policy and the mount can treat them as loose files of the game folder.
//
// Layout, integers little-endian. The container starts at C with "EVB\0"; its header holds the node
// area size N (at 0x40) and the number of top-level nodes (at 0x4C). The node area runs from C + 79 to
// C + 68 + N (its first byte is the header's last), the files' stored bytes follow it in node order.
// A node: 12 bytes not read, the child count, a UTF-16LE name ended by a zero unit, the kind byte
// (2 file, 3 folder), then for a file the unpacked size at +3 and the stored size at +50 after the kind.
// Nodes come depth first; a folder's children follow it directly. A file whose stored size differs from
// its unpacked size starts with a table of 12-byte block records (packed size at +8) whose length is
// the table's first value; each block is one aPLib stream (aplib.hpp).
//
// Every size is checked against the file and the limits below before memory is reserved. A package is
// immutable once opened except for its file position, which reads move only under the package's lock,
// so one package may be read from several threads.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/fs/file_reader.hpp"
#include "quillmere-app/files/src/file_policy.hpp"

namespace quillmere::app {

inline constexpr std::string_view kEvbLogTarget = "quillmere_app::evb";
inline constexpr std::string_view kEvbIgnoredMessage = "ignoring Enigma Virtual Box package";
inline constexpr std::string_view kEvbDamagedTree = "damaged Enigma Virtual Box tree";
inline constexpr std::string_view kEvbDamagedFile = "damaged packed file";
inline constexpr std::string_view kEvbDefaultFolder = "%DEFAULT FOLDER%";
inline constexpr std::string_view kEvbMountedMessage = "mounted Enigma Virtual Box files over the game folder";

inline constexpr std::uint64_t kEvbMaxPackageBytes = 0x40000000;    // 1 GiB; larger files are no package
inline constexpr std::size_t kEvbHeadBytes = 4096;                  // searched for the executable headers
inline constexpr std::size_t kEvbMaxSections = 96;                  // section headers examined
inline constexpr std::size_t kEvbSectionScanBytes = 65'536;         // raw bytes of one section scanned
inline constexpr std::uint32_t kEvbMaxNodeArea = 0x4000000;         // node area size N, bytes
inline constexpr std::uint32_t kEvbMaxNodes = 50'000;               // nodes in all; top-level and children
inline constexpr std::size_t kEvbMaxNameUnits = 255;                // UTF-16 units before the terminator
inline constexpr std::uint32_t kEvbMaxUnpackedBytes = 0x10000000;   // 256 MiB per file
inline constexpr std::uint32_t kEvbMaxBlockTable = 0xC00000 + 12;   // block table bytes, exclusive bound
// A packed file may not be stored in more than its largest unpacked size plus an eighth plus the largest
// block table, so a forged stored size cannot force a large allocation before anything is checked.
inline constexpr std::uint32_t kEvbMaxStoredBytes = kEvbMaxUnpackedBytes + kEvbMaxUnpackedBytes / 8 + 0xC00000;

// One listed file: where its stored bytes lie and its two sizes.
struct EvbFileEntry {
  std::uint64_t data_offset = 0;  // absolute, in the package file
  std::uint32_t unpacked_size = 0;
  std::uint32_t stored_size = 0;

  friend bool operator==(const EvbFileEntry&, const EvbFileEntry&) = default;
};

// Package path (normalize_evb_path) -> entry.
using EvbFileMap = std::unordered_map<std::string, EvbFileEntry>;

class EvbPackage {
public:
  EvbPackage(std::string source, EvbFileMap files, std::unique_ptr<platform::fs::RandomAccessReader> file)
      : source_(std::move(source)), files_(std::move(files)), file_(std::move(file)) {}

  // The package file's path or name as the opener gave it, for reports.
  [[nodiscard]] const std::string& source() const { return source_; }
  [[nodiscard]] const EvbFileMap& files() const { return files_; }

  // Exactly out.size() bytes at `offset` of the package file; positioning and reading happen under the
  // package's lock. Errors are the file's own.
  [[nodiscard]] FileResult<void> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;

private:
  std::string source_;
  EvbFileMap files_;
  mutable std::mutex lock_;
  std::unique_ptr<platform::fs::RandomAccessReader> file_;  // guarded by lock_
};

// Opens a package over a file it now owns. Nothing, silently, when the file is no package (no container,
// larger than 1 GiB, unusable executable headers, failed reads while searching) or lists no file. A
// container whose header or node area is unreadable or damaged emits one WARN "ignoring Enigma Virtual
// Box package" (fields `source`, `error`) and gives nothing. The file is closed whenever nothing is given.
[[nodiscard]] std::shared_ptr<const EvbPackage> open_evb_package(
    std::unique_ptr<platform::fs::RandomAccessReader> file, std::string source);
// The same over an open descriptor; I/O errors then carry no host path.
[[nodiscard]] std::shared_ptr<const EvbPackage> open_evb_package(UniqueFd file, std::string source);

// A listed file's bytes (exactly its unpacked size); nothing when the path does not normalise or is not
// listed; an error when the file cannot be read (the file's I/O error) or unpacked (invalid data "damaged
// packed file"). The package stays usable after any error. Nothing is cached.
[[nodiscard]] FileResult<std::optional<Bytes>> read_evb_file(const EvbPackage& package, std::string_view path);

// The package path of the one listed file whose last component is `name` (a bare name; a listed key
// equal to it wins at once); nothing for a name with a folder part, no match, or several.
[[nodiscard]] std::optional<std::string> find_evb_file(const EvbPackage& package, std::string_view name);

// Splits at "/" and "\", drops empty and "." components, lower-cases each (full Unicode mapping) and
// joins with "/". Nothing when a component is ".." or none remains.
[[nodiscard]] std::optional<std::string> normalize_evb_path(std::string_view path);

// `parent` + "/" + `name` (just `name` under an empty parent); invalid data "damaged Enigma Virtual Box
// tree" for a name that is empty, "." or "..", or holds "/", "\" or ":".
[[nodiscard]] FileResult<std::string> join_evb_tree_path(std::string_view parent, std::string_view name);

// The full Unicode lower-case form of UTF-8 text (ill-formed sequences become U+FFFD).
[[nodiscard]] std::string lower_case_full(std::string_view text);

}  // namespace quillmere::app
