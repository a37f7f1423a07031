#include "quillmere-app/effects/src/movies/effect_movie.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "na_mpeg2_decoder/src/demux.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

namespace quillmere::app {

namespace {

using ByteView = std::span<const std::uint8_t>;

constexpr std::int64_t kMaxDuration = std::numeric_limits<std::int32_t>::max();

ByteView piece_bytes(ByteView bytes, const MoviePiece& piece) {
  return bytes.subspan(static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.end - piece.start));
}

// Frames per second of a sequence header's frame_rate_code; none for the reserved codes.
std::optional<double> frame_rate(unsigned code) {
  static constexpr double kRates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  if (code < 1 || code > 8) return std::nullopt;
  return kRates[code - 1];
}

// What the sequence headers of the video packets say, in packet order: the first frame rate named and
// the first non-zero picture size.
struct SequenceFacts {
  std::optional<double> rate;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::uint64_t pictures = 0;  // picture start codes
  std::optional<std::uint64_t> first_pts, last_pts;
  bool later_pts = false;  // the last timestamp came from a packet after the first one's
};

SequenceFacts read_sequence_facts(ByteView bytes, std::span<const MoviePiece> packets) {
  SequenceFacts facts;
  for (const MoviePiece& packet : packets) {
    if (packet.pts) {
      if (facts.first_pts) facts.later_pts = true;
      else facts.first_pts = packet.pts;
      facts.last_pts = packet.pts;
    }
    const ByteView data = piece_bytes(bytes, packet);
    for (std::size_t at = 0; at + 4 <= data.size(); ++at) {
      if (data[at + 2] > 1) {
        at += 2;
        continue;
      }
      if (data[at] != 0 || data[at + 1] != 0 || data[at + 2] != 1) continue;
      const std::uint8_t code = data[at + 3];
      if (code == 0x00) {
        ++facts.pictures;
      } else if (code == 0xB3 && at + 8 <= data.size()) {
        if (!facts.rate) facts.rate = frame_rate(data[at + 7] & 0x0F);
        const std::uint32_t width = (std::uint32_t{data[at + 4]} << 4) | (data[at + 5] >> 4);
        const std::uint32_t height = ((std::uint32_t{data[at + 5]} & 0x0F) << 8) | data[at + 6];
        if (!facts.size && width != 0 && height != 0) facts.size = std::pair{width, height};
      }
    }
  }
  return facts;
}

std::int64_t frame_time_ms(const SequenceFacts& facts) {
  return facts.rate ? std::llround(1000.0 / *facts.rate) : kDefaultMovieFrameMs;
}

// Whether the timestamps span more than the pictures counted can fill: N pictures one frame apart span
// N - 1 frames, and one frame more is allowed for rounding and reordering. A damaged or wrapped last
// timestamp (2^33 - 1 after a few seconds) would otherwise make a short film last a day.
bool span_exceeds_pictures(const SequenceFacts& facts, std::uint64_t span_ticks) {
  const double rate = facts.rate.value_or(25.0);
  return static_cast<double>(span_ticks) * rate > static_cast<double>(facts.pictures) * 90'000.0;
}

std::int32_t duration_from(const SequenceFacts& facts) {
  std::int64_t duration;
  // Timestamps run in decoding order, so with B pictures the last can lie before the first; the count of
  // pictures is then the better estimate, as it is when the span claims more frames than there are.
  if (facts.later_pts && *facts.last_pts >= *facts.first_pts &&
      (facts.pictures == 0 || !span_exceeds_pictures(facts, *facts.last_pts - *facts.first_pts))) {
    const std::uint64_t span_ms = (*facts.last_pts - *facts.first_pts) * 1000 / 90'000;
    duration = static_cast<std::int64_t>(std::min<std::uint64_t>(span_ms, kMaxDuration)) + frame_time_ms(facts);
  } else if (facts.pictures == 0) {
    duration = 0;
  } else {
    const double rate = facts.rate.value_or(25.0);
    duration = std::llround(std::min(static_cast<double>(facts.pictures) * 1000.0 / rate, double(kMaxDuration)));
  }
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(duration, 0, kMaxDuration));
}

void give_back(const EffectMovieDecoder& movie, std::uint64_t from, std::uint64_t to) {
  if (const auto* region = std::get_if<MappedRegion>(&movie.source->storage)) region->release_pages(from, to);
}

void queue(EffectMovieDecoder& movie, std::span<const na_mpeg2::FramePtr> pictures) {
  movie.decoded.insert(movie.decoded.end(), pictures.begin(), pictures.end());
}

// Feeds until the decoder hands back a picture or nothing more can be fed.
void feed(EffectMovieDecoder& movie) {
  const ByteView bytes = movie.source->bytes();
  while (movie.decoded.empty() && !movie.input_ended) {
    if (movie.next_packet < movie.packets.size()) {
      const MoviePiece& piece = movie.packets[static_cast<std::size_t>(movie.next_packet++)];
      const na_mpeg2::DecodeResult result = na_mpeg2::mpeg2_decode(movie.decoder, piece_bytes(bytes, piece), piece.pts);
      if (result) {
        queue(movie, *result);
      } else {
        queue(movie, result.error().pictures);
        movie.input_ended = true;
      }
      if (piece.end >= movie.released_up_to + kMovieReleaseStep) {
        give_back(movie, movie.released_up_to, piece.end);
        movie.released_up_to = piece.end;
      }
    } else if (!movie.flushed) {
      movie.flushed = true;
      const na_mpeg2::DecodeResult result = na_mpeg2::mpeg2_flush(movie.decoder);
      if (result) {
        queue(movie, *result);
      } else {
        queue(movie, result.error().pictures);
        movie.input_ended = true;
      }
    } else {
      return;
    }
  }
}

}  // namespace

