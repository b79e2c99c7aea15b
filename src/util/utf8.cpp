/*
 * Walks raw bytes one UTF-8 sequence at a time to check them, repair them or quote them for
 * display. utf8_sequence_length() alone decides what is valid: the loops step forward by its
 * answer, and on 0 either stop or pass over a single byte, so they end on any input. decode()
 * relies on that answer and checks nothing itself.
 */
#include "util/utf8.hpp"

#include <cstdio>

namespace quillfen {

namespace {

// The code point of the valid sequence of `length` bytes at `text[at]`.
char32_t decode(std::string_view text, std::size_t at, std::size_t length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[at + i]); };
  if (length == 1) return byte(0);
  // The shift strips the length marker from the lead byte. For E2 82 AC it leaves 2, and the loop
  // makes that 0x82 and then 0x20AC.
  char32_t code = byte(0) & (0xFF >> (length + 1));
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (byte(i) & 0x3F);
  return code;
}

std::string escape(const char* format, unsigned value) {
  char digits[16];
  std::snprintf(digits, sizeof digits, format, value);
  return digits;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // `i` must lie inside `text`, as this byte is read unchecked.
  unsigned char lead = byte(i);
  std::size_t length = lead < 0x80   ? 1
                       : lead < 0xC2 ? 0
                       : lead < 0xE0 ? 2
                       : lead < 0xF0 ? 3
                       : lead < 0xF5 ? 4
                                     : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  }
  // These four limits on the second byte refuse what the lead byte alone lets through: overlong
  // forms of three and four bytes, surrogates, and code points past U+10FFFF.
  if (length == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return 0;
  if (length == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return 0;
  if (length == 4 && lead == 0xF0 && byte(i + 1) < 0x90) return 0;
  if (length == 4 && lead == 0xF4 && byte(i + 1) >= 0x90) return 0;
  return length;
}

bool is_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    std::size_t length = utf8_sequence_length(bytes, i);
    if (length == 0) {
      // A sequence cut short costs one mark per byte: E2 82 before "A" gives two U+FFFD, then "A".
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes.substr(i, length));
      i += length;
    }
  }
  return out;
}

std::string quoted_text(std::string_view text, const std::function<bool(char32_t)>& escaped) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      // Without the cast, a negative char would widen to eight hex digits instead of two.
      out += escape("\\x%02x", static_cast<unsigned char>(text[i]));
      ++i;
      continue;
    }
    char32_t code = decode(text, i, length);
    switch (code) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (escaped(code)) {
          out += escape("\\u{%x}", static_cast<unsigned>(code));
        } else {
          out.append(text.substr(i, length));
        }
    }
    i += length;
  }
  return out + "\"";
}

}  // namespace quillfen
