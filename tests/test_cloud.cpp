// The WebDAV client and the cloud commands without a real server: path rules, the PROPFIND
// reader, the exact requests on the wire, and faults from a small scripted server.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "bridge_process.hpp"
#include "core/backup.hpp"
#include "core/cloud.hpp"
#include "core/cloud_mirror.hpp"
#include "core/config.hpp"
#include "core/ipc_handler.hpp"
#include "core/local_settings.hpp"
#include "fake_shell.hpp"
#include "tiny_http.hpp"
#include "util/file_io.hpp"
#include "webdav/propfind.hpp"
#include "webdav/remote_path.hpp"
#include "work_dir.hpp"
#include "zip_builder.hpp"

namespace quillfen {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TinyHttpServer;
using Reply = TinyHttpServer::Reply;
using testing::build_zip;
using testing::stored_entry;
using testing::text_archive;

// A whole archive of two saves, the first large enough to arrive in several pieces.
std::string two_save_archive(char fill = 'n') {
  return build_zip({stored_entry("saves/slot1.sav", std::string(300000, fill)),
                    stored_entry("saves/slot2.sav", "two")});
}

// The same archive with one byte of the first save's data changed.
std::string damaged_archive() {
  std::string bytes = two_save_archive();
  // A ZIP local header is 30 bytes and the name "saves/slot1.sav" 15, so this byte lies about 1000
  // bytes into the first save's data. Headers, sizes and central directory stay intact, which
  // leaves the entry's checksum as the one thing that can tell.
  bytes[30 + 15 + 1000] ^= 1;
  return bytes;
}

// The seed is fixed, so each run gives the same bytes for a given size. Callers pass the length of
// a real archive, so the length cannot give the content away.
std::string random_bytes(std::size_t size) {
  std::string bytes(size, '\0');
  std::uint32_t seed = 12345;
  // The state is updated inside the expression, modulo 2^32 because it is unsigned, and its top
  // byte becomes the output. The low bits of such a generator repeat after short periods, which is
  // why the shift takes the high ones.
  for (char& c : bytes) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  return bytes;
}

// ---- Paths --------------------------------------------------------------------------------------

TEST(RemotePath, Normalise) {
  // Surrounding blanks, empty segments and "." segments go, while ".." stays, since collapsing it
  // is left to resolve_dot_segments. A trailing slash survives because it marks a folder, unless
  // no segment is left: "a/b/" keeps its slash but "./" becomes "".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/Quillfen.config.json", "Quillfen.config.json"},
      {"  ./save_data//X/Backups.json\t", "save_data/X/Backups.json"},
      {"a/./b/../c", "a/b/../c"},
      {"/", ""},
      {"", ""},
      {"a/b/", "a/b/"},
      {"///a///", "a/"},
      {"./", ""},
      {".//./", ""},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(webdav::normalise_path(path), expected);
}

// Unlike normalise_path, this one applies "..". An empty result is valid and means the starting
// folder, as for "a/..". Climbing above the start gives nullopt: in "a/../../x" the first ".."
// uses up "a" and the second has nothing left to remove.
TEST(RemotePath, DotSegments) {
  EXPECT_EQ(webdav::resolve_dot_segments("./save_data/X/a.zip"), "save_data/X/a.zip");
  EXPECT_EQ(webdav::resolve_dot_segments("./"), "");
  EXPECT_EQ(webdav::resolve_dot_segments("a/../b/"), "b/");
  EXPECT_EQ(webdav::resolve_dot_segments("a/.."), "");
  EXPECT_EQ(webdav::resolve_dot_segments("../x"), std::nullopt);
  EXPECT_EQ(webdav::resolve_dot_segments("a/../../x"), std::nullopt);
}

TEST(RemotePath, RequestUrlsHoldNoDoubleSlashOrDotSegment) {
  struct Case {
    const char* endpoint;
    const char* root;
    const char* path;
    const char* url;
  };
  // The third case has the fault in every part at once: a doubled slash after the host, a root
  // without slashes, and a path with both "./" and "//".
  for (const Case& c : std::vector<Case>{
           {"http://h:1/dav", "/quillfen/", "./save_data/X/a.zip",
            "http://h:1/dav/quillfen/save_data/X/a.zip"},
           {"http://h:1/dav/", "/quillfen/", "Quillfen.config.json",
            "http://h:1/dav/quillfen/Quillfen.config.json"},
           {"http://h:1//", "quillfen", "./save_data//X/", "http://h:1/quillfen/save_data/X/"},
           {"http://h:1/dav/", "/quillfen/", "./", "http://h:1/dav/quillfen/"},
           {"http://h:1", "/", "a b/./c", "http://h:1/a%20b/c"},
       }) {
    EXPECT_EQ(webdav::request_url(c.endpoint, c.root, c.path), c.url)
        << c.endpoint << " " << c.path;
  }
}

// Encoding works on UTF-8 bytes, so one Chinese character becomes three escapes, written in
// upper-case hex. The "./" at the start passes through unchanged: removing dot segments is not the
// encoder's work and has to happen elsewhere.
TEST(RemotePath, EncodingKeepsSlashesAndUnreservedCharacters) {
  EXPECT_EQ(webdav::percent_encode_path("./save_data/A-z_0.9~/x"), "./save_data/A-z_0.9~/x");
  EXPECT_EQ(webdav::percent_encode_path("游 a%#?+:@"), "%E6%B8%B8%20a%25%23%3F%2B%3A%40");
  // The decoder takes hex digits in either case, as servers differ in what they send.
  EXPECT_EQ(percent_decode("%E6%b8%B8%20a%25"), "游 a%");
  // An escape that is cut off or not hexadecimal fails the whole text. Passing it through as
  // literal characters would let two different spellings stand for the same name.
  EXPECT_EQ(percent_decode("bad%2"), std::nullopt);
  EXPECT_EQ(percent_decode("bad%zz"), std::nullopt);
}

// The order is deepest folder first and ends with "", the root, so a caller can stop at the first
// folder that exists. A path that is itself a folder is not among its own ancestors: "a/b/" gives
// "a/" and "".
TEST(RemotePath, AncestorsNameEachResolvedFolderOnce) {
  using V = std::vector<std::string>;
  EXPECT_EQ(webdav::ancestor_folders("./save_data/X/Backups.json"),
            (V{"save_data/X/", "save_data/", ""}));
  EXPECT_EQ(webdav::ancestor_folders("Quillfen.config.json"), V{""});
  EXPECT_EQ(webdav::ancestor_folders("a/./b/c"), (V{"a/b/", "a/", ""}));
  EXPECT_EQ(webdav::ancestor_folders("a/b/"), (V{"a/", ""}));
}

// A server may name a resource by a full URL or a bare path, and with different escapes.
// comparable_path brings both to one form so that they can be compared as plain strings.
TEST(RemotePath, ComparablePathsAndRedaction) {
  // Scheme, host, query, fragment, empty and "." segments are dropped and escapes decoded. The
  // decoded "%2f" becomes an ordinary slash here, so this form alone cannot tell "a%2fb" from
  // "a/b".
  EXPECT_EQ(webdav::comparable_path("http://h:1/dav//quillfen/./a%2fb/?x#y"), "dav/quillfen/a/b");
  EXPECT_EQ(webdav::comparable_path("/dav/%E6%B8%B8/"), "dav/游");
  EXPECT_EQ(webdav::comparable_path("http://h"), "");
  EXPECT_EQ(webdav::comparable_path("/%zz"), std::nullopt);
  // What goes is the user part before the host. The "@" in "/p@q" belongs to the path and stays,
  // so the cut must be looked for before the first slash after the scheme.
  EXPECT_EQ(webdav::redact_url("https://u:secret@h:1/p@q"), "https://h:1/p@q");
  EXPECT_EQ(webdav::redact_url("http://h/a@b"), "http://h/a@b");
}

// Two kinds of match are covered. A Basic header value and the user part of a URL are recognised
// by their shape, even with no password given, while the other forms are found by searching for
// the known password and its encodings.
TEST(RemotePath, MaskingHidesEveryCredentialFormWhereverItStands) {
  struct Case {
    std::string text, username, password, masked;
  };
  const std::string alice_p = webdav::basic_credentials("alice", "p");
  for (const Case& c : std::vector<Case>{
           // A one-letter password leaves the letters of the text alone.
           {"http://h/dav: permission denied", "alice", "p", "http://h/dav: permission denied"},
           {"got " + alice_p + ".", "alice", "p", "got [redacted]."},
           {"Authorization: Basic QWxhZGRpbjpvcGVu", "", "", "Authorization: Basic [redacted]"},
           {"see https://bob:pw@host/x and ftp://h/y", "", "",
            "see https://[redacted]@host/x and ftp://h/y"},
           // Inside other words too: a server may glue it to anything.
           {"key hunter2 rejected; xhunter2x too", "a", "hunter2",
            "key [redacted] rejected; x[redacted]x too"},
           {"密码hunter2-密码!", "a", "hunter2-密码", "密码[redacted]!"},
           {"passwordless", "a", "pass", "[redacted]wordless"},
           // Percent-encoded in either hex case, with "+" for a space, and in base64.
           {"q=p%40ss%20w%2Frd&r=p%40ss+w%2frd", "a", "p@ss w/rd", "q=[redacted]&r=[redacted]"},
           {"all: %70%61%73%73", "a", "pass", "all: [redacted]"},
           {"b64 cGFzc3dvcmQ", "a", "password", "b64 [redacted]"},
       }) {
    EXPECT_EQ(webdav::mask_secrets(c.text, c.username, c.password), c.masked) << c.text;
  }
}

// The result depends on the text as well as on the password's length. With the three-letter "abc",
// a text containing it yields nullopt, a text containing just its encoded form is masked, and a
// text without it is quoted unchanged.
TEST(RemotePath, AServersTextWithAPasswordTooShortToMaskIsLeftOut) {
  EXPECT_EQ(webdav::quotable_server_text("bad abc here", "u", "abc"), std::nullopt);
  // Its encoded forms are long enough to be masked.
  EXPECT_EQ(webdav::quotable_server_text("encoded %61%62%63", "u", "abc"), "encoded [redacted]");
  EXPECT_EQ(webdav::quotable_server_text("quota exceeded", "u", "abc"), "quota exceeded");
  // Six letters are enough to be masked in place, so the rest of the server's words can still be
  // shown.
  EXPECT_EQ(webdav::quotable_server_text("bad secret here", "u", "secret"), "bad [redacted] here");
}

// ---- PROPFIND answers ---------------------------------------------------------------------------

std::string multistatus(const std::string& responses, const std::string& prefix = "D") {
  // The prefix is both declared and used, so the elements are in the DAV: namespace whatever it is
  // called. The inner text is inserted as it stands: it must be well-formed and, where it uses
  // this namespace, use the same prefix.
  return "<?xml version=\"1.0\"?>\n<" + prefix + ":multistatus xmlns:" + prefix + "=\"DAV:\">" +
         responses + "</" + prefix + ":multistatus>";
}

// Builds one resource with a single successful propstat. The href goes in verbatim, so the caller
// must supply it already percent-encoded. No length or entity tag is given, so entries parsed from
// it have neither.
std::string response(const std::string& href, bool folder, const std::string& p = "D") {
  return "<" + p + ":response><" + p + ":href>" + href + "</" + p + ":href><" + p + ":propstat><" +
         p + ":prop><" + p + ":resourcetype>" + (folder ? "<" + p + ":collection/>" : "") + "</" +
         p + ":resourcetype></" + p + ":prop><" + p + ":status>HTTP/1.1 200 OK</" + p +
         ":status></" + p + ":propstat></" + p + ":response>";
}

TEST(Propfind, MatchesTheDavNamespaceWhateverItsPrefix) {
  // The prefix has to be passed to all three calls: elements written with "D" inside a document
  // that declares "lp1" would not be well-formed under XML namespaces.
  std::string other_prefix =
      multistatus(response("/q/", true, "lp1") + response("/q/f", false, "lp1"), "lp1");
  // Here the names have no prefix at all, and the href has line breaks and blanks around it. The
  // blanks must be trimmed, but "%20" must still be there afterwards: the parser does not decode,
  // members_of does.
  std::string default_ns =
      "<multistatus xmlns=\"DAV:\"><response><href>\n  /q/a%20b/ </href><propstat><prop>"
      "<resourcetype><collection/></resourcetype></prop><status>HTTP/1.1 200 OK</status>"
      "</propstat></response></multistatus>";
  for (const auto& [xml, first] : {std::pair{other_prefix, std::string("/q/")},
                                   std::pair{default_ns, std::string("/q/a%20b/")}}) {
    webdav::PropfindAnswer answer = webdav::parse_propfind_answer(xml);
    ASSERT_EQ(answer.error, "");
    ASSERT_FALSE(answer.entries.empty());
    EXPECT_EQ(answer.entries[0].href, first);
    EXPECT_TRUE(answer.entries[0].is_collection);
  }
}

TEST(Propfind, IgnoresLookalikesAndFailedProperties) {
  // The document holds four traps: a response element from a foreign namespace, a collection
  // property reported under a 404 status, a collection element from a foreign namespace under 200,
  // and a response that is itself 404. One entry is left, and it is a file.
  std::string xml =
      "<D:multistatus xmlns:D=\"DAV:\" xmlns:X=\"urn:x\">"
      "<X:response><D:href>/fake</D:href></X:response>"
      "<D:response><D:href>/q/file</D:href>"
      "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
      "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
      "<D:propstat><D:prop><D:resourcetype><X:collection/></D:resourcetype></D:prop>"
      "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
      "<D:response><D:href>/q/gone</D:href><D:status>HTTP/1.1 404 Not Found</D:status>"
      "</D:response></D:multistatus>";
  webdav::PropfindAnswer answer = webdav::parse_propfind_answer(xml);
  ASSERT_EQ(answer.error, "");
  ASSERT_EQ(answer.entries.size(), 1u);
  EXPECT_EQ(answer.entries[0].href, "/q/file");
  // Counting either lookalike as a collection would turn the file into a folder, and code that
  // walks folders would then descend into it.
  EXPECT_FALSE(answer.entries[0].is_collection);
}

TEST(Propfind, RefusesWhatIsNotAMultistatus) {
  // Each case pairs an answer with a part of the expected error. The document with a DOCTYPE is
  // refused for the declaration itself, so its entity is never expanded into the href.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not well-formed"},
      {"<D:multistatus xmlns:D=\"DAV:\">", "not well-formed"},
      {"<multistatus/>", "not a DAV: multistatus"},
      {"<D:multistatus xmlns:D=\"urn:not-dav\"/>", "not a DAV: multistatus"},
      {"<!DOCTYPE m [<!ENTITY a \"aaaa\">]><D:multistatus xmlns:D=\"DAV:\">"
       "<D:response><D:href>&a;</D:href></D:response></D:multistatus>",
       "document type declaration"},
      {multistatus("<D:response></D:response>"), "has no href"},
  };
  for (const auto& [xml, why] : cases) {
    webdav::PropfindAnswer answer = webdav::parse_propfind_answer(xml);
    EXPECT_NE(answer.error.find(why), std::string::npos) << xml << " -> " << answer.error;
    // An error leaves no entries behind, so a caller that looked at the entries first could not
    // act on half an answer.
    EXPECT_TRUE(answer.entries.empty());
  }
}

