#pragma once
// Windows file-name wildcards, as the scripts' folder listings use them (*.sav, a?.dat): "*", "?" and
// "." follow the Windows rules, and letters compare by their simple upper case. Pure; thread-safe.

#include <string_view>

namespace quillmere::app {

// Whether `name` matches `pattern`. Both are UTF-8 (invalid sequences read as U+FFFD). "*" matches every
// name; "*.*" names with or without a dot; "*.txt" needs the ending .txt in any letter case; "a?" matches
// a and ab but not abc; "abc." matches abc; the empty pattern matches only the empty name.
[[nodiscard]] bool matches_dos_wildcard(std::string_view pattern, std::string_view name);

}  // namespace quillmere::app
