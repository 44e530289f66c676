// The benchmark's command line.
#ifndef QUORVANE_BENCH_OPTIONS_H
#define QUORVANE_BENCH_OPTIONS_H

#include <vector>

namespace bench {

struct Options {
    int exchanges = 20000;  // per configuration, all threads and rounds together
    int rounds = 100;       // each configuration is run in this many slices, interleaved
    int limit = 5;          // seconds, for the runs with a time limit
    std::vector<int> threads{1, 2, 8};
    std::vector<int> pin;  // CPUs for the whole run (bench, responder, keeper); empty: all
    bool pin_one = false;  // --pinned: one CPU, chosen at start
    int responder_threads = 2;
    bool timeouts = true;
    bool system_calls = true;
    bool check = false;
    bool quick = false;
};

// Parses the options into `options`. Returns 0 to go on, -1 when --help was
// shown (exit 0), or the exit status for a bad command line.
int ParseOptions(int argc, char** argv, Options* options);

}  // namespace bench

#endif
