#pragma once
// Which generation of the engine a game was built for, inferred from its own compiled programs: the boot
// program (ipl._tp) and the system programs of sysprg.arc. The answer is the VM's runtime profile: the
// engine variant (abi 0..8), the sound-effect channel count and the code and data area sizes. Nothing
// is run; programs are only decoded and looked at.
//
// A "call G NN" below is an instruction with group G's opcode whose second raw byte is NN. The system
// programs are the first 256 entries named "*._tp" (ASCII case ignored) of sysprg.arc or a language
// variant of it, in the set's order; each is read and decoded at most once per detection, however many
// of the questions below ask about it.
//
// Engine thread; reads only.

#include <cstdint>
#include <span>

#include "quillmere-vm/src/threads/runtime_profile.hpp"

namespace quillmere::archive {
class ArchiveSet;
}

namespace quillmere::app {

inline constexpr std::size_t kMaxScannedSystemPrograms = 256;

// One known game: the byte length and 64-bit FNV-1a digest of its boot program and of its title._tp,
// and the profile it takes when both match.
struct KnownGameFingerprint {
  std::uint64_t boot_length;
  std::uint64_t boot_digest;
  std::uint64_t title_length;
  std::uint64_t title_digest;
  vm::RuntimeProfile profile;
};

// The table the engine ships; empty, so every game goes through the general steps.
[[nodiscard]] std::span<const KnownGameFingerprint> known_game_fingerprints();

// 64-bit FNV-1a (offset basis 0xcbf29ce484222325, prime 0x100000001b3).
[[nodiscard]] std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes);

// The profile of the game whose boot program is `bootstrap`; never fails. A null set has no system
// programs.
[[nodiscard]] vm::RuntimeProfile detect_native_runtime_profile(
    const archive::ArchiveSet* archives, std::span<const std::uint8_t> bootstrap,
    std::span<const KnownGameFingerprint> fingerprints = known_game_fingerprints());

// More than three extended-opcode instructions, or a call Graph92 0x99, Graph91 0x09, or Sys81 0x00,
// 0x21, 0xD8 or 0xDA.
[[nodiscard]] bool program_shows_abi2_markers(std::span<const std::uint8_t> image);

// The variant among 5..8 from the system programs' calls.
[[nodiscard]] vm::RuntimeProfile detect_fallback_abi(const archive::ArchiveSet* archives);

}  // namespace quillmere::app
