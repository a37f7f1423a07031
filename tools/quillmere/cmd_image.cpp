// quillmere image: decode any supported picture to PNG, or encode a PNG (or any supported picture)
// as a CBG file: lossless version 1, or lossy (DCT) version 2 at a chosen quality.

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "quillmere-image/src/cbg2_encode.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "quillmere-image/src/image.hpp"
#include "quillmere-image/src/png.hpp"
#include "tools/quillmere/commands.hpp"

namespace quillmere::tools {

namespace {

using image::RgbaImage;

// Converts picture files through one common form, RGBA pixels at 8 bits a channel. run_image
// dispatches on the first word; decode and encode-cbg both read their input with load_picture,
// then write either a PNG or a CBG file, while load is handed on to run_image_load. Wrong
// arguments end in the usage text and kExitUsage, whereas a file that cannot be read, decoded,
// encoded or written gives one message on standard error and kExitFailure.
int usage() {
  std::fprintf(stderr,
               "usage: quillmere image decode FILE OUT.png\n"
               "       quillmere image encode-cbg [--version 1|2] [--quality Q] [--key N] IN OUT.cbg\n"
               "       quillmere image load GAME_DIR ARCHIVE ENTRY [--png OUT]\n"
               "\n"
               "decode      any CBG, raw engine image, PNG, JPEG or BMP to an RGBA PNG\n"
               "encode-cbg  any of those to a CBG file: version 1 (the default) is lossless at 32 bits;\n"
               "            version 2 is lossy at quality Q (0..100, default 90), 24 bits for an opaque\n"
               "            picture and 32 bits otherwise. The key is 0 unless given; N and Q are\n"
               "            decimal, N also 0x-prefixed hexadecimal.\n"
               "load        a game folder's picture as a bitmap load finds and decodes it (ENTRY may be a\n"
               "            layer list \"base/face,x,y,blend,opacity\"): its size, native format code and\n"
               "            embedded point, and the events the load logged; --png writes the pixels\n");
  return kExitUsage;
}

// Reads the whole file into memory. Only a failed open gives nullopt; an empty file gives an empty
// vector, which is left for the decoder to judge.
std::optional<std::vector<std::uint8_t>> read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Reads an unsigned 32-bit number and serves --version and --quality as well as --key. A minus
// sign, a bare "0x", trailing characters and values above 0xFFFFFFFF all give nullopt.
std::optional<std::uint32_t> parse_key(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) text.remove_prefix(2), base = 16;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Keeps the kind found in the source bytes beside the pixels, because the decoded image is plain
// RGBA and run_decode still reports what the input was.
struct Picture {
  RgbaImage image;
  image::ImageKind kind;
};

// Prints its own message on failure, so callers just return kExitFailure and add no second one.
std::optional<Picture> load_picture(const std::string& path) {
  auto bytes = read_all(path);
  if (!bytes) {
    std::fprintf(stderr, "quillmere image: cannot read %s\n", path.c_str());
    return std::nullopt;
  }
  auto decoded = image::decode_image(*bytes);
  if (!decoded) {
    std::fprintf(stderr, "quillmere image: %s: %s\n", path.c_str(), decoded.error().message.c_str());
    return std::nullopt;
  }
  return Picture{std::move(*decoded), image::sniff_image_kind(*bytes)};
}

// The PNG is written before the summary line, so a line on standard output means that the file was
// written. The names are printed with an explicit length because a string_view need not end in a
// zero byte.
int run_decode(Args args) {
  if (args.size() != 2) return usage();
  auto picture = load_picture(std::string(args[0]));
  if (!picture) return kExitFailure;
  if (auto written = image::write_rgba_png(picture->image, std::string(args[1])); !written) {
    std::fprintf(stderr, "quillmere image: %s\n", written.error().message.c_str());
    return kExitFailure;
  }
  const std::string_view kind = image::image_kind_name(picture->kind);
  std::printf("%ux%u %.*s -> %.*s\n", picture->image.width, picture->image.height, static_cast<int>(kind.size()),
              kind.data(), static_cast<int>(args[1].size()), args[1].data());
  return kExitOk;
}

// The defaults hold when an option is absent. After parse_encode_options succeeds, paths holds
// exactly the input and then the output, as views into the command's arguments.
struct EncodeOptions {
  std::uint32_t version = 1;
  std::uint32_t quality = 90;
  std::uint32_t key = 0;
  std::vector<std::string_view> paths;
};

// Options and paths may come in any order, and a repeated option keeps its last value. An unknown
// word counts as a path, so "--foo in.png out.cbg" is refused for having three paths.
std::optional<EncodeOptions> parse_encode_options(Args args) {
  EncodeOptions o;
  bool quality_given = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg != "--key" && arg != "--version" && arg != "--quality") {
      o.paths.push_back(arg);
      continue;
    }
    if (i + 1 >= args.size()) return std::nullopt;
    // Steps past the option's value, so that it is not taken for a path on the next round.
    auto value = parse_key(args[++i]);
    if (!value) return std::nullopt;
    if (arg == "--key") o.key = *value;
    if (arg == "--version") o.version = *value;
    if (arg == "--quality") o.quality = *value, quality_given = true;
  }
  if (o.paths.size() != 2 || (o.version != 1 && o.version != 2) || o.quality > 100) return std::nullopt;
  // Checked after the loop, so "--quality 80 --version 2" is accepted although the version comes
  // later.
  if (quality_given && o.version != 2) return std::nullopt;  // version 1 is lossless
  return o;
}

