/*
 * Picks the engine variant by looking for telling opcodes and call numbers in a game's compiled
 * programs. A match in the fingerprint table settles it first; otherwise the boot program is
 * decoded and a fixed series of questions is put to it and to the system programs. Each program is
 * reduced once to a set of yes/no facts, which the later questions share. The order of the
 * questions matters, because an earlier yes hides the later ones.
 */
#include "quillmere-app/files/src/native_runtime_profile.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "quillmere-archive/src/archive_format.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::app {
namespace {

constexpr std::uint8_t kSys80 = 0x80;
constexpr std::uint8_t kSys81 = 0x81;
constexpr std::uint8_t kGraph90 = 0x90;
constexpr std::uint8_t kGraph91 = 0x91;
constexpr std::uint8_t kGraph92 = 0x92;
constexpr std::uint8_t kSoundA0 = 0xA0;
constexpr std::uint8_t kUserC0 = 0xC0;
constexpr std::uint8_t kPushOffset = 0x06;
constexpr std::uint8_t kJc = 0x15;
// Three such instructions are tolerated; the fourth sets the marker.
constexpr std::size_t kMaxExtendedBeforeMarker = 3;

constexpr std::array<std::uint8_t, 25> kExtendedOpcodes = {
    0x03, 0x0D, 0x0E, 0x0F, 0x12, 0x13, 0x18, 0x19, 0x1A, 0x1B, 0x1C, 0x1D, 0x1E,
    0x1F, 0x2C, 0x2D, 0x2E, 0x2F, 0x3B, 0x3C, 0xE3, 0xE4, 0xE5, 0xE6, 0xE7};

vm::RuntimeProfile profile_with_abi(std::uint8_t abi) {
  vm::RuntimeProfile profile;
  profile.abi = abi;
  return profile;
}

// What the detection asks of one program, answered in one pass over its instructions.
struct ProgramFacts {
  bool abi2_markers = false;     // a fourth extended opcode, or one of the ABI-2 calls
  bool sys80_ff = false;
  bool modern_graph = false;     // Graph91 0x8F or Graph90 0x8D
  bool bgm_pair = false;         // SoundA0 0x12
  bool bgm_controls = false;     // Sys80 0xFE or SoundA0 0x15..0x17
  bool early_effects = false;    // the calls of variant 5
  bool sys80_4d = false;
  bool validate_bitmap = false;  // Graph90 0x17
};

// Built at compile time so the test for each instruction is one array read. The index is a byte,
// so 256 entries cover every opcode.
constexpr std::array<bool, 256> kIsExtended = [] {
  std::array<bool, 256> table{};
  for (const std::uint8_t op : kExtendedOpcodes) table[op] = true;
  return table;
}();

bool in(std::uint8_t n, std::uint8_t first, std::uint8_t last) { return n >= first && n <= last; }

// Facts only ever go from false to true, which makes the result independent of where in the
// program a call stands.
ProgramFacts facts_of(const script::TpProgram& program) {
  ProgramFacts f;
  std::size_t extended = 0;
  for (const script::TpInstruction& i : *program.instructions) {
    const std::uint8_t op = i.opcode.code;
    // The counter moves only for extended opcodes, since && skips the increment otherwise. This
    // comes before the length check so that one-byte instructions are counted too.
    if (kIsExtended[op] && ++extended > kMaxExtendedBeforeMarker) f.abi2_markers = true;
    // A call is its group's opcode and the call number in the second raw byte.
    const std::span<const std::uint8_t> raw = i.raw.bytes();
    // Without a second byte there is no call number to test, and raw[1] would be out of range.
    if (raw.size() < 2) continue;
    const std::uint8_t n = raw[1];
    switch (op) {
      case kSys80:
        f.sys80_ff |= n == 0xFF;
        f.bgm_controls |= n == 0xFE;
        f.sys80_4d |= n == 0x4D;
        break;
      case kSys81: f.abi2_markers |= n == 0x00 || n == 0x21 || n == 0xD8 || n == 0xDA; break;
      case kGraph90:
        f.modern_graph |= n == 0x8D;
        f.early_effects |= in(n, 0x22, 0x23) || n == 0x58 || n == 0x5A;
        f.validate_bitmap |= n == 0x17;
        break;
      case kGraph91:
        f.abi2_markers |= n == 0x09;
        f.modern_graph |= n == 0x8F;
        f.early_effects |= in(n, 0x10, 0x1D) || in(n, 0x60, 0x66);
        break;
      case kGraph92: f.abi2_markers |= n == 0x99; break;
      case kSoundA0:
        f.bgm_pair |= n == 0x12;
        f.bgm_controls |= in(n, 0x15, 0x17);
        break;
      case kUserC0: f.early_effects |= n == 0x20 || in(n, 0x24, 0x25); break;
      default: break;
    }
  }
  return f;
}

// The system programs of one detection, each read and decoded on first use and never again. A scan
// asks them in order and stops at the first that answers yes; a program that cannot be read answers no.
class SystemPrograms {
public:
  // A null set leaves the candidate list empty, so each question is answered no and the null
  // pointer is never followed.
  explicit SystemPrograms(const archive::ArchiveSet* archives) {
    if (!archives) return;
    for (archive::ResourceEntry& entry : archives->list_resource_entries()) {
      // The cap counts accepted entries, not listed ones, so unrelated resources ahead of the
      // system programs do not use it up.
      if (candidates_.size() == kMaxScannedSystemPrograms) break;
      if (!archive::ascii_lowered(entry.entry_name).ends_with("._tp") ||
          !archive::archive_name_matches_base(entry.archive_path, "sysprg.arc"))
        continue;
      candidates_.push_back(std::move(entry));
    }
    // One empty slot per candidate; an empty slot means the program has not been read yet. The
    // vector is not resized afterwards, so pointers handed out by facts() stay valid.
    facts_.resize(candidates_.size());
    archives_ = archives;
  }

