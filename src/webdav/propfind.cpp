/*
 * Turns a WebDAV server's XML answer to a folder listing into the folder's direct members.
 * parse_propfind_answer() checks the document and makes one entry of each response that did not
 * fail, with its href still encoded; members_of() then decodes those hrefs and reduces them to
 * names relative to the listed folder. Both give either a full result or an error with no entries,
 * so a partial list cannot pass for a complete one. The helpers between them look up elements by
 * namespace and read properties from the successful groups of a response.
 */
#include "webdav/propfind.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <charconv>
#include <climits>
#include <memory>
#include <mutex>

#include "webdav/remote_path.hpp"

namespace quillfen::webdav {

namespace {

constexpr const char* kDav = "DAV:";

// Compares the namespace's URI, not its prefix, so `D:href` and a plain `href` match alike when
// both are bound to "DAV:". A null node is simply no match, which callers rely on for a document
// without a root.
bool is_dav(const xmlNode* node, std::string_view name) {
  return node != nullptr && node->type == XML_ELEMENT_NODE && node->ns != nullptr &&
         node->ns->href != nullptr &&
         std::string_view(reinterpret_cast<const char*>(node->ns->href)) == kDav &&
         std::string_view(reinterpret_cast<const char*>(node->name)) == name;
}

const xmlNode* first_dav_child(const xmlNode* parent, std::string_view name) {
  for (const xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (is_dav(child, name)) return child;
  }
  return nullptr;
}

std::string text_of(const xmlNode* node) {
  // libxml2 returns an allocated copy that the caller must release with xmlFree.
  std::unique_ptr<xmlChar, decltype(xmlFree)> content(xmlNodeGetContent(node), xmlFree);
  if (!content) return {};
  return reinterpret_cast<const char*>(content.get());
}

// "HTTP/1.1 200 OK" and the like: whether the code is 2xx.
bool is_success_status(std::string_view status) {
  std::size_t space = status.find(' ');
  if (space == std::string_view::npos || space + 1 >= status.size()) return false;
  return status[space + 1] == '2';
}

// The first property `name` among the successful properties of `response`.
const xmlNode* successful_property(const xmlNode* response, std::string_view name) {
  for (const xmlNode* propstat = response->children; propstat != nullptr;
       propstat = propstat->next) {
    if (!is_dav(propstat, "propstat")) continue;
    const xmlNode* status = first_dav_child(propstat, "status");
    // A server groups properties by outcome, so one it lacks may stand empty in a 404 group; that
    // must not be read as a value. A group without a status counts as successful.
    if (status != nullptr && !is_success_status(text_of(status))) continue;
    const xmlNode* prop = first_dav_child(propstat, "prop");
    if (prop == nullptr) continue;
    if (const xmlNode* property = first_dav_child(prop, name)) return property;
  }
  return nullptr;
}

bool says_collection(const xmlNode* response) {
  const xmlNode* type = successful_property(response, "resourcetype");
  // The type is told by a child element, not by text, so an empty resourcetype means a plain file.
  return type != nullptr && first_dav_child(type, "collection") != nullptr;
}

// The strong entity tag the response gives, white space around it dropped.
std::optional<std::string> etag_of(const xmlNode* response) {
  const xmlNode* property = successful_property(response, "getetag");
  if (property == nullptr) return std::nullopt;
  std::string text = text_of(property);
  std::size_t start = text.find_first_not_of(" \n\r\t");
  if (start == std::string::npos) return std::nullopt;
  text = text.substr(start, text.find_last_not_of(" \n\r\t") - start + 1);
  // A weak tag such as W/"abc" fails at its first character. The size test stops a lone quote from
  // serving as both ends; the quotes stay in the result.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return std::nullopt;
  return text;
}

// The content length the response gives: decimal digits, white space around them allowed.
std::optional<std::uint64_t> length_of(const xmlNode* response) {
  const xmlNode* property = successful_property(response, "getcontentlength");
  if (property == nullptr) return std::nullopt;
  std::string text = text_of(property);
  std::size_t start = text.find_first_not_of(" \n\r\t");
  std::size_t end = text.find_last_not_of(" \n\r\t");
  // Must come before `end` is used: for blank text it holds npos, not a position.
  if (start == std::string::npos) return std::nullopt;
  std::uint64_t value = 0;
  const char* first = text.data() + start;
  const char* last = text.data() + end + 1;
  auto [stop, error] = std::from_chars(first, last, value);
  // The number must fill the whole trimmed text: "12 kB" stops at the space and gives nothing, as
  // does a value too large for 64 bits.
  if (error != std::errc() || stop != last) return std::nullopt;
  return value;
}

void init_libxml() {
  static std::once_flag once;
  // Parses may start on several threads at once; call_once makes the others wait until the library
  // is set up.
  std::call_once(once, [] { xmlInitParser(); });
}

}  // namespace

PropfindAnswer parse_propfind_answer(std::string_view xml) {
  init_libxml();
  PropfindAnswer answer;
  // xmlReadMemory() takes the size as an int, so a larger one would not survive the cast below.
  if (xml.size() > static_cast<std::size_t>(INT_MAX)) {
    answer.error = "the answer is too large";
    return answer;
  }
  std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)> doc(
      xmlReadMemory(xml.data(), static_cast<int>(xml.size()), "propfind.xml", nullptr,
                    XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING),
      xmlFreeDoc);
  if (!doc) {
    answer.error = "the answer is not well-formed XML";
    return answer;
  }
  // A document type can declare entities, whose replacement text would then show up in hrefs and
  // properties.
  if (doc->intSubset != nullptr || doc->extSubset != nullptr) {
    answer.error = "the answer has a document type declaration";
    return answer;
  }
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!is_dav(root, "multistatus")) {
    answer.error = "the answer is not a DAV: multistatus document";
    return answer;
  }
  for (const xmlNode* response = root->children; response != nullptr; response = response->next) {
    if (!is_dav(response, "response")) continue;
    const xmlNode* href = first_dav_child(response, "href");
    if (href == nullptr) {
      answer.entries.clear();
      answer.error = "a response of the answer has no href";
      return answer;
    }
    const xmlNode* status = first_dav_child(response, "status");
    // This status speaks for the whole resource, unlike those inside the property groups; a failed
    // resource is left out without failing the answer.
    if (status != nullptr && !is_success_status(text_of(status))) continue;
    std::string text = text_of(href);
    // Some servers indent the href's text.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' ||
                             text.back() == '\t')) {
      text.pop_back();
    }
    std::size_t start = text.find_first_not_of(" \n\r\t");
    text = start == std::string::npos ? std::string() : text.substr(start);
    answer.entries.push_back(
        {std::move(text), says_collection(response), length_of(response), etag_of(response)});
  }
  return answer;
}

