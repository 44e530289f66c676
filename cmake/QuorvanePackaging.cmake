# Release packages made by cpack (`cmake --build <dir> --target package`):
#
#   Windows (mingw-w64 builds): Quorvane-<version>-win32.zip / -win64.zip with
#   bin/ (Quorvane.dll, quorvane.exe), include/, lib/ (both import libraries,
#   the export list, the CMake package) and README.txt.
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
    configure_file(${QUORVANE_PACKAGING_DIR}/windows/README.txt.in
        ${PROJECT_BINARY_DIR}/packaging/README.txt @ONLY NEWLINE_STYLE CRLF)
    install(FILES ${PROJECT_BINARY_DIR}/packaging/README.txt
        DESTINATION . COMPONENT Documentation)
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_FILE_NAME "Quorvane-${PROJECT_VERSION}-win${QUORVANE_WINDOWS_BITS}")
    # The zip holds one folder of that name with the whole tree inside.
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    include(${CMAKE_CURRENT_LIST_DIR}/QuorvaneDebian.cmake)
else()
    set(CPACK_GENERATOR TGZ)
    set(CPACK_PACKAGE_FILE_NAME "Quorvane-${PROJECT_VERSION}-${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}")
    set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
endif()

include(CPack)
