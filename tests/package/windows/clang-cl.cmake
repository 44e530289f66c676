# Cross-builds for Windows with clang-cl, the Visual C++ command line, and
# lld-link, without any Visual C++ headers or libraries: the only system
# library is kernel32, taken from mingw-w64 (its import libraries are in a
# format lld-link reads). Programs built with it declare what they use and
# bring their own entry point.
#
#   -DQUORVANE_WINDOWS_ARCH=x86_64 (default) or i686
set(QUORVANE_WINDOWS_ARCH x86_64 CACHE STRING "x86_64 or i686")
# The compiler checks' own projects read this file again: pass the choice on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUORVANE_WINDOWS_ARCH)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QUORVANE_WINDOWS_ARCH})

find_program(QUORVANE_CLANG_CL NAMES clang-cl clang-cl-14 REQUIRED)
find_program(QUORVANE_LLD_LINK NAMES lld-link lld-link-14 REQUIRED)
set(CMAKE_C_COMPILER ${QUORVANE_CLANG_CL})
set(CMAKE_C_COMPILER_TARGET ${QUORVANE_WINDOWS_ARCH}-pc-windows-msvc)
set(CMAKE_LINKER ${QUORVANE_LLD_LINK})
# No manifest tool here: link without an embedded manifest.
set(CMAKE_MT "" CACHE FILEPATH "")

# The compiler checks link nothing: there is no C runtime to link against.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_C_STANDARD_LIBRARIES
    "/usr/${QUORVANE_WINDOWS_ARCH}-w64-mingw32/lib/libkernel32.a" CACHE STRING "" FORCE)
set(quorvane_link_flags "/nodefaultlib /manifest:no")
if(QUORVANE_WINDOWS_ARCH STREQUAL "i686")
    # mingw-w64's import libraries carry no safe exception handler tables.
    string(APPEND quorvane_link_flags " /safeseh:no")
endif()
set(CMAKE_EXE_LINKER_FLAGS_INIT "${quorvane_link_flags}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