TEST(Propfind, MembersOfAFolder) {
  // The fields are the href, the collection flag, the length and the entity tag. The hrefs are
  // spelled in three ways on purpose: without a trailing slash, as a full URL with mixed-case
  // escapes, and with a doubled slash.
  std::vector<webdav::PropfindEntry> responses = {
      {"/dav/quillfen/save_data", true, std::nullopt, std::nullopt},  // the folder itself
      {"http://127.0.0.1:8/dav/quillfen/save_data/%e6%b8%b8%E6%88%8F/", false, std::nullopt,
       std::nullopt},
      {"/dav//quillfen/save_data/a%20b.zip", false, 1234, "\"tag\""},
  };
  // The folder is given in the form comparable_path produces, without slashes at the ends, and
  // each href is brought to that form before comparing. Three responses give two members because
  // the folder's own response is left out.
  webdav::Listing listing = webdav::members_of("dav/quillfen/save_data", responses);
  ASSERT_EQ(listing.error, "");
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].name, "游戏");
  EXPECT_TRUE(listing.entries[0].is_folder);  // said by the trailing slash
  // Names come back decoded, "a%20b.zip" as "a b.zip". They must be encoded again before they go
  // into a request.
  EXPECT_EQ(listing.entries[1].name, "a b.zip");
  EXPECT_FALSE(listing.entries[1].is_folder);
  EXPECT_EQ(listing.entries[1].length, 1234u);
  EXPECT_EQ(listing.entries[1].etag, "\"tag\"");
}

// An entity tag is trusted to name one content only when it is strong.
TEST(Propfind, StrongEntityTagsAreKeptWeakOnesDropped) {
  // Blanks around the tag are trimmed, while those between its quotes belong to it. A tag that is
  // weak, unquoted or empty gives nullopt. HTTP compares If-Match strongly, so a weak tag in
  // WriteCondition::tagged could never match.
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"\"5e-6c1\"", "\"5e-6c1\""}, {"\n  \"a b\" ", "\"a b\""}, {"W/\"5e-6c1\"", std::nullopt},
      {"5e-6c1", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& [text, etag] : cases) {
    webdav::PropfindAnswer answer = webdav::parse_propfind_answer(
        multistatus("<D:response><D:href>/q/a.zip</D:href><D:propstat><D:prop><D:getetag>" + text +
                    "</D:getetag></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
                    "</D:propstat></D:response>"));
    ASSERT_EQ(answer.error, "");
    ASSERT_EQ(answer.entries.size(), 1u);
    EXPECT_EQ(answer.entries[0].etag, etag) << text;
  }
}

TEST(Propfind, ContentLengthsAreReadFromSuccessfulPropertiesOnly) {
  // The status is a parameter so that the same length can be placed under a successful or a failed
  // property group, as the last case does.
  auto with_length = [](const std::string& text, const std::string& status) {
    return multistatus(
        "<D:response><D:href>/q/a.zip</D:href><D:propstat><D:prop><D:getcontentlength>" + text +
        "</D:getcontentlength></D:prop><D:status>HTTP/1.1 " + status +
        "</D:status></D:propstat></D:response>");
  };
  // 18446744073709551615 is the largest 64-bit value and is accepted, while one more gives no
  // length instead of wrapping round to 0. "12a" is refused whole and not read as 12. In all these
  // cases the entry itself remains, so users of a listing must cope with an unknown length.
  const std::vector<std::tuple<std::string, std::string, std::optional<std::uint64_t>>> cases = {
      {"1234", "200 OK", 1234},
      {"\n  5 ", "200 OK", 5},
      {"18446744073709551615", "200 OK", 18446744073709551615u},
      {"18446744073709551616", "200 OK", std::nullopt},
      {"-1", "200 OK", std::nullopt},
      {"12a", "200 OK", std::nullopt},
      {"", "200 OK", std::nullopt},
      {"1234", "404 Not Found", std::nullopt},
  };
  for (const auto& [text, status, length] : cases) {
    webdav::PropfindAnswer answer = webdav::parse_propfind_answer(with_length(text, status));
    ASSERT_EQ(answer.error, "");
    ASSERT_EQ(answer.entries.size(), 1u);
    EXPECT_EQ(answer.entries[0].length, length) << text << " " << status;
  }
}

// One href that does not name a direct member fails the whole listing, including what was sound in
// it. Skipping just the bad entry would leave callers with a list that looks complete.
TEST(Propfind, HostileHrefsFailTheListing) {
  // "save_dataX" shares the folder's text but is a sibling, so a plain prefix test is not enough.
  // "a%2Fb" decodes to a name with a slash in it, "a%00" to one with a zero byte, and "a/b" lies
  // one level too deep.
  for (const char* href :
       {"/etc/passwd", "/dav/quillfen/save_data/../../x", "/dav/quillfen/save_data/..",
        "/dav/quillfen/save_data/a%2Fb", "/dav/quillfen/save_data/a%00",
        "/dav/quillfen/save_data/a/b", "/dav/quillfen/save_dataX", "/dav/quillfen/save_data/%zz",
        "http://evil/dav/quillfen/other"}) {
    // The folder's own response is included and valid, so the refusal can come from nothing but
    // the second href.
    webdav::Listing listing = webdav::members_of(
        "dav/quillfen/save_data", {{"/dav/quillfen/save_data/", true, std::nullopt, std::nullopt},
                                   {href, false, std::nullopt, std::nullopt}});
    EXPECT_FALSE(listing.error.empty()) << href;
    EXPECT_TRUE(listing.entries.empty()) << href;
  }
}

// ---- Building a connection ----------------------------------------------------------------------

TEST(GetOp, RefusesDisabledEmptyAndInvalidEndpoints) {
  // A default-built Backend is the disabled one, and it has an error of its own, separate from the
  // configuration errors below.
  EXPECT_TRUE(is<BackendError::Disabled>(get_op(Backend{}).error()));
  for (const auto& [endpoint, message] : {std::pair{"", "endpoint is empty"},
                                          {"not a url", "endpoint is invalid"},
                                          {"http://", "endpoint is invalid"},
                                          {"http://h/a b", "endpoint is invalid"}}) {
    auto op = get_op(Backend{Backend::WebDAV{endpoint, "u", "p"}});
    ASSERT_FALSE(op);
    // std::get throws if the error is of another kind, which also fails the test, so no separate
    // check of the alternative is needed.
    const auto& cloud = std::get<BackendError::CloudError>(op.error().value);
    EXPECT_EQ(cloud.error.kind, StorageErrorKind::ConfigInvalid);
    EXPECT_EQ(cloud.error.message, message);
  }
  // Names under ".example" are reserved and lead to no server, so success here shows that building
  // a connection checks the address without contacting anyone.
  auto op = get_op(Backend{Backend::WebDAV{"https://dav.example/remote.php/dav", "u", "p"}});
  ASSERT_TRUE(op);
  // These are the defaults that other tests override on their Connection. The rate is in bytes per
  // second, 8 KiB, and 16u << 20 is an answer limit of 16 MiB.
  EXPECT_EQ(op->root, "/quillfen/");
  EXPECT_EQ(op->connect_timeout, 10s);
  EXPECT_EQ(op->stall_timeout, 30s);
  EXPECT_EQ(op->floor_rate, 8u * 1024);
  EXPECT_EQ(op->small_request_timeout, 120s);
  EXPECT_EQ(op->answer_limit, 16u << 20);
}

