/*
 * Checks which log calls reach the installed subscriber and what arrives there. A test swaps its
 * own recorder in with set_subscriber, logs through the macros, puts the previous subscriber back
 * and compares the recorded lines. The subscriber is shared by the whole process, so a test that
 * left its own in place would change the outcome of later ones.
 */
#include "platform/log/install.hpp"

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quillmere::platform::log::Event;
using quillmere::platform::log::Level;
using quillmere::platform::log::Subscriber;

// Flattens an event to "target|message" and, if there are fields, appends the first as
// "|name=value"; further fields are ignored.
struct Recorder final : Subscriber {
  explicit Recorder(Level min) : min(min) {}
  Level min_level() const override { return min; }
  void on_event(const Event& e) override {
    // Guards the append in case events come from several threads. The tests read the lines without
    // it, after their logging is done.
    std::lock_guard g(lock);
    lines.push_back(std::string(e.target) + "|" + std::string(e.message) +
                    (e.fields.empty() ? "" : "|" + std::string(e.fields[0].name) + "=" + e.fields[0].value));
  }
  Level min;
  std::mutex lock;
  std::vector<std::string> lines;
};

// Takes INFO from one target only, WARN from every target.
struct OneTargetRecorder final : Subscriber {
  Level min_level() const override { return Level::Info; }
  // This alone would accept Debug from the chosen target; min_level() is what keeps that out, so
  // both have to agree.
  bool wants(Level level, std::string_view target) const override {
    return level >= Level::Warn || target == "quillmere::chosen";
  }
  void on_event(const Event& e) override { lines.push_back(std::string(e.target) + "|" + std::string(e.message)); }
  std::vector<std::string> lines;
};

// Counts how often its formatting runs, to prove a filtered-out call never formats.
struct Counted {
  // Borrowed from the test, whose counter must outlive the log call.
  int* count;
};

}  // namespace

// Takes its format parsing from the int formatter and prints the count after raising it, so
// formatting has a side effect the test can see.
template <>
struct fmt::formatter<Counted> : fmt::formatter<int> {
  auto format(const Counted& c, fmt::format_context& ctx) const {
    ++*c.count;
    return fmt::formatter<int>::format(*c.count, ctx);
  }
};

TEST(Log, SubscriberReceivesEventsAtOrAboveItsLevelOnly) {
  auto rec = std::make_shared<Recorder>(Level::Warn);
  auto previous = quillmere::platform::log::set_subscriber(rec);
  int formatted = 0;
  QM_TRACE("quillmere::test", "trace {}", Counted{&formatted});
  QM_INFO("quillmere::test", "info {}", Counted{&formatted});
  QM_WARN("quillmere::test", "warn {}", 7);
  // The parentheses around the field list keep its comma from splitting the macro's arguments.
  QM_LOG_FIELDS(Level::Error, "quillmere::session", ({"thread", "3"}), "failed {}", "x");
  // Restored before the checks, because a failing ASSERT leaves the test at once and would skip
  // it.
  quillmere::platform::log::set_subscriber(previous);

  EXPECT_EQ(formatted, 0) << "a filtered-out call must not format its message";
  ASSERT_EQ(rec->lines.size(), 2u);
  EXPECT_EQ(rec->lines[0], "quillmere::test|warn 7");
  EXPECT_EQ(rec->lines[1], "quillmere::session|failed x|thread=3");
}

TEST(Log, ASubscriberMaySortByTarget) {
  auto rec = std::make_shared<OneTargetRecorder>();
  auto previous = quillmere::platform::log::set_subscriber(rec);
  using quillmere::platform::log::enabled_for;
  // The answers depend on the subscriber installed at this moment, so they are stored now and
  // checked after it has been swapped out.
  const bool chosen_info = enabled_for(Level::Info, "quillmere::chosen");
  const bool other_info = enabled_for(Level::Info, "quillmere::other");
  const bool other_warn = enabled_for(Level::Warn, "quillmere::other");
  const bool chosen_debug = enabled_for(Level::Debug, "quillmere::chosen");
  QM_INFO("quillmere::chosen", "kept");
  QM_INFO("quillmere::other", "dropped");
  QM_WARN("quillmere::other", "warned");
  quillmere::platform::log::set_subscriber(previous);
  EXPECT_TRUE(chosen_info);
  EXPECT_FALSE(other_info);
  EXPECT_TRUE(other_warn);
  EXPECT_FALSE(chosen_debug) << "below every target's level";
  EXPECT_EQ(rec->lines, (std::vector<std::string>{"quillmere::chosen|kept", "quillmere::other|warned"}));
}

TEST(Log, LoweringTheLevelEnablesTrace) {
  auto rec = std::make_shared<Recorder>(Level::Trace);
  auto previous = quillmere::platform::log::set_subscriber(rec);
  QM_TRACE("quillmere::test", "t");
  quillmere::platform::log::set_subscriber(previous);
  EXPECT_EQ(rec->lines.size(), 1u);
  EXPECT_FALSE(quillmere::platform::log::enabled(Level::Info)) << "the default subscriber is back";
}

TEST(Log, InstallOverDefaultWrapsOnlyTheDefaultSubscriber) {
  using quillmere::platform::log::install_over_default;
  auto rec = std::make_shared<Recorder>(Level::Warn);
  auto previous = quillmere::platform::log::set_subscriber(rec);
  bool made = false;
  // The refusal comes before the factory is called, so no wrapper is built in vain.
  EXPECT_FALSE(install_over_default([&](std::shared_ptr<Subscriber>) {
    made = true;
    return std::make_shared<Recorder>(Level::Warn);
  })) << "a tool's own subscriber stays";
  EXPECT_FALSE(made);
  // A null subscriber brings the default back, which is what lets the next install succeed.
  quillmere::platform::log::set_subscriber(nullptr);

  std::shared_ptr<Subscriber> next;
  auto wrapper = std::make_shared<Recorder>(Level::Error);
  EXPECT_TRUE(install_over_default([&](std::shared_ptr<Subscriber> default_subscriber) {
    next = default_subscriber;
    return wrapper;
  }));
  EXPECT_NE(next, nullptr) << "the default is handed over as the next hop";
  QM_ERROR("quillmere::test", "e");
  EXPECT_EQ(wrapper->lines.size(), 1u);
  // The wrapper now stands in the default's place, so a second install is refused.
  EXPECT_FALSE(install_over_default([](std::shared_ptr<Subscriber> n) { return n; })) << "only over the default";
  quillmere::platform::log::set_subscriber(previous);
}
