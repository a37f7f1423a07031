/*
 * Moves the runtime's outputs into the shared slots that host threads read, and takes a frame's
 * pixels out again for a host. publish_engine_outputs runs on the engine thread and updates the
 * slots one after another, so a reader may briefly find slots from two different publishes. The
 * published frame's id and its handed_out flag link publish_frame to swap_published_frame: the
 * first fills the slot, the second empties it once per frame. The functions at the end adjust a
 * JSON document and turn it into text.
 */
#include "quillmere-hexaplume/src/publish.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/system/src/capture_text.hpp"

namespace quillmere::hexaplume {
namespace {

constexpr std::uint32_t kMaxLogicalSide = 16384;

// A side of 0 is reported as 1 and one of 20000 as 16384.
std::uint32_t clamp_side(std::uint32_t side) { return std::clamp<std::uint32_t>(side, 1, kMaxLogicalSide); }

// A read-back whose length is not width * height * 4 would leave the slot's bytes disagreeing with its
// size (a host copying width * height * 4 bytes would read past them): it is refused, once per frame.
bool frame_is_whole(const FrameView& frame) {
  // Widened before multiplying: 65536 x 65536 would wrap to 0 in 32 bits and match an empty
  // buffer.
  return std::uint64_t{frame.width} * frame.height * 4 == frame.pixels.size();
}

void publish_frame(const std::optional<FrameView>& frame, SessionShared& shared) {
  if (!frame) return;
  auto slot = shared.frame.lock();
  // Returning on a known id also keeps handed_out set, so a repeated publish does not offer
  // swapped-out pixels again.
  if (!slot || (*slot)->id == frame->id) return;
  PublishedFrame& published = **slot;
  if (!frame_is_whole(*frame)) {
    // A refused frame leaves the slot's id alone, so the check above does not stop its next
    // publish; refused_id keeps the warning to one.
    if (std::exchange(published.refused_id, frame->id) != frame->id)
      QM_LOG_FIELDS(platform::log::Level::Warn, "quillmere::session",
                    ({"frame", fmt::format("{}", frame->id)}, {"bytes", fmt::format("{}", frame->pixels.size())},
                     {"width", fmt::format("{}", frame->width)}, {"height", fmt::format("{}", frame->height)}),
                    "read-back frame does not match its size; not published");
    return;
  }
  published.pixels.assign(frame->pixels.begin(), frame->pixels.end());  // reuses the slot's storage
  published.width = frame->width;
  published.height = frame->height;
  published.id = frame->id;
  // The slot holds this frame's own pixels again, so the next swap may take them.
  published.handed_out = false;
}

void publish_events(SessionRuntime& runtime, SessionShared& shared) {
  auto queue = shared.events.lock();
  if (!queue) return;  // the runtime keeps its events
  while (std::optional<HostEvent> event = runtime.pop_host_event()) queue_shared_host_event(**queue, std::move(*event));
}

void publish_current_line(SessionRuntime& runtime, SessionShared& shared) {
  CurrentLine line = runtime.current_line_snapshot();
  // Repaired before the comparison below: the slot holds repaired text, and a raw line with bad
  // bytes would differ from it every time.
  platform::text::make_valid_utf8(line.speaker);
  platform::text::make_valid_utf8(line.text);
  auto slot = shared.current_line.lock();
  if (slot && **slot != line) **slot = std::move(line);
}

}  // namespace

void publish_translation_request(SessionRuntime& runtime, SessionShared& shared) {
  std::string request = runtime.current_translation_request();
  auto slot = shared.translation_request.lock();
  if (slot && **slot != request) (*slot)->assign(request);
}

void publish_engine_outputs(SessionRuntime& runtime, SessionShared& shared, std::uint64_t steps_received,
                            bool faulted) {
  const FrameSize logical = runtime.logical_frame_size();
  const std::optional<FrameView> frame = runtime.frame_readback();
  publish_frame(frame, shared);
  publish_events(runtime, shared);
  publish_current_line(runtime, shared);
  publish_translation_request(runtime, shared);
  shared.text_layout.store(runtime.collect_text_layout());

  const std::uint64_t pending = runtime.pending_host_requests();
  EngineInfo info{};
  info.logical_width = clamp_side(logical.width);
  info.logical_height = clamp_side(logical.height);
  info.ticks_run = runtime.frame_counter();
  info.last_frame_id = frame ? frame->id : 0;
  info.steps_received = steps_received;
  // Saturates instead of wrapping: 4294967296 pending requests are reported as 4294967295, not 0.
  info.pending_host_requests =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(pending, std::numeric_limits<std::uint32_t>::max()));
  info.closing = runtime.closing() ? 1 : 0;
  info.faulted = faulted ? 1 : 0;
  // Stored last, after the attempts to publish the outputs it accompanies.
  if (auto slot = shared.engine_info.lock()) **slot = info;
}

FrameSwap swap_published_frame(SessionShared& shared, std::vector<std::uint8_t>& buffer, std::uint64_t last_id) {
  auto slot = shared.frame.lock();
  if (!slot || (*slot)->id == 0) return {};
  PublishedFrame& published = **slot;
  FrameSwap result{FrameSwap::State::Same, published.id, published.width, published.height};
  // With frame 5 published, two callers passing last_id 4 get different answers: the first swaps,
  // the second gets Same with id 5, because the slot now holds the first caller's old buffer.
  if (published.id == last_id || published.pixels.empty() || published.handed_out) return result;
  std::swap(buffer, published.pixels);
  published.handed_out = true;
  result.state = FrameSwap::State::Swapped;
  return result;
}

void apply_step_count(Json& document, std::uint64_t steps_received) {
  if (steps_received == 0) return;
  // Reached only with a count to write, since this call creates the member when it is missing.
  Json& execution = object_member(document, "execution");
  const auto it = execution.find("stepCount");
  // The type is tested before the value is read. With 12 steps received, a count of 0, a negative
  // one or a text becomes 12, while 7 stays.
  const bool has_own_count = it != execution.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > 0;
  if (!has_own_count) execution["stepCount"] = steps_received;
}

Json& object_member(Json& parent, const char* key) {
  // Indexing adds a missing key as null, which the next line turns into an object.
  Json& member = parent[key];
  if (!member.is_object()) member = Json::object();
  return member;
}

std::string dump_or_empty_object(const Json& document) {
  try {
    return app::dump_capture_json(document);
  } catch (const Json::exception&) {
    return "{}";
  }
}

}  // namespace quillmere::hexaplume
