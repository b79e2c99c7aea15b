// The page side of the desktop shell: which embedded file serves a request, with which media
// type, which addresses belong to the page, and how calls are read and answers written as script.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "desktop/web_page.hpp"

namespace quillfen {
namespace {

TEST(PageFileForPath, MapsRequestPathsToEmbeddedFiles) {
  struct Case {
    std::string path;
    std::optional<std::string> file;
  };
  // Leading slashes are dropped, so "//assets/a.css" is found, but an empty segment further in or
  // at the end is refused. The segment checks must see the decoded text: %2e%2e becomes ".." and
  // %5c a backslash, and both are refused like their plain forms. A percent sign needs two hex
  // digits, so "%2.js", a final "%" and "%zz" give no file at all.
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/index.html", "index.html"},
      {"/assets/index-3f2a.js", "assets/index-3f2a.js"},
      {"//assets/a.css", "assets/a.css"},
      {"/assets/font%20name.woff2", "assets/font name.woff2"},
      {"/assets/%E4%B8%AD.svg", "assets/\xE4\xB8\xAD.svg"},
      {"/../secret", std::nullopt},
      {"/assets/../../etc/passwd", std::nullopt},
      {"/assets/%2e%2e/x", std::nullopt},
      {"/./index.html", std::nullopt},
      {"/assets//a.js", std::nullopt},
      {"/assets/", std::nullopt},
      {"/a\\b.js", std::nullopt},
      {"/a%5cb.js", std::nullopt},
      {"/a%00.js", std::nullopt},
      {"/a%2.js", std::nullopt},
      {"/a%", std::nullopt},
      {"/a%zz", std::nullopt},
  };
  for (const Case& c : cases) {
    // The path is streamed so that a failure names its row; the loop goes on to the remaining
    // rows.
    EXPECT_EQ(page_file_for_path(c.path), c.file) << c.path;
  }
}

TEST(MimeTypeFor, NamesTheTypesOfABuiltPage) {
  // Only the last extension of the file name counts, without regard to case: "index.js.map" is
  // JSON rather than script, and "LOGO.SVG" is still an image. The dot in "assets.js/blob" belongs
  // to a folder, so that file has no extension and gets the generic type, as does the unlisted
  // "gz".
  const std::pair<std::string, std::string> cases[] = {
      {"index.html", "text/html"},
      {"assets/index-3f2a.js", "text/javascript"},
      {"assets/worker.mjs", "text/javascript"},
      {"assets/index.css", "text/css"},
      {"assets/LOGO.SVG", "image/svg+xml"},
      {"favicon.ico", "image/x-icon"},
      {"assets/icon.png", "image/png"},
      {"assets/font.woff2", "font/woff2"},
      {"assets/data.json", "application/json"},
      {"assets/index.js.map", "application/json"},
      {"assets/module.wasm", "application/wasm"},
      {"README", "application/octet-stream"},
      {"assets.js/blob", "application/octet-stream"},
      {"archive.tar.gz", "application/octet-stream"},
  };
  for (const auto& [file, type] : cases) {
    EXPECT_EQ(mime_type_for(file), type) << file;
  }
}

TEST(IsPageUri, AcceptsOnlyDocumentsOfTheOrigin) {
  const std::pair<std::string, bool> cases[] = {
      {"quillfen://app/index.html", true},
      {"quillfen://app/", true},
      {"quillfen://app", true},
      {"quillfen://app/index.html#/settings", true},
      {"quillfen://app?x=1", true},
      {"quillfen://apps/index.html", false},
      {"quillfen://app.evil.example/index.html", false},
      {"quillfen://app@evil.example/", false},
      {"quillfen://app:8080/index.html", false},
      {"quillfen://other/index.html", false},
      {"https://app/index.html", false},
      {"http://localhost:1420/", false},
      {"file:///index.html", false},
      {"", false},
  };
  for (const auto& [uri, expected] : cases) {
    EXPECT_EQ(is_page_uri(uri, kPageOrigin), expected) << uri;
  }
  // The origin is a parameter, so a page served over HTTP follows the same rule: port 14200 begins
  // with the text 1420 and must still be refused.
  EXPECT_TRUE(is_page_uri("http://localhost:1420/", "http://localhost:1420"));
  EXPECT_FALSE(is_page_uri("http://localhost:14200/", "http://localhost:1420"));
  // Every text starts with the empty text, so an empty origin has to be refused explicitly or it
  // would match any address.
  EXPECT_FALSE(is_page_uri("quillfen://app/", ""));
}

TEST(MayNavigateTo, AllowsThePageAndEmptyDocumentsOnly) {
  EXPECT_TRUE(may_navigate_to("quillfen://app/index.html#/about", kPageOrigin));
  // Both about: addresses are matched whole; "about:blankx" below is refused although it begins
  // with an allowed one.
  EXPECT_TRUE(may_navigate_to("about:blank", kPageOrigin));
  EXPECT_TRUE(may_navigate_to("about:srcdoc", kPageOrigin));
  EXPECT_FALSE(may_navigate_to("https://example.com/", kPageOrigin));
  EXPECT_FALSE(may_navigate_to("file:///etc/passwd", kPageOrigin));
  EXPECT_FALSE(may_navigate_to("data:text/html,<p>x</p>", kPageOrigin));
  EXPECT_FALSE(may_navigate_to("javascript:alert(1)", kPageOrigin));
  EXPECT_FALSE(may_navigate_to("about:blankx", kPageOrigin));
}

TEST(ParsePageCall, ReadsIdNameAndArgumentsAsSent) {
  // The id is kept as JSON because a call may use a number or a string, and the answer has to
  // carry it back in the same form.
  struct Case {
    std::string text;
    nlohmann::json id;
    std::string name;
    std::string args_json;
  };
  // Members may come in any order, as the third row shows with args first. Missing args read as
  // "{}", while an explicit null stays "null". 18446744073709551616 is 2^64, one more than an
  // unsigned 64-bit integer holds, so parsing and writing the arguments again would change it; the
  // text itself has to be passed on.
  const Case cases[] = {
      {R"({"id": 7, "name": "add_game", "args": {"game": {"name": "Hades"}}})", 7, "add_game",
       R"({"game": {"name": "Hades"}})"},
      {R"({"id": "a-1", "name": "local_config_check"})", "a-1", "local_config_check", "{}"},
      // The arguments are handed on byte for byte, whatever they hold: white space, escapes,
      // duplicated members, numbers out of range and values that are no object at all are for
      // the dispatcher's reader to judge.
      {"{\"args\":\n {\"game\": {\"name\":\"a\",\"name\":\"b\"}} ,\"name\":\"x\",\"id\":-2}", -2,
       "x", "{\"game\": {\"name\":\"a\",\"name\":\"b\"}}"},
      {R"({"id": 1, "name": "x", "args": {"n": 18446744073709551616, "s": "\u5b58"}})", 1, "x",
       R"({"n": 18446744073709551616, "s": "\u5b58"})"},
      {R"({"id": 1, "name": "backup_all", "args": null})", 1, "backup_all", "null"},
      {R"({"id": 1.5, "name": "add_game", "args": [1]})", 1.5, "add_game", "[1]"},
      {"{\"id\": 1, \"name\": \"\xE5\xAD\x98\", \"args\": \"\xE5\xAD\x98\"}", 1, "\xE5\xAD\x98",
       "\"\xE5\xAD\x98\""},
  };
  for (const Case& c : cases) {
    auto call = parse_page_call(c.text);
    // ASSERT rather than EXPECT, because the lines below read through `call`, which holds nothing
    // after a failure.
    ASSERT_TRUE(call) << c.text << ": " << call.error();
    EXPECT_EQ(call->id, c.id) << c.text;
    EXPECT_EQ(call->name, c.name) << c.text;
    EXPECT_EQ(call->args_json, c.args_json) << c.text;
  }
}

TEST(ParsePageCall, RefusesMalformedCallsButKeepsTheirId) {
  struct Case {
    std::string text;
    std::optional<nlohmann::json> id;  // the id that could still be read
    std::string error;
  };
  // An id is reported only if the whole text is valid JSON and holds exactly one id of a permitted
  // type. The last row has a readable 3 before its syntax error and still yields none, whereas a
  // missing name keeps the 3. Columns count from 1: in {"id": 3} the closing brace, where the
  // missing name is noticed, is column 9.
  const Case cases[] = {
      {"not json", std::nullopt, "expected value at line 1 column 2"},
      {"[1, 2]", std::nullopt, "invalid type: sequence, expected struct call at line 1 column 1"},
      {R"({"name": "x"})", std::nullopt, "missing field `id` at line 1 column 13"},
      {R"({"id": {"a": 1}, "name": "x"})", std::nullopt,
       "invalid type: map, expected a number or a string at line 1 column 8"},
      {R"({"id": 1, "id": 2, "name": "x"})", std::nullopt,
       "duplicate field `id` at line 1 column 17"},
      {R"({"id": 3})", 3, "missing field `name` at line 1 column 9"},
      {R"({"id": 3, "name": 5})", 3,
       "invalid type: integer `5`, expected a string at line 1 column 19"},
      {R"({"id": 3, "name": "x", "args": {}, "args": {}})", 3,
       "duplicate field `args` at line 1 column 44"},
      {R"({"id": 3, "name": "x", "args": {"a": }})", std::nullopt,
       "expected value at line 1 column 39"},
  };
  for (const Case& c : cases) {
    // Declared inside the loop so that an id read in one row cannot pass for the result of the
    // next.
    std::optional<nlohmann::json> id;
    auto call = parse_page_call(c.text, &id);
    ASSERT_FALSE(call) << c.text;
    EXPECT_EQ(call.error(), c.error) << c.text;
    EXPECT_EQ(id, c.id) << c.text;
  }
}

TEST(ResolveScript, EncodesEveryValueAsJson) {
  // The second argument of the script tells success from failure: true with the command's value,
  // false with its error text.
  EXPECT_EQ(resolve_script(nlohmann::json(4), Answer(nlohmann::ordered_json(nullptr))),
            "window.__quillfen.resolve(4, true, null);");
  EXPECT_EQ(resolve_script(nlohmann::json("id\"1"),
                           Answer(std::unexpected(std::string("command x not found")))),
            R"(window.__quillfen.resolve("id\"1", false, "command x not found");)");

