/*
 * Parses strict JSON text by recursive descent into a tree of nodes that remember their place, and
 * turns such nodes into plain values or positioned errors. One cursor runs through the text once:
 * `value` looks at the first character and hands over to the matching reader, and objects and
 * arrays call `value` again one level deeper. The first failure travels up through each Result and
 * ends the parse. RecordReader then picks members out of a finished object, holding on to its
 * first error until `finish`. Writing is separate and starts from an nlohmann value, not from
 * these nodes.
 */
#include "util/json_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "util/utf8.hpp"

namespace quillfen {

namespace {

// Nesting deeper than this is refused instead of exhausting the stack.
constexpr int kMaxDepth = 128;

// Each reading method starts at the current character and leaves the cursor just past what it
// consumed. A failure ends the whole parse, so nothing winds the cursor back.
class Parser {
 public:
  explicit Parser(std::string_view text) : text_(text) {}

  Result<JsonNode, JsonError> document() {
    skip_space();
    auto root = value(0);
    if (!root) return root;
    skip_space();
    // Words and numbers do not check what follows them, so for `nullx` the null is read and the
    // `x` is caught here.
    if (pos_ != text_.size()) return fail("trailing characters");
    return root;
  }

 private:
  // The line and column of the next character.
  TextPosition here() const { return {line_, column_ + 1}; }

  std::unexpected<JsonError> fail(std::string message) const {
    return std::unexpected(JsonError(std::move(message), line_, column_ + 1));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // Needs a character to be left: callers test `at_end` first, as there is no bounds check here or
  // in `advance`.
  char peek() const { return text_[pos_]; }

  // Moves one byte but counts characters: UTF-8 continuation bytes (10xxxxxx) leave the column
  // alone, so a two-byte `é` adds 2 to pos_ and 1 to column_. Moving pos_ in any other way would
  // put error positions out of step.
  void advance() {
    if (text_[pos_] == '\n') {
      ++line_;
      column_ = 0;
    } else if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) {
      ++column_;
    }
    ++pos_;
  }

  void skip_space() {
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      advance();
    }
  }

  // Moves only on a full match, so the caller can try one word after another from the same place.
  // Near the end substr returns a shorter piece, which simply does not match.
  bool consume_word(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    for (std::size_t i = 0; i < word.size(); ++i) advance();
    return true;
  }

  Result<JsonNode, JsonError> value(int depth) {
    if (at_end()) return fail("EOF while parsing a value");
    // The root has depth 0, so a value at depth 128 is still read and one at 129 is refused before
    // it recurses further.
    if (depth > kMaxDepth) return fail("recursion limit exceeded");
    JsonNode node;
    node.start = here();
    node.offset = pos_;
    char c = peek();
    if (c == '{') {
      auto object = parse_object(node, depth);
      if (!object) return std::unexpected(object.error());
    } else if (c == '[') {
      auto array = parse_array(node, depth);
      if (!array) return std::unexpected(array.error());
    } else if (c == '"') {
      auto text = parse_string();
      if (!text) return std::unexpected(text.error());
      node.kind = JsonNode::Kind::String;
      node.text = std::move(*text);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      auto number = parse_number(node);
      if (!number) return std::unexpected(number.error());
    } else if (consume_word("true")) {
      node.kind = JsonNode::Kind::Boolean;
      node.boolean = true;
    } else if (consume_word("false")) {
      node.kind = JsonNode::Kind::Boolean;
    } else if (consume_word("null")) {
      node.kind = JsonNode::Kind::Null;
    } else {
      advance();
      return fail("expected value");
    }
    // An object's end stays at its closing brace, where a missing member is reported.
    if (node.kind != JsonNode::Kind::Object) node.end = here();
    // The cursor is past the closing quote, brace or bracket by now, so the length includes it,
    // also for objects, whose `end` stays on the brace.
    node.length = pos_ - node.offset;
    return node;
  }

