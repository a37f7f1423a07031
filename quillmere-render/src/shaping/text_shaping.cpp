/*
 * Classifies characters by searching sorted range tables, and turns one line of text into
 * position-tagged characters in drawing order. shape_text_clusters copies the line into entries,
 * lets apply_joining rewrite Arabic letters in place, groups what is left into clusters, and emits
 * the clusters forwards or backwards by direction. Joining has to run before the invisible
 * characters are dropped, because two of them steer it, and positions are fixed before either
 * step. The paragraph direction is an argument; text_is_rtl is a separate test that a caller can
 * use to choose it. Calls share no state except the constant tables.
 */
#include "quillmere-render/src/shaping/text_shaping.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "platform/text/utf8.hpp"

namespace quillmere::render {
namespace {

namespace text = platform::text;

// The character sets are sorted inclusive ranges, checked against the Unicode 15.0 data files (Debian's
// unicode-data) by the shaping tests; the differences this engine keeps on purpose are listed there.

constexpr CodeRange kCombiningMarks[] = {
    {0x0300, 0x036F}, {0x0591, 0x05BD}, {0x05BF, 0x05BF}, {0x05C1, 0x05C2}, {0x05C4, 0x05C5},
    {0x05C7, 0x05C7}, {0x0610, 0x061A}, {0x064B, 0x065F}, {0x0670, 0x0670}, {0x06D6, 0x06DC},
    {0x06DF, 0x06E4}, {0x06E7, 0x06E8}, {0x06EA, 0x06ED}, {0x08D3, 0x0902}, {0x093A, 0x093A},
    {0x093C, 0x093C}, {0x0941, 0x0948}, {0x094D, 0x094D}, {0x0951, 0x0957}, {0x0962, 0x0963},
    {0x0981, 0x0981}, {0x09BC, 0x09BC}, {0x09C1, 0x09C4}, {0x09CD, 0x09CD}, {0x09E2, 0x09E3},
    {0x0A01, 0x0A02}, {0x0A3C, 0x0A3C}, {0x0A41, 0x0A42}, {0x0A47, 0x0A48}, {0x0A4B, 0x0A4D},
    {0x0A51, 0x0A51}, {0x0A70, 0x0A71}, {0x0A75, 0x0A75}, {0x0A81, 0x0A82}, {0x0ABC, 0x0ABC},
    {0x0AC1, 0x0AC5}, {0x0AC7, 0x0AC8}, {0x0ACD, 0x0ACD}, {0x0AE2, 0x0AE3}, {0x0B82, 0x0B82},
    {0x0BC0, 0x0BC0}, {0x0BCD, 0x0BCD}, {0x0C00, 0x0C00}, {0x0C3E, 0x0C40}, {0x0C46, 0x0C48},
    {0x0C4A, 0x0C4D}, {0x0C55, 0x0C56}, {0x0C62, 0x0C63}, {0x0C81, 0x0C81}, {0x0CBC, 0x0CBC},
    {0x0CBF, 0x0CBF}, {0x0CC6, 0x0CC6}, {0x0CCC, 0x0CCD}, {0x0CE2, 0x0CE3}, {0x0D00, 0x0D01},
    {0x0D3B, 0x0D3C}, {0x0D41, 0x0D44}, {0x0D4D, 0x0D4D}, {0x0D62, 0x0D63}, {0x0DCA, 0x0DCA},
    {0x0DD2, 0x0DD4}, {0x0DD6, 0x0DD6}, {0x0E31, 0x0E31}, {0x0E34, 0x0E3A}, {0x0E47, 0x0E4E},
    {0x0EB1, 0x0EB1}, {0x0EB4, 0x0EBC}, {0x0EC8, 0x0ECD}, {0x102D, 0x1030}, {0x1032, 0x1037},
    {0x1039, 0x103A}, {0x103D, 0x103E}, {0x1058, 0x1059}, {0x105E, 0x1060}, {0x1071, 0x1074},
    {0x1082, 0x1082}, {0x1085, 0x1086}, {0x108D, 0x108D}, {0x109D, 0x109D}, {0x1712, 0x1714},
    {0x1732, 0x1734}, {0x1752, 0x1753}, {0x1772, 0x1773}, {0x17B4, 0x17B5}, {0x17B7, 0x17BD},
    {0x17C6, 0x17C6}, {0x17C9, 0x17D3}, {0x17DD, 0x17DD}, {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF},
    {0x20D0, 0x20FF}, {0xFE20, 0xFE2F},
};

// Characters that start and extend a left-to-right run in shape_text_clusters. Digits
// (Arabic-Indic ones included), kana and Han are listed, so a number keeps its digit order inside
// a right-to-left line; text_is_rtl sets them aside again when it looks for the deciding
// character. in_ranges does a binary search, so a new range must keep the table sorted and free of
// overlaps.
constexpr CodeRange kLtrStrong[] = {
    {0x0030, 0x0039}, {0x0041, 0x005A}, {0x0061, 0x007A}, {0x00AA, 0x00AA}, {0x00B5, 0x00B5},
    {0x00BA, 0x00BA}, {0x00C0, 0x00D6}, {0x00D8, 0x00F6}, {0x00F8, 0x02AF}, {0x0370, 0x058F},
    {0x0660, 0x0669}, {0x06F0, 0x06F9}, {0x0900, 0x13FF}, {0x1780, 0x17FF}, {0x1E00, 0x1FFF},
    {0x3040, 0x30FF}, {0x3400, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF}, {0xFF10, 0xFF19},
    {0xFF21, 0xFF3A}, {0xFF41, 0xFF5A}, {0xFF66, 0xFFDC},
};

// U+0590-08FF, U+FB1D-FDFF and U+FE70-FEFF less the combining marks, the invisible format characters,
// the Arabic number signs U+0600-0605, U+060C, U+066B, U+066C and the Arabic-Indic digits.
constexpr CodeRange kRtl[] = {
    {0x0590, 0x0590}, {0x05BE, 0x05BE}, {0x05C0, 0x05C0}, {0x05C3, 0x05C3}, {0x05C6, 0x05C6},
    {0x05C8, 0x05FF}, {0x0606, 0x060B}, {0x060D, 0x060F}, {0x061B, 0x061B}, {0x061D, 0x064A},
    {0x066A, 0x066A}, {0x066D, 0x066F}, {0x0671, 0x06D5}, {0x06DD, 0x06DE}, {0x06E5, 0x06E6},
    {0x06E9, 0x06E9}, {0x06EE, 0x06EF}, {0x06FA, 0x08D2}, {0xFB1D, 0xFDFF}, {0xFE70, 0xFEFE},
};

// U+200B-200F takes in the zero-width joiner and non-joiner, so apply_joining must have seen a
// line before this set is used to drop characters from it.
constexpr CodeRange kInvisibleFormat[] = {
    {0x00AD, 0x00AD}, {0x061C, 0x061C}, {0x200B, 0x200F}, {0x202A, 0x202E},
    {0x2060, 0x2064}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF},
};

// The narrower set removed by strip_invisible_format_chars: the joiners, the soft hyphen, the Arabic
// letter mark and the invisible operators stay for the shaper.
constexpr CodeRange kStripped[] = {
    {0x200B, 0x200B}, {0x200E, 0x200F}, {0x202A, 0x202E}, {0x2060, 0x2060}, {0x2066, 0x2069}, {0xFEFF, 0xFEFF},
};

// Each letter's isolated, final, initial and medial presentation forms: the characters whose
// compatibility decomposition is the letter with that tag.
constexpr ArabicJoiningForms kJoining[] = {
    {0x0621, 0xFE80, 0x0000, 0x0000, 0x0000},
    {0x0622, 0xFE81, 0xFE82, 0x0000, 0x0000},
    {0x0623, 0xFE83, 0xFE84, 0x0000, 0x0000},
    {0x0624, 0xFE85, 0xFE86, 0x0000, 0x0000},
    {0x0625, 0xFE87, 0xFE88, 0x0000, 0x0000},
    {0x0626, 0xFE89, 0xFE8A, 0xFE8B, 0xFE8C},
    {0x0627, 0xFE8D, 0xFE8E, 0x0000, 0x0000},
    {0x0628, 0xFE8F, 0xFE90, 0xFE91, 0xFE92},
    {0x0629, 0xFE93, 0xFE94, 0x0000, 0x0000},
    {0x062A, 0xFE95, 0xFE96, 0xFE97, 0xFE98},
    {0x062B, 0xFE99, 0xFE9A, 0xFE9B, 0xFE9C},
    {0x062C, 0xFE9D, 0xFE9E, 0xFE9F, 0xFEA0},
    {0x062D, 0xFEA1, 0xFEA2, 0xFEA3, 0xFEA4},
    {0x062E, 0xFEA5, 0xFEA6, 0xFEA7, 0xFEA8},
    {0x062F, 0xFEA9, 0xFEAA, 0x0000, 0x0000},
    {0x0630, 0xFEAB, 0xFEAC, 0x0000, 0x0000},
    {0x0631, 0xFEAD, 0xFEAE, 0x0000, 0x0000},
    {0x0632, 0xFEAF, 0xFEB0, 0x0000, 0x0000},
    {0x0633, 0xFEB1, 0xFEB2, 0xFEB3, 0xFEB4},
    {0x0634, 0xFEB5, 0xFEB6, 0xFEB7, 0xFEB8},
    {0x0635, 0xFEB9, 0xFEBA, 0xFEBB, 0xFEBC},
    {0x0636, 0xFEBD, 0xFEBE, 0xFEBF, 0xFEC0},
    {0x0637, 0xFEC1, 0xFEC2, 0xFEC3, 0xFEC4},
    {0x0638, 0xFEC5, 0xFEC6, 0xFEC7, 0xFEC8},
    {0x0639, 0xFEC9, 0xFECA, 0xFECB, 0xFECC},
    {0x063A, 0xFECD, 0xFECE, 0xFECF, 0xFED0},
    {0x0641, 0xFED1, 0xFED2, 0xFED3, 0xFED4},
    {0x0642, 0xFED5, 0xFED6, 0xFED7, 0xFED8},
    {0x0643, 0xFED9, 0xFEDA, 0xFEDB, 0xFEDC},
    {0x0644, 0xFEDD, 0xFEDE, 0xFEDF, 0xFEE0},
    {0x0645, 0xFEE1, 0xFEE2, 0xFEE3, 0xFEE4},
    {0x0646, 0xFEE5, 0xFEE6, 0xFEE7, 0xFEE8},
    {0x0647, 0xFEE9, 0xFEEA, 0xFEEB, 0xFEEC},
    {0x0648, 0xFEED, 0xFEEE, 0x0000, 0x0000},
    {0x0649, 0xFEEF, 0xFEF0, 0xFBE8, 0xFBE9},
    {0x064A, 0xFEF1, 0xFEF2, 0xFEF3, 0xFEF4},
    {0x0671, 0xFB50, 0xFB51, 0x0000, 0x0000},
    {0x0679, 0xFB66, 0xFB67, 0xFB68, 0xFB69},
    {0x067A, 0xFB5E, 0xFB5F, 0xFB60, 0xFB61},
    {0x067B, 0xFB52, 0xFB53, 0xFB54, 0xFB55},
    {0x067E, 0xFB56, 0xFB57, 0xFB58, 0xFB59},
    {0x067F, 0xFB62, 0xFB63, 0xFB64, 0xFB65},
    {0x0680, 0xFB5A, 0xFB5B, 0xFB5C, 0xFB5D},
    {0x0683, 0xFB76, 0xFB77, 0xFB78, 0xFB79},
    {0x0684, 0xFB72, 0xFB73, 0xFB74, 0xFB75},
    {0x0686, 0xFB7A, 0xFB7B, 0xFB7C, 0xFB7D},
    {0x0687, 0xFB7E, 0xFB7F, 0xFB80, 0xFB81},
    {0x0688, 0xFB88, 0xFB89, 0x0000, 0x0000},
    {0x068C, 0xFB84, 0xFB85, 0x0000, 0x0000},
    {0x068D, 0xFB82, 0xFB83, 0x0000, 0x0000},
    {0x068E, 0xFB86, 0xFB87, 0x0000, 0x0000},
    {0x0691, 0xFB8C, 0xFB8D, 0x0000, 0x0000},
    {0x0698, 0xFB8A, 0xFB8B, 0x0000, 0x0000},
    {0x06A4, 0xFB6A, 0xFB6B, 0xFB6C, 0xFB6D},
    {0x06A6, 0xFB6E, 0xFB6F, 0xFB70, 0xFB71},
    {0x06A9, 0xFB8E, 0xFB8F, 0xFB90, 0xFB91},
    {0x06AD, 0xFBD3, 0xFBD4, 0xFBD5, 0xFBD6},
    {0x06AF, 0xFB92, 0xFB93, 0xFB94, 0xFB95},
    {0x06B1, 0xFB9A, 0xFB9B, 0xFB9C, 0xFB9D},
    {0x06B3, 0xFB96, 0xFB97, 0xFB98, 0xFB99},
    {0x06BA, 0xFB9E, 0xFB9F, 0x0000, 0x0000},
    {0x06BB, 0xFBA0, 0xFBA1, 0xFBA2, 0xFBA3},
    {0x06BE, 0xFBAA, 0xFBAB, 0xFBAC, 0xFBAD},
    {0x06C0, 0xFBA4, 0xFBA5, 0x0000, 0x0000},
    {0x06C1, 0xFBA6, 0xFBA7, 0xFBA8, 0xFBA9},
    {0x06C5, 0xFBE0, 0xFBE1, 0x0000, 0x0000},
    {0x06C6, 0xFBD9, 0xFBDA, 0x0000, 0x0000},
    {0x06C7, 0xFBD7, 0xFBD8, 0x0000, 0x0000},
    {0x06C8, 0xFBDB, 0xFBDC, 0x0000, 0x0000},
    {0x06C9, 0xFBE2, 0xFBE3, 0x0000, 0x0000},
    {0x06CB, 0xFBDE, 0xFBDF, 0x0000, 0x0000},
    {0x06CC, 0xFBFC, 0xFBFD, 0xFBFE, 0xFBFF},
    {0x06D0, 0xFBE4, 0xFBE5, 0xFBE6, 0xFBE7},
    {0x06D2, 0xFBAE, 0xFBAF, 0x0000, 0x0000},
    {0x06D3, 0xFBB0, 0xFBB1, 0x0000, 0x0000},
};

// mirrored_char looks at both sides of a pair, so each pair is listed once and the order of rows
// has no effect. The lenticular brackets U+3010 and U+3011 have no row: they come out unmirrored,
// and they end direction runs instead.
constexpr MirroredPair kMirrored[] = {
    {0x0028, 0x0029}, {0x003C, 0x003E}, {0x005B, 0x005D}, {0x007B, 0x007D}, {0x00AB, 0x00BB},
    {0x2039, 0x203A}, {0x3008, 0x3009}, {0x300A, 0x300B}, {0x300C, 0x300D}, {0x300E, 0x300F},
    {0x3014, 0x3015}, {0xFF08, 0xFF09}, {0xFF3B, 0xFF3D}, {0xFF5B, 0xFF5D},
};

constexpr char32_t kLam = 0x0644;
// Tatweel has no row in kJoining, so apply_joining tests for it by value; without that test it
// would break the join between its neighbours.
constexpr char32_t kTatweel = 0x0640;
constexpr char32_t kZwnj = 0x200C;
constexpr char32_t kZwj = 0x200D;
constexpr char32_t kLenticularOpen = 0x3010;
constexpr char32_t kLenticularClose = 0x3011;

// Binary search for the first range that starts after c; the range before it is then the one
// candidate, and c must not lie past its end. For U+05BE in kCombiningMarks the search stops at
// U+05BF, the range before it ends at U+05BD, and the answer is false. A c below the first range
// gives begin() and false, which also keeps std::prev in bounds.
bool in_ranges(std::span<const CodeRange> ranges, char32_t c) {
  const auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                                   [](char32_t value, const CodeRange& r) { return value < r.first; });
  return it != ranges.begin() && c <= std::prev(it)->last;
}

