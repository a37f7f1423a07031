#include "quillmere-app/system/src/capture_text.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "quillmere-app/system/src/desktop_paths.hpp"

namespace quillmere::app {
namespace {

constexpr std::size_t kCaptureBytes = 65536;
constexpr std::size_t kCaptureHardBytes = 262144;
constexpr std::size_t kListTail = 16;

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view strip_ends(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// The text after the last "/" or "\\" (all of it when there is none; empty after a trailing one).
std::string last_path_segment(std::string_view path) {
  const std::string converted = with_forward_slashes(path);
  return converted.substr(converted.rfind('/') + 1);
}

std::string placeholder_path(std::string_view path) { return "<path>/" + last_path_segment(path); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// "\\server\share..." or "//server/...": two separators, a server name, then a separator.
bool is_network_path(std::string_view word) {
  if (word.size() < 4 || !is_separator(word[0]) || word[1] != word[0]) return false;
  const std::size_t end = word.find_first_of("/\\", 2);
  return end != std::string_view::npos && end > 2;
}

// The redacted form of a word (or of a path that ran over several words), or none when it stays.
std::optional<std::string> redact_word(std::string_view word) {
  if (const auto eq = word.find('='); eq != std::string_view::npos) {
    const std::string_view value = strip_ends(word.substr(eq + 1), "\"',;");
    if (is_private_path_word(value)) return std::string(word.substr(0, eq)) + "=" + placeholder_path(value);
  }
  const std::string_view stripped = strip_ends(word, "\"'(),;");
  if (is_private_path_word(stripped)) return placeholder_path(stripped);
  return std::nullopt;
}

// A word that goes on a path cut by a space ("/Users/John Smith/x.dat"): it holds a separator but does
// not start with one (that would be a path of its own).
bool continues_path(std::string_view word) {
  return word.find_first_of("/\\") != std::string_view::npos && !is_separator(word.front());
}

// Splits at white space; bytes that are not UTF-8 stay inside their word.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const platform::text::Utf8Char decoded = platform::text::next_utf8(text, i);
    const std::size_t length = decoded.length;
    const bool space = decoded.valid && platform::text::is_unicode_white_space(decoded.code_point);
    if (space && start != std::string_view::npos) {
      words.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  if (start != std::string_view::npos) words.push_back(text.substr(start));
  return words;
}

// None when the document cannot be written; it is then left as it is.
std::optional<std::size_t> compact_size(const CaptureJson& document) {
  try {
    return dump_capture_json(document).size();
  } catch (const CaptureJson::exception&) {
    return std::nullopt;
  }
}

bool within(const CaptureJson& document, std::size_t bound) {
  const std::optional<std::size_t> size = compact_size(document);
  return !size || *size <= bound;
}

// The member at `parent`.`name`, created (null) when missing; a null parent becomes an object. None when
// the parent is of another kind.
CaptureJson* member(CaptureJson& document, std::string_view parent, std::string_view name) {
  CaptureJson& outer = document[std::string(parent)];
  if (outer.is_null()) outer = CaptureJson::object();
  if (!outer.is_object()) return nullptr;
  return &outer[std::string(name)];
}

void keep_array_tail(CaptureJson* list, std::size_t keep) {
  if (!list || !list->is_array() || list->size() <= keep) return;
  list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(keep));
}

// Keeps the last `keep` members, in their order.
void cut_object_members(CaptureJson* object, std::size_t keep) {
  if (!object || !object->is_object() || object->size() <= keep) return;
  CaptureJson kept = CaptureJson::object();
  std::size_t skip = object->size() - keep;
  for (auto& [key, value] : object->items()) {
    if (skip > 0) {
      --skip;
      continue;
    }
    kept[key] = std::move(value);
  }
  *object = std::move(kept);
}

}  // namespace

bool is_private_path_word(std::string_view word) {
  if (word.empty()) return false;
  if (starts_with_ascii_ci(word, "http://") || starts_with_ascii_ci(word, "https://")) return false;
  // Folders that hold a user's or the device's private files; a name below them may identify a person.
  static constexpr std::array<std::string_view, 21> kPrefixes = {
      "/users/", "/Users/",  "/var/",  "/private/", "/data/", "/storage/", "/home/",  "/tmp/",
      "/Library/", "/Applications/", "/sdcard/", "/mnt/", "/proc/", "/etc/", "/root/", "/opt/",
      "/system/", "/media/", "/run/", "~/", "~\\"};
  for (std::string_view prefix : kPrefixes)
    if (word.starts_with(prefix)) return true;
  if (is_network_path(word)) return true;
  const auto letter = static_cast<unsigned char>(word[0]);
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  return word.size() >= 3 && ascii_letter && word[1] == ':' && (word[2] == '\\' || word[2] == '/');
}

std::string normalize_capture_path(std::string_view path) {
  const std::string_view trimmed = strip_ends(path, " \t\n\v\f\r");
  if (trimmed.empty()) return {};
  if (const auto colon = trimmed.find(':'); colon != std::string_view::npos)
    return last_path_segment(trimmed.substr(0, colon)) + ":" + last_path_segment(trimmed.substr(colon + 1));
  std::string converted = with_forward_slashes(trimmed);
  if (converted.starts_with('/')) return "<game>/" + last_path_segment(converted);
  return converted;
}

std::string redact_capture_text(std::string_view text, std::size_t max_bytes) {
  const std::vector<std::string_view> words = split_words(text);
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (!out.empty()) out.push_back(' ');
    std::optional<std::string> redacted = redact_word(words[i]);
    if (!redacted) {
      out += words[i];
      continue;
    }
    // A path with spaces in it: the words that go on with it are taken in, so that no part of a folder
    // name (often a person's name) is left behind.
    if (i + 1 < words.size() && continues_path(words[i + 1])) {
      std::string joined(words[i]);
      while (i + 1 < words.size() && continues_path(words[i + 1])) {
        joined += ' ';
        joined += words[++i];
      }
      if (std::optional<std::string> whole = redact_word(joined)) redacted = std::move(whole);
    }
    out += *redacted;
  }
  std::string cleaned;
  cleaned.reserve(out.size());
  std::size_t i = 0;
  while (i < out.size()) {
    const platform::text::Utf8Char decoded = platform::text::next_utf8(out, i);
    const char32_t c = decoded.code_point;
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F))
      cleaned.push_back(' ');
    else if (!decoded.valid)
      platform::text::append_utf8(cleaned, platform::text::kReplacementCharacter);  // the result stays UTF-8
    else
      cleaned.append(out, i, decoded.length);
    i += decoded.length;
  }
  cleaned.resize(platform::text::utf8_prefix_length(cleaned, max_bytes));
  return cleaned;
}

