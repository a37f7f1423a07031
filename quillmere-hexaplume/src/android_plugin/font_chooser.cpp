/*
 * Turns a language tag into a font file path and a face index. The tag selects a script row; its
 * preferred names are tried across the folders, then its keywords are matched against directory
 * listings, then its fallback names are tried, and the first hit ends the search. The two searches
 * rank differently: by exact name, an earlier name beats an earlier folder, while by keyword an
 * earlier folder beats a better name. The device folder list is process-wide state behind a mutex
 * and is copied out before the disk is read.
 */
#include "quillmere-hexaplume/src/android_plugin/font_chooser.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/host/src/translation.hpp"

namespace quillmere::hexaplume::plugin {
namespace {

using Candidates = std::span<const FontCandidate>;
using Keywords = std::span<const std::string_view>;

// One script's search data. The spans own nothing, so they must point at arrays with static
// storage, as the constants below do. The order of preferred and fallback names is their rank; the
// order of keywords carries no weight.
struct ScriptFontRow {
  std::span<const std::string_view> subtags;
  Candidates preferred;
  Candidates fallback;
  // Must be lower case: they are looked for inside the lower-cased file name, so a capital letter
  // would never match.
  Keywords keywords;
};

// ---- The script rows. ----

constexpr std::array<std::string_view, 0> kNoSubtags = {};

// The number picks a face inside a collection file; names without one use face 0. The collection
// is named here with face 3, ahead of the keyword search, which would return it with face 0.
constexpr FontCandidate kTraditionalPreferred[] = {
    {"NotoSansCJKtc-Regular.otf"}, {"NotoSansTC-Regular.ttf"}, {"NotoSansCJK-Regular.ttc", 3},
    {"NotoSansCJKsc-Regular.otf"}, {"Roboto-VF.ttf"},          {"RobotoStatic-Regular.ttf"}};
constexpr FontCandidate kTraditionalFallback[] = {{"Roboto-Regular.ttf"}, {"RobotoFlex-Regular.ttf"}};
constexpr std::string_view kTraditionalKeywords[] = {"cjk", "notosanstc"};

// The row also serves languages written in Cyrillic and Greek, such as ru, uk and el. A code
// belongs in one row: the first row of kSubtagRows that lists it wins.
constexpr std::string_view kLatinSubtags[] = {"ru", "uk", "bg", "sr", "be", "mk", "el", "vi", "pl", "cs", "sk", "ro",
                                              "hu", "tr", "lt", "lv", "et", "sl", "hr", "de", "fr", "es", "pt", "it",
                                              "nl", "sv", "da", "fi", "no", "nb", "nn", "ca", "en", "id", "ms", "tl"};
constexpr FontCandidate kLatinPreferred[] = {{"Roboto-VF.ttf"},          {"RobotoStatic-Regular.ttf"},
                                             {"Roboto-Regular.ttf"},     {"RobotoFlex-Regular.ttf"},
                                             {"NotoSans-VF.ttf"},        {"NotoSans-Regular.ttf"},
                                             {"NotoSansCJKsc-Regular.otf"}};
constexpr FontCandidate kLatinFallback[] = {{"NotoSansCJK-Regular.ttc"}, {"DroidSansFallback.ttf"}};
// The hyphen keeps the plain family apart from its script siblings: notosans-regular.ttf matches,
// notosansthai-regular.ttf does not.
constexpr std::string_view kLatinKeywords[] = {"roboto", "notosans-"};

constexpr std::string_view kArabicSubtags[] = {"ar", "fa", "ur"};
constexpr FontCandidate kArabicPreferred[] = {
    {"NotoNaskhArabic-VF.ttf"}, {"NotoNaskhArabicUI-VF.ttf"}, {"NotoNaskhArabic-Regular.ttf"},
    {"NotoSansArabic-VF.ttf"},  {"NotoSansArabicUI-VF.ttf"},  {"NotoSansArabic-Regular.ttf"},
    {"NotoSansArabicUI-Regular.ttf"}};
constexpr std::string_view kArabicKeywords[] = {"arabic"};

// Hebrew's fallbacks serve the Indic and South-East Asian rows as well.
constexpr FontCandidate kCommonFallback[] = {{"NotoSansCJKsc-Regular.otf"}, {"Roboto-Regular.ttf"}};

constexpr std::string_view kHebrewSubtags[] = {"he", "iw"};
constexpr FontCandidate kHebrewPreferred[] = {{"NotoSansHebrew-VF.ttf"}, {"NotoSansHebrew-Regular.ttf"}};
constexpr std::string_view kHebrewKeywords[] = {"hebrew"};

// The rows whose four preferred names follow one pattern: "{Family}-VF", "{Family}UI-VF",
// "{Family}-Regular", "{Family}UI-Regular" (Tibetan's differ and are written out).
#define QM_FOUR_FONTS(family)                                                                        \
  {{"NotoSans" family "-VF.ttf"}, {"NotoSans" family "UI-VF.ttf"}, {"NotoSans" family "-Regular.ttf"}, \
   {"NotoSans" family "UI-Regular.ttf"}}

constexpr std::string_view kThaiSubtags[] = {"th"};
// Expands to NotoSansThai-VF.ttf, NotoSansThaiUI-VF.ttf, NotoSansThai-Regular.ttf and
// NotoSansThaiUI-Regular.ttf, the order font_file_less gives them too. The argument must be a
// string literal, because the pieces are joined by literal concatenation.
constexpr FontCandidate kThaiPreferred[] = QM_FOUR_FONTS("Thai");
constexpr std::string_view kThaiKeywords[] = {"thai"};
constexpr std::string_view kLaoSubtags[] = {"lo"};
constexpr FontCandidate kLaoPreferred[] = QM_FOUR_FONTS("Lao");
constexpr std::string_view kLaoKeywords[] = {"lao"};
constexpr std::string_view kKhmerSubtags[] = {"km"};
constexpr FontCandidate kKhmerPreferred[] = QM_FOUR_FONTS("Khmer");
constexpr std::string_view kKhmerKeywords[] = {"khmer"};
constexpr std::string_view kMyanmarSubtags[] = {"my"};
constexpr FontCandidate kMyanmarPreferred[] = QM_FOUR_FONTS("Myanmar");
constexpr std::string_view kMyanmarKeywords[] = {"myanmar"};
constexpr std::string_view kDevanagariSubtags[] = {"hi", "mr", "ne", "sa"};
constexpr FontCandidate kDevanagariPreferred[] = QM_FOUR_FONTS("Devanagari");
constexpr std::string_view kDevanagariKeywords[] = {"devanagari"};
constexpr std::string_view kBengaliSubtags[] = {"bn", "as"};
constexpr FontCandidate kBengaliPreferred[] = QM_FOUR_FONTS("Bengali");
constexpr std::string_view kBengaliKeywords[] = {"bengali"};
constexpr std::string_view kOriyaSubtags[] = {"or"};
constexpr FontCandidate kOriyaPreferred[] = QM_FOUR_FONTS("Oriya");
constexpr std::string_view kOriyaKeywords[] = {"oriya"};
constexpr std::string_view kGurmukhiSubtags[] = {"pa"};
constexpr FontCandidate kGurmukhiPreferred[] = QM_FOUR_FONTS("Gurmukhi");
constexpr std::string_view kGurmukhiKeywords[] = {"gurmukhi"};
constexpr std::string_view kGujaratiSubtags[] = {"gu"};
constexpr FontCandidate kGujaratiPreferred[] = QM_FOUR_FONTS("Gujarati");
constexpr std::string_view kGujaratiKeywords[] = {"gujarati"};
constexpr std::string_view kTamilSubtags[] = {"ta"};
constexpr FontCandidate kTamilPreferred[] = QM_FOUR_FONTS("Tamil");
constexpr std::string_view kTamilKeywords[] = {"tamil"};
constexpr std::string_view kTeluguSubtags[] = {"te"};
constexpr FontCandidate kTeluguPreferred[] = QM_FOUR_FONTS("Telugu");
constexpr std::string_view kTeluguKeywords[] = {"telugu"};
constexpr std::string_view kKannadaSubtags[] = {"kn"};
constexpr FontCandidate kKannadaPreferred[] = QM_FOUR_FONTS("Kannada");
constexpr std::string_view kKannadaKeywords[] = {"kannada"};
constexpr std::string_view kMalayalamSubtags[] = {"ml"};
constexpr FontCandidate kMalayalamPreferred[] = QM_FOUR_FONTS("Malayalam");
constexpr std::string_view kMalayalamKeywords[] = {"malayalam"};
constexpr std::string_view kSinhalaSubtags[] = {"si"};
constexpr FontCandidate kSinhalaPreferred[] = QM_FOUR_FONTS("Sinhala");
constexpr std::string_view kSinhalaKeywords[] = {"sinhala"};
#undef QM_FOUR_FONTS

constexpr std::string_view kTibetanSubtags[] = {"bo"};
constexpr FontCandidate kTibetanPreferred[] = {{"NotoSerifTibetan-VF.ttf"}, {"NotoSansTibetan-VF.ttf"},
                                               {"NotoSerifTibetan-Regular.ttf"}, {"NotoSansTibetan-Regular.ttf"}};
constexpr std::string_view kTibetanKeywords[] = {"tibetan"};

constexpr std::string_view kKoreanSubtags[] = {"ko"};
constexpr FontCandidate kKoreanPreferred[] = {
    {"NotoSansCJKkr-Regular.otf"}, {"NotoSansKR-Regular.otf"}, {"NotoSansCJK-Regular.ttc", 1}};
constexpr std::string_view kKoreanKeywords[] = {"cjk", "notosanskr"};

// Takes the zh tags that the traditional test in row_for_language lets through, such as zh-CN.
constexpr std::string_view kSimplifiedSubtags[] = {"zh"};
constexpr FontCandidate kSimplifiedPreferred[] = {{"NotoSansCJKsc-Regular.otf"}};
constexpr FontCandidate kSimplifiedFallback[] = {{"NotoSansCJK-Regular.ttc", 2}, {"Roboto-Regular.ttf"}};
constexpr std::string_view kSimplifiedKeywords[] = {"cjk", "notosanssc"};

constexpr std::string_view kJapaneseSubtags[] = {"ja"};
constexpr FontCandidate kJapanesePreferred[] = {{"Konatu.ttf"}};
constexpr FontCandidate kJapaneseFallback[] = {{"NotoSansCJK-Regular.ttc"}, {"NotoSansCJKsc-Regular.otf"}};
constexpr std::string_view kJapaneseKeywords[] = {"konatu", "cjk"};

constexpr FontCandidate kDefaultPreferred[] = {{"NotoSansCJKsc-Regular.otf"}, {"NotoSansCJK-Regular.ttc"},
                                               {"Roboto-Regular.ttf"},        {"RobotoFlex-Regular.ttf"},
                                               {"NotoSans-VF.ttf"}};
constexpr FontCandidate kDefaultFallback[] = {{"NotoSans-Regular.ttf"}, {"DroidSansFallback.ttf"}};
constexpr std::string_view kDefaultKeywords[] = {"cjk", "roboto"};

constexpr ScriptFontRow kTraditionalRow{kNoSubtags, kTraditionalPreferred, kTraditionalFallback, kTraditionalKeywords};
// Named apart from the table because the three-letter code fil returns it directly; the table
// holds a copy with the same spans.
constexpr ScriptFontRow kLatinRow{kLatinSubtags, kLatinPreferred, kLatinFallback, kLatinKeywords};
constexpr ScriptFontRow kDefaultRow{kNoSubtags, kDefaultPreferred, kDefaultFallback, kDefaultKeywords};

// The rows chosen by a two-letter primary subtag.
constexpr ScriptFontRow kSubtagRows[] = {
    kLatinRow,
    {kArabicSubtags, kArabicPreferred, kCommonFallback, kArabicKeywords},
    {kHebrewSubtags, kHebrewPreferred, kCommonFallback, kHebrewKeywords},
    {kThaiSubtags, kThaiPreferred, kCommonFallback, kThaiKeywords},
    {kLaoSubtags, kLaoPreferred, kCommonFallback, kLaoKeywords},
    {kKhmerSubtags, kKhmerPreferred, kCommonFallback, kKhmerKeywords},
    {kMyanmarSubtags, kMyanmarPreferred, kCommonFallback, kMyanmarKeywords},
    {kDevanagariSubtags, kDevanagariPreferred, kCommonFallback, kDevanagariKeywords},
    {kBengaliSubtags, kBengaliPreferred, kCommonFallback, kBengaliKeywords},
    {kOriyaSubtags, kOriyaPreferred, kCommonFallback, kOriyaKeywords},
    {kGurmukhiSubtags, kGurmukhiPreferred, kCommonFallback, kGurmukhiKeywords},
    {kGujaratiSubtags, kGujaratiPreferred, kCommonFallback, kGujaratiKeywords},
    {kTamilSubtags, kTamilPreferred, kCommonFallback, kTamilKeywords},
    {kTeluguSubtags, kTeluguPreferred, kCommonFallback, kTeluguKeywords},
    {kKannadaSubtags, kKannadaPreferred, kCommonFallback, kKannadaKeywords},
    {kMalayalamSubtags, kMalayalamPreferred, kCommonFallback, kMalayalamKeywords},
    {kSinhalaSubtags, kSinhalaPreferred, kCommonFallback, kSinhalaKeywords},
    {kTibetanSubtags, kTibetanPreferred, kCommonFallback, kTibetanKeywords},
    {kKoreanSubtags, kKoreanPreferred, kCommonFallback, kKoreanKeywords},
    {kSimplifiedSubtags, kSimplifiedPreferred, kSimplifiedFallback, kSimplifiedKeywords},
    {kJapaneseSubtags, kJapanesePreferred, kJapaneseFallback, kJapaneseKeywords},
};

// The result refers to constant data and stays valid. An absent language becomes an empty tag,
// whose empty primary subtag leads to the default row. Example: zh_TW is lowered and rewritten to
// zh-tw and gets the traditional row; pt-BR has the primary subtag pt and gets the Latin row.
const ScriptFontRow& row_for_language(const std::optional<std::string>& language) {
  std::string tag = platform::text::ascii_lower(app::trim_white_space(language.value_or(std::string())));
  std::replace(tag.begin(), tag.end(), '_', '-');
  const std::string_view t = tag;
  const std::string_view first_five = t.substr(0, 5);
  // Tested before the primary subtag is cut off, because zh alone leads to the simplified row.
  // zh-Hant-HK passes by its script and zh-HK by its region, while zh-Hans-HK passes neither test
  // and goes on.
  if (t.starts_with("zh-hant") || first_five == "zh-tw" || first_five == "zh-hk" || first_five == "zh-mo")
    return kTraditionalRow;
  const std::string_view primary = t.substr(0, t.find('-'));
  // The table lists two-letter codes alone, so three-letter ones are settled here: fil joins tl in
  // the Latin row, and others, such as jpn, take the default row.
  if (primary.size() == 3) return primary == "fil" ? kLatinRow : kDefaultRow;
  if (primary.size() == 2)
    for (const ScriptFontRow& row : kSubtagRows)
      if (std::find(row.subtags.begin(), row.subtags.end(), primary) != row.subtags.end()) return row;
  return kDefaultRow;
}

// ---- The file system. ----

bool is_regular_file(const std::string& path) {
  // stat follows links, so a link to a font counts as a file, and a failed stat counts as no file.
  // c_str() ends at the first NUL, which is why the name searches check usable_path first.
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool is_directory(const std::string& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// Upholds the promise of FontChoice::path. NUL needs its own test because it is valid UTF-8, yet
// would cut the path short in C calls.
bool usable_path(std::string_view path) {
  return path.find('\0') == std::string_view::npos && platform::text::is_valid_utf8(path);
}

// Adds a slash only where one is missing. An empty folder gives the bare name, which is relative
// to the working directory.
std::string join(std::string_view folder, std::string_view name) {
  std::string path(folder);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(name);
  return path;
}

// The components that decide whether two folder paths are the same.
std::vector<std::string_view> folder_components(std::string_view path) {
  // The views point into path, so the result must not outlive its characters. Example: /a//b/./
  // gives /, a and b, the same as /a/b. A leading dot stays, so ./a and a differ; two dots are not
  // resolved, so /a/../b and /b differ.
  std::vector<std::string_view> parts;
  if (path.starts_with('/')) parts.emplace_back("/");
  std::size_t pos = 0;
  // The bound is inclusive and end is capped at the size, so the last component is taken too and
  // pos then passes the size.
  while (pos <= path.size()) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view part = path.substr(pos, end - pos);
    if (!part.empty() && (part != "." || parts.empty())) parts.push_back(part);
    pos = end + 1;
  }
  return parts;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

struct SystemFolders {
  std::mutex lock;
  std::vector<std::string> folders{"/system/fonts", "/product/fonts", "/system_ext/fonts"};  // guarded by lock
};

SystemFolders& system_folders() {
  static SystemFolders folders;
  return folders;
}

}  // namespace

std::vector<std::string> system_font_folders() {
  // The vector is copied while the lock is held, so callers can walk the disk without the lock and
  // a later replacement does not disturb them.
  SystemFolders& s = system_folders();
  std::lock_guard lock(s.lock);
  return s.folders;
}

// Swaps the process-wide list, so other threads see the replacement too. Each object puts back
// what it found, so nested ones must be destroyed in reverse order.
ScopedSystemFontFolders::ScopedSystemFontFolders(std::vector<std::string> folders) {
  SystemFolders& s = system_folders();
  std::lock_guard lock(s.lock);
  previous_ = std::exchange(s.folders, std::move(folders));
}

ScopedSystemFontFolders::~ScopedSystemFontFolders() {
  SystemFolders& s = system_folders();
  std::lock_guard lock(s.lock);
  s.folders = std::move(previous_);
}

// Components are compared, not text, so /system/fonts/ is not added after /system/fonts, and the
// first spelling is the one kept. Links are not resolved for this comparison: a directory and a
// link to it are both kept.
void push_font_dir(std::vector<std::string>& folders, std::string_view path) {
  const std::string candidate(path);
  if (candidate.find('\0') != std::string::npos || !is_directory(candidate)) return;
  const std::vector<std::string_view> key = folder_components(candidate);
  for (const std::string& folder : folders)
    if (folder_components(folder) == key) return;
  folders.push_back(candidate);
}

// Works on text alone; push_font_dir later drops the result if no such folder exists. Example:
// /data/fonts/ is trimmed to /data/fonts, cut to /data and becomes /data/translation. For /fonts
// the parent is empty and is replaced by /, giving /translation.
std::optional<std::string> translation_sibling(std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || folder == "/") return std::nullopt;
  const std::size_t slash = folder.rfind('/');
  // A bare name such as fonts has the working directory as its parent, so the sibling is relative
  // too.
  if (slash == std::string_view::npos) return std::string("translation");
  std::string_view parent = folder.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return join(parent.empty() ? "/" : parent, "translation");
}

std::optional<std::string> find_font_file(std::span<const std::string> folders, std::span<const std::string_view> names,
                                          const std::string* excluded) {
  // Names outside, folders inside: the first name in the last folder beats the second name in the
  // first folder.
  for (const std::string_view name : names)
    for (const std::string& folder : folders) {
      std::string path = join(folder, name);
      if (usable_path(path) && is_regular_file(path) && (!excluded || path != *excluded)) return path;
    }
  return std::nullopt;
}

std::optional<FontChoice> find_font_by_names(std::span<const std::string> folders, Candidates candidates) {
  for (const FontCandidate& candidate : candidates)
    for (const std::string& folder : folders) {
      std::string path = join(folder, candidate.file_name);
      if (usable_path(path) && is_regular_file(path)) return FontChoice{std::move(path), candidate.face_index};
    }
  return std::nullopt;
}

// Must stay a strict weak ordering, as stable_sort relies on it: each test decides only when the
// names differ in it. Example: NotoSansThaiUI-VF.ttf comes before NotoSansThai-Regular.ttf,
// because -VF is tested before UI.
bool font_file_less(std::string_view a, std::string_view b) {
  if (!platform::text::is_valid_utf8(a)) a = {};
  if (!platform::text::is_valid_utf8(b)) b = {};
  if (contains(a, "-VF") != contains(b, "-VF")) return contains(a, "-VF");
  if (contains(a, "Regular") != contains(b, "Regular")) return contains(a, "Regular");
  if (contains(a, "UI") != contains(b, "UI")) return !contains(a, "UI");
  return a < b;
}

std::optional<FontChoice> find_font_by_keywords(std::span<const std::string> folders, Keywords keywords) {
  constexpr std::string_view kExtensions[] = {".ttf", ".otf", ".ttc"};
  // The first folder with a usable match ends the search, even if a later folder holds a name that
  // sorts better.
  for (const std::string& folder : folders) {
    std::vector<std::pair<std::string, std::string>> found;  // file name, path
    std::error_code error;
    // A missing folder sets the error code and skips the loop. An error midway ends the listing,
    // and the names gathered until then are still ranked.
    std::filesystem::directory_iterator it(folder, error);
    for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
      std::string name = it->path().filename().string();
      if (!platform::text::is_valid_utf8(name)) continue;
      const std::string lowered = platform::text::ascii_lower(name);
      const bool font_file = std::any_of(std::begin(kExtensions), std::end(kExtensions),
                                         [&](std::string_view ext) { return lowered.ends_with(ext); });
      if (!font_file || contains(lowered, "bold") || contains(lowered, "italic")) continue;
      if (std::none_of(keywords.begin(), keywords.end(), [&](std::string_view k) { return contains(lowered, k); }))
        continue;
      std::string path = it->path().string();
      if (!is_regular_file(path)) continue;
      found.emplace_back(std::move(name), std::move(path));
    }
    // Directory order is unspecified; sorting makes the choice repeatable.
    std::stable_sort(found.begin(), found.end(),
                     [](const auto& a, const auto& b) { return font_file_less(a.first, b.first); });
    // The name was checked above, but the folder part may still be invalid UTF-8. Face 0 is used
    // because keywords carry no face index.
    for (auto& [name, path] : found)
      if (usable_path(path)) return FontChoice{std::move(path), 0};
  }
  return std::nullopt;
}

std::vector<std::string> translation_font_folders(const std::optional<std::string>& translation_fonts_dir,
                                                  const std::optional<std::string>& host_font_dir) {
  // Push order is search rank. A folder given twice keeps its earliest place, as when the host
  // folder is itself named translation and equals its own sibling.
  std::vector<std::string> folders;
  if (translation_fonts_dir) push_font_dir(folders, *translation_fonts_dir);
  if (host_font_dir) {
    if (std::optional<std::string> sibling = translation_sibling(*host_font_dir)) push_font_dir(folders, *sibling);
    push_font_dir(folders, *host_font_dir);
  }
  for (const std::string& folder : system_font_folders()) push_font_dir(folders, folder);
  return folders;
}

std::optional<FontChoice> choose_translation_font(const std::optional<std::string>& language,
                                                  std::span<const std::string> folders) {
  const ScriptFontRow& row = row_for_language(language);
  if (auto choice = find_font_by_names(folders, row.preferred)) return choice;
  // Keywords come before the fallbacks, so a script's own font under an unlisted name wins: for
  // th, NotoSansThaiLooped-Regular.ttf is taken ahead of the fallback NotoSansCJKsc-Regular.otf.
  if (auto choice = find_font_by_keywords(folders, row.keywords)) return choice;
  std::vector<FontCandidate> all(row.preferred.begin(), row.preferred.end());
  all.insert(all.end(), row.fallback.begin(), row.fallback.end());
  return find_font_by_names(folders, all);
}

std::optional<FontChoice> translation_font_for_script(const std::optional<std::string>& language,
                                                      const std::optional<std::string>& translation_fonts_dir,
                                                      const std::optional<std::string>& host_font_dir) {
  // The list is rebuilt on each call, so folders created or removed in between are noticed.
  const std::vector<std::string> folders = translation_font_folders(translation_fonts_dir, host_font_dir);
  return choose_translation_font(language, folders);
}

}  // namespace quillmere::hexaplume::plugin
