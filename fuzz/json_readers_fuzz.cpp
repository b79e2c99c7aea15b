// Fuzz target for the JSON readers: the strict JSON text reader, the configuration reader and the
// catalogue reader, which all read texts that come from disk or from a server. Every input goes
// through all three, and beyond memory and undefined-behaviour faults the target stops on:
//
// - a text that the JSON reader and nlohmann's parser judge differently, or read to different
//   values; where they differ by design no verdict is compared: nesting deeper than ours allows,
//   a leading byte-order mark (nlohmann skips it) and a NUL byte (nlohmann stops there);
// - a failure whose line and column lie outside the text;
// - a configuration or catalogue that reads but does not write back to a text that reads to an
//   equal record, or whose written form changes when written a second time.
//
// The entry point is libFuzzer's; scripts/fuzz.sh runs it under afl-fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "core/backup.hpp"
#include "core/config.hpp"
#include "util/json_text.hpp"

namespace {

using quillfen::JsonError;
using quillfen::JsonNode;

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "json_readers_fuzz: %s\n", what);
  std::abort();
}

// The value of `node` as nlohmann's parser reads the same text: a later duplicate member replaces
// the earlier one, and integers beyond 64 bits are floating point.
nlohmann::json plain_value(const JsonNode& node) {
  switch (node.kind) {
    case JsonNode::Kind::Null:
      return nullptr;
    case JsonNode::Kind::Boolean:
      return node.boolean;
    case JsonNode::Kind::Integer:
      return node.integer;
    case JsonNode::Kind::Negative:
      if (node.integer > std::uint64_t{1} << 63) return std::strtod(node.text.c_str(), nullptr);
      return static_cast<std::int64_t>(0 - node.integer);
    case JsonNode::Kind::Float:
      return node.number;
    case JsonNode::Kind::String:
      return node.text;
    case JsonNode::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const JsonNode& item : node.items) out.push_back(plain_value(item));
      return out;
    }
    case JsonNode::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, value] : node.members) out[key] = plain_value(value);
      return out;
    }
  }
  return nullptr;
}

// Whether `error` points into `text`: a line that exists, and at most one column past its end.
// Columns count characters, as the reader does: every byte that does not continue a UTF-8
// sequence.
bool points_into(std::string_view text, const JsonError& error) {
  std::size_t line = 1;
  std::size_t line_columns = 0;
  for (char c : text) {
    if (c == '\n') {
      if (line == error.line) break;
      ++line;
      line_columns = 0;
    } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) {
      ++line_columns;
    }
  }
  return line == error.line && error.column >= 1 && error.column <= line_columns + 1;
}

void check_json_reader(std::string_view text) {
  auto ours = quillfen::parse_json(text);
  if (!ours) {
    require(points_into(text, ours.error()), "JSON error outside the text");
    if (ours.error().message == "recursion limit exceeded") return;
  }
  if (text.starts_with("\xEF\xBB\xBF")) return;
  // nlohmann's parser takes a NUL byte for the end of the text; JSON allows it nowhere.
  if (text.find('\0') != std::string_view::npos) {
    require(!ours, "a text holding NUL was read");
    return;
  }
  nlohmann::json theirs = nlohmann::json::parse(text, nullptr, false);
  require(ours.has_value() != theirs.is_discarded(), "JSON readers disagree on validity");
  if (ours) require(plain_value(*ours) == theirs, "JSON readers read different values");
}

template <typename Parse, typename Write>
void check_round_trip(std::string_view text, Parse parse, Write write) {
  auto record = parse(text);
  if (!record) {
    require(points_into(text, record.error()), "record error outside the text");
    return;
  }
  // The reader takes only valid UTF-8, so the written form always exists.
  auto written = write(*record);
  require(written.has_value(), "a record that was read cannot be written");
  auto again = parse(*written);
  require(again.has_value(), "the written form does not read");
  require(*again == *record, "the written form reads to another record");
  auto rewritten = write(*again);
  require(rewritten.has_value() && *rewritten == *written, "the written form is not stable");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check_json_reader(text);
  check_round_trip(text, quillfen::parse_config, quillfen::write_config);
  check_round_trip(text, quillfen::parse_backup_list_info, quillfen::write_backup_list_info);
  return 0;
}
