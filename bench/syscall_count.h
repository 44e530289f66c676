// System calls per exchange, counted by the kernel's own tracepoint
// (raw_syscalls:sys_enter) through `perf stat` on a child process: the
// benchmark starts itself in its child mode (one thread making a given number
// of exchanges with one client and nothing else) under perf, twice, with a
// short and a long run. The difference divided by the exchanges in between is
// the count per exchange: the child's start, set-up and exit cancel out.
#ifndef QUORVANE_BENCH_SYSCALL_COUNT_H
#define QUORVANE_BENCH_SYSCALL_COUNT_H

#include <cstdint>
#include <string>

#include "results.h"

namespace bench {

// Registration ids one count uses, from `first_id` on.
constexpr int kIdsPerSystemCallCount = 2 * 1200;

// Counts the system calls of `client` (with `limit` seconds, 0 for none)
// exchanging with 127.0.0.1:port; `work_dir` takes perf's output files.
SystemCallCount CountSystemCalls(Client client, int limit, std::uint16_t port,
                                 std::uint64_t first_id, const std::string& work_dir);

// The child mode: "--count-child" as the first argument.
bool IsCountChild(int argc, char** argv);
// Runs the exchanges the arguments ask for; 0 when every one was answered.
int RunCountChild(int argc, char** argv);

}  // namespace bench

#endif
