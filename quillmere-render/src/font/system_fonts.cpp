/*
 * Picks fonts for text that the primary face cannot draw. font_script_class turns a character into
 * a class, and load_fallback_face searches that class's names, paths, keyword and the host's
 * folders until a file has a glyph for the character. The result, a failure included, goes into
 * the FontStore, which carries the loaded faces, the known-bad files and the per-class cache from
 * one search to the next; nothing here locks the store, so its caller must have it to itself.
 * load_system_cjk_font stands apart from the store: it walks its own path list for one face that
 * covers a whole required text.
 */
#include "quillmere-render/src/font/system_fonts.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/fs/file_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-render/src/font/font_store.hpp"

namespace quillmere::render {
namespace {

namespace fs = std::filesystem;
using std::string_view_literals::operator""sv;

constexpr std::string_view kNoSystemFont = "no usable system font with required glyph coverage";
// Both face limits are upper bounds: the loops over a file's faces also stop at the first index
// that fails to load, so a smaller collection never reaches them.
constexpr std::uint32_t kMaxCjkFaces = 32;
constexpr std::uint32_t kMaxCollectionFaces = 8;

// Both ends belong to a range, which is why a single character in kIgnorable is written with equal
// ends.
constexpr CodepointRange kArabic[] = {{0x0600, 0x06FF}, {0x0750, 0x077F}, {0x08A0, 0x08FF}, {0xFB50, 0xFDFF}, {0xFE70, 0xFEFF}};
constexpr CodepointRange kHebrew[] = {{0x0590, 0x05FF}, {0xFB1D, 0xFB4F}};
constexpr CodepointRange kKhmer[] = {{0x1780, 0x17FF}, {0x19E0, 0x19FF}};
constexpr CodepointRange kMyanmar[] = {{0x1000, 0x109F}, {0xA9E0, 0xA9FF}, {0xAA60, 0xAA7F}};
constexpr CodepointRange kDevanagari[] = {{0x0900, 0x097F}, {0xA8E0, 0xA8FF}};
constexpr CodepointRange kHangul[] = {{0x1100, 0x11FF}, {0x3130, 0x318F}, {0xAC00, 0xD7AF}, {0xD7B0, 0xD7FF}};
constexpr CodepointRange kHan[] = {{0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xF900, 0xFAFF}, {0x20000, 0x2A6DF}};
// Latin and Greek blocks that lie above U+0590. Everything below U+0590 counts as Basic without
// being listed, so a new Latin block higher up has to be added here or it falls to Other.
constexpr CodepointRange kBasicAbove[] = {{0x1E00, 0x1FFF}, {0x2C60, 0x2C7F}, {0xA720, 0xA7FF}};
// Controls, the soft hyphen, zero-width and direction marks and the byte order mark: a face
// without glyphs for them is not lacking anything. Some also sit in a script range (U+061C and
// U+FEFF are inside kArabic), so ask is_ignorable_char before choosing a class if they must not
// count as Arabic.
constexpr CodepointRange kIgnorable[] = {{0x0000, 0x001F}, {0x007F, 0x009F}, {0x00AD, 0x00AD}, {0x061C, 0x061C},
                                {0x200B, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x2069},
                                {0xFEFF, 0xFEFF}};
// Wider than kHan and kHangul together: U+2E80..U+33FF brings in kana and CJK punctuation, and
// U+FF00..U+FFEF the full-width forms, so they share shaping class 17 with Han and Hangul.
constexpr CodepointRange kShapingCjk[] = {{0x1100, 0x11FF}, {0x2E80, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
                                 {0xAC00, 0xD7FF}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFFEF},
                                 {0x20000, 0x2A6DF}};

// The Indic blocks from U+0980, 128 characters each, in block order.
constexpr FontScriptClass kIndicBlocks[] = {FontScriptClass::Bengali,   FontScriptClass::Gurmukhi,
                                            FontScriptClass::Gujarati,  FontScriptClass::Oriya,
                                            FontScriptClass::Tamil,     FontScriptClass::Telugu,
                                            FontScriptClass::Kannada,   FontScriptClass::Malayalam,
                                            FontScriptClass::Sinhala};

// Chooses whose regional shapes Han characters get. The prefixes are lower case and compared byte
// by byte, so the tag must arrive lower-cased. "zh-hant-hk" gives TraditionalChinese and "ko-kr"
// Korean, while "ja", "zh-hans" and a missing language give Cjk.
FontScriptClass han_class(const std::optional<std::string>& language) {
  if (!language) return FontScriptClass::Cjk;
  const std::string_view tag = *language;
  if (tag.starts_with("zh-hant")) return FontScriptClass::TraditionalChinese;
  if (tag.starts_with("zh-tw") || tag.starts_with("zh-hk") || tag.starts_with("zh-mo"))
    return FontScriptClass::TraditionalChinese;
  if (tag.starts_with("ko")) return FontScriptClass::Korean;
  return FontScriptClass::Cjk;
}

// --- the candidate tables ---

constexpr std::string_view kBasicNames[] = {"NotoSans-Regular.ttf", "NotoSans-VF.ttf", "NotoSansCJKsc-Regular.otf",
                                            "NotoSansCJK-Regular.ttc"};
// The order within a name table is the order of preference: load_fallback_face takes the first
// file that has the wanted glyph. A name that the host's folders do not hold costs one file check
// per folder.
constexpr std::string_view kArabicNames[] = {"NotoNaskhArabic-VF.ttf", "NotoSansArabic-VF.ttf",
                                             "NotoSansArabic-Regular.ttf", "NotoNaskhArabic-Regular.ttf",
                                             "NotoSansArabic-VariableFont_wdth,wght.ttf"};
constexpr std::string_view kHebrewNames[] = {"NotoSansHebrew-VF.ttf", "NotoSansHebrew-Regular.ttf",
                                             "NotoSansHebrew-VariableFont_wdth,wght.ttf"};
constexpr std::string_view kThaiNames[] = {"NotoSansThai-VF.ttf", "NotoSansThai-Regular.ttf",
                                           "NotoSansThai-VariableFont_wdth,wght.ttf"};
constexpr std::string_view kLaoNames[] = {"NotoSansLao-VF.ttf", "NotoSansLao-Regular.ttf"};
constexpr std::string_view kKhmerNames[] = {"NotoSansKhmer-VF.ttf", "NotoSansKhmer-Regular.ttf"};
constexpr std::string_view kMyanmarNames[] = {"NotoSansMyanmar-VF.ttf", "NotoSansMyanmar-Regular.ttf"};
constexpr std::string_view kDevanagariNames[] = {"NotoSansDevanagari-VF.ttf", "NotoSansDevanagari-Regular.ttf"};
constexpr std::string_view kBengaliNames[] = {"NotoSansBengali-VF.ttf", "NotoSansBengali-Regular.ttf"};
constexpr std::string_view kOriyaNames[] = {"NotoSansOriya-VF.ttf", "NotoSansOriya-Regular.ttf"};
constexpr std::string_view kTamilNames[] = {"NotoSansTamil-VF.ttf", "NotoSansTamil-Regular.ttf"};
constexpr std::string_view kTeluguNames[] = {"NotoSansTelugu-VF.ttf", "NotoSansTelugu-Regular.ttf"};
constexpr std::string_view kKannadaNames[] = {"NotoSansKannada-VF.ttf", "NotoSansKannada-Regular.ttf"};
constexpr std::string_view kMalayalamNames[] = {"NotoSansMalayalam-VF.ttf", "NotoSansMalayalam-Regular.ttf"};
constexpr std::string_view kGujaratiNames[] = {"NotoSansGujarati-VF.ttf", "NotoSansGujarati-Regular.ttf"};
constexpr std::string_view kGurmukhiNames[] = {"NotoSansGurmukhi-VF.ttf", "NotoSansGurmukhi-Regular.ttf"};
constexpr std::string_view kSinhalaNames[] = {"NotoSansSinhala-VF.ttf", "NotoSansSinhala-Regular.ttf"};
constexpr std::string_view kTibetanNames[] = {"NotoSerifTibetan-VF.ttf", "NotoSerifTibetan-Regular.ttf",
                                              "NotoSansTibetan-VF.ttf", "NotoSansTibetan-Regular.ttf"};
// A bare name carries no face index and is opened at face 0, so the files made for one language
// stand before the collection that several languages share.
constexpr std::string_view kKoreanNames[] = {"NotoSansCJKkr-Regular.otf", "NotoSansKR-Regular.ttf",
                                             "NotoSansCJK-Regular.ttc"};
constexpr std::string_view kTraditionalNames[] = {"NotoSansCJKtc-Regular.otf", "NotoSansTC-Regular.ttf",
                                                  "NotoSansCJK-Regular.ttc"};
constexpr std::string_view kCjkNames[] = {"NotoSansCJKsc-Regular.otf", "NotoSansSC-Regular.ttf",
                                          "NotoSansCJK-Regular.ttc"};
constexpr std::string_view kOtherNames[] = {"NotoSansSymbols2-Regular.ttf", "NotoSansSymbols-Regular.ttf"};

// Paths of several platforms share one list. Those that do not exist on the running system are
// passed over before any read, so what matters is the order among the files of one platform.
constexpr FontPathFace kBasicPaths[] = {
    {"/System/Library/Fonts/HelveticaNeue.ttc"},
    {"/System/Library/Fonts/Supplemental/Arial.ttf"},
    {"/System/Library/Fonts/SFNS.ttf"},
    {"/System/Library/Fonts/Core/HelveticaNeue.ttc"},
    {"/system/fonts/Roboto-VF.ttf"},
    {"/system/fonts/Roboto-Regular.ttf"},
    {"/system/fonts/RobotoStatic-Regular.ttf"},
    {"/system/fonts/RobotoFlex-Regular.ttf"},
    {"/system/fonts/NotoSans-VF.ttf"},
    {"/system/fonts/NotoSans-Regular.ttf"},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSans-Regular.ttf"},
};
// Some files serve several classes; Arial.ttf and DejaVuSans.ttf are also in the Basic and Hebrew
// tables. Once such a file is a fallback face, a search for another class gets that same face and
// slot from FallbackSearch instead of a second copy.
constexpr FontPathFace kArabicPaths[] = {
    {"/System/Library/Fonts/GeezaPro.ttc"},
    {"/System/Library/Fonts/Supplemental/Arial.ttf"},
    {"/System/Library/Fonts/Supplemental/Baghdad.ttc"},
    {"/System/Library/Fonts/Core/GeezaPro.ttc"},
    {"/System/Library/Fonts/CoreAddition/GeezaPro.ttc"},
    {"/system/fonts/NotoNaskhArabic-VF.ttf"},
    {"/system/fonts/NotoNaskhArabicUI-VF.ttf"},
    {"/system/fonts/NotoSansArabic-VF.ttf"},
    {"/system/fonts/NotoNaskhArabic-Regular.ttf"},
    {"/system/fonts/NotoSansArabic-Regular.ttf"},
    {"/system/fonts/NotoSansArabicUI-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansArabic-Regular.ttf"},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
};
constexpr FontPathFace kHebrewPaths[] = {
    {"/System/Library/Fonts/Supplemental/ArialHB.ttc"},
    {"/System/Library/Fonts/Supplemental/Arial.ttf"},
    {"/System/Library/Fonts/Core/ArialHB.ttc"},
    {"/System/Library/Fonts/CoreAddition/ArialHB.ttc"},
    {"/system/fonts/NotoSansHebrew-VF.ttf"},
    {"/system/fonts/NotoSerifHebrew-VF.ttf"},
    {"/system/fonts/NotoSansHebrew-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansHebrew-Regular.ttf"},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
};
constexpr FontPathFace kThaiPaths[] = {
    {"/System/Library/Fonts/Thonburi.ttc"},
    {"/System/Library/Fonts/Supplemental/Ayuthaya.ttf"},
    {"/System/Library/Fonts/Core/Thonburi.ttc"},
    {"/System/Library/Fonts/CoreAddition/Thonburi.ttc"},
    {"/system/fonts/NotoSansThai-VF.ttf"},
    {"/system/fonts/NotoSansThaiUI-VF.ttf"},
    {"/system/fonts/NotoSerifThai-VF.ttf"},
    {"/system/fonts/NotoSansThai-Regular.ttf"},
    {"/system/fonts/NotoSansThaiUI-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansThai-Regular.ttf"},
};
constexpr FontPathFace kLaoPaths[] = {
    {"/System/Library/Fonts/Supplemental/Lao Sangam MN.ttf"},
    {"/System/Library/Fonts/Core/LaoSangamMN.ttf"},
    {"/system/fonts/NotoSansLao-VF.ttf"},
    {"/system/fonts/NotoSansLaoUI-VF.ttf"},
    {"/system/fonts/NotoSerifLao-VF.ttf"},
    {"/system/fonts/NotoSansLao-Regular.ttf"},
    {"/system/fonts/NotoSansLaoUI-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansLao-Regular.ttf"},
};
constexpr FontPathFace kKhmerPaths[] = {
    {"/System/Library/Fonts/Supplemental/Khmer Sangam MN.ttf"},
    {"/System/Library/Fonts/Core/KhmerSangamMN.ttf"},
    {"/system/fonts/NotoSansKhmer-VF.ttf"},
    {"/system/fonts/NotoSansKhmerUI-VF.ttf"},
    {"/system/fonts/NotoSerifKhmer-VF.ttf"},
    {"/system/fonts/NotoSansKhmer-Regular.ttf"},
    {"/system/fonts/NotoSansKhmerUI-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansKhmer-Regular.ttf"},
};
constexpr FontPathFace kMyanmarPaths[] = {
    {"/System/Library/Fonts/Supplemental/Myanmar Sangam MN.ttc"},
    {"/System/Library/Fonts/Core/MyanmarSangamMN.ttc"},
    {"/system/fonts/NotoSansMyanmar-VF.ttf"},
    {"/system/fonts/NotoSansMyanmarUI-VF.ttf"},
    {"/system/fonts/NotoSerifMyanmar-VF.ttf"},
    {"/system/fonts/NotoSansMyanmar-Regular.ttf"},
    {"/system/fonts/NotoSansMyanmarUI-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansMyanmar-Regular.ttf"},
};
constexpr FontPathFace kDevanagariPaths[] = {
    {"/System/Library/Fonts/Kohinoor.ttc"},
    {"/System/Library/Fonts/Supplemental/Devanagari Sangam MN.ttc"},
    {"/System/Library/Fonts/Core/Kohinoor.ttc"},
    {"/system/fonts/NotoSansDevanagari-VF.ttf"},
    {"/system/fonts/NotoSansDevanagariUI-VF.ttf"},
    {"/system/fonts/NotoSerifDevanagari-VF.ttf"},
    {"/system/fonts/NotoSansDevanagari-Regular.ttf"},
    {"/system/fonts/NotoSansDevanagariUI-Regular.ttf"},
    {"/usr/share/fonts/truetype/noto/NotoSansDevanagari-Regular.ttf"},
};
constexpr FontPathFace kBengaliPaths[] = {
    {"/System/Library/Fonts/KohinoorBangla.ttc"},
    {"/System/Library/Fonts/Supplemental/Bangla Sangam MN.ttc"},
    {"/system/fonts/NotoSansBengali-VF.ttf"},
    {"/system/fonts/NotoSansBengaliUI-VF.ttf"},
    {"/system/fonts/NotoSerifBengali-VF.ttf"},
    {"/system/fonts/NotoSansBengali-Regular.ttf"},
    {"/system/fonts/NotoSansBengaliUI-Regular.ttf"},
};
constexpr FontPathFace kOriyaPaths[] = {
    {"/System/Library/Fonts/Supplemental/Oriya Sangam MN.ttc"},
    {"/system/fonts/NotoSansOriya-VF.ttf"},
    {"/system/fonts/NotoSansOriyaUI-VF.ttf"},
    {"/system/fonts/NotoSansOriya-Regular.ttf"},
    {"/system/fonts/NotoSansOriyaUI-Regular.ttf"},
};
constexpr FontPathFace kTamilPaths[] = {
    {"/System/Library/Fonts/Supplemental/Tamil Sangam MN.ttc"},
    {"/system/fonts/NotoSansTamil-VF.ttf"},
    {"/system/fonts/NotoSansTamilUI-VF.ttf"},
    {"/system/fonts/NotoSerifTamil-VF.ttf"},
    {"/system/fonts/NotoSansTamil-Regular.ttf"},
    {"/system/fonts/NotoSansTamilUI-Regular.ttf"},
};
constexpr FontPathFace kTeluguPaths[] = {
    {"/System/Library/Fonts/KohinoorTelugu.ttc"},
    {"/system/fonts/NotoSansTelugu-VF.ttf"},
    {"/system/fonts/NotoSansTeluguUI-VF.ttf"},
    {"/system/fonts/NotoSerifTelugu-VF.ttf"},
    {"/system/fonts/NotoSansTelugu-Regular.ttf"},
    {"/system/fonts/NotoSansTeluguUI-Regular.ttf"},
};
constexpr FontPathFace kKannadaPaths[] = {
    {"/System/Library/Fonts/Supplemental/Kannada Sangam MN.ttc"},
    {"/system/fonts/NotoSansKannada-VF.ttf"},
    {"/system/fonts/NotoSansKannadaUI-VF.ttf"},
    {"/system/fonts/NotoSerifKannada-VF.ttf"},
    {"/system/fonts/NotoSansKannada-Regular.ttf"},
    {"/system/fonts/NotoSansKannadaUI-Regular.ttf"},
};
constexpr FontPathFace kMalayalamPaths[] = {
    {"/System/Library/Fonts/Supplemental/Malayalam Sangam MN.ttc"},
    {"/system/fonts/NotoSansMalayalam-VF.ttf"},
    {"/system/fonts/NotoSansMalayalamUI-VF.ttf"},
    {"/system/fonts/NotoSerifMalayalam-VF.ttf"},
    {"/system/fonts/NotoSansMalayalam-Regular.ttf"},
    {"/system/fonts/NotoSansMalayalamUI-Regular.ttf"},
};
constexpr FontPathFace kGujaratiPaths[] = {
    {"/System/Library/Fonts/KohinoorGujarati.ttc"},
    {"/system/fonts/NotoSansGujarati-VF.ttf"},
    {"/system/fonts/NotoSansGujaratiUI-VF.ttf"},
    {"/system/fonts/NotoSerifGujarati-VF.ttf"},
    {"/system/fonts/NotoSansGujarati-Regular.ttf"},
    {"/system/fonts/NotoSansGujaratiUI-Regular.ttf"},
};
constexpr FontPathFace kGurmukhiPaths[] = {
    {"/System/Library/Fonts/MuktaMahee.ttc"},
    {"/system/fonts/NotoSansGurmukhi-VF.ttf"},
    {"/system/fonts/NotoSansGurmukhiUI-VF.ttf"},
    {"/system/fonts/NotoSerifGurmukhi-VF.ttf"},
    {"/system/fonts/NotoSansGurmukhi-Regular.ttf"},
    {"/system/fonts/NotoSansGurmukhiUI-Regular.ttf"},
};
constexpr FontPathFace kSinhalaPaths[] = {
    {"/System/Library/Fonts/Supplemental/Sinhala Sangam MN.ttc"},
    {"/system/fonts/NotoSansSinhala-VF.ttf"},
    {"/system/fonts/NotoSansSinhalaUI-VF.ttf"},
    {"/system/fonts/NotoSerifSinhala-VF.ttf"},
    {"/system/fonts/NotoSansSinhala-Regular.ttf"},
    {"/system/fonts/NotoSansSinhalaUI-Regular.ttf"},
};
constexpr FontPathFace kTibetanPaths[] = {
    {"/System/Library/Fonts/Supplemental/Kailasa.ttc"},
    {"/system/fonts/NotoSerifTibetan-VF.ttf"},
    {"/system/fonts/NotoSerifTibetan-Regular.ttf"},
    {"/system/fonts/NotoSansTibetan-VF.ttf"},
    {"/system/fonts/NotoSansTibetan-Regular.ttf"},
};
// The number is the face index inside the collection. The Korean, Traditional and Cjk tables ask
// the same NotoSansCJK file for faces 1, 3 and 2. Its faces cover the same characters in different
// regional shapes, so a wrong index would still pass the glyph test and show up only as
// wrong-looking Han.
constexpr FontPathFace kKoreanPaths[] = {
    {"/System/Library/Fonts/AppleSDGothicNeo.ttc"},
    {"/System/Library/Fonts/Core/AppleSDGothicNeo.ttc"},
    {"/system/fonts/NotoSansCJK-Regular.ttc", 1},
    {"/system/fonts/NotoSansCJK-Regular.ttc"},
    {"/product/fonts/NotoSansCJK-Regular.ttc", 1},
    {"/product/fonts/NotoSansCJK-Regular.ttc"},
    {"/system_ext/fonts/NotoSansCJK-Regular.ttc", 1},
    {"/system_ext/fonts/NotoSansCJK-Regular.ttc"},
    {"/system/fonts/NotoSansKR-Regular.otf"},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 1},
};
constexpr FontPathFace kTraditionalPaths[] = {
    {"/System/Library/Fonts/PingFang.ttc", 1},
    {"/System/Library/Fonts/PingFang.ttc"},
    {"/System/Library/Fonts/STHeiti Medium.ttc"},
    {"/system/fonts/NotoSansCJK-Regular.ttc", 3},
    {"/system/fonts/NotoSansCJK-Regular.ttc"},
    {"/product/fonts/NotoSansCJK-Regular.ttc", 3},
    {"/product/fonts/NotoSansCJK-Regular.ttc"},
    {"/system_ext/fonts/NotoSansCJK-Regular.ttc", 3},
    {"/system_ext/fonts/NotoSansCJK-Regular.ttc"},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 3},
};
constexpr FontPathFace kCjkPaths[] = {
    {"/System/Library/Fonts/PingFang.ttc", 2},
    {"/System/Library/Fonts/Hiragino Sans GB.ttc"},
    {"/System/Library/Fonts/STHeiti Medium.ttc"},
    {"/system/fonts/NotoSansCJK-Regular.ttc", 2},
    {"/system/fonts/NotoSansCJK-Regular.ttc"},
    {"/product/fonts/NotoSansCJK-Regular.ttc", 2},
    {"/product/fonts/NotoSansCJK-Regular.ttc"},
    {"/system_ext/fonts/NotoSansCJK-Regular.ttc", 2},
    {"/system_ext/fonts/NotoSansCJK-Regular.ttc"},
    {"/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc", 2},
};
constexpr FontPathFace kOtherPaths[] = {
    {"/System/Library/Fonts/Apple Symbols.ttf"},
    {"/System/Library/Fonts/Supplemental/Arial Unicode.ttf"},
    {"/system/fonts/NotoSansSymbols-Regular-Subsetted.ttf"},
    {"/system/fonts/NotoSansSymbols-Regular-Subsetted2.ttf"},
    {"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"},
};

