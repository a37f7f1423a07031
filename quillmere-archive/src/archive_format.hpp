#pragma once
// The two archive index formats (PackFile and "TALVEX ARC20"), how an archive file is recognised, how
// entry names become text, the two key normalisations every lookup uses, and the language-overlay
// naming rule (".e2.arc" and ".en.arc" stand in for the archive they translate).
//
// File layout, all integers unsigned little-endian:
//   0   magic (12 bytes)   PackFile: "PackFile" + 4 unexamined bytes; ARC20: "TALVEX ARC20"
//   12  count (u32)        index records, at most kMaxArchiveEntryCount
//   16  records            count x 32 (PackFile) or count x 128 (ARC20) bytes
//   ..  data area          entry offsets count from here
// Record: name (16 or 96 bytes, NUL padded), offset (u32), size (u32), reserved (8 or 24 bytes).

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/text/utf8.hpp"

namespace quillmere::archive {

enum class ArchiveKind : std::uint8_t { PackFile = 0, Arc20 = 1 };

inline constexpr std::string_view kPackFileMagic = "PackFile";
inline constexpr std::string_view kArc20Magic = "TALVEX ARC20";
inline constexpr std::size_t kArchiveHeaderSize = 16;
inline constexpr std::uint32_t kMaxArchiveEntryCount = 0xFFFFF;

struct ArchiveRecordLayout {
  std::size_t record_size;   // bytes per index record
  std::size_t name_size;     // width of the name field at offset 0
  std::size_t reserved_size; // bytes after offset and size
  std::uint64_t index_bytes_per_entry;  // memory estimate per entry, for the index budget
};

[[nodiscard]] constexpr ArchiveRecordLayout archive_record_layout(ArchiveKind kind) {
  return kind == ArchiveKind::PackFile ? ArchiveRecordLayout{32, 16, 8, 472} : ArchiveRecordLayout{128, 96, 24, 1048};
}

// Classifies a file prefix: "TALVEX ARC20" (12 bytes) or "PackFile" (8 bytes); anything else is no archive.
[[nodiscard]] std::optional<ArchiveKind> sniff_archive_kind(std::span<const std::uint8_t> prefix);

// Entry name bytes (up to the first NUL) to text, by the first rule that applies: ASCII; UTF-8;
// Shift_JIS without halfwidth katakana; EUC-KR that looks Korean; windows-1251 that looks Cyrillic;
// when Shift_JIS fails, GBK or a byte-order-marked Unicode text or lenient Shift_JIS; else the
// Shift_JIS text with its halfwidth katakana.
[[nodiscard]] std::string decode_archive_name(std::span<const std::uint8_t> bytes);

// Resource key: backslashes become slashes, ASCII A-Z become a-z, nothing else changes.
[[nodiscard]] std::string normalize_resource_key(std::string_view name);

// Archive name key: the last non-empty piece between slashes and backslashes (the whole text when
// there is none), ASCII lower-cased. DATA\Sysgrp.ARC and sysgrp.arc share a key.
[[nodiscard]] std::string archive_name_key(std::string_view name);

struct OverlayBase {
  std::string base_name;  // keeps the case of the given name, with a plain ".arc" suffix
  int rank;               // 2 for ".e2.arc", 1 for ".en.arc", 0 for a plain name

  friend bool operator==(const OverlayBase&, const OverlayBase&) = default;
};

// The archive a language overlay stands in for: SysPrg.E2.ARC gives (SysPrg.arc, 2). Overlays without a
// base (".c2.arc", ".cn.arc", ".t2.arc", ".tc.arc") give nothing; any other name gives itself, rank 0.
[[nodiscard]] std::optional<OverlayBase> overlay_archive_base_name(std::string_view file_name);

// True when the file name of `path`, mapped through overlay_archive_base_name, equals `name` ignoring
// ASCII case. False for a path without a file name, a file name that is not UTF-8, or an overlay
// without a base.
[[nodiscard]] bool archive_name_matches_base(const std::filesystem::path& path, std::string_view name);

using platform::text::is_valid_utf8;

// ASCII-only case folding, as every archive and resource name comparison uses: bytes outside A-Z and
// a-z, including all non-ASCII bytes, compare as they are.
[[nodiscard]] std::string ascii_lowered(std::string_view text);
[[nodiscard]] bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

}  // namespace quillmere::archive
