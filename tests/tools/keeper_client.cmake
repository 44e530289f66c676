# keeper_client: the code that drives a built keeper from outside, shared by
# the keeper's tests and its benchmarks: start it as a child (process_util),
# talk raw TCP and HTTP to it, put registration load on it, run a PostgreSQL
# server of its own, hold listening sockets as a service manager does.
# Included by whichever of tests/tools and bench/ comes
# first, so that it builds wherever either does, also in package trees built
# without the tests.
if(TARGET keeper_client OR NOT TARGET mcukeeper)
    return()
endif()
find_package(Threads REQUIRED)
set(keeper_client_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(keeper_client STATIC
    ${keeper_client_dir}/process_util.cpp
    ${keeper_client_dir}/http_client.cpp
    ${keeper_client_dir}/keeper_load.cpp
    ${keeper_client_dir}/pg_server.cpp
    ${keeper_client_dir}/service_sockets.cpp)
target_include_directories(keeper_client PUBLIC ${keeper_client_dir})
target_link_libraries(keeper_client PUBLIC Threads::Threads)
target_compile_definitions(keeper_client PRIVATE MCUKEEPER_PATH="$<TARGET_FILE:mcukeeper>")
add_dependencies(keeper_client mcukeeper)
quorvane_target_warnings(keeper_client)