// ---- Requests on the wire -----------------------------------------------------------------------

// A scripted WebDAV server: every folder exists, PUT and DELETE succeed.
Reply plain_dav(const TinyHttpServer::Request& request) {
  // The request's own target is sent back as a collection, so whatever folder a write asks about
  // is reported as present. The write then goes straight to PUT. A MKCOL would reach the last line
  // and get 405, as would MOVE and LOCK.
  if (request.method == "PROPFIND") return {207, multistatus(response(request.target, true))};
  if (request.method == "PUT") return {201, ""};
  if (request.method == "DELETE") return {204, ""};
  if (request.method == "GET") return {200, "content"};
  return {405, ""};
}

TEST(Wire, PropfindHeadersAndBody) {
  TinyHttpServer server([](const auto&) { return Reply{404, "none"}; });
  // The server answers 404 to everything and the check still succeeds: a root folder that does not
  // exist yet is no fault, since a later write can create it.
  ASSERT_TRUE(check_backend(Backend{Backend::WebDAV{server.endpoint(), "", ""}}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& propfind = requests[0];
  EXPECT_EQ(propfind.method, "PROPFIND");
  EXPECT_EQ(propfind.target, "/quillfen/");
  // The check asks for the folder and its members. The look for a folder before a write uses depth
  // 0 instead, as it needs the folder alone.
  EXPECT_EQ(propfind.header("depth"), "1");
  EXPECT_EQ(propfind.header("content-type"), "application/xml");
  EXPECT_EQ(propfind.header("accept"), "application/xml");
  // An empty user name means no credentials are sent.
  EXPECT_FALSE(propfind.has("authorization"));
  EXPECT_EQ(propfind.body,
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:propfind xmlns:D=\"DAV:\"><D:allprop/>"
            "</D:propfind>");
  // The client's own request body is put through the answer reader, which must refuse it because
  // its root element is propfind.
  webdav::PropfindAnswer parsed = webdav::parse_propfind_answer(propfind.body);
  // Well-formed XML in the DAV: namespace, but a request body rather than an answer.
  EXPECT_EQ(parsed.error, "the answer is not a DAV: multistatus document");
}

TEST(Wire, BasicAuthorization) {
  // The user name decides whether the header is sent: without one the password is ignored, and
  // with one an empty password still gives a header. A colon in the password is allowed because
  // the first colon is the one that separates the two.
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "secret", ""},
      {"alice", "open sesame", "Basic YWxpY2U6b3BlbiBzZXNhbWU="},
      {"alice", "", "Basic YWxpY2U6"},
      {"用户", "p:w", "Basic 55So5oi3OnA6dw=="},
  };
  for (const auto& [user, password, expected] : cases) {
    // A new server for each case keeps its request list to that case, so the loop below can check
    // every recorded request against one expectation.
    TinyHttpServer server(plain_dav);
    ASSERT_TRUE(read_remote_file(Connection{server.endpoint(), user, password}, "f"));
    ASSERT_TRUE(delete_remote_file(Connection{server.endpoint(), user, password}, "f"));
    for (const auto& request : server.requests()) {
      EXPECT_EQ(request.has("authorization"), !expected.empty()) << user;
      EXPECT_EQ(request.header("authorization"), expected) << user;
    }
  }
}

TEST(Wire, PutCarriesALengthAndNoExpectation) {
  TinyHttpServer server(plain_dav);
  // The body is 3 MiB with a zero byte near the start. If it were handled as a C string anywhere
  // on the way, it would arrive as seven characters.
  std::string big(3 << 20, 'x');
  big[7] = '\0';
  Connection connection{server.endpoint(), "u", "p"};
  ASSERT_TRUE(write_remote_file(connection, "./save_data/游 戏/a.zip", big));
  ASSERT_TRUE(write_remote_file(connection, "empty", ""));
  auto requests = server.requests();
  // Each write takes two requests, a look for the parent folder and then the PUT.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  // Depth 0 asks about the folder itself, not its contents, so the answer stays small however many
  // backups the folder holds.
  EXPECT_EQ(requests[0].header("depth"), "0");
  EXPECT_EQ(requests[0].target, "/quillfen/save_data/%E6%B8%B8%20%E6%88%8F/");
  const auto& put = requests[1];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/quillfen/save_data/%E6%B8%B8%20%E6%88%8F/a.zip");
  EXPECT_EQ(put.header("content-length"), std::to_string(big.size()));
  // With "Expect: 100-continue" a client waits for an interim answer before sending its body, and
  // a server that does not give one costs time on each upload. Chunked transfer is excluded for a
  // similar reason: a server may insist on a length.
  EXPECT_FALSE(put.has("expect"));
  EXPECT_FALSE(put.has("transfer-encoding"));
  EXPECT_FALSE(put.has("content-type"));
  EXPECT_EQ(put.body, big);
  // "empty" has no folder in its path, so the folder looked for is the root.
  EXPECT_EQ(requests[2].target, "/quillfen/");
  // An empty body must still announce its length, or the server could not tell it from a request
  // whose length was forgotten.
  EXPECT_EQ(requests[3].header("content-length"), "0");
}

// These tests read and write local files by relative path, such as "local/a.zip", and so need the
// work directory fixture.
class Transfers : public testing::WorkDirTest {};

TEST_F(Transfers, FilesGoUpAsTheyAreReadWithTheirLength) {
  TinyHttpServer server(plain_dav);
  Connection connection{server.endpoint(), "", ""};
  // At 5 MiB the file is expected to be read in more than one piece, which the count of callback
  // calls confirms. The zero byte shows again that content goes by length.
  std::string big(5 << 20, 'q');
  big[3] = '\0';
  write_file("local.zip", big);
  std::uint64_t told = 0;
  int pieces = 0;
  // The callback gets the bytes of each piece and not a running total, so a caller has to add them
  // up as is done here.
  ASSERT_TRUE(upload_file(connection, "d/a.zip", "local.zip", [&](std::uint64_t bytes) {
    told += bytes;
    ++pieces;
  }));
  EXPECT_EQ(told, big.size());
  EXPECT_GT(pieces, 1);
  // The look for the folder comes first, so the PUT is the last request of the upload.
  const auto put = server.requests().back();
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/quillfen/d/a.zip");
  EXPECT_EQ(put.header("content-length"), std::to_string(big.size()));
  EXPECT_FALSE(put.has("transfer-encoding"));
  EXPECT_FALSE(put.has("expect"));
  EXPECT_EQ(put.body, big);

  // A file cut short while it is sent: the request is abandoned, never completed with less.
  std::size_t before = server.requests().size();
  // The callback shortens the file to 10 bytes once the first piece is reported. Later reads then
  // fall short of the Content-Length already sent. Ending the request normally would leave a
  // truncated archive on the server, so the upload must fail with the local file's error.
  auto shrunk = upload_file(connection, "d/c.zip", "local.zip",
                            [](std::uint64_t) { fs::resize_file("local.zip", 10); });
  ASSERT_FALSE(shrunk);
  ASSERT_TRUE(std::holds_alternative<IoError>(shrunk.error()));
  EXPECT_EQ(std::get<IoError>(shrunk.error()).path, "local.zip");
  // Counting starts at `before`, because the successful upload above did send a PUT. A look for
  // the folder may appear in this range.
  for (std::size_t i = before; i < server.requests().size(); ++i) {
    EXPECT_NE(server.requests()[i].method, "PUT");
  }

  before = server.requests().size();
  // A file that cannot be opened fails before the first request, so not even the folder is looked
  // for.
  auto missing = upload_file(connection, "d/b.zip", "nothing-here.zip");
  ASSERT_FALSE(missing);
  ASSERT_TRUE(std::holds_alternative<IoError>(missing.error()));
  EXPECT_EQ(std::get<IoError>(missing.error()).path, "nothing-here.zip");
  EXPECT_EQ(server.requests().size(), before);
}