// Indexed by FontScriptClass.
constexpr FontClassCandidates kCandidates[kFontScriptClassCount] = {
    {"roboto", kBasicNames, kBasicPaths},
    {"arabic", kArabicNames, kArabicPaths},
    {"hebrew", kHebrewNames, kHebrewPaths},
    {"thai", kThaiNames, kThaiPaths},
    {"lao", kLaoNames, kLaoPaths},
    {"khmer", kKhmerNames, kKhmerPaths},
    {"myanmar", kMyanmarNames, kMyanmarPaths},
    {"devanagari", kDevanagariNames, kDevanagariPaths},
    {"bengali", kBengaliNames, kBengaliPaths},
    {"oriya", kOriyaNames, kOriyaPaths},
    {"tamil", kTamilNames, kTamilPaths},
    {"telugu", kTeluguNames, kTeluguPaths},
    {"kannada", kKannadaNames, kKannadaPaths},
    {"malayalam", kMalayalamNames, kMalayalamPaths},
    {"gujarati", kGujaratiNames, kGujaratiPaths},
    {"gurmukhi", kGurmukhiNames, kGurmukhiPaths},
    {"sinhala", kSinhalaNames, kSinhalaPaths},
    {"tibetan", kTibetanNames, kTibetanPaths},
    {"cjk", kKoreanNames, kKoreanPaths},
    {"cjk", kTraditionalNames, kTraditionalPaths},
    {"cjk", kCjkNames, kCjkPaths},
    {"symbols", kOtherNames, kOtherPaths},
};

