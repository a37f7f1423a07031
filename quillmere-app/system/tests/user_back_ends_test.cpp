// The back ends of the user calls the interpreter serves itself: modeless dialogs, font families,
// splines and particle frame tables.

#include "quillmere-app/system/src/user_back_ends.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>

#include <unistd.h>

#include <gtest/gtest.h>

#include "quillmere-app/state/src/runtime_state.hpp"
#include "quillmere-app/state/tests/recording_services.hpp"
#include "quillmere-app/state/tests/scipy_oracle.hpp"
#include "quillmere-app/system/src/natural_spline.hpp"

namespace quillmere::app {
namespace {

using vm::ModelessDialogPoll;
using vm::SplinePoint;

// Values chosen to be partly out of range. On creation the first five are limited to 0..128, so -5
// becomes 0 and 300 becomes 128. The last four become flags, so 7 and -1 both turn into 1.
constexpr std::array<std::int32_t, 9> kDialogState = {-5, 300, 64, 0, 128, 7, 0, -1, 1};

// Handles count up from 1, and the limit of 16 concerns dialogs that are open, not handles given
// out. The second half sets the counter near the top of the 32-bit range by hand, since no test
// could open that many.
TEST(ModelessDialogs, SixteenAtMostAndHandlesNeverReused) {
  RuntimeState runtime;
  for (std::int32_t i = 1; i <= 16; ++i) EXPECT_EQ(host_create_modeless_dialog(runtime, kDialogState), i);
  EXPECT_EQ(host_create_modeless_dialog(runtime, kDialogState), std::nullopt) << "the 17th";
  EXPECT_EQ(runtime.user_dialogs.modeless_dialogs.size(), 16u);

  // Closing one makes room; the next takes the next handle above the counter, not the freed one.
  runtime.user_dialogs.modeless_dialogs.erase(3);
  EXPECT_EQ(host_create_modeless_dialog(runtime, kDialogState), 17);

  const ModelessDialog& dialog = runtime.user_dialogs.modeless_dialogs.at(1);
  // The stored values are the normalised form of kDialogState, not a copy of it.
  EXPECT_EQ(dialog.values, (std::array<std::int32_t, 9>{0, 128, 64, 0, 128, 1, 0, 1, 1}));
  EXPECT_EQ(dialog.visible, 0);
  EXPECT_TRUE(dialog.events.empty());

  // The search starts at the counter and steps over handles in use; it never passes the last handle.
  RuntimeState edge;
  edge.user_dialogs.next_modeless_handle = std::numeric_limits<std::int32_t>::max() - 1;
  // Indexing the map creates an entry, so the handle the counter points at is already taken and
  // the search has to step to the next one.
  edge.user_dialogs.modeless_dialogs[std::numeric_limits<std::int32_t>::max() - 1];
  EXPECT_EQ(host_create_modeless_dialog(edge, kDialogState), std::numeric_limits<std::int32_t>::max());
  // The counter stays at the maximum; adding one more would overflow a signed integer.
  EXPECT_EQ(edge.user_dialogs.next_modeless_handle, std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(host_create_modeless_dialog(edge, kDialogState), std::nullopt) << "no handle is left";
}

TEST(ModelessDialogs, PollTakesTheOldestEvent) {
  RuntimeState runtime;
  const std::int32_t handle = *host_create_modeless_dialog(runtime, kDialogState);
  EXPECT_EQ(host_poll_modeless_dialog(runtime, handle).kind, ModelessDialogPoll::Kind::Empty);
  // A handle that was not given out answers Invalid, which callers can tell from an open dialog
  // with no events.
  EXPECT_EQ(host_poll_modeless_dialog(runtime, handle + 1).kind, ModelessDialogPoll::Kind::Invalid);
  auto& events = runtime.user_dialogs.modeless_dialogs.at(handle).events;
  // An event packs its code in the low 32 bits and its value in the high 32. This one reads back
  // as {2, 100}; the next has all ones on top, which reads as the signed value -1.
  events.push_back(2 | (std::uint64_t{100} << 32));
  events.push_back(6 | (std::uint64_t{0xFFFFFFFF} << 32));
  const ModelessDialogPoll first = host_poll_modeless_dialog(runtime, handle);
  EXPECT_EQ(first.kind, ModelessDialogPoll::Kind::Event);
  EXPECT_EQ(first.event, (std::array<std::int32_t, 2>{2, 100}));
  // Each successful poll removes the event it returns, so the second call gets the second event
  // and the third finds the queue empty.
  EXPECT_EQ(host_poll_modeless_dialog(runtime, handle).event, (std::array<std::int32_t, 2>{6, -1}));
  EXPECT_EQ(host_poll_modeless_dialog(runtime, handle).kind, ModelessDialogPoll::Kind::Empty);
}

// Faces from the font slots come first, slot 0 before slot 1, followed by a fixed family. The
// charset listing then adds its own tail.
TEST(FontFamilies, SlotFacesThenTheFixedNames) {
  auto log = std::make_shared<testing::CallLog>();
  testing::RecordingFonts fonts{log};
  RuntimeState runtime;
  struct Case {
    std::int32_t charset;
    std::vector<std::string> tail;
  };
  // MS Gothic closes the list for 128, 134 and 136, after the charset's own family where there is
  // one. Charset 0 gets all three names, this time with MS Gothic in front.
  const Case cases[] = {{128, {"MS Gothic"}},
                        {134, {"Microsoft YaHei", "MS Gothic"}},
                        {136, {"Microsoft JhengHei", "MS Gothic"}},
                        {0, {"MS Gothic", "Microsoft YaHei", "Microsoft JhengHei"}}};
  EXPECT_EQ(list_font_families(runtime, fonts), std::vector<std::string>{"メイリオ"});
  for (const Case& c : cases) {
    std::vector<std::string> expected = {"メイリオ"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(list_charset_font_families(runtime, fonts, c.charset), expected) << c.charset;
  }
  // Slot 1 is listed but slot 2 is not, so a face set there does not show up.
  fonts.faces = {{1, "Noto Sans CJK JP"}, {2, "unused"}};
  EXPECT_EQ(list_font_families(runtime, fonts), (std::vector<std::string>{"Noto Sans CJK JP", "メイリオ"}));
  fonts.faces[0] = "Game Font";
  EXPECT_EQ(list_charset_font_families(runtime, fonts, 128),
            (std::vector<std::string>{"Game Font", "Noto Sans CJK JP", "メイリオ", "MS Gothic"}));
}

TEST(Splines, ConfigureStatusesAndThePointLimit) {
  RuntimeState runtime;
  // Indexing creates spline 5 with no points. Configuring works on existing splines, and handle 6
  // is left out to test that.
  runtime.splines[5];
  const std::vector<SplinePoint> two = {{0, 0, 0}, {100, 50, 10}};
  struct Case {
    std::int32_t handle;
    std::int32_t duration;
    std::size_t points;
    std::int32_t status;
  };
  // Status 2 is too few points, 3 a bad duration, 1 an unknown handle. The point count is tested
  // first: handle 6 with duration 1 and one point gives 2. Durations 0 and 1 are refused, but
  // negative ones down to the minimum are accepted.
  for (const Case c : {Case{5, 10, 1, 2}, Case{5, 1, 2, 3}, Case{6, 10, 2, 1}, Case{6, 1, 1, 2}, Case{5, 10, 2, 0},
                       Case{5, 0, 2, 3}, Case{5, -1, 2, 0}, Case{5, std::numeric_limits<std::int32_t>::min(), 2, 0}})
    EXPECT_EQ(host_configure_spline(runtime, c.handle, c.duration, std::span(two).first(c.points)), c.status)
        << c.handle << " " << c.duration << " " << c.points;
  EXPECT_TRUE(spline_exists(runtime, 5));
  // A refused configuration does not create the spline.
  EXPECT_FALSE(spline_exists(runtime, 6));

  std::vector<SplinePoint> many(150);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = {static_cast<std::int32_t>(i), 0, 0};
  // Too many points is not an error: the first 100 are kept and the rest dropped, so the last x is
  // 99.
  EXPECT_EQ(host_configure_spline(runtime, 5, 10, many), 0);
  EXPECT_EQ(runtime.splines.at(5).points.size(), 100u);
  EXPECT_EQ(runtime.splines.at(5).points.back().x, 99);
}

TEST(Splines, SamplesOnTheLineAndTheCurve) {
  RuntimeState runtime;
  runtime.splines[1];
  runtime.splines[2];
  runtime.splines[3].duration = 10;  // created but never configured: no points
  const std::vector<SplinePoint> two = {{0, 0, 0}, {100, 50, 10}};
  ASSERT_EQ(host_configure_spline(runtime, 1, 10, two), 0);
  // Time 5 of 10 is halfway along a two-point spline, which is a straight line.
  const vm::SplineSample middle = host_sample_spline(runtime, 1, 5);
  EXPECT_FALSE(middle.failed);
  EXPECT_EQ(middle.point, (SplinePoint{50, 25, 5}));
  struct Case {
    std::int32_t handle;
    std::int32_t time;
    std::int32_t status;
  };
  // Valid times run from 0 to the duration less one, so both 10 and -1 give status 4. An unknown
  // handle gives 1, and a spline without points gives -1.
  for (const Case c : {Case{1, 10, 4}, Case{1, -1, 4}, Case{9, 0, 1}, Case{3, 0, -1}}) {
    const vm::SplineSample refused = host_sample_spline(runtime, c.handle, c.time);
    EXPECT_TRUE(refused.failed);
    EXPECT_EQ(refused.status, c.status) << c.handle << " " << c.time;
  }

  // x values 0, 100, 0: the second derivative in the middle is -300, and a quarter of the way x is
  // 68.75, truncated.
  const std::vector<double> xs = {0, 100, 0};
  // With unit spacing and zero at both ends, the middle value m solves 4m = 6 * (0 - 200 + 0), so
  // m = -300.
  EXPECT_EQ(natural_spline_second_derivatives(xs), (std::vector<double>{0, -300, 0}));
  const std::vector<SplinePoint> three = {{0, 0, -10}, {100, 0, -20}, {0, 0, -10}};
  ASSERT_EQ(host_configure_spline(runtime, 2, 100, three), 0);
  // Time 25 of 100 over two segments is the middle of the first. The straight line gives 50 and
  // the curvature adds 0.0625 * 300 = 18.75.
  EXPECT_EQ(host_sample_spline(runtime, 2, 25).point.x, 68);
  // Here the second derivative is 30, so z is -15 - 0.0625 * 30 = -16.875. Rounding down would
  // give -17.
  EXPECT_EQ(host_sample_spline(runtime, 2, 25).point.z, -16) << "truncated towards zero";
  EXPECT_EQ(host_sample_spline(runtime, 2, 0).point, three[0]);

  // The curve overshoots between two extreme points (1.3 times them halfway); it saturates instead of
  // wrapping.
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const std::vector<SplinePoint> steep = {{-kMax, kMax, 0}, {kMax, -kMax, 0}, {kMax, -kMax, 0}, {-kMax, kMax, 0}};
  ASSERT_EQ(host_configure_spline(runtime, 2, 1000, steep), 0);
  // The sample falls in the middle of the second of three segments. y ends at kMin, which is one
  // below the lowest input, -kMax, so the result is limited to the range of the type and not to
  // that of the points.
  EXPECT_EQ(host_sample_spline(runtime, 2, 500).point, (SplinePoint{kMax, kMin, 0}));
}

// The same curve as a reference implementation of natural cubic splines gives, on random point sets.
TEST(Splines, MatchTheNaturalCubicSplineOfScipy) {
  const std::string python = testing::python_with_scipy();
  if (python.empty())
    GTEST_SKIP() << "python3 with scipy (python3-scipy, installed by scripts/setup) is needed for this comparison";

  // The fixed seed makes runs repeatable with one standard library; the distributions may draw
  // other numbers with another.
  std::mt19937 random(20261216);
  std::uniform_int_distribution<std::int32_t> coordinate(-5000, 5000);
  std::uniform_int_distribution<std::size_t> count(3, 12);
  RuntimeState runtime;
  // The process id keeps test runs going on at the same time from sharing the file.
  const auto input = std::filesystem::temp_directory_path() / ("quillmere_spline_" + std::to_string(::getpid()) + ".txt");
  std::ofstream out(input);
  std::vector<std::vector<std::int32_t>> ours;  // per set, x of every sample
  constexpr std::int32_t kDuration = 97;
  for (std::int32_t set = 0; set < 20; ++set) {
    std::vector<SplinePoint> points(count(random));
    for (SplinePoint& p : points) p = {coordinate(random), 0, 0};
    runtime.splines[set];
    ASSERT_EQ(host_configure_spline(runtime, set, kDuration, points), 0);
    for (const SplinePoint& p : points) out << p.x << ' ';
    out << '\n';
    std::vector<std::int32_t>& samples = ours.emplace_back();
    // Sampling stops at kDuration - 1 because the duration itself is refused.
    for (std::int32_t time = 0; time < kDuration; ++time) samples.push_back(host_sample_spline(runtime, set, time).point.x);
  }
  // Closing flushes the buffered text; Python would otherwise read a short file.
  out.close();

  // The knots are 0 to n-1 and a time t maps to (n - 1) * t / 97, the same scale as in the spline
  // code. The script is passed inside double quotes on the command line, so it must not contain
  // any itself. repr prints enough digits to recover the exact double.
  const std::string script =
      "import sys\n"
      "from scipy.interpolate import CubicSpline\n"
      "for line in open(sys.argv[1]):\n"
      "    ys = [float(v) for v in line.split()]\n"
      "    s = CubicSpline(range(len(ys)), ys, bc_type='natural')\n"
      "    print(' '.join(repr(float(s((len(ys) - 1) * min(1.0, t / " + std::to_string(kDuration) + ")))) "
      "for t in range(" + std::to_string(kDuration) + ")))\n";
  const std::string command = python + " -c \"" + script + "\" " + input.string();
  const std::optional<std::string> output = testing::command_output(command);
  // Removed before the ASSERT, which would leave the function and the file behind.
  std::filesystem::remove(input);
  ASSERT_TRUE(output) << command;
  const std::string& answer = *output;

  std::istringstream lines(answer);
  std::string line;
  std::size_t set = 0;
  for (; std::getline(lines, line) && set < ours.size(); ++set) {
    std::istringstream values(line);
    double reference = 0;
    for (std::size_t i = 0; i < ours[set].size(); ++i) {
      // Stops at a line with too few or unreadable numbers instead of comparing against a stale
      // value.
      ASSERT_TRUE(values >> reference) << "set " << set;
      // Rounding may differ by a hair; only a value that close to a whole number could truncate apart.
      const bool on_edge = std::abs(reference - std::round(reference)) < 1e-6;
      // For example, 12.0000001 and 11.9999999 are practically equal but truncate to 12 and 11.
      if (!on_edge) {
        EXPECT_EQ(ours[set][i], static_cast<std::int32_t>(std::trunc(reference))) << "set " << set << " time " << i;
      }
    }
  }
  // Catches output with fewer lines than there are sets, for which the loop above would simply end
  // early.
  EXPECT_EQ(set, ours.size());
}

TEST(ParticleFrameTables, StatusesAndWhatIsStored) {
  auto log = std::make_shared<testing::CallLog>();
  testing::RecordingEffects effects{log};
  // The base is picked to put the limit within reach: 0xFF00 + 0xFF is 0xFFFF and passes, while
  // 0xFF00 + 0x100 is 0x10000 and does not.
  effects.particle_bases = {{4, 0xFF00}};
  RuntimeState runtime;
  const std::vector<std::uint32_t> sixteen(16, 1), seventeen(17, 1), fits = {0xFF}, over = {0x00, 0x100};
  struct Case {
    std::int32_t handle;
    std::int32_t count;
    std::span<const std::uint32_t> first;
    std::span<const std::uint32_t> second;
    std::uint8_t status;
  };
  // 255 is an unknown handle, 7 a bad count or a first table whose length differs from it, and 8 a
  // layer above 0xFFFF. The fourth row has a short first table as well as an offset that is too
  // large; it answers 7, so lengths are checked before sums.
  const Case cases[] = {
      {5, 1, fits, fits, 255},  {4, 17, seventeen, seventeen, 7}, {4, 0, {}, {}, 7},
      {4, 2, fits, over, 7},    {4, 2, std::span(sixteen).first(2), over, 8},
  };
  for (const Case& c : cases)
    EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, c.handle, c.count, c.first, c.second), c.status)
        << c.handle << " " << c.count;
  EXPECT_TRUE(log->calls.empty()) << "a refusal changes nothing";

  // Sixteen is the largest count accepted. The second table has a single entry here, so unlike the
  // first it need not match the count.
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, 4, 16, sixteen, fits), 0);
  // The tables are stored before the screen is updated, so the update can work with the new ones.
  EXPECT_EQ(log->calls, (std::vector<std::string>{"set_particle_frame_tables 4", "update_particle_screen 4"}));
  EXPECT_EQ(effects.frame_tables.at(4).first, sixteen);
  EXPECT_EQ(effects.frame_tables.at(4).second, fits);

  // With one layer the second table is the single entry 0, whatever was given.
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, 4, 1, fits, fits), 0);
  EXPECT_EQ(effects.frame_tables.at(4).first, fits);
  EXPECT_EQ(effects.frame_tables.at(4).second, std::vector<std::uint32_t>{0});

  // The check sums in 32 bits, wrapping: a negative offset lowers a layer below the screen's priority.
  effects.particle_bases[6] = 100;
  // 100 - 5 gives 95, which is in range, and the offset is stored in its unsigned form.
  const std::vector<std::uint32_t> lowered = {0, static_cast<std::uint32_t>(-5)};
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, 6, 2, std::span(sixteen).first(2), lowered), 0);
  EXPECT_EQ(effects.frame_tables.at(6).second, lowered);
  // 100 - 101 wraps to 0xFFFFFFFF.
  const std::vector<std::uint32_t> below_zero = {0, static_cast<std::uint32_t>(-101)};
  EXPECT_EQ(host_configure_particle_frame_tables(runtime, effects, 6, 2, std::span(sixteen).first(2), below_zero), 8)
      << "a sum below 0 reads as above 0xFFFF";
}

}  // namespace
}  // namespace quillmere::app