// download_file must verify the archive before it touches the target, so every failing case has to
// leave the earlier file byte for byte. The cases differ in which check has to notice the fault.
TEST_F(Transfers, OnlyAWholeArchiveReplacesTheLocalFile) {
  const std::string whole = two_save_archive();
  // The end record of a ZIP file sits in its last bytes, so dropping 100 removes it. What is left
  // has intact save data at its start but no directory to find it by.
  const std::string cut = whole.substr(0, whole.size() - 100);
  struct Case {
    const char* what;
    Reply reply;
    // No value means that the download must succeed.
    std::optional<StorageErrorKind> failure;
    std::string why;
  };
  // Without a Content-Length the body ends when the connection closes, so to HTTP the shortened
  // answer looks complete.
  Reply unsized{200, cut};
  unsized.unsized = true;
  // The first case announces the full length and sends 1000 bytes, which the transfer itself can
  // notice. In the next two HTTP sees nothing wrong and the archive check must find the loss. The
  // damaged entry has a sound directory, so it is found only if the data of the entries is read
  // and its checksum compared.
  const std::vector<Case> cases = {
      {"answer cut short of its Content-Length",
       Reply{200, whole.substr(0, 1000), false, whole.size()}, StorageErrorKind::Unexpected, ""},
      {"answer without a Content-Length cut short", unsized, StorageErrorKind::Damaged,
       "not a whole archive (Could not find central directory end)"},
      {"a Content-Length short of the archive", Reply{200, cut}, StorageErrorKind::Damaged,
       "not a whole archive (Could not find central directory end)"},
      {"random bytes", Reply{200, random_bytes(whole.size())}, StorageErrorKind::Damaged,
       "not a whole archive"},
      {"a damaged entry", Reply{200, damaged_archive()}, StorageErrorKind::Damaged,
       "not a whole archive (entry \"saves/slot1.sav\": Invalid checksum)"},
      {"missing", Reply{404, "gone"}, StorageErrorKind::NotFound, "answered 404"},
      {"refused", Reply{403, "no"}, StorageErrorKind::PermissionDenied, "answered 403"},
      {"whole", Reply{200, whole}, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The file is written anew for each case, so that a replacement by one case cannot hide behind
    // the next.
    write_file("local/a.zip", "the backup that was here");
    TinyHttpServer server([&](const auto&) { return c.reply; });
    std::uint64_t told = 0;
    // 0644 is the mode for the resulting file. The callback reports pieces, as in an upload, and
    // their sum is compared with the archive's size on success.
    auto received = download_file(Connection{server.endpoint(), "", ""}, "d/a.zip", "local/a.zip",
                                  0644, [&](std::uint64_t bytes) { told += bytes; });
    // Checked for success and failure alike: the folder holds the target and nothing else, so
    // whatever the download writes to on the way must be gone by the time it returns.
    EXPECT_EQ(listing("local"), std::vector<std::string>{"a.zip"});
    if (!c.failure) {
      ASSERT_TRUE(received);
      EXPECT_EQ(read_file("local/a.zip"), whole);
      EXPECT_EQ(told, whole.size());
      continue;
    }
    ASSERT_FALSE(received);
    ASSERT_TRUE(std::holds_alternative<StorageError>(received.error()));
    const StorageError& error = std::get<StorageError>(received.error());
    EXPECT_EQ(error.kind, *c.failure);
    // The message names the method and the full address, so a failure among many downloads can be
    // traced to its file.
    EXPECT_NE(error.message.find("GET " + server.endpoint() + "/quillfen/d/a.zip"),
              std::string::npos)
        << error.message;
    // An empty `why` matches any message, so the first case checks the kind and the address alone.
    EXPECT_NE(error.message.find(c.why), std::string::npos) << error.message;
    EXPECT_EQ(read_file("local/a.zip"), "the backup that was here");
  }

  TinyHttpServer server(plain_dav);
  // The local folder does not exist and is not created. The server's answer, "content", is no
  // archive either, so getting an IoError and not a Damaged error shows that the local side is
  // what fails first.
  auto no_folder =
      download_file(Connection{server.endpoint(), "", ""}, "d/a.zip", "no/such/a.zip", 0644);
  ASSERT_FALSE(no_folder);
  EXPECT_TRUE(std::holds_alternative<IoError>(no_folder.error()));
}

// The address is used as given, except that its trailing slash never doubles the root's.
TEST(Wire, EndpointIsJoinedToTheRootWithOneSlash) {
  TinyHttpServer server(plain_dav);
  // One address ends in a slash and the next does not, and the second path starts with "./". Both
  // must give targets of the same shape, with the address's own path kept in front of the root.
  ASSERT_TRUE(read_remote_file(Connection{server.endpoint() + "/remote.php/dav/", "", ""}, "a"));
  ASSERT_TRUE(read_remote_file(Connection{server.endpoint() + "/remote.php/dav", "", ""}, "./b"));
  EXPECT_EQ(server.requests().at(0).target, "/remote.php/dav/quillfen/a");
  EXPECT_EQ(server.requests().at(1).target, "/remote.php/dav/quillfen/b");
}

TEST(Wire, PathsThatLeaveTheRootAreRefused) {
  TinyHttpServer server(plain_dav);
  Connection connection{server.endpoint(), "", ""};
  // Each path has one ".." more than the folders before it. "save/../../Quillfen.config.json"
  // enters "save", leaves it, and then would leave the root, reaching a file next to the
  // application's folder and not in it.
  for (const char* path : {"../x", "./a/../../x", "save/../../Quillfen.config.json"}) {
    auto written = write_remote_file(connection, path, "x");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().kind, StorageErrorKind::ConfigInvalid);
    EXPECT_FALSE(delete_remote_file(connection, path));
    // Deleting is held to the same rule as writing. Here a path let through would cost a whole
    // folder outside the root.
    EXPECT_FALSE(remove_remote_folder(connection, path));
  }
  // The refusal comes before any traffic, even before the look for a parent folder.
  EXPECT_TRUE(server.requests().empty());
}

TEST(Wire, OneConnectionValueServesSeveralThreads) {
  TinyHttpServer server(plain_dav);
  // The value is const and shared without a lock, so calls must keep their per-request state to
  // themselves.
  const Connection connection{server.endpoint(), "u", "p"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run. The connection
    // can be captured by reference since the threads are joined before it goes out of scope.
    threads.emplace_back([&connection, t] {
      for (int i = 0; i < 5; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(write_remote_file(connection, "d/" + name, name));
      }
    });
  }
  // All threads must be finished before the request list is read, or late writes would be missing
  // from it.
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> bodies;
  for (const auto& request : server.requests()) {
    if (request.method != "PUT") continue;
    // Each body is the name of its own file, so a body sent under another thread's target would
    // show up as a mismatch.
    EXPECT_EQ("/quillfen/d/" + request.body, request.target);
    bodies.insert(request.body);
  }
  // Four threads with five writes each give 20 different names. A lost write would leave the set
  // smaller.
  EXPECT_EQ(bodies.size(), 20u);
}

TEST(Wire, AWriteMustNameAFile) {
  TinyHttpServer server(plain_dav);
  // All four paths come down to the root itself: the third after trimming and dropping ".", the
  // last after applying "..". A PUT there would address a folder, not a file.
  for (const char* path : {"", "/", " ./ ", "a/.."}) {
    auto written = write_remote_file(Connection{server.endpoint(), "", ""}, path, "x");
    ASSERT_FALSE(written) << path;
    EXPECT_EQ(written.error().kind, StorageErrorKind::ConfigInvalid);
  }
  EXPECT_TRUE(server.requests().empty());
}

// ---- Locks and conditions on the wire -----------------------------------------------------------

using Attempt = std::function<Result<void, StorageError>()>;

// A lock taken on "save_data/G/", as lock_remote_folder would give it.
const RemoteLock kLock{"save_data/G/", "opaquelocktoken:5e1f-09"};

// The body says nothing about the lock, so a client can learn the token from the header alone. The
// token is passed through exactly as given, and the caller decides whether it stands in angle
// brackets.
Reply lock_granted(const std::string& token) {
  Reply reply{200, "<?xml version=\"1.0\"?><D:prop xmlns:D=\"DAV:\"/>"};
  reply.headers = {{"Lock-Token", token}};
  return reply;
}

TEST(Wire, ChangesUnderALockCarryItsTokenTaggedWithTheFolder) {
  // plain_dav refuses MOVE with 405, so that method gets its success here and the rest falls
  // through.
  TinyHttpServer server([](const auto& request) {
    return request.method == "MOVE" ? Reply{201, ""} : plain_dav(request);
  });
  const Connection connection{server.endpoint(), "", ""};
  // A body source fills the room it is given and returns how many bytes it wrote, with 0 for the
  // end. This one gives "ab" on its first call and then just the end, so it serves a single
  // upload, whose announced size of 2 it must match.
  const BodySource two_bytes = [sent = false](std::span<char> room) mutable {
    std::size_t n = sent ? 0 : 2;
    if (!sent) std::copy_n("ab", 2, room.data());
    sent = true;
    return std::optional<std::size_t>(n);
  };
  const std::vector<std::pair<std::string, Attempt>> cases = {
      {"PUT",
       [&] {
         return write_remote_file(connection, "save_data/G/a.zip", "a", {&kLock, {}});
       }},
      {"PUT",
       [&] {
         // The file lies in a subfolder of the locked folder. The lock covers everything beneath
         // it, so the token is still needed, and its tag names the locked folder and not "sub".
         return write_remote_file_from(connection, "save_data/G/sub/b.zip", 2, two_bytes,
                                       {&kLock, {}});
       }},
      {"MOVE",
       [&] {
         return move_remote_file(connection, "save_data/G/a", "save_data/G/b", false, &kLock);
       }},
      {"DELETE", [&] { return delete_remote_file(connection, "save_data/G/a.zip", &kLock); }},
  };
  // This is WebDAV's tagged form of the If header: a resource in angle brackets, then the token
  // that must hold for it. Without the tag the condition would apply to the request's own target
  // and not to the folder.
  const std::string tagged =
      "<" + server.endpoint() + "/quillfen/save_data/G/> (<opaquelocktoken:5e1f-09>)";
  for (const auto& [method, attempt] : cases) {
    // The server is shared by the cases, so each one marks where its own requests start.
    std::size_t before = server.requests().size();
    auto done = attempt();
    ASSERT_TRUE(done) << method << ": " << done.error().message;
    auto requests = server.requests();
    ASSERT_GT(requests.size(), before);
    EXPECT_EQ(requests.back().method, method);
    EXPECT_EQ(requests.back().header("if"), tagged) << method;
    // Looking for folders changes nothing, and needs no token.
    for (std::size_t i = before; i + 1 < requests.size(); ++i) {
      EXPECT_EQ(requests[i].method, "PROPFIND");
      EXPECT_FALSE(requests[i].has("if"));
    }
  }
  // The same write without a lock sends no token, which shows that the connection does not
  // remember one from earlier calls.
  ASSERT_TRUE(write_remote_file(connection, "save_data/G/a.zip", "a"));
  EXPECT_FALSE(server.requests().back().has("if"));
}

TEST(Wire, ConditionsBecomeHeadersAndARefusalIsPreconditionFailed) {
  // A server holding a file whose tag is "now": any condition but that one fails.
  TinyHttpServer server([](const auto& request) {
    if (request.method != "PUT") return plain_dav(request);
    // If-None-Match "*" asks that nothing be there, so it fails as the file exists. If-Match fails
    // for any tag but "now". A PUT with neither header succeeds.
    bool fails = request.has("if-none-match") ||
                 (request.has("if-match") && request.header("if-match") != "\"now\"");
    return Reply{fails ? 412 : 204, ""};
  });
  const Connection connection{server.endpoint(), "", ""};
  struct Case {
    WriteCondition condition;
    const char* if_match;       // nullptr: no such header
    const char* if_none_match;  // nullptr: no such header
    bool holds;
  };
  // any() sends no header and overwrites whatever is there, absent() allows creation alone, and
  // tagged() allows replacing exactly the version that was seen. The last two let the server
  // decide, so no other client can slip in between a check and the write.
  for (const Case& test : std::vector<Case>{
           {WriteCondition::any(), nullptr, nullptr, true},
           {WriteCondition::absent(), nullptr, "*", false},
           {WriteCondition::tagged("\"then\""), "\"then\"", nullptr, false},
           {WriteCondition::tagged("\"now\""), "\"now\"", nullptr, true},
       }) {
    // The null pointer stands for no lock, which leaves the condition as the one thing under test.
    auto written = write_remote_file(connection, "c/f", "x", {nullptr, test.condition});
    const TinyHttpServer::Request put = server.requests().back();
    ASSERT_EQ(put.method, "PUT");
    std::string what = test.if_match ? test.if_match : test.if_none_match ? "absent" : "any";
    EXPECT_EQ(put.has("if-match"), test.if_match != nullptr) << what;
    EXPECT_EQ(put.has("if-none-match"), test.if_none_match != nullptr) << what;
    EXPECT_EQ(put.header("if-match"), test.if_match ? test.if_match : "") << what;
    EXPECT_EQ(put.header("if-none-match"), test.if_none_match ? test.if_none_match : "") << what;
    // Plain If is the header for lock tokens. A condition on the content must not end up in it.
    EXPECT_FALSE(put.has("if")) << what;
    ASSERT_EQ(written.has_value(), test.holds) << what;
    if (!test.holds) {
      // 412 has a kind of its own, so a caller can tell "somebody changed it" from a real fault
      // without reading the message.
      EXPECT_EQ(written.error().kind, StorageErrorKind::PreconditionFailed) << what;
      EXPECT_NE(written.error().message.find("answered 412"), std::string::npos);
    }
  }
}

