# Configures, builds and runs tests/embed/consumer in WORK_DIR, with
# GoogleTest and SQLite hidden from find_package.
#   cmake -DSOURCE_DIR=<Quorvane sources> -DWORK_DIR=<scratch folder>
#         [-DGENERATOR=<generator>] [-DC_COMPILER=...] [-DCXX_COMPILER=...]
#         -P check_embed.cmake
foreach(required IN ITEMS SOURCE_DIR WORK_DIR)
    if(NOT ${required})
        message(FATAL_ERROR "check_embed.cmake needs -D${required}=...")
    endif()
endforeach()

set(arguments
    -S ${SOURCE_DIR}/tests/embed/consumer
    -B ${WORK_DIR}
    -DQUORVANE_SOURCE_DIR=${SOURCE_DIR}
    -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON
    -DCMAKE_DISABLE_FIND_PACKAGE_SQLite3=ON)
if(GENERATOR)
    list(APPEND arguments -G ${GENERATOR})
endif()
if(C_COMPILER)
    list(APPEND arguments -DCMAKE_C_COMPILER=${C_COMPILER})
endif()
if(CXX_COMPILER)
    list(APPEND arguments -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
endif()

file(REMOVE_RECURSE ${WORK_DIR})
function(run what)
    execute_process(COMMAND ${ARGN} RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
        message(FATAL_ERROR "embedding check: ${what} failed (${result})")
    endif()
endfunction()
run(configuring ${CMAKE_COMMAND} ${arguments})
run(building ${CMAKE_COMMAND} --build ${WORK_DIR})
run("running the embedder" ${WORK_DIR}/embedder)
file(REMOVE_RECURSE ${WORK_DIR})
message(STATUS "embedding check: built and ran the embedder without GoogleTest and SQLite")
