// What text may become a path. Every path the program builds from the configuration, a command
// argument or a server's answer passes one of these checks first.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

// Whether `text` can name a file at all: the system cuts a path at its first NUL, so a text
// holding one would name another file than it says.
bool is_path_text(std::string_view text);

// Whether `name` can name one folder or file inside another: not empty, not "." or "..", without
// "/", "\" or NUL.
bool is_single_component(std::string_view name);

// The non-empty segments of the "/"-separated `path`, in order.
std::vector<std::string_view> split_segments(std::string_view path);

// The path of `name` in `folder`, as fs::path's "/" joins a relative name: without a second
// separator. Joined as text, which costs far less than parsing both into components.
std::string joined(std::string_view folder, std::string_view name);

// What a ".." at the top of a path does: fail, or stay at the top (as URLs resolve).
enum class AboveTop { Refuse, Stay };

// The segments of `path` with empty and "." segments dropped and each ".." taking back the one
// before it; nothing when a ".." would climb above the top and `above` is Refuse.
std::optional<std::vector<std::string_view>> resolve_dot_segments(std::string_view path,
                                                                  AboveTop above);

}  // namespace quillfen