TEST(Wire, AMoveSaysWhetherItMayReplaceAndTheServerDecides) {
  // The target exists: only a move allowed to replace it goes through.
  TinyHttpServer server([](const auto& request) {
    // "T" and "F" are the two values WebDAV defines for Overwrite. Since the standard takes a
    // missing header as "T", a move that must not replace anything has to send "F" explicitly.
    return Reply{request.header("overwrite") == "T" ? 204 : 412, ""};
  });
  const Connection connection{server.endpoint(), "", ""};
  for (bool replace : {false, true}) {
    // Source and target are given untidily, with "./" and "//", and both must be normalised, the
    // one in the request target and the other in the Destination header.
    auto moved = move_remote_file(connection, "./g/a.zip.part", "g//a.zip", replace);
    auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const auto& move = requests.back();
    EXPECT_EQ(move.method, "MOVE");
    EXPECT_EQ(move.target, "/quillfen/g/a.zip.part");
    // Destination is a full URL with the server's address, not a path like the request target.
    EXPECT_EQ(move.header("destination"), server.endpoint() + "/quillfen/g/a.zip");
    EXPECT_EQ(move.header("overwrite"), replace ? "T" : "F");
    ASSERT_EQ(moved.has_value(), replace);
    if (!replace) {
      EXPECT_EQ(moved.error().kind, StorageErrorKind::PreconditionFailed);
    }
  }
  // Two moves make two requests. The client does not look for the target beforehand and does not
  // repeat a move answered with 412.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(Wire, ALockAsksForAnExclusiveWriteLockOnTheWholeFolder) {
  TinyHttpServer server([](const auto& request) {
    return request.method == "LOCK" ? lock_granted("<opaquelocktoken:1>") : plain_dav(request);
  });
  struct Case {
    // The first case passes the default lock_timeout, and its expected header shows that to be 30
    // seconds.
    std::chrono::seconds lock_timeout;
    std::string owner;
    std::string sent_owner;
    std::string timeout;
  };
  // The owner goes into XML, and instead of being escaped, each byte that is not a letter, digit,
  // space, "-" or "." in these cases becomes "_". Two Chinese characters take three bytes each, so
  // with the carriage return and line feed the third owner starts with eight underscores.
  for (const Case& test : std::vector<Case>{
           {Connection{}.lock_timeout, "Ann's PC <1> & \"2\"", "Ann_s PC _1_ _ _2_", "Second-30"},
           {5s, "host-7.local", "host-7.local", "Second-5"},
           {60s, "机器\r\nX: y", "________X_ y", "Second-60"},
       }) {
    Connection connection{server.endpoint(), "", ""};
    connection.lock_timeout = test.lock_timeout;
    // The folder is given without a trailing slash and with a doubled one inside. The lock's
    // folder must come back as "save_data/G/", because that form is later used to tag the token.
    auto locked = lock_remote_folder(connection, "./save_data//G", test.owner);
    ASSERT_TRUE(locked) << locked.error().message;
    // There are two levels: the outer result says whether the request worked, the inner optional
    // whether the server gave a lock at all.
    ASSERT_TRUE(*locked);
    EXPECT_EQ((*locked)->folder, "save_data/G/");
    EXPECT_EQ((*locked)->token, "opaquelocktoken:1");
    const TinyHttpServer::Request lock = server.requests().back();
    ASSERT_EQ(lock.method, "LOCK");
    EXPECT_EQ(lock.target, "/quillfen/save_data/G/");
    // Infinite depth makes the lock cover files in subfolders and files that do not exist yet, not
    // just the folder's own entry.
    EXPECT_EQ(lock.header("depth"), "infinity");
    EXPECT_EQ(lock.header("timeout"), test.timeout);
    EXPECT_EQ(lock.header("content-type"), "application/xml");
    EXPECT_TRUE(lock.body.starts_with("<?xml ")) << lock.body;
    // The parts are searched for one by one, so the text between them may change without breaking
    // the test.
    for (const std::string& part : {std::string("<D:lockinfo xmlns:D=\"DAV:\">"),
                                    std::string("<D:lockscope><D:exclusive/></D:lockscope>"),
                                    std::string("<D:locktype><D:write/></D:locktype>"),
                                    "<D:owner>" + test.sent_owner + "</D:owner>"}) {
      EXPECT_NE(lock.body.find(part), std::string::npos) << part << " in " << lock.body;
    }
  }
}

TEST(Wire, TheLockTokenIsTakenFromTheLockTokenHeader) {
  // NoLock is a success: the request went as it should, and the server simply offers no locks. The
  // caller then has to go on without one.
  enum class Outcome { Lock, NoLock, Error };
  struct Case {
    int status;
    const char* header;  // nullptr: none
    Outcome outcome;
    const char* token;
  };
  for (const Case& test : std::vector<Case>{
           {200, "<opaquelocktoken:a-1>", Outcome::Lock, "opaquelocktoken:a-1"},
           {201, "urn:uuid:b-2", Outcome::Lock, "urn:uuid:b-2"},
           {200, nullptr, Outcome::Error, nullptr},
           {200, "<>", Outcome::Error, nullptr},
           {200, "<a<b>", Outcome::Error, nullptr},
           // Servers without locks refuse the method.
           {405, nullptr, Outcome::NoLock, nullptr},
           {501, nullptr, Outcome::NoLock, nullptr},
       }) {
    TinyHttpServer server([&](const auto& request) {
      if (request.method != "LOCK") return plain_dav(request);
      // The body is empty, so the outcome can depend on the status and the header alone.
      Reply reply{test.status, ""};
      if (test.header) reply.headers = {{"Lock-Token", test.header}};
      return reply;
    });
    std::string what = std::to_string(test.status) + " " + (test.header ? test.header : "-");
    auto locked = lock_remote_folder(Connection{server.endpoint(), "", ""}, "g", "me");
    if (test.outcome == Outcome::Error) {
      ASSERT_FALSE(locked) << what;
      EXPECT_EQ(locked.error().kind, StorageErrorKind::Unexpected);
      EXPECT_NE(locked.error().message.find("LOCK " + server.endpoint() + "/quillfen/g/"),
                std::string::npos)
          << locked.error().message;
      EXPECT_NE(locked.error().message.find("without a usable token"), std::string::npos);
      continue;
    }
    // A server that refuses the method arrives here with an empty optional, and the token is
    // compared only when there is one.
    ASSERT_TRUE(locked) << what << ": " << locked.error().message;
    ASSERT_EQ(locked->has_value(), test.outcome == Outcome::Lock) << what;
    if (*locked) {
      EXPECT_EQ((*locked)->token, test.token);
    }
  }
}

// Answers `method` with 423 `refusals` times (then for good when negative), then as plain_dav
// would, or with a lock.
TinyHttpServer::Handler locked_for(std::string method, int refusals) {
  // The handler may be copied, and the copies must count together, so the counter is shared. It is
  // atomic because requests may come in on the server's own threads.
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const TinyHttpServer::Request& request) {
    if (request.method != method) return plain_dav(request);
    // A negative number short-circuits and refuses for good. With refusals = 2, the counter reads
    // 0 and 1 for the refused requests and 2 for the first one let through.
    if (refusals < 0 || (*count)++ < refusals) return Reply{423, "locked"};
    return method == "LOCK" ? lock_granted("<t>") : plain_dav(request);
  };
}

TEST(Wire, AnotherClientsLockIsWaitedOutThenLocked) {
  struct Operation {
    std::string method;
    std::function<Result<void, StorageError>(const Connection&)> run;
  };
  // All three operations are brought to one signature so that they run through the same checks of
  // waiting and giving up.
  const std::vector<Operation> operations = {
      {"PUT", [](const Connection& c) { return write_remote_file(c, "g/f", "x"); }},
      {"DELETE", [](const Connection& c) { return delete_remote_file(c, "g/f"); }},
      {"LOCK",
       [](const Connection& c) -> Result<void, StorageError> {
         auto locked = lock_remote_folder(c, "g", "me");
         if (!locked) return std::unexpected(locked.error());
         // A server without locks would count as success for lock_remote_folder. In this test that
         // would hide a lock never taken, so it is turned into an error.
         if (!*locked) return std::unexpected(StorageError(StorageErrorKind::Unexpected, "none"));
         return {};
       }},
  };
  // Counts the requests of one method alone, since a write also sends its look for the folder.
  auto sent = [](const TinyHttpServer& server, const std::string& method) {
    std::size_t count = 0;
    for (const auto& request : server.requests()) count += request.method == method ? 1 : 0;
    return count;
  };
  for (const Operation& operation : operations) {
    {
      // The lock goes after two refusals: the default wait is far longer than that.
      TinyHttpServer server(locked_for(operation.method, 2));
      auto done = operation.run(Connection{server.endpoint(), "", ""});
      ASSERT_TRUE(done) << operation.method << ": " << done.error().message;
      // Two refusals and the success make three requests: the client neither gives up early nor
      // sends the change again once it is through.
      EXPECT_EQ(sent(server, operation.method), 3u) << operation.method;
    }
    {
      TinyHttpServer server(locked_for(operation.method, -1));
      Connection connection{server.endpoint(), "", ""};
      // The wait is shortened so that a lock which never goes away is given up quickly.
      connection.locked_wait = 300ms;
      auto started = std::chrono::steady_clock::now();
      auto done = operation.run(connection);
      auto took = std::chrono::steady_clock::now() - started;
      ASSERT_FALSE(done) << operation.method;
      EXPECT_EQ(done.error().kind, StorageErrorKind::Locked) << done.error().message;
      EXPECT_NE(done.error().message.find("answered 423"), std::string::npos)
          << done.error().message;
      // At least one retry must have happened, and the client must have used up its whole wait
      // before failing. The exact number of tries depends on the pauses between them and is left
      // open.
      EXPECT_GE(sent(server, operation.method), 2u) << operation.method;
      EXPECT_GE(took, 300ms) << operation.method;
      // The upper bound is far above 300 ms to leave room for a slow machine. It is there to catch
      // a wait that ignores the setting.
      EXPECT_LT(took, 5s) << operation.method;
    }
  }
}

// A 207 counts as a success by its number, yet its body may say that the change failed. For PUT
// and DELETE the client must read the body, or a refused change would pass as done.
TEST(Wire, AMultiStatusNamingALockIsLocked) {
  struct Case {
    const char* status_line;
    StorageErrorKind kind;
  };
  for (const Case& test : std::vector<Case>{
           {"HTTP/1.1 423 Locked", StorageErrorKind::Locked},
           {"HTTP/1.1 424 Failed Dependency", StorageErrorKind::Unexpected},
       }) {
    // What Apache answers a change inside a folder another client locked.
    const std::string answer =
        multistatus("<D:response><D:href>/quillfen/g/f</D:href><D:status>" +
                    std::string(test.status_line) + "</D:status></D:response>");
    // The look for a folder needs a normal 207 with a listing, so just the changing methods get
    // the failing one.
    TinyHttpServer server([&](const auto& request) {
      return request.method == "PROPFIND" ? plain_dav(request) : Reply{207, answer};
    });
    Connection connection{server.endpoint(), "", ""};
    // A 423 inside the body means another client's lock, so the wait is kept short here in case
    // the change is retried.
    connection.locked_wait = 300ms;
    for (const auto& [method, attempt] : std::vector<std::pair<std::string, Attempt>>{
             {"PUT", [&] { return write_remote_file(connection, "g/f", "x"); }},
             {"DELETE", [&] { return delete_remote_file(connection, "g/f"); }},
         }) {
      auto done = attempt();
      ASSERT_FALSE(done) << method << " " << test.status_line;
      EXPECT_EQ(done.error().kind, test.kind) << method << ": " << done.error().message;
    }
  }
}

