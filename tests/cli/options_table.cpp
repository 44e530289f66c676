// Prints mcukeeper's table of options for the docs check, one option a
// line: its term as the help shows it ("--port PORT"), a tab, its default
// as the docs' table of options gives it, a tab, and what a reload does with
// it: "reload" (taken), "restart" (kept until a restart), "socket" (fixed by
// a passed listening socket, else kept until a restart) or "command-line"
// (not a setting a file may hold).
#include <cstdio>

#include "options.h"

namespace {

const char* ReloadWord(mcukeeper::OptionSpec::Reload reload) {
    switch (reload) {
        case mcukeeper::OptionSpec::Reload::kOnReload:
            return "reload";
        case mcukeeper::OptionSpec::Reload::kAtRestart:
            return "restart";
        case mcukeeper::OptionSpec::Reload::kFixedBySocket:
            return "socket";
        case mcukeeper::OptionSpec::Reload::kNotInFile:
            return "command-line";
    }
    return nullptr;
}

}  // namespace

int main() {
    for (const mcukeeper::OptionSpec* spec = mcukeeper::OptionsBegin();
         spec != mcukeeper::OptionsEnd(); ++spec) {
        const char* reload = ReloadWord(spec->reload);
        // A row a reload could not place: the check fails on it.
        if (reload == nullptr) {
            std::fprintf(stderr, "--%s: no reload kind\n", spec->name);
            return 1;
        }
        // A setting a file may hold must say how its value is compared.
        if (spec->reload != mcukeeper::OptionSpec::Reload::kNotInFile && spec->value == nullptr) {
            std::fprintf(stderr, "--%s: no value to compare at a reload\n", spec->name);
            return 1;
        }
        std::printf("--%s%s%s\t%s\t%s\n", spec->name, spec->argument != nullptr ? " " : "",
                    spec->argument != nullptr ? spec->argument : "",
                    mcukeeper::DocumentedDefault(*spec).c_str(), reload);
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
