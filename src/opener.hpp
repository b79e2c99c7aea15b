// The system's default opener for web addresses, files and folders (xdg-open).
#pragma once

#include <string>
#include <string_view>

#include "errors.hpp"

namespace quillfen {

// Hands `target` to the opener as its only argument, never through a shell, with its output
// discarded, and waits for it to end. Fails with a text naming the opener and why: it could not
// be started, ended with a non-zero status or was ended by a signal. Safe from any thread.
Result<void, std::string> open_with_system(const std::string& target);

}  // namespace quillfen
