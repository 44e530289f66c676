/*
 * Parses the benchmark's command line into Options, printing usage on --help or on a bad flag or
 * value. Each argument is matched in turn: flags taking a value consume the next argument, numbers
 * are range-checked, and a later flag overrides an earlier one. Only after every argument is read
 * are --pinned and --pin checked against each other and the --quick defaults applied, so the order
 * of flags does not change the outcome.
 */
#include "options.h"

#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

namespace {

// Goes to stdout for --help and to stderr before a usage-error return.
void PrintUsage(std::FILE* to) {
    std::fprintf(to,
                 "usage: quorvane_bench [options]\n"
                 "\n"
                 "Measures RegMCU against the reference keeper (started here with --memory\n"
                 "--quiet) and against a minimal built-in responder, side by side with a\n"
                 "floor client making only the bare system calls; counts the system calls\n"
                 "of an exchange with perf; times the time-outs.\n"
                 "\n"
                 "options:\n"
                 "  --pinned               run everything on one CPU (recommended: steady ratios)\n"
                 "  --pin A,B,...          run everything (keeper included) on these CPUs only\n"
                 "  --exchanges N          exchanges per configuration (default 20000)\n"
                 "  --rounds R             interleaved slices per configuration (default 100)\n"
                 "  --limit S              time limit in seconds for the limited runs (default 5)\n"
                 "  --threads A,B,...      host thread counts (default 1,2,8)\n"
                 "  --responder-threads N  threads of the minimal responder (default 2)\n"
                 "  --quick                2000 exchanges, 20 rounds\n"
                 "  --no-syscalls          skip counting system calls (needs perf otherwise)\n"
                 "  --no-timeouts          skip the time-out measurements (about 6 s)\n"
                 "  --check                exit 1 when a goal fails\n"
                 "  --help                 show this text\n"
                 "\n"
                 "The library's log lines (one per exchange, on standard output) go to\n"
                 "/dev/null while measuring; the report goes to standard output after.\n");
}

// Accepts only a whole decimal number from 1 to 100000000, so "", "0", "-3" and "12x" all fail,
// and *out is left unchanged on failure.
bool ParsePositive(const char* text, int* out) {
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    // end == text catches an empty or non-numeric string; *end catches trailing text.
    if (end == text || *end != '\0' || value <= 0 || value > 100000000) return false;
    *out = static_cast<int>(value);
    return true;
}

// A comma-separated list of numbers in [minimum, maximum].
bool ParseList(const char* text, int minimum, int maximum, std::vector<int>* out) {
    std::vector<int> list;
    std::string item;
    // Runs onto the terminating NUL so it closes the last item the way a comma does.
    for (const char* p = text;; ++p) {
        if (*p == ',' || *p == '\0') {
            char* end = nullptr;
            const long n = std::strtol(item.c_str(), &end, 10);
            // An empty item fails, which rejects "1,,2", a leading or trailing comma and an empty
            // string; "1,2,8" in range 1..256 gives {1, 2, 8}.
            if (item.empty() || *end != '\0' || n < minimum || n > maximum) return false;
            list.push_back(static_cast<int>(n));
            item.clear();
            if (*p == '\0') break;
        } else {
            item += *p;
        }
    }
    *out = list;
    return !list.empty();
}

}  // namespace

int ParseOptions(int argc, char** argv, Options* options) {
    bool exchanges_given = false;
    bool rounds_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Value flags match only when a next argument exists, so a value flag at the end of the
        // line falls to the error branch.
        const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (arg == "--help") {
            PrintUsage(stdout);
            return -1;
        } else if (arg == "--quick") {
            options->quick = true;
        } else if (arg == "--check") {
            options->check = true;
        } else if (arg == "--no-timeouts") {
            options->timeouts = false;
        } else if (arg == "--no-syscalls") {
            options->system_calls = false;
        } else if (arg == "--pinned") {
            options->pin_one = true;
        } else if (arg == "--exchanges" && value != nullptr) {
            ok = ParsePositive(value, &options->exchanges);
            // Recorded so a --quick anywhere on the line does not replace an explicit count.
            exchanges_given = true;
            ++i;
        } else if (arg == "--rounds" && value != nullptr) {
            ok = ParsePositive(value, &options->rounds);
            rounds_given = true;
            ++i;
        } else if (arg == "--limit" && value != nullptr) {
            ok = ParsePositive(value, &options->limit);
            ++i;
        } else if (arg == "--threads" && value != nullptr) {
            ok = ParseList(value, 1, 256, &options->threads);
            ++i;
        } else if (arg == "--pin" && value != nullptr) {
            // CPU numbers stop at CPU_SETSIZE - 1 so each fits in a cpu_set_t.
            ok = ParseList(value, 0, CPU_SETSIZE - 1, &options->pin);
            ++i;
        } else if (arg == "--responder-threads" && value != nullptr) {
            // Accepts 1..64 threads; anything larger is reported as a bad value.
            ok = ParsePositive(value, &options->responder_threads) &&
                 options->responder_threads <= 64;
            ++i;
        } else {
            ok = false;
        }
        // The first bad flag or value stops parsing and returns exit status 64.
        if (!ok) {
            std::fprintf(stderr, "quorvane_bench: bad option or value: %s\n", arg.c_str());
            PrintUsage(stderr);
            return 64;
        }
    }
    // Checked after the loop, so the two conflict in either order.
    if (options->pin_one && !options->pin.empty()) {
        std::fprintf(stderr, "quorvane_bench: --pinned and --pin exclude each other\n");
        return 64;
    }
    // Applied last: "--exchanges 500 --quick" runs 500 exchanges in 20 rounds.
    if (options->quick) {
        if (!exchanges_given) options->exchanges = 2000;
        if (!rounds_given) options->rounds = 20;
    }
    return 0;
}

}  // namespace bench
