#pragma once
// The report on one file of a game's user folder that a host's save manager asks for: what kind of
// file it is (the global data file, a save slot, other user data, or unknown), its canonical path, and
// for a save slot the time it was saved and a short excerpt of its title, decoded in the game's
// encoding and fitted to the font that will show it. No session: everything runs on the calling
// thread, which may block while the game folder is mounted and the font is read.
//
// The file's bytes are untrusted: the size cap is checked before anything is read, and every read
// stays inside the bytes given.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quillmere-app/runtime/src/game_folder_mount.hpp"
#include "quillmere-app/text/src/text_font.hpp"

namespace quillmere::hexaplume::plugin {

// Files larger than this are "damaged" and not looked into.
inline constexpr std::size_t kMaxSaveFileBytes = 32u << 20;
// The report's font is read only when it is a regular file of at most this size.
inline constexpr std::uint64_t kMaxReportFontBytes = 64ull << 20;
// The title starts here, after the save time, and is looked at up to kTitleEnd.
inline constexpr std::size_t kSaveTimeBytes = 16;
inline constexpr std::size_t kTitleEnd = 272;
inline constexpr std::size_t kMaxExcerptCharacters = 240;

enum class SaveFileKind : std::uint8_t { Global, Slot, UserData, Unknown };

struct SaveFileName {
  SaveFileKind kind = SaveFileKind::Unknown;
  std::optional<std::string> canonical_path;  // none for an unknown file
  std::optional<std::uint32_t> slot;          // save slots only
};

// The save time of a slot's first 16 bytes (a SYSTEMTIME record), when it names a real moment.
struct SaveTime {
  std::uint16_t year = 0;
  std::uint16_t month = 0;
  std::uint16_t day = 0;
  std::uint16_t hour = 0;
  std::uint16_t minute = 0;
  std::uint16_t second = 0;
  std::uint16_t millisecond = 0;  // at most 999

  friend bool operator==(const SaveTime&, const SaveTime&) = default;
};

enum class ExcerptEncoding : std::uint8_t { ShiftJis, Gbk };

// What the host asked: every member optional.
struct SaveReportRequest {
  std::string file_name;                        // trimmed, "\" read as "/"
  std::optional<std::string> game_root;         // trimmed, none when empty
  std::optional<ExcerptEncoding> encoding;      // none: automatic
  std::optional<std::string> text_font;         // trimmed, none when empty
  std::optional<std::uint32_t> text_font_face;  // a non-negative integer's low 32 bits
};

// What the report needs of the world around it: mounting a game folder and opening a font's bytes.
struct SaveReportServices {
  // The mount's record, or none when the folder cannot be mounted.
  std::function<std::optional<app::GameFolderMount>(const std::string& folder)> mount;
  // A face of font bytes, or none.
  std::function<app::GlyphFontRef(std::span<const std::uint8_t> bytes, std::uint32_t face)> open_font;
};

// The engine's own: the real mount and FreeType faces.
[[nodiscard]] SaveReportServices system_save_report_services();

// The slot number of a file name: the name, ASCII lower-cased, ends in ".sud" with 1 to 6 decimal
// digits right before it ("Save001.SUD" is slot 1).
[[nodiscard]] std::optional<std::uint32_t> parse_save_slot_name(std::string_view name);

// The kind, canonical path and slot of a path relative to the user folder.
[[nodiscard]] SaveFileName classify_save_file_name(std::string_view file_name);

// The save time of a slot file's first 16 bytes; none when fewer, or when the fields do not name a
// real moment between 1990 and 2200 (a day past the end of its month included).
[[nodiscard]] std::optional<SaveTime> read_save_time(std::span<const std::uint8_t> bytes);

// Milliseconds since 1970-01-01T00:00:00 UTC in the proleptic Gregorian calendar.
[[nodiscard]] std::int64_t save_time_epoch_ms(const SaveTime& time);

// The title bytes decoded without replacement, markup removed, trimmed; none when any sequence is
// malformed or the text is empty or holds a control character.
[[nodiscard]] std::optional<std::string> decode_save_excerpt(std::span<const std::uint8_t> bytes,
                                                             ExcerptEncoding encoding);

// Each halfwidth katakana (U+FF61..U+FF9F) the font lacks, while it has the character 0xFEC0 lower
// (U+00A1..U+00DF), becomes that character.
[[nodiscard]] std::string fit_halfwidth_katakana(std::string_view text, const app::GlyphFont& font);

// The request of a JSON text; anything but a JSON object counts as an empty request.
[[nodiscard]] SaveReportRequest parse_save_report_request(const char* json);

// The report object of one file.
[[nodiscard]] nlohmann::ordered_json save_inventory_json(std::span<const std::uint8_t> bytes,
                                                         const SaveReportRequest& request,
                                                         const SaveReportServices& services);

// The plugin table's inspect-saves slot: -1 for a missing output buffer (or a caught failure);
// otherwise the report's length plus one (at most INT32_MAX) after copying the report, cut on a
// character boundary to fit, with a NUL.
std::int32_t plugin_inspect_saves(const std::uint8_t* data, std::size_t data_len, const char* request_json,
                                  char* dst, std::size_t dst_len) noexcept;

}  // namespace quillmere::hexaplume::plugin
