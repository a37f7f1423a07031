#include "quillmere-app/effects/src/movies/effect_movie.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "na_mpeg2_decoder/src/demux.hpp"
#include "na_mpeg2_decoder/src/yuv_rgba.hpp"

namespace quillmere::app {

using ByteView = std::span<const std::uint8_t>;

// What the index walks learn of the video stream: named, not anonymous, as the indexer a record holds
// keeps a scanner.
namespace movie_scan {

// Frames per second of a sequence header's frame_rate_code; none for the reserved codes.
std::optional<double> frame_rate(unsigned code) {
  static constexpr double kRates[] = {24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
  if (code < 1 || code > 8) return std::nullopt;
  return kRates[code - 1];
}

// What the sequence headers of the video packets say, in packet order: the first frame rate named and
// the first non-zero picture size; and where decoding can restart.
struct SequenceFacts {
  std::optional<double> rate;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::uint64_t pictures = 0;  // picture start codes
  std::optional<std::uint64_t> first_pts, last_pts;
  bool later_pts = false;  // the last timestamp came from a packet after the first one's
  std::vector<MovieEntryPoint> entry_points;
  bool field_pictures = false;  // frames coded as two pictures: picture counts are not frame counts
};

// Reads the start codes of the video stream as one run of bytes across its packets (a start code or a
// header may straddle two), remembering each intra picture that a sequence header leads.
class VideoScanner {
 public:
  void scan(ByteView data, std::uint64_t base) {
    if (pending_) {
      take_header_bytes(data, 0);
      if (header_size_ == header_.size()) finish_pending();
    }
    std::size_t at = 0;
    while (at < data.size()) {
      const void* found = std::memchr(data.data() + at, 1, data.size() - at);
      if (found == nullptr) break;
      const std::size_t one = static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - data.data());
      at = one + 1;
      if (byte_before(data, one, 1) != 0 || byte_before(data, one, 2) != 0) continue;
      if (pending_) finish_pending();
      pending_ = true;
      code_offset_ = one >= 2 ? base + one - 2 : history_offset_[2 - one - 1];
      header_size_ = 0;
      take_header_bytes(data, one + 1);
      if (header_size_ == header_.size()) finish_pending();
    }
    remember_tail(data, base);
  }

  // One piece of the video in packet order, with its packet's timestamp (on its first piece only).
  void take(ByteView data, std::uint64_t base, std::optional<std::uint64_t> pts) {
    if (pts) {
      if (facts_.first_pts) facts_.later_pts = true;
      else facts_.first_pts = pts;
      facts_.last_pts = pts;
    }
    scan(data, base);
  }

  // Whether the last entry point found has its frame for good: no more leading B pictures can follow.
  bool last_entry_settled() const { return !counting_leading_b_; }

  SequenceFacts finish() {
    if (pending_) finish_pending();
    if (facts_.field_pictures) facts_.entry_points.clear();
    return std::move(facts_);
  }

  const SequenceFacts& facts() const { return facts_; }

 private:
  // The byte `back` places before data[at], from the earlier packets' tail when it lies before them.
  std::uint8_t byte_before(ByteView data, std::size_t at, std::size_t back) const {
    if (at >= back) return data[at - back];
    const std::size_t into_history = back - at - 1;
    return into_history < history_size_ ? history_[into_history] : 0xFF;
  }

  void remember_tail(ByteView data, std::uint64_t base) {
    for (std::size_t i = data.size() > 2 ? data.size() - 2 : 0; i < data.size(); ++i) {
      history_[1] = history_[0];
      history_offset_[1] = history_offset_[0];
      history_[0] = data[i];
      history_offset_[0] = base + i;
      history_size_ = std::min<std::size_t>(history_size_ + 1, 2);
    }
  }

  void take_header_bytes(ByteView data, std::size_t from) {
    while (header_size_ < header_.size() && from < data.size()) header_[header_size_++] = data[from++];
  }

  void finish_pending() {
    pending_ = false;
    if (header_size_ == 0) return;
    const std::uint8_t code = header_[0];
    const auto at = [&](std::size_t i) -> std::optional<std::uint8_t> {
      if (i < header_size_) return header_[i];
      return std::nullopt;
    };
    if (code == 0x00) {
      const std::uint64_t index = facts_.pictures++;
      const std::uint8_t type = at(2) ? (*at(2) >> 3) & 7 : 0;
      if (type == 3) {
        // A B picture right after an intra picture in decoding order is shown before it.
        if (counting_leading_b_) ++facts_.entry_points.back().frame;
      } else {
        counting_leading_b_ = false;
      }
      if (type == 1 && sequence_lead_) {
        facts_.entry_points.push_back({*sequence_lead_, index});
        counting_leading_b_ = true;
      }
      sequence_lead_.reset();
      return;
    }
    if (code == 0xB3) {
      sequence_lead_ = code_offset_;
      if (header_size_ >= 5) {
        if (!facts_.rate) facts_.rate = frame_rate(header_[4] & 0x0F);
        const std::uint32_t width = (std::uint32_t{header_[1]} << 4) | (header_[2] >> 4);
        const std::uint32_t height = ((std::uint32_t{header_[2]} & 0x0F) << 8) | header_[3];
        if (!facts_.size && width != 0 && height != 0) facts_.size = std::pair{width, height};
      }
      return;
    }
    if (code == 0xB5) {
      // A picture coding extension of a field picture (structure 1 or 2, not 3 the frame).
      if (header_size_ >= 4 && (header_[1] >> 4) == 8 && (header_[3] & 3) != 3) facts_.field_pictures = true;
      return;
    }
    // User data and group headers may stand between a sequence header and its picture; nothing else.
    if (code != 0xB2 && code != 0xB8) sequence_lead_.reset();
  }

  SequenceFacts facts_;
  std::array<std::uint8_t, 8> header_{};  // the start code's id byte and what follows it
  std::size_t header_size_ = 0;
  bool pending_ = false;
  std::uint64_t code_offset_ = 0;
  std::array<std::uint8_t, 2> history_{};  // the last bytes of the earlier packets, the newest first
  std::array<std::uint64_t, 2> history_offset_{};
  std::size_t history_size_ = 0;
  std::optional<std::uint64_t> sequence_lead_;  // a sequence header not yet followed by a picture
  bool counting_leading_b_ = false;
};

}  // namespace movie_scan

using movie_scan::SequenceFacts;
using movie_scan::VideoScanner;

namespace {

constexpr std::int64_t kMaxDuration = std::numeric_limits<std::int32_t>::max();
// A mapped film whose file was cut short: its pages past the new end cannot be read.
constexpr std::string_view kFileCutShort = "the movie file is shorter than when it was opened";

ByteView piece_bytes(ByteView bytes, const MoviePiece& piece) {
  return bytes.subspan(static_cast<std::size_t>(piece.start), static_cast<std::size_t>(piece.end - piece.start));
}

SequenceFacts read_sequence_facts(ByteView bytes, std::span<const MoviePiece> packets) {
  VideoScanner scanner;
  for (const MoviePiece& packet : packets) scanner.take(piece_bytes(bytes, packet), packet.start, packet.pts);
  return scanner.finish();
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

}  // namespace

struct MovieIndexer {
  na_mpeg2::DemuxCursor cursor;
  VideoScanner scanner;
  std::vector<std::uint8_t> audio;  // shared with the mixer only once the index is whole
  std::size_t scanned = 0;          // pieces of the packet index the scanner has read
  std::size_t published = 0;        // entry points of the scanner's handed to the movie
  std::uint64_t released = 0;       // the pages behind the walk were given back up to here
  bool rate_taken = false;          // the movie's frame duration came from a sequence header
  std::uint64_t slice_bytes = kMovieIndexSliceBytes;  // what one slice walks
  // Set past the open: each slice asks it for what it adds to the record.
  std::optional<image::ImageBudget> budget;
  std::string what;  // the movie, as the budget's refusal names it
};

void MovieIndexerDeleter::operator()(MovieIndexer* indexer) const { std::default_delete<MovieIndexer>{}(indexer); }

namespace {

// Where the walk has read everything before: the next piece to scan, else the demultiplexer's cursor.
std::uint64_t index_reach(const EffectMovieDecoder& movie) {
  const MovieIndexer& index = *movie.indexer;
  return index.scanned < movie.packets.size() ? movie.packets[index.scanned].start : index.cursor.offset;
}

// Takes the frame rate and the picture size from the sequence headers seen, where the movie has none.
void take_stream_facts(EffectMovieDecoder& movie, const SequenceFacts& facts, bool& rate_taken) {
  if (!rate_taken && facts.rate) {
    movie.frame_duration_ms = static_cast<std::uint32_t>(std::clamp<std::int64_t>(frame_time_ms(facts), 1, kMaxDuration));
    rate_taken = true;
  }
  if (!movie.size_known && facts.size) {
    movie.size_known = true;
    movie.width = facts.size->first;
    movie.height = facts.size->second;
  }
}

// Hands the movie the entry points whose frames are settled: all but a last one that leading B
// pictures may still move. A stream of field pictures has none.
void publish_entry_points(EffectMovieDecoder& movie) {
  MovieIndexer& index = *movie.indexer;
  const SequenceFacts& facts = index.scanner.facts();
  if (facts.field_pictures) {
    movie.entry_points.clear();
    index.published = facts.entry_points.size();
    return;
  }
  const std::size_t settled = facts.entry_points.size() - (index.scanner.last_entry_settled() || facts.entry_points.empty() ? 0 : 1);
  for (; index.published < settled; ++index.published) movie.entry_points.push_back(facts.entry_points[index.published]);
}

// The index reached the end of the file (or stopped, `whole` false): the entry points, the audio and,
// for a whole index, the exact length go to the movie, and the walk's state goes.
void finish_index(EffectMovieDecoder& movie, bool whole) {
  MovieIndexer& index = *movie.indexer;
  const SequenceFacts facts = index.scanner.finish();
  // A stopped index keeps the entry points it handed over: the scanner may have read past what stayed.
  if (whole) movie.entry_points = facts.entry_points;
  take_stream_facts(movie, facts, index.rate_taken);
  if (whole) movie.indexed_duration_ms = duration_from(facts);
  if (!index.audio.empty()) movie.audio = std::make_shared<const std::vector<std::uint8_t>>(std::move(index.audio));
  give_back(movie, index.released, movie.source->bytes().size());
  movie.indexer.reset();
}

// What the record holds for its index: the pieces, the entry points and the audio copy.
std::uint64_t index_bytes(const EffectMovieDecoder& movie) {
  const std::uint64_t audio = movie.audio ? movie.audio->size() : movie.indexer ? movie.indexer->audio.size() : 0;
  return movie.packets.size() * sizeof(MoviePiece) + movie.entry_points.size() * sizeof(MovieEntryPoint) + audio;
}

// One slice of the walk: the pieces not scanned yet, then further packets from the demultiplexer, until
// `bytes` of payload (video scanned, audio copied) were read, the demultiplexer passed `bytes` of the
// file, or the file ends, which finishes the index. A refusal (a cap, or the budget past the open) comes back with the walk as it stood before it.
std::optional<EffectMovieRefusal> walk_index(EffectMovieDecoder& movie, std::uint64_t bytes) {
  MovieIndexer& index = *movie.indexer;
  const ByteView data = movie.source->bytes();
  const std::uint64_t held_before = index_bytes(movie);
  const std::size_t pieces_before = movie.packets.size();
  const std::size_t entries_before = movie.entry_points.size();
  const std::size_t audio_before = index.audio.size();
  std::optional<EffectMovieRefusal> refusal;
  // `walked` counts the payload read (video scanned, audio copied); `passed` the file the demultiplexer
  // went over, so a stretch of padding or of streams the film does not play also ends a slice.
  std::uint64_t walked = 0, passed = 0;
  const auto sink = [&](const na_mpeg2::DemuxedPacket& packet) {
    const std::uint64_t length = packet.end - packet.start;
    if (packet.kind == na_mpeg2::PacketKind::Audio) {
      if (refusal) return;
      if (length > kMaxMovieAudioBytes - index.audio.size()) {
        refusal = EffectMovieRefusal{2, "the movie carries more than 256 MiB of audio"};
        return;
      }
      const auto from = data.begin() + static_cast<std::ptrdiff_t>(packet.start);
      index.audio.insert(index.audio.end(), from, from + static_cast<std::ptrdiff_t>(length));
      walked += length;
      return;
    }
    for (std::uint64_t at = packet.start; at < packet.end && movie.packets.size() <= kMaxMoviePackets;
         at += kMoviePieceBytes)
      movie.packets.push_back(
          {at == packet.start ? packet.pts : std::nullopt, at, std::min(packet.end, at + kMoviePieceBytes)});
    if (movie.packets.size() > kMaxMoviePackets && !refusal)
      refusal = EffectMovieRefusal{2, "the movie holds more than " + std::to_string(kMaxMoviePackets) + " packets"};
  };
  // The pages behind the walk go back every index release step, so a slice holds about a MiB of the file.
  const auto give_back_behind = [&] {
    const std::uint64_t reach = index_reach(movie);
    if (reach < index.released + kMovieIndexReleaseStep) return;
    give_back(movie, index.released, reach);
    index.released = reach;
  };
  while (walked < bytes && !refusal) {
    if (!movie.source->readable()) {
      refusal = EffectMovieRefusal{2, std::string(kFileCutShort)};
      break;
    }
    if (index.scanned < movie.packets.size()) {
      const MoviePiece& piece = movie.packets[index.scanned++];
      index.scanner.take(piece_bytes(data, piece), piece.start, piece.pts);
      walked += piece.end - piece.start;
      give_back_behind();
      continue;
    }
    if (index.cursor.ended || passed >= bytes) break;
    const std::uint64_t from = index.cursor.offset;
    const std::uint64_t stop = from + std::min(bytes - std::max(walked, passed), kMovieIndexReleaseStep);
    if (auto demuxed = na_mpeg2::demux_program_stream_until(data, index.cursor, stop, kMaxMoviePackets, sink); !demuxed)
      refusal = EffectMovieRefusal{2, std::move(demuxed).error()};
    passed += index.cursor.offset > from ? index.cursor.offset - from : 0;
  }
  movie.index_work_bytes += std::max(walked, passed);
  if (!refusal) {
    publish_entry_points(movie);
    if (index.budget) {
      const std::uint64_t added = index_bytes(movie) - held_before;
      if (auto fits = index.budget->admit(added, index.what); !fits) refusal = EffectMovieRefusal{2, fits.error().message};
      else movie.charge.set(movie.charge.bytes() + added);
    }
  }
  if (refusal) {
    // What the refused slice added goes: only what was admitted stays held.
    movie.packets.resize(pieces_before);
    movie.entry_points.resize(entries_before);
    index.audio.resize(audio_before);
    index.scanned = std::min(index.scanned, pieces_before);
    return refusal;
  }
  if (index.cursor.ended && index.scanned == movie.packets.size()) finish_index(movie, true);
  return std::nullopt;
}

// The last video timestamp among the packets of the file's last `tail` bytes.
std::optional<std::uint64_t> last_video_pts(EffectMovieDecoder& movie, std::uint64_t tail) {
  if (!movie.source->readable()) return std::nullopt;
  const ByteView data = movie.source->bytes();
  na_mpeg2::DemuxCursor cursor;
  cursor.offset = data.size() > tail ? data.size() - tail : 0;
  std::optional<std::uint64_t> last;
  (void)na_mpeg2::demux_program_stream_until(data, cursor, data.size(), kMaxMoviePackets,
                                             [&](const na_mpeg2::DemuxedPacket& packet) {
                                               if (packet.kind == na_mpeg2::PacketKind::Video && packet.pts) last = packet.pts;
                                             });
  movie.index_work_bytes += data.size() - cursor.offset;
  return last;
}

// The length of a film whose index covers its start only: from its first timestamp to the last one of
// its end, unless that span claims far more pictures than the start's density gives the whole file (a
// damaged last timestamp), when it is the pictures so counted; a film without timestamps also counts.
std::int32_t estimated_duration(EffectMovieDecoder& movie) {
  const SequenceFacts& head = movie.indexer->scanner.facts();
  const std::uint64_t size = movie.source->bytes().size();
  const std::uint64_t reach = std::max<std::uint64_t>(index_reach(movie), 1);
  SequenceFacts whole;
  whole.rate = head.rate;
  whole.pictures = static_cast<std::uint64_t>(static_cast<double>(head.pictures) * static_cast<double>(size) /
                                              static_cast<double>(reach));
  whole.first_pts = head.first_pts;
  if (head.first_pts) {
    whole.last_pts = last_video_pts(movie, kMovieTailBytes);
    whole.later_pts = whole.last_pts.has_value();
  }
  // The density of the start is a guess for the whole: only a span four times past it counts as damaged.
  SequenceFacts guard = whole;
  guard.pictures = whole.pictures > UINT64_MAX / 4 ? UINT64_MAX : whole.pictures * 4;
  if (whole.later_pts && *whole.last_pts >= *whole.first_pts &&
      !span_exceeds_pictures(guard, *whole.last_pts - *whole.first_pts))
    return duration_from(guard);
  whole.later_pts = false;
  return duration_from(whole);
}

std::uint64_t picture_bytes(const na_mpeg2::Mpeg2Frame& frame) {
  return frame.luma.size() + frame.cb.size() + frame.cr.size();
}

void queue(EffectMovieDecoder& movie, std::span<const na_mpeg2::FramePtr> pictures) {
  for (const na_mpeg2::FramePtr& picture : pictures) {
    if (!picture) continue;
    ++movie.pictures_decoded;
    movie.work_bytes += picture_bytes(*picture);
  }
  movie.decoded.insert(movie.decoded.end(), pictures.begin(), pictures.end());
}

void take_result(EffectMovieDecoder& movie, const na_mpeg2::DecodeResult& result) {
  if (result) {
    queue(movie, *result);
  } else {
    queue(movie, result.error().pictures);
    movie.input_ended = true;
  }
}

// A film cut short under its mapping ends where it stands: its input ends before a read past the file.
bool input_cut_short(EffectMovieDecoder& movie) {
  if (movie.source->readable()) return false;
  movie.input_ended = true;
  return true;
}

// Feeds until the decoder hands back a picture or nothing more can be fed.
void feed(EffectMovieDecoder& movie) {
  const ByteView bytes = movie.source->bytes();
  while (movie.decoded.empty() && !movie.input_ended) {
    if (movie.next_packet < movie.packets.size()) {
      if (input_cut_short(movie)) return;
      const MoviePiece& piece = movie.packets[static_cast<std::size_t>(movie.next_packet++)];
      take_result(movie, na_mpeg2::mpeg2_decode(movie.decoder, piece_bytes(bytes, piece), piece.pts));
      if (piece.end >= movie.released_up_to + kMovieReleaseStep) {
        give_back(movie, movie.released_up_to, piece.end);
        movie.released_up_to = piece.end;
      }
    } else if (movie.indexer) {
      index_effect_movie(movie);
    } else if (!movie.flushed) {
      movie.flushed = true;
      take_result(movie, na_mpeg2::mpeg2_flush(movie.decoder));
    } else {
      return;
    }
  }
}

// The last entry point at or before `target`, when restarting there beats decoding on from the frame
// shown (or from the start, when nothing is shown yet).
const MovieEntryPoint* restart_point(const EffectMovieDecoder& movie, std::uint64_t target) {
  const auto after = std::upper_bound(movie.entry_points.begin(), movie.entry_points.end(), target,
                                      [](std::uint64_t frame, const MovieEntryPoint& entry) { return frame < entry.frame; });
  if (after == movie.entry_points.begin()) return nullptr;
  const MovieEntryPoint& entry = *std::prev(after);
  if (entry.frame == 0) return nullptr;  // the start itself
  if (movie.shown_frame && *movie.shown_frame <= target && entry.frame <= *movie.shown_frame + kMovieRestartMargin)
    return nullptr;
  return &entry;
}

// A fresh decoder fed from the entry point's sequence header; the pages behind it are given back.
void restart_at(EffectMovieDecoder& movie, const MovieEntryPoint& entry) {
  reset_effect_movie_decoder(movie);
  const auto after = std::upper_bound(movie.packets.begin(), movie.packets.end(), entry.offset,
                                      [](std::uint64_t offset, const MoviePiece& piece) { return offset < piece.start; });
  if (after == movie.packets.begin()) return;
  const auto index = static_cast<std::uint64_t>(std::distance(movie.packets.begin(), after) - 1);
  const MoviePiece& piece = movie.packets[static_cast<std::size_t>(index)];
  if (entry.offset >= piece.end || input_cut_short(movie)) return;
  movie.restart_frame = entry.frame;
  movie.next_packet = index + 1;
  const MoviePiece part{entry.offset == piece.start ? piece.pts : std::nullopt, entry.offset, piece.end};
  take_result(movie, na_mpeg2::mpeg2_decode(movie.decoder, piece_bytes(movie.source->bytes(), part), part.pts));
  give_back(movie, 0, entry.offset);
  movie.released_up_to = entry.offset;
}

}  // namespace

std::uint64_t movie_decoder_bytes(std::uint32_t width, std::uint32_t height) {
  // The decoder's pool of pictures at the macroblock-aligned size, 4:2:0 samples.
  constexpr std::uint64_t kPooledPictures = 8;
  const std::uint64_t aligned = ((std::uint64_t{width} + 15) & ~std::uint64_t{15}) * ((std::uint64_t{height} + 15) & ~std::uint64_t{15});
  return kPooledPictures * aligned * 3 / 2;
}

std::uint64_t take_effect_movie_work(EffectMovieDecoder& movie) { return std::exchange(movie.work_bytes, 0); }

std::int32_t estimate_movie_duration(std::span<const std::uint8_t> bytes, std::span<const MoviePiece> video_packets) {
  return duration_from(read_sequence_facts(bytes, video_packets));
}

std::expected<LoadedEffectMovie, EffectMovieRefusal> open_effect_movie(std::int32_t key, std::string_view archive,
                                                                       std::string_view resource, MovieBytes bytes,
                                                                       bool policy_in_force,
                                                                       const image::ImageBudget* budget,
                                                                       std::uint64_t released,
                                                                       std::uint64_t slice_bytes) {
  if (key < 0) return std::unexpected(EffectMovieRefusal{4, "a negative movie number"});
  if (resource.empty()) return std::unexpected(EffectMovieRefusal{4, "no movie name"});
  if (!bytes || bytes->bytes().empty()) return std::unexpected(EffectMovieRefusal{4, "the movie file is empty"});
  const ByteView data = bytes->bytes();

  // The first slice of the index (and on, until the first video packet): a short film is indexed whole
  // here, a long one from later slices. The walk gives the pages behind it back as it goes.
  auto movie = std::make_shared<EffectMovieDecoder>();
  movie->source = std::move(bytes);
  movie->indexer.reset(std::make_unique<MovieIndexer>().release());
  movie->indexer->slice_bytes = std::max<std::uint64_t>(slice_bytes, 1);
  do {
    if (auto refused = walk_index(*movie, movie->indexer->slice_bytes))
      return std::unexpected(std::move(*refused));
  } while (movie->indexer && movie->packets.empty());
  std::int32_t duration;
  if (movie->indexer) {
    take_stream_facts(*movie, movie->indexer->scanner.facts(), movie->indexer->rate_taken);
    duration = estimated_duration(*movie);
  } else {
    duration = movie->indexed_duration_ms.value_or(0);
    movie->indexed_duration_ms.reset();
  }
  if (duration == 0 && policy_in_force)
    return std::unexpected(EffectMovieRefusal{2, "the movie's length comes to 0 ms"});
  if (movie->packets.empty()) return std::unexpected(EffectMovieRefusal{2, "the movie has no video"});
  // The decoder's pictures are sized by the stream's own headers; until one names a size the largest
  // picture the decoder accepts is what a game could make it hold. The packet index grows with the file.
  const std::uint64_t held = (movie->size_known ? movie_decoder_bytes(movie->width, movie->height)
                                                : movie_decoder_bytes(4096, 4096)) +
                             index_bytes(*movie) + (movie->source->mapped() ? 0 : data.size());
  if (budget != nullptr) {
    if (auto fits = budget->admit(held, "movie " + std::string(resource), released); !fits)
      return std::unexpected(EffectMovieRefusal{2, fits.error().message});
    movie->charge = budget->charge(held);
    if (movie->indexer) {
      movie->indexer->budget = *budget;
      movie->indexer->what = "the index of movie " + std::string(resource);
    }
  }
  if (MovieIndexer* index = movie->indexer.get()) {
    // The audio grows with the index: room for what the start's share of it gives the whole file, so
    // it is seldom moved (and held twice) while it grows.
    const double share = static_cast<double>(index->audio.size()) / static_cast<double>(std::max<std::uint64_t>(index->cursor.offset, 1));
    index->audio.reserve(static_cast<std::size_t>(
        std::min(static_cast<double>(kMaxMovieAudioBytes), share * static_cast<double>(data.size()) * 1.25)));
  }

  if (!movie->source->readable()) return std::unexpected(EffectMovieRefusal{2, std::string(kFileCutShort)});
  movie->decoder = na_mpeg2::mpeg2_decoder_new();
  const na_mpeg2::DecodeResult first =
      na_mpeg2::mpeg2_decode(movie->decoder, piece_bytes(data, movie->packets.front()), movie->packets.front().pts);
  if (!first)
    return std::unexpected(EffectMovieRefusal{2, "the first packet does not decode: " + std::string(first.error().message)});
  queue(*movie, *first);
  movie->next_packet = 1;
  movie->archive = std::string(archive);
  movie->resource = std::string(resource);
  // The first packet's pages and any the walks left; playback faults in only what it reads from here on.
  give_back(*movie, 0, data.size());
  if (movie->indexer) movie->indexer->released = index_reach(*movie);
  return LoadedEffectMovie{std::move(movie), duration};
}

void index_effect_movie(EffectMovieDecoder& movie, std::uint64_t most_bytes) {
  if (!movie.indexer || most_bytes == 0) return;
  if (walk_index(movie, std::min(movie.indexer->slice_bytes, most_bytes))) finish_index(movie, false);
}

std::uint64_t index_effect_movie_within(EffectMovieDecoder& movie, std::uint64_t most_bytes) {
  const std::uint64_t before = movie.index_work_bytes;
  std::uint64_t walked = 0;
  // A walk can read a little past what it is given: it is given that much less.
  while (movie.indexer && walked + kMovieIndexOvershootBytes < most_bytes) {
    index_effect_movie(movie, most_bytes - kMovieIndexOvershootBytes - walked);
    const std::uint64_t now = movie.index_work_bytes - before;
    if (now == walked) break;
    walked = now;
  }
  return walked;
}

bool effect_movie_sound_pending(const EffectMovieDecoder& movie) {
  return movie.indexer && !movie.indexer->audio.empty();
}

std::uint64_t take_effect_movie_index_work(EffectMovieDecoder& movie) { return std::exchange(movie.index_work_bytes, 0); }

std::optional<MoviePictureSize> advance_effect_movie(EffectMovieDecoder& movie, std::int32_t time_ms,
                                                     std::uint64_t most_index_bytes) {
  const std::uint64_t target =
      static_cast<std::uint64_t>(std::max(time_ms, 0)) / std::max<std::uint32_t>(movie.frame_duration_ms, 1);
  // A frame past what the index has seen is indexed to first, so that a seek there restarts at the intra
  // picture before it instead of decoding every picture on the way. The walk is bounded as a frame's
  // is: a seek to the end of a gibibyte film just opened would otherwise walk it whole in one call.
  const std::uint64_t walked_before = movie.index_work_bytes;
  while (movie.indexer && movie.indexer->scanner.facts().pictures <= target + kMovieRestartMargin) {
    const std::uint64_t walked = movie.index_work_bytes - walked_before;
    if (walked + kMovieIndexOvershootBytes >= most_index_bytes) return std::nullopt;
    index_effect_movie(movie, most_index_bytes - kMovieIndexOvershootBytes - walked);
  }
  if (const MovieEntryPoint* entry = restart_point(movie, target)) restart_at(movie, *entry);
  else if (movie.shown_frame && *movie.shown_frame > target) reset_effect_movie_decoder(movie);
  while (!movie.shown_frame || *movie.shown_frame < target) {
    if (movie.decoded.empty()) feed(movie);
    if (movie.decoded.empty()) break;
    na_mpeg2::FramePtr next = std::move(movie.decoded.front());
    movie.decoded.pop_front();
    if (movie.restart_frame) {
      if (next->coding_type != 1) continue;
      movie.current = std::move(next);
      movie.shown_frame = std::exchange(movie.restart_frame, std::nullopt);
      continue;
    }
    movie.current = std::move(next);
    movie.shown_frame = movie.shown_frame ? *movie.shown_frame + 1 : 0;
  }
  if (!movie.current || movie.shown_frame == movie.last_output) return std::nullopt;
  movie.last_output = movie.shown_frame;
  return MoviePictureSize{static_cast<std::uint32_t>(movie.current->width), static_cast<std::uint32_t>(movie.current->height)};
}

bool write_effect_movie_picture(EffectMovieDecoder& movie, std::span<std::uint8_t> destination) {
  if (!movie.current) return false;
  const na_mpeg2::Mpeg2Frame& frame = *movie.current;
  if (!na_mpeg2::ycbcr_to_rgba8(frame, destination)) return false;
  movie.work_bytes += frame.width * frame.height * 4;
  return true;
}

image::RgbaImage effect_movie_picture(EffectMovieDecoder& movie, MoviePictureSize size) {
  image::RgbaImage picture{size.width, size.height, std::vector<std::uint8_t>(std::size_t{size.width} * size.height * 4)};
  (void)write_effect_movie_picture(movie, picture.pixels);
  return picture;
}

std::optional<image::RgbaImage> effect_movie_frame(EffectMovieDecoder& movie, std::int32_t time_ms) {
  const std::optional<MoviePictureSize> due = advance_effect_movie(movie, time_ms);
  if (!due) return std::nullopt;
  return effect_movie_picture(movie, *due);
}

void reset_effect_movie_decoder(EffectMovieDecoder& movie) {
  movie.decoder = na_mpeg2::mpeg2_decoder_new();
  movie.decoded.clear();
  movie.next_packet = 0;
  movie.shown_frame.reset();
  movie.current.reset();
  movie.last_output.reset();
  movie.released_up_to = 0;
  movie.restart_frame.reset();
  movie.flushed = false;
  movie.input_ended = false;
}

}  // namespace quillmere::app
