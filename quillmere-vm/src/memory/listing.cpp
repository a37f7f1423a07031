/*
 * Builds a folder listing from a flat set of paths, ordered by upper-cased UTF-16 keys instead of
 * raw bytes. Paths are split into components, then walked with an explicit stack of frames:
 * entering a folder appends its files and queues its subfolders as groups of path indices. The
 * indices refer to the caller's split paths, which must stay unchanged during the walk. One count
 * of appended entries spans the whole walk and ends it at the limit.
 */
#include "quillmere-vm/src/memory/listing.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/text/utf8.hpp"
#include "quillmere-vm/src/memory/vm_panic.hpp"

namespace quillmere::vm {

namespace {

struct UpcasePair {
  char16_t unit;
  char16_t upper;
};

constexpr UpcasePair kUpcaseTable[] = {
#include "quillmere-vm/src/memory/upcase_table.inc"
};

// The comparison is strict, so a repeated unit fails the build just as an unordered one does.
constexpr bool table_is_sorted() {
  for (std::size_t i = 1; i < std::size(kUpcaseTable); ++i)
    if (kUpcaseTable[i - 1].unit >= kUpcaseTable[i].unit) return false;
  return true;
}
static_assert(table_is_sorted(), "the upper-case table is searched by binary search");

char16_t upcase_unit(char16_t unit) {
  if (unit < 0x80) return (unit >= u'a' && unit <= u'z') ? static_cast<char16_t>(unit - 0x20) : unit;
  const auto* it = std::lower_bound(std::begin(kUpcaseTable), std::end(kUpcaseTable), unit,
                                    [](const UpcasePair& p, char16_t u) { return p.unit < u; });
  // The search yields the first entry not below the unit, so equality must still be checked; a
  // unit without an entry maps to itself.
  return (it != std::end(kUpcaseTable) && it->unit == unit) ? it->upper : unit;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  // Bytes of multi-byte UTF-8 characters lie outside 'A' to 'Z' and pass through unchanged.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 0x20);
  return out;
}

std::string join_backslash(const std::vector<std::string>& components) {
  std::string out;
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i != 0) out.push_back('\\');
    out += components[i];
  }
  return out;
}

// One folder being listed: the paths below it, and its subfolders still to list.
struct ListingFrame {
  std::size_t depth;
  std::vector<std::vector<std::size_t>> subfolders;  // members of each subfolder, in listing order
  // Index of the next group to enter; the frame is finished once this equals the number of groups.
  std::size_t next = 0;
};

}  // namespace

std::u16string upcased_utf16_key(std::string_view text) {
  std::u16string key;
  key.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const platform::text::Utf8Char c = platform::text::next_utf8(text, pos);
    pos += c.length;
    if (c.code_point < 0x10000) {
      key.push_back(upcase_unit(static_cast<char16_t>(c.code_point)));
    } else {
      // Split into a surrogate pair: U+1F600 leaves v = 0xF600, giving 0xD83D and 0xDE00.
      const char32_t v = c.code_point - 0x10000;
      key.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      key.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return key;
}

// Folding to upper case decides where punctuation falls: "ab" sorts before "a_b", because 'B'
// (0x42) is below '_' (0x5F), while 'b' (0x62) would be above it.
bool listing_name_less(std::string_view a, std::string_view b) { return upcased_utf16_key(a) < upcased_utf16_key(b); }

bool listing_component_less(std::span<const std::string> a, std::span<const std::string> b, std::size_t depth) {
  if (depth >= a.size() || depth >= b.size())
    throw VmPanic(fmt::format("listing component {} past a split path of {} and {} components", depth, a.size(),
                              b.size()));
  return listing_name_less(a[depth], b[depth]);
}

bool listing_names_equal(std::string_view a, std::string_view b) { return upcased_utf16_key(a) == upcased_utf16_key(b); }

void build_listing(std::span<const std::vector<std::string>> paths, std::size_t depth, bool recursive,
                   std::size_t max_count, std::vector<std::string>& output) {
  std::size_t appended = 0;
  const auto full = [&] { return max_count != 0 && appended >= max_count; };

  // Lists the files of one folder and returns the frame of its subfolders.
  const auto enter = [&](const std::vector<std::size_t>& members, std::size_t at) {
    ListingFrame frame{at, {}, 0};
    // Each name's key is computed once; stable sorts keep the host's order among equal keys.
    std::vector<std::pair<std::u16string, std::size_t>> files;
    std::vector<std::pair<std::u16string, std::size_t>> folders;
    for (std::size_t m : members) {
      const std::vector<std::string>& p = paths[m];
      if (p.size() == at + 1) files.emplace_back(upcased_utf16_key(p[at]), m);
      else if (recursive && p.size() > at + 1) folders.emplace_back(upcased_utf16_key(p[at]), m);
    }
    const auto by_key = [](const auto& x, const auto& y) { return x.first < y.first; };
    std::ranges::stable_sort(files, by_key);
    for (const auto& [key, m] : files) {
      if (full()) return frame;
      output.push_back(join_backslash(paths[m]));
      ++appended;
    }
    if (!recursive) return frame;

    std::ranges::stable_sort(folders, by_key);
    // A subfolder takes the paths whose component equals its name ignoring ASCII case.
    std::unordered_map<std::string, std::vector<std::size_t>> by_ascii_name;
    for (std::size_t m : members) {
      // A file named like a folder joins that folder's group too, but has too few components to be
      // listed one level down.
      if (paths[m].size() > at) by_ascii_name[ascii_lower(paths[m][at])].push_back(m);
    }
    for (std::size_t i = 0; i < folders.size(); ++i) {
      // Sorting made equal keys adjacent. For "b/x", "a" and "B/y", the file "a" comes first, then
      // one group for "b" and "B" yields "b\x" and "B\y".
      if (i != 0 && folders[i].first == folders[i - 1].first) continue;  // the same name
      const auto it = by_ascii_name.find(ascii_lower(paths[folders[i].second][at]));
      frame.subfolders.push_back(it->second);
    }
    return frame;
  };

  std::vector<std::size_t> all(paths.size());
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  std::vector<ListingFrame> stack;
  stack.push_back(enter(all, depth));
  while (!stack.empty() && !full()) {
    ListingFrame& top = stack.back();
    if (top.next == top.subfolders.size()) {
      stack.pop_back();
      continue;
    }
    // The group and the depth are taken out of the frame first, since the push below may
    // reallocate the stack and leave `top` dangling.
    const std::vector<std::size_t> members = std::move(top.subfolders[top.next++]);
    const std::size_t at = top.depth + 1;
    stack.push_back(enter(members, at));
  }
}

std::vector<std::string> split_listing_paths(std::span<const std::string> paths, bool recursive, std::size_t max_count) {
  std::vector<std::vector<std::string>> split;
  split.reserve(paths.size());
  for (const std::string& path : paths) {
    std::vector<std::string>& components = split.emplace_back();
    std::size_t start = 0;
    // The loop runs one step past the last character to close the final component: "a//b" gives
    // "a", "" and "b", and an empty path gives one empty component.
    for (std::size_t i = 0; i <= path.size(); ++i) {
      if (i == path.size() || path[i] == '/' || path[i] == '\\') {
        components.emplace_back(path.substr(start, i - start));
        start = i + 1;
      }
    }
  }
  std::vector<std::string> output;
  build_listing(split, 0, recursive, max_count, output);
  return output;
}

}  // namespace quillmere::vm
