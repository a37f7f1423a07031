#pragma once
// Texts that native calls receive indirectly: a slot holding a text or a pointer to one, counted lists of
// such slots, and the recovery of a text argument that points into a record holding the text (or a
// pointer to it) nearby. Engine thread only.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere-script/src/game_text.hpp"
#include "quillmere-vm/src/threads/vm_thread.hpp"
#include "quillmere-vm/src/memory/vm_value.hpp"

namespace quillmere::vm {

// The bytes of the text a slot holds (a `Str` stored there) or points at; nothing for a null pointer.
[[nodiscard]] std::expected<std::optional<std::vector<std::uint8_t>>, VmError> read_string_slot(const VmThread& thread,
                                                                                                std::uint32_t address);
// `count` slots from `address` (a null slot gives an empty text). A null address with a count fails with
// "null counted native string-pointer list".
[[nodiscard]] std::expected<std::vector<std::vector<std::uint8_t>>, VmError> read_value_array(const VmThread& thread,
                                                                                             std::uint32_t address,
                                                                                             std::uint32_t count);
// The text of a text argument, looked for around the address when the plain reading is not plausible.
[[nodiscard]] std::expected<std::string, VmError> recover_text_argument(const VmThread& thread, const VmValue& value,
                                                                        script::TextEncoding encoding);

// A literal text that the loader decoded as Shift_JIS, turned back into its bytes and decoded in
// `encoding`; nothing when the text needs no re-reading (not a pushed literal and no escape or
// half-width character) or cannot be turned back into bytes.
[[nodiscard]] std::optional<std::string> reread_literal_text(const VmThread& thread, std::string_view text,
                                                             script::TextEncoding encoding);

}  // namespace quillmere::vm
