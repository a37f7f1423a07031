/*
 * Turns PNG bytes into 8-bit RGBA pictures, and such pictures back into PNG bytes or a file, with
 * libpng doing the format work. Reading has a fixed order: create the structs, read the header,
 * check the budget, choose transforms, check the row size, allocate the picture, then decode
 * straight into it. Both writers check the buffer length, then share one encoding routine and pick
 * the output by the sink they set in the context. The libpng callbacks find their data through
 * that context and leave the error text in it.
 */
#include "quillmere-image/src/png.hpp"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>

#include "platform/error.hpp"

namespace quillmere::image {

namespace {

// libpng reports errors by longjmp. Every libpng call that can fail runs inside one of the small
// "frame" functions below: each holds the setjmp and only trivially destructible locals, and every
// C++ object (output buffer, row pointers) lives in the caller, so a longjmp skips no destructor.

struct PngReadContext {
  png_structp png = nullptr;
  png_infop info = nullptr;
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // Never passes size, so size - pos in read_from_memory cannot wrap below zero.
  std::size_t pos = 0;
  char error[256] = {};
};

// Exactly one of file and memory has to be set before encoding: write_to_sink tests file first and
// otherwise appends to memory.
struct PngWriteContext {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::FILE* file = nullptr;
  std::vector<std::uint8_t>* memory = nullptr;
  char error[256] = {};
};

// Context must be the type whose address was given to libpng at creation, since the error pointer
// comes back untyped. The text is copied before the jump because the message may live in a stack
// frame that the jump discards.
template <typename Context>
[[noreturn]] void on_png_error(png_structp png, png_const_charp message) {
  auto* ctx = static_cast<Context*>(png_get_error_ptr(png));
  std::snprintf(ctx->error, sizeof ctx->error, "%s", message);
  png_longjmp(png, 1);
}

void on_png_warning(png_structp, png_const_charp) {}

// libpng's own allocations are held to the picture budget too.
png_voidp budget_malloc(png_structp, png_alloc_size_t size) {
  if (size > kMaxPictureBytes) return nullptr;  // libpng turns this into an error
  return std::malloc(size);
}

void budget_free(png_structp, png_voidp block) { std::free(block); }

void read_from_memory(png_structp png, png_bytep out, png_size_t count) {
  auto* ctx = static_cast<PngReadContext*>(png_get_io_ptr(png));
  // Comparing with what is left avoids the overflow that pos + count could have. With size 10 and
  // pos 8, a request for 3 bytes exceeds the remaining 2, and png_error jumps out before the copy.
  if (count > ctx->size - ctx->pos) png_error(png, "PNG data ends early");
  std::memcpy(out, ctx->data + ctx->pos, count);
  ctx->pos += count;
}

void write_to_sink(png_structp png, png_bytep data, png_size_t count) {
  auto* ctx = static_cast<PngWriteContext*>(png_get_io_ptr(png));
  if (ctx->file) {
    if (std::fwrite(data, 1, count, ctx->file) != count) png_error(png, std::strerror(errno));
    return;
  }
  bool stored = true;
  // insert may throw when the vector grows, and an exception must not travel through libpng's C
  // frames, so it becomes a flag and then a libpng error.
  try {
    ctx->memory->insert(ctx->memory->end(), data, data + count);
  } catch (...) {
    stored = false;  // the longjmp must not leave from inside the handler
  }
  if (!stored) png_error(png, "out of memory");
}

// Memory output needs no flush, but the callback must exist: given none, libpng falls back to its
// own, which treats the io pointer as a FILE*.
void flush_sink(png_structp png) {
  auto* ctx = static_cast<PngWriteContext*>(png_get_io_ptr(png));
  if (ctx->file) std::fflush(ctx->file);
}

// Reads the chunks up to the first image data. Nothing is sized by the picture yet; the caller checks
// the dimensions against the budget (with a message naming them) before any row is decoded.
bool read_header_frame(PngReadContext& ctx) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  png_set_read_fn(ctx.png, &ctx, read_from_memory);
  png_read_info(ctx.png, ctx.info);
  return true;
}

// Asks libpng for 8-bit RGBA whatever the stored form: palette and low-depth grey expanded,
// transparency to alpha, 16-bit samples scaled (rounded) to 8, grey to RGB, opaque alpha added.
bool set_rgba_transforms_frame(PngReadContext& ctx) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  const int colour = png_get_color_type(ctx.png, ctx.info);
  const bool has_trns = png_get_valid(ctx.png, ctx.info, PNG_INFO_tRNS) != 0;
  png_set_expand(ctx.png);
  if (png_get_bit_depth(ctx.png, ctx.info) == 16) png_set_scale_16(ctx.png);
  if ((colour & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(ctx.png);
  // Filler is for pictures with neither an alpha channel nor tRNS; with tRNS, png_set_expand
  // already supplies the fourth byte.
  if ((colour & PNG_COLOR_MASK_ALPHA) == 0 && !has_trns) png_set_filler(ctx.png, 0xFF, PNG_FILLER_AFTER);
  png_set_interlace_handling(ctx.png);
  png_read_update_info(ctx.png, ctx.info);
  return true;
}

// Needs one pointer per row, each to width * 4 writable bytes; png_read_image makes all the passes
// of an interlaced file over the same rows.
bool read_rows_frame(PngReadContext& ctx, png_bytepp rows) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  png_read_image(ctx.png, rows);
  return true;
}

// A picture with zero width or height can pass the length check but is refused by png_set_IHDR, so
// it comes back as an encoding error.
bool write_frame(PngWriteContext& ctx, const RgbaImage& image, png_bytepp rows) {
  if (setjmp(png_jmpbuf(ctx.png))) return false;
  png_set_write_fn(ctx.png, &ctx, write_to_sink, flush_sink);
  png_set_IHDR(ctx.png, ctx.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(ctx.png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(ctx.png, ctx.info);
  png_write_image(ctx.png, rows);
  png_write_end(ctx.png, nullptr);
  return true;
}

// A 2x3 picture needs exactly 24 bytes. encode derives its row pointers from the dimensions alone,
// so a shorter buffer would be read past its end.
ImageResult<void> check_rgba_length(const RgbaImage& image) {
  if (image.pixels.size() != std::size_t{image.width} * image.height * 4)
    return invalid("RGBA buffer length mismatch: {} != {}x{}x4", image.pixels.size(), image.width, image.height);
  return {};
}

// Built before libpng's structs exist: it holds a reference, so it sees the pointers once they are
// filled in, and destroying null ones does nothing.
struct ReadGuard {
  PngReadContext& ctx;
  ~ReadGuard() { png_destroy_read_struct(&ctx.png, &ctx.info, nullptr); }
};

// Runs when encode returns, so libpng has let go of the sink before the caller closes the file.
struct WriteGuard {
  PngWriteContext& ctx;
  ~WriteGuard() { png_destroy_write_struct(&ctx.png, &ctx.info); }
};

// Encodes into ctx's sink; the error is libpng's text.
// The caller has checked the buffer length.
std::expected<void, std::string> encode(PngWriteContext& ctx, const RgbaImage& image) {
  WriteGuard guard{ctx};
  ctx.png = png_create_write_struct_2(PNG_LIBPNG_VER_STRING, &ctx, on_png_error<PngWriteContext>, on_png_warning,
                                      nullptr, budget_malloc, budget_free);
  if (!ctx.png) return std::unexpected(std::string("cannot create the PNG writer"));
  ctx.info = png_create_info_struct(ctx.png);
  if (!ctx.info) return std::unexpected(std::string("cannot create the PNG writer"));
  std::vector<png_bytep> rows(image.height);
  for (std::uint32_t y = 0; y < image.height; ++y)
    rows[y] = const_cast<png_bytep>(image.pixels.data() + std::size_t{y} * image.width * 4);
  if (!write_frame(ctx, image, rows.data())) return std::unexpected(std::string(ctx.error));
  return {};
}

}  // namespace

std::expected<RgbaImage, std::string> decode_png(std::span<const std::uint8_t> bytes, const ImageLimits& limits) {
  PngReadContext ctx;
  ctx.data = bytes.data();
  ctx.size = bytes.size();
  ReadGuard guard{ctx};
  ctx.png = png_create_read_struct_2(PNG_LIBPNG_VER_STRING, &ctx, on_png_error<PngReadContext>, on_png_warning,
                                     nullptr, budget_malloc, budget_free);
  if (!ctx.png) return std::unexpected(std::string("cannot create the PNG reader"));
  ctx.info = png_create_info_struct(ctx.png);
  if (!ctx.info) return std::unexpected(std::string("cannot create the PNG reader"));

  if (!read_header_frame(ctx)) return std::unexpected(std::string(ctx.error));
  const std::uint32_t width = png_get_image_width(ctx.png, ctx.info);
  const std::uint32_t height = png_get_image_height(ctx.png, ctx.info);
  if (auto budget = check_picture_budget("PNG", width, height, 4, limits); !budget)
    return std::unexpected(budget.error().message);
  if (!set_rgba_transforms_frame(ctx)) return std::unexpected(std::string(ctx.error));
  // The row pointers below are spaced width * 4 bytes apart, so a longer row would spill into the
  // next one or past the buffer. For width 10 this demands exactly 40 bytes.
  if (png_get_rowbytes(ctx.png, ctx.info) != std::size_t{width} * 4 || png_get_bit_depth(ctx.png, ctx.info) != 8)
    return std::unexpected(std::string("PNG transforms did not give 8-bit RGBA"));

  RgbaImage image = make_rgba_image(width, height);
  std::vector<png_bytep> rows(height);
  for (std::uint32_t y = 0; y < height; ++y) rows[y] = image.pixels.data() + std::size_t{y} * width * 4;
  if (!read_rows_frame(ctx, rows.data())) return std::unexpected(std::string(ctx.error));
  return image;
}

ImageResult<std::vector<std::uint8_t>> encode_rgba_png(const RgbaImage& image) {
  QM_TRY(check_rgba_length(image));
  std::vector<std::uint8_t> out;
  PngWriteContext ctx;
  ctx.memory = &out;
  if (auto done = encode(ctx, image); !done)
    return std::unexpected(ImageError{ImageErrorKind::Write, fmt::format("encode PNG: {}", done.error())});
  return out;
}

ImageResult<void> write_rgba_png(const RgbaImage& image, const std::filesystem::path& path) {
  QM_TRY(check_rgba_length(image));
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(
          ImageError{ImageErrorKind::Io, fmt::format("create {}: {}", path.parent_path().string(), ec.message())});
  }
  auto write_error = [&](std::string_view text) {
    return std::unexpected(ImageError{ImageErrorKind::Write, fmt::format("write PNG {}: {}", path.string(), text)});
  };
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!file) return write_error(std::strerror(errno));
  std::setvbuf(file.get(), nullptr, _IOFBF, 8192);
  PngWriteContext ctx;
  ctx.file = file.get();
  if (auto done = encode(ctx, image); !done) return write_error(done.error());
  // Up to 8192 bytes may still sit in the buffer, so a full disk can show up only here. release()
  // gives up the handle, which keeps the unique_ptr from closing it a second time.
  if (std::fclose(file.release()) != 0) return write_error(std::strerror(errno));
  return {};
}

}  // namespace quillmere::image
