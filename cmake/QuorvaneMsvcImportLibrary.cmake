# Quorvane.lib: the import library in the Visual C++ format, so that hosts
# built with Visual C++ (or clang-cl) link Quorvane.dll without making their
# own. It is made from the same module-definition file as the DLL's exports,
# by llvm-dlltool, and installed beside the MinGW import library.
#
# For 32-bit Windows the library's symbols carry the Visual C++ decoration of
# a __cdecl function (_RegMCU), while the name imported from the DLL stays the
# plain export name (RegMCU).
option(QUORVANE_MSVC_IMPORT_LIBRARY
    "Make and install Quorvane.lib (Visual C++ import library) with llvm-dlltool" ON)
if(NOT QUORVANE_MSVC_IMPORT_LIBRARY)
    return()
endif()

find_program(QUORVANE_LLVM_DLLTOOL NAMES llvm-dlltool llvm-dlltool-14 llvm-dlltool-15 llvm-dlltool-16)
if(NOT QUORVANE_LLVM_DLLTOOL)
    message(FATAL_ERROR
        "llvm-dlltool not found: it makes Quorvane.lib for Visual C++ hosts. "
        "Install it (Debian: apt-get install llvm) or configure with "
        "-DQUORVANE_MSVC_IMPORT_LIBRARY=OFF.")
endif()

if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(quorvane_dlltool_machine i386:x86-64)
else()
    set(quorvane_dlltool_machine i386)
endif()

set(QUORVANE_MSVC_IMPORT_LIBRARY_FILE ${PROJECT_BINARY_DIR}/lib/Quorvane.lib)
add_custom_command(
    OUTPUT ${QUORVANE_MSVC_IMPORT_LIBRARY_FILE}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lib
    COMMAND ${QUORVANE_LLVM_DLLTOOL} -m ${quorvane_dlltool_machine}
            -d ${PROJECT_SOURCE_DIR}/src/quorvane.def
            -l ${QUORVANE_MSVC_IMPORT_LIBRARY_FILE}
    DEPENDS ${PROJECT_SOURCE_DIR}/src/quorvane.def
    COMMENT "Making Quorvane.lib (Visual C++ import library, ${quorvane_dlltool_machine})"
    VERBATIM)
add_custom_target(quorvane_msvc_import_library ALL
    DEPENDS ${QUORVANE_MSVC_IMPORT_LIBRARY_FILE})

install(FILES ${QUORVANE_MSVC_IMPORT_LIBRARY_FILE}
    DESTINATION ${CMAKE_INSTALL_LIBDIR}
    COMPONENT Development)
