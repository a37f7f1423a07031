#include "na_mpeg2_decoder/src/decoder.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "na_mpeg2_decoder/src/headers.hpp"
#include "na_mpeg2_decoder/src/slice.hpp"

namespace na_mpeg2 {
namespace {

constexpr std::uint8_t kPictureStartCode = 0x00;
constexpr std::uint8_t kLastSliceStartCode = 0xAF;
constexpr std::uint8_t kUserDataStartCode = 0xB2;
constexpr std::uint8_t kSequenceHeaderCode = 0xB3;
constexpr std::uint8_t kExtensionStartCode = 0xB5;
constexpr std::uint8_t kSequenceEndCode = 0xB7;
constexpr std::uint8_t kGroupStartCode = 0xB8;

// The first 00 00 01 prefix in bytes[from..), or npos.
std::size_t find_prefix(std::span<const std::uint8_t> bytes, std::size_t from) {
  std::size_t i = from;
  while (i + 3 <= bytes.size()) {
    const std::uint8_t third = bytes[i + 2];
    if (third > 1) {
      i += 3;
    } else if (third == 1 && bytes[i] == 0 && bytes[i + 1] == 0) {
      return i;
    } else {
      ++i;
    }
  }
  return std::string_view::npos;
}

char picture_type_letter(std::uint8_t coding_type) {
  return coding_type == 1 ? 'I' : coding_type == 2 ? 'P' : coding_type == 3 ? 'B' : '?';
}

void warn_slice(Mpeg2Decoder& decoder, unsigned row, std::string_view message) {
  ++decoder.slice_warnings;
  if (!decoder.warning_sink) return;
  std::string text = "slice at row " + std::to_string(row) + " of a " + picture_type_letter(decoder.picture.coding_type) +
                     " picture abandoned: " + std::string(message);
  decoder.warning_sink(kLogTarget, text);
}

bool same_geometry(const Mpeg2Frame& frame, const SequenceState& sequence) {
  return frame.aligned_width() == std::uint64_t{sequence.mb_width} * 16 &&
         frame.aligned_height() == std::uint64_t{sequence.mb_height} * 16 && frame.chroma_format == sequence.chroma_format;
}

// References of another size or chroma format than the sequence now has are let go, the one held
// back for display going out first, so no picture is lost and none is predicted across sizes.
void drop_foreign_references(Mpeg2Decoder& decoder, std::vector<FramePtr>& output) {
  const bool newest_foreign = decoder.newest_reference && !same_geometry(*decoder.newest_reference, decoder.sequence);
  const bool older_foreign = decoder.older_reference && !same_geometry(*decoder.older_reference, decoder.sequence);
  if (!newest_foreign && !older_foreign) return;
  if (decoder.newest_reference && decoder.newest_awaits_display) output.push_back(decoder.newest_reference);
  decoder.newest_awaits_display = false;
  decoder.newest_reference.reset();
  decoder.older_reference.reset();
}

// A new frame for the picture whose header was read last.
void begin_frame(Mpeg2Decoder& decoder, std::optional<std::uint64_t> pts, std::vector<FramePtr>& output) {
  drop_foreign_references(decoder, output);
  const SequenceState& sequence = decoder.sequence;
  decoder.current = decoder.pool.acquire(sequence.mb_width * 16, sequence.mb_height * 16, sequence.chroma_format);
  Mpeg2Frame& frame = *decoder.current;
  frame.pts = pts;
  frame.width = sequence.width;
  frame.height = sequence.height;
  frame.coding_type = decoder.picture.coding_type;
  frame.temporal_reference = decoder.picture.temporal_reference;
  decoder.macroblock_state.assign(std::size_t{sequence.mb_width} * sequence.mb_height, 0);
  decoder.first_field = 0;
  decoder.second_field = false;
}

// The field structure (1, 2) of the picture being read, or 0 for a frame picture. Field pictures
// exist in MPEG-2 only; the reserved structure 0 is not a field.
std::uint8_t field_structure(const Mpeg2Decoder& decoder) {
  const std::uint8_t structure = decoder.picture.picture_structure;
  return decoder.sequence.mpeg2 && (structure == 1 || structure == 2) ? structure : 0;
}

// A pending picture header that no coding extension made a second field begins its own frame; the
// lone first field before it is complete as it is.
void settle_pending_header(Mpeg2Decoder& decoder, std::vector<FramePtr>& output) {
  if (!decoder.header_pending) return;
  decoder.header_pending = false;
  finish_picture(decoder, output);
  begin_frame(decoder, decoder.pending_pts, output);
}

HeaderResult start_picture(Mpeg2Decoder& decoder, std::span<const std::uint8_t> payload,
                           std::optional<std::uint64_t> pts, std::vector<FramePtr>& output) {
  if (!decoder.sequence.seen) return std::unexpected(std::string_view("picture before sequence"));
  // The frame in progress may wait for its second field; this header's coding extension tells.
  const bool may_pair = decoder.current && decoder.first_field != 0 && !decoder.second_field;
  if (!may_pair) finish_picture(decoder, output);
  if (auto read = read_picture_header(decoder.sequence, decoder.picture, payload); !read) return read;
  if (may_pair) {
    decoder.header_pending = true;
    decoder.pending_pts = pts;
    return {};
  }
  begin_frame(decoder, pts, output);
  return {};
}

// After a picture coding extension: pairs a pending header's field with the lone first field of the
// frame in progress when it is the other field of the same kind of picture (both B, or neither), or
// else lets it begin a frame of its own; records a new frame's first field.
void apply_picture_structure(Mpeg2Decoder& decoder, std::vector<FramePtr>& output) {
  const std::uint8_t structure = field_structure(decoder);
  if (decoder.header_pending) {
    const bool b_first = decoder.current->coding_type == 3, b_now = decoder.picture.coding_type == 3;
    if (structure != 0 && structure != decoder.first_field && b_first == b_now) {
      decoder.header_pending = false;
      decoder.second_field = true;
      if (!decoder.current->pts) decoder.current->pts = decoder.pending_pts;
      return;
    }
    settle_pending_header(decoder, output);
  }
  if (decoder.current && !decoder.second_field) decoder.first_field = structure;
}

HeaderResult read_slice(Mpeg2Decoder& decoder, std::uint8_t code, std::span<const std::uint8_t> payload) {
  if (!decoder.sequence.seen || !decoder.current) return {};
  unsigned row = code - 1u;
  if (decoder.sequence.mpeg2 && decoder.sequence.height > 2800 && !payload.empty())
    row += static_cast<unsigned>(payload[0] >> 5) << 7;
  // A field picture's macroblock rows are rows of its field: half as many as the frame has.
  const std::uint8_t structure = field_structure(decoder);
  const unsigned rows = structure != 0 ? decoder.sequence.mb_height / 2 : decoder.sequence.mb_height;
  if (row >= rows) return std::unexpected(std::string_view("slice mb_y overflow"));
  if (decoder.sequence.mpeg2 && decoder.picture.picture_structure == 0) {
    warn_slice(decoder, row, "reserved picture structure");
    return {};
  }
  // A sequence extension between the picture header and its slices may have changed the size or the
  // chroma format; the picture keeps the geometry it was made with and such slices are not decoded.
  if (!same_geometry(*decoder.current, decoder.sequence)) {
    warn_slice(decoder, row, "sequence changed within the picture");
    return {};
  }
  if (auto decoded = decode_slice(decoder, row, payload); !decoded) {
    if (decoded.error().message == "no current frame") return std::unexpected(decoded.error().message);
    warn_slice(decoder, row, decoded.error().message);
  }
  return {};
}

HeaderResult read_unit(Mpeg2Decoder& decoder, std::span<const std::uint8_t> unit, std::optional<std::uint64_t> pts,
                       std::vector<FramePtr>& output) {
  const std::uint8_t code = unit[3];
  const std::span<const std::uint8_t> payload = unit.subspan(4);
  // Extensions and user data belong to the pending header; anything else settles it.
  if (code != kExtensionStartCode && code != kUserDataStartCode) settle_pending_header(decoder, output);
  switch (code) {
    case kPictureStartCode:
      return start_picture(decoder, payload, pts, output);
    case kSequenceHeaderCode:
      finish_picture(decoder, output);
      return read_sequence_header(decoder.sequence, decoder.matrices, payload, decoder.max_picture_area);
    case kExtensionStartCode: {
      auto read = read_extension(decoder.sequence, decoder.matrices, decoder.picture, payload, decoder.max_picture_area);
      if (read && is_picture_coding_extension(payload)) apply_picture_structure(decoder, output);
      return read;
    }
    case kSequenceEndCode:
      finish_picture(decoder, output);
      return {};
    case kUserDataStartCode:
    case kGroupStartCode:
      return {};
    default:
      if (code >= 0x01 && code <= kLastSliceStartCode) return read_slice(decoder, code, payload);
      return {};
  }
}

void compact_input(Mpeg2Decoder& decoder) {
  if (decoder.input_start == 0) return;
  const std::size_t rest = decoder.input.size() - decoder.input_start;
  std::memmove(decoder.input.data(), decoder.input.data() + decoder.input_start, rest);
  decoder.input.resize(rest);
  decoder.input_start = 0;
}

// Decodes every complete unit of the buffer; at the end of the stream (`final`) the last one too.
HeaderResult read_units(Mpeg2Decoder& decoder, std::optional<std::uint64_t> pts, std::vector<FramePtr>& output,
                        bool final) {
  for (;;) {
    const std::span<const std::uint8_t> buffered =
        std::span<const std::uint8_t>(decoder.input).subspan(decoder.input_start);
    if (buffered.size() < 4) return {};
    const std::size_t prefix = find_prefix(buffered, 0);
    if (prefix == std::string_view::npos) {
      // The last bytes may begin a prefix that the next input completes.
      decoder.input_start += buffered.size() - 3;
      decoder.next_prefix_search = 0;
      return {};
    }
    if (prefix > 0) {
      decoder.input_start += prefix;
      decoder.next_prefix_search = 0;
      continue;
    }
    const std::size_t from = std::max<std::size_t>(4, decoder.next_prefix_search);
    std::size_t next = find_prefix(buffered, from);
    if (next == std::string_view::npos) {
      if (!final) {
        // Searched up to here; a prefix may still straddle the last two bytes.
        decoder.next_prefix_search = buffered.size() >= 2 ? std::max<std::size_t>(4, buffered.size() - 2) : 4;
        return {};
      }
      if (buffered.size() < 4) return {};
      next = buffered.size();
    }
    if (auto read = read_unit(decoder, buffered.first(next), pts, output); !read) return read;
    decoder.input_start += next;
    decoder.next_prefix_search = 0;
  }
}

}  // namespace

Mpeg2Decoder mpeg2_decoder_new() {
  Mpeg2Decoder decoder;
  decoder.matrices = default_matrices();
  return decoder;
}

void finish_picture(Mpeg2Decoder& decoder, std::vector<FramePtr>& output) {
  if (!decoder.current) return;
  // Lines no slice reached hold zeros, not what a reused picture held before.
  const auto mb_width = static_cast<std::uint32_t>(decoder.current->aligned_width() / 16);
  for (std::size_t i = 0; i < decoder.macroblock_state.size(); ++i)
    if (decoder.macroblock_state[i] != 3)
      clear_macroblock(*decoder.current, static_cast<std::uint32_t>(i % mb_width), static_cast<std::uint32_t>(i / mb_width),
                       3u & ~unsigned{decoder.macroblock_state[i]});
  FramePtr picture = std::move(decoder.current);
  decoder.current.reset();
  decoder.first_field = 0;
  decoder.second_field = false;
  // A frame of two field pictures is a reference when its first field is (I or P).
  const std::uint8_t type = picture->coding_type;
  if (type != 1 && type != 2) {
    output.push_back(std::move(picture));
    return;
  }
  if (decoder.sequence.low_delay) {
    output.push_back(picture);
    decoder.older_reference.reset();
    decoder.newest_reference = std::move(picture);
    decoder.newest_awaits_display = false;
    return;
  }
  if (decoder.newest_reference && decoder.newest_awaits_display) output.push_back(decoder.newest_reference);
  decoder.older_reference = std::move(decoder.newest_reference);
  decoder.newest_reference = std::move(picture);
  decoder.newest_awaits_display = true;
}

DecodeResult mpeg2_decode(Mpeg2Decoder& decoder, std::span<const std::uint8_t> bytes,
                          std::optional<std::uint64_t> pts) {
  if (decoder.failure) return std::unexpected(DecodeFailure{*decoder.failure, {}});
  decoder.input.insert(decoder.input.end(), bytes.begin(), bytes.end());
  if (pts && decoder.current && !decoder.current->pts) decoder.current->pts = pts;
  std::vector<FramePtr> output;
  auto read = read_units(decoder, pts, output, false);
  compact_input(decoder);
  if (!read) {
    decoder.failure = read.error();
    return std::unexpected(DecodeFailure{read.error(), std::move(output)});
  }
  return output;
}

DecodeResult mpeg2_flush(Mpeg2Decoder& decoder) {
  std::vector<FramePtr> output;
  if (!decoder.failure) {
    auto read = read_units(decoder, std::nullopt, output, true);
    decoder.input.clear();
    decoder.input_start = 0;
    decoder.next_prefix_search = 0;
    if (!read) {
      decoder.failure = read.error();
      return std::unexpected(DecodeFailure{read.error(), std::move(output)});
    }
  }
  settle_pending_header(decoder, output);
  finish_picture(decoder, output);
  if (decoder.newest_reference && decoder.newest_awaits_display) output.push_back(decoder.newest_reference);
  decoder.newest_awaits_display = false;
  decoder.newest_reference.reset();
  decoder.older_reference.reset();
  return output;
}

}  // namespace na_mpeg2