// Used for the keyword step and for system_font_files. A folder that cannot be listed counts as
// empty, so other platforms simply find nothing here.
constexpr std::string_view kSystemFolders[] = {"/system/fonts", "/product/fonts", "/system_ext/fonts"};

// The voiced kana of the two Japanese names are stored decomposed (base kana, then U+3099).
constexpr std::string_view kCjkCandidates[] = {
    "/system/fonts/NotoSansCJK-Regular.ttc",
    "/system/fonts/NotoSerifCJK-Regular.ttc",
    "/system/fonts/NotoSansJP-Regular.otf",
    "/system/fonts/NotoSansSC-Regular.otf",
    "/system/fonts/DroidSansFallback.ttf",
    "/System/Library/Fonts/\u30D2\u30E9\u30AD\u3099\u30CE\u89D2\u30B3\u3099\u30B7\u30C3\u30AF W4.ttc",
    "/System/Library/Fonts/\u30D2\u30E9\u30AD\u3099\u30CE\u89D2\u30B3\u3099\u30B7\u30C3\u30AF W3.ttc",
    "/System/Library/Fonts/Core/HiraginoKakuGothic.ttc",
    "/System/Library/Fonts/AppleSDGothicNeo.ttc",
    "/System/Library/Fonts/Hiragino Sans GB.ttc",
    "/System/Library/Fonts/STHeiti Medium.ttc",
    "/System/Library/Fonts/Supplemental/AppleGothic.ttf",
    "/System/Library/Fonts/Supplemental/Arial Unicode.ttf",
    "/Library/Fonts/Arial Unicode.ttf",
    "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/truetype/noto/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "C:/Windows/Fonts/msgothic.ttc",
    "C:/Windows/Fonts/msyh.ttc",
};

