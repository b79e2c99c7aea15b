/*
 * Checks, splits and joins paths purely as text, without asking the file system; the segments
 * returned are views into the caller's `path`, which must outlive them.
 */
#include "util/path_rules.hpp"

namespace quillfen {

bool is_path_text(std::string_view text) {
  return text.find('\0') == std::string_view::npos;
}

bool is_single_component(std::string_view name) {
  // The length is given because a plain literal would end at its NUL and leave that character out
  // of the set.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::vector<std::string_view> split_segments(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  // With "a//b/" the empty stretches at 2 and 5 add nothing, which leaves "a" and "b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

std::optional<std::vector<std::string_view>> resolve_dot_segments(std::string_view path,
                                                                  AboveTop above) {
  std::vector<std::string_view> kept;
  for (std::string_view segment : split_segments(path)) {
    if (segment == ".") continue;
    if (segment != "..") {
      kept.push_back(segment);
    } else if (!kept.empty()) {
      kept.pop_back();
    } else if (above == AboveTop::Refuse) {
      // "a/../../b" fails here at its second ".."; under Stay that one is dropped and "b" remains.
      return std::nullopt;
    }
  }
  return kept;
}

std::string joined(std::string_view folder, std::string_view name) {
  std::string path;
  path.reserve(folder.size() + 1 + name.size());
  path = folder;
  if (!path.empty() && path.back() != '/') path += '/';
  path += name;
  return path;
}

}  // namespace quillfen
