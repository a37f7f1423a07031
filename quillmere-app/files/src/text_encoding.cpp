/*
 * Works out a game's text encoding by sampling its scripts and counting characters. Archive
 * entries are filtered and sorted so that replaced ones and likely scenario archives come first;
 * Probe then walks them, reading a replacement where one is usable and the archive entry
 * otherwise, and gathers their strings in one sample. After the walk the sample is judged line by
 * line, and the detector is asked only when valid UTF-8 does not prevail. A failed read costs that
 * script, not the whole run.
 */
#include "quillmere-app/files/src/text_encoding.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/files/src/evb.hpp"
#include "quillmere-app/files/src/game_files.hpp"
#include "quillmere-app/files/src/script_text_sample.hpp"
#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-archive/src/dsc.hpp"

namespace quillmere::app {
namespace {

using platform::text::Charset;
using Bytes = std::vector<std::uint8_t>;

bool is_high(std::uint8_t b) { return b >= 0x80; }

// Counts one line into the totals: its high bytes, and for a UTF-8 line the class of each character.
void count_line(std::string_view line, TextSampleCounts& counts) {
  const auto high = static_cast<std::uint64_t>(
      std::ranges::count_if(line, [](char c) { return is_high(static_cast<std::uint8_t>(c)); }));
  // A line counts as a whole: one invalid byte puts all its high bytes in other_high, and none of
  // its characters are classified.
  if (!platform::text::is_valid_utf8(line)) {
    counts.other_high += high;
    return;
  }
  counts.utf8_high += high;
  for (std::size_t pos = 0; pos < line.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(line, pos);
    pos += c.length;
    const char32_t cp = c.code_point;
    if (cp < 0x80) continue;
    // The first matching class takes the character. One that Shift_JIS can encode and that is not
    // Hangul, Cyrillic or kana, such as a common kanji, is counted in none, since it does not tell
    // Japanese from Chinese text.
    if ((cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0x3130 && cp <= 0x318F)) ++counts.korean;
    else if (cp >= 0x0400 && cp <= 0x04FF) ++counts.cyrillic;
    else if (cp >= 0x3041 && cp <= 0x30FA) ++counts.kana;
    else if (!platform::text::encode_code_point(Charset::ShiftJis, cp) && platform::text::encode_code_point(Charset::Gbk, cp))
      ++counts.gbk_only;
  }
}

// --- choosing the entries ---

struct Candidate {
  bool replaced;  // sorts first: the game sees a replacement, so its text is what the player reads
  bool ranked;    // sorts first: archives that usually hold the scenario
  std::string archive_name;
  std::string entry_name;
  // Index in listing order. It is unique, so it settles ties that the unstable sort would
  // otherwise leave open.
  std::size_t position;
  archive::ResourceEntry entry;

