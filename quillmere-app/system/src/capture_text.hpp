#pragma once
// The diagnostics capture sanitiser: texts that may carry host paths or user data are cleaned before a
// capture document leaves the engine, program paths are shortened to the part that names a game file,
// and a capture document is bounded in size by cutting its least important lists in a fixed order.
// Pure functions; any thread.

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace quillmere::app {

// Capture documents keep their members in insertion order.
using CaptureJson = nlohmann::ordered_json;

inline constexpr std::size_t kCaptureMessageBytes = 512;  // error messages and log lines
inline constexpr std::size_t kCaptureLineBytes = 256;     // one entry of a captured list

// Whether a word is an absolute host path: a drive path ("C:\", "c:/"), a network path ("\\server\",
// "//server/"), a home-relative one ("~/") or one below the usual private folders ("/home/", "/data/",
// "/storage/", "/sdcard/", ...). URLs are not.
[[nodiscard]] bool is_private_path_word(std::string_view word);

// Words that are absolute host paths become "<path>/" and their last segment (a key=value word keeps
// its key); URLs stay. A path cut by spaces takes in the words that go on with it (they hold a separator
// without starting with one), so "/Users/John Smith/x.dat" becomes "<path>/x.dat". Words are rejoined
// with single spaces, control characters become spaces, and the result is cut at a character boundary
// to at most `max_bytes`. Always valid UTF-8.
[[nodiscard]] std::string redact_capture_text(std::string_view text, std::size_t max_bytes);

// The display form of a program or script path: trimmed; "archive:folder\name" keeps the last segment
// of each side ("data01.arc:bg.png"); an absolute path becomes "<game>/" and its file name.
[[nodiscard]] std::string normalize_capture_path(std::string_view path);

// The compact text of a capture document; a stray invalid UTF-8 byte becomes U+FFFD rather than
// failing.
[[nodiscard]] std::string dump_capture_json(const CaptureJson& document);

// Shrinks a capture document whose compact text is over 65,536 bytes: first the recent trace, then the
// long lists to 16 entries, then (still over 262,144 bytes) all of them; marks it truncated. A member
// of an unexpected kind is left alone; a document that cannot be written is left unchanged. A document
// still over 262,144 bytes after the last cut is logged (one WARN with its size).
void truncate_capture_json(CaptureJson& document);

}  // namespace quillmere::app
