// libFuzzer target for the reader of PROPFIND answers and the listing built from it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "webdav/propfind.hpp"
#include "webdav/remote_path.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view xml(reinterpret_cast<const char*>(data), size);
  quillfen::webdav::PropfindAnswer answer = quillfen::webdav::parse_propfind_answer(xml);
  for (const char* folder : {"dav/quillfen/save_data", ""}) {
    quillfen::webdav::Listing listing = quillfen::webdav::members_of(folder, answer.entries);
    for (const auto& entry : listing.entries) {
      // A member's name is one segment: never empty, never "." or "..", never holding "/".
      if (entry.name.empty() || entry.name == "." || entry.name == ".." ||
          entry.name.find('/') != std::string::npos) {
        __builtin_trap();
      }
    }
  }
  for (const auto& entry : answer.entries) {
    quillfen::webdav::comparable_path(entry.href);
    quillfen::webdav::ancestor_folders(entry.href);
  }
  return 0;
}
