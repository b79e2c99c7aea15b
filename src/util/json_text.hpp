// JSON text: a strict reader that keeps where each value stood, the helpers that read records from
// it under the configuration's reading rules: required and optional members, unknown members
// skipped, a known member given twice refused ("duplicate field"), exact JSON types and messages
// that carry the line and column of the fault.
//
// Pure functions on values; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/errors.hpp"

namespace quillfen {

// A place in the input text, counted from 1; 0 when the value did not come from text.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
};

// One parsed JSON value. Object members keep their order and any duplicates.
struct JsonNode {
  enum class Kind { Null, Boolean, Integer, Negative, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::uint64_t integer = 0;  // Integer: the value; Negative: its magnitude
  double number = 0;          // Float
  std::string text;           // String: the value; numbers: their source text
  std::vector<JsonNode> items;
  std::vector<std::pair<std::string, JsonNode>> members;
  TextPosition start;  // where the value begins
  TextPosition end;    // just past the value (for objects: the closing brace)
  // The bytes of the value in the input text, so that a part of a document can be handed on as
  // the very text it was (0 and 0 when the value did not come from text).
  std::size_t offset = 0;
  std::size_t length = 0;

  const JsonNode* member(std::string_view name) const;
};

// The written form of every JSON file: two-space indentation, one member per line, non-ASCII text
// unescaped, no line break after the last brace. Fails for text that is not valid UTF-8.
Result<std::string, JsonError> write_pretty_json(const nlohmann::ordered_json& value);

// Parses one whole document; white space may surround it, anything else after it is an error.
Result<JsonNode, JsonError> parse_json(std::string_view text);

// What a node holds, in the words of error messages: "string \"x\"", "integer `5`", "map".
std::string describe_node(const JsonNode& node);

// An error about `node`, at its start.
JsonError error_at(const JsonNode& node, std::string message);
// "invalid type: <what node holds>, expected <expected>".
JsonError invalid_type(const JsonNode& node, std::string_view expected);

Result<std::string, JsonError> read_string(const JsonNode& node);
Result<bool, JsonError> read_bool(const JsonNode& node);
Result<std::uint64_t, JsonError> read_u64(const JsonNode& node);

// Reads the members of one JSON object as the fields of a record. Call `field` or
// `optional_field` once per field in declaration order, then `finish`. Reading stops at the
// first error; later calls do nothing.
class RecordReader {
 public:
  RecordReader(const JsonNode& node, std::string_view record_name);

  // The member `name` must be present exactly once; `read` turns it into the field.
  RecordReader& field(std::string_view name,
                      const std::function<std::optional<JsonError>(const JsonNode&)>& read);
  // Like `field`, but an absent member leaves the field as it is.
  RecordReader& optional_field(
      std::string_view name, const std::function<std::optional<JsonError>(const JsonNode&)>& read);
  // Success, or the first error met.
  Result<void, JsonError> finish() const;

 private:
  const JsonNode* find_once(std::string_view name);

  const JsonNode& node_;
  std::optional<JsonError> error_;
};

// Reads a JSON array with `read_item` for every element.
template <typename T>
Result<std::vector<T>, JsonError> read_array(
    const JsonNode& node, const std::function<Result<T, JsonError>(const JsonNode&)>& read_item) {
  if (node.kind != JsonNode::Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<T> out;
  out.reserve(node.items.size());
  for (const JsonNode& item : node.items) {
    auto value = read_item(item);
    if (!value) return std::unexpected(value.error());
    out.push_back(std::move(*value));
  }
  return out;
}

// Stores the result of `read` into `target`, for use inside RecordReader callbacks.
template <typename T, typename Read>
auto into(T& target, Read read) {
  return [&target, read](const JsonNode& node) -> std::optional<JsonError> {
    auto value = read(node);
    if (!value) return value.error();
    target = std::move(*value);
    return std::nullopt;
  };
}

}  // namespace quillfen