// --- files ---

bool is_regular_font_path(const fs::path& path) {
  // The error_code overload reports a missing or unreachable path as false, where the other
  // overload would throw out of the search.
  std::error_code ec;
  return fs::is_regular_file(path, ec);  // links followed
}

// The lower-cased extension of a file name (after its last dot), or empty.
std::string lower_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  // The last dot decides: "Noto.Sans.TTF" gives "ttf", and a name ending in a dot gives an empty
  // extension.
  const std::size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : platform::text::ascii_lower(std::string_view(name).substr(dot + 1));
}

// The folder's entries that are regular files (links followed), in listing order, kept by `keep` (name).
template <typename Keep>
std::vector<fs::path> scan_regular_files(const fs::path& folder, Keep keep) {
  std::vector<fs::path> out;
  auto entries = platform::fs::list_directory(folder);
  // A folder that is missing or cannot be read gives an empty list, not an error, so callers can
  // pass folders that may not exist.
  if (!entries) return out;
  // The name is tested first, so the file system is asked only about entries that `keep` accepts.
  for (const platform::fs::DirectoryEntry& entry : *entries)
    if (keep(entry.path) && is_regular_font_path(entry.path)) out.push_back(entry.path);
  return out;
}

bool is_font_extension(const fs::path& path) {
  const std::string ext = lower_extension(path);
  return ext == "ttf" || ext == "otf" || ext == "ttc";
}

