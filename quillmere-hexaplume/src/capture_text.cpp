/*
 * Cleans diagnostic text of host paths and control characters, and shrinks large capture
 * documents. Text is split into words, each word is redacted on its own, the words are joined
 * again and the result is cleaned character by character and cut last. Documents shrink in stages,
 * with the compact size measured again between them, so detail is dropped only while the document
 * is still too large. The two halves share no state.
 */
#include "quillmere-hexaplume/src/capture_text.hpp"

#include <array>
#include <cstddef>
#include <vector>

#include "platform/text/utf8.hpp"

namespace quillmere::hexaplume {
namespace {

constexpr std::size_t kCaptureBytes = 65536;
constexpr std::size_t kCaptureHardBytes = 262144;
constexpr std::size_t kListTail = 16;

// Folds only `text` to lower case, so `prefix` must be given in lower case or it can never match.
bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

bool is_private_path_word(std::string_view word) {
  if (word.empty()) return false;
  // URLs are let through before the path tests, whatever the case of their scheme.
  if (starts_with_ascii_ci(word, "http://") || starts_with_ascii_ci(word, "https://")) return false;
  static constexpr std::array<std::string_view, 10> kPrefixes = {
      "/users/", "/Users/", "/var/", "/private/", "/data/", "/storage/", "/home/", "/tmp/", "/Library/",
      "/Applications/"};
  for (std::string_view prefix : kPrefixes)
    if (word.starts_with(prefix)) return true;
  const auto letter = static_cast<unsigned char>(word[0]);
  const bool ascii_letter = (letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z');
  // A drive path needs the letter, the colon and a slash: C:\a and c:/a match, C:a does not.
  return word.size() >= 3 && ascii_letter && word[1] == ':' && (word[2] == '\\' || word[2] == '/');
}

std::string_view strip_ends(std::string_view text, std::string_view chars) {
  while (!text.empty() && chars.find(text.front()) != std::string_view::npos) text.remove_prefix(1);
  while (!text.empty() && chars.find(text.back()) != std::string_view::npos) text.remove_suffix(1);
  return text;
}

// Backslashes become slashes first, so one search finds the last segment of either kind of path:
// C:\games\a.arc gives <path>/a.arc. A path that ends in a slash leaves an empty segment, <path>/
// alone.
std::string placeholder_path(std::string_view path) {
  std::string converted(path);
  for (char& c : converted)
    if (c == '\\') c = '/';
  return "<path>/" + converted.substr(converted.rfind('/') + 1);
}

std::string redact_word(std::string_view word) {
  // Only the first = splits key from value. The word file="/data/x/save.bin", loses its quotes and
  // comma and becomes file=<path>/save.bin. When the value is no path, the word as a whole is
  // still tested below.
  if (const auto eq = word.find('='); eq != std::string_view::npos) {
    const std::string_view value = strip_ends(word.substr(eq + 1), "\"',;");
    if (is_private_path_word(value)) return std::string(word.substr(0, eq)) + "=" + placeholder_path(value);
  }
  const std::string_view stripped = strip_ends(word, "\"'(),;");
  if (is_private_path_word(stripped)) return placeholder_path(stripped);
  // A word that is no path keeps its punctuation; stripping serves the test and the placeholder
  // only.
  return std::string(word);
}

// Unicode white space, as the word split knows it.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Splits at white space; bytes that are not UTF-8 stay inside their word.
std::vector<std::string_view> split_words(std::string_view text) {
  // The views point into `text`, which must outlive them. `start` is npos between words, so runs
  // of white space yield no empty words.
  std::vector<std::string_view> words;
  std::size_t start = std::string_view::npos;
  std::size_t i = 0;
  while (i < text.size()) {
    const platform::text::Utf8Char decoded = platform::text::next_utf8(text, i);
    const std::size_t length = decoded.length;
    const bool space = decoded.valid && is_white_space(decoded.code_point);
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

// The end of the longest prefix of at most `max_bytes` that does not split a character.
std::size_t cut_at_boundary(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text.size();
  std::size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

std::size_t compact_size(const Json& document) {
  try {
    return document.dump().size();
  } catch (const Json::exception&) {
    return 0;  // a document that cannot be written is left as it is
  }
}

// The member at `parent`.`name`, created (null) when missing; a null parent becomes an object. None when
// the parent is of another kind.
Json* member(Json& document, std::string_view parent, std::string_view name) {
  // Looking up a missing key inserts it. In an ordered object an insertion can move the other
  // members, so use the returned pointer before the next call on the same document.
  Json& outer = document[std::string(parent)];
  if (outer.is_null()) outer = Json::object();
  if (!outer.is_object()) return nullptr;
  return &outer[std::string(name)];
}

void keep_array_tail(Json* list, std::size_t keep) {
  if (!list || !list->is_array() || list->size() <= keep) return;
  // Drops from the front, so the last entries stay: with 20 entries and a limit of 16, the first 4
  // go.
  list->erase(list->begin(), list->end() - static_cast<std::ptrdiff_t>(keep));
}

void keep_object_tail(Json* object, std::size_t keep) {
  if (!object || !object->is_object()) return;
  while (object->size() > keep) object->erase(object->begin());
}

}  // namespace

std::string redact_capture_text(std::string_view text, std::size_t max_bytes) {
  std::string out;
  for (std::string_view word : split_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += redact_word(word);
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
  // The cut comes last because a replacement character can take more bytes than the byte it stands
  // in for; cutting earlier could let the result grow past the limit.
  cleaned.resize(cut_at_boundary(cleaned, max_bytes));
  return cleaned;
}

void truncate_capture_json(Json& document) {
  if (!document.is_object() || compact_size(document) <= kCaptureBytes) return;
  // Set before the size is measured again, so the flag's own bytes are counted.
  if (Json* truncated = member(document, "capture", "truncated")) *truncated = true;
  if (Json* trace = member(document, "engineSpecific", "recentTrace"); trace && trace->is_array()) trace->clear();
  if (compact_size(document) <= kCaptureBytes) return;
  keep_array_tail(member(document, "execution", "recentOps"), kListTail);
  keep_array_tail(member(document, "faultContext", "recentLogs"), kListTail);
  keep_object_tail(member(document, "data", "sampleNumbers"), kListTail);
  if (compact_size(document) <= kCaptureHardBytes) return;
  keep_array_tail(member(document, "execution", "recentOps"), 0);
  keep_array_tail(member(document, "engineSpecific", "asyncTasks"), 0);
  keep_array_tail(member(document, "faultContext", "recentLogs"), 0);
  keep_object_tail(member(document, "data", "sampleNumbers"), 0);
}

}  // namespace quillmere::hexaplume
