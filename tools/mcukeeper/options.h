// The keeper's options: one table holding, for each option, its name, its
// argument, its default, its help text and what it sets. The command-line
// parser, the --help text (and so the manual page made from it) and the
// docs check are all made from this table.
//
// Options are applied one (name, value) pair at a time, by their long name
// without the dashes, so that another source of settings whose keys are
// those names (a settings file, say) can feed the same table.
#ifndef MCUKEEPER_OPTIONS_H
#define MCUKEEPER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "server/loop.h"

namespace mcukeeper {

// Everything the options set. The member initialisers are the defaults:
// the help text shows them as they are here.
struct KeeperOptions {
    KeeperOptions();

    ServerOptions server;
    std::string port_file;  // empty: none
    std::string db = "mcukeeper.db";
    bool memory = false;
    std::string postgres;  // empty: the SQLite store
    std::size_t max_endpoints = 1000000;
    std::string http_address;  // empty: no HTTP
    std::uint16_t http_port = 0;
    std::vector<Network> http_allow;  // empty: the --allow networks
    std::string config;               // the settings file; empty: none
};

struct OptionSpec {
    enum class Kind {
        kValue,   // takes one argument
        kFlag,    // takes none; setting it turns something on
        kAction,  // --help, --version: does something instead of serving
    };

    const char* name;  // without the dashes: "port" for --port
    char letter;       // a one-letter spelling ("-h"), or '\0'
    Kind kind;
    const char* argument;  // what the help calls the value ("PORT"), or null
    bool repeatable;       // may be given more than once, each adding to a list
    bool store;            // one of the stores, which exclude each other
    // What a malformed value is told it needs: "--port needs " + this.
    const char* needs;
    const char* help;
    // The default as the help and the docs give it, read from default-built
    // options; null when there is none to give.
    std::string (*show_default)(const KeeperOptions& defaults);
    // Sets the option from its value (null for a flag); false when the value
    // is malformed. Null for actions.
    bool (*set)(KeeperOptions& options, const char* value);
};

// The table, in the order the help lists it.
const OptionSpec* OptionsBegin();
const OptionSpec* OptionsEnd();

// The option of that long name (without dashes), or null.
const OptionSpec* FindOption(const std::string& name);
// The option of that one-letter spelling, or null.
const OptionSpec* FindOptionLetter(char letter);

enum class OptionProblem {
    kNone,
    kUnknown,    // no such option, or an action, which sets nothing
    kRepeated,   // given before and not repeatable
    kMalformed,  // the value is not what the option needs
};

// The names applied so far: repeats are refused, exclusions checked at the
// end.
using OptionsSeen = std::set<std::string>;

// Applies one option, named by its long name without the dashes, with its
// value (null for a flag), to `options`. A name is marked as seen before it
// is looked up, so an unknown name given twice is reported as repeated.
OptionProblem ApplyOption(const std::string& name, const char* value, KeeperOptions& options,
                          OptionsSeen& seen);

// Once every option is applied: empty, or the problem with the combination
// ("--db and --memory exclude each other").
std::string CheckCombination(const OptionsSeen& seen);

// Reads a decimal number from low to high, digits only.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long& value);

// What reading the options came to: the action asked for (--help,
// --version), or the first problem as a usage error's text; neither when
// the options are ready.
struct OptionsRead {
    const OptionSpec* action = nullptr;
    std::string problem;
    // The options given, on the command line or in the settings file.
    OptionsSeen given;
};

// Reads the command line's arguments (without the program's name) into
// `options`, and with --config FILE the settings of FILE under them: an
// option the command line names takes nothing from the file (a store named
// on the command line replaces the file's store, --quiet or --log-requests
// the file's either). Problems on the command
// line read as before there was a file; problems in the file begin with
// "FILE:LINE: ".
OptionsRead ReadOptions(const std::vector<std::string>& args, KeeperOptions& options);

// The "Options:" section of the help text, from the table.
std::string OptionsHelp();

// The default as the docs' table of options gives it: the shown default,
// "off" for a flag, "—" when there is none, empty for an action.
std::string DocumentedDefault(const OptionSpec& spec);

}  // namespace mcukeeper

#endif  // MCUKEEPER_OPTIONS_H