// Component by component, each component by its bytes.
bool path_less(const fs::path& a, const fs::path& b) {
  // Comparing whole strings would order differently, because '-' sorts before '/': as strings
  // "/f/a-b.ttf" comes before "/f/a/x.ttf", but by components "a" is less than "a-b.ttf", so
  // everything inside folder "a" comes first.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                      [](const fs::path& x, const fs::path& y) { return x.native() < y.native(); });
}

// Decided by the file name alone, not by the bytes: a collection stored under another extension
// has just its requested face tried.
bool is_collection_path(const std::string& path) {
  const std::string ext = lower_extension(path);
  return ext == "ttc" || ext == "otc";
}

// The face of `bytes` at `face_index` that draws `c`, else for a collection the first of faces 0..7 that
// does; `parsed` tells whether any face of the bytes could be loaded.
GlyphFontRef covering_face(const std::shared_ptr<const FontBytes>& bytes, const std::string& path,
                           std::uint32_t face_index, char32_t c, bool& parsed) {
  // The requested face goes first because its index may have been chosen for a language. If it
  // fails to load, a collection's other faces still get their turn.
  auto face = load_font_face(bytes, face_index);
  parsed = face.has_value();
  // Glyph id 0 is the font's missing-glyph entry, so any other id means that the face draws the
  // character.
  if (face && (*face)->glyph_id(c) != 0) return std::move(*face);
  if (!is_collection_path(path)) return nullptr;
  for (std::uint32_t index = 0; index < kMaxCollectionFaces; ++index) {
    if (index == face_index) continue;
    auto other = load_font_face(bytes, index);
    // An index that fails to load is taken as the end of the collection. For a four-face file
    // asked for face 3, the order is 3, 0, 1, 2, and then index 4 fails and ends the search.
    if (!other) return nullptr;
    // Set here as well, so that a file whose requested face failed but which has another good face
    // is not put among the store's unusable files.
    parsed = true;
    if ((*other)->glyph_id(c) != 0) return std::move(*other);
  }
  return nullptr;
}