  // The tuple holds references into the candidate and must not outlive it.
  [[nodiscard]] auto key() const { return std::tie(replaced, ranked, archive_name, entry_name, position); }
};

// Asks the same sources in the same order as replacement_bytes, but only whether the name is
// known; the replacement may still prove unreadable later.
bool has_replacement(const MountContext& context, std::string_view name) {
  if (find_patch_folder_file(context, name)) return true;
  if (context.package && find_evb_file(*context.package, name)) return true;
  return context.listing.contains(lower_case_full(name));
}

std::vector<Candidate> sorted_candidates(const archive::ArchiveSet& archives, const MountContext& context) {
  std::vector<Candidate> candidates;
  for (archive::ResourceEntry& entry : archives.list_resource_entries()) {
    if (!is_script_scan_candidate(entry)) continue;
    const std::string archive_name = archive::ascii_lowered(platform::text::utf8_lossy(entry.archive_path.filename().string()));
    const bool ranked = archive_name.starts_with("data01") || archive_name.find("script") != std::string::npos ||
                        archive_name.find("scenario") != std::string::npos;
    // Both flags go in negated, because false sorts before true: a `replaced` of false means that
    // a replacement exists. The initialisers run left to right, so the entry's name is read before
    // the entry is moved from.
    candidates.push_back({!has_replacement(context, entry.entry_name), !ranked, archive_name,
                          archive::ascii_lowered(entry.entry_name), candidates.size(), std::move(entry)});
  }
  std::ranges::sort(candidates, [](const Candidate& a, const Candidate& b) { return a.key() < b.key(); });
  return candidates;
}

// Two paths are the same archive when neither sorts before the other, so equality follows the
// rules of PathOrderLess.
bool same_archive(const std::filesystem::path& a, const std::filesystem::path& b) {
  const archive::PathOrderLess less;
  return !less(a, b) && !less(b, a);
}

// --- reading one entry ---

// The bytes of the first source that knows the name: a patch folder, the package, the loose file. Reads
// stop at 2 MiB: a larger replacement is handed over to the archive entry anyway.
std::optional<Bytes> replacement_bytes(const MountContext& context, std::string_view name) {
  // The first source that knows the name is final: if its read fails, the later sources are not
  // tried and the caller turns to the archive entry.
  if (const std::optional<std::filesystem::path> patched = find_patch_folder_file(context, name))
    return read_inside_folder_capped(context.folder, *patched, kProbeEntryMaxBytes);
  if (context.package)
    if (const std::optional<std::string> key = find_evb_file(*context.package, name)) {
      // The size in the package's file table is checked before reading, so an oversized file is
      // never unpacked here.
      const auto found = context.package->files().find(*key);
      if (found == context.package->files().end() || found->second.unpacked_size > kProbeEntryMaxBytes)
        return std::nullopt;
      FileResult<std::optional<Bytes>> bytes = read_evb_file(*context.package, *key);
      if (!bytes || !*bytes) return std::nullopt;
      return std::move(**bytes);
    }
  if (const auto listed = context.listing.find(lower_case_full(name)); listed != context.listing.end())
    return read_host_file_capped(context.folder / listed->second, kProbeEntryMaxBytes);
  return std::nullopt;
}

// One pass over one archive set: run() fills the sample, then finish() judges it. The set and the
// context are held by reference and must outlive the object.
class Probe {
public:
  Probe(const archive::ArchiveSet& archives, const MountContext& context) : archives_(archives), context_(context) {}

  void run() {
    for (const Candidate& candidate : sorted_candidates(archives_, context_)) {
      // The collector stops at 65,536 bytes, so the second test is met only by a completely full
      // sample; otherwise the walk ends after 64 probes or with the last candidate.
      if (result_.probes >= kMaxProbes || sample_.size() > kProbeSampleFull) break;
      const archive::ResourceEntry& entry = candidate.entry;
      // Only the entry a lookup by its name really returns is what the game reads.
      const std::optional<archive::ResourceEntry> seen = archives_.find_resource_entry(entry.entry_name);
      if (!seen || !same_archive(seen->archive_path, entry.archive_path)) continue;
      // Counted after the lookup test, so a shadowed duplicate costs no probe, while an entry
      // whose read then fails does.
      ++result_.probes;
      if (!probe_replacement(entry.entry_name)) probe_archive_entry(entry);
    }
  }

  [[nodiscard]] TextEncodingProbe finish(const platform::text::EncodingDetector& detector) {
    result_.decision = decide_text_encoding(sample_, detector);
    result_.sample_bytes = sample_.size();
    return result_;
  }

private:
  // True means the replacement was unpacked, even if it added no text, and the archive entry is
  // then left alone. False sends the caller to the archive entry.
  bool probe_replacement(std::string_view name) {
    const std::optional<Bytes> bytes = replacement_bytes(context_, name);
    if (!bytes || bytes->size() > kProbeEntryMaxBytes) return false;
    // The set's per-read limits bound what a small payload may declare.
    archive::ArchiveResult<Bytes> unpacked = archive::unpack_payload_with_limits(name, *bytes, archives_.limits());
    if (!unpacked) return false;
    collect_script_text_sample(*unpacked, sample_);
    // Replacements are not held to the archive budget, but they share its total and so leave less
    // of it for later archive reads.
    result_.byte_total += unpacked->size();
    return true;
  }

  void probe_archive_entry(const archive::ResourceEntry& entry) {
    const archive::ArchiveResult<std::uint64_t> size = archives_.resource_entry_size(entry);
    if (!size || *size > kProbeEntryMaxBytes) return;
    // Reported size and stored size both count: 1 MiB and 0.5 MiB commit 1.5 MiB of the 16 MiB. An
    // entry that would exceed the budget is skipped without being charged, so a smaller one may
    // still fit. The charge comes before the read, so a failed read is paid for too.
    const std::uint64_t total = result_.byte_total + *size + entry.size;
    if (total > kProbeArchiveBudget) return;
    result_.byte_total = total;
    const archive::ArchiveResult<Bytes> bytes = archives_.read_resource(entry);
    if (bytes) collect_script_text_sample(*bytes, sample_);
  }

