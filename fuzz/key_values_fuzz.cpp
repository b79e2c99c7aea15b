// libFuzzer target for the KeyValues reader. Beyond not crashing, a text it reads must come back
// as the same tree when written out again quoted and escaped, and a failure must name a line
// within the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/key_values.hpp"

namespace {

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string written(const std::vector<quillfen::KeyValue>& entries) {
  std::string out;
  for (const auto& entry : entries) {
    out += quoted(entry.key);
    out += entry.is_block ? "\n{\n" + written(entry.children) + "}\n"
                          : " " + quoted(entry.value) + "\n";
  }
  return out;
}

bool same(const std::vector<quillfen::KeyValue>& a, const std::vector<quillfen::KeyValue>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].key != b[i].key || a[i].is_block != b[i].is_block || a[i].value != b[i].value ||
        !same(a[i].children, b[i].children)) {
      return false;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  quillfen::KeyValuesDocument document = quillfen::parse_key_values(text);
  if (!document.error.empty()) {
    std::size_t lines = 1;
    for (char c : text) lines += c == '\n';
    if (document.line == 0 || document.line > lines || !document.roots.empty()) __builtin_trap();
    return 0;
  }
  quillfen::KeyValuesDocument again = quillfen::parse_key_values(written(document.roots));
  if (!again.error.empty() || !same(document.roots, again.roots)) __builtin_trap();
  return 0;
}
