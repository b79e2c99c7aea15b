// Percent-encoding of URL paths (RFC 3986), shared by the WebDAV client and the page's scheme.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillfen {

// Decodes %XX escapes (either hex case); std::nullopt for a malformed escape.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace quillfen