// Needs kJoining sorted by letter. The result points into the constant table, so it stays valid;
// null means the character takes no part in joining by itself.
const ArabicJoiningForms* joining_forms(char32_t c) {
  const auto it = std::lower_bound(std::begin(kJoining), std::end(kJoining), c,
                                   [](const ArabicJoiningForms& f, char32_t value) { return f.letter < value; });
  return it != std::end(kJoining) && it->letter == c ? &*it : nullptr;
}

// The lam-alef ligature of an alef, isolated and final.
std::optional<std::pair<char32_t, char32_t>> lam_alef(char32_t alef) {
  // Only these four alefs fuse with a lam. Another alef with joining forms, such as U+0671, gives
  // nullopt, and the lam is then joined like any other letter.
  switch (alef) {
    case 0x0622: return std::pair<char32_t, char32_t>{0xFEF5, 0xFEF6};
    case 0x0623: return std::pair<char32_t, char32_t>{0xFEF7, 0xFEF8};
    case 0x0625: return std::pair<char32_t, char32_t>{0xFEF9, 0xFEFA};
    case 0x0627: return std::pair<char32_t, char32_t>{0xFEFB, 0xFEFC};
    default: return std::nullopt;
  }
}

// Zero is refused because the joining table uses it for a form that does not exist.
bool is_valid_scalar(char32_t c) { return c != 0 && c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); }