// `folder` must have the form comparable_path() returns, without a slash at its end, since the two
// are compared as text. An empty `folder` stands for the top.
Listing members_of(std::string_view folder, const std::vector<PropfindEntry>& responses) {
  Listing listing;
  auto fail = [&listing](std::string message) {
    listing.entries.clear();
    listing.error = std::move(message);
    return listing;
  };
  for (const PropfindEntry& response : responses) {
    // A raw encoded "/" or NUL would decode into a different path than the server meant.
    if (response.href.find("%2F") != std::string::npos ||
        response.href.find("%2f") != std::string::npos ||
        response.href.find("%00") != std::string::npos) {
      return fail("the listing names an entry with an encoded \"/\" or NUL: " + response.href);
    }
    auto path = comparable_path(response.href);
    if (!path) return fail("the listing names an entry that cannot be decoded: " + response.href);
    // The answer may list the folder itself beside its members.
    if (*path == folder) continue;
    std::string_view rest(*path);
    // The slash is tested apart from the prefix: for folder "a/b", "a/b/c" is below and leaves
    // "c", while "a/bcd" merely starts with the same letters.
    bool below = folder.empty() ? !rest.empty()
                                : rest.size() > folder.size() + 1 && rest.starts_with(folder) &&
                                      rest[folder.size()] == '/';
    if (below && !folder.empty()) rest.remove_prefix(folder.size() + 1);
    // A deeper path such as "a/b/c/d" leaves "c/d" and is refused too, so each name kept is a
    // single component.
    if (!below || rest.find('/') != std::string_view::npos || rest.find('\0') != rest.npos) {
      return fail("the listing names an entry outside the listed folder: " + response.href);
    }
    // A slash at the end of the href also marks a folder, for answers whose resourcetype does not
    // say so.
    bool folder_href = !response.href.empty() && response.href.back() == '/';
    listing.entries.push_back(
        {std::string(rest), response.is_collection || folder_href, response.length, response.etag});
  }
  return listing;
}

}  // namespace quillfen::webdav
