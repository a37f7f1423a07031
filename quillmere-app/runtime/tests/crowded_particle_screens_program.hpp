#pragma once
// Particle screens that a frame cannot draw whole, as our assembler's source: the set-up shared by the
// frame-drawing test and the host-step benchmark. Bitmap 6 is the pattern, 512 x 512 of half-transparent
// white, snow bank 0 of it standing still in a band 640 pixels wide across the middle of each screen, and
// eight screens of 640 x 480 emit 4,096 of it at once at full size and are redrawn every 16 ms. Word
// 0x3030 holds the flakes' share of the wind (none).

#include <string>

namespace quillmere::app::testing {

inline std::string crowded_particle_screens_setup() {
  std::string setup =
      "    push_byte 6\n    push_word 512\n    push_word 512\n    push_byte 2\n    grp1 0x11\n"
      "    push_byte 6\n    push_dword 0x80FFFFFF\n    grp1 0x13\n"
      "    push_byte 0\n    push_byte 6\n    usr2 0x24\n"
      "    push_byte 0\n    push_dword 0x3030\n    move_arg 2\n"
      "    push_byte 0\n    push_dword 0x01400000\n    push_byte 0\n    push_byte 0\n    push_byte 0\n"
      "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n"
      "    push_dword 0x3030\n    usr2 0x25\n";
  for (unsigned slot = 0; slot < 8; ++slot) {
    const std::string handle = "    push_dword " + std::to_string(0xC0000000u + slot) + "\n";
    setup += "    push_word 640\n    push_word 480\n    usr2 0x00\n    drop\n";
    setup += handle + "    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n    push_byte 0\n"
                      "    push_byte 0\n    push_word 256\n    push_word 320\n    push_word 240\n    usr2 0x0B\n";
    setup += handle + "    push_byte 0\n    push_word 4096\n    push_byte 0\n    usr2 0x20\n";
    setup += handle + "    push_byte 0\n    push_byte 0\n    push_word 128\n    push_byte 0\n    push_byte 12\n"
                      "    usr2 0x05\n";
    setup += handle + "    push_byte 16\n    usr2 0x09\n";
  }
  return setup;
}

}  // namespace quillmere::app::testing
