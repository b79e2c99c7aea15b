#include "archive/zip_format.hpp"

#include <ctime>

namespace quillfen::zip {

DosDateTime dos_date_time(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};
  int year = utc.tm_year + 1900;
  if (year < 1980 || year > 2107) return {};
  DosDateTime out;
  out.date =
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  // Leap seconds (tm_sec 60) would overflow the five-bit field of two-second steps.
  int second = utc.tm_sec > 59 ? 59 : utc.tm_sec;
  out.time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (second / 2));
  return out;
}

bool is_utf8(std::string_view text) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  for (std::size_t i = 0; i < text.size();) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t length = lead < 0xC2 ? 0 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      if ((byte(i + k) & 0xC0) != 0x80) return false;
    }
    if (length == 3 && lead == 0xE0 && byte(i + 1) < 0xA0) return false;
    if (length == 3 && lead == 0xED && byte(i + 1) >= 0xA0) return false;
    if (length == 4 && lead == 0xF0 && byte(i + 1) < 0x90) return false;
    if (length == 4 && lead == 0xF4 && byte(i + 1) >= 0x90) return false;
    i += length;
  }
  return true;
}

}  // namespace quillfen::zip
