#pragma once
// The MPEG-1/MPEG-2 video decoder: elementary-stream bytes in, decoded pictures out in display order.
// Fed packet by packet with an optional PTS each; every picture completed by a call is returned by it.
// One decoder per movie, used from one thread at a time.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "na_mpeg2_decoder/src/motion.hpp"
#include "na_mpeg2_decoder/src/picture.hpp"

namespace na_mpeg2 {

// The largest picture accepted: 4096 x 4096 samples of area, 8192 along either side.
inline constexpr std::uint64_t kMaxPictureArea = 4096ull * 4096ull;
inline constexpr std::uint32_t kMaxPictureSide = 8192;

struct SequenceState {
  bool seen = false;
  std::uint32_t width = 0;   // horizontal_size with its extension bits
  std::uint32_t height = 0;  // vertical_size with its extension bits
  std::uint32_t mb_width = 0;
  std::uint32_t mb_height = 0;
  bool mpeg2 = false;  // a sequence extension followed the sequence header
  bool progressive_sequence = true;
  ChromaFormat chroma_format = ChromaFormat::k420;
  bool low_delay = false;
};

// 64 entries each, raster order.
struct QuantMatrices {
  std::array<std::uint16_t, 64> intra_luma{};
  std::array<std::uint16_t, 64> non_intra_luma{};
  std::array<std::uint16_t, 64> intra_chroma{};
  std::array<std::uint16_t, 64> non_intra_chroma{};
};

struct PictureState {
  std::uint8_t coding_type = 0;  // 1 I, 2 P, 3 B
  std::uint16_t temporal_reference = 0;
  std::uint8_t f_code[2][2] = {{1, 1}, {1, 1}};  // [forward/backward][horizontal/vertical]
  bool full_pel[2] = {false, false};             // MPEG-1 only
  std::uint8_t intra_dc_precision = 0;           // 0..3: 8..11 bits
  std::uint8_t picture_structure = 3;            // 1 top field, 2 bottom field, 3 frame (0 reserved)
  bool top_field_first = false;
  bool frame_pred_frame_dct = true;
  bool concealment_motion_vectors = false;
  bool q_scale_type = false;
  bool intra_vlc_format = false;
  bool alternate_scan = false;
  bool repeat_first_field = false;
  bool chroma_420_type = false;
  bool progressive_frame = true;
};

// State carried from macroblock to macroblock within a slice.
struct SliceState {
  int quantiser_scale = 0;
  int dc_predictor[3] = {0, 0, 0};
  MotionVector predictors[2][2];  // PMV[r][s]
  int mb_x = 0;
  int mb_y = 0;
  // The directions of the last coded macroblock, which skipped macroblocks of B pictures repeat: the
  // only part of its motion they read, so a macroblock does not copy the whole of it.
  bool previous_forward = false;
  bool previous_backward = false;
  bool previous_intra = false;
  alignas(32) std::int16_t block[64] = {};
};

// Where slice warnings go: the log target and the text (row, picture type and message).
using WarningSink = std::function<void(std::string_view target, std::string_view text)>;
inline constexpr std::string_view kLogTarget = "na_mpeg2_decoder::video::decoder";

struct Mpeg2Decoder {
  // Input bytes not consumed yet: input[input_start..]; the front is compacted away after each call.
  std::vector<std::uint8_t> input;
  std::size_t input_start = 0;
  std::size_t next_prefix_search = 0;  // bytes past input_start already searched for the next unit

  // The picture in progress, absent between pictures. A frame coded as two field pictures stays in
  // progress from its first field's header to the end of its second field.
  FramePtr current;
  // One per macroblock of the frame: bit 0 once its top field's lines are written, bit 1 its bottom's.
  std::vector<std::uint16_t> macroblock_state;
  // The structure (1 top, 2 bottom) of the frame's first field picture while the frame in progress
  // was begun by a field picture; 0 for a frame picture.
  std::uint8_t first_field = 0;
  bool second_field = false;  // the picture in progress is the second field of its frame
  // A picture header arrived while a first field waited for its pair: whether it continues that frame
  // or begins a new one is known at its coding extension. The PTS given with that header.
  bool header_pending = false;
  std::optional<std::uint64_t> pending_pts;

  SequenceState sequence;
  QuantMatrices matrices;
  PictureState picture;
  SliceState slice;

  // The older reference (forward reference of B pictures) and the newest one, which is also held
  // back for display until the next reference picture completes (unless already output).
  FramePtr older_reference;
  FramePtr newest_reference;
  bool newest_awaits_display = false;

  PicturePool pool;
  MotionScratch scratch;
  std::optional<std::string_view> failure;  // a decoder that failed stays failed
  // The largest picture area (width x height) a sequence may declare; at most kMaxPictureArea.
  std::uint64_t max_picture_area = kMaxPictureArea;
  WarningSink warning_sink;
  std::size_t slice_warnings = 0;
};

// What a failed call returns: the message, and the pictures completed in that call before it.
struct DecodeFailure {
  std::string_view message;
  std::vector<FramePtr> pictures;
};
using DecodeResult = std::expected<std::vector<FramePtr>, DecodeFailure>;

Mpeg2Decoder mpeg2_decoder_new();

// Appends `bytes`, decodes every complete unit, returns the pictures completed by this call in display
// order. A unit is complete once the start code after it has arrived.
[[nodiscard]] DecodeResult mpeg2_decode(Mpeg2Decoder& decoder, std::span<const std::uint8_t> bytes,
                                        std::optional<std::uint64_t> pts = std::nullopt);

// End of stream: decodes the last buffered unit, completes the picture in progress and returns every
// picture still held back; both references are empty afterwards.
[[nodiscard]] DecodeResult mpeg2_flush(Mpeg2Decoder& decoder);

// Completes the picture in progress: B pictures (and low-delay I/P pictures) go to `output` at once;
// otherwise the held reference goes out and the new picture is held in its place.
void finish_picture(Mpeg2Decoder& decoder, std::vector<FramePtr>& output);

}  // namespace na_mpeg2
