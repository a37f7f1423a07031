// Graph calls that carry pixels, byte buffers and number tables between VM memory and the bitmap, map,
// caret, background and cache back ends. Arguments are popped from the last to the first; sizes from
// the script are computed in 64 bits and every range is resolved before it is read.

#include <fmt/format.h>

#include "platform/error.hpp"
#include "quillmere-vm/src/memory/value_stack.hpp"
#include "quillmere-vm/src/memory/vm_memory.hpp"
#include "quillmere-vm/src/memory/vm_text.hpp"
#include "quillmere-vm/src/native/graph_call.hpp"
#include "quillmere-vm/src/native/procedures.hpp"

namespace quillmere::vm {

namespace {

VmError message(std::string text) { return VmError::text(std::move(text)); }

// Valid bitmap numbers run from 0 to 0x3FFF (16383); 0x4000 itself is already refused.
constexpr std::int32_t kBitmapLimit = 0x4000;

// The cast to unsigned lets one comparison cover both ends of the range: -1 becomes 0xFFFFFFFF and
// is refused along with every other negative number.
bool bad_bitmap_number(std::int32_t bitmap) { return static_cast<std::uint32_t>(bitmap) >= kBitmapLimit; }

VmError invalid_bitmap_number(std::int32_t bitmap) {
  return message(fmt::format("無効なビットマップ番号 [ {} ] が指定されました", bitmap));
}

// Bytes per pixel of a packed pixel buffer by format code; 0 for codes without pixels.
std::uint64_t packed_bytes_per_pixel(std::int32_t format) {
  switch (format) {
    case 0: return 2;
    case 1: case 7: return 3;
    case 2: case 4: case 5: return 4;
    case 3: return 1;
    case 6: return 6;
    default: return 0;
  }
}

// Graph90_14 (bitmap, width, height, format, pixels).
GraphAnswer create_bitmap_from_pixels(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto pixels = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t format = pop_int(thread);
  const std::int32_t height = pop_int(thread);
  const std::int32_t width = pop_int(thread);
  const std::int32_t bitmap = pop_int(thread);
  // All five arguments are off the stack before the first check, so an error return leaves none of
  // them behind.
  if (bad_bitmap_number(bitmap)) return std::unexpected(invalid_bitmap_number(bitmap));
  // The product needs 128 bits: two sides near 2^31 at 6 bytes per pixel come to about 1.5 times
  // 2^64. Negative sides count as 0, and so does a format code without pixels. A 640 by 480 buffer
  // of format 1 takes 3 * 640 * 480 = 921600 bytes.
  const unsigned __int128 size =
      static_cast<unsigned __int128>(packed_bytes_per_pixel(format)) * count_of(width) * count_of(height);
  // This has to come before the cast to 64 bits below, which would otherwise cut a huge size down
  // to a small one that might resolve.
  if (size > UINT64_MAX) return std::unexpected(message("bitmap pixel size overflow"));
  // A size of 0 gives an empty view without looking at the address, so the runtime is still
  // called, with the width, height and format exactly as the script passed them.
  const std::span<const std::uint8_t> bytes = QM_TRY(view_vm_bytes(thread, pixels, static_cast<std::uint64_t>(size)));
  note_vm_work(thread, bytes.size());
  (void)c.runtime.create_bitmap_from_pixels(bitmap, width, height, format, bytes);
  return VmValue::None();
}

// Graph90_15 (destination, written, capacity, bitmap).
GraphAnswer copy_bitmap_pixels(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t bitmap = pop_int(thread);
  const std::int32_t capacity = pop_int(thread);
  const auto written = static_cast<std::uint32_t>(pop_int(thread));
  const auto destination = static_cast<std::uint32_t>(pop_int(thread));
  if (bad_bitmap_number(bitmap)) return std::unexpected(invalid_bitmap_number(bitmap));
  // A missing bitmap is told apart here, so that the failure further down can blame the capacity.
  if (!c.runtime.query_bitmap_info(bitmap).valid)
    return std::unexpected(message(fmt::format("指定されたビットマップ [ {} ] は存在しません", bitmap)));
  // A negative capacity asks for 0 bytes.
  const auto pixels = c.runtime.read_bitmap_pixels(bitmap, static_cast<std::uint32_t>(count_of(capacity)));
  // No pixels and too many pixels end in the same error, and VM memory has not been touched at
  // that point.
  if (!pixels || pixels->size() > count_of(capacity))
    return std::unexpected(
        message(fmt::format("指定されたイメージの格納先のサイズ [ {} ] ではイメージを取得できません", capacity)));
  // The pixels go first and their byte count second, so a destination that cannot be written
  // leaves the count as it was.
  QM_TRY(write_vm_bytes(thread, destination, *pixels));
  QM_TRY(write_vm_int(thread, written, 2, static_cast<std::uint32_t>(pixels->size())));
  return VmValue::None();
}

// Graph90_16 (info, bitmap): a six-dword record, its first dword always cleared.
GraphAnswer query_bitmap_info(const GraphCall& c) {
  VmThread& thread = c.thread;
  // Taken as a handle and not through pop_int: an Int, Ptr or Func gives its 32-bit value, and any
  // other kind becomes 0.
  const std::int32_t bitmap = handle_of(pop_value(thread));
  const auto info_address = static_cast<std::uint32_t>(pop_int(thread));
  // Cleared before the bitmap is looked up, so an invalid bitmap answers 0 with this dword zeroed
  // and the other five untouched.
  QM_TRY(write_vm_int(thread, info_address, 2, 0));
  const BitmapInfo info = c.runtime.query_bitmap_info(bitmap);
  if (!info.valid) return VmValue::Int(0);
  // These land at offsets 4, 8, 12, 16 and 20 of the record, so their order here is the layout the
  // script reads.
  const std::array<std::int32_t, 5> words = {info.stride, info.width, info.height, info.format, info.bytes_per_pixel};
  QM_TRY(write_vm_dwords(thread, info_address + 4, words));
  return VmValue::Int(1);
}

// Graph90_44 (frame_count, frame_table, alpha_parameter).
GraphAnswer configure_frame_table(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t alpha = pop_int(thread);
  const auto table = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t count = pop_int(thread);
  // Checked before the table is read, which keeps the read between 2 and 32 dwords, at most 128
  // bytes.
  if (count < 2 || count > 32) return std::unexpected(message(fmt::format("Graph90:44 invalid frame count {}", count)));
  const std::vector<std::int32_t> bitmaps = QM_TRY(read_vm_dwords(thread, table, count_of(count)));
  auto done = c.runtime.background_effect_call(0x44, {count, 0, alpha}, bitmaps);
  if (!done) return std::unexpected(message(std::move(done.error())));
  return VmValue::None();
}

// Graph90_78 (map, width, height, tile_data).
GraphAnswer upload_map_tiles(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto tile_data = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t height = pop_int(thread);
  const std::int32_t width = pop_int(thread);
  const std::int32_t map = pop_int(thread);
  // Both sides are widened as unsigned, so the product cannot overflow 64 bits. A negative side
  // becomes at least 0x80000000 and cannot get through: -1 by 2 gives 0x1FFFFFFFE and fails the
  // first check, -1 by 1 gives 0xFFFFFFFF and fails the second, and any negative side with 0 fails
  // as an empty table.
  const std::uint64_t product = std::uint64_t{static_cast<std::uint32_t>(width)} * static_cast<std::uint32_t>(height);
  if (product == 0 || product > 0xFFFFFFFFu) return std::unexpected(message("90:78: invalid tile table dimensions"));
  if (product >= 0x80000000u) return std::unexpected(message("90:78: tile table size overflow"));
  // Each tile is two bytes, so a 20 by 15 map reads 600 bytes.
  const std::span<const std::uint8_t> bytes = QM_TRY(view_vm_bytes(thread, tile_data, product * 2));
  std::vector<std::uint16_t> tiles(bytes.size() / 2);
  // Tiles are decoded one by one as little-endian values, so the table may start at an odd
  // address.
  for (std::size_t i = 0; i < tiles.size(); ++i) tiles[i] = platform::load_le<std::uint16_t>(bytes.data() + 2 * i);
  note_vm_work(thread, bytes.size());
  if (!c.runtime.upload_map_tiles(map, width, height, tiles))
    return std::unexpected(message("90:78: invalid map or tile dimensions"));
  return VmValue::None();
}

// Graph90_98 (frame_count, bitmap_table): fewer than two frames make an empty table.
GraphAnswer configure_caret_frames(const GraphCall& c) {
  VmThread& thread = c.thread;
  const auto table = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t count = pop_int(thread);
  std::vector<std::int32_t> bitmaps;
  // Below two frames the table address is never read, so it may hold anything; the runtime still
  // receives the count as passed, together with an empty list.
  if (count >= 2) bitmaps = QM_TRY(read_vm_dwords(thread, table, count_of(count)));
  // The optional is filled only on failure, and then holds the bitmap number that the message
  // names.
  if (const auto bad = c.runtime.configure_caret_frames(table, count, bitmaps))
    return std::unexpected(
        message(fmt::format("指定されたビットマップ [ {} ] は存在しないか、スクリーンと互換性がありません", *bad)));
  return VmValue::None();
}

// What a call with two texts and a byte buffer takes from the stack. The bytes are an owned copy,
// so they do not depend on VM memory staying unchanged as a view would.
struct KeyedBytes {
  std::string name_space;
  std::string name;
  std::vector<std::uint8_t> bytes;
};

// (namespace, name, address, size): the size (negative as 0), the address, then the two texts.
std::expected<KeyedBytes, VmError> pop_keyed_bytes(VmThread& thread) {
  const std::uint64_t size = count_of(pop_int(thread));
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  KeyedBytes out;
  // The name comes off before the namespace because the namespace is the first argument. Swapping
  // these two lines would swap the two texts without any error.
  out.name = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  out.name_space = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  // Resolved only after all four arguments are popped; a size of 0 gives an empty buffer whatever
  // the address is.
  const std::span<const std::uint8_t> bytes = QM_TRY(view_vm_bytes(thread, address, size));
  out.bytes.assign(bytes.begin(), bytes.end());
  note_vm_work(thread, bytes.size());
  return out;
}

// Graph91 0x04 (bitmap, address, length, first key, second key, flag): decoded by a load job.
GraphAnswer decode_bitmap_buffer(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t flag = pop_int(thread);
  const std::string second_key = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const std::string first_key = QM_TRY(string_arg_from_value(thread, pop_value(thread)));
  const std::uint64_t length = count_of(pop_int(thread));
  const auto address = static_cast<std::uint32_t>(pop_int(thread));
  const std::int32_t bitmap = pop_int(thread);
  const std::span<const std::uint8_t> view = QM_TRY(view_vm_bytes(thread, address, length));
  // Copied out of the view, which lasts only until VM memory next changes.
  const std::vector<std::uint8_t> bytes(view.begin(), view.end());
  note_vm_work(thread, bytes.size());
  auto answer = c.runtime.decode_bitmap_buffer(bitmap, first_key, second_key, bytes, flag);
  // A refusal returns before the job is built, so no procedure is installed on the thread for a
  // failed call.
  if (!answer) return std::unexpected(message(std::move(answer.error())));
  JobRequest job;
  job.job_index = 8;  // CProcLoadBitmap
  // The runtime's answer travels to the job as its single output; the call itself pushes nothing.
  job.outputs[0] = *answer;
  job.output_count = 1;
  install_job_procedure(thread, c.number, c.group, job, c.debug);
  return VmValue::None();
}

// Turns the encoder's error code into the message for the script. The code arrives signed and is
// compared as unsigned, so -2 matches 0xFFFFFFFE. Only the value a message is about is quoted in
// it, and unlisted codes share the last text.
std::string encode_failure(std::int32_t code, std::int32_t bitmap, std::int32_t format, std::int32_t parameter) {
  switch (static_cast<std::uint32_t>(code)) {
    case 0x80000006u: return fmt::format("指定されたビットマップ [ {} ] はピクセル数が多過ぎます", bitmap);
    case 0x80000008u: return "必要なメモリが確保できませんでした";
    case 0x8000000Au: return fmt::format("指定されたビットマップ [ {} ] は無効です", bitmap);
    case 0x80000011u: return fmt::format("指定されたビットマップ [ {} ] のピクセルモードはサポートされていません", bitmap);
    case 0x80000017u: return fmt::format("無効な形式 [ {} ] が指定されました", format);
    case 0x80000018u: return fmt::format("無効なパラメータ [ {} ] が指定されました", parameter);
    case 0xFFFFFFFEu: return "エンコードに失敗しました";
    default: return "想定外のエラーが発生しました";
  }
}

// Graph90_CE (destination, size_out, bitmap, format, parameter).
GraphAnswer encode_bitmap(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t parameter = pop_int(thread);
  const std::int32_t format = pop_int(thread);
  const std::int32_t bitmap = pop_int(thread);
  const auto size_out = static_cast<std::uint32_t>(pop_int(thread));
  const auto destination = static_cast<std::uint32_t>(pop_int(thread));
  const auto encoded = c.runtime.encode_bitmap_to_buffer(bitmap, format, parameter);
  if (!encoded) return std::unexpected(message(encode_failure(encoded.error(), bitmap, format, parameter)));
  // The size is reported before the destination is considered, so a call with destination 0 still
  // learns how many bytes the encoded bitmap takes.
  QM_TRY(write_vm_int(thread, size_out, 2, static_cast<std::uint32_t>(encoded->size())));
  if (destination != 0) QM_TRY(write_vm_bytes(thread, destination, *encoded));
  return VmValue::None();
}

// The dword a script reads for a pixel of `format` from its four channel bytes (the first lowest).
std::uint32_t pixel_value(std::int32_t format, std::uint32_t pixel) {
  // The cases below put b0 above b1 above b2. For 0xFF804020 the bytes are b0 = 0x20, b1 = 0x40,
  // b2 = 0x80 and b3 = 0xFF: format 0 keeps five bits of each of the first three and gives 0x1110,
  // format 1 gives 0x204080, format 3 gives 0x20, and the default gives 0xFF204080.
  const std::uint32_t b0 = pixel & 0xFF, b1 = (pixel >> 8) & 0xFF, b2 = (pixel >> 16) & 0xFF, b3 = pixel >> 24;
  switch (format) {
    case 0: return ((b0 >> 3) << 10) | ((b1 >> 3) << 5) | (b2 >> 3);
    case 1: return b2 | (b1 << 8) | (b0 << 16);
    case 3: return b0;
    default: return b2 | (b1 << 8) | (b0 << 16) | (b3 << 24);
  }
}

// Graph92_17 (destination_value, bitmap, x, y): 0 read, 1 no bitmap, 2 sixteen-bit pairs, 3 outside.
GraphAnswer read_bitmap_pixel(const GraphCall& c) {
  VmThread& thread = c.thread;
  const std::int32_t y = pop_int(thread);
  const std::int32_t x = pop_int(thread);
  const std::int32_t bitmap = pop_int(thread);
  const auto destination = static_cast<std::uint32_t>(pop_int(thread));
  const BitmapInfo info = c.runtime.query_bitmap_info(bitmap);
  if (!info.valid) return VmValue::Int(1);
  // Tested before the coordinates, so a bitmap of format 6 answers 2 even for a point outside it.
  if (info.format == 6) return VmValue::Int(2);
  // The last valid point is (width - 1, height - 1).
  if (x < 0 || y < 0 || x >= info.width || y >= info.height) return VmValue::Int(3);
  const auto pixel = c.runtime.read_bitmap_pixel(bitmap, x, y);
  // A failed read shares answer 1 with a missing bitmap. The destination is written only on the
  // way to answer 0.
  if (!pixel) return VmValue::Int(1);
  QM_TRY(write_vm_int(thread, destination, 2, pixel_value(info.format, *pixel)));
  return VmValue::Int(0);
}

}  // namespace

// Picks the handler for a call that the tables in graph_inline.cpp assign to the bitmap family.
// Each handler pops exactly its own arguments, so a wrong match would also leave the stack out of
// step.
GraphAnswer serve_bitmap_call(const GraphCall& c) {
  VmThread& thread = c.thread;
  RuntimeHost& runtime = c.runtime;
  // Group in the high byte, number in the low one: group 0x90 with number 0xC6 gives 0x90C6. The
  // tables admit only numbers below 256, so the number cannot spill into the group.
  const std::uint32_t key = (std::uint32_t{c.group} << 8) | c.number;
  switch (key) {
    case 0x9014: return create_bitmap_from_pixels(c);
    case 0x9015: return copy_bitmap_pixels(c);
    case 0x9016: return query_bitmap_info(c);
    case 0x9044: return configure_frame_table(c);
    case 0x9078: return upload_map_tiles(c);
    case 0x9098: return configure_caret_frames(c);
    case 0x90C6: {
      const KeyedBytes data = QM_TRY(pop_keyed_bytes(thread));
      return VmValue::Int(runtime.register_bg_resource_data(data.name_space, data.name, data.bytes));
    }
    case 0x90CE: return encode_bitmap(c);
    case 0x9103: {
      const KeyedBytes data = QM_TRY(pop_keyed_bytes(thread));
      const std::optional<bool> admitted = runtime.dc_cache_insert(data.name_space, data.name, data.bytes);
      // Only an insert that was admitted answers 0; a refusal and an empty optional both answer
      // -1.
      return VmValue::Int(admitted.value_or(false) ? 0 : -1);
    }
    case 0x9104: return decode_bitmap_buffer(c);
    case 0x9212: {
      const std::int32_t y = pop_int(thread);
      const std::int32_t x = pop_int(thread);
      const std::int32_t bitmap = pop_int(thread);
      return VmValue::Int(runtime.set_bitmap_aux_pair(bitmap, x, y) ? 1 : 0);
    }
    case 0x9216: {
      const std::int32_t bitmap = pop_int(thread);
      const auto destination = static_cast<std::uint32_t>(pop_int(thread));
      const auto pair = runtime.get_bitmap_aux_pair(bitmap);
      // Without a pair the destination is left untouched.
      if (!pair) return VmValue::Int(0);
      const std::array<std::int32_t, 2> words = {pair->first, pair->second};
      QM_TRY(write_vm_dwords(thread, destination, words));
      return VmValue::Int(1);
    }
    // The default relies on the family tables: a number added there without its own case here
    // would be served as a pixel read and pop four arguments.
    default: return read_bitmap_pixel(c);  // 0x9217
  }
}

}  // namespace quillmere::vm
