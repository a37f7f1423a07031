#include "quillmere-image/src/jpeg.hpp"

#include <csetjmp>
#include <cstdio>
#include <vector>

// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

namespace quillmere::image {

namespace {

// libjpeg reports errors through error_exit, which we turn into a longjmp. Every libjpeg call that
// can fail runs inside one of the small "frame" functions below: each holds the setjmp and only
// trivially destructible locals, and every C++ object lives in the caller.

// A progressive file may hold any number of scans; real pictures use about a dozen.
constexpr int kMaxScans = 1000;

struct JpegContext {
  jpeg_decompress_struct cinfo;
  jpeg_error_mgr error_manager;
  jpeg_progress_mgr progress;
  std::jmp_buf jump;
  char error[JMSG_LENGTH_MAX];
};

[[noreturn]] void on_jpeg_error(j_common_ptr cinfo) {
  auto* ctx = static_cast<JpegContext*>(cinfo->client_data);
  (*cinfo->err->format_message)(cinfo, ctx->error);
  std::longjmp(ctx->jump, 1);
}

void on_jpeg_message(j_common_ptr) {}  // warnings (corrupt data, early end) are not printed

void on_jpeg_progress(j_common_ptr cinfo) {
  auto* ctx = static_cast<JpegContext*>(cinfo->client_data);
  if (ctx->cinfo.input_scan_number > kMaxScans) {
    std::snprintf(ctx->error, sizeof ctx->error, "JPEG has more than %d scans", kMaxScans);
    std::longjmp(ctx->jump, 1);
  }
}

bool read_header_frame(JpegContext& ctx, const std::uint8_t* data, std::size_t size, std::uint64_t max_bytes) {
  if (setjmp(ctx.jump)) return false;
  jpeg_create_decompress(&ctx.cinfo);
  ctx.cinfo.client_data = &ctx;
  ctx.progress.progress_monitor = on_jpeg_progress;
  ctx.cinfo.progress = &ctx.progress;
  // libjpeg's working memory is held to the picture budget: twice a picture (the coefficients of a
  // progressive file) plus room for its tables.
  ctx.cinfo.mem->max_memory_to_use = static_cast<long>(2 * max_bytes + (8 << 20));
  jpeg_mem_src(&ctx.cinfo, data, static_cast<unsigned long>(size));
  jpeg_read_header(&ctx.cinfo, TRUE);
  return true;
}

bool decompress_frame(JpegContext& ctx, JSAMPARRAY rows, bool& shape_ok) {
  if (setjmp(ctx.jump)) return false;
  jpeg_start_decompress(&ctx.cinfo);
  shape_ok = ctx.cinfo.output_components == 4 && ctx.cinfo.output_width == ctx.cinfo.image_width &&
             ctx.cinfo.output_height == ctx.cinfo.image_height;
  if (!shape_ok) return true;
  while (ctx.cinfo.output_scanline < ctx.cinfo.output_height) {
    const JDIMENSION line = ctx.cinfo.output_scanline;
    if (jpeg_read_scanlines(&ctx.cinfo, rows + line, ctx.cinfo.output_height - line) == 0) break;
  }
  return true;
}

// CMYK (and YCCK, which libjpeg turns into CMYK) to RGB. Adobe's files store the inks inverted.
void cmyk_to_rgba(std::vector<std::uint8_t>& pixels, bool inverted) {
  for (std::size_t i = 0; i + 4 <= pixels.size(); i += 4) {
    unsigned c = pixels[i], m = pixels[i + 1], y = pixels[i + 2], k = pixels[i + 3];
    if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
    pixels[i] = static_cast<std::uint8_t>((c * k + 127) / 255);
    pixels[i + 1] = static_cast<std::uint8_t>((m * k + 127) / 255);
    pixels[i + 2] = static_cast<std::uint8_t>((y * k + 127) / 255);
    pixels[i + 3] = 255;
  }
}

}  // namespace

std::expected<RgbaImage, std::string> decode_jpeg(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  JpegContext ctx{};
  ctx.cinfo.err = jpeg_std_error(&ctx.error_manager);
  ctx.error_manager.error_exit = on_jpeg_error;
  ctx.error_manager.output_message = on_jpeg_message;
  ctx.cinfo.client_data = &ctx;
  struct Guard {
    JpegContext& ctx;
    ~Guard() { jpeg_destroy_decompress(&ctx.cinfo); }
  } guard{ctx};

  if (!read_header_frame(ctx, bytes.data(), bytes.size(), limits.max_bytes)) return std::unexpected(std::string(ctx.error));
  const std::uint32_t width = ctx.cinfo.image_width;
  const std::uint32_t height = ctx.cinfo.image_height;
  if (auto budget = check_picture_budget("JPEG", width, height, 4, limits); !budget)
    return std::unexpected(budget.error().message);
  const bool cmyk = ctx.cinfo.jpeg_color_space == JCS_CMYK || ctx.cinfo.jpeg_color_space == JCS_YCCK;
  ctx.cinfo.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;

  RgbaImage image = make_rgba_image(width, height);
  std::vector<JSAMPROW> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * width * 4;
  bool shape_ok = false;
  if (!decompress_frame(ctx, rows.data(), shape_ok)) return std::unexpected(std::string(ctx.error));
  if (!shape_ok) return std::unexpected(std::string("JPEG output is not four components at full size"));
  if (cmyk) cmyk_to_rgba(image.pixels, ctx.cinfo.saw_Adobe_marker);
  return image;
}

}  // namespace quillmere::image
