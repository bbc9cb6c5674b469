# Desktop integration: help document, icon and menu entry beside the program (which src/
# installs). Paths follow GNUInstallDirs, so distribution packaging can relocate them.

set(QUARROW_HELP_DOCUMENT ${PROJECT_SOURCE_DIR}/docs/quarrowserver.html)

# Help finds its document beside the program, so a build can be used without installing it.
configure_file(${QUARROW_HELP_DOCUMENT} ${PROJECT_BINARY_DIR}/src/quarrowserver.html COPYONLY)

# An installed tree moved elsewhere as a whole still finds its help, relative to the program.
file(RELATIVE_PATH QUARROW_DATA_DIR_FROM_BIN
    ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_DATADIR}/quarrow-server)
target_compile_definitions(quarrow_window PRIVATE
    QUARROW_DATA_DIR_FROM_BIN="${QUARROW_DATA_DIR_FROM_BIN}")

install(FILES ${QUARROW_HELP_DOCUMENT}
    DESTINATION ${CMAKE_INSTALL_DATADIR}/quarrow-server)
install(FILES ${PROJECT_SOURCE_DIR}/resources/quarrow.png
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/32x32/apps
    RENAME quarrow-server.png)
install(FILES ${PROJECT_SOURCE_DIR}/resources/quarrow-server.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
