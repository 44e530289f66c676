# The fuzz corpora replayed as ordinary tests: each fuzz target's entry point
# built with a plain main (replay_main.cpp) by whatever compiler the build
# uses, and run over its corpus folder. A corpus file that shows a fault
# fails the test. POSIX only (the reply target uses POSIX sockets).
find_package(Threads REQUIRED)
set(QUORVANE_FUZZ_DIR ${CMAKE_CURRENT_LIST_DIR})

add_executable(reply_corpus_replay
    ${QUORVANE_FUZZ_DIR}/reply_fuzz.cpp ${QUORVANE_FUZZ_DIR}/replay_main.cpp)
target_link_libraries(reply_corpus_replay PRIVATE quorvane_core Threads::Threads)
target_include_directories(reply_corpus_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
add_test(NAME FuzzCorpus.LibraryReplies
         COMMAND reply_corpus_replay ${QUORVANE_FUZZ_DIR}/corpus/reply)

if(TARGET mcukeeper_core AND TARGET mcukeeper_sqlite)
    add_executable(keeper_corpus_replay
        ${QUORVANE_FUZZ_DIR}/keeper_fuzz.cpp ${QUORVANE_FUZZ_DIR}/replay_main.cpp)
    target_link_libraries(keeper_corpus_replay PRIVATE mcukeeper_core mcukeeper_sqlite)
    target_include_directories(keeper_corpus_replay PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    add_test(NAME FuzzCorpus.KeeperRequests
             COMMAND keeper_corpus_replay ${QUORVANE_FUZZ_DIR}/corpus/keeper)
endif()
