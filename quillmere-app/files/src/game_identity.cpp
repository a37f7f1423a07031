/*
 * Finds the identifier a game expects by scanning its boot program, and loads program images for
 * the engine. The identifier comes from the first GetGameId call in system.arc's boot program that
 * leads to a compared text, and a fixed one stands in when the program is unreadable or holds no
 * such text. Program images are looked for as loose files first when a policy allows it, then in
 * the archives; under a policy both routes end in the same literal recoding step. No state is kept
 * between calls.
 */
#include "quillmere-app/files/src/game_identity.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/log/log.hpp"
#include "quillmere-app/files/src/ciallohook.hpp"
#include "quillmere-app/files/src/host_paths.hpp"
#include "quillmere-app/files/src/user_files.hpp"
#include "quillmere-archive/src/archive_set.hpp"
#include "quillmere-archive/src/dsc.hpp"
#include "quillmere-vm/src/scenario/scenario.hpp"

namespace quillmere::app {
namespace {

constexpr std::size_t kLastComparePosition = 6;  // streq at most this many instructions after GetGameId

bool is_streq(const script::TpInstruction& instruction) { return instruction.opcode.name == "streq"; }

// The instruction's text when it has exactly one operand and that is a non-empty text.
std::optional<std::string_view> single_text(const script::TpInstruction& instruction) {
  if (instruction.operands.size() != 1) return std::nullopt;
  const script::TpOperandView operand = instruction.operands[0];
  if (operand.kind() != script::TpOperand::Kind::String || operand.text().empty()) return std::nullopt;
  return operand.text();
}

// The order is the precedence: the plain resource path comes first, then the search folders in the
// set's own order. Without an archive set the plain path is the sole candidate.
std::vector<std::string> loose_program_candidates(const archive::ArchiveSet* archives, std::string_view program) {
  std::vector<std::string> candidates{std::string(kResourcePrefix) + std::string(program)};
  if (archives)
    for (const std::string& folder : archives->resource_search_paths())
      if (const std::string trimmed = trim_path_separators(folder); !trimmed.empty())
        candidates.push_back(std::string(kResourcePrefix) + trimmed + "/" + std::string(program));
  return candidates;
}

}  // namespace

std::optional<std::string> find_game_id_literal(const script::TpProgram& program) {
  const script::TpInstructionStore& code = *program.instructions;
  // Writing the bound as p + 1 < size keeps code[p + 1] in range and avoids an unsigned underflow
  // when the program is empty.
  for (std::size_t p = 0; p + 1 < code.size(); ++p) {
    if (code[p].known_call != "GetGameId") continue;
    // With nothing between the call and the comparison there is no literal to take, so the scan
    // moves on to the next call.
    if (is_streq(code[p + 1])) continue;
    std::optional<std::string_view> candidate = single_text(code[p + 1]);
    // For a call at 10 the window is 12 to 16. With "A" at 11, "B" at 13 and streq at 14, the
    // later text replaces the earlier one and "B" is returned.
    for (std::size_t q = p + 2; q <= p + kLastComparePosition && q < code.size(); ++q) {
      if (is_streq(code[q])) {
        if (candidate) return std::string(*candidate);
        // This leaves the inner loop alone, so a later GetGameId call can still supply the
        // literal.
        break;
      }
      if (auto text = single_text(code[q])) candidate = text;
    }
  }
  return std::nullopt;
}

GameId detect_game_id(const archive::ArchiveSet* archives) {
  if (archives) {
    if (auto bytes = archives->read_resource_in_archive("system.arc", "ipl._tp")) {
      const script::TpProgram program = script::load_tp_program(std::string(kGameIdFromProgram), *bytes);
      if (auto literal = find_game_id_literal(program)) return {std::move(*literal), std::string(kGameIdFromProgram)};
    }
  }
  return {std::string(kFallbackGameId), std::string(kGameIdFallbackSource)};
}

archive::ArchiveResult<Bytes> read_program_file(const FilePolicy* policy, const archive::ArchiveSet* archives,
                                                std::string_view archive, std::string_view program) {
  const CialloHookConfig* config = policy ? policy->ciallohook_config.get() : nullptr;
  // A name holding a separator or a colon could point outside the candidate folders once joined to
  // them, so it goes straight to the archive lookup.
  if (policy && !program.empty() && program.find_first_of("/\\:") == std::string_view::npos) {
    for (const std::string& candidate : loose_program_candidates(archives, program)) {
      FileResult<Bytes> bytes = policy_read_file(*policy, candidate);
      // Any read error moves on to the next candidate, not just a missing file.
      if (!bytes) continue;
      QM_LOG_FIELDS(platform::log::Level::Info, "quillmere_app::host_runtime",
                    ({"archive", std::string(archive)}, {"file", std::string(program)}, {"path", candidate}),
                    "program read from the game folder");
      // A loose program is unpacked under the archive set's budgets, not without any.
      const archive::ArchiveLimits limits = archives ? archives->limits() : archive::kDefaultArchiveLimits;
      Bytes image = QM_TRY(archive::unpack_payload_with_limits(program, *bytes, limits));
      // Recoding has to follow unpacking, because it edits the literals of the unpacked image in
      // place.
      recode_utf8_program_literals(config, image);
      return image;
    }
  }
  if (!archives)
    return std::unexpected(archive::ArchiveError::parse("resource not found in archive " + std::string(archive) +
                                                        ": " + std::string(program)));
  Bytes image = QM_TRY(archives->read_resource_in_archive(archive, program));
  if (policy) recode_utf8_program_literals(config, image);
  return image;
}

void recode_utf8_program_literals(const CialloHookConfig* config, std::span<std::uint8_t> image) {
  if (!config || !config->code_page_932_as_utf8) return;
  const std::size_t recoded = vm::recode_program_string_literals(image, script::TextEncoding::ShiftJis);
  QM_LOG_FIELDS(platform::log::Level::Debug, "quillmere_app::host_runtime", ({"recoded", std::to_string(recoded)}),
                "UTF-8 program literals recoded");
}

}  // namespace quillmere::app