  // Text that tries to close the string and run code stays one string literal.
  std::string hostile = "\");alert(1);//\u2028</script>\\";
  std::string script = resolve_script(nlohmann::json(1), Answer(std::unexpected(hostile)));
  EXPECT_EQ(script,
            "window.__quillfen.resolve(1, false, "
            R"("\");alert(1);//\u2028</script>\\");)");
  // The loop variable is unsigned because a plain char may be signed, and then bytes above 0x7F
  // would be negative and pass the comparison.
  for (unsigned char c : script) EXPECT_LT(c, 0x80) << "the script is ASCII only";

  // An ordered_json keeps insertion order, so "name" stays ahead of "n". The bytes E5 AD 98 are
  // U+5B58 and E6 A1 A3 are U+6863, which gives the two escapes expected below.
  nlohmann::ordered_json config = {{"name", "\xE5\xAD\x98\xE6\xA1\xA3"}, {"n", 1}};
  EXPECT_EQ(resolve_script(nlohmann::json(2), Answer(config)),
            R"(window.__quillfen.resolve(2, true, {"name":"\u5b58\u6863","n":1});)");

  // Bytes that are not UTF-8 (a path from the picker) cannot break the script either.
  EXPECT_EQ(resolve_script(nlohmann::json(3), Answer(nlohmann::ordered_json("a\xFF"))),
            R"(window.__quillfen.resolve(3, true, "a\ufffd");)");
}

