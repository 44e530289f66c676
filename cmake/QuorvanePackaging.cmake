# Release packages made by cpack (`cmake --build <dir> --target package`):
#
#   Windows (mingw-w64 builds): Quorvane-<version>-win32.zip / -win64.zip with
#   bin/ (Quorvane.dll, quorvane.exe), include/, lib/ (both import libraries,
#   the export list, the CMake package), example/ (a complete host and its
#   CMake project), README.txt (the API and how to build a host) and
#   LICENSE.txt.
#
#   Linux, configured with CMAKE_INSTALL_PREFIX=/usr: three Debian packages,
#     libquorvane<major>  the shared library
#     libquorvane-dev     header, .so link, pkg-config file, CMake package
#     mcukeeper           the keeper and the quorvane command, with a
#                         systemd unit running the keeper as its own user
#   Any other prefix gives a relocatable .tar.gz of the install tree instead.
#
# The source package (`cpack --config CPackSourceConfig.cmake`) is
# Quorvane-<version>-source.tar.gz with the tracked tree only.

set(QUORVANE_PACKAGE_MAINTAINER "Quorvane developers <quorvane-dev@lists.quorvane.invalid>"
    CACHE STRING "Maintainer named in the Debian packages (name <address>)")

set(CPACK_PACKAGE_NAME Quorvane)
set(CPACK_PACKAGE_VENDOR "Quorvane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Client library for the MCU keeper service")
set(CPACK_PACKAGE_CONTACT "${QUORVANE_PACKAGE_MAINTAINER}")
set(CPACK_STRIP_FILES ON)
set(CPACK_VERBATIM_VARIABLES ON)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/packages)
# The build's own programs and the library; the test suite installs nothing.
set(CPACK_COMPONENTS_ALL Runtime Development Tools Documentation)

# Source package: what the repository tracks, without build trees, outputs
# and editor files.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "Quorvane-${PROJECT_VERSION}-source")
set(CPACK_SOURCE_IGNORE_FILES
    "/\\.git/" "/\\.git$" "/build[^/]*/" "/out/" "\\.swp$" "/__pycache__/")

set(QUORVANE_PACKAGING_DIR ${PROJECT_SOURCE_DIR}/packaging)

if(WIN32)
    if(CMAKE_SIZEOF_VOID_P EQUAL 8)
        set(QUORVANE_WINDOWS_BITS 64)
    else()
        set(QUORVANE_WINDOWS_BITS 32)
    endif()
    set(QUORVANE_WINDOWS_FLAVOUR "${QUORVANE_WINDOWS_BITS}-bit Windows")
    # The zip's top folder; README.txt names its paths after it.
    set(QUORVANE_ZIP_FOLDER "Quorvane-${PROJECT_VERSION}-win${QUORVANE_WINDOWS_BITS}")
    # Text files with Windows line ends: README.txt (the API, the example,
    # how to build it), the licence, and the example host's sources.
    configure_file(${QUORVANE_PACKAGING_DIR}/windows/README.txt.in
        ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
    configure_file(${PROJECT_SOURCE_DIR}/LICENSE
        ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt @ONLY NEWLINE_STYLE CRLF)
    foreach(quorvane_example_file IN ITEMS host.c CMakeLists.txt)
        configure_file(${QUORVANE_PACKAGING_DIR}/windows/example/${quorvane_example_file}
            ${PROJECT_BINARY_DIR}/packaging/example/${quorvane_example_file}
            @ONLY NEWLINE_STYLE CRLF)
    endforeach()
    install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt
            ${PROJECT_BINARY_DIR}/packaging/LICENSE.txt
        DESTINATION . COMPONENT Documentation)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/example/host.c
            ${PROJECT_BINARY_DIR}/packaging/example/CMakeLists.txt
        DESTINATION example COMPONENT Documentation)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "${QUORVANE_ZIP_FOLDER}")
    # The zip holds one folder of that name with the whole tree inside.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    include(${CMAKE_CURRENT_LIST_DIR}/QuorvaneDebian.cmake)
else()
    foreach(quorvane_page IN LISTS QUORVANE_MAN_PAGES)
        install(FILES ${quorvane_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Tools)
    endforeach()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME "Quorvane-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
endif()

include(CPack)
