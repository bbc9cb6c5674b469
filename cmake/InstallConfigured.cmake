# Included by cmake --install: writes the units and the man pages with the installed paths filled
# in. DESTDIR is honoured and the files go into the install manifest like any other.

macro(quarrow_full_dir variable dir)
    if(IS_ABSOLUTE "${dir}")
        set(${variable} "${dir}")
    else()
        set(${variable} "${CMAKE_INSTALL_PREFIX}/${dir}")
    endif()
endmacro()

quarrow_full_dir(CMAKE_INSTALL_FULL_BINDIR "${QUARROW_BINDIR}")
quarrow_full_dir(CMAKE_INSTALL_FULL_DATADIR "${QUARROW_DATADIR}")
quarrow_full_dir(QUARROW_FULL_MANDIR "${QUARROW_MANDIR}")
quarrow_full_dir(QUARROW_FULL_UNITDIR "${QUARROW_UNITDIR}")

macro(quarrow_install_configured source dir)
    get_filename_component(quarrow_name "${source}" NAME)
    set(quarrow_destination "$ENV{DESTDIR}${dir}/${quarrow_name}")
    message(STATUS "Installing: ${quarrow_destination}")
    configure_file("${QUARROW_SOURCE_DIR}/${source}" "${quarrow_destination}" @ONLY
        NO_SOURCE_PERMISSIONS)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${quarrow_destination}")
endmacro()

quarrow_install_configured(packaging/quarrow-server.service "${QUARROW_FULL_UNITDIR}")
quarrow_install_configured(packaging/quarrow-server@.service "${QUARROW_FULL_UNITDIR}")
quarrow_install_configured(docs/quarrow-server.1 "${QUARROW_FULL_MANDIR}/man1")
quarrow_install_configured(docs/quarrow-serverd.1 "${QUARROW_FULL_MANDIR}/man1")
