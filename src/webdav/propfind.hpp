// Reading the answers of WebDAV PROPFIND requests (RFC 4918 multistatus documents).
//
// Elements are matched by the namespace URI "DAV:", whatever prefix the server chose. Like
// remote_path.hpp this stays free of <expected> so that the fuzzing build can compile it. All
// functions are pure and safe to call from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen::webdav {

// One "response" element: the resource's href as the server wrote it, whether its successful
// properties say it is a collection (folder), the length of its content and its strong entity
// tag (quotes included) when they give them. A weak tag ("W/...") promises no byte-for-byte
// identity, so it counts as none.
struct PropfindEntry {
  std::string href;
  bool is_collection = false;
  std::optional<std::uint64_t> length;
  std::optional<std::string> etag;
};

// The responses of a multistatus document in document order, or why it cannot be read (`error`
// is empty on success). Responses whose own status is not 2xx are left out. Documents with a
// document type declaration are refused, so entity tricks never reach the reader.
struct PropfindAnswer {
  std::vector<PropfindEntry> entries;
  std::string error;
};
PropfindAnswer parse_propfind_answer(std::string_view xml);

// A member of a listed folder: its decoded name (a single path segment), its kind, and the length
// and strong entity tag the server gave.
struct ListedEntry {
  std::string name;
  bool is_folder = false;
  std::optional<std::uint64_t> length;
  std::optional<std::string> etag;
};

// The members of the folder whose comparable path (see comparable_path) is `folder`, taken from
// the responses of a Depth-1 PROPFIND on it; the folder's own response is left out. An href
// that does not name the folder or a direct member of it (another place, "..", an encoded "/",
// a NUL byte, a malformed escape) makes the whole listing fail: `error` then says which.
struct Listing {
  std::vector<ListedEntry> entries;
  std::string error;
};
Listing members_of(std::string_view folder, const std::vector<PropfindEntry>& responses);

}  // namespace quillfen::webdav