// What a search found: a face read now, or a fallback face of the store loaded before from the same file.
struct FoundFace {
  // With `slot` set, the face already belongs to the store and must not be added again; without
  // it, load_fallback_face still has to append the face and give it a slot.
  GlyphFontRef face;
  std::optional<FaceSlot> slot;
  std::string path;
};

// One search for `c`. Each (file, face index) is tried at most once; a file the store found unreadable or
// unparsable since its class results were last cleared is not read again; and a file that is already one
// of the store's fallback faces is answered by that face without reading it again (a collection's other
// faces still are read).
struct FallbackSearch {
  // The search reads the store's fallback lists and appends to `unusable_files`, but adding a
  // found face is left to load_fallback_face.
  FontStore& store;
  char32_t c;
  // Keyed by the path as spelled together with the index, so a collection listed with two indices
  // gets a try for each, while a file met again in a later step with the same index is skipped.
  std::set<std::pair<std::string, std::uint32_t>> tried;

  // The checks run from cheap to costly: the pairs tried in this search, the files known to be
  // bad, the faces already loaded, and last the read and parse of the file. An empty result means
  // "go on with the next candidate", whatever the reason.
  std::optional<FoundFace> try_file(const std::string& path, std::uint32_t face_index) {
    if (!tried.emplace(path, face_index).second) return std::nullopt;
    if (std::ranges::find(store.unusable_files, path) != store.unusable_files.end()) return std::nullopt;
    const auto loaded = std::ranges::find(store.fallback_files, path, &FallbackFile::path);
    if (loaded != store.fallback_files.end()) {
      // Slots are handed out in the order of `fallback_faces`, starting at kFirstFallbackSlot, so
      // the difference is the index: slot kFirstFallbackSlot + 2 is the third face. This holds
      // only while faces are appended and not removed or reordered singly.
      const FallbackFace& face = store.fallback_faces[loaded->slot - kFirstFallbackSlot];
      if (face.face->glyph_id(c) != 0) return FoundFace{face.face, loaded->slot, path};
      // A single-face file has just shown that it lacks the character, so reading it again could
      // not help. A collection goes on, since another of its faces may have it.
      if (!is_collection_path(path)) return std::nullopt;
    }
    auto bytes = store.read_file(path);
    // Stays false when the read fails too, which lets one test below record unreadable and
    // unparsable files alike.
    bool parsed = false;
    GlyphFontRef face;
    if (bytes) face = covering_face(std::make_shared<const FontBytes>(std::move(*bytes)), path, face_index, c, parsed);
    // A file that parsed but lacks `c` is not recorded: it may well draw the character of a later
    // search.
    if (!parsed) store.unusable_files.push_back(path);
    if (!face) return std::nullopt;
    return FoundFace{std::move(face), std::nullopt, path};
  }
};

}  // namespace

// --- classes ---

FontScriptClass font_script_class(char32_t c, const std::optional<std::string>& target_language) {
  using enum FontScriptClass;
  if (in_ranges(c, kArabic)) return Arabic;
  if (in_ranges(c, kHebrew)) return Hebrew;
  if (c >= 0x0E00 && c <= 0x0E7F) return Thai;
  if (c >= 0x0E80 && c <= 0x0EFF) return Lao;
  if (c >= 0x0F00 && c <= 0x0FFF) return Tibetan;
  if (in_ranges(c, kKhmer)) return Khmer;
  if (in_ranges(c, kMyanmar)) return Myanmar;
  if (in_ranges(c, kDevanagari)) return Devanagari;
  // Nine blocks of 0x80 characters fill U+0980..U+0DFF exactly, so the quotient is 0..8 and stays
  // inside the table. For U+0B95 the offset is 0x215, and 0x215 / 0x80 = 4, which is Tamil.
  if (c >= 0x0980 && c <= 0x0DFF) return kIndicBlocks[(c - 0x0980) / 0x80];
  if (in_ranges(c, kHangul)) return Korean;
  // The target language matters for Han alone; Hangul was already taken as Korean above, whatever
  // the language.
  if (in_ranges(c, kHan)) return han_class(target_language);
  // Covers Latin, Greek, Cyrillic and Armenian. No script range above starts below U+0590, so
  // testing this late takes nothing away from them.
  if (c < 0x0590 || in_ranges(c, kBasicAbove)) return Basic;
  return Other;
}

