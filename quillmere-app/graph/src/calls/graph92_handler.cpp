/*
 * Carries out the graph calls of group 0x92: it fills wave tables, sets a font's spacing, and
 * makes or changes bitmaps such as vector maps, recoloured pictures, alpha masks and halos.
 * dispatch_graph92 picks the handler from a table; the handler pops its arguments, checks them,
 * and then works on GraphState itself or hands over to a service. A bitmap's picture, size and
 * format sit in separate maps of GraphState, so a handler that changes one has to keep the others
 * in step. Calls are linked through the format: 18 records format 3, which 19 demands.
 */
#include "quillmere-app/graph/src/calls/graph92_handler.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "platform/log/log.hpp"
#include "platform/text/ascii.hpp"
#include "quillmere-app/graph/src/calls/bitmap_info.hpp"
#include "quillmere-app/graph/src/calls/graph92_preload.hpp"
#include "quillmere-app/graph/src/calls/graph92_text.hpp"
#include "quillmere-app/graph/src/calls/graph_call_results.hpp"
#include "quillmere-app/graph/src/calls/graph_validators.hpp"
#include "quillmere-app/graph/src/images/image_loading.hpp"
#include "quillmere-app/graph/src/model/bitmap_registry.hpp"
#include "quillmere-app/state/src/native_work_rates.hpp"
#include "quillmere-app/system/src/call_args.hpp"
#include "quillmere-image/src/image_ops.hpp"

