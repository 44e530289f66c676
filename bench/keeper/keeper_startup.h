// keeper_bench's start-up figures: what a keeper costs to start and how
// long clients wait while it restarts.
#ifndef BENCH_KEEPER_KEEPER_STARTUP_H
#define BENCH_KEEPER_KEEPER_STARTUP_H

namespace keeperbench {

// Measures and prints, each the median of `rounds` rounds, the kinds taking
// turns within a round:
//   mcukeeper --version against /bin/true (fork, exec, exit)
//   exec to the first answer with an empty store, without and with --http
//     (which loads the HTTP module)
//   exec to the first answer with `stored` registrations in the store (a
//     look-up of a stored id, which must return it)
//   the longest wait a client saw across a restart, with 8 clients and the
//     listening socket held by the benchmark, as a service manager holds it
// Returns false when a figure could not be taken.
bool RunStartup(int rounds, long stored);

}  // namespace keeperbench

#endif  // BENCH_KEEPER_KEEPER_STARTUP_H