// A coarser grouping than font_script_class, with its own numbers 0..18 that do not match the
// FontScriptClass values. It ignores the language, puts the CJK scripts into one class, and leaves
// Latin in 18 with everything else that has no range.
std::uint8_t shaping_font_class(char32_t c) {
  if (in_ranges(c, kDevanagari)) return 0;
  // Runs through Thai and Lao as well, since they continue the same 0x80 steps: U+0980 gives 1,
  // U+0E00 gives 1 + 0x480 / 0x80 = 10 and U+0E80 gives 11. The fixed numbers therefore go on at
  // 12.
  if (c >= 0x0980 && c <= 0x0EFF) return static_cast<std::uint8_t>(1 + (c - 0x0980) / 0x80);
  if (c >= 0x0F00 && c <= 0x0FFF) return 12;
  if (in_ranges(c, kMyanmar)) return 13;
  if (in_ranges(c, kKhmer)) return 14;
  if (in_ranges(c, kArabic)) return 15;
  if (in_ranges(c, kHebrew)) return 16;
  if (in_ranges(c, kShapingCjk)) return 17;
  return 18;
}

bool is_ignorable_char(char32_t c) { return in_ranges(c, kIgnorable); }

// --- tables ---

const FontClassCandidates& font_class_candidates(FontScriptClass script_class) {
  // The remainder keeps a value outside the enum inside the table: kFontScriptClassCount itself
  // would give entry 0, the Basic one. The row order must follow the enum, as nothing else ties a
  // row to its class.
  return kCandidates[static_cast<std::size_t>(script_class) % kFontScriptClassCount];
}

// The returned views point at constants that live as long as the program, so callers may keep
// them.
std::span<const std::string_view> system_font_folders() { return kSystemFolders; }
std::span<const std::string_view> system_cjk_font_candidates() { return kCjkCandidates; }

// Copies the constant tables into owned strings, giving a value that a caller can alter before a
// search. The file names and keywords are not part of it; load_fallback_face reads those from the
// class table.
FontSearchPaths FontSearchPaths::system() {
  FontSearchPaths paths;
  for (const std::string_view folder : kSystemFolders) paths.system_folders.emplace_back(folder);
  // The position in `absolute` is the class's enum value, and load_fallback_face indexes it in the
  // same way.
  for (std::size_t k = 0; k < kFontScriptClassCount; ++k)
    for (const FontPathFace& entry : kCandidates[k].absolute)
      paths.absolute[k].push_back({std::string(entry.path), entry.face_index});
  for (const std::string_view path : kCjkCandidates) paths.cjk_candidates.emplace_back(path);
  return paths;
}

// --- services ---

std::vector<char32_t> missing_glyph_chars(const GlyphFont& face, std::string_view text) {
  std::vector<char32_t> missing;
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char ch = platform::text::next_utf8(text, pos);
    pos += ch.length;
    // Ignorable characters, line breaks among them, are not reported: for a face without Han
    // glyphs, the text "A", a newline and the same Han character twice gives that one Han
    // character.
    if (!is_ignorable_char(ch.code_point) && face.glyph_id(ch.code_point) == 0) missing.push_back(ch.code_point);
  }
  // Sorting has to come first, because unique drops only neighbouring duplicates. The result is in
  // ascending order, with each character once.
  std::ranges::sort(missing);
  missing.erase(std::ranges::unique(missing).begin(), missing.end());
  return missing;
}

std::vector<fs::path> scan_font_files(const fs::path& folder) {
  return scan_regular_files(folder, [](const fs::path& path) { return is_font_extension(path); });
}

// The file name is lower-cased but the keyword is not, so the keyword must be given in lower case:
// "cjk" matches "NotoSansCJK-Regular.ttc". The extension is not looked at; a match that is no font
// is weeded out when loading it fails. Names that are not valid UTF-8 are skipped.
std::vector<fs::path> scan_keyword_font_files(const fs::path& folder, std::string_view keyword) {
  return scan_regular_files(folder, [&](const fs::path& path) {
    const std::string name = path.filename().string();
    return platform::text::is_valid_utf8(name) && platform::text::ascii_lower(name).find(keyword) != std::string::npos;
  });
}

// Directory listings come in no promised order. Sorting makes the first match, and with it the
// chosen font, the same from run to run.
void sort_font_paths(std::vector<fs::path>& paths) { std::ranges::sort(paths, path_less); }

std::span<const fs::path> system_font_files() {
  // Built on the first call and kept for the life of the process; C++ makes this initialisation
  // safe when several threads arrive together. Fonts installed later are not seen.
  static const std::vector<fs::path> files = [] {
    std::vector<fs::path> all;
    for (const std::string_view folder : kSystemFolders) {
      std::vector<fs::path> found = scan_font_files(fs::path(folder));
      all.insert(all.end(), found.begin(), found.end());
    }
    // One sort over all folders, so the result follows the paths and not the order of
    // kSystemFolders: "/product" comes before "/system", and "/system" before "/system_ext".
    sort_font_paths(all);
    return all;
  }();
  return files;
}

// The same face choice as in the fallback search, but without a store: nothing is remembered, and
// each call reads the file again through `read`.
GlyphFontRef load_face_covering(const std::string& path, std::uint32_t face_index, char32_t c,
                                const FontFileReader& read) {
  auto bytes = read(path);
  if (!bytes) return nullptr;
  // Needed by covering_face but not passed on: an unparsable file and one without the glyph both
  // give null here.
  bool parsed = false;
  return covering_face(std::make_shared<const FontBytes>(std::move(*bytes)), path, face_index, c, parsed);
}

