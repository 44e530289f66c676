// Prints mcukeeper's table of options for the docs check, one option a
// line: its term as the help shows it ("--port PORT"), a tab, and its
// default as the docs' table of options gives it.
#include <cstdio>

#include "options.h"

int main() {
    for (const mcukeeper::OptionSpec* spec = mcukeeper::OptionsBegin();
         spec != mcukeeper::OptionsEnd(); ++spec) {
        std::printf("--%s%s%s\t%s\n", spec->name, spec->argument != nullptr ? " " : "",
                    spec->argument != nullptr ? spec->argument : "",
                    mcukeeper::DocumentedDefault(*spec).c_str());
    }
    return std::fflush(stdout) == 0 ? 0 : 1;
}