// When MKCOL is refused, the client looks for the folder once more and goes by what it finds, not
// by the status. The same 403 is therefore harmless if the folder is there now and a real failure
// if it is not.
TEST(Wire, AFolderAnotherClientMadeMeanwhileIsNoFailure) {
  struct Case {
    int mkcol_status;
    bool made_by_another;
    std::optional<StorageErrorKind> failure;
  };
  for (const Case& test : std::vector<Case>{
           {403, true, std::nullopt},
           {409, true, std::nullopt},
           {405, true, std::nullopt},
           {403, false, StorageErrorKind::PermissionDenied},
           {409, false, StorageErrorKind::Unexpected},
       }) {
    // Written by the handler while later requests read it, possibly on different threads, hence
    // atomic.
    std::atomic<bool> there{false};
    TinyHttpServer server([&](const auto& request) {
      // Only this one folder is missing. Its parent, the root, is reported as present, so a single
      // MKCOL is enough.
      if (request.method == "PROPFIND" && request.target == "/quillfen/g/" && !there) {
        return Reply{404, ""};
      }
      if (request.method == "MKCOL") {
        // The refusal comes as another client's MKCOL of the same folder goes through.
        if (test.made_by_another) there = true;
        return Reply{test.mkcol_status, ""};
      }
      return plain_dav(request);
    });
    std::string what = std::to_string(test.mkcol_status) + (test.made_by_another ? " made" : "");
    auto written = write_remote_file(Connection{server.endpoint(), "", ""}, "g/f", "x");
    std::vector<std::string> sent;
    for (const auto& request : server.requests())
      sent.push_back(request.method + " " + request.target);
    ASSERT_EQ(written.has_value(), !test.failure) << what;
    if (test.failure) {
      EXPECT_EQ(written.error().kind, *test.failure) << what;
      // The failure that is reported is the refused MKCOL, although the look for the folder came
      // after it. The MKCOL tells the user why the folder could not be made.
      EXPECT_NE(
          written.error().message.find("MKCOL " + server.endpoint() + "/quillfen/g/ answered " +
                                       std::to_string(test.mkcol_status)),
          std::string::npos)
          << written.error().message;
      // The request list ends with the second look, so no PUT was sent into a folder known to be
      // missing.
      EXPECT_EQ(sent.back(), "PROPFIND /quillfen/g/") << what;
    } else {
      EXPECT_EQ(sent.back(), "PUT /quillfen/g/f") << what;
    }
    // The creation is not tried again after a refusal, in either outcome.
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "MKCOL /quillfen/g/"), 1) << what;
  }
}

// ---- Faults -------------------------------------------------------------------------------------

// The forms a server may echo the password in, as a client would encode them.
std::vector<std::string> echoed_forms(const std::string& username, const std::string& password) {
  // `percent` escapes just what is not a letter or digit, `every_byte` escapes everything: "p@ss"
  // becomes "p%40ss" in the first and "%70%40%73%73" in the second.
  std::string percent, every_byte;
  // The type is unsigned because isalnum is undefined for negative values, and because a
  // sign-extended byte would print as more than two hex digits.
  for (unsigned char c : password) {
    // Room for the percent sign, two digits and the terminating zero.
    char hex[4];
    std::snprintf(hex, sizeof hex, "%%%02X", c);
    every_byte += hex;
    percent += std::isalnum(c) != 0 ? std::string(1, static_cast<char>(c)) : std::string(hex);
  }
  std::string basic = webdav::basic_credentials(username, password);
  // The last form is the base64 text without its padding, as some software writes it. When there
  // is no "=", find returns npos and substr gives the whole text, so the form is simply listed
  // twice.
  return {password, percent, every_byte, basic, basic.substr(0, basic.find('='))};
}

TEST(Faults, NoFormOfThePasswordReachesAMessageWhateverItsLength) {
  // The lengths run across the limit of four bytes: "abc" is too short to be masked and "hunt"
  // just long enough. The two Chinese characters take six bytes and so count as long.
  for (const std::string password :
       {"p", "ab", "abc", "hunt", "hunter2", "p@ss w/rd%", "密码", "correct horse battery"}) {
    std::vector<std::string> forms = echoed_forms("alice", password);
    std::string echo = "ECHO";
    // Each form appears twice, once set apart by brackets and once glued between letters, so a
    // search that looks for whole words would miss the second.
    for (const std::string& form : forms) echo += " <" + form + "> x" + form + "x";
    TinyHttpServer server([&](const auto&) { return Reply{500, echo}; });
    auto read = read_remote_file(Connection{server.endpoint(), "alice", password}, "f");
    ASSERT_FALSE(read);
    const std::string& message = read.error().message;
    EXPECT_NE(message.find("answered 500"), std::string::npos) << message;
    bool short_form = false;
    // The limit applies to any of the forms, in bytes. If a single one is shorter than four, the
    // expectation for the whole message changes.
    for (const std::string& form : forms) short_form = short_form || form.size() < 4;
    if (short_form) {
      // Masking three letters everywhere would mangle the text: the server's words are left out.
      EXPECT_EQ(message.find("ECHO"), std::string::npos) << password << ": " << message;
    } else {
      // For longer passwords the server's words must still be there. Dropping every error text
      // would also hide the password, but would take the explanation away with it.
      EXPECT_NE(message.find("ECHO"), std::string::npos) << message;
      for (const std::string& form : forms) {
        EXPECT_EQ(message.find(form), std::string::npos) << password << ": " << message;
      }
    }
  }
}

TEST(Faults, StatusesBecomeKindsAndTheSecretNeverShows) {
  const std::string password = "hunter2-密码";
  // Missing and refused are kinds of their own and the rest is Unexpected. The 301 shows that a
  // redirect is reported as a failure and not followed.
  for (const auto& [status, kind] : {std::pair{404, StorageErrorKind::NotFound},
                                     {401, StorageErrorKind::PermissionDenied},
                                     {403, StorageErrorKind::PermissionDenied},
                                     {500, StorageErrorKind::Unexpected},
                                     {301, StorageErrorKind::Unexpected}}) {
    TinyHttpServer server([&, status = status](const auto& request) {
      // A server that echoes what it was sent must not put the secret into our message.
      return Reply{status, "you said " + request.header("authorization") + " and " + password};
    });
    std::string endpoint = "http://alice:" + password + "@" + server.endpoint().substr(7);
    auto read = read_remote_file(Connection{endpoint, "alice", password}, "f");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, kind);
    EXPECT_NE(read.error().message.find("answered " + std::to_string(status)), std::string::npos);
    // The rendering is checked and not just the message, since this is the form in which a command
    // hands the error on.
    std::string detail = BackendError(BackendError::CloudError{read.error()}).detail();
    EXPECT_EQ(detail.find(password), std::string::npos) << detail;
    // This is how the base64 form of the credentials begins for this user name, so finding it
    // would mean that at least a part of the header got through.
    EXPECT_EQ(detail.find("YWxpY2U6"), std::string::npos) << detail;
    EXPECT_NE(detail.find("[redacted]"), std::string::npos);
  }
}

TEST(Faults, AServerThatNeverAnswersIsGivenUp) {
  // The third field makes the server take the request and send nothing, with the connection left
  // open.
  TinyHttpServer server([](const auto&) { return Reply{0, "", true}; });
  Connection connection{server.endpoint(), "", ""};
  // Shortened from the default of 30 seconds, so that the test does not have to wait that long.
  connection.stall_timeout = 1s;
  auto read = read_remote_file(connection, "f");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, StorageErrorKind::Unexpected);
  EXPECT_NE(read.error().message.find("Timeout was reached"), std::string::npos)
      << read.error().message;
}

// Two limits are involved. The floor rate applies to every answer, while the total time applies
// just to small answers read into memory, because a large archive may rightly take longer than any
// fixed time.
TEST_F(Transfers, ATricklingServerIsGivenUp) {
  // Small answers, so that a client without these limits is done within seconds too.
  const std::string archive = build_zip({stored_entry("slot.sav", std::string(200, 's'))});
  struct Case {
    const char* what;
    std::uint64_t floor_rate;
    // Goes into small_request_timeout.
    std::chrono::seconds total;
    bool as_archive;
    std::chrono::milliseconds trickle;
    std::string fault;  // empty: it must succeed
  };
  // In each case at most one limit can trigger. At 8 KiB per second with 600 s in total, it must
  // be the rate. At 1 byte per second with 1 s in total, it must be the time, and the last case
  // shows that an archive is exempt from that.
  const Case cases[] = {
      {"a catalogue below the floor rate", 8 * 1024, 600s, false, 50ms, "Operation too slow"},
      {"an archive below the floor rate", 8 * 1024, 600s, true, 50ms, "Operation too slow"},
      {"a catalogue above the floor rate but past its time", 1, 1s, false, 10ms,
       "Timeout was reached"},
      {"an archive above the floor rate is not bound by that time", 1, 1s, true, 10ms, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file("local/a.zip", "kept");
    TinyHttpServer server([&](const auto&) {
      Reply reply{200, c.as_archive ? archive : std::string(300, 'x')};
      reply.trickle = c.trickle;
      return reply;
    });
    Connection connection{server.endpoint(), "", ""};
    connection.floor_rate = c.floor_rate;
    connection.stall_timeout = 1s;
    connection.small_request_timeout = c.total;
    auto started = std::chrono::steady_clock::now();
    // The two calls have different error types, so the message alone is kept. No value means
    // success.
    std::optional<std::string> fault;
    if (c.as_archive) {
      auto received = download_file(connection, "a.zip", "local/a.zip", 0644);
      if (!received) fault = std::get<StorageError>(received.error()).message;
    } else {
      auto read = read_remote_file(connection, "Backups.json");
      if (!read) fault = read.error().message;
    }
    // Only that it did not hang: the server would take minutes to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    if (c.fault.empty()) {
      // The message after << is evaluated just when the check fails, and then `fault` has a value,
      // so dereferencing it here is sound.
      EXPECT_FALSE(fault) << *fault;
      EXPECT_EQ(read_file("local/a.zip"), archive);
      continue;
    }
    ASSERT_TRUE(fault);
    EXPECT_NE(fault->find(c.fault), std::string::npos) << *fault;
    EXPECT_EQ(read_file("local/a.zip"), "kept");
  }
}