TEST(EmitScript, EncodesEventAndPayload) {
  // A plain json object sorts its keys, so the script has level, msg, title although the payload
  // is written with title before msg.
  nlohmann::json payload = {{"level", "error"}, {"title", "t"}, {"msg", "\"x\"\n"}};
  EXPECT_EQ(
      emit_script("Notification", payload),
      R"(window.__quillfen.emit("Notification", {"level":"error","msg":"\"x\"\n","title":"t"});)");
  // The event name is encoded as JSON as well, so a quote inside it does not end the string.
  EXPECT_EQ(emit_script("a\"b", nlohmann::json(nullptr)),
            R"(window.__quillfen.emit("a\"b", null);)");
}

// The start answers carry game names and paths as the user typed them: none may end the statement,
// the line or the string early, whatever its characters.
TEST(StartAnswersScript, AssignsTheAnswersAsOneAsciiStatement) {
  nlohmann::ordered_json answers;
  answers["config"] = {
      {"games", {{{"name", "空洞\u2028\";alert(1)//\n</script>"}, {"save_paths", {}}}}}};
  std::string script = start_answers_script(answers);
  const std::string prefix = "window.__quillfenStart = ";
  // These two must hold before the value is cut out below: without the prefix and the semicolon,
  // the length computed for substr() would be meaningless.
  ASSERT_TRUE(script.starts_with(prefix));
  ASSERT_TRUE(script.ends_with(";"));
  // Stricter than ASCII alone: control characters, line breaks among them, are excluded too, so
  // the statement stays on one line.
  for (unsigned char c : script) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
  std::string value = script.substr(prefix.size(), script.size() - prefix.size() - 1);
  // Parsing the value back shows that the escaping loses nothing, which the character check alone
  // would not.
  EXPECT_EQ(nlohmann::ordered_json::parse(value), answers);
}

}  // namespace
}  // namespace quillfen

