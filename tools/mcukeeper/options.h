// The keeper's options: one table holding, for each option, its name, its
// argument, its default, its range, its help text, what it sets and whether
// a reload (SIGHUP) takes it. The command-line parser, the settings file's
// reader, the --help text (and so the manual page made from it), the
// reload's list of what needs a restart and the docs check are all made
// from this table.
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

#include "server/server_options.h"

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
    bool check_config = false;        // check the settings, then exit
};

struct OptionSpec {
    enum class Kind {
        kValue,   // takes one argument
        kFlag,    // takes none; setting it turns something on
        kAction,  // --help, --version: does something instead of serving
    };
    // What a reload (SIGHUP) does with the option's value in the file.
    enum class Reload {
        kOnReload,   // takes it, from the next request on
        kAtRestart,  // keeps the running value, naming the option when the file's differs
        // As kAtRestart, but with a listening socket passed by the service
        // manager the socket fixes it: the file may only repeat its value.
        kFixedBySocket,
        kNotInFile,  // a file may not name it: the command line's alone
    };
    // A number's bounds, as the parser takes them and the help and the
    // messages give them ("1..3600000 ms"); high 0 for an option that is not
    // a number.
    struct Range {
        unsigned long long low;
        unsigned long long high;
        const char* unit;  // "ms", or ""
    };

    const char* name;  // without the dashes: "port" for --port
    char letter;       // a one-letter spelling ("-h"), or '\0'
    Kind kind;
    Reload reload;
    const char* argument;  // what the help calls the value ("PORT"), or null
    bool repeatable;       // may be given more than once, each adding to a list
    bool store;            // one of the stores, which exclude each other
    // What a malformed value is told it needs: "--port needs " + this, and
    // the range after it when there is one.
    const char* needs;
    Range range;
    const char* help;
    // The default as the help and the docs give it, read from default-built
    // options; null when there is none to give.
    std::string (*show_default)(const KeeperOptions& defaults);
    // Sets the option from its value (null for a flag); false when the value
    // is malformed. Null for actions and numbers.
    bool (*set)(KeeperOptions& options, const char* value);
    // Sets a number, already read within its range. Null for the others.
    void (*set_number)(KeeperOptions& options, unsigned long long number);
    // The value `options` hold for it, as text, for the reload to compare
    // (the running value against the file's). Null for actions.
    std::string (*value)(const KeeperOptions& options);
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
// ("--db and --memory exclude each other"), the names spelt with `dashes`
// before them ("--" on the command line, "" in a file).
std::string CheckCombination(const OptionsSeen& seen, const char* dashes = "--");

// What a malformed value of `spec` needs: its `needs` and its range
// ("a port number 0..65535").
std::string Needs(const OptionSpec& spec);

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
// "FILE:LINE: ", a conflict between two of its settings at the line of the
// second ("FILE:LINE: db and memory exclude each other"), and a file that
// cannot be read with "FILE: ".
OptionsRead ReadOptions(const std::vector<std::string>& args, KeeperOptions& options);

// The "Options:" section of the help text, from the table.
std::string OptionsHelp();

// The help's paragraph on SIGHUP (in its "Signals:" section), naming from
// the table what a reload takes and what only a restart changes.
std::string ReloadHelp();

// The options of one reload kind, named as in a settings file ("allow,
// allow-changes and http-allow").
std::string OptionsReloaded(OptionSpec::Reload reload);

// The options a reload does not change although `next` (the file as read
// again, fitted as at start) gives them other values than `running` (the
// values in force): their names in table order ("address, max-connections"),
// or empty.
std::string RestartOnlyChanges(const KeeperOptions& running, const KeeperOptions& next);
// The settings a reload cannot take (kept until a restart, or fixed by a
// passed socket) whose value `next` changes, in the table's order.
std::vector<const OptionSpec*> ChangedSettings(const KeeperOptions& running,
                                               const KeeperOptions& next);

// The default as the docs' table of options gives it: the shown default,
// "off" for a flag, "—" when there is none, empty for an action.
std::string DocumentedDefault(const OptionSpec& spec);

}  // namespace mcukeeper

#endif  // MCUKEEPER_OPTIONS_H