bool is_kana_or_han(char32_t c) {
  return (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

// These characters are also in kLtrStrong: they keep left-to-right order when a line is laid out,
// but do not settle the direction of a text.
bool is_digit(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 0x0660 && c <= 0x0669) || (c >= 0x06F0 && c <= 0x06F9);
}

bool is_lenticular(char32_t c) { return c == kLenticularOpen || c == kLenticularClose; }

// One source character during joining. Entries are not erased while apply_joining walks the
// vector, so its indices and its pointer to the next letter stay good.
struct Entry {
  std::uint64_t position;
  char32_t code_point;
  // Set on an alef that went into the ligature of the lam before it; the clustering step leaves it
  // out.
  bool consumed;
};

// Joining forms and lam-alef ligatures, in place.
void apply_joining(std::vector<Entry>& entries) {
  bool joins_forward = false;  // the previous letter joins the next one
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Entry& e = entries[i];
    if (e.consumed) continue;
    const char32_t c = e.code_point;
    // A mark is transparent: joins_forward keeps its value, so a vowel sign between two letters
    // does not part them.
    if (is_combining_mark(c)) continue;
    // The non-joiner cuts the link to the letter after it. The letter before it is cut off too,
    // since the non-joiner has no joining forms to find.
    if (c == kZwnj) {
      joins_forward = false;
      continue;
    }
    const ArabicJoiningForms* forms = joining_forms(c);
    if (!forms) {
      // Any character without forms ends the join, except the joiner and tatweel, which make the
      // next letter take a joined form.
      joins_forward = c == kZwj || c == kTatweel;
      continue;
    }
    // A letter without a final form, such as U+0621, cannot connect backwards whatever stands
    // before it.
    const bool joined_before = forms->final != 0 && joins_forward;
    Entry* next = nullptr;
    // Looks past marks and consumed entries, so the neighbour is the next character that can
    // affect joining.
    for (std::size_t k = i + 1; k < entries.size(); ++k) {
      if (!entries[k].consumed && !is_combining_mark(entries[k].code_point)) {
        next = &entries[k];
        break;
      }
    }
    // The ligature replaces the lam and keeps the lam's position. Marks that followed the alef
    // stay in the vector and so end up in the ligature's cluster. Alefs do not join forwards, so
    // the letter after the ligature starts afresh. In U+0628 U+0644 U+0627 the lam is joined
    // before and becomes U+FEFC.
    if (c == kLam && next) {
      if (const auto ligature = lam_alef(next->code_point)) {
        e.code_point = joined_before ? ligature->second : ligature->first;
        next->consumed = true;
        joins_forward = false;
        continue;
      }
    }
    bool joins_after = false;
    if (forms->initial != 0 && next) {
      if (next->code_point == kTatweel || next->code_point == kZwj) {
        joins_after = true;
      } else if (const ArabicJoiningForms* next_forms = joining_forms(next->code_point)) {
        joins_after = next_forms->final != 0;
      }
    }
    // The index is 2 for a join after plus 1 for a join before. In U+0628 U+0627 U+0628 the first
    // letter joins after itself (index 2, U+FE91), the alef is joined before (index 1, U+FE8E),
    // and the last letter stands alone (index 0, U+FE8F).
    const std::array<char32_t, 4> by_index{forms->isolated, forms->final, forms->initial, forms->medial};
    char32_t form = by_index[(joins_after ? 2 : 0) + (joined_before ? 1 : 0)];
    // Covers a row that has an initial but no medial form: the letter then keeps its backward join
    // and gives up the forward one.
    if (form == 0) form = joined_before ? forms->final : forms->isolated;
    if (is_valid_scalar(form)) e.code_point = form;
    // Hands the decision to the next letter, so both sides of a join agree on it.
    joins_forward = joins_after;
  }
}

