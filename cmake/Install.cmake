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
# The icon in the hicolor theme, under the name the menu entry asks for. The PNGs are renderings
# of the SVG (scripts/render-icons.sh), for desktops that do not scale SVG icons.
install(FILES ${PROJECT_SOURCE_DIR}/resources/quarrow-server.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
foreach(size 16 22 24 32 48 64 128 256)
    install(FILES ${PROJECT_SOURCE_DIR}/resources/icons/${size}x${size}/quarrow-server.png
        DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/resources/quarrow-server.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The service: its units, an example settings file for the template unit and the man page.
# systemd looks for units in lib/systemd/system under /usr and /usr/local alike, so this is not
# LIBDIR, which may be a multiarch folder. Packagers may point it at systemd's own directory.
set(QUARROW_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Where cmake --install puts the systemd units: relative to the prefix, or absolute")

# The units and the man pages name installed paths, so they are filled in while installing, for
# the prefix chosen then (cmake --install --prefix), not the one configured.
install(CODE "
    set(QUARROW_SOURCE_DIR \"${PROJECT_SOURCE_DIR}\")
    set(PROJECT_VERSION \"${PROJECT_VERSION}\")
    set(QUARROW_BINDIR \"${CMAKE_INSTALL_BINDIR}\")
    set(QUARROW_DATADIR \"${CMAKE_INSTALL_DATADIR}\")
    set(QUARROW_MANDIR \"${CMAKE_INSTALL_MANDIR}\")
    set(QUARROW_UNITDIR \"${QUARROW_SYSTEMD_UNIT_DIR}\")
    include(\"${PROJECT_SOURCE_DIR}/cmake/InstallConfigured.cmake\")
")
install(FILES ${PROJECT_SOURCE_DIR}/packaging/example.conf
    DESTINATION ${CMAKE_INSTALL_DATADIR}/quarrow-server)
