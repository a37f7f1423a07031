/*
 * Gathers the raw readings behind the engine-state document. gather_engine_state asks the reader
 * for each group once and stamps the time. MemoryValueDigest and count_audio_voices condense
 * memory values and sound states into the counts those readings carry.
 */
#include "quillmere-app/host/src/engine_state_input.hpp"

#include <chrono>

#include <fmt/format.h>

namespace quillmere::app {
namespace {

constexpr std::size_t kSamples = 64;

// Milliseconds since 1970 (whole seconds times 1000 plus the truncated nanoseconds); 0 before 1970.
std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // Only the part below one second is left here, so 1.2345 s gives 1000 + 234 ms.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1000000;
}

}  // namespace

// Zero values are counted and hashed but give no sample. The bits feed the hash while the sample
// keeps the sign: key 16 with signed -1 hashes 0xFFFFFFFF and samples "0x00000010" as -1.
void MemoryValueDigest::add_numeric(std::int32_t key, std::uint32_t bits, std::int64_t sample) {
  ++summary_.numeric_var_count;
  ++summary_.mem_values_count;
  state_.add_u32_le(static_cast<std::uint32_t>(key));
  state_.add_u32_le(bits);
  if (bits != 0 && summary_.samples.size() < kSamples)
    summary_.samples.emplace_back(fmt::format("0x{:08X}", static_cast<std::uint32_t>(key)), sample);
}

void MemoryValueDigest::add_signed(std::int32_t key, std::int32_t value) {
  add_numeric(key, static_cast<std::uint32_t>(value), value);
}

void MemoryValueDigest::add_unsigned(std::int32_t key, std::uint32_t value) { add_numeric(key, value, value); }

void MemoryValueDigest::add_text() {
  ++summary_.string_var_count;
  ++summary_.mem_values_count;
}

// Overwrites only the memory-value fields, so stack, flag and heap figures already in the summary
// survive. The reset lets the next walk start from zero.
void MemoryValueDigest::finish(VmDataSummary& summary) {
  summary.samples = std::move(summary_.samples);
  summary.mem_values_count = summary_.mem_values_count;
  summary.numeric_var_count = summary_.numeric_var_count;
  summary.string_var_count = summary_.string_var_count;
  summary.mem_values_fnv1a = state_.value();
  summary_ = VmDataSummary{};
  state_ = platform::bytes::Fnv1a64();
}

AudioVoiceCount count_audio_voices(bool has_audio_output, std::span<const std::uint8_t> first_registry,
                                   std::span<const std::uint8_t> second_registry) {
  AudioVoiceCount count;
  if (!has_audio_output) return count;
  for (std::span<const std::uint8_t> registry : {first_registry, second_registry})
    for (std::uint8_t state : registry) {
      ++count.loaded;
      if (state != kPlaybackStopped) ++count.playing;
    }
  return count;
}

EngineStateInput gather_engine_state(EngineStateReader& reader, bool redacted) {
  EngineStateInput input;
  // The clock is read after all groups, so the timestamp marks the end of the gathering.
  input.runtime = reader.runtime();
  input.media = reader.media();
  input.vm = reader.vm(!redacted);
  input.redacted = redacted;
  input.timestamp_ms = wall_clock_ms();
  return input;
}

}  // namespace quillmere::app