std::string dump_capture_json(const CaptureJson& document) {
  return document.dump(-1, ' ', false, CaptureJson::error_handler_t::replace);
}

void truncate_capture_json(CaptureJson& document) {
  if (!document.is_object() || within(document, kCaptureBytes)) return;
  if (CaptureJson* truncated = member(document, "capture", "truncated")) *truncated = true;
  if (CaptureJson* trace = member(document, "engineSpecific", "recentTrace"); trace && trace->is_array()) trace->clear();
  if (within(document, kCaptureBytes)) return;
  keep_array_tail(member(document, "execution", "recentOps"), kListTail);
  keep_array_tail(member(document, "faultContext", "recentLogs"), kListTail);
  cut_object_members(member(document, "data", "sampleNumbers"), kListTail);
  if (within(document, kCaptureHardBytes)) return;
  keep_array_tail(member(document, "execution", "recentOps"), 0);
  keep_array_tail(member(document, "engineSpecific", "asyncTasks"), 0);
  keep_array_tail(member(document, "faultContext", "recentLogs"), 0);
  cut_object_members(member(document, "data", "sampleNumbers"), 0);
  // Nothing more is cut, but a document still this large is worth a line in the log.
  if (const std::optional<std::size_t> size = compact_size(document); size && *size > kCaptureHardBytes)
    QM_WARN("quillmere_app", "diagnostics capture is still {} bytes after truncation", *size);
}

}  // namespace quillmere::app
