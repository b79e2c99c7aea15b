/*
 * Tests text alone; the file system is never asked.
 */
#include "path_rules.hpp"

namespace quillfen {

bool is_path_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

bool is_single_component(std::string_view name) {
  // Length 3 keeps the NUL in the set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace quillfen
