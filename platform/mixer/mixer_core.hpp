#pragma once
// What the two sides of the mixer and its decoder thread share (private to platform/mixer).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/mixer/mixer.hpp"
#include "platform/mixer/spsc_ring.hpp"

namespace quillmere::platform::mixer {

enum class CommandKind : std::uint8_t { Play, PauseAll, ResumeAll };
struct Command {
  CommandKind kind = CommandKind::Play;
  std::uint32_t slot = 0;
};

enum class HandleCommandKind : std::uint8_t { Pause, Resume, Stop, SetVolume, SetPanning };
struct HandleCommand {
  HandleCommandKind kind = HandleCommandKind::Pause;
  float value = 0;
  std::uint32_t tween_frames = 0;  // output frames
};

// One streamed sound: the decoder thread fills `ring` (and sets `ended` after its last frame); the
// processing side empties it.
struct StreamFeed {
  StreamFeed(std::unique_ptr<StreamDecoder> d, std::size_t ring_frames, std::optional<std::uint64_t> loop,
             std::uint64_t start)
      : decoder(std::move(d)), ring(ring_frames), loop_start(loop), start_frame(start) {}

  std::unique_ptr<StreamDecoder> decoder;
  SpscRing<StereoFrame> ring;
  const std::optional<std::uint64_t> loop_start;
  const std::uint64_t start_frame;
  std::atomic<bool> ended{false};
  // The decoder thread's own.
  bool started = false;
  bool just_looped = false;            // a seek to the loop start happened and nothing was decoded since
  std::span<const StereoFrame> pending;  // decoded, not yet in the ring
};

// One sound slot. The control side writes the data before it queues the Play command and releases it
// after the slot came back through the return ring; the processing side reads it in between.
struct SlotData {
  explicit SlotData(std::size_t command_capacity) : commands(command_capacity) {}

  std::shared_ptr<const std::vector<StereoFrame>> frames;
  std::unique_ptr<StreamFeed> stream;
  std::uint32_t sample_rate = 0;
  SoundSettings settings;
  SpscRing<HandleCommand> commands;
  std::atomic<SoundPlaybackState> state{SoundPlaybackState::Stopped};
  std::uint32_t generation = 1;  // control side only
};

struct MixerCore {
  MixerCore(const MixerSettings& settings, std::uint32_t rate)
      : output_rate(rate), commands(settings.command_capacity), returns(settings.sound_capacity) {
    slots.reserve(settings.sound_capacity);
    for (std::uint32_t i = 0; i < settings.sound_capacity; ++i)
      slots.push_back(std::make_unique<SlotData>(settings.handle_command_capacity));
  }

  const std::uint32_t output_rate;
  SpscRing<Command> commands;         // control -> processing
  SpscRing<std::uint32_t> returns;    // processing -> control: slots whose sound finished
  std::vector<std::unique_ptr<SlotData>> slots;
  std::atomic<bool> detached{false};
  std::atomic<std::uint64_t> underruns{0};
};

// The decoder thread: fills the rings of the streamed sounds it was given.
class StreamFeeder {
public:
  explicit StreamFeeder(std::size_t capacity);
  ~StreamFeeder();
  StreamFeeder(const StreamFeeder&) = delete;
  StreamFeeder& operator=(const StreamFeeder&) = delete;

  void add(StreamFeed& feed);
  // After this returns the thread no longer touches `feed`.
  void remove(StreamFeed& feed);

private:
  void run();
  struct State;
  std::unique_ptr<State> state_;
};

// Fills `feed`'s ring as far as it goes: decodes, seeks to the loop start at the end, marks the end.
void fill_stream(StreamFeed& feed);

}  // namespace quillmere::platform::mixer
