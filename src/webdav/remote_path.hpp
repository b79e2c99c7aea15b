// Remote paths of the WebDAV client: normalisation, URL building and the comparisons that match
// server answers to requests.
//
// Relative paths name files and folders below the connection's root folder; a folder's path
// ends in "/", and "" is the root itself. This header stays free of <expected> and errors.hpp so
// that the fuzzing build (clang 14 with libstdc++ 12) can compile it. All functions are pure and
// safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/percent_encoding.hpp"

namespace quillfen::webdav {

// Trims white space at both ends, drops leading "/", "." segments and empty segments; a trailing
// "/" is kept. "/", "./" and "" give "" (the root folder). ".." segments stay for
// resolve_dot_segments to judge.
std::string normalise_path(std::string_view path);

// The address of the remote path `path` (relative to the root folder `root`) on the server at
// `endpoint`: one "/" between the parts, whatever slashes they bring, no "." segment, and the
// path percent-encoded. Servers differ on "//" (some treat it as an empty segment), so none is
// ever sent.
std::string request_url(std::string_view endpoint, std::string_view root, std::string_view path);

// `path` with "." segments removed and ".." segments applied, as a server (or libcurl) resolves
// it; std::nullopt when a ".." would climb above the root. A trailing "/" is kept.
std::optional<std::string> resolve_dot_segments(std::string_view path);

// Percent-encodes everything but "/" and the unreserved characters A-Z a-z 0-9 - . _ ~.
std::string percent_encode_path(std::string_view path);

// The parent folders of the relative path `path` (a file or a folder), innermost first, ending
// with the root "". Folders that resolve to the same place are named once, by their first form.
std::vector<std::string> ancestor_folders(std::string_view path);

// The path part of `url` (an absolute URL or a server-absolute path) without query or fragment,
// percent-decoded, with dot segments applied, repeated "/" collapsed and no "/" at either end.
// std::nullopt when it cannot be decoded.
std::optional<std::string> comparable_path(std::string_view url);

// `url` with any user information ("user:password@") removed, for messages.
std::string redact_url(std::string_view url);

// The Basic credentials "<username>:<password>" in base64.
std::string basic_credentials(std::string_view username, std::string_view password);

// `text` (a message of ours) with the credential forms masked as "[redacted]" wherever they
// stand: user information in addresses, the token after "Basic ", and every form of the
// credentials a server may quote back (the password as typed or percent-encoded in either hex
// case, the Basic credentials or the password in base64) that is at least four bytes long.
std::string mask_secrets(std::string_view text, std::string_view username,
                         std::string_view password);

// A server's text made fit to quote in a message: masked as mask_secrets does, or std::nullopt
// when it holds a form of the credentials too short to mask without mangling the text (a
// three-letter password), so that the caller leaves the server's text out.
std::optional<std::string> quotable_server_text(std::string_view text, std::string_view username,
                                                std::string_view password);

}  // namespace quillfen::webdav
