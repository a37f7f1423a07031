#pragma once
// The diagnostics capture sanitiser as the session needs it: fault texts and log lines lose host
// paths and control characters and are cut to a byte limit; capture documents are bounded in size.
// It belongs to the system-call library; it lives here until that library offers it.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::hexaplume {

using Json = nlohmann::ordered_json;

// Words that are absolute host paths become "<path>/" and their last segment (a key=value word keeps
// its key); URLs stay. Control characters become spaces; the result is cut at a character boundary to
// at most `max_bytes`.
[[nodiscard]] std::string redact_capture_text(std::string_view text, std::size_t max_bytes);

// Shrinks a capture document whose compact text is over 65,536 bytes: first the recent trace, then the
// long lists to their last 16 entries, then (still over 262,144 bytes) all of them; marks it truncated.
void truncate_capture_json(Json& document);

}  // namespace quillmere::hexaplume