// Encodes in memory before the output is opened, so an unsuitable picture or a failed encode
// leaves an existing output file untouched.
int run_encode_cbg(Args all) {
  const auto options = parse_encode_options(all);
  if (!options) return usage();
  const std::string_view args[2] = {options->paths[0], options->paths[1]};
  const std::uint32_t key = options->key;
  auto loaded = load_picture(std::string(args[0]));
  if (!loaded) return kExitFailure;
  const RgbaImage* picture = &loaded->image;
  // The record holds both sides in 16 bits; without this test a width of 65537 would be stored as
  // 1.
  if (picture->width > 0xFFFF || picture->height > 0xFFFF) {
    std::fprintf(stderr, "quillmere image: %ux%u is too large for a CBG file\n", picture->width, picture->height);
    return kExitFailure;
  }
  bool opaque = true;
  // Looks at each fourth byte, the alpha, and stops at the first one that is not 255.
  for (std::size_t i = 3; i < picture->pixels.size() && opaque; i += 4) opaque = picture->pixels[i] == 255;
  // Only version 2 drops the alpha, and only when the picture is opaque; version 1 writes 32 bits
  // even then.
  const std::uint16_t depth = options->version == 2 && opaque ? 24 : 32;
  // CBG's layouts are blue, green, red(, alpha).
  const std::size_t step = depth / 8;
  // Four RGBA bytes become step bytes a pixel: 400 bytes of input, 100 pixels, need 300 at 24 bits
  // and 400 at 32.
  std::vector<std::uint8_t> bgra(picture->pixels.size() / 4 * step);
  // The two indexes move at different speeds, i by 4 and o by step. An opaque red pixel
  // 255,0,0,255 becomes 0,0,255 at 24 bits.
  for (std::size_t i = 0, o = 0; i < picture->pixels.size(); i += 4, o += step) {
    bgra[o] = picture->pixels[i + 2];
    bgra[o + 1] = picture->pixels[i + 1];
    bgra[o + 2] = picture->pixels[i];
    if (step == 4) bgra[o + 3] = picture->pixels[i + 3];
  }
  const image::CbgImageRecord record{static_cast<std::uint16_t>(picture->width),
                                     static_cast<std::uint16_t>(picture->height), depth};
  auto file = options->version == 2 ? image::encode_cbg_v2(record, bgra, options->quality, key)
                                    : image::encode_cbg_v1(record, bgra, key);
  if (!file) {
    std::fprintf(stderr, "quillmere image: %s\n", file.error().message.c_str());
    return kExitFailure;
  }
  const std::string out_path(args[1]);
  std::ofstream out(out_path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(file->data()), static_cast<std::streamsize>(file->size()));
  // Closing flushes the buffered bytes, so the test below also catches a write that fails only at
  // the end, as well as a failed open.
  out.close();
  if (!out) {
    std::fprintf(stderr, "quillmere image: cannot write %s\n", out_path.c_str());
    return kExitFailure;
  }
  std::printf("%ux%u -> %s (version %u, %u bits, %zu bytes, key 0x%08X)\n", picture->width, picture->height,
              out_path.c_str(), options->version, unsigned{depth}, file->size(), key);
  return kExitOk;
}

}  // namespace

// Each command gets the arguments after its own name, so the handlers count only their own.
int run_image(Args args) {
  if (args.empty()) return usage();
  if (args[0] == "decode") return run_decode(args.subspan(1));
  if (args[0] == "encode-cbg") return run_encode_cbg(args.subspan(1));
  if (args[0] == "load") return run_image_load(args.subspan(1));
  return usage();
}

}  // namespace quillmere::tools