TEST_F(Transfers, AnswersReadIntoMemoryAreCapped) {
  const std::size_t limit = 1 << 20;
  // The save alone is twice the limit, so the archive would be refused if the cap applied to
  // downloads into files.
  const std::string archive = build_zip({stored_entry("big.sav", std::string(2 * limit, 'z'))});
  std::string listing_answer =
      "<?xml version=\"1.0\"?>\n<D:multistatus xmlns:D=\"DAV:\">" + response("/quillfen/g/", true);
  while (listing_answer.size() <= limit) listing_answer += response("/quillfen/g/f", false);
  // The closing tag makes the long listing a complete, valid document, so its size is the one
  // reason left to refuse it.
  listing_answer += "</D:multistatus>";
  TinyHttpServer server([&](const TinyHttpServer::Request& request) -> Reply {
    if (request.method == "PROPFIND") return {207, listing_answer};
    // The pair pins the edge of the limit: exactly 1 MiB passes and one byte more fails.
    if (request.target.ends_with("/at-limit")) return {200, std::string(limit, 'a')};
    if (request.target.ends_with("/over-limit")) return {200, std::string(limit + 1, 'o')};
    if (request.target.ends_with("/error")) return {500, std::string(2 * limit, 'e')};
    return {200, archive};
  });
  Connection connection{server.endpoint(), "", ""};
  connection.answer_limit = limit;

  auto at_limit = read_remote_file(connection, "at-limit");
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), limit);
  const std::string too_large = "the answer is larger than 1 MiB";
  auto over = read_remote_file(connection, "over-limit");
  ASSERT_FALSE(over);
  EXPECT_NE(
      over.error().message.find("GET " + server.endpoint() + "/quillfen/over-limit: " + too_large),
      std::string::npos)
      << over.error().message;
  auto listed = list_remote_folder(connection, "g");
  ASSERT_FALSE(listed);
  // The cap holds for listings as well as for files. A listing cut off at the limit must not be
  // passed on as a shorter one.
  EXPECT_NE(listed.error().message.find(too_large), std::string::npos) << listed.error().message;
  // An error answer keeps only what its message shows.
  auto refused = read_remote_file(connection, "error");
  ASSERT_FALSE(refused);
  // An error body beyond the limit must not replace the status with "too large". The message keeps
  // the 500 and a short beginning of the body.
  EXPECT_NE(refused.error().message.find("answered 500: eee"), std::string::npos);
  EXPECT_LT(refused.error().message.size(), 1000u);
  // Archives are not read into memory and keep no such bound.
  ASSERT_TRUE(download_file(connection, "a.zip", "a.zip", 0644));
  EXPECT_EQ(read_file("a.zip"), archive);
}

TEST(Faults, HostileListingDeletesNothing) {
  TinyHttpServer server([](const TinyHttpServer::Request& request) -> Reply {
    if (request.method == "PROPFIND") {
      // A sound member comes before the one that leads out of the folder. A client that deleted
      // while reading would already have removed "ok" by the time it met the bad one, so the
      // listing has to be checked as a whole first.
      return {207, multistatus(response("/quillfen/g/", true) + response("/quillfen/g/ok", false) +
                               response("/quillfen/g/../../etc/", true))};
    }
    // Every DELETE would succeed here, so a wrong one would show up in the request list and not as
    // an error.
    return {204, ""};
  });
  Connection connection{server.endpoint(), "", ""};
  auto removed = remove_remote_folder(connection, "g");
  ASSERT_FALSE(removed);
  EXPECT_NE(removed.error().message.find("outside the listed folder"), std::string::npos);
  for (const auto& request : server.requests()) EXPECT_EQ(request.method, "PROPFIND");
  auto listed = list_remote_folder(connection, "g");
  ASSERT_FALSE(listed);
}

// Runs commands through the Dispatcher by name and JSON text, so the checks cover the argument
// reading and the error texts as well as the transfers beneath them.
class CloudCommands : public testing::WorkDirTest {
 protected:
  // The answer comes through a callback, possibly on another thread, so a promise carries it back.
  // The callback holds a reference to the local promise. This works because get() blocks until the
  // answer is there, even after the 60 s check has failed. A second answer to the same call would
  // make set_value throw.
  Answer call(const std::string& name, const std::string& args) {
    std::promise<Answer> answer;
    auto future = answer.get_future();
    dispatcher_.dispatch(name, args, "main", [&answer](const Answer& a) { answer.set_value(a); });
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }
  static std::string backend_args(const Backend& backend) {
    return "{\"backend\": " + to_json(backend).dump() + "}";
  }

  testing::FakeShell shell_;
  QuickBackupState state_;
  Runtime runtime_;
  // Built from the three members above, so it must be declared after them. It is then also
  // destroyed before them.
  Dispatcher dispatcher_{runtime_, shell_, state_};
};

TEST_F(CloudCommands, ConnectionFailuresAnswerTheirRenderings) {
  Backend empty{Backend::WebDAV{"", "u", "p"}};
  Backend invalid{Backend::WebDAV{"no url", "u", "p"}};
  // The expected texts are compared in full, line breaks and indentation included, because the
  // caller receives exactly this string.
  std::string empty_detail =
      "CloudError(\n    StorageError {\n        kind: ConfigInvalid,\n"
      "        message: \"endpoint is empty\",\n    },\n)";
  EXPECT_EQ(call("check_cloud_backend", backend_args(Backend{})).error(), "Disabled");
  EXPECT_EQ(call("check_cloud_backend", backend_args(empty)).error(), empty_detail);
  EXPECT_NE(call("check_cloud_backend", backend_args(invalid)).error().find("endpoint is invalid"),
            std::string::npos);
  // The same two faults read differently here than from check_cloud_backend: "Backend is disabled"
  // and not "Disabled", and a "WebDAV client error:" prefix in place of the CloudError wrapper.
  // Anything that matches on these texts has to know which command it called.
  for (const char* command : {"cloud_upload_all", "cloud_download_all"}) {
    EXPECT_EQ(call(command, backend_args(Backend{})).error(), "Backend is disabled");
    EXPECT_EQ(call(command, backend_args(empty)).error(),
              "WebDAV client error: StorageError {\n    kind: ConfigInvalid,\n"
              "    message: \"endpoint is empty\",\n}");
    // A missing key is found while the arguments are read, before any backend is built, and the
    // text names both the argument and the command.
    EXPECT_EQ(call(command, "{}").error(), "invalid args `backend` for command `" +
                                               std::string(command) + "`: command " + command +
                                               " missing required key backend");
  }
}

TEST_F(CloudCommands, ATransferThatFailsMidwayAnswersTheDetailedForm) {
  // A 500 for the second archive: the configuration and the first archive are written, not the
  // catalogue that would list the second.
  TinyHttpServer server([](const TinyHttpServer::Request& request) -> Reply {
    // Only the second archive fails. Its name occurs under both games, but A comes first, so the
    // upload stops there.
    if (request.method == "PUT" && request.target.ends_with("/2.zip")) return {500, "disk on fire"};
    return plain_dav(request);
  });
  Config config = default_config();
  config.games = {{"A", {}, std::nullopt}, {"B", {}, std::nullopt}};
  ASSERT_TRUE(set_config(config));
  for (const char* game : {"A", "B"}) {
    BackupListInfo info{game, {}};
    // Three backups are needed: with just two, an upload that carried on after the failure could
    // not be told from one that stopped.
    for (const char* date : {"1", "2", "3"}) {
      info.backups.push_back({date, "", ""});
      write_file(fs::path("save_data") / game / (std::string(date) + ".zip"), text_archive(date));
    }
    write_file(fs::path("save_data") / game / "Backups.json", *write_backup_list_info(info));
  }
  ::testing::internal::CaptureStdout();
  Answer answer =
      call("cloud_upload_all", backend_args(Backend{Backend::WebDAV{server.endpoint(), "", ""}}));
  // "2.zip" is in the output although it failed, so the line is printed before the transfer
  // starts. "3.zip" is not, which shows that the upload ended there.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "uploading ./save_data/A/1.zip\nuploading ./save_data/A/2.zip\n");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(),
            "CloudError(\n    StorageError {\n        kind: Unexpected,\n        message: \"PUT " +
                server.endpoint() +
                "/quillfen/save_data/A/2.zip answered 500: disk on fire\",\n"
                "    },\n)");
  std::vector<std::string> puts;
  for (const auto& request : server.requests()) {
    if (request.method == "PUT") puts.push_back(request.target);
  }
  // This fixes the order: the configuration, then the archives of a game, and its catalogue after
  // them. In that order a failure midway never leaves a catalogue on the server that lists an
  // archive which did not arrive.
  EXPECT_EQ(puts, (std::vector<std::string>{"/quillfen/Quillfen.config.json",
                                            "/quillfen/save_data/A/1.zip",
                                            "/quillfen/save_data/A/2.zip"}));
  // The failed upload does not affect the next command, and a successful check answers null.
  EXPECT_EQ(call("check_cloud_backend",
                 backend_args(Backend{Backend::WebDAV{server.endpoint(), "", ""}})),
            nlohmann::ordered_json(nullptr));
}

TEST_F(CloudCommands, ACloudFailureThatQuotesThePasswordAnswersItMasked) {
  // The server's configuration names the password where a backend type belongs, so the reader's
  // own message quotes it.
  const std::string password = "s3cret-pw";
  nlohmann::ordered_json remote = to_json(default_config());
  // The rest of the configuration is valid, so reading stops at this value and the reader's error
  // repeats it word for word. The password thus enters the message from the parser and not from
  // the transfer.
  remote["settings"]["cloud_settings"]["backend"] = {{"type", password}};
  TinyHttpServer server([&](const TinyHttpServer::Request& request) -> Reply {
    if (request.method == "GET" && request.target.ends_with("/Quillfen.config.json")) {
      return {200, remote.dump()};
    }
    return plain_dav(request);
  });
  Backend backend{Backend::WebDAV{server.endpoint(), "alice", password}};
  ASSERT_TRUE(set_config(default_config()));
  // Each of these commands reads the configuration from the server and has its own way of
  // reporting a failure, so the masking is checked for each one.
  for (const char* command : {"cloud_download_all", "cloud_sync", "cloud_compare"}) {
    Answer answer = call(command, backend_args(backend));
    ASSERT_FALSE(answer) << command;
    EXPECT_EQ(answer.error().find(password), std::string::npos) << answer.error();
    // The rest of the parser's message must survive with just the password replaced, so that the
    // user still learns what was wrong.
    EXPECT_NE(answer.error().find("unknown variant `[redacted]`"), std::string::npos)
        << command << ": " << answer.error();
  }
}

// ---- The always-sync mirror --------------------------------------------------------------------

class Mirror : public testing::WorkDirTest {
 protected:
  // Writes a live save file and returns a game whose single save unit points to it by its full
  // path, so a backup of the game has something real to read.
  Game game(const std::string& name) {
    write_file("live/" + name + ".sav", name);
    return Game{
        name, {{SaveUnitType::File, (dir_ / "live" / (name + ".sav")).string()}}, std::nullopt};
  }
};