std::int32_t estimate_movie_duration(std::span<const std::uint8_t> bytes, std::span<const MoviePiece> video_packets) {
  return duration_from(read_sequence_facts(bytes, video_packets));
}

std::expected<LoadedEffectMovie, EffectMovieRefusal> open_effect_movie(std::int32_t key, std::string_view archive,
                                                                       std::string_view resource, MovieBytes bytes,
                                                                       bool policy_in_force) {
  if (key < 0) return std::unexpected(EffectMovieRefusal{4, "a negative movie number"});
  if (resource.empty()) return std::unexpected(EffectMovieRefusal{4, "no movie name"});
  if (!bytes || bytes->bytes().empty()) return std::unexpected(EffectMovieRefusal{4, "the movie file is empty"});
  const ByteView data = bytes->bytes();

  auto demuxed = na_mpeg2::demux_program_stream(data, kMaxMoviePackets);
  if (!demuxed) return std::unexpected(EffectMovieRefusal{2, demuxed.error()});

  auto movie = std::make_shared<EffectMovieDecoder>();
  std::vector<MoviePiece> whole_packets;
  std::size_t audio_bytes = 0;
  for (const na_mpeg2::DemuxedPacket& packet : *demuxed) {
    if (packet.kind == na_mpeg2::PacketKind::Video) {
      whole_packets.push_back({packet.pts, packet.start, packet.end});
      continue;
    }
    audio_bytes += static_cast<std::size_t>(packet.end - packet.start);
    if (audio_bytes > kMaxMovieAudioBytes)
      return std::unexpected(EffectMovieRefusal{2, "the movie carries more than 256 MiB of audio"});
  }
  const SequenceFacts facts = read_sequence_facts(data, whole_packets);
  const std::int32_t duration = duration_from(facts);
  if (duration == 0 && policy_in_force)
    return std::unexpected(EffectMovieRefusal{2, "the movie's length comes to 0 ms"});
  if (whole_packets.empty()) return std::unexpected(EffectMovieRefusal{2, "the movie has no video"});

  for (const MoviePiece& packet : whole_packets) {
    for (std::uint64_t at = packet.start; at < packet.end; at += kMoviePieceBytes) {
      if (movie->packets.size() >= kMaxMoviePackets)
        return std::unexpected(
            EffectMovieRefusal{2, "the movie holds more than " + std::to_string(kMaxMoviePackets) + " packets"});
      movie->packets.push_back(
          {at == packet.start ? packet.pts : std::nullopt, at, std::min(packet.end, at + kMoviePieceBytes)});
    }
  }
  if (audio_bytes > 0) {
    auto audio = std::make_shared<std::vector<std::uint8_t>>();
    audio->reserve(audio_bytes);
    for (const na_mpeg2::DemuxedPacket& packet : *demuxed)
      if (packet.kind == na_mpeg2::PacketKind::Audio)
        audio->insert(audio->end(), data.begin() + static_cast<std::ptrdiff_t>(packet.start),
                      data.begin() + static_cast<std::ptrdiff_t>(packet.end));
    movie->audio = std::move(audio);
  }

  movie->decoder = na_mpeg2::mpeg2_decoder_new();
  const na_mpeg2::DecodeResult first =
      na_mpeg2::mpeg2_decode(movie->decoder, piece_bytes(data, movie->packets.front()), movie->packets.front().pts);
  if (!first)
    return std::unexpected(EffectMovieRefusal{2, "the first packet does not decode: " + std::string(first.error().message)});
  queue(*movie, *first);
  movie->next_packet = 1;

  if (facts.rate)
    movie->frame_duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(frame_time_ms(facts), 1, kMaxDuration));
  if (facts.size) {
    movie->size_known = true;
    movie->width = facts.size->first;
    movie->height = facts.size->second;
  }
  movie->source = std::move(bytes);
  movie->archive = std::string(archive);
  movie->resource = std::string(resource);
  // Both scans touched the whole file; playback faults in only what it reads from here on.
  give_back(*movie, 0, data.size());
  return LoadedEffectMovie{std::move(movie), duration};
}

std::optional<image::RgbaImage> effect_movie_frame(EffectMovieDecoder& movie, std::int32_t time_ms) {
  const std::uint64_t target =
      static_cast<std::uint64_t>(std::max(time_ms, 0)) / std::max<std::uint32_t>(movie.frame_duration_ms, 1);
  if (movie.shown_frame && *movie.shown_frame > target) reset_effect_movie_decoder(movie);
  while (!movie.shown_frame || *movie.shown_frame < target) {
    if (movie.decoded.empty()) feed(movie);
    if (movie.decoded.empty()) break;
    movie.current = std::move(movie.decoded.front());
    movie.decoded.pop_front();
    movie.shown_frame = movie.shown_frame ? *movie.shown_frame + 1 : 0;
  }
  if (!movie.current || movie.shown_frame == movie.last_output) return std::nullopt;
  movie.last_output = movie.shown_frame;
  const na_mpeg2::Mpeg2Frame& frame = *movie.current;
  image::RgbaImage picture{static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height), {}};
  picture.pixels.assign(static_cast<std::size_t>(frame.width) * frame.height * 4, 0);
  (void)na_mpeg2::ycbcr_to_rgba8(frame, picture.pixels);
  return picture;
}

void reset_effect_movie_decoder(EffectMovieDecoder& movie) {
  movie.decoder = na_mpeg2::mpeg2_decoder_new();
  movie.decoded.clear();
  movie.next_packet = 0;
  movie.shown_frame.reset();
  movie.current.reset();
  movie.last_output.reset();
  movie.released_up_to = 0;
  movie.flushed = false;
  movie.input_ended = false;
}

}  // namespace quillmere::app
