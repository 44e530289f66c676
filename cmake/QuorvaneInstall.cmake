# Install rules and the package files a consumer finds Quorvane with:
#   find_package(Quorvane 1.0 CONFIG)  -> imported target Quorvane::Quorvane
#   pkg-config quorvane                -> Linux only
# Everything installed is relocatable: the CMake files locate the prefix from
# their own directory and quorvane.pc from ${pcfiledir}.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORVANE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/Quorvane"
    CACHE STRING "Install directory for the Quorvane CMake package files, relative to the prefix")
mark_as_advanced(QUORVANE_INSTALL_CMAKEDIR)

# The shipped library. On Linux: libQuorvane.so.<version> with the
# libQuorvane.so.1 (SONAME) and libQuorvane.so (link-time) symlinks.
# On Windows: Quorvane.dll in bin/ and the Quorvane.dll.a import library in lib/.
# INCLUDES DESTINATION gives the exported target its installed include
# directory; the build-tree include directory is not exported.
install(TARGETS Quorvane
    EXPORT QuorvaneTargets
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime
            NAMELINK_COMPONENT Development
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(FILES ${PROJECT_SOURCE_DIR}/include/quorvane.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
    COMPONENT Development)

if(WIN32)
    # Beside the import library, for toolchains that make their own import
    # library from the export list instead of using Quorvane.dll.a.
    install(FILES ${PROJECT_SOURCE_DIR}/src/quorvane.def
        DESTINATION ${CMAKE_INSTALL_LIBDIR}
        COMPONENT Development)
    include(${CMAKE_CURRENT_LIST_DIR}/QuorvaneMsvcImportLibrary.cmake)
endif()

# The programs, when this build has them (tools are optional and the keeper
# is Linux only).
foreach(quorvane_tool IN ITEMS mcukeeper quorvane)
    if(TARGET ${quorvane_tool})
        install(TARGETS ${quorvane_tool}
            RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Tools)
        if(NOT WIN32 AND NOT APPLE)
            get_target_property(quorvane_tool_rpath ${quorvane_tool} INSTALL_RPATH)
            if(NOT quorvane_tool_rpath)
                # An installed tool finds the installed libQuorvane.so
                # wherever the prefix is moved to.
                file(RELATIVE_PATH quorvane_bin_to_lib
                    "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
                string(REGEX REPLACE "/$" "" quorvane_bin_to_lib "${quorvane_bin_to_lib}")
                set_target_properties(${quorvane_tool} PROPERTIES
                    INSTALL_RPATH "$ORIGIN/${quorvane_bin_to_lib}")
            endif()
        endif()
    endif()
endforeach()

# CMake package: targets, config and version files.
install(EXPORT QuorvaneTargets
    NAMESPACE Quorvane::
    FILE QuorvaneTargets.cmake
    DESTINATION ${QUORVANE_INSTALL_CMAKEDIR}
    COMPONENT Development)

# The library directory, for the config file to find Quorvane.lib in.
set(QUORVANE_PACKAGE_LIBDIR ${CMAKE_INSTALL_LIBDIR})
configure_package_config_file(
    ${PROJECT_SOURCE_DIR}/cmake/QuorvaneConfig.cmake.in
    ${PROJECT_BINARY_DIR}/QuorvaneConfig.cmake
    INSTALL_DESTINATION ${QUORVANE_INSTALL_CMAKEDIR}
    PATH_VARS QUORVANE_PACKAGE_LIBDIR)

# 1.x accepts any request for 1.y; the pointer size must match as well, so a
# 32-bit consumer does not pick up the 64-bit package or the other way round.
write_basic_package_version_file(
    ${PROJECT_BINARY_DIR}/QuorvaneConfigVersion.cmake
    VERSION ${PROJECT_VERSION}
    COMPATIBILITY SameMajorVersion)

install(FILES
    ${PROJECT_BINARY_DIR}/QuorvaneConfig.cmake
    ${PROJECT_BINARY_DIR}/QuorvaneConfigVersion.cmake
    DESTINATION ${QUORVANE_INSTALL_CMAKEDIR}
    COMPONENT Development)

# pkg-config file. The prefix is derived from the .pc file's own directory, so
# the relative step from <libdir>/pkgconfig back to the prefix is worked out
# here; absolute install directories are written as they are.
if(NOT WIN32)
    if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
        message(WARNING "CMAKE_INSTALL_LIBDIR is absolute; quorvane.pc will not be relocatable")
        set(QUORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
        set(QUORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
    else()
        file(RELATIVE_PATH quorvane_pc_to_prefix
            "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
        string(REGEX REPLACE "/$" "" quorvane_pc_to_prefix "${quorvane_pc_to_prefix}")
        set(QUORVANE_PC_PREFIX "\${pcfiledir}/${quorvane_pc_to_prefix}")
        set(QUORVANE_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
    endif()
    if(IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
        set(QUORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
    else()
        set(QUORVANE_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
    endif()
    configure_file(${PROJECT_SOURCE_DIR}/cmake/quorvane.pc.in
        ${PROJECT_BINARY_DIR}/quorvane.pc @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/quorvane.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)
endif()

# Release packages (cpack): zip archives for Windows, .deb packages on Linux.
include(${CMAKE_CURRENT_LIST_DIR}/QuorvanePackaging.cmake)
