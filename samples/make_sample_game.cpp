// Builds a sample game folder from its sources: make_sample_game SOURCE_DIR OUT_DIR
//
// Every `NAME.asm` of SOURCE_DIR is assembled into `NAME._tp` and packed into `system.arc`; the sample's
// picture is drawn here and packed, as a lossless CBG file named "hello", into `sysgrp.arc`. Each archive
// is written beside itself and renamed into place, so two builds sharing the source folder never leave a
// half-written archive behind, and an archive whose bytes did not change is left alone.

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "quillmere-archive/tests/fixtures/archive_writer.hpp"
#include "quillmere-image/src/cbg_encode.hpp"
#include "tools/assembler/src/assembler.hpp"

namespace {

namespace fs = std::filesystem;
using quillmere::archive::ArchiveKind;
using quillmere::archive::fixtures::FixtureEntry;

constexpr std::uint16_t kPictureWidth = 800;
constexpr std::uint16_t kPictureHeight = 600;

// Five-by-seven capitals for the greeting, one byte per row, bit 4 the leftmost column.
constexpr std::array<std::array<std::uint8_t, 7>, 4> kGlyphs = {{
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},  // H
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},  // E
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F},  // L
    {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},  // O
}};
constexpr std::array<std::size_t, 5> kGreeting = {0, 1, 2, 2, 3};  // HELLO

bool fail(const std::string& message) {
  std::fprintf(stderr, "make_sample_game: %s\n", message.c_str());
  return false;
}

// A vertical gradient from dusk blue to warm orange with the greeting in large cream letters; blue,
// green, red, alpha per pixel, as CBG stores it.
std::vector<std::uint8_t> draw_picture() {
  std::vector<std::uint8_t> pixels(std::size_t{kPictureWidth} * kPictureHeight * 4);
  for (std::uint32_t y = 0; y < kPictureHeight; ++y) {
    for (std::uint32_t x = 0; x < kPictureWidth; ++x) {
      std::uint8_t* p = &pixels[(std::size_t{y} * kPictureWidth + x) * 4];
      p[0] = static_cast<std::uint8_t>(160 - y * 120 / kPictureHeight);
      p[1] = static_cast<std::uint8_t>(60 + y * 80 / kPictureHeight);
      p[2] = static_cast<std::uint8_t>(40 + y * 200 / kPictureHeight);
      p[3] = 255;
    }
  }
  constexpr std::uint32_t kCell = 20;  // pixels per glyph dot
  constexpr std::uint32_t kAdvance = 6 * kCell;
  const std::uint32_t left = (kPictureWidth - (kGreeting.size() * kAdvance - kCell)) / 2;
  const std::uint32_t top = (kPictureHeight - 7 * kCell) / 2;
  for (std::size_t letter = 0; letter < kGreeting.size(); ++letter) {
    const auto& glyph = kGlyphs[kGreeting[letter]];
    for (std::uint32_t row = 0; row < 7; ++row) {
      for (std::uint32_t column = 0; column < 5; ++column) {
        if (!(glyph[row] & (0x10 >> column))) continue;
        for (std::uint32_t dy = 0; dy < kCell; ++dy) {
          for (std::uint32_t dx = 0; dx < kCell; ++dx) {
            const std::uint32_t x = left + static_cast<std::uint32_t>(letter) * kAdvance + column * kCell + dx;
            const std::uint32_t y = top + row * kCell + dy;
            std::uint8_t* p = &pixels[(std::size_t{y} * kPictureWidth + x) * 4];
            p[0] = 200, p[1] = 240, p[2] = 255;
          }
        }
      }
    }
  }
  return pixels;
}

bool read_text(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Replaces `path` with `bytes` by a rename unless it already holds them; then it is only touched, so the
// build sees it as newer than its sources.
bool write_if_changed(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::string current;
  std::error_code ec;
  if (read_text(path, current) && current.size() == bytes.size() &&
      std::equal(bytes.begin(), bytes.end(), reinterpret_cast<const std::uint8_t*>(current.data()))) {
    fs::last_write_time(path, fs::file_time_type::clock::now(), ec);
    return !ec || fail("cannot touch " + path.string());
  }
  const fs::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out.flush()) return fail("cannot write " + temporary.string());
  }
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return fail("cannot replace " + path.string());
  }
  return true;
}

bool build(const fs::path& source, const fs::path& out) {
  std::vector<fs::path> sources;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(source, ec))
    if (entry.is_regular_file() && entry.path().extension() == ".asm") sources.push_back(entry.path());
  if (ec) return fail("cannot list " + source.string());
  if (sources.empty()) return fail("no .asm sources in " + source.string());
  std::sort(sources.begin(), sources.end());

  std::vector<FixtureEntry> programs;
  for (const fs::path& path : sources) {
    std::string text;
    if (!read_text(path, text)) return fail("cannot read " + path.string());
    auto assembled = quillmere::assembler::assemble(text);
    if (!assembled) return fail(path.string() + ": " + assembled.error().text());
    programs.push_back({.name = path.stem().string() + "._tp", .data = std::move(*assembled)});
  }

  const quillmere::image::CbgImageRecord record{kPictureWidth, kPictureHeight, 32};
  auto picture = quillmere::image::encode_cbg_v1(record, draw_picture(), 0);
  if (!picture) return fail("picture: " + picture.error().message);
  const std::vector<FixtureEntry> pictures = {{.name = "hello", .data = std::move(*picture)}};

  fs::create_directories(out, ec);
  return write_if_changed(out / "system.arc", quillmere::archive::fixtures::write_archive(ArchiveKind::PackFile, programs)) &&
         write_if_changed(out / "sysgrp.arc", quillmere::archive::fixtures::write_archive(ArchiveKind::PackFile, pictures));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_sample_game SOURCE_DIR OUT_DIR\n");
    return 2;
  }
  return build(argv[1], argv[2]) ? 0 : 1;
}
