/*
 * Packs a system clock time into the 16-bit date and time fields of ZIP headers, with the default
 * DosDateTime as fallback.
 */
#include "archive/zip_format.hpp"

#include <ctime>

namespace quillfen::zip {

DosDateTime dos_date_time(std::chrono::system_clock::time_point when) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  if (gmtime_r(&seconds, &utc) == nullptr) return {};
  int year = utc.tm_year + 1900;
  // The year offset has seven bits, so 1980 + 127 = 2107 is the last that fits.
  if (year < 1980 || year > 2107) return {};
  DosDateTime out;
  out.date =
      static_cast<std::uint16_t>(((year - 1980) << 9) | ((utc.tm_mon + 1) << 5) | utc.tm_mday);
  // Leap seconds (tm_sec 60) would overflow the five-bit field of two-second steps.
  int second = utc.tm_sec > 59 ? 59 : utc.tm_sec;
  // Halving drops odd seconds: 13:45:31 packs 13, 45 and 15 into 0x6DAF.
  out.time = static_cast<std::uint16_t>((utc.tm_hour << 11) | (utc.tm_min << 5) | (second / 2));
  return out;
}

}  // namespace quillfen::zip