namespace quillfen {
namespace {

// One variable decides both folders. An absolute path puts data and cache together below it; an
// unset, empty or relative value counts as not given, and the two then separate into .local/share
// and .cache under the home folder.
TEST(InstalledFolders, FollowTheLauncherRulesForTheXdgVariables) {
  struct Case {
    const char* variable;
    const char* data;
    const char* cache;
  };
  for (const Case& c :
       {Case{"/x/data", "/x/data/quillfen", "/x/data/quillfen"},
        Case{nullptr, "/home/u/.local/share/quillfen", "/home/u/.cache/quillfen"},
        Case{"", "/home/u/.local/share/quillfen", "/home/u/.cache/quillfen"},
        Case{"relative/dir", "/home/u/.local/share/quillfen", "/home/u/.cache/quillfen"}}) {
    SCOPED_TRACE(c.variable ? c.variable : "(unset)");
    EXPECT_EQ(installed_data_folder(c.variable, "/home/u"), c.data);
    EXPECT_EQ(installed_cache_folder(c.variable, "/home/u"), c.cache);
  }
}

// The storage is always a folder of its own inside the data folder; the installed cache serves
// only the installed data folder, so a checkout's run writes nothing of the installed program's.
TEST(WebStorageFolders, StayInTheirOwnFolderAndLeaveTheInstalledOnesToTheInstalledProgram) {
  const std::filesystem::path installed = "/home/u/.local/share/quillfen";
  const std::filesystem::path cache = "/home/u/.cache/quillfen";
  struct Case {
    std::filesystem::path data_folder;
    std::filesystem::path data;
    std::filesystem::path cache;
  };
  // A trailing slash or a "/./" still names the installed folder, so the comparison cannot be on
  // the raw text. A folder below the installed one is not the installed one: its cache goes inside
  // its own webkit folder.
  for (const Case& c : {
           Case{installed, installed / "webkit", cache},
           Case{"/home/u/.local/share/quillfen/", installed / "webkit", cache},
           Case{"/home/u/.local/share/./quillfen", installed / "webkit", cache},
           Case{"/src/quillfen/run", "/src/quillfen/run/webkit", "/src/quillfen/run/webkit/cache"},
           Case{"/home/u/.local/share/quillfen/save_data",
                "/home/u/.local/share/quillfen/save_data/webkit",
                "/home/u/.local/share/quillfen/save_data/webkit/cache"},
       }) {
    SCOPED_TRACE(c.data_folder);
    WebStorageFolders folders = web_storage_folders(c.data_folder, installed, cache);
    // Paths compare element by element, so a "." carried over from the data folder would make
    // equal locations differ without this normalization.
    EXPECT_EQ(folders.data.lexically_normal(), c.data);
    EXPECT_EQ(folders.cache.lexically_normal(), c.cache);
  }
}

}  // namespace
}  // namespace quillfen