namespace quillmere::app {

namespace {

using graph_call_results::answer;
using graph_call_results::fail;
using graph_call_results::none;
using graph_call_results::pop_int;

constexpr std::string_view kGraph92Target = "quillmere_app::graph92";
constexpr std::int32_t kGraph92VectorMapFormat = 6;
// Recorded by 18 for the mask it makes and demanded by 19. The masks made here hold the same value
// in all four bytes of a pixel.
constexpr std::int32_t kGraph92AlphaFormat = 3;

// --- 00 and 01: the wave tables ---

std::string invalid_wave_slot(std::int32_t slot) { return fmt::format("無効な波紋番号 [ {} ] が指定されました", slot); }

// A count of the wave calls: a value below 2 counts as 1.
std::uint64_t graph92_wave_count(std::int32_t value) { return value < 2 ? 1 : static_cast<std::uint64_t>(value); }

// blocks x rows x row length, or none when the product passes the limit (each factor is at least 1, so a
// product past the limit stays past it).
std::optional<std::uint64_t> wave_table_words(std::uint64_t blocks, std::uint64_t rows, std::uint64_t row_length) {
  std::uint64_t words = 0;
  // Both products are checked for 64-bit overflow before the limit is tested, as a wrapped product
  // could look small and pass.
  if (__builtin_mul_overflow(blocks, rows, &words) || __builtin_mul_overflow(words, row_length, &words) ||
      words > kMaxWaveTableWords)
    return std::nullopt;
  return words;
}

std::string wave_table_too_large(std::uint16_t number, std::uint64_t blocks, std::uint64_t rows,
                                 std::uint64_t row_length) {
  return fmt::format("92:{:02X}: a wave table of {} blocks x {} rows x {} samples is larger than {} words", number,
                     blocks, rows, row_length, kMaxWaveTableWords);
}

// One cycle of `period` samples at amplitude / 2^shift (the shift capped at 30).
void append_wave_cycle(std::vector<std::uint32_t>& samples, std::uint64_t period, std::int32_t amplitude,
                       std::uint64_t shift) {
  // Each step of the shift halves the wave: amplitude 80 at shift 2 peaks at 20. Past 30 the
  // levels stop shrinking; by then the largest int32 amplitude is down to about 2.
  const double divisor = std::ldexp(1.0, static_cast<int>(std::min<std::uint64_t>(shift, 30)));
  for (std::uint64_t h = 0; h < period; ++h) {
    // h / period runs from 0 up to but not including 1, so cycles laid end to end join without a
    // doubled sample. Period 4 with amplitude 100 gives 0, 100, 0 and -100.
    const double angle = 2.0 * std::numbers::pi * static_cast<double>(h) / static_cast<double>(period);
    samples.push_back(wave_sample_word(std::sin(angle) * amplitude / divisor));
  }
}

void append_zero_wave_words(std::vector<std::uint32_t>& samples, std::uint64_t count) {
  samples.insert(samples.end(), count, 0u);
}

// The common prelude of 00 and 01: the generation advances whatever follows, then the slot is checked.
std::expected<std::vector<std::int32_t>, std::string> pop_wave_args(GraphCallContext& context, vm::NativeCall& call,
                                                                   std::size_t count) {
  ++context.runtime.graph.effect_map_generation;
  const std::vector<std::int32_t> args = graph92_int_views(pop_graph92_values(call, count));
  const std::int32_t first = args.empty() ? 0 : args.front();
  // One test refuses a short argument list, a negative slot (huge once unsigned) and a slot past
  // the end, all with the slot message. After it, callers may index the list up to count - 1.
  if (args.size() < count || static_cast<std::uint32_t>(first) >= kVmWaveSlotCount)
    return std::unexpected(invalid_wave_slot(first));
  return args;
}

vm::NativeCallResult graph92_configure_compact_wave_table(GraphCallContext& context, vm::NativeCall& call) {
  auto args = pop_wave_args(context, call, 5);
  if (!args) return fail(std::move(args.error()));
  const std::vector<std::int32_t>& a = *args;  // slot, quarter period, amplitude, block height, block count
  const std::int32_t amplitude = a[2];
  // A cycle is four quarters, so it has at least 4 samples and its peaks fall exactly on samples.
  // In 64 bits, four times an int32 count cannot overflow.
  const std::uint64_t period = 4 * graph92_wave_count(a[1]);
  const std::uint64_t rows = graph92_wave_count(a[3]);
  const std::uint64_t blocks = graph92_wave_count(a[4]);
  const std::optional<std::uint64_t> words = wave_table_words(blocks, rows, period);
  // The size is settled before anything is allocated, and the slot is written only once the new
  // table is complete, so a refusal leaves the slot's former table in place.
  if (!words) return fail(wave_table_too_large(call.number, blocks, rows, period));

  WaveTable table;
  table.samples.reserve(*words);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // Each block is one row of wave followed by rows - 1 rows of zeros. Quarter 2, height 3 and
    // count 2 give a period of 8, blocks of 24 words and 48 words in all.
    append_wave_cycle(table.samples, period, amplitude, 0);
    append_zero_wave_words(table.samples, (rows - 1) * period);
  }
  table.block_length = rows * period;
  context.runtime.graph.vm_wave_slots.insert_or_assign(a[0], std::move(table));
  return none();
}

vm::NativeCallResult graph92_configure_wave_table(GraphCallContext& context, vm::NativeCall& call) {
  auto args = pop_wave_args(context, call, 7);
  if (!args) return fail(std::move(args.error()));
  // slot, quarter period, amplitude, lead levels, trail levels, block height, block count
  const std::vector<std::int32_t>& a = *args;
  const std::int32_t amplitude = a[2];
  const std::uint64_t period = 4 * graph92_wave_count(a[1]);
  const std::uint64_t lead = static_cast<std::uint64_t>(std::max(a[3], 0));
  const std::uint64_t trail = static_cast<std::uint64_t>(std::max(a[4], 0));
  const std::uint64_t rows = graph92_wave_count(a[5]);
  const std::uint64_t blocks = graph92_wave_count(a[6]);
  std::uint64_t row_length = 0;
  // lead and trail are each below 2^31, so their sum fits easily, but times a period that can
  // approach 2^33 it may pass 64 bits. On overflow there is no usable row length, so
  // wave_table_words is not asked.
  const bool row_fits = !__builtin_mul_overflow(lead + trail + 1, period, &row_length);
  const std::optional<std::uint64_t> words =
      row_fits ? wave_table_words(blocks, rows, row_length) : std::nullopt;
  if (!words)
    return fail(fmt::format("92:{:02X}: a wave table of {} blocks x {} rows x {} levels x {} samples is larger than {} "
                            "words",
                            call.number, blocks, rows, lead + trail + 1, period, kMaxWaveTableWords));

  WaveTable table;
  table.samples.reserve(*words);
  for (std::uint64_t b = 0; b < blocks; ++b) {
    // The zero rows stand ahead of the waves here, while the compact table puts them after.
    if (a[5] > 1) append_zero_wave_words(table.samples, (rows - 1) * row_length);
    // Counts down so that the wave swells towards full height: amplitude 80 with lead 2 and trail
    // 1 gives cycles peaking at 20, 40, 80 and 40. k is unsigned, and the loop ends at 0 before it
    // could wrap.
    for (std::uint64_t k = lead; k >= 1; --k) append_wave_cycle(table.samples, period, amplitude, k);
    append_wave_cycle(table.samples, period, amplitude, 0);
    for (std::uint64_t k = 1; k <= trail; ++k) append_wave_cycle(table.samples, period, amplitude, k);
  }
  table.block_length = row_length * rows;
  context.runtime.graph.vm_wave_slots.insert_or_assign(a[0], std::move(table));
  return none();
}

// --- 0F: a named font's character spacing ---

vm::NativeCallResult graph92_set_font_char_spacing(GraphCallContext& context, vm::NativeCall& call) {
  // The spacing is 16.16 fixed point, so this is 1.0 and the accepted range is -1.0 to 1.0, both
  // included. 0x18000 is refused and shown as 1.500.
  constexpr std::int32_t kOne = 0x10000;
  const std::int32_t spacing = pop_int(call);
  const std::string name = pop_call_string_arg(call.args).value_or(std::string());
  if (spacing < -kOne || spacing > kOne)
    return fail(fmt::format("無効な文字間隔の調整値 [ {:.3f} ] が指定されました", spacing / 65536.0));
  auto& transforms = context.runtime.graph_calls.graph91.named_font_transforms;
  // Entries are keyed by the lower-cased name, so spellings that differ only in ASCII case share
  // one; a lookup with the raw name could miss it.
  std::string key = platform::text::ascii_lower(name);
  if (const auto it = transforms.find(key); it != transforms.end()) {
    // Only the spacing changes; the entry's other values stay as they were. A new entry, made
    // below, starts them at 0.
    it->second.spacing = spacing;
    return none();
  }
  QM_LOG_FIELDS(platform::log::Level::Debug, kGraph92Target,
                ({"font_name", name}, {"char_spacing", std::to_string(spacing)}),
                "Graph92SetFontCharSpacing for unregistered font; creating default entry");
  transforms.emplace(std::move(key), NamedFontTransform{0, 0, 0, 0, spacing});
  return none();
}

// --- 10 and 11: the vector-map generators ---

std::optional<std::string> refuse_graph92_vector_map(const RuntimeState& runtime, std::int32_t bitmap) {
  // The result is the refusal text, or nothing when the bitmap may be written. A bitmap that
  // exists but has no pixels gets the same message as one of the wrong format.
  const BitmapInfo info = query_bitmap_info(runtime, bitmap);
  if (!info.valid) return fmt::format("指定された出力先ビットマップ [ {} ] は存在しません", bitmap);
  if (info.width == 0 || info.height == 0 || info.format != kGraph92VectorMapFormat)
    return fmt::format(
        "指定された出力先ビットマップ [ {} ] はベクトル＆ディスタンスマップではない、\n\n"
        "若しくは無効なピクセル数のベクトル＆ディスタンスマップです",
        bitmap);
  return std::nullopt;
}

vm::NativeCallResult graph92_generate_radial_vector_map(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t period = pop_int(call);
  const std::int32_t centre_y = pop_int(call);
  const std::int32_t centre_x = pop_int(call);
  const std::int32_t mode = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  // The bitmap is judged before the mode, so its message wins when both are wrong. Modes 0 and 1
  // pass the next test; a negative mode is huge once unsigned and fails.
  if (auto refused = refuse_graph92_vector_map(context.runtime, bitmap)) return fail(std::move(*refused));
  if (static_cast<std::uint32_t>(mode) >= 2) return fail(fmt::format("無効な波紋タイプ [ {} ] が指定されました", mode));
  context.neighbours.effects->fill_radial_vector_map(context.runtime, bitmap, mode, centre_x, centre_y, period);
  return none();
}

vm::NativeCallResult graph92_generate_axis_vector_map(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t mode = pop_int(call);
  const std::int32_t bitmap = pop_int(call);
  if (auto refused = refuse_graph92_vector_map(context.runtime, bitmap)) return fail(std::move(*refused));
  if (static_cast<std::uint32_t>(mode) >= 4) return fail(fmt::format("無効な振動タイプ [ {} ] が指定されました", mode));
  context.neighbours.effects->fill_vector_map_coordinates(context.runtime, bitmap, mode);
  return none();
}

// --- 13: colour replacement ---

// A script colour 0xAARRGGBB as the picture's byte order R, G, B, A.
std::array<std::uint8_t, 4> needle_colour_bytes(std::uint32_t colour) {
  // 0x80FF4020 becomes FF, 40, 20, 80, which can be compared byte by byte with a pixel.
  return {static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
          static_cast<std::uint8_t>(colour), static_cast<std::uint8_t>(colour >> 24)};
}

// Installs a picture made from the bitmap's own under `key`, keeping its size and format.
void install_graph92_picture(GraphState& graph, std::int32_t bitmap, std::string key, image::RgbaImage picture) {
  // The key is still needed whole here, so it is moved only in the next statement. Size and format
  // are not touched: a caller that changes them, as 18 does, has to record them itself.
  put_named_image(graph.images, key, std::move(picture));
  graph.bitmap_slots.insert_or_assign(bitmap, BitmapSlot{std::move(key), next_slot_revision()});
}

void replace_bitmap_colour(image::RgbaImage& picture, std::int32_t format, std::uint32_t needle,
                           std::uint32_t replacement) {
  const std::array<std::uint8_t, 4> n = needle_colour_bytes(needle);
  const std::array<std::uint8_t, 4> r = needle_colour_bytes(replacement);
  // Format 2 with an alpha in the needle matches and replaces all four bytes.
  const bool whole_pixel = format == 2 && needle > 0xFFFFFF;
  for (std::size_t i = 0; i + 4 <= picture.pixels.size(); i += 4) {
    std::uint8_t* p = picture.pixels.data() + i;
    // In format 2, needle 0x00FF0000 matches pure red at any alpha and the pixel keeps its alpha;
    // needle 0x80FF0000 matches pure red only at alpha 0x80, and the replacement's alpha is
    // written as well. A matching format 1 pixel ends up opaque.
    if (p[0] != n[0] || p[1] != n[1] || p[2] != n[2]) continue;
    if (whole_pixel) {
      if (p[3] != n[3]) continue;
      std::copy(r.begin(), r.end(), p);
      continue;
    }
    std::copy(r.begin(), r.begin() + 3, p);
    if (format == 1) p[3] = 255;
  }
}

vm::NativeCallResult graph92_replace_bitmap_color(GraphCallContext& context, vm::NativeCall& call) {
  const auto replacement = static_cast<std::uint32_t>(pop_int(call));
  const auto needle = static_cast<std::uint32_t>(pop_int(call));
  const std::int32_t bitmap = pop_int(call);
  GraphState& graph = context.runtime.graph;
  const auto entry = graph.bitmap_formats.find(bitmap);
  // The answers are 1 when the bitmap has no recorded format or no picture, 2 for a format not
  // dealt with here, and 0 when done. Formats 4, 5 and 7 also answer 0 but are left untouched.
  if (entry == graph.bitmap_formats.end()) return answer(1);
  const std::int32_t format = entry->second;
  if (format == 4 || format == 5 || format == 7) return answer(0);
  if (format != 1 && format != 2) return answer(2);
  std::optional<image::RgbaImage> picture = bitmap_image(context.runtime, context.neighbours, bitmap);
  if (!picture) return answer(1);
  replace_bitmap_colour(*picture, format, needle, replacement);
  install_graph92_picture(graph, bitmap, fmt::format("runtime:color-replace:{}", bitmap), std::move(*picture));
  return answer(0);
}

// --- 18, 19, 1A, 1B: the alpha bitmaps ---

std::uint8_t alpha_descriptor_value(const std::uint8_t* p, std::int32_t format) {
  // The weights add up to 256, so white gives 255 * 256 = 65280 and format 1 shifts that back to
  // 255. For format 2, white at alpha 128 gives 65280 * 128 + 32768 = 8388608, and >> 16 makes it
  // 128. The largest such sum is below 2^24, so 32 bits are enough.
  const std::uint32_t luma = 77u * p[0] + 151u * p[1] + 28u * p[2];
  if (format == 1) return static_cast<std::uint8_t>(luma >> 8);
  // Rounded to nearest rather than truncated: truncation turns white at half alpha into 127, where a
  // mask of half coverage must read 128.
  if (format == 2) return static_cast<std::uint8_t>((luma * p[3] + 0x8000u) >> 16);
  return 0;
}

vm::NativeCallResult graph92_convert_bitmap_to_alpha(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t source = pop_int(call);
  const std::int32_t destination = pop_int(call);
  RuntimeState& runtime = context.runtime;
  auto viewed = view_bitmap_image(runtime, context.neighbours, source);
  if (!viewed) return fail(std::move(viewed.error()));
  // A view can succeed and still hold no picture, so both layers are tested before it is used.
  if (!*viewed) return fail(fmt::format("生成元に指定されたビットマップ [ {} ] は無効です", source));
  if (static_cast<std::uint32_t>(destination) >= 0x4000)
    return fail(fmt::format("格納先に指定されたビットマップ [ {} ] は無効です", destination));
  GraphState& graph = runtime.graph;
  // Read now because source and destination may be the same bitmap, whose recorded format is
  // overwritten further down.
  const std::int32_t format = bitmap_format_code(graph, source);
  // Points into the view, so it must not be used after the view is reset unless it has been
  // switched to the fitted copy.
  const image::RgbaImage* picture = &(*viewed)->picture();
  const BitmapSize size = bitmap_size(graph, source).value_or(BitmapSize{picture->width, picture->height});
  std::string key = fmt::format("{}:alpha-mask", runtime_bitmap_key(destination));
  // The mask is a new picture, and a source of another recorded size is first fitted in a copy.
  if (auto fits = admit_named_image(graph.images, key, size.width, size.height, "an alpha mask"); !fits)
    return fail(std::move(fits.error()));
  // The charge and the copy are declared outside the if so that both last until the function
  // returns; picture may point at the copy while the mask is filled.
  image::ImageCharge fitted_charge;
  std::optional<image::RgbaImage> fitted;
  if (picture->width != size.width || picture->height != size.height) {
    auto charge = admit_working_pixels(graph.images, size.width, size.height, "a fitted alpha mask source");
    if (!charge) return fail(std::move(charge.error()));
    fitted_charge = std::move(*charge);
    fitted = image::resize_image_canvas(*picture, size.width, size.height);
    picture = &*fitted;
  }

  image::RgbaImage mask = image::make_rgba_image(picture->width, picture->height);
  for (std::size_t i = 0; i + 4 <= picture->pixels.size() && i + 4 <= mask.pixels.size(); i += 4)
    std::fill_n(mask.pixels.data() + i, 4, alpha_descriptor_value(picture->pixels.data() + i, format));
  // Taken while the mask still holds its picture, since it is moved away below and the records
  // need its size.
  const std::uint32_t width = mask.width;
  const std::uint32_t height = mask.height;
  viewed->reset();  // the source may be the picture the mask replaces
  install_graph92_picture(graph, destination, std::move(key), std::move(mask));
  // Installing set only the picture and its slot. What else is kept for the destination is renewed
  // from here on: size, format, cached text, the effects' state and the window record. Leaving one
  // out would let data of the former bitmap linger.
  remove_bitmap_aux_record(graph, destination);
  graph.bitmap_sizes.insert_or_assign(destination, BitmapSize{width, height});
  graph.bitmap_formats.insert_or_assign(destination, kGraph92AlphaFormat);
  context.neighbours.messages->clear_bitmap_text_caches(runtime, destination);
  context.neighbours.effects->forget_bitmap(runtime, destination);
  graph.windows.insert_or_assign(destination, new_window_record(destination, width, height, false));
  if (runtime.graph_calls.debug_ring_enabled)
    push_debug_log_line(runtime.graph_calls, fmt::format("alpha mask source=#{} format={} destination=#{} {}x{}",
                                                         source, format, destination, width, height));
  return none();
}

vm::NativeCallResult graph92_invert_alpha_bitmap(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t bitmap = pop_int(call);
  GraphState& graph = context.runtime.graph;
  const auto entry = graph.bitmap_formats.find(bitmap);
  // Answers 0 with the bitmap unchanged unless it is recorded as an alpha bitmap and has a
  // picture.
  if (entry == graph.bitmap_formats.end() || entry->second != kGraph92AlphaFormat) return answer(0);
  std::optional<image::RgbaImage> picture = bitmap_image(context.runtime, context.neighbours, bitmap);
  if (!picture) return answer(0);
  // The first byte stands for the whole pixel, as 18 writes the same value four times: 200 becomes
  // 55 in all four. A second run gives the mask back.
  for (std::size_t i = 0; i + 4 <= picture->pixels.size(); i += 4)
    std::fill_n(picture->pixels.data() + i, 4, static_cast<std::uint8_t>(255 - picture->pixels[i]));
  install_graph92_picture(graph, bitmap, fmt::format("{}:alpha-invert", runtime_bitmap_key(bitmap)),
                          std::move(*picture));
  return answer(1);
}

vm::NativeCallResult graph92_compose_bitmap_alpha_at_offset(GraphCallContext& context, vm::NativeCall& call) {
  const std::vector<std::int32_t> args = graph92_int_views(pop_graph92_values(call, 6));
  // The arguments go over in call order and uncounted, so judging a short list is left to the
  // service.
  auto done = context.neighbours.effects->bitmap_transform_call(context.runtime, 0x92, 0x1A, args);
  return done ? none() : fail(std::move(done.error()));
}

// The halo is the source's size plus this on each side.
constexpr std::uint64_t kHaloGrowth = 16;

vm::NativeCallResult graph92_outline_bitmap_halo(GraphCallContext& context, vm::NativeCall& call) {
  const std::int32_t width = pop_int(call);
  const std::int32_t source = pop_int(call);
  const std::int32_t destination = pop_int(call);
  // A bad destination number is refused with a message; the later failures return quietly.
  if (auto checked = validate_bitmap_number(destination); !checked) return fail(std::move(checked.error()));
  RuntimeState& runtime = context.runtime;
  GraphState& graph = runtime.graph;
  // A halo that does not fit the image budget leaves the destination as it was, as a refused create
  // does: the budget warns once and the game goes on.
  auto viewed = view_bitmap_image(runtime, context.neighbours, source);
  if (!viewed || !*viewed) return none();
  const image::RgbaImage& picture = (*viewed)->picture();
  // The growth is added once to each dimension: a 100x40 source gives 116x56. The sums are 64-bit,
  // so they cannot wrap before the budget is asked.
  const std::uint64_t halo_width = picture.width + kHaloGrowth, halo_height = picture.height + kHaloGrowth;
  if (!admit_bitmap(graph, destination, halo_width, halo_height)) return none();
  // The blur's sums across the rows: a word for each halo column of each source row.
  auto scratch = admit_working_pixels(graph.images, halo_width, picture.height, "a halo's row sums");
  if (!scratch) return none();
  image::RgbaImage halo = context.neighbours.effects->outline_alpha_mask(picture, width);
  // picture refers into the view and must not be used from here on. The view is let go before the
  // destination, which may be the source itself, is replaced.
  viewed->reset();
  register_runtime_bitmap(graph, destination, std::move(halo), 2);
  note_native_work(runtime, halo_width * halo_height, kHaloWorkPerPixel);
  return none();
}

// --- 1F: an image file into a bitmap ---

vm::NativeCallResult graph92_load_external_bmp(GraphCallContext& context, vm::NativeCall& call) {
  const std::string name = pop_call_string_arg(call.args).value_or(std::string());
  const std::int32_t bitmap = pop_int(call);
  // Tested first because the loader below takes the service by reference.
  if (context.service == nullptr) return fail("92:1F reached without the graph service that loads images");
  const bool loaded = load_image_into_bitmap(context.runtime, *context.service, bitmap, "", name);
  // 0 means success here and -1 failure, unlike 19, where 1 means done.
  return answer(loaded ? 0 : -1);
}

// The registration list: one line per owned number.
constexpr GraphArmEntry kGraph92Arms[] = {
    {0x00, graph92_configure_compact_wave_table},  // Graph92_00_ConfigureCompactWaveTable
    {0x01, graph92_configure_wave_table},  // Graph92_01_ConfigureWaveTable
    {0x0F, graph92_set_font_char_spacing},  // Graph92_0F_SetFontCharSpacing
    {0x10, graph92_generate_radial_vector_map},  // Graph92_10_GenerateRadialVectorMap
    {0x11, graph92_generate_axis_vector_map},  // Graph92_11_GenerateAxisVectorMap
    {0x13, graph92_replace_bitmap_color},  // Graph92_13_ReplaceBitmapColor
    {0x14, graph92_preload_bitmap_resource},  // Graph92_14_PreloadBitmapResource
    {0x15, graph92_cancel_pending_bitmap_preloads},  // Graph92_15_CancelPendingBitmapPreloads
    {0x18, graph92_convert_bitmap_to_alpha},  // Graph92_18_ConvertBitmapToAlphaDescriptor
    {0x19, graph92_invert_alpha_bitmap},  // Graph92_19_InvertAlphaBitmap
    {0x1A, graph92_compose_bitmap_alpha_at_offset},  // Graph92_1A_ComposeBitmapAlphaAtOffset
    {0x1B, graph92_outline_bitmap_halo},  // Graph92_1B_OutlineBitmapHalo
    {0x1C, graph92_draw_bitmap_text_and_measure},  // Graph92_1C_DrawBitmapTextAndMeasureAdvance
    {0x1D, graph92_draw_wrapped_bitmap_text},  // Graph92_1D_DrawWrappedBitmapTextAndCountLines
    {0x1E, graph92_draw_bitmap_text},  // Graph92_1E_DrawBitmapText
    {0x1F, graph92_load_external_bmp},  // Graph92_1F_LoadExternalBmp
};

// A number without a line in the list, such as 0x12, is left with a null entry, which
// dispatch_graph92 tests for.
constexpr GraphArmsByNumber kGraph92ArmTable = graph_arms_by_number(kGraph92Arms);

}  // namespace