  Result<void, JsonError> parse_object(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::Object;
    advance();  // {
    skip_space();
    if (!at_end() && peek() == '}') {
      node.end = here();
      advance();
      return {};
    }
    // Each pass reads one member. After a comma the loop demands another key, so `{"a":1,}` fails
    // with "key must be a string".
    while (true) {
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != '"') {
        advance();
        return fail("key must be a string");
      }
      auto key = parse_string();
      if (!key) return std::unexpected(key.error());
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() != ':') {
        advance();
        return fail("expected `:`");
      }
      advance();
      skip_space();
      auto member = value(depth + 1);
      if (!member) return std::unexpected(member.error());
      // Repeated keys are kept, not merged, because RecordReader can refuse a duplicate only if
      // both copies are still there.
      node.members.emplace_back(std::move(*key), std::move(*member));
      skip_space();
      if (at_end()) return fail("EOF while parsing an object");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == '}') {
        node.end = here();
        advance();
        return {};
      }
      advance();
      return fail("expected `,` or `}`");
    }
  }

  // An empty array is settled before the loop, so inside it a value must follow both `[` and each
  // comma: `[1,]` fails in `value` at the bracket with "expected value".
  Result<void, JsonError> parse_array(JsonNode& node, int depth) {
    node.kind = JsonNode::Kind::Array;
    advance();  // [
    skip_space();
    if (!at_end() && peek() == ']') {
      advance();
      return {};
    }
    while (true) {
      skip_space();
      auto item = value(depth + 1);
      if (!item) return std::unexpected(item.error());
      node.items.push_back(std::move(*item));
      skip_space();
      if (at_end()) return fail("EOF while parsing a list");
      if (peek() == ',') {
        advance();
        continue;
      }
      if (peek() == ']') {
        advance();
        return {};
      }
      advance();
      return fail("expected `,` or `]`");
    }
  }

  // Reads exactly four hex digits of either case, the highest first: `00e9` gives 14 * 16 + 9 =
  // 233. Four digits reach at most 0xFFFF, so the sum cannot overflow.
  Result<unsigned, JsonError> hex4() {
    unsigned value = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) return fail("EOF while parsing a string");
      char c = peek();
      int digit = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                         : -1;
      advance();
      if (digit < 0) return fail("invalid escape");
      value = value * 16 + static_cast<unsigned>(digit);
    }
    return value;
  }

  // Splits the code point into six-bit groups behind a lead byte that tells the length: 0x20AC
  // takes the three-byte branch and becomes E2 82 AC. Surrogates must be ruled out or combined
  // before the call, as they are not checked here.
  static void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Returns the decoded text without its quotes. Plain ASCII is copied byte by byte, longer UTF-8
  // sequences are copied whole once their length is known, and escapes are translated.
  Result<std::string, JsonError> parse_string() {
    advance();  // opening quote
    std::string out;
    while (true) {
      if (at_end()) return fail("EOF while parsing a string");
      unsigned char c = static_cast<unsigned char>(peek());
      if (c == '"') {
        advance();
        return out;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (c >= 0x80) {
        std::size_t length = utf8_sequence_length(text_, pos_);
        // A length of 0 marks bytes that do not form a valid sequence; refusing them keeps invalid
        // UTF-8 out of node texts.
        if (length == 0) return fail("invalid unicode code point");
        out.append(text_.substr(pos_, length));
        for (std::size_t i = 0; i < length; ++i) advance();
        continue;
      }
      advance();
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (at_end()) return fail("EOF while parsing a string");
      char escape = peek();
      advance();
      switch (escape) {
        case '"':
        case '\\':
        case '/':
          out += escape;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto unit = hex4();
          if (!unit) return std::unexpected(unit.error());
          unsigned cp = *unit;
          // The low half of a pair may only follow a high half, which the next branch consumes
          // together with it, so one met here stands alone.
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (!consume_word("\\u")) return fail("unexpected end of hex escape");
            auto low = hex4();
            if (!low) return std::unexpected(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, cp);
          break;
        }
        default:
          return fail("invalid escape");
      }
    }
  }

  // Walks the JSON number grammar first and converts afterwards, so forms the library conversions
  // would take, such as `012` or `1.`, are refused before they get there.
  Result<void, JsonError> parse_number(JsonNode& node) {
    std::size_t begin = pos_;
    bool negative = peek() == '-';
    if (negative) advance();
    if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
    if (peek() == '0') {
      advance();
      if (!at_end() && peek() >= '0' && peek() <= '9') return fail("invalid number");
    } else {
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    bool fraction = false;
    if (!at_end() && peek() == '.') {
      fraction = true;
      advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      fraction = true;
      advance();
      if (!at_end() && (peek() == '+' || peek() == '-')) advance();
      if (at_end() || !(peek() >= '0' && peek() <= '9')) return fail("invalid number");
      while (!at_end() && peek() >= '0' && peek() <= '9') advance();
    }
    node.text = std::string(text_.substr(begin, pos_ - begin));
    if (!fraction) {
      // from_chars into an unsigned type accepts no minus sign, so it is skipped and `integer`
      // receives the magnitude; the sign survives in the kind and in `text`.
      const char* digits = node.text.data() + (negative ? 1 : 0);
      auto [end, error] =
          std::from_chars(digits, node.text.data() + node.text.size(), node.integer);
      if (error == std::errc()) {
        node.kind = negative ? JsonNode::Kind::Negative : JsonNode::Kind::Integer;
        // `-0` counts as a plain integer, so `read_u64` accepts it as 0.
        if (negative && node.integer == 0) node.kind = JsonNode::Kind::Integer;
        return {};
      }
    }
    // Fractions, exponents and integers beyond 64 bits are floating point.
    node.kind = JsonNode::Kind::Float;
    node.number = std::strtod(node.text.c_str(), nullptr);
    // `1e400` overflows to infinity and is refused, while `1e-400` underflows to a finite value
    // and passes.
    if (!std::isfinite(node.number)) return fail("number out of range");
    return {};
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t line_ = 1;
  std::size_t column_ = 0;
};

}  // namespace

