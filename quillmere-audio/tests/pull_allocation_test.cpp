// The host's pull allocates nothing: every allocation of the process is counted while the pulling thread
// says so.

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quillmere-audio/src/audio_output.hpp"
#include "quillmere-audio/src/decoders/audio_decoders.hpp"
#include "quillmere-audio/tests/fixtures/sound_writers.hpp"

namespace {

// The flag belongs to one thread, so allocations made by other threads, such as any that decode
// the stream meanwhile, stay out of the count.
thread_local bool t_counting = false;
std::atomic<std::uint64_t> g_counted{0};

// A size of 0 becomes 1 because malloc(0) may return null, which would be taken for exhausted
// memory and throw. The plain forms pass alignment 0 and so reach malloc. For stricter alignments
// the size is rounded up to a multiple of the alignment, as aligned_alloc expects: 100 bytes
// aligned to 64 become 128.
void* allocate(std::size_t size, std::size_t alignment) {
  if (t_counting) g_counted.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t) ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                                                  : std::malloc(size);
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

// GCC, once it inlines these at -O1 and above, takes the free() of memory from operator new for a
// mismatch; here both sides are ours and use malloc and free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) { return allocate(size, 0); }
void* operator new[](std::size_t size) { return allocate(size, 0); }
void* operator new(std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) { return allocate(size, static_cast<std::size_t>(a)); }
// free() accepts memory from both malloc and aligned_alloc, so the sized, aligned and array forms
// can share it. These must be replaced together with the forms of operator new above.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace quillmere::audio;
using quillmere::platform::mixer::SoundData;
using quillmere::platform::mixer::Tween;

TEST(HostPull, AllocatesNothingWithTwentySoundsAndAStreamPlaying) {
  set_output_sample_rate(48000);
  auto output = create_audio_output();
  const std::uint32_t rates[] = {22050, 32000, 44100, 48000};
  // The index spreads the cases: even sounds loop and have rates of 22050 or 44100, odd ones play
  // once at 32000 or 48000. The odd ones last 0.3 s and so end early in the 2 s of pulling below.
  for (int i = 0; i < 20; ++i) {
    const std::uint32_t rate = rates[i % 4];
    auto sound = decode_audio(std::make_shared<const std::vector<std::uint8_t>>(
        fixtures::write_wave({2, rate, WaveSample::S16, false}, fixtures::sine(200.0 + 50 * i, rate, 0.3, 0.05))));
    ASSERT_TRUE(sound);
    // Some loop, some end during the run, some are stopped or faded by commands between pulls.
    auto handle = output->mixer().play(SoundData{sound->sample_rate, sound->frames},
                                       {.fade_in = Tween{0.01}, .loop_start = i % 2 == 0 ? std::optional<std::uint64_t>(100) : std::nullopt});
    ASSERT_TRUE(handle);
    // Sounds 0, 5, 10 and 15 are stopped with a fade, and 0, 7 and 14 have their panning moved, so
    // sound 0 gets both commands.
    if (i % 5 == 0) {
      ASSERT_TRUE(output->mixer().stop(*handle, Tween{0.2}));
    }
    if (i % 7 == 0) {
      ASSERT_TRUE(output->mixer().set_panning(*handle, 0.1, Tween{0.5}));
    }
  }
  auto stream = open_audio_stream(std::make_shared<const std::vector<std::uint8_t>>(
      fixtures::encode_vorbis(fixtures::sine(330, 44100, 2.0, 0.2), 2, 44100)));
  ASSERT_TRUE(stream);
  ASSERT_TRUE(output->mixer().play_stream(std::move(*stream), {.loop_start = 0}));

  std::uint64_t counted = 0;
  std::thread host([&] {
    // The buffer is allocated before counting starts, and counting ends before the thread cleans
    // up, so the pulls alone are measured. 200 pulls of 480 frames make 2 s.
    std::vector<float> buffer(960);
    t_counting = true;
    g_counted = 0;
    for (int pull = 0; pull < 200; ++pull) mix_audio_into_host_buffer(buffer.data(), buffer.size());
    counted = g_counted.load();
    t_counting = false;
  });
  // The join makes the thread's write to `counted` visible here, so a plain integer is enough.
  host.join();
  EXPECT_EQ(counted, 0u);
}

}  // namespace