  // Takes the fact as a member pointer so one loop serves every question. A scan that stops at the
  // third program leaves the rest unread until another question needs them.
  [[nodiscard]] bool any(bool ProgramFacts::*fact) {
    for (std::size_t k = 0; k < candidates_.size(); ++k)
      if (const ProgramFacts* f = facts(k); f && f->*fact) return true;
    return false;
  }

private:
  const ProgramFacts* facts(std::size_t k) {
    if (!facts_[k]) {
      // A failed read is stored as all-false facts rather than left empty, so that it is not tried
      // again for each question.
      auto bytes = archives_->read_resource(candidates_[k]);
      facts_[k] = bytes ? std::optional<ProgramFacts>(facts_of(script::load_tp_program(candidates_[k].entry_name, *bytes)))
                        : std::optional<ProgramFacts>(ProgramFacts{});
    }
    return &*facts_[k];
  }

  const archive::ArchiveSet* archives_ = nullptr;
  std::vector<archive::ResourceEntry> candidates_;
  std::vector<std::optional<ProgramFacts>> facts_;
};

// Early effects win over everything and give 5. After that Sys80 0x4D gives 8 even when the bitmap
// call is present too, the bitmap call alone gives 7, and neither gives 6.
vm::RuntimeProfile fallback_variant(SystemPrograms& programs) {
  if (programs.any(&ProgramFacts::early_effects)) return profile_with_abi(5);
  const bool sys80_4d = programs.any(&ProgramFacts::sys80_4d);
  const bool validate = programs.any(&ProgramFacts::validate_bitmap);
  return profile_with_abi(sys80_4d ? 8 : validate ? 7 : 6);
}

bool has_file_association_pattern(const script::TpProgram& program) {
  const script::TpInstructionStore& code = *program.instructions;
  // The pattern is three neighbouring instructions, a Sys80 call 0xFC, then opcodes 0x06 and 0x15.
  // The bound keeps code[k + 2] in range, and programs shorter than three never match.
  for (std::size_t k = 0; k + 2 < code.size(); ++k) {
    const std::span<const std::uint8_t> raw = code[k].raw.bytes();
    if (code[k].opcode.code == kSys80 && raw.size() >= 2 && raw[1] == 0xFC && code[k + 1].opcode.code == kPushOffset &&
        code[k + 2].opcode.code == kJc)
      return true;
  }
  return false;
}

std::optional<vm::RuntimeProfile> fingerprint_profile(const archive::ArchiveSet* archives,
                                                      std::span<const std::uint8_t> bootstrap,
                                                      std::span<const KnownGameFingerprint> fingerprints) {
  // Returning here saves hashing the boot program when there is no table to compare it with.
  if (fingerprints.empty()) return std::nullopt;
  const std::uint64_t digest = fnv1a64(bootstrap);
  for (const KnownGameFingerprint& row : fingerprints) {
    if (row.boot_length != bootstrap.size() || row.boot_digest != digest) continue;
    if (!archives) return std::nullopt;
    auto title = archives->read_resource_in_archive("sysprg.arc", "title._tp");
    if (title && title->size() == row.title_length && fnv1a64(*title) == row.title_digest) return row.profile;
    // The first row whose boot program matches decides. If the title program is unreadable or
    // differs, later rows with the same boot program are not tried and the general steps take
    // over.
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::span<const KnownGameFingerprint> known_game_fingerprints() { return {}; }

// Empty input gives the offset basis itself. The multiplication wraps modulo 2^64, as the hash
// requires, and unsigned arithmetic makes that well defined.
std::uint64_t fnv1a64(std::span<const std::uint8_t> bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ull;
  for (const std::uint8_t b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

vm::RuntimeProfile detect_native_runtime_profile(const archive::ArchiveSet* archives,
                                                 std::span<const std::uint8_t> bootstrap,
                                                 std::span<const KnownGameFingerprint> fingerprints) {
  if (auto known = fingerprint_profile(archives, bootstrap, fingerprints)) return *known;
  const script::TpProgram boot = script::load_tp_program("ipl._tp", bootstrap);
  SystemPrograms programs(archives);
  // Asked before the ABI-2 markers, so a boot program with this pattern gets a variant from 5 to 8
  // even if it also holds markers.
  if (has_file_association_pattern(boot)) return fallback_variant(programs);
  // The boot program is already decoded, so it is asked first; a yes there spares reading the
  // system programs.
  if (facts_of(boot).abi2_markers || programs.any(&ProgramFacts::abi2_markers)) return profile_with_abi(2);
  if (programs.any(&ProgramFacts::sys80_ff)) return fallback_variant(programs);
  // From here on the answer is 0, 3 or 4, and 0 means that no system program makes one of the
  // modern graph calls.
  if (!programs.any(&ProgramFacts::modern_graph)) return profile_with_abi(0);
  const bool bgm_pair = programs.any(&ProgramFacts::bgm_pair);
  const bool bgm_controls = programs.any(&ProgramFacts::bgm_controls);
  // The pair and the controls may come from different programs. The pair without controls gives 4;
  // both together, or no pair at all, give 3.
  return profile_with_abi(bgm_pair && !bgm_controls ? 4 : 3);
}

bool program_shows_abi2_markers(std::span<const std::uint8_t> image) {
  return facts_of(script::load_tp_program(std::nullopt, image)).abi2_markers;
}

vm::RuntimeProfile detect_fallback_abi(const archive::ArchiveSet* archives) {
  SystemPrograms programs(archives);
  return fallback_variant(programs);
}

}  // namespace quillmere::app