  const archive::ArchiveSet& archives_;
  const MountContext& context_;
  Bytes sample_;
  TextEncodingProbe result_{};
};

}  // namespace

TextEncodingDecision decide_text_encoding(std::span<const std::uint8_t> sample,
                                          const platform::text::EncodingDetector& detector) {
  TextEncodingDecision decision{Charset::ShiftJis, {}, false};
  TextSampleCounts& counts = decision.counts;
  counts.high = static_cast<std::uint64_t>(std::ranges::count_if(sample, is_high));
  // Too little evidence: only `high` is filled in, and the default of Shift_JIS stands.
  if (counts.high < kMinHighBytes) return decision;

  const std::string_view text(reinterpret_cast<const char*>(sample.data()), sample.size());
  // Splitting on the raw byte cuts no character, as 0x0A is not a trail byte in any of the
  // encodings considered. The empty piece after the final line feed adds nothing.
  for (std::size_t start = 0;;) {
    const std::size_t end = text.find('\n', start);
    count_line(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start), counts);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }

  if (counts.utf8_high >= kMinHighBytes && counts.utf8_high > counts.other_high) {
    const Charset base = counts.gbk_only > counts.kana ? Charset::Gbk : Charset::ShiftJis;
    const std::uint64_t other_scripts = counts.korean + counts.cyrillic;
    // Valid UTF-8 does not by itself give Utf8. With 300 kana and 10 Hangul the answer is
    // Shift_JIS, with 40 gbk_only and 5 kana it is GBK, and with 200 Cyrillic and 20 kana it is
    // UTF-8. The test against zero keeps text with no counted characters on Shift_JIS, since 0 >=
    // 0 would otherwise choose UTF-8.
    decision.encoding = other_scripts != 0 && other_scripts >= counts.gbk_only + counts.kana ? Charset::Utf8 : base;
    return decision;
  }
  decision.asked_detector = true;
  // A guess outside these four becomes Shift_JIS, so callers see no charset beyond the five the
  // decision allows.
  switch (const Charset guess = detector.guess(sample)) {
    case Charset::Gbk:
    case Charset::EucKr:
    case Charset::Windows1251:
    case Charset::Utf8: decision.encoding = guess; break;
    default: decision.encoding = Charset::ShiftJis; break;
  }
  return decision;
}

bool is_script_scan_candidate(const archive::ResourceEntry& entry) {
  if (archive::ascii_lowered(entry.entry_name).ends_with("._tp")) return false;
  for (const std::string_view system : {"sysgrp.arc", "sysprg.arc", "system.arc"})
    if (archive::archive_name_matches_base(entry.archive_path, system)) return false;
  // This is the stored size; the size reported by the archive set is checked in
  // probe_archive_entry.
  return entry.size <= kProbeEntryMaxBytes;
}

TextEncodingProbe probe_text_encoding(const archive::ArchiveSet& archives, const MountContext& context,
                                      const platform::text::EncodingDetector& detector) {
  Probe probe(archives, context);
  probe.run();
  TextEncodingProbe result = probe.finish(detector);
  QM_LOG_FIELDS(platform::log::Level::Info, kTextEncodingLogTarget,
                ({"encoding", std::string(standard_encoding_name(result.decision.encoding))},
                 {"source", "auto"},
                 {"sample_bytes", std::to_string(result.sample_bytes)},
                 {"probes", std::to_string(result.probes)}),
                "{}", kTextEncodingConfigured);
  return result;
}

// An unlisted charset is named as Shift_JIS here and in standard_encoding_name, so a new outcome
// of the decision needs a case in both.
std::string_view mount_encoding_name(Charset encoding) {
  switch (encoding) {
    case Charset::Gbk: return "gbk";
    case Charset::EucKr: return "cp949";
    case Charset::Windows1251: return "cp1251";
    case Charset::Utf8: return "utf8";
    default: return "cp932";
  }
}

std::string_view standard_encoding_name(Charset encoding) {
  switch (encoding) {
    case Charset::Gbk: return "GBK";
    case Charset::EucKr: return "EUC-KR";
    case Charset::Windows1251: return "windows-1251";
    case Charset::Utf8: return "UTF-8";
    default: return "Shift_JIS";
  }
}

}  // namespace quillmere::app