std::uint32_t wave_sample_word(double sample) {
  std::int32_t truncated = 0;
  // NaN, infinities and samples whose whole part does not fit int32 become 0, since the cast would
  // be undefined for them. The low bound lies one further out because truncation brings
  // -2147483648.5 back into range.
  if (std::isfinite(sample) && sample > -2147483649.0 && sample < 2147483648.0)
    truncated = static_cast<std::int32_t>(std::trunc(sample));
  // The low 16 bits are repeated in both halves: 25.9 truncates to 25 and gives 0x00190019, and
  // -100 gives 0xFF9CFF9C.
  return std::uint32_t{static_cast<std::uint16_t>(truncated)} * 0x10001u;
}

std::vector<vm::VmValue> pop_graph92_values(vm::NativeCall& call, std::size_t count) {
  // The list can come back shorter than count, so a caller that indexes it has to check the size
  // first, as pop_wave_args does.
  CallArgs popped = pop_call_args(call.args, count);
  std::reverse(popped.begin(), popped.end());  // popped last first
  return popped;
}

std::vector<std::int32_t> graph92_int_views(std::span<const vm::VmValue> values) {
  std::vector<std::int32_t> out;
  out.reserve(values.size());
  for (const vm::VmValue& value : values) out.push_back(call_arg_as_int(value));
  return out;
}

vm::NativeCallResult dispatch_graph92(GraphCallContext& context, vm::NativeCall& call) {
  // The number is tested before it is used as an index, which keeps the lookup below 0x20.
  if (call.group != 0x92 || call.number >= 0x20) return vm::NativeCallResult::not_handled();
  const GraphArm arm = kGraph92ArmTable[call.number];
  return arm != nullptr ? arm(context, call) : vm::NativeCallResult::not_handled();
}

}  // namespace quillmere::app