struct Cluster {
  std::size_t first;  // index into the shaped characters
  std::size_t count;
};

}  // namespace

bool is_combining_mark(char32_t c) { return in_ranges(kCombiningMarks, c); }
bool is_rtl_char(char32_t c) { return in_ranges(kRtl, c); }
bool is_ltr_strong(char32_t c) { return in_ranges(kLtrStrong, c); }
bool is_invisible_format_char(char32_t c) { return in_ranges(kInvisibleFormat, c); }

// The three spans view constant arrays with static storage, so callers may keep them.
std::span<const CodeRange> combining_mark_ranges() { return kCombiningMarks; }
std::span<const ArabicJoiningForms> arabic_joining_table() { return kJoining; }
std::span<const MirroredPair> mirrored_pairs() { return kMirrored; }

char32_t mirrored_char(char32_t c) {
  for (const MirroredPair& pair : kMirrored) {
    if (pair.open == c) return pair.close;
    if (pair.close == c) return pair.open;
  }
  return c;
}

// Spaces, punctuation, digits, kana and Han are passed over until a deciding character turns up.
// "12 " followed by a Hebrew letter is right-to-left, while a Latin letter ahead of the same
// Hebrew letter makes the text left-to-right. An empty text gives false.
bool text_is_rtl(std::u32string_view text) {
  if (std::none_of(text.begin(), text.end(), is_rtl_char)) return false;
  for (const char32_t c : text) {
    if (is_rtl_char(c)) return true;
    if (is_ltr_strong(c) && !is_kana_or_han(c) && !is_digit(c)) return false;
  }
  return false;
}

