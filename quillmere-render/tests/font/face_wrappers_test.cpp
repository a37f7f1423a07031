/*
 * Tests wrappers that put a new face in front of an existing one: respacing full-width letters to
 * their ink, drawing one character with another's glyph, and filling gaps from a fallback face or
 * file. Most cases use BoxFont, whose rectangular glyphs make advances, bearings and outlines easy
 * to work out by hand, and fixture font files repeat some checks on real outlines. BoxFont also
 * records which characters it was asked for, and LogSink keeps logged events, so tests can check
 * what a wrapper did besides its return values. Fallback glyph ids are handed out in the order
 * characters are first asked for, so the order of the calls in those tests matters.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/log/log.hpp"
#include "quillmere-render/src/font/char_substitution_font.hpp"
#include "quillmere-render/src/font/composite_font.hpp"
#include "quillmere-render/src/font/proportional_latin_font.hpp"
#include "quillmere-render/tests/font/font_fixtures.hpp"
#include "quillmere-render/tests/font/glyph_only_font.hpp"

namespace quillmere::render {
namespace {

using testing::fixture_font;
using testing::load_face_file;

// One glyph of a box font: its advance and the horizontal extent of its ink (a rectangle from y 0 to
// 500); no ink for min_x == max_x.
struct Box {
  float advance = 0;
  float min_x = 0;
  float max_x = 0;
};

// A face of `em` units per em whose glyphs are boxes, numbered from 1 in the order they are added.
class BoxFont : public testing::GlyphOnlyFont {
public:
  // The glyph count is independent of the boxes added. The composite tests rely on this: it sets
  // the id at which fallback glyphs start.
  explicit BoxFont(std::size_t glyph_count = 100, float em = 1000) : count_(glyph_count), em_(em) {}
  std::optional<float> units_per_em() const override { return em_; }
  // The id is the size after the push, so the first box gets 1 and 0 stays free for a missing
  // character. Adding a character again makes a new glyph and points the character at it. No lock
  // is taken, so boxes must be added before the face is shared between threads.
  GlyphId add(char32_t c, Box box) {
    boxes_.push_back(box);
    const auto id = static_cast<GlyphId>(boxes_.size());
    chars_[c] = id;
    return id;
  }
  GlyphId glyph_id(char32_t c) const override {
    const std::scoped_lock hold(lock_);
    // Recorded before the lookup, so characters the face lacks are noted as well. The lock is
    // needed because a const lookup writes to the set and may run on several threads.
    asked_.insert(c);
    const auto found = chars_.find(c);
    return found == chars_.end() ? 0 : found->second;
  }
  float h_advance_unscaled(GlyphId id) const override { return known(id) ? boxes_[id - 1].advance : 0.0f; }
  float h_side_bearing_unscaled(GlyphId id) const override { return known(id) ? boxes_[id - 1].min_x : 0.0f; }
  std::optional<Outline> outline(GlyphId id) const override {
    // An unknown id and a box without ink both give no outline.
    if (!known(id) || boxes_[id - 1].min_x == boxes_[id - 1].max_x) return std::nullopt;
    const Box& box = boxes_[id - 1];
    const OutlinePoint a{box.min_x, 0}, b{box.max_x, 0}, c{box.max_x, 500}, d{box.min_x, 500};
    using K = OutlineSegment::Kind;
    // The right side is a quadratic with its control point one unit outside the box, which lets a
    // test see whether control points move along with the ends.
    return Outline{{box.min_x, 0, box.max_x, 500},
                   {{K::Line, {a, b}}, {K::Quadratic, {b, {box.max_x + 1, 250}, c}}, {K::Line, {c, d}},
                    {K::Line, {d, a}}}};
  }
  // Every known glyph claims to have an image, so a wrapper that returns none must have withheld
  // it.
  std::optional<GlyphRasterImage> glyph_raster_image(GlyphId id, std::uint16_t) const override {
    if (!known(id)) return std::nullopt;
    GlyphRasterImage image;
    image.format = "png";
    return image;
  }
  std::size_t glyph_count() const override { return count_; }
  // Whether `glyph_id` was ever asked for `c`.
  bool asked(char32_t c) const {
    const std::scoped_lock hold(lock_);
    return asked_.contains(c);
  }

private:
  // Ids are one more than their index in the vector, and 0 is never a known glyph.
  bool known(GlyphId id) const { return id >= 1 && id <= boxes_.size(); }
  std::size_t count_;
  float em_;
  std::vector<Box> boxes_;
  std::map<char32_t, GlyphId> chars_;
  // Mutable, with the set below, so that the const lookups can record what they were asked.
  mutable std::mutex lock_;
  mutable std::set<char32_t> asked_;
};

// Collects the events logged while it lives.
class LogSink final : public platform::log::Subscriber {
public:
  platform::log::Level min_level() const override { return platform::log::Level::Trace; }
  void on_event(const platform::log::Event& event) override {
    const std::scoped_lock hold(lock_);
    // Names and values are copied into strings so the record does not depend on the event after
    // the call. If a name occurs twice, the later value wins.
    std::map<std::string, std::string> fields;
    for (const platform::log::Field& field : event.fields) fields[std::string(field.name)] = field.value;
    events_.push_back({std::string(event.target), std::string(event.message), std::move(fields)});
  }
  struct Logged {
    std::string target;
    std::string message;
    std::map<std::string, std::string> fields;
  };
  // Returns a copy made under the lock, so the caller can read it while more events arrive.
  std::vector<Logged> events() const {
    const std::scoped_lock hold(lock_);
    return events_;
  }

private:
  mutable std::mutex lock_;
  std::vector<Logged> events_;
};
// Installs a fresh sink for the length of a test and puts the previous subscriber back at the end,
// so later tests do not log into it.
struct ScopedLog {
  std::shared_ptr<LogSink> sink = std::make_shared<LogSink>();
  // Must stay below sink: members are initialised in order of declaration, and this one installs
  // the sink and keeps the subscriber it replaced.
  std::shared_ptr<platform::log::Subscriber> previous = platform::log::set_subscriber(sink);
  ~ScopedLog() { platform::log::set_subscriber(previous); }
};

// Lower-case letters in full-em cells with narrow centred ink (a 100-unit stroke at 450..550), as a
// full-width game font draws them; upper-case letters by the case.
std::shared_ptr<BoxFont> full_width_face() {
  auto face = std::make_shared<BoxFont>();
  for (char32_t c = U'a'; c <= U'z'; ++c) face->add(c, {1000, 450, 550});
  return face;
}

// A full-width face that does not say its units per em.
class NoEmFont final : public BoxFont {
public:
  // The same letters as full_width_face, so the missing units per em is the only reason left not
  // to wrap it.
  NoEmFont() {
    for (char32_t c = U'a'; c <= U'z'; ++c) add(c, {1000, 450, 550});
  }
  std::optional<float> units_per_em() const override { return std::nullopt; }
};

// --- ProportionalLatinFont ---

TEST(ProportionalLatin, FullWidthLettersWithCentredInkAreRespaced) {
  // Every respaced glyph gets its ink moved to start at 0.055 em and an advance of its ink width
  // plus 0.11 em, that is 55 and ink + 110 at 1000 units.
  const std::shared_ptr<BoxFont> face = full_width_face();
  const GlyphId already_fitted = face->add(U'A', {1000, 55, 945});      // ink at 0.055 em, advance w + 0.11 em
  const GlyphId nearly_fitted = face->add(U'B', {1000.4f, 55.3f, 945.3f});  // both differences under 0.5
  const GlyphId wide = face->add(U'C', {1000, 200, 800});
  const GlyphId narrow = face->add(U'D', {600, 100, 500});             // no full-width cell: left alone
  const GlyphId cyrillic = face->add(0x416, {1000, 150, 850});
  const auto [font, wrapped] = wrap_proportional_latin(face);
  ASSERT_TRUE(wrapped);
  // Casting to a reference throws if the wrapper has another type, which fails the test at once.
  const auto& latin = dynamic_cast<const ProportionalLatinFont&>(*font);

  // The ink of 'i' runs from 450 to 550, so it moves by 55 - 450 = -395: the box becomes 55..155
  // and the control point goes from 551 to 156.
  const GlyphId i = face->glyph_id(U'i');
  EXPECT_FLOAT_EQ(font->h_advance_unscaled(i), 100 + 110);
  EXPECT_FLOAT_EQ(font->h_side_bearing_unscaled(i), 55);
  const std::optional<Outline> outline = font->outline(i);
  ASSERT_TRUE(outline);
  EXPECT_EQ(outline->bounds, (OutlineBounds{55, 0, 155, 500}));
  EXPECT_EQ(outline->segments[1].points[1], (OutlinePoint{156, 250})) << "a curve's control moves with its ends";
  EXPECT_EQ(outline->segments[0].points[2], (OutlinePoint{})) << "a line's unused points stay zero";
  EXPECT_FALSE(font->glyph_raster_image(i, 16)) << "the shifted outline is drawn, not the face's image";

  struct Case {
    GlyphId glyph;
    std::optional<LatinAdjustment> want;
  };
  // The wide glyph's ink is 200..800: shift 55 - 200 = -145, advance 600 + 110 = 710, ink then
  // starting at 55. The Cyrillic one is 150..850: shift -95, advance 700 + 110 = 810. The nearly
  // fitted one would move by only -0.3 and change its advance by -0.4, so it gets no entry.
  for (const Case& c : {Case{already_fitted, std::nullopt}, Case{nearly_fitted, std::nullopt},
                        Case{wide, LatinAdjustment{-145, 710, 55}}, Case{narrow, std::nullopt},
                        Case{cyrillic, LatinAdjustment{-95, 810, 55}}}) {
    const LatinAdjustment* adjusted = latin.adjustment(c.glyph);
    EXPECT_EQ(adjusted ? std::optional(*adjusted) : std::nullopt, c.want) << "glyph " << c.glyph;
  }
  EXPECT_FLOAT_EQ(font->h_advance_unscaled(already_fitted), 1000) << "a glyph not in the map is the face's own";
  EXPECT_TRUE(font->glyph_raster_image(already_fitted, 16));
  EXPECT_EQ(font->font_data().error(), kFontDataNotImplemented);
}

TEST(ProportionalLatin, FacesThatAreNotFullWidthComeBackUnchanged) {
  std::vector<std::pair<std::string, GlyphFontRef>> faces{{"DejaVu Sans", load_face_file(fixture_font("latin.ttf"))},
                                                          {"full em, ink at the left", load_face_file(fixture_font("full_em.ttf"))}};
  auto nineteen = full_width_face();  // seven letters drop out: 19 full-width cells are not enough
  // Adding these letters again points them at new glyphs that still have a full-em advance but
  // whose ink is centred at 70 instead of 500.
  for (char32_t c = U't'; c <= U'z'; ++c) nineteen->add(c, {1000, 20, 120});
  faces.emplace_back("nineteen full-width letters", nineteen);
  faces.emplace_back("no units per em", std::make_shared<NoEmFont>());
  for (const auto& [name, face] : faces) {
    ASSERT_TRUE(face);
    const auto [font, wrapped] = wrap_proportional_latin(face);
    EXPECT_FALSE(wrapped) << name;
    // Compares the references, so the very same face must come back, not an equal wrapper around
    // it.
    EXPECT_EQ(font, face) << name;
  }
}

TEST(ProportionalLatin, AGameFontWithCentredLatinIsRespacedToItsInk) {
  const GlyphFontRef face = load_face_file(fixture_font("centred.ttf"));
  ASSERT_TRUE(face);
  const auto [font, wrapped] = wrap_proportional_latin(face);
  ASSERT_TRUE(wrapped);
  const float em = *face->units_per_em();
  for (const char32_t c : {U'a', U'i', U'W'}) {
    // Wrapping keeps the glyph ids, so the same id can be asked of the inner face and of the
    // wrapper.
    const GlyphId glyph = font->glyph_id(c);
    const std::optional<Outline> inner = face->outline(glyph);
    const std::optional<Outline> outline = font->outline(glyph);
    ASSERT_TRUE(inner && outline);
    const float ink = inner->bounds.max_x - inner->bounds.min_x;
    // The new advance never exceeds one em, which matters for letters whose ink is wider than 0.89
    // em.
    EXPECT_FLOAT_EQ(font->h_advance_unscaled(glyph), std::min(ink + 0.11f * em, em)) << static_cast<char>(c);
    EXPECT_FLOAT_EQ(outline->bounds.min_x, 0.055f * em) << static_cast<char>(c);
  }
}

// --- CharSubstitutionFont ---

TEST(CharSubstitution, AMappedCharacterDrawsWithItsTargetsGlyphAndAdvance) {
  auto face = std::make_shared<BoxFont>();
  const GlyphId wave_dash = face->add(0x301C, {1000, 100, 900});
  // The face has its own glyph for the mapped character, with advance 500, so the 1000 expected
  // below shows that the mapping goes before the face's own glyph.
  face->add(0xFF5E, {500, 0, 400});
  const GlyphFontRef font = wrap_char_substitution(face, {{0xFF5E, 0x301C}});
  EXPECT_EQ(font->glyph_id(0xFF5E), wave_dash);
  EXPECT_FLOAT_EQ(font->h_advance_unscaled(font->glyph_id(0xFF5E)), 1000);
  EXPECT_EQ(font->glyph_id(0x301C), wave_dash);
  EXPECT_FALSE(font->glyph_svg_image(wave_dash));
  EXPECT_EQ(wrap_char_substitution(face, {}), face) << "an empty map is dropped";
}

// --- CompositeFont ---

// A primary of 2000 units per em with a full-em Cyrillic Ж and 'A'; the fallback file is Noto Sans
// (1000 units per em) with its proportional Cyrillic.
std::shared_ptr<BoxFont> cyrillic_primary() {
  // Reports ten glyphs although three are added, so the primary takes ids 0 to 9 and the first
  // fallback glyph gets 10.
  auto primary = std::make_shared<BoxFont>(10, 2000.0f);
  primary->add(U'A', {1200, 100, 1100});
  primary->add(0x416, {2000, 200, 1800});
  primary->add(0x10, {0, 0, 0});
  return primary;
}

TEST(CompositeFont, AFileSourceDrawsFullWidthCyrillicFromTheNarrowerFallback) {
  const auto primary = cyrillic_primary();
  const GlyphFontRef noto = load_face_file(fixture_font("cyrillic.ttf"));
  ASSERT_TRUE(noto);
  // Fallback metrics are converted to the primary's units: 2000 / 1000 = 2.
  const float scale = 2.0f;

  const GlyphFontRef by_path = composite_with_fallback_path(primary, fixture_font("cyrillic.ttf"), 0);
  // The primary has this letter, but its advance is a full em of 2000, so the narrower one from
  // the file is used. It has to be asked for before 0x436, as the first fallback character gets id
  // 10 and the next one 11.
  const GlyphId zhe = by_path->glyph_id(0x416);
  EXPECT_EQ(zhe, 10) << "the first fallback glyph follows the primary's ten";
  EXPECT_FLOAT_EQ(by_path->h_advance_unscaled(zhe), noto->h_advance_unscaled(noto->glyph_id(0x416)) * scale);
  const std::optional<Outline> outline = by_path->outline(zhe);
  const std::optional<Outline> theirs = noto->outline(noto->glyph_id(0x416));
  ASSERT_TRUE(outline && theirs);
  EXPECT_FLOAT_EQ(outline->bounds.max_x, theirs->bounds.max_x * scale);
  EXPECT_EQ(by_path->glyph_id(0x436), 11) << "a Cyrillic letter the primary lacks";
  EXPECT_EQ(by_path->glyph_id(U'A'), primary->glyph_id(U'A'));
  // Counts every glyph of the fallback, not just the two handed out so far.
  EXPECT_EQ(by_path->glyph_count(), 10 + noto->glyph_count());
  // A pair with one glyph from each face has no kerning.
  EXPECT_EQ(by_path->kern_unscaled(primary->glyph_id(U'A'), zhe), 0.0f);

  const GlyphFontRef by_face = composite_with_fallback_font(primary, noto);
  EXPECT_EQ(by_face->glyph_id(0x416), primary->glyph_id(0x416)) << "a loaded face keeps the primary's letter";
  // Here 0x416 stays with the primary and takes no fallback id, so 0x436 is the first and gets 10
  // where the path version gave 11.
  EXPECT_EQ(by_face->glyph_id(0x436), 10);
}

TEST(CompositeFont, ControlCharactersNeverComeFromTheFallback) {
  const auto primary = cyrillic_primary();
  auto fallback = std::make_shared<BoxFont>();
  // The fallback does have glyphs for these control characters, so a result of 0 below comes from
  // the rule and not from a missing glyph.
  fallback->add(0x85, {500, 0, 400});
  fallback->add(0x11, {500, 0, 400});
  fallback->add(U'z', {500, 0, 400});
  const GlyphFontRef font = composite_with_fallback_font(primary, fallback);
  EXPECT_EQ(font->glyph_id(0x85), 0);
  EXPECT_EQ(font->glyph_id(0x10), primary->glyph_id(0x10));
  EXPECT_EQ(font->glyph_id(0x11), 0);
  // The fallback is not even asked, for controls the primary has as well as for those it lacks.
  EXPECT_FALSE(fallback->asked(0x10) || fallback->asked(0x11) || fallback->asked(0x85));
  EXPECT_EQ(font->glyph_id(U'z'), 10);
  EXPECT_EQ(font->glyph_id(U'y'), 0);
  // Only 'z' has taken a fallback id, 10, so 11 lies in the fallback's range without a glyph
  // behind it and has no advance.
  EXPECT_FLOAT_EQ(font->h_advance_unscaled(11), 0) << "an id not handed out";
}

TEST(CompositeFont, AnUnusableFallbackFileIsReportedOnceAndLeavesThePrimary) {
  // Has to exist before the composite font is used, or the event would go to the previous
  // subscriber.
  const ScopedLog log;
  const auto primary = cyrillic_primary();
  const std::string missing = fixture_font("missing.ttf");
  const GlyphFontRef font = composite_with_fallback_path(primary, missing, 0);
  // With the file unusable the count falls back to the primary's own ten. This call and the three
  // after it all meet the failed fallback, yet the log below holds a single event.
  EXPECT_EQ(font->glyph_count(), 10u);
  EXPECT_EQ(font->glyph_id(0x436), 0);
  EXPECT_EQ(font->glyph_id(U'A'), primary->glyph_id(U'A'));
  // Id 10 would be the first fallback glyph.
  EXPECT_FALSE(font->outline(10));
  const std::vector<LogSink::Logged> events = log.sink->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "fallback font unusable");
  EXPECT_EQ(events[0].target, "quillmere_render::font");
  EXPECT_EQ(events[0].fields.at("path"), missing);
  EXPECT_FALSE(events[0].fields.at("err").empty());

  // This reader succeeds but returns two bytes that are no font, so the failure comes from parsing
  // and not from reading. The path is still the missing one, but the reader ignores it.
  const GlyphFontRef not_a_font = composite_with_fallback_path(primary, missing, 0, [](const std::string&) {
    return std::expected<FontBytes, std::string>(FontBytes{'n', 'o'});
  });
  EXPECT_EQ(not_a_font->glyph_count(), 10u);
  EXPECT_EQ(log.sink->events().back().fields.at("err"), "invalid font or face index 0");
}

TEST(CompositeFont, FallbackIdsStopAt65535) {
  // The primary uses ids 0 to 65532, which leaves room for two: 65533 and 65534.
  auto primary = std::make_shared<BoxFont>(65533);
  auto fallback = std::make_shared<BoxFont>();
  fallback->add(U'x', {500, 0, 400});
  fallback->add(U'y', {600, 0, 400});
  fallback->add(U'z', {700, 0, 400});
  const GlyphFontRef font = composite_with_fallback_font(primary, fallback);
  EXPECT_EQ(font->glyph_id(U'x'), 65533);
  EXPECT_EQ(font->glyph_id(U'y'), 65534);
  EXPECT_EQ(font->glyph_id(U'z'), 0) << "the list is full";
  // The sum would be 65533 + 100 = 65633, so the count is capped.
  EXPECT_EQ(font->glyph_count(), 65535u);
}

TEST(CompositeFont, TheFallbackFileIsReadOnceWhateverTheThreads) {
  const auto primary = cyrillic_primary();
  // Declared before the font, which keeps a reader referring to it, so the counter outlives the
  // font.
  std::atomic<int> reads = 0;
  const GlyphFontRef font = composite_with_fallback_path(primary, fixture_font("cyrillic.ttf"), 0,
                                                         [&reads](const std::string& path) {
                                                           ++reads;
                                                           return read_font_file_bytes(path);
                                                         });
  std::vector<std::jthread> threads;
  // Sized before the threads start, so the vector never moves and each thread writes an element of
  // its own.
  std::vector<GlyphId> ids(8);
  for (std::size_t t = 0; t < ids.size(); ++t)
    threads.emplace_back([&, t] { ids[t] = font->glyph_id(static_cast<char32_t>(0x430 + t % 2)); });
  // Destroying a jthread joins it, so every id has been written before the checks read them.
  threads.clear();
  EXPECT_EQ(reads.load(), 1);
  for (std::size_t t = 0; t < ids.size(); ++t) EXPECT_EQ(ids[t], ids[t % 2]) << "one id per character";
  // Which of the two characters gets the lower id depends on the threads' timing, so the test only
  // asks that they differ.
  EXPECT_NE(ids[0], ids[1]);
}

}  // namespace
}  // namespace quillmere::render
