// Valve's KeyValues text: what the reader makes of well-formed texts, and where it stops on
// damaged ones.
#include <gtest/gtest.h>

#include <string>

#include "util/key_values.hpp"

namespace quillfen {
namespace {

// A compact rendering of a tree, so a table can state whole results: key=value, key{...}, in
// order, separated by spaces.
std::string render(const std::vector<KeyValue>& entries) {
  std::string out;
  for (const KeyValue& entry : entries) {
    // The space goes before every entry but the first of its level. A nested call starts with its
    // own empty string, so no space follows an opening brace: AppState{appid=70 n{x=1}}.
    if (!out.empty()) out += ' ';
    out += entry.key;
    // Blocks and pairs stay distinct even when empty: a block without children gives c{}, a pair
    // with an empty value gives a=.
    out += entry.is_block ? "{" + render(entry.children) + "}" : "=" + entry.value;
  }
  return out;
}

struct Case {
  const char* name;
  std::string text;
  std::string tree;
};

TEST(KeyValues, ReadsWellFormedTexts) {
  const Case cases[] = {
      {"empty", "", ""},
      {"quoted pair", R"("a" "b")", "a=b"},
      {"bare pair", "a b", "a=b"},
      {"nested", "\"AppState\"\n{\n\t\"appid\"\t\t\"70\"\n\t\"n\" { \"x\" \"1\" }\n}\n",
       "AppState{appid=70 n{x=1}}"},
      {"escapes", R"("k" "say \"hi\" \\ done\n\tend")", "k=say \"hi\" \\ done\n\tend"},
      {"comments", "// head\n\"a\" \"b\" // tail\n// \"c\" \"d\"\n", "a=b"},
      {"slashes inside quotes", R"("path" "//server/share")", "path=//server/share"},
      {"condition skipped", "\"a\" \"b\" [$WIN32]\n\"c\" { } [$LINUX]", "a=b c{}"},
      {"byte order mark", "\xEF\xBB\xBF\"a\" \"b\"", "a=b"},
      {"Unicode kept", "\"name\" \"ゲーム «Ü» 存档\"", "name=ゲーム «Ü» 存档"},
      {"empty value", R"("a" "")", "a="},
      {"two roots", "a { } b c", "a{} b=c"},
      {"bare before brace", "a{b c}", "a{b=c}"},
      {"CRLF lines", "\"a\"\r\n{\r\n\"b\" \"c\"\r\n}\r\n", "a{b=c}"},
  };
  // Both checks are EXPECT, so one failing row still lets the later rows run; the name tells them
  // apart in the output.
  for (const Case& c : cases) {
    KeyValuesDocument document = parse_key_values(c.text);
    EXPECT_EQ(document.error, "") << c.name;
    EXPECT_EQ(render(document.roots), c.tree) << c.name;
  }
}

struct Fault {
  const char* name;
  std::string text;
  std::string error;
  std::size_t line;
};

TEST(KeyValues, StopsOnDamagedTextsWithTheLine) {
  const Fault faults[] = {
      {"truncated block", "\"a\"\n{\n\"b\" \"c\"\n", "a block is not closed", 4},
      {"truncated string", "\"a\"\n{\n\"b\" \"unfinished\n}\n", "unterminated quoted text", 3},
      {"key without value", "\"a\" { \"b\" }", "the key \"b\" has no value", 1},
      {"key at the end", "\"a\" \"b\"\n\"c\"", "the key \"c\" has no value", 2},
      {"stray closing brace", "\"a\" \"b\"\n}\n", "a closing brace without its block", 2},
      {"block without key", "{ \"a\" \"b\" }", "a block without a key", 1},
      {"unknown escape", "\"a\"\n\"C:\\Games\"", "unknown escape \\G", 2},
      {"escape at the end", "\"a\" \"b\\", "unterminated quoted text", 1},
      {"unterminated condition", "\"a\" \"b\" [$WIN32\n", "unterminated condition", 1},
      {"too deep",
       [] {
         std::string text;
         for (int i = 0; i < 65; ++i) text += "k {";
         return text;
       }(),
       "blocks nested too deeply", 1},
  };
  for (const Fault& f : faults) {
    KeyValuesDocument document = parse_key_values(f.text);
    EXPECT_EQ(document.error, f.error) << f.name;
    EXPECT_EQ(document.line, f.line) << f.name;
    EXPECT_TRUE(document.roots.empty()) << f.name;
  }
}

TEST(KeyValues, FindsChildrenIgnoringCase) {
  KeyValuesDocument document =
      parse_key_values("\"AppState\" { \"AppID\" \"70\" \"installdir\" \"Half-Life\" \"b\" {} }");
  // This has to stop the test, as at(0) below throws when there are no roots.
  ASSERT_EQ(document.error, "");
  const KeyValue& state = document.roots.at(0);
  EXPECT_EQ(state.text("appid"), "70");
  EXPECT_EQ(state.text("InstallDir"), "Half-Life");
  // An empty result from text() is ambiguous: a block, a missing key and an empty value all look
  // the same. Code that must tell them apart needs child(), which the last checks use to find the
  // block.
  EXPECT_EQ(state.text("b"), "") << "a block has no text";
  EXPECT_EQ(state.text("missing"), "");
  ASSERT_NE(state.child("B"), nullptr);
  EXPECT_TRUE(state.child("B")->is_block);
}

}  // namespace
}  // namespace quillfen
