/*
 * Turns nested key and value text into a tree of entries in two layers that run in step. The
 * Reader pulls one token at a time from the Lexer and calls itself for each block, so `"a" { "b"
 * "1" }` becomes a root `a` with one child `b`. Either layer stops at its first fault, and the
 * Reader passes on the message with its line. Lookups on the finished tree compare keys without
 * regard to ASCII case.
 */
#include "util/key_values.hpp"

#include <optional>
#include <utility>

namespace quillfen {

namespace {

// Bounds the recursion of `entries`: the top level is depth 0, so 64 nested blocks are read and
// the 65th is refused.
constexpr std::size_t kMaxDepth = 64;

bool same_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

enum class TokenKind { Text, Open, Close, Condition, End };

struct Token {
  // End is the default, so the untouched token that the Lexer returns when the text runs out
  // already says so; it is a normal token, not a fault.
  TokenKind kind = TokenKind::End;
  std::string text;
  std::size_t line = 1;
};

// Splits the text into tokens, one at a time; the first fault ends the reading.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : text_(text) {
    if (text_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
  }

  // The next token, or nullopt with error() set.
  std::optional<Token> next() {
    skip_blanks_and_comments();
    Token token;
    token.line = line_;
    if (pos_ >= text_.size()) return token;
    char c = text_[pos_];
    if (c == '{' || c == '}') {
      ++pos_;
      token.kind = c == '{' ? TokenKind::Open : TokenKind::Close;
      return token;
    }
    if (c == '"') return quoted(token);
    if (c == '[') return condition(token);
    return bare(token);
  }

  const std::string& error() const { return error_; }
  std::size_t line() const { return line_; }

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

  // A comment is skipped up to its line break but not over it, so the next pass sees the break as
  // a blank and counts the line.
  void skip_blanks_and_comments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (is_blank(c)) {
        if (c == '\n') ++line_;
        ++pos_;
      } else if (text_.substr(pos_, 2) == "//") {
        while (pos_ < text_.size() && text_[pos_] != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Takes the token by value with its starting line already set. Raw line breaks are allowed
  // inside the quotes and are counted, so later tokens keep the right line.
  std::optional<Token> quoted(Token token) {
    ++pos_;
    token.kind = TokenKind::Text;
    while (pos_ < text_.size()) {
      char c = text_[pos_++];
      if (c == '"') return token;
      if (c == '\n') ++line_;
      if (c != '\\') {
        token.text += c;
        continue;
      }
      if (pos_ >= text_.size()) break;
      char escaped = text_[pos_++];
      switch (escaped) {
        case '"':
          token.text += '"';
          break;
        case '\\':
          token.text += '\\';
          break;
        case 'n':
          token.text += '\n';
          break;
        case 't':
          token.text += '\t';
          break;
        default:
          return fail("unknown escape \\" + std::string(1, escaped));
      }
    }
    // The search for the closing quote has run to the end of the text by now; going back to the
    // opening line makes the error point to where the string began.
    line_ = token.line;
    return fail("unterminated quoted text");
  }

  std::optional<Token> condition(Token token) {
    std::size_t end = text_.find(']', pos_);
    std::size_t newline = text_.find('\n', pos_);
    // A condition must close on its own line. Without a later line break `newline` is npos, the
    // largest value, so the comparison holds for the last line too.
    if (end == std::string_view::npos || end > newline) return fail("unterminated condition");
    token.kind = TokenKind::Condition;
    token.text = std::string(text_.substr(pos_, end + 1 - pos_));
    pos_ = end + 1;
    return token;
  }

  // Only blanks, braces and quotes end a bare word, so `a//b` stays one token; `//` opens a
  // comment only where a token could start. The word is never empty, since `next` sends those
  // ending characters elsewhere.
  std::optional<Token> bare(Token token) {
    token.kind = TokenKind::Text;
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (is_blank(c) || c == '{' || c == '}' || c == '"') break;
      token.text += c;
      ++pos_;
    }
    return token;
  }

  std::nullopt_t fail(std::string message) {
    error_ = std::move(message);
    return std::nullopt;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::string error_;
};

// Recursive descent over the tokens: a list of entries ends at `}` (inside a block) or at the
// end of the text (at the top).
class Reader {
 public:
  explicit Reader(std::string_view text) : lexer_(text) {}

  KeyValuesDocument read() {
    KeyValuesDocument document;
    if (!entries(document.roots, 0)) {
      // Entries finished before the fault are dropped, so a caller never sees half a document
      // beside an error.
      document.roots.clear();
      document.error = error_;
      document.line = error_line_;
    }
    return document;
  }

 private:
  // The next token that is not a condition.
  std::optional<Token> next() {
    for (;;) {
      std::optional<Token> token = lexer_.next();
      if (!token) {
        error_ = lexer_.error();
        error_line_ = lexer_.line();
        return std::nullopt;
      }
      if (token->kind != TokenKind::Condition) return token;
    }
  }

  bool fail(std::string message, std::size_t line) {
    error_ = std::move(message);
    error_line_ = line;
    return false;
  }

  // Reads pairs until its list ends, and `depth` decides which ending is right: the end of the
  // text at depth 0, a closing brace below it. A false return means error_ and error_line_ are
  // set.
  bool entries(std::vector<KeyValue>& into, std::size_t depth) {
    for (;;) {
      std::optional<Token> key = next();
      if (!key) return false;
      if (key->kind == TokenKind::End) {
        return depth == 0 ? true : fail("a block is not closed", key->line);
      }
      if (key->kind == TokenKind::Close) {
        return depth > 0 ? true : fail("a closing brace without its block", key->line);
      }
      if (key->kind == TokenKind::Open) return fail("a block without a key", key->line);
      KeyValue entry;
      entry.key = std::move(key->text);
      std::optional<Token> value = next();
      if (!value) return false;
      if (value->kind == TokenKind::Text) {
        entry.value = std::move(value->text);
      } else if (value->kind == TokenKind::Open) {
        if (depth + 1 > kMaxDepth) return fail("blocks nested too deeply", value->line);
        entry.is_block = true;
        if (!entries(entry.children, depth + 1)) return false;
      } else {
        // Here a closing brace or the end of the text stands where the value should be, and the
        // line reported is that token's, not the key's.
        return fail("the key \"" + entry.key + "\" has no value", value->line);
      }
      into.push_back(std::move(entry));
    }
  }

  Lexer lexer_;
  std::string error_;
  std::size_t error_line_ = 0;
};

}  // namespace

const KeyValue* KeyValue::child(std::string_view name) const {
  for (const KeyValue& entry : children) {
    if (same_ignoring_case(entry.key, name)) return &entry;
  }
  return nullptr;
}

// Looks only at the first child of that name: if it is a block, the result is empty even when a
// later one holds text.
std::string KeyValue::text(std::string_view name) const {
  const KeyValue* entry = child(name);
  return entry && !entry->is_block ? entry->value : std::string();
}

KeyValuesDocument parse_key_values(std::string_view text) {
  return Reader(text).read();
}

}  // namespace quillfen
