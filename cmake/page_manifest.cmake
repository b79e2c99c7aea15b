# Lists the built page's files as a GResource manifest, so that they are embedded in the program.
# Script mode:  cmake -DPAGE_DIR=<ui/dist> -DOUTPUT=<file.gresource.xml> -P page_manifest.cmake
# The manifest is rewritten only when the list of files changes.
if(NOT EXISTS "${PAGE_DIR}/index.html")
  message(FATAL_ERROR
    "The page is not built: ${PAGE_DIR}/index.html is missing.\n"
    "Build it with scripts/build.sh, or by hand: cd ui && npm ci && npm run build")
endif()

file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${PAGE_DIR}" "${PAGE_DIR}/*")
list(SORT files)
set(text "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<gresources>\n")
string(APPEND text "  <gresource prefix=\"/app/quillfen/page\">\n")
foreach(file IN LISTS files)
  string(REPLACE "&" "&amp;" file "${file}")
  string(REPLACE "<" "&lt;" file "${file}")
  string(REPLACE ">" "&gt;" file "${file}")
  string(APPEND text "    <file>${file}</file>\n")
endforeach()
string(APPEND text "  </gresource>\n</gresources>\n")

file(WRITE "${OUTPUT}.new" "${text}")
file(COPY_FILE "${OUTPUT}.new" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.new")
