# The desktop program build/quillfen: GTK 3 + WebKitGTK 4.1 around the core, with the built page
# (ui/dist) and the window icon embedded as GResources.

pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libnotify)
pkg_get_variable(GLIB_COMPILE_RESOURCES gio-2.0 glib_compile_resources)
if(NOT GLIB_COMPILE_RESOURCES)
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
endif()

# Development only: show the page from the Vite dev server on this origin instead of the embedded
# copy, e.g. -DQUILLFEN_DEV_SERVER=http://localhost:1420. Whoever serves that port can then call
# every command, so release builds leave it empty.
set(QUILLFEN_DEV_SERVER "" CACHE STRING "Origin of the page's dev server (development builds only)")

# The page-side logic of the shell, without any toolkit, so that it is tested without a display.
add_library(quillfen_web_page STATIC src/shell/web_page.cpp)
target_link_libraries(quillfen_web_page PUBLIC quillfen_core)

set(PAGE_DIR ${CMAKE_SOURCE_DIR}/ui/dist)
set(RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${RESOURCE_DIR})

# Runs at every build, so that a page built again with new file names is picked up.
add_custom_target(quillfen_page_manifest
  COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${PAGE_DIR} -DOUTPUT=${RESOURCE_DIR}/page.gresource.xml
          -P ${CMAKE_SOURCE_DIR}/cmake/page_manifest.cmake
  BYPRODUCTS ${RESOURCE_DIR}/page.gresource.xml
  COMMENT "Listing the page's files in ui/dist"
  VERBATIM)

add_custom_command(
  OUTPUT ${RESOURCE_DIR}/page_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name quillfen_page
          --sourcedir=${PAGE_DIR} --target=${RESOURCE_DIR}/page_resources.c
          --dependency-file=${RESOURCE_DIR}/page_resources.d
          ${RESOURCE_DIR}/page.gresource.xml
  DEPENDS ${RESOURCE_DIR}/page.gresource.xml quillfen_page_manifest
  DEPFILE ${RESOURCE_DIR}/page_resources.d
  COMMENT "Embedding the page"
  VERBATIM)

add_custom_command(
  OUTPUT ${RESOURCE_DIR}/icon_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name quillfen_icons
          --sourcedir=${CMAKE_SOURCE_DIR}/icons --target=${RESOURCE_DIR}/icon_resources.c
          ${CMAKE_SOURCE_DIR}/src/shell/icons.gresource.xml
  DEPENDS ${CMAKE_SOURCE_DIR}/src/shell/icons.gresource.xml ${CMAKE_SOURCE_DIR}/icons/128x128.png
  COMMENT "Embedding the window icon"
  VERBATIM)

add_executable(quillfen src/main.cpp src/shell/gtk_shell.cpp
  ${RESOURCE_DIR}/page_resources.c ${RESOURCE_DIR}/icon_resources.c)
target_link_libraries(quillfen PRIVATE quillfen_web_page quillfen_core PkgConfig::DESKTOP)
if(QUILLFEN_DEV_SERVER)
  message(WARNING "Development build: the page comes from ${QUILLFEN_DEV_SERVER}")
  target_compile_definitions(quillfen PRIVATE QUILLFEN_DEV_SERVER="${QUILLFEN_DEV_SERVER}")
endif()
# The generated C is not ours to keep free of warnings.
set_source_files_properties(${RESOURCE_DIR}/page_resources.c ${RESOURCE_DIR}/icon_resources.c
  PROPERTIES COMPILE_OPTIONS "-w")

if(BUILD_TESTING)
  target_link_libraries(test_web_page PRIVATE quillfen_web_page)
  # The real program under a virtual display, in an empty folder.
  add_test(NAME desktop_window_smoke
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/window_smoke.sh $<TARGET_FILE:quillfen>)
  set_tests_properties(desktop_window_smoke PROPERTIES TIMEOUT 240 RUN_SERIAL TRUE)
endif()