bool text_is_rtl(std::string_view text) { return text_is_rtl(text::decode_utf8(text)); }

// Stops at the first character found. The walk moves by the decoded length, so it relies on
// next_utf8 reporting at least one byte, also for ill-formed input.
bool needs_complex_shaping(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::next_utf8(text, pos);
    if ((c.code_point >= 0x0900 && c.code_point <= 0x109F) || (c.code_point >= 0x1780 && c.code_point <= 0x17FF))
      return true;
    pos += c.length;
  }
  return false;
}

std::string strip_invisible_format_chars(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::next_utf8(text, pos);
    if (!in_ranges(kStripped, c.code_point)) {
      // Well-formed characters are copied byte for byte; an ill-formed sequence is written as the
      // code point it was read as, so the result is valid UTF-8 but can be longer than the input.
      if (c.valid) out.append(text.substr(pos, c.length));
      else text::append_utf8(out, c.code_point);
    }
    pos += c.length;
  }
  return out;
}

ShapedLine shape_text_clusters(std::u32string_view line, std::uint64_t base_index, bool rtl) {
  ShapedLine shaped;
  shaped.rtl = rtl;
  if (line.empty()) return shaped;

  std::vector<Entry> entries;
  entries.reserve(line.size());
  // Positions are set before anything is joined, dropped or reordered, so each output character
  // still names its source character.
  for (std::size_t i = 0; i < line.size(); ++i) entries.push_back({base_index + i, line[i], false});
  const bool has_rtl = std::any_of(line.begin(), line.end(), is_rtl_char);
  if (has_rtl) apply_joining(entries);

  std::vector<ShapedChar> logical;
  std::vector<Cluster> clusters;
  logical.reserve(entries.size());
  for (const Entry& e : entries) {
    if (e.consumed || is_invisible_format_char(e.code_point)) continue;
    // Marks join the cluster before them. A mark at the start of a line has none, so it opens a
    // cluster of its own while keeping its combining flag.
    const bool combining = is_combining_mark(e.code_point);
    if (combining && !clusters.empty()) ++clusters.back().count;
    else clusters.push_back({logical.size(), 1});
    logical.push_back({e.position, static_cast<std::uint32_t>(e.code_point), combining});
  }

  auto& out = shaped.chars;
  out.reserve(logical.size());
  // The first character of a cluster decides the direction of the whole cluster.
  const auto lead = [&](std::size_t k) { return static_cast<char32_t>(logical[clusters[k].first].code_point); };
  // Within a cluster the order stays logical even when clusters are emitted backwards, so a base
  // is drawn before its marks. Only the first character is mirrored.
  const auto emit = [&](std::size_t k, bool mirror) {
    const Cluster& cl = clusters[k];
    for (std::size_t i = 0; i < cl.count; ++i) {
      ShapedChar ch = logical[cl.first + i];
      if (mirror && i == 0) ch.code_point = static_cast<std::uint32_t>(mirrored_char(ch.code_point));
      out.push_back(ch);
    }
  };

  if (!rtl && !has_rtl) {
    for (std::size_t k = 0; k < clusters.size(); ++k) emit(k, false);
    return shaped;
  }
  // A run of the other direction: from cluster k up to the last cluster of that direction before a
  // lenticular bracket or a cluster of this direction; returns its last cluster.
  const auto run_end = [&](std::size_t k, auto same_direction, auto other_direction) {
    // Neutral clusters are taken in only when a later cluster of the same direction follows. In
    // two Hebrew words, a space and a Latin word, the run ends with the second Hebrew word and
    // that space stays outside.
    std::size_t last = k;
    for (std::size_t m = k + 1; m < clusters.size(); ++m) {
      const char32_t c = lead(m);
      if (is_lenticular(c) || other_direction(c)) break;
      if (same_direction(c)) last = m;
    }
    return last;
  };
  if (!rtl) {
    for (std::size_t k = 0; k < clusters.size();) {
      if (!is_rtl_char(lead(k))) {
        emit(k++, false);
        continue;
      }
      const std::size_t last = run_end(k, is_rtl_char, is_ltr_strong);
      // The test reads m before lowering it, so the body sees last down to k, and the loop ends
      // properly for k = 0 although m is unsigned.
      for (std::size_t m = last + 1; m-- > k;) emit(m, true);
      k = last + 1;
    }
    return shaped;
  }
  // Right-to-left paragraph: units (a left-to-right run, or one cluster) emitted last to first.
  std::vector<std::pair<std::size_t, std::size_t>> units;  // first and last cluster
  // Two Hebrew letters, a space and "12" give the units (0,0), (1,1), (2,2) and (3,4). Emitted in
  // reverse, they put "12" first with its digits in order, then the space, the second letter and
  // the first.
  for (std::size_t k = 0; k < clusters.size();) {
    const std::size_t last = is_ltr_strong(lead(k)) ? run_end(k, is_ltr_strong, is_rtl_char) : k;
    units.emplace_back(k, last);
    k = last + 1;
  }
  for (auto it = units.rbegin(); it != units.rend(); ++it) {
    // A lone cluster that is not left-to-right is mirrored, so an opening bracket still faces its
    // content after the reversal. Clusters inside a left-to-right unit keep both order and shape,
    // brackets between Latin words included.
    if (it->first == it->second && !is_ltr_strong(lead(it->first))) {
      emit(it->first, true);
    } else {
      for (std::size_t m = it->first; m <= it->second; ++m) emit(m, false);
    }
  }
  return shaped;
}

// base_index counts decoded characters, not bytes, so a caller that shapes line by line must
// advance it by characters.
ShapedLine shape_text_clusters(std::string_view line, std::uint64_t base_index, bool rtl) {
  return shape_text_clusters(text::decode_utf8(line), base_index, rtl);
}

}  // namespace quillmere::render