// A server that takes every request and never answers: the upload of each case hangs until the
// server goes, while local work of every kind (the configuration, the same game, another game)
// still answers at once.
TEST_F(Mirror, AStalledUploadHoldsNoLockThatLocalWorkTakes) {
  ASSERT_TRUE(set_config(default_config()));
  Game a = game("A");
  Game b = game("B");
  Game c = game("C");
  for (const Game& each : {a, b, c}) ASSERT_TRUE(add_game_synced(each));
  // This backup is made while no server is configured. Its date is kept because the description
  // edited later must belong to a backup that exists before any upload stalls.
  auto kept = backup_save(a, "kept");
  ASSERT_TRUE(kept) << kept.error().display();
  const std::string date = kept->catalogue.backups.back().date;

  struct Case {
    const char* what;
    // Says whether the call reported success. Each of these calls changes something here and then
    // uploads.
    std::function<bool()> stalled;
  };
  const Case cases[] = {
      {"a backup's archive", [&] { return backup_save_synced(a, "stalled").has_value(); }},
      {"the configuration", [&] { return set_config_synced(*get_config()).has_value(); }},
      // Last: it removes C here before its upload hangs.
      {"a game deletion's configuration", [&] { return delete_game_synced(c).has_value(); }},
  };
  for (const Case& each : cases) {
    SCOPED_TRACE(each.what);
    // Declared before the server, so that they end after it: once it is gone, every call
    // returns, whether the locks held or not.
    std::atomic<int> arrived{0};
    std::future<bool> stalled;
    std::vector<std::future<bool>> answered;
    // The optional lets the server be ended in the middle of the loop body by reset(), which is
    // what releases the hanging upload.
    std::optional<TinyHttpServer> server(std::in_place, [&](const auto&) {
      ++arrived;
      return Reply{0, "", true};
    });
    // The new server's address is stored with update_config, which does not upload.
    // set_config_synced would already hang at this point.
    ASSERT_TRUE(update_config([&](Config& config) {
      config.settings.cloud_settings = {true, 0,
                                        Backend{Backend::WebDAV{server->endpoint(), "", ""}}};
      return true;
    }));
    // The launch policy is needed: with a deferred one the call would not start until get(), and
    // no request would ever arrive.
    stalled = std::async(std::launch::async, each.stalled);
    // Waits up to 400 times 50 ms, 20 seconds, for the upload to reach the server. Starting the
    // local work earlier would prove nothing, as the call might not have got as far as its upload.
    for (int i = 0; i < 400 && arrived == 0; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_GT(arrived, 0);

    const std::vector<std::pair<const char*, std::function<bool()>>> meanwhile = {
        {"an edit of the configuration",
         [] {
           return update_config([](Config& config) {
                    // Toggled and not set to a fixed value, so that each pass makes a real change
                    // to the configuration.
                    config.settings.show_edit_button = !config.settings.show_edit_button;
                    return true;
                  })
               .has_value();
         }},
        {"a description on the same game",
         [&] { return set_backup_describe(a, date, "meanwhile").has_value(); }},
        {"a backup of another game", [&] { return backup_save(b, "meanwhile").has_value(); }},
    };
    for (const auto& [what, work] : meanwhile) {
      // Each piece of work gets its own thread, so one that is blocked by a lock fails its check
      // without stopping the test before the server is released.
      answered.push_back(std::async(std::launch::async, work));
      // Only that it did not wait for the server, which holds its request for good.
      EXPECT_EQ(answered.back().wait_for(5s), std::future_status::ready) << what;
    }
    // The upload must still be hanging at this point. Otherwise the local work might simply have
    // run after it and shown nothing about locks.
    EXPECT_EQ(stalled.wait_for(0s), std::future_status::timeout);
    // Ending the server breaks the open request. The stalled call then returns and reports
    // failure, because its upload did not go through.
    server.reset();
    EXPECT_FALSE(stalled.get());
    for (auto& answer : answered) EXPECT_TRUE(answer.get());
  }
  // Three games were added and C is gone, although delete_game_synced reported a failure: the
  // local deletion is not undone when the upload fails.
  EXPECT_EQ(get_config()->games.size(), 2u);
  // The first backup is the one made before the loop, and it carries the description set while the
  // uploads were stalled.
  EXPECT_EQ(get_backup_list_info(a)->backups.front().describe, "meanwhile");
}

// ---- The whole-set download -----------------------------------------------------------------

// A server that holds `files` by request target for GET and answers 404 to everything else.
TinyHttpServer::Handler serving(std::map<std::string, Reply> files) {
  // The map is moved into the handler, which then owns the replies, so callers can pass a
  // temporary.
  return [files = std::move(files)](const TinyHttpServer::Request& request) -> Reply {
    auto found = files.find(request.target);
    // PROPFIND gets 404 as well, so these tests work only for commands that fetch known paths and
    // need no listing.
    if (request.method != "GET" || found == files.end()) return {404, "none"};
    return found->second;
  };
}

// The games have no save units. That is enough for a download, which needs just their names to
// find the catalogues.
std::string config_text(const std::vector<std::string>& games) {
  Config config = default_config();
  for (const std::string& game : games) config.games.push_back({game, {}, std::nullopt});
  return *write_config(config);
}

// The dates are written in the order given, which also decides the order in which the archives are
// fetched.
std::string catalogue_text(const std::string& game, const std::vector<std::string>& dates) {
  BackupListInfo info{game, {}};
  for (const std::string& date : dates) info.backups.push_back({date, "from the server", ""});
  return *write_backup_list_info(info);
}

// This machine: the game "A" with one backup, "1".
void keep_one_local_backup() {
  // Called again between cases, so the whole tree is removed first and no archive of an earlier
  // case is left behind.
  fs::remove_all("save_data");
  // A tree removed on purpose: the next backup makes a new one.
  EXPECT_TRUE(update_local_settings([](LocalSettings& settings) {
    settings.backup_tree.reset();
    return true;
  }));
  // In a helper, a failing ASSERT ends the helper and not the test that called it. The test would
  // go on with a half-built tree.
  ASSERT_TRUE(replace_file_atomically(std::string(kConfigPath), config_text({"A"}), 0600));
  fs::create_directories("save_data/A");
  // The content differs from what the servers in the tests offer under the same name, so a
  // replaced archive can be recognised.
  ASSERT_TRUE(replace_file_atomically("save_data/A/1.zip", text_archive("the local 1"), 0644));
  ASSERT_TRUE(
      replace_file_atomically("save_data/A/Backups.json", catalogue_text("A", {"1"}), 0644));
}

TEST_F(CloudCommands, TheWholeSetDownloadChecksEveryNameBeforeChangingAnything) {
  keep_one_local_backup();
  const std::string config_before = read_file(kConfigPath);
  const std::string catalogue_before = read_file("save_data/A/Backups.json");
  // Game A is entirely sound and its archives could be fetched. The fault sits in the second date
  // of the second game, where a client that checked game by game would find it after it had
  // already changed A.
  TinyHttpServer server(serving({
      {"/quillfen/Quillfen.config.json", {200, config_text({"A", "B"})}},
      {"/quillfen/save_data/A/Backups.json", {200, catalogue_text("A", {"1", "2"})}},
      {"/quillfen/save_data/A/1.zip", {200, text_archive("the server's 1")}},
      {"/quillfen/save_data/A/2.zip", {200, text_archive("the server's 2")}},
      {"/quillfen/save_data/B/Backups.json", {200, catalogue_text("B", {"2", "../x"})}},
  }));
  Answer answer =
      call("cloud_download_all", backend_args(Backend{Backend::WebDAV{server.endpoint(), "", ""}}));
  ASSERT_FALSE(answer);
  // The quotes in the expected text have backslashes in front because the answer is a rendering in
  // which the message is itself a quoted string.
  EXPECT_NE(answer.error().find("backup date \\\"../x\\\" is not a single folder or file name"),
            std::string::npos)
      << answer.error();
  EXPECT_EQ(read_file(kConfigPath), config_before);
  EXPECT_EQ(read_file("save_data/A/Backups.json"), catalogue_before);
  EXPECT_EQ(read_file("save_data/A/1.zip"), text_archive("the local 1"));
  EXPECT_FALSE(fs::exists("save_data/A/2.zip"));
  EXPECT_FALSE(fs::exists("save_data/B"));
  // No archive was asked for, so all catalogues are read and checked before the first download
  // starts.
  for (const auto& request : server.requests()) EXPECT_FALSE(request.target.ends_with(".zip"));
}

TEST_F(Transfers, ADamagedArchiveFailsTheDownloadThroughTheBridgeAndReplacesNothing) {
  const std::string good_remote = text_archive("the server's 1");
  // The last 40 bytes include the archive's end record, and without a Content-Length nothing but
  // the archive check can notice that they are missing.
  Reply cut{200, good_remote.substr(0, good_remote.size() - 40)};
  cut.unsized = true;
  const std::pair<const char*, Reply> cases[] = {
      {"cut short without a Content-Length", cut},
      {"random bytes", Reply{200, random_bytes(good_remote.size())}},
  };
  // The tree has to be in place before the bridge starts, so that the new process finds a
  // configuration. Each case then sets it up again.
  keep_one_local_backup();
  const std::string token = "download-token";
  testing::BridgeProcess bridge(QUILLFEN_BRIDGE, token);
  httplib::Client client("127.0.0.1", bridge.port());
  // The command answers when the whole download is over, so the client must be willing to wait
  // that long.
  client.set_read_timeout(60, 0);
  for (const auto& [what, reply] : cases) {
    SCOPED_TRACE(what);
    keep_one_local_backup();
    const std::string catalogue_before = read_file("save_data/A/Backups.json");
    // The catalogue lists "2" before "1", so a sound archive can be stored before the bad one
    // fails the command.
    TinyHttpServer server(serving({
        {"/quillfen/Quillfen.config.json", {200, config_text({"A"})}},
        {"/quillfen/save_data/A/Backups.json", {200, catalogue_text("A", {"2", "1"})}},
        {"/quillfen/save_data/A/2.zip", {200, text_archive("the server's 2")}},
        {"/quillfen/save_data/A/1.zip", reply},
    }));
    std::string args =
        "{\"backend\": " + to_json(Backend{Backend::WebDAV{server.endpoint(), "", ""}}).dump() +
        "}";
    auto answer = client.Post("/api/invoke/cloud_download_all", {{"X-Quillfen-Token", token}}, args,
                              "application/json");
    ASSERT_TRUE(answer);
    // The bridge reports a command that ran and failed as 422, with the error as a JSON string in
    // the body. It has to be parsed before it can be searched.
    EXPECT_EQ(answer->status, 422) << answer->body;
    std::string error = nlohmann::json::parse(answer->body).get<std::string>();
    EXPECT_NE(error.find("save_data/A/1.zip: what arrived is not a whole archive"),
              std::string::npos)
        << error;
    EXPECT_EQ(read_file("save_data/A/1.zip"), text_archive("the local 1"));
    // "2.zip" may already be on disk at this point, but the catalogue must still be the old one,
    // so it lists nothing that was not completely downloaded.
    EXPECT_EQ(read_file("save_data/A/Backups.json"), catalogue_before);
    // The new "2.zip" is allowed, since an archive without a catalogue entry does no harm. Any
    // other name would be a leftover of an unfinished download.
    for (const auto& name : listing("save_data/A")) {
      EXPECT_TRUE(name == "1.zip" || name == "2.zip" || name == "Backups.json") << name;
    }
  }
}

}  // namespace
}  // namespace quillfen
