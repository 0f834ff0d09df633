# Installed files besides the program, and the Debian package.
include(GNUInstallDirs)

set(SEGWATCH_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})

# The project's own address, as its commits carry it; the package, its
# changelog and its copyright file name it.
set(SEGWATCH_COPYRIGHT_HOLDER "Seed c36a7f6c maintainers")
set(SEGWATCH_MAINTAINER
    "${SEGWATCH_COPYRIGHT_HOLDER} <maintainers@users.noreply.c-seed-c36a7f6c.example>")
# AppStream wants a reverse-DNS id; this one follows the same address.
set(SEGWATCH_APPSTREAM_ID example.c_seed_c36a7f6c.segwatch)

# Compressed without a name or time stamp, so that two builds give the same bytes.
file(MAKE_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/packaging)
function(segwatch_gzip source target)
    execute_process(COMMAND gzip -9 -n -c ${source} OUTPUT_FILE ${target}
        RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "gzip ${source}: ${status}")
    endif()
endfunction()
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${SEGWATCH_PACKAGING_DIR}/segwatch.1)
set(segwatch_man_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/segwatch.1.gz)
segwatch_gzip(${SEGWATCH_PACKAGING_DIR}/segwatch.1 ${segwatch_man_gz})
configure_file(${SEGWATCH_PACKAGING_DIR}/changelog
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog @ONLY)
set(segwatch_changelog_gz ${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog.gz)
segwatch_gzip(${CMAKE_CURRENT_BINARY_DIR}/packaging/changelog ${segwatch_changelog_gz})
configure_file(${SEGWATCH_PACKAGING_DIR}/copyright
    ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright @ONLY)

install(FILES ${segwatch_man_gz} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${segwatch_changelog_gz} ${CMAKE_CURRENT_BINARY_DIR}/packaging/copyright
    DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${SEGWATCH_PACKAGING_DIR}/segwatch.metainfo.xml
    DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo RENAME ${SEGWATCH_APPSTREAM_ID}.metainfo.xml)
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
set(CPACK_PACKAGE_CONTACT "${SEGWATCH_MAINTAINER}")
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
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libx11-6, libsystemd0, libcurl4")
# Core fonts come from the X server, which may be another machine's: a local
# server finds "fixed" in xfonts-base. The completion needs bash-completion.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xfonts-base, bash-completion")
include(CPack)

if(TARGET packaging_package_test)
    # The sanitizers replace the checked libc calls.
    if(SEGWATCH_SANITIZE OR CMAKE_BUILD_TYPE STREQUAL Debug)
        set(segwatch_fortified 0)
    else()
        set(segwatch_fortified 1)
    endif()
    target_compile_definitions(packaging_package_test PRIVATE
        SEGWATCH_FORTIFIED=${segwatch_fortified}
        SEGWATCH_SOURCE_DIR="${CMAKE_CURRENT_SOURCE_DIR}"
        SEGWATCH_BUILD_DIR="${CMAKE_CURRENT_BINARY_DIR}"
        SEGWATCH_CPACK="${CMAKE_CPACK_COMMAND}")
endif()
