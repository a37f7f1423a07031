/*
 * Checks four thread primitives against gtest: a mutex that locks its value away after an
 * exception, a many-sender channel, a one-value channel with deadlines, and a wake flag with a
 * polling loop. Lifetimes are driven by scope: moving a sender, receiver or guard into an inner
 * block ends it at a known point, and the next line checks the effect. shared_ptr use counts show
 * whether a value was kept or destroyed. Short sleeps only make the waiting paths likely; the
 * expected values do not depend on exact timing.
 */
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/sync/channel.hpp"
#include "platform/sync/oneshot.hpp"
#include "platform/sync/poisonable_mutex.hpp"
#include "platform/sync/wake_signal.hpp"

namespace {

using namespace quillmere::platform::sync;
using namespace std::chrono_literals;

TEST(PoisonableMutex, AGuardLeftByAnExceptionPoisonsForGood) {
  PoisonableMutex<std::string> slot("before");
  {
    auto guard = slot.lock();
    ASSERT_TRUE(guard);
    **guard = "written";
  }
  EXPECT_FALSE(slot.is_poisoned()) << "a normal exit leaves the value usable";
  EXPECT_EQ(**slot.lock(), "written");

  // The throw leaves the block that holds the guard, so the guard is destroyed during unwinding,
  // before EXPECT_THROW catches the exception.
  EXPECT_THROW(
      {
        auto guard = slot.lock();
        (*guard)->append(" half");
        throw std::runtime_error("writer failed");
      },
      std::runtime_error);
  EXPECT_TRUE(slot.is_poisoned());
  EXPECT_FALSE(slot.lock()) << "a poisoned value is never handed out again";
}

TEST(PoisonableMutex, OnlyAnExceptionThroughTheGuardsOwnScopePoisons) {
  PoisonableMutex<int> slot(1);
  // A guard taken and released while another exception is already in flight (a destructor during
  // unwinding) did not see that exception pass through its section.
  struct LocksWhileUnwinding {
    PoisonableMutex<int>& slot;
    ~LocksWhileUnwinding() {
      auto guard = slot.lock();
      if (guard) **guard = 2;
    }
  };
  try {
    // Built before the throw, so its destructor takes the lock while the exception is in flight.
    LocksWhileUnwinding locker{slot};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(slot.is_poisoned());
  // Reading 2 proves that the destructor did get a guard and write, so the check above did not
  // pass merely because the section was skipped.
  EXPECT_EQ(**slot.lock(), 2);
}

TEST(PoisonOnUnwind, MarksTheStateFlagOnlyOnUnwinding) {
  bool poisoned = false;
  { PoisonOnUnwind mark(poisoned); }
  EXPECT_FALSE(poisoned);
  try {
    PoisonOnUnwind mark(poisoned);
    throw 1;
  } catch (int) {
  }
  EXPECT_TRUE(poisoned);
}

TEST(Channel, KeepsOrderPerSenderAndEndsWhenEverySenderIsGone) {
  auto [sender, receiver] = make_channel<int>();
  constexpr int kPerThread = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([s = sender, t]() mutable {
      // Each value carries its sender: thread 2 sends 4005 for i = 5, and 4005 / 2000 gives back
      // 2.
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(s.send(t * kPerThread + i));
    });
  { auto dropped = std::move(sender); }
  // Starting at -1 lets the value 0 of thread 0 pass the strict comparison.
  std::vector<int> last(4, -1);
  int count = 0;
  // Ends only when the queue is empty and no sender is left. The threads' copies go with their
  // lambdas; the original had to be dropped above, or this loop would wait forever.
  while (auto value = receiver.receive()) {
    const int t = *value / kPerThread;
    EXPECT_GT(*value, last[t]) << "values of one sender arrive in the order sent";
    last[t] = *value;
    ++count;
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(count, 4 * kPerThread);
}

TEST(Channel, ADroppedReceiverFailsSendsAndReleasesQueuedValues) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto probe = std::make_shared<int>(7);
  ASSERT_TRUE(sender.send(probe));
  // One share is held by `probe`, the other by the queue.
  EXPECT_EQ(probe.use_count(), 2);
  { auto gone = std::move(receiver); }
  EXPECT_EQ(probe.use_count(), 1) << "queued values are destroyed with the receiver";
  EXPECT_FALSE(sender.send(probe));
  EXPECT_EQ(probe.use_count(), 1) << "a refused value is destroyed, not kept";
}

TEST(Channel, AValueSentBeforeTheLastSenderGoesIsStillReceived) {
  auto [sender, receiver] = make_channel<int>();
  std::thread producer([s = std::move(sender)]() mutable { s.send(42); });
  // Joining first puts both the send and the end of the sender before the first receive.
  producer.join();
  EXPECT_EQ(receiver.receive(), 42);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(OneShot, ValueDroppedSenderAndDeadline) {
  {
    auto [sender, receiver] = make_oneshot<std::string>();
    std::thread t([s = std::move(sender)]() mutable { s.send("reply"); });
    EXPECT_EQ(receiver.wait(), "reply");
    t.join();
  }
  {
    auto [sender, receiver] = make_oneshot<std::string>();
    std::thread t([s = std::move(sender)]() mutable { std::this_thread::sleep_for(5ms); });
    EXPECT_EQ(receiver.wait(), std::nullopt) << "a sender dropped unsent ends the wait";
    t.join();
  }
  {
    auto [sender, receiver] = make_oneshot<int>();
    auto r = receiver.wait_until(std::chrono::steady_clock::now() + 20ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WaitEnd::TimedOut);
    // A timed-out wait must leave the pair usable, so the same receiver still gets this value.
    sender.send(3);
    EXPECT_EQ(receiver.wait_until(std::chrono::steady_clock::now() + 1s), 3);
  }
  {
    auto [sender, receiver] = make_oneshot<int>();
    { auto gone = std::move(sender); }
    // The distant deadline separates the two outcomes: Closed can only come from the dropped
    // sender.
    auto r = receiver.wait_until(std::chrono::steady_clock::now() + 10s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), WaitEnd::Closed);
  }
}

TEST(OneShot, SendingToAGoneReceiverDestroysTheValue) {
  auto probe = std::make_shared<int>(1);
  auto [sender, receiver] = make_oneshot<std::shared_ptr<int>>();
  { auto gone = std::move(receiver); }
  sender.send(probe);
  EXPECT_EQ(probe.use_count(), 1);
}

TEST(WakeSignal, AWakeBeforeTheWaitIsKept) {
  WakeSignal signal;
  signal.wake();
  signal.wait();  // returns at once: the early wake was not lost
  SUCCEED();
}

TEST(WakeSignal, RunUntilReadySleepsUntilAnotherThreadCompletesTheOperation) {
  std::mutex mutex;
  std::optional<int> result;  // guarded by mutex
  std::thread worker;
  int polls = 0;
  const int value = run_until_ready([&](const std::shared_ptr<WakeSignal>& signal) -> std::optional<int> {
    ++polls;
    // Only the first poll starts the worker; later polls just look at the result.
    if (!worker.joinable()) {
      // `signal` is captured by value, so the worker holds its own share for the wake call.
      worker = std::thread([&, signal] {
        std::this_thread::sleep_for(5ms);
        {
          std::lock_guard lock(mutex);
          result = 42;
        }
        // Woken after the result is stored and the lock released, so the poll that follows finds
        // the value.
        signal->wake();
      });
    }
    std::lock_guard lock(mutex);
    return result;
  });
  // A std::thread destroyed while joinable terminates the program, and the worker uses these
  // locals by reference.
  worker.join();
  EXPECT_EQ(value, 42);
  EXPECT_LE(polls, 3) << "the driving thread sleeps between polls instead of spinning";
}

}  // namespace
