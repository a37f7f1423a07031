#include "quillmere-app/text/src/game_fonts.hpp"

#include <initializer_list>

#include "quillmere-archive/src/archive_format.hpp"

namespace quillmere::app {
namespace {

bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> suffixes) {
  for (const std::string_view suffix : suffixes)
    if (name.size() >= suffix.size() &&
        archive::equals_ignoring_ascii_case(name.substr(name.size() - suffix.size()), suffix))
      return true;
  return false;
}

}  // namespace

bool is_font_file_name(std::string_view name) { return ends_with_any(name, {".ttf", ".otf", ".ttc", ".otc"}); }

bool is_exe_file_name(std::string_view name) { return ends_with_any(name, {".exe"}); }

bool is_game_package_file_name(std::string_view name) { return ends_with_any(name, {".exe", ".cpk", ".evb"}); }

}  // namespace quillmere::app
