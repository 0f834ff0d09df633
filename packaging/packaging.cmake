# Installed files besides the program, and the Debian package.
include(GNUInstallDirs)

set(SEGWATCH_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# Manual pages are shipped compressed.
set(segwatch_man_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/segwatch.1.gz)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${SEGWATCH_PACKAGING_DIR}/segwatch.1)
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(ARCHIVE_CREATE OUTPUT ${segwatch_man_gz}
    PATHS ${SEGWATCH_PACKAGING_DIR}/segwatch.1
    FORMAT raw COMPRESSION GZip COMPRESSION_LEVEL 9)

install(FILES ${segwatch_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${SEGWATCH_PACKAGING_DIR}/segwatch.desktop
    DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${SEGWATCH_PACKAGING_DIR}/segwatch.svg
    DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(FILES ${SEGWATCH_PACKAGING_DIR}/segwatch.bash-completion
    DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME segwatch)

# Packaging installs what is built and never starts a build of the whole tree
# (the package test runs cpack while other tests run); `make package` and
# `make install` build first.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME segwatch)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "segwatch maintainers <segwatch@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "live monitor of the kernel's TCP retransmit rate")
set(CPACK_PACKAGE_DESCRIPTION
    "segwatch reads the TCP counters of /proc/net/snmp and shows the retransmit\n\
rate, the sent-segment rate and the retransmit share live in one X11 window,\n\
with a rate graph, a table of recent samples and twelve colour themes. It can\n\
append the interface byte totals to a CSV log and capture its own window into\n\
a PNG file.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Core fonts come from the X server's font path: xfonts-base has "fixed".
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libx11-6, xfonts-base")
include(CPack)

if(TARGET packaging_package_test)
    target_compile_definitions(packaging_package_test PRIVATE
        SEGWATCH_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        SEGWATCH_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}"
        SEGWATCH_CPACK="${CMAKE_CPACK_COMMAND}")
endif()
