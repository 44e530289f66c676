// The benchmark's report (markdown, on standard output) and its goals.
#ifndef QUORVANE_BENCH_REPORT_H
#define QUORVANE_BENCH_REPORT_H

#include "options.h"
#include "results.h"

namespace bench {

// Everything measured, section by section.
void PrintReport(int argc, char** argv, const Options& options, const Results& results);

// Judges the goals on the results and prints PASS, FAIL or SKIP (not
// judged, with the reason) for each. Returns false when one failed.
bool PrintGoals(const Options& options, const Results& results);

}  // namespace bench

#endif
