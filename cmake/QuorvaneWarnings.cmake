# Compiler warnings for this project's own targets.
#
# The flags are set on each target, never with add_compile_options, so a
# project that embeds Quorvane (add_subdirectory, FetchContent) compiles its
# own code, and third-party code built here (GoogleTest from sources), with
# its own flags. QUORVANE_WERROR turns the warnings into errors; it is off by
# default, so a compiler newer than the ones this tree is checked with cannot
# break a user's build, and on in the presets and in CI.
#
#   quorvane_target_warnings(<target>...)

option(QUORVANE_WERROR "Treat compiler warnings in Quorvane's own targets as errors" OFF)

function(quorvane_target_warnings)
    set(flags -Wall -Wextra -Wshadow -Wconversion -Wno-sign-conversion)
    if(QUORVANE_WERROR)
        list(APPEND flags -Werror)
    endif()
    # C and C++ sources only (not the Windows resource script), and only
    # with the compilers these flags are written for.
    set(gnu_like GNU,Clang,AppleClang)
    foreach(target IN LISTS ARGN)
        target_compile_options(${target} PRIVATE
            "$<$<COMPILE_LANG_AND_ID:CXX,${gnu_like}>:${flags}>"
            "$<$<COMPILE_LANG_AND_ID:C,${gnu_like}>:${flags}>")
    endforeach()
endfunction()
