// Reading Valve's KeyValues text (Steam's libraryfolders.vdf and appmanifest_<appid>.acf).
//
// The format is tiny (quoted or bare keys and values, nested `{ }` blocks, `//` comments), and
// no Debian package reads it, so we keep a small strict reader of our own. Like propfind.hpp
// this stays free of <expected> so that the fuzzing build can compile it. All functions are pure
// and safe to call from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quillfen {

// One key and either its text value or, for a block, its children in document order.
struct KeyValue {
  std::string key;
  std::string value;
  std::vector<KeyValue> children;
  bool is_block = false;

  // The first child whose key equals `name` ignoring ASCII case (Valve's keys are not case
  // sensitive), or nullptr.
  const KeyValue* child(std::string_view name) const;
  // The text value of that child; empty when it is missing or a block.
  std::string text(std::string_view name) const;
};

// The top-level entries of a text, or why it cannot be read: `error` is empty on success, and
// `line` (counted from 1) says where the reader stopped on a failure.
struct KeyValuesDocument {
  std::vector<KeyValue> roots;
  std::string error;
  std::size_t line = 0;
};

// Reads `text`. Quoted strings take the escapes \" \\ \n \t; any other escape, an unterminated
// string, a key without a value, an unbalanced brace or nesting deeper than 64 blocks is an
// error. Conditions such as [$WIN32] after a key or value are skipped, as is a leading UTF-8
// byte order mark.
KeyValuesDocument parse_key_values(std::string_view text);

}  // namespace quillfen
