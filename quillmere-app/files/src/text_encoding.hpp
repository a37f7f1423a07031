#pragma once
// Which encoding a game's text is in, worked out from the game itself when nobody says. A bounded number
// of its compiled scenario scripts are read the way the game would see them (patch-folder, packaged and
// loose replacements first), their non-ASCII string literals are sampled, and the sample decides between
// Shift_JIS, GBK, EUC-KR, windows-1251 and UTF-8 by counting characters, with the encoding detector as
// the second opinion when counting cannot tell. Anything that goes wrong on the way skips a script; the
// probe itself never fails, and a game with little non-ASCII text is Shift_JIS.
//
// Runs on the mount's thread over the mount's private archive set; nothing is shared or kept.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/text/charset.hpp"
#include "platform/text/encoding_detector.hpp"
#include "quillmere-app/files/src/text_hook_settings.hpp"
#include "quillmere-archive/src/archive_set.hpp"

namespace quillmere::app {

inline constexpr std::string_view kTextEncodingLogTarget = "quillmere_app::text_encoding";
inline constexpr std::string_view kTextEncodingConfigured = "game display text encoding configured";

inline constexpr std::uint64_t kProbeEntryMaxBytes = 0x200000;     // stored, unpacked and replacement bytes
inline constexpr std::uint32_t kMaxProbes = 64;                    // entries probed
inline constexpr std::size_t kProbeSampleFull = 65'535;            // no further probe once the sample is above
inline constexpr std::uint64_t kProbeArchiveBudget = 0x1000000;    // bytes committed to archive reads in all
inline constexpr std::uint64_t kMinHighBytes = 64;                 // below this many the text is Shift_JIS

// What the counting saw.
struct TextSampleCounts {
  std::uint64_t high = 0;        // bytes at or above 0x80 in the whole sample
  std::uint64_t utf8_high = 0;   // those on lines that are valid UTF-8
  std::uint64_t other_high = 0;  // those on lines that are not
  std::uint64_t korean = 0;      // Hangul syllables and compatibility jamo
  std::uint64_t cyrillic = 0;
  std::uint64_t kana = 0;
  std::uint64_t gbk_only = 0;    // characters GBK can encode and Shift_JIS cannot

  friend bool operator==(const TextSampleCounts&, const TextSampleCounts&) = default;
};

struct TextEncodingDecision {
  platform::text::Charset encoding;  // ShiftJis, Gbk, EucKr, Windows1251 or Utf8
  TextSampleCounts counts;
  bool asked_detector = false;
};

// The decision on a sample of lines ended by line feeds.
[[nodiscard]] TextEncodingDecision decide_text_encoding(std::span<const std::uint8_t> sample,
                                                        const platform::text::EncodingDetector& detector);

// Whether an entry may be a scenario script worth probing: not a "._tp" program, not in system.arc,
// sysgrp.arc or sysprg.arc (language overlays included), and stored in at most 2 MiB.
[[nodiscard]] bool is_script_scan_candidate(const archive::ResourceEntry& entry);

struct TextEncodingProbe {
  TextEncodingDecision decision;
  std::size_t sample_bytes = 0;
  std::uint32_t probes = 0;
  std::uint64_t byte_total = 0;  // bytes committed to reads: replacements as read, archive entries ahead of reading
};

// Probes the game's scripts and decides; emits one INFO event "game display text encoding configured"
// (`encoding`, `source` "auto", `sample_bytes`, `probes`).
[[nodiscard]] TextEncodingProbe probe_text_encoding(const archive::ArchiveSet& archives, const MountContext& context,
                                                    const platform::text::EncodingDetector& detector);

// "cp932", "gbk", "cp949", "cp1251" or "utf8": the name the mount record and the host documents use.
[[nodiscard]] std::string_view mount_encoding_name(platform::text::Charset encoding);
// "Shift_JIS", "GBK", "EUC-KR", "windows-1251" or "UTF-8".
[[nodiscard]] std::string_view standard_encoding_name(platform::text::Charset encoding);

}  // namespace quillmere::app
