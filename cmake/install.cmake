# `cmake --install`: Quillfen as a desktop application. The program goes to a folder of its own
# (it finds its tray icon in tray-icons/ beside itself), started through the launcher `quillfen`,
# which enters the user's data folder first.

include(GNUInstallDirs)

set(QUILLFEN_ID app.quillfen.Quillfen)
set(QUILLFEN_PROGRAM_DIR ${CMAKE_INSTALL_LIBEXECDIR}/quillfen)

install(TARGETS quillfen RUNTIME DESTINATION ${QUILLFEN_PROGRAM_DIR})
install(FILES ${CMAKE_BINARY_DIR}/tray-icons/quillfen-tray.png
  DESTINATION ${QUILLFEN_PROGRAM_DIR}/tray-icons)

# The launcher finds the program relative to itself, so an installation into any prefix works.
file(RELATIVE_PATH PROGRAM_FROM_LAUNCHER ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
  ${CMAKE_INSTALL_PREFIX}/${QUILLFEN_PROGRAM_DIR}/quillfen)
configure_file(${CMAKE_SOURCE_DIR}/packaging/quillfen.in ${CMAKE_BINARY_DIR}/launcher/quillfen
  @ONLY FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
  WORLD_READ WORLD_EXECUTE)
install(PROGRAMS ${CMAKE_BINARY_DIR}/launcher/quillfen DESTINATION ${CMAKE_INSTALL_BINDIR})

foreach(icon IN ITEMS "32x32.png;32x32" "128x128.png;128x128" "128x128@2x.png;256x256")
  list(GET icon 0 file)
  list(GET icon 1 size)
  install(FILES ${CMAKE_SOURCE_DIR}/icons/${file}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}/apps RENAME ${QUILLFEN_ID}.png)
endforeach()

install(FILES ${CMAKE_SOURCE_DIR}/packaging/${QUILLFEN_ID}.desktop
  DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
# The metainfo names its screenshot by the installed path, so it is written at install time, when
# the prefix is final.
set(SCREENSHOT_DIR ${CMAKE_INSTALL_DATADIR}/quillfen/screenshots)
install(FILES ${CMAKE_SOURCE_DIR}/packaging/screenshots/game-backups.png
  DESTINATION ${SCREENSHOT_DIR})
install(CODE "
  set(SCREENSHOT_URL \"file://\${CMAKE_INSTALL_PREFIX}/${SCREENSHOT_DIR}/game-backups.png\")
  set(metainfo \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_DATADIR}/metainfo/${QUILLFEN_ID}.metainfo.xml\")
  message(STATUS \"Installing: \${metainfo}\")
  configure_file(\"${CMAKE_SOURCE_DIR}/packaging/${QUILLFEN_ID}.metainfo.xml.in\" \"\${metainfo}\" @ONLY)
")

# The guides the page opens (built into the program too), readable without it, with the icon they
# name one folder up.
install(DIRECTORY ${CMAKE_SOURCE_DIR}/ui/public/docs/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/html)
install(FILES ${CMAKE_SOURCE_DIR}/ui/public/favicon.svg DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Where the guides' "back" link leads outside the program: a page one folder up that says how to
# start it and links the guides and the licence.
install(FILES ${CMAKE_SOURCE_DIR}/packaging/doc-index.html DESTINATION ${CMAKE_INSTALL_DOCDIR}
  RENAME index.html)