// Returns the first match, so a later duplicate goes unnoticed here. The pointer refers into this
// node and ends with it; a node that is not an object has no members and gives nullptr.
const JsonNode* JsonNode::member(std::string_view name) const {
  for (const auto& [key, value] : members) {
    if (key == name) return &value;
  }
  return nullptr;
}

// The nodes own copies of their strings, so the result may outlive `text`; only `offset` and
// `length` still need it to mean anything.
Result<JsonNode, JsonError> parse_json(std::string_view text) {
  return Parser(text).document();
}

Result<std::string, JsonError> write_pretty_json(const nlohmann::ordered_json& value) {
  try {
    // The strict handler makes dump throw on invalid UTF-8 instead of replacing or dropping bytes,
    // and the catch below turns that into an error without a position.
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
  } catch (const nlohmann::ordered_json::exception& error) {
    return std::unexpected(JsonError(error.what()));
  }
}

std::string describe_node(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      return "null";
    case JsonNode::Kind::Boolean:
      return std::string("boolean `") + (node.boolean ? "true" : "false") + "`";
    case JsonNode::Kind::Integer:
    case JsonNode::Kind::Negative:
      // The source text is shown, not the parsed number, so a negative integer keeps its sign
      // although `integer` holds only the magnitude.
      return "integer `" + node.text + "`";
    case JsonNode::Kind::Float:
      return "floating point `" + node.text + "`";
    case JsonNode::Kind::String:
      return "string " + quoted_form(node.text);
    case JsonNode::Kind::Array:
      return "sequence";
    case JsonNode::Kind::Object:
      return "map";
  }
  return "value";
}

JsonError error_at(const JsonNode& node, std::string message) {
  return JsonError(std::move(message), node.start.line, node.start.column);
}

JsonError invalid_type(const JsonNode& node, std::string_view expected) {
  return error_at(node,
                  "invalid type: " + describe_node(node) + ", expected " + std::string(expected));
}

Result<std::string, JsonError> read_string(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::String) return std::unexpected(invalid_type(node, "a string"));
  return node.text;
}

Result<bool, JsonError> read_bool(const JsonNode& node) {
  if (node.kind != JsonNode::Kind::Boolean) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

// A negative integer has the right type but a value out of range, hence its own message. `1.0`,
// `1e3` and integers beyond 64 bits were parsed as Float and are refused by type.
Result<std::uint64_t, JsonError> read_u64(const JsonNode& node) {
  if (node.kind == JsonNode::Kind::Negative) {
    return std::unexpected(
        error_at(node, "invalid value: integer `" + node.text + "`, expected u64"));
  }
  if (node.kind != JsonNode::Kind::Integer) return std::unexpected(invalid_type(node, "u64"));
  return node.integer;
}

// A node of another kind sets the error at once, which turns the later field calls into no-ops
// until `finish` reports it. The node is held by reference and must outlive the reader.
RecordReader::RecordReader(const JsonNode& node, std::string_view record_name) : node_(node) {
  if (node.kind != JsonNode::Kind::Object) {
    error_ = invalid_type(node, "struct " + std::string(record_name));
  }
}

// Goes on after the first match to find a second one. A nullptr means either absent or duplicated,
// so callers must look at error_ before they treat the member as missing.
const JsonNode* RecordReader::find_once(std::string_view name) {
  const JsonNode* found = nullptr;
  for (const auto& [key, value] : node_.members) {
    if (key != name) continue;
    if (found != nullptr) {
      error_ = error_at(value, "duplicate field `" + std::string(name) + "`");
      return nullptr;
    }
    found = &value;
  }
  return found;
}

RecordReader& RecordReader::field(
    std::string_view name, const std::function<std::optional<JsonError>(const JsonNode&)>& read) {
  if (error_) return *this;
  const JsonNode* value = find_once(name);
  if (error_) return *this;
  if (value == nullptr) {
    error_ =
        JsonError("missing field `" + std::string(name) + "`", node_.end.line, node_.end.column);
    return *this;
  }
  error_ = read(*value);
  return *this;
}

// Only absence is optional: a member that is present with the value null is still handed to
// `read`, which may refuse it.
RecordReader& RecordReader::optional_field(
    std::string_view name, const std::function<std::optional<JsonError>(const JsonNode&)>& read) {
  if (error_) return *this;
  const JsonNode* value = find_once(name);
  if (error_ || value == nullptr) return *this;
  error_ = read(*value);
  return *this;
}

Result<void, JsonError> RecordReader::finish() const {
  if (error_) return std::unexpected(*error_);
  return {};
}

}  // namespace quillfen
