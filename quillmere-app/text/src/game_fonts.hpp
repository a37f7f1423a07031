#pragma once
// The game's own font: among the font files of a game folder, the face whose name occurs, in one of the
// game's encodings, inside the data of an executable at the top of the folder. A game made for Japanese
// Windows names the face it creates in its program ("ＭＳ ゴシック" or its own font), so the name found
// there picks the face the game was drawn with.
//
// Also the reads the boot's font chain makes: a byte range of an open file, a host font file as a face,
// and the faces and names of font bytes read by this module's own table parser.
//
// Font files and executables come from the game folder and are untrusted: every count, offset and length
// is checked against the bytes read, font files and executable data are capped at 64 MiB, and only one
// executable's data is held at a time. Pure apart from the reads; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/walk.hpp"
#include "quillmere-render/src/font/glyph_font.hpp"

namespace quillmere::app {

using GlyphFontRef = render::GlyphFontRef;
using FontResult = std::expected<GlyphFontRef, std::string>;

// The face discovery chose and what named it.
struct GameFace {
  std::string file;      // the font file's path relative to the game root ("fonts/a.ttf")
  std::string family;    // the face name that matched
  std::string named_by;  // the executable whose data holds the name
  std::uint32_t face = 0;
};

// A chosen face with its font file's bytes.
struct GameFontChoice : GameFace {
  std::vector<std::uint8_t> bytes;
};

// A candidate file: its path relative to the game root (components joined by "/") and an open
// descriptor. The file policy's walk hands these over in a session; `scan_font_candidates` lists the
// paths without one.
using FontCandidate = WalkedFile;

// A face of a font file and its distinct names (family, full name, typographic family) in the order of
// the naming table.
struct FaceNames {
  std::uint32_t face = 0;
  std::vector<std::string> names;

  friend bool operator==(const FaceNames&, const FaceNames&) = default;
};

inline constexpr std::uint64_t kMaxGameFontFileBytes = 64ull << 20;
inline constexpr std::uint64_t kMaxExecutableDataBytes = 64ull << 20;
inline constexpr std::uint32_t kMaxExecutableSectionBytes = 32u << 20;
inline constexpr std::uint64_t kMaxFileRangeBytes = 64ull << 20;
inline constexpr std::size_t kMaxFontFolderDepth = 3;  // "/" in a font file's relative path
inline constexpr std::size_t kMaxListedFaces = 64;
inline constexpr std::size_t kMaxFontTables = 256;
inline constexpr std::size_t kMaxNameRecords = 4096;
inline constexpr std::size_t kMaxPeSections = 96;
inline constexpr std::size_t kMinNameKeyBytes = 5;

// Appends to `out` the relative paths (`prefix` + name) of the font files (at most three folders down)
// and executables (at the top) of `folder`, entered at `depth` (0 for the game root). Links are not
// followed; a folder or entry that cannot be read adds nothing.
void scan_font_candidates(const std::filesystem::path& folder, const std::string& prefix, std::size_t depth,
                          std::vector<std::string>& out);

// Whether a candidate path is one discovery looks at: a font file at most three folders down or an
// executable at the top.
[[nodiscard]] bool is_font_candidate_path(std::string_view relative);
[[nodiscard]] bool is_executable_candidate_path(std::string_view relative);

// The face whose name is found first in the executables' data, with its font file's bytes: font files
// in candidate order (fewest "/" first, the caller's order among equals), then faces, then names, then
// executables, then keys. None without a font file or a hit. Every candidate's file is closed on return.
[[nodiscard]] std::optional<GameFontChoice> discover_game_fonts(std::vector<FontCandidate> candidates);

// The byte strings a face name is looked for under: the name in Shift_JIS, GBK, Big5, EUC-KR and
// windows-1251, each with a 0 byte, when the encoding has every character and the bytes are new; then
// UTF-16LE with two 0 bytes. Keys shorter than five bytes are dropped.
[[nodiscard]] std::vector<std::vector<std::uint8_t>> face_name_keys(std::string_view name);

// The raw bytes of an executable's sections (".enigma" ones, the packed-file overlay, left out), in
// header order, at most 64 MiB; empty for a file that is no Windows executable.
[[nodiscard]] std::vector<std::uint8_t> executable_search_data(int fd);

// The faces of font bytes (up to 64 of a "ttcf" collection, else face 0) that have at least one name,
// read by this module's own table parser.
[[nodiscard]] std::vector<FaceNames> font_faces_and_names(std::span<const std::uint8_t> bytes);

// Exactly `length` bytes at `offset` of an open file; none on a seek or read error, a short file or a
// length past kMaxFileRangeBytes (no read of this module needs more).
[[nodiscard]] std::optional<std::vector<std::uint8_t>> read_file_range(int fd, std::uint64_t offset,
                                                                       std::uint64_t length);

// A whole host font file loaded as face `face`: the read error, or "invalid font or face index {face}".
[[nodiscard]] FontResult read_font_file(const std::string& path, std::uint32_t face);
// The same for an operating-system path (on this system the same bytes as a text path).
[[nodiscard]] FontResult read_font_file_os(const std::filesystem::path& path, std::uint32_t face);

}  // namespace quillmere::app
