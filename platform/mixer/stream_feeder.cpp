#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/mixer/mixer_core.hpp"

namespace quillmere::platform::mixer {

void fill_stream(StreamFeed& feed) {
  if (feed.ended.load(std::memory_order_relaxed)) return;
  const auto end = [&] { feed.ended.store(true, std::memory_order_release); };
  if (!feed.started) {
    feed.started = true;
    if (feed.start_frame > 0 && !feed.decoder->seek(feed.start_frame)) return end();
  }
  while (feed.ring.free_space() > 0) {
    if (feed.pending.empty()) {
      auto chunk = feed.decoder->decode();
      if (!chunk) return end();  // a decoder error ends the sound
      if (chunk->empty()) {
        // Seek at the end of the data, ahead of the processing side, so the seam plays without a gap;
        // a loop that yields nothing right after its seek ends instead of spinning.
        if (!feed.loop_start || feed.just_looped) return end();
        if (!feed.decoder->seek(*feed.loop_start)) return end();
        feed.just_looped = true;
        continue;
      }
      feed.just_looped = false;
      feed.pending = *chunk;
    }
    feed.pending = feed.pending.subspan(feed.ring.push_some(feed.pending));
  }
}

struct StreamFeeder::State {
  std::mutex mutex;
  std::condition_variable wake;
  std::vector<StreamFeed*> feeds;  // guarded by mutex
  bool stopping = false;           // guarded by mutex
  std::thread thread;
};

StreamFeeder::StreamFeeder(std::size_t capacity) : state_(std::make_unique<State>()) {
  state_->feeds.reserve(capacity);
  state_->thread = std::thread([this] { run(); });
}

StreamFeeder::~StreamFeeder() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->wake.notify_all();
  state_->thread.join();
}

void StreamFeeder::add(StreamFeed& feed) {
  {
    std::lock_guard lock(state_->mutex);
    state_->feeds.push_back(&feed);
  }
  state_->wake.notify_all();
}

void StreamFeeder::remove(StreamFeed& feed) {
  std::lock_guard lock(state_->mutex);
  std::erase(state_->feeds, &feed);
}

void StreamFeeder::run() {
  // A ring holds about half a second: looking every few milliseconds keeps it far from empty without a
  // signal from the processing side (which must not touch a lock).
  constexpr auto kPoll = std::chrono::milliseconds(4);
  std::unique_lock lock(state_->mutex);
  while (!state_->stopping) {
    for (StreamFeed* feed : state_->feeds) fill_stream(*feed);
    state_->wake.wait_for(lock, kPoll);
  }
}

}  // namespace quillmere::platform::mixer
