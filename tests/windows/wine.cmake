# Runs the Windows test programs under Wine. One wineserver serves the whole
# run: the setup fixture starts it (and prepares the prefix), the cleanup
# fixture stops it; without that, every test would wait seconds for its own
# wineserver to let go of ctest's pipe.
set(QUORVANE_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
# mscoree and mshtml disabled: a fresh prefix then does not try to install
# the .NET and HTML engines, which the tests do not need.
set(QUORVANE_WINE_ENVIRONMENT
    "WINEPREFIX=${QUORVANE_WINEPREFIX};WINEDEBUG=-all;WINEDLLOVERRIDES=mscoree,mshtml=")
find_program(QUORVANE_WINESERVER NAMES wineserver64 wineserver
             PATHS /usr/lib/wine NO_DEFAULT_PATH REQUIRED)

add_test(NAME wine_start
         COMMAND sh -c "mkdir -p '${QUORVANE_WINEPREFIX}' && '${QUORVANE_WINESERVER}' -p >/dev/null 2>&1 && '${CMAKE_CROSSCOMPILING_EMULATOR}' wineboot >/dev/null 2>&1")
add_test(NAME wine_stop COMMAND ${QUORVANE_WINESERVER} -k)
set_tests_properties(wine_start PROPERTIES
    FIXTURES_SETUP wine ENVIRONMENT "${QUORVANE_WINE_ENVIRONMENT}" TIMEOUT 180)
set_tests_properties(wine_stop PROPERTIES
    FIXTURES_CLEANUP wine ENVIRONMENT "${QUORVANE_WINE_ENVIRONMENT}")

# Registers a whole GoogleTest program as one test, run under Wine (ctest
# puts the cross-compiling emulator in front of it).
function(quorvane_windows_test name)
    add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
    set_tests_properties(${name} PROPERTIES
        FIXTURES_REQUIRED wine
        ENVIRONMENT "${QUORVANE_WINE_ENVIRONMENT}"
        TIMEOUT 300)
endfunction()