// Finds the fallback slot for a class, using `c` as the test character. A new face is appended to
// the store and its slot returned; empty means that no candidate could draw `c` or that the slots
// have run out.
std::optional<std::uint16_t> load_fallback_face(FontStore& store, FontScriptClass script_class, char32_t c) {
  const auto key = static_cast<std::uint8_t>(script_class);
  // The cache is per class, not per character: a later character of the class gets the face found
  // for the first one, so the caller has to check that this face has its glyph. A cached empty
  // slot also returns here, which spares a fruitless search over all folders.
  if (const auto cached = store.class_cache.find(key); cached != store.class_cache.end()) return cached->second;

  const FontClassCandidates& table = font_class_candidates(script_class);
  const FontSearchPaths& paths = store.options.search;
  // One search object serves all four steps, so a file already tried by name or path is not opened
  // again when a folder scan turns it up with the same index.
  FallbackSearch search{store, c, {}};
  std::optional<FoundFace> found;
  // 1. The host's folders by name.
  for (std::size_t d = 0; !found && d < store.font_dirs.size(); ++d)
    for (std::size_t n = 0; !found && n < table.names.size(); ++n) {
      // The file check comes before try_file here and in step 2. Without it each absent candidate
      // would fail its read, land in `unusable_files` and stay ignored even if the file appeared
      // later.
      const fs::path candidate = store.font_dirs[d] / table.names[n];
      if (is_regular_font_path(candidate)) found = search.try_file(candidate.string(), 0);
    }
  // 2. The fixed paths.
  for (std::size_t i = 0; !found && i < paths.absolute[key].size(); ++i) {
    const FontFileFace& entry = paths.absolute[key][i];
    if (is_regular_font_path(entry.path)) found = search.try_file(entry.path, entry.face_index);
  }
  // 3. The system folders by keyword, each folder's matches sorted.
  for (std::size_t f = 0; !found && f < paths.system_folders.size(); ++f) {
    // The keyword catches files whose exact names the tables do not know. They are opened at face
    // 0, and covering_face goes on to the other faces if the file is a collection.
    std::vector<fs::path> matches = scan_keyword_font_files(paths.system_folders[f], table.keyword);
    sort_font_paths(matches);
    for (std::size_t m = 0; !found && m < matches.size(); ++m) found = search.try_file(matches[m].string(), 0);
  }
  // 4. The host's folders by extension.
  for (std::size_t d = 0; !found && d < store.font_dirs.size(); ++d) {
    // The last resort accepts a font of any name, so the first file in sorted order that has `c`
    // decides, even if it was made for another script.
    std::vector<fs::path> files = scan_font_files(store.font_dirs[d]);
    sort_font_paths(files);
    for (std::size_t m = 0; !found && m < files.size(); ++m) found = search.try_file(files[m].string(), 0);
  }

  // Stays empty when nothing was found, and also when the 16-bit slots are used up. The limit is
  // tested before the append, so the highest slot handed out is 0xFFFE.
  std::optional<FaceSlot> slot;
  if (found && found->slot) {
    slot = found->slot;
  } else if (found && store.fallback_faces.size() < std::size_t{0xFFFF} - kFirstFallbackSlot) {
    // Must be computed before the next line moves the face out of `found`.
    const float scale = face_scale(store.primary.get(), *found->face);
    store.fallback_faces.push_back({std::move(found->face), scale});
    // The size already counts the new face, hence the - 1: the first fallback face gets
    // kFirstFallbackSlot itself.
    slot = static_cast<FaceSlot>(kFirstFallbackSlot + store.fallback_faces.size() - 1);
    // Ties the path to the slot, so that a later search for another class can find this face
    // without reading the file.
    store.fallback_files.push_back({std::move(found->path), *slot});
  }
  // Failures are stored too. The class keeps this answer until the store's class results are
  // cleared.
  store.class_cache.emplace(key, slot);
  return slot;
}

// Runs the search below with the built-in path list and the ordinary file reader.
std::expected<GlyphFontRef, std::string> load_system_cjk_font(std::string_view required) {
  return load_system_cjk_font(required, FontSearchPaths::system(), read_font_file_bytes);
}

// The first face in path order, then index order, that covers all of `required` wins. Coverage is
// not pooled: two faces that each draw half of the text are both rejected. If `required` is empty
// or holds just ignorable characters, the first face that loads is taken.
std::expected<GlyphFontRef, std::string> load_system_cjk_font(std::string_view required, const FontSearchPaths& paths,
                                                              const FontFileReader& read) {
  for (const std::string& path : paths.cjk_candidates) {
    auto bytes = read(path);
    if (!bytes) continue;
    // One shared buffer serves every face index tried, so a large collection is read once.
    const auto shared = std::make_shared<const FontBytes>(std::move(*bytes));
    for (std::uint32_t index = 0; index < kMaxCjkFaces; ++index) {
      auto face = load_font_face(shared, index);
      // Ends this file, not the search: either its faces are used up or its bytes are no font, and
      // the next path follows.
      if (!face) break;
      if (!missing_glyph_chars(**face, required).empty()) continue;
      QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_render::font",
                    ({"path", path}, {"face", std::to_string(index)}), "loaded system CJK font");
      return std::move(*face);
    }
  }
  // The same message covers missing files, unparsable files and faces that lack some required
  // character; the cause is not told apart.
  return std::unexpected(std::string(kNoSystemFont));
}

}  // namespace quillmere::render
