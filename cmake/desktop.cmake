# The desktop program build/quillfen: GTK 3 + WebKitGTK 4.1 around the core, with the built page
# (ui/dist) and the window icon embedded as GResources.

pkg_check_modules(DESKTOP REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1 libnotify
  ayatana-appindicator3-0.1 x11)
pkg_get_variable(GLIB_COMPILE_RESOURCES gio-2.0 glib_compile_resources)
if(NOT GLIB_COMPILE_RESOURCES)
  find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)
endif()

# Development only: show the page from the Vite dev server on this origin instead of the embedded
# copy, e.g. -DQUILLFEN_DEV_SERVER=http://localhost:1420. Whoever serves that port can then call
# every command, so release builds leave it empty.
set(QUILLFEN_DEV_SERVER "" CACHE STRING "Origin of the page's dev server (development builds only)")

# The page-side logic of the shell, without any toolkit, so that it is tested without a display.
add_library(quillfen_web_page STATIC src/desktop/web_page.cpp)
target_link_libraries(quillfen_web_page PUBLIC quillfen_core)

set(RESOURCE_DIR ${CMAKE_BINARY_DIR}/resources)
file(MAKE_DIRECTORY ${RESOURCE_DIR})

# Embeds the built page in `page_dir` as the C source `${RESOURCE_DIR}/<name>.c`, which registers it
# with quillfen_page_register_resource(). The list of files is taken at every build, so that a page
# built again with new file names is picked up.
function(quillfen_embed_page name page_dir)
  set(manifest ${RESOURCE_DIR}/${name}.gresource.xml)
  add_custom_target(${name}_manifest
    COMMAND ${CMAKE_COMMAND} -DPAGE_DIR=${page_dir} -DOUTPUT=${manifest}
            -P ${CMAKE_SOURCE_DIR}/cmake/page_manifest.cmake
    BYPRODUCTS ${manifest}
    COMMENT "Listing the page's files in ${page_dir}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${RESOURCE_DIR}/${name}.c
    COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name quillfen_page
            --sourcedir=${page_dir} --target=${RESOURCE_DIR}/${name}.c
            --dependency-file=${RESOURCE_DIR}/${name}.d ${manifest}
    DEPENDS ${manifest} ${name}_manifest
    DEPFILE ${RESOURCE_DIR}/${name}.d
    COMMENT "Embedding the page of ${page_dir}"
    VERBATIM)
  # The generated C is not ours to keep free of warnings.
  set_source_files_properties(${RESOURCE_DIR}/${name}.c PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

add_custom_command(
  OUTPUT ${RESOURCE_DIR}/icon_resources.c
  COMMAND ${GLIB_COMPILE_RESOURCES} --generate-source --manual-register --c-name quillfen_icons
          --sourcedir=${CMAKE_SOURCE_DIR}/icons --target=${RESOURCE_DIR}/icon_resources.c
          ${CMAKE_SOURCE_DIR}/src/desktop/icons.gresource.xml
  DEPENDS ${CMAKE_SOURCE_DIR}/src/desktop/icons.gresource.xml ${CMAKE_SOURCE_DIR}/icons/128x128.png
  COMMENT "Embedding the window icon"
  VERBATIM)
set_source_files_properties(${RESOURCE_DIR}/icon_resources.c PROPERTIES COMPILE_OPTIONS "-w")

# The tray icon, shipped beside the program: a StatusNotifier host reads it from this folder.
configure_file(${CMAKE_SOURCE_DIR}/icons/128x128.png ${CMAKE_BINARY_DIR}/tray-icons/quillfen-tray.png
  COPYONLY)

# Everything of the program except the page it shows.
add_library(quillfen_desktop STATIC src/desktop/gtk_window.cpp src/desktop/gtk_tray.cpp
  src/desktop/gtk_services.cpp ${RESOURCE_DIR}/icon_resources.c)
target_link_libraries(quillfen_desktop PUBLIC quillfen_web_page quillfen_core PkgConfig::DESKTOP)
if(QUILLFEN_DEV_SERVER)
  message(WARNING "Development build: the page comes from ${QUILLFEN_DEV_SERVER}")
  target_compile_definitions(quillfen_desktop PRIVATE QUILLFEN_DEV_SERVER="${QUILLFEN_DEV_SERVER}")
endif()

quillfen_embed_page(page_resources ${CMAKE_SOURCE_DIR}/ui/dist)
add_executable(quillfen src/main.cpp ${RESOURCE_DIR}/page_resources.c)
target_link_libraries(quillfen PRIVATE quillfen_desktop)

if(BUILD_TESTING)
  target_link_libraries(test_web_page PRIVATE quillfen_web_page)

  # The same program showing a probe page of the tests, which drives calls, events, pickers and
  # navigation through the shell and records what it saw as game folders.
  quillfen_embed_page(probe_page_resources ${CMAKE_SOURCE_DIR}/tests/desktop/page)
  add_executable(quillfen-probe src/main.cpp ${RESOURCE_DIR}/probe_page_resources.c)
  target_link_libraries(quillfen-probe PRIVATE quillfen_desktop)

  # The same program showing a page of one button that chooses the quick actions' game through the
  # command, for the tray test.
  quillfen_embed_page(tray_page_resources ${CMAKE_SOURCE_DIR}/tests/desktop/tray_page)
  add_executable(quillfen-tray-probe src/main.cpp ${RESOURCE_DIR}/tray_page_resources.c)
  target_link_libraries(quillfen-tray-probe PRIVATE quillfen_desktop)

  # The shell's own operations, driven from a worker thread (the probe page embedded, unused).
  add_executable(quillfen-shell-check tests/desktop/shell_check.cpp
    ${RESOURCE_DIR}/probe_page_resources.c)
  target_link_libraries(quillfen-shell-check PRIVATE quillfen_desktop)

  # A StatusNotifier watcher on the session bus, so that the program's indicator registers with it.
  add_executable(quillfen-fake-watcher tests/desktop/fake_watcher.cpp)
  target_link_libraries(quillfen-fake-watcher PRIVATE PkgConfig::DESKTOP)

  # A notification server on the session bus that records what the program asks it to show.
  add_executable(quillfen-fake-notifications tests/desktop/fake_notifications.cpp)
  target_link_libraries(quillfen-fake-notifications PRIVATE PkgConfig::DESKTOP)

  # The real program under a virtual display, in empty folders.
  add_test(NAME desktop_window_smoke
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/window_smoke.sh $<TARGET_FILE:quillfen>)
  add_test(NAME desktop_command_line
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/command_line.sh $<TARGET_FILE:quillfen>)
  add_test(NAME desktop_damaged_config
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/damaged_config.sh $<TARGET_FILE:quillfen>)
  add_test(NAME desktop_shell_probe
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/shell_probe.sh $<TARGET_FILE:quillfen-probe>)
  add_test(NAME desktop_shell_check
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/shell_check.sh $<TARGET_FILE:quillfen-shell-check>)
  add_test(NAME desktop_tray_check
    COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/tray_check.sh $<TARGET_FILE:quillfen-tray-probe>
            $<TARGET_FILE:quillfen-fake-watcher> $<TARGET_FILE:quillfen-fake-notifications>)
  # Each script starts its own Xvfb (a display number of the server's choosing), its own session
  # bus, runtime folder and work folders, so they run beside each other and beside the other tests.
  set_tests_properties(desktop_window_smoke desktop_command_line desktop_damaged_config
    desktop_shell_probe
    desktop_shell_check desktop_tray_check PROPERTIES TIMEOUT 240)
endif()
