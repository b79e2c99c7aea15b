// UTF-8 checks on raw bytes (paths and remote data are bytes; JSON and messages are text).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace quillfen {

// Length of the valid UTF-8 sequence that starts at `text[i]`, or 0 when none starts there
// (stray continuation bytes, overlong forms, surrogates, code points past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);

// Whether all of `text` is valid UTF-8.
bool is_utf8(std::string_view text);

// `text` between double quotes, readable whatever it holds: `"` and `\` escaped, tab, CR, LF
// and NUL as \t \r \n \0, each byte that is not part of valid UTF-8 as \xNN, and every other
// code point for which `escaped` answers true as \u{hex}. The one escaper behind the quoted
// names of error messages and of notifications.
std::string quoted_text(std::string_view text, const std::function<bool(char32_t)>& escaped);

// `bytes` as UTF-8 text, with every byte that is not part of valid UTF-8 replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace quillfen
