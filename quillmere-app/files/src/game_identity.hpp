#pragma once
// The game identity and the program files. The boot program (system.arc:ipl._tp) of many games asks for
// a game identifier (the native call GetGameId) and compares the answer with a text literal (streq); the
// engine answers with that literal, found by reading the program, or with a fixed identifier of its own.
// Program files are read by archive and program name; under a file policy a loose file of the program's
// name (in a patch folder, the package, the game folder, or below a resource search folder) takes
// precedence over the archive entry, and games whose text a patch turned into UTF-8 get their program
// literals recoded to Shift_JIS.
//
// Engine thread; reads only.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-app/files/src/file_policy.hpp"
#include "quillmere-archive/src/archive_error.hpp"
#include "quillmere-app/state/src/game_id.hpp"
#include "quillmere-script/src/tp_program.hpp"

namespace quillmere::archive {
class ArchiveSet;
}

namespace quillmere::app {

struct CialloHookConfig;

// The literal the program compares the GetGameId answer with: after a GetGameId call, the last
// one-operand non-empty text among the next instructions up to a streq at most six places on.
[[nodiscard]] std::optional<std::string> find_game_id_literal(const script::TpProgram& program);

// system.arc:ipl._tp's literal, else the fallback. Never fails; a null set gives the fallback.
[[nodiscard]] GameId detect_game_id(const archive::ArchiveSet* archives);

// A program image by archive and program name. With a policy and a plain program name (no "/", "\" or
// ":"), the loose candidates come first: "mvk-resource/{name}", then "mvk-resource/{folder}/{name}" for
// each resource search folder (its separators trimmed; folders made only of separators skipped). The
// first that reads is unpacked (DSC payloads, under the set's limits) and its unpacking error, if any, is
// the answer. Otherwise the archive entry. Under a policy the image's UTF-8 literals are recoded when the
// policy's CialloHook.ini asks for it.
[[nodiscard]] archive::ArchiveResult<Bytes> read_program_file(const FilePolicy* policy,
                                                              const archive::ArchiveSet* archives,
                                                              std::string_view archive, std::string_view program);

// Recodes the image's UTF-8 text literals to Shift_JIS in place when `config` sets
// code_page_932_as_utf8; traces "UTF-8 program literals recoded" (field `recoded`).
void recode_utf8_program_literals(const CialloHookConfig* config, std::span<std::uint8_t> image);

}  // namespace quillmere::app
