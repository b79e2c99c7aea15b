// What text may become a path. Every path the program builds from the configuration, a command
// argument or a server's answer passes one of these checks first.
#pragma once

#include <string_view>

namespace quillfen {

// Whether `text` can name a file at all: the system cuts a path at its first NUL, so a text
// holding one would name another file than it says.
bool is_path_text(std::string_view text);

// Whether `name` can name one folder or file inside another: not empty, not "." or "..", without
// "/", "\" or NUL.
bool is_single_component(std::string_view name);

}  // namespace quillfen
