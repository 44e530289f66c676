/*
 * Defines the keeper's options in one table and drives parsing, help text, settings-file reading
 * and reload reporting from that table. Each entry pairs a name and kind with how a value is taken
 * (a text setter or a ranged number setter), how its default and its current value print, and when
 * a change takes effect. ReadOptions applies the command line once on its own to catch actions and
 * problems, then, with --config, fills fresh options from the file, skipping what the command line
 * names, and applies the command line again on top so it wins. OptionsSeen records the names
 * applied, for the repeat check and CheckCombination.
 */
#include "options.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <vector>

#include "keeper_port.h"
#include "server/access.h"
#include "settings_file.h"

namespace mcukeeper {

namespace {

using Kind = OptionSpec::Kind;

bool IsIpv4(const char* text) {
    in_addr parsed{};
    return text != nullptr && inet_pton(AF_INET, text, &parsed) == 1;
}

// Empty text counts as malformed, so an option given an empty value is never stored as empty; an
// empty field stays meaning "not given".
bool SetText(std::string& field, const char* value) {
    if (value == nullptr || *value == '\0') return false;
    field = value;
    return true;
}

// The network is appended only when it parses, so a bad CIDR leaves the list as it was; repeated
// options keep appending in the order given.
bool AddNetwork(std::vector<Network>& list, const char* value) {
    Network network;
    if (value == nullptr || !ParseNetwork(value, network)) return false;
    list.push_back(network);
    return true;
}

// ADDR:PORT, a dotted IPv4 address and a port number.
bool SetHttp(KeeperOptions& o, const char* value) {
    const char* colon = value != nullptr ? std::strrchr(value, ':') : nullptr;
    if (colon == nullptr) return false;
    const std::string address(value, colon);
    unsigned long long port = 0;
    if (!IsIpv4(address.c_str()) || !ParseNumber(colon + 1, 0, 65535, port)) return false;
    o.http_address = address;
    o.http_port = static_cast<std::uint16_t>(port);
    return true;
}

// Renders a value as help and change-detection text; numbers go through std::to_string, while the
// overloads below take strings, bools and network lists.
template <typename T>
std::string Shown(const T& value) {
    return std::to_string(value);
}
// Non-template overloads are exact matches and win over the template: a string passes through, and
// a bool prints as a word rather than as 1 or 0.
std::string Shown(const std::string& value) { return value; }
std::string Shown(bool value) { return value ? "true" : "false"; }
// Joins the networks with ", "; an empty list prints as an empty string.
std::string Shown(const std::vector<Network>& list) {
    std::string text;
    for (const Network& n : list) text += (text.empty() ? "" : ", ") + NetworkText(n);
    return text;
}

// Defaults that are not a value but a behaviour.
std::string EveryAddress(const KeeperOptions&) { return "every address"; }
// Returned as the shown default when a repeatable list is empty, since an empty list means no
// restriction rather than a value.
std::string EveryAddressAllowed(const KeeperOptions&) { return "every address --allow lets in"; }
std::string Off(const KeeperOptions&) { return "off"; }

// A high bound of 0 marks an option as having no range: Needs and OptionsHelp print no "low..high"
// for it, and these entries carry no number setter.
constexpr OptionSpec::Range kNoRange{0, 0, ""};
// Matches the 16-bit port field, so the static_cast in the port setter never truncates.
constexpr OptionSpec::Range kPortRange{0, 65535, ""};
// Counts start at 1, so a setting can never ask for zero connections or zero per source.
constexpr OptionSpec::Range kCountRange{1, 1000000, ""};
// Registrations kept at most: 2^40, or what a size_t holds where it is
// smaller (a 32-bit build).
constexpr unsigned long long kMostEndpoints =
    std::min<unsigned long long>(1ULL << 40, std::numeric_limits<std::size_t>::max());
// Named booleans for the table's repeatable and store columns, so each entry reads as words rather
// than bare true/false.
constexpr bool kOnce = false, kRepeatable = true;
constexpr bool kNotStore = false, kStore = true;
// Short names for the reload classes; ChangedSettings and OptionsReloaded group options by them.
constexpr auto kOnReload = OptionSpec::Reload::kOnReload;
constexpr auto kAtRestart = OptionSpec::Reload::kAtRestart;
constexpr auto kFixedBySocket = OptionSpec::Reload::kFixedBySocket;
constexpr auto kNotInFile = OptionSpec::Reload::kNotInFile;

// Column order in each entry: name, short letter, kind, reload class, argument name, repeatable,
// store, what a value needs, range, help, shown default, text setter, number setter, current
// value. Value options carry exactly one of the two setters; ApplyOption prefers the number
// setter, parsing within the range first. The last column feeds ChangedSettings, so it must print
// every difference that matters.
const OptionSpec kOptions[] = {
    {"address", '\0', Kind::kValue, kFixedBySocket, "ADDR", kOnce, kNotStore,
     "a dotted IPv4 address such as 127.0.0.1", kNoRange, "IPv4 address to listen on, dotted",
     [](const KeeperOptions& d) { return Shown(d.server.address); },
     [](KeeperOptions& o, const char* v) { return IsIpv4(v) && SetText(o.server.address, v); },
     nullptr, [](const KeeperOptions& o) { return Shown(o.server.address); }},
    {"port", '\0', Kind::kValue, kFixedBySocket, "PORT", kOnce, kNotStore, "a port number",
     kPortRange, "TCP port; 0 picks a free one",
     [](const KeeperOptions& d) { return Shown(d.server.port); }, nullptr,
     [](KeeperOptions& o, unsigned long long n) { o.server.port = static_cast<std::uint16_t>(n); },
     [](const KeeperOptions& o) { return Shown(o.server.port); }},
    {"port-file", '\0', Kind::kValue, kAtRestart, "PATH", kOnce, kNotStore, "a path", kNoRange,
     "once listening, write the port number to PATH (replaced atomically)", nullptr,
     [](KeeperOptions& o, const char* v) { return SetText(o.port_file, v); }, nullptr,
     [](const KeeperOptions& o) { return Shown(o.port_file); }},
    {"db", '\0', Kind::kValue, kAtRestart, "PATH", kOnce, kStore, "a path", kNoRange,
     "registration store file", [](const KeeperOptions& d) { return Shown(d.db); },
     [](KeeperOptions& o, const char* v) { return SetText(o.db, v); }, nullptr,
     [](const KeeperOptions& o) { return Shown(o.db); }},
    {"memory", '\0', Kind::kFlag, kAtRestart, nullptr, kOnce, kStore, nullptr, kNoRange,
     "keep registrations in memory only (lost at exit)", nullptr,
     [](KeeperOptions& o, const char*) {
         // Flags take no argument; ApplyArguments passes null, and the setter only ever turns the
         // option on.
         o.memory = true;
         return true;
     },
     nullptr, [](const KeeperOptions& o) { return Shown(o.memory); }},
    {"postgres", '\0', Kind::kValue, kAtRestart, "CONNINFO", kOnce, kStore, "a connection string",
     kNoRange,
     "keep registrations in a PostgreSQL database (a libpq connection string or URI), shared "
     "by every keeper given the same one; look-ups go round-robin per keeper",
     nullptr, [](KeeperOptions& o, const char* v) { return SetText(o.postgres, v); }, nullptr,
     [](const KeeperOptions& o) { return Shown(o.postgres); }},
    {"deadline-ms",
     '\0',
     Kind::kValue,
     kOnReload,
     "MS",
     kOnce,
     kNotStore,
     "",
     {1, 3600000, "ms"},
     "close each connection MS ms after accepting it, answered or not",
     [](const KeeperOptions& d) { return Shown(d.server.deadline_ms); },
     nullptr,
     [](KeeperOptions& o, unsigned long long n) { o.server.deadline_ms = static_cast<int>(n); },
     [](const KeeperOptions& o) { return Shown(o.server.deadline_ms); }},
    {"drain-ms",
     '\0',
     Kind::kValue,
     kOnReload,
     "MS",
     kOnce,
     kNotStore,
     "",
     {0, 600000, "ms"},
     "at a stop, answer the requests already read for at most MS ms; connections still "
     "without their reply then are reset and counted",
     [](const KeeperOptions& d) { return Shown(d.server.drain_ms); },
     nullptr,
     [](KeeperOptions& o, unsigned long long n) { o.server.drain_ms = static_cast<int>(n); },
     [](const KeeperOptions& o) { return Shown(o.server.drain_ms); }},
    {"max-connections", '\0', Kind::kValue, kAtRestart, "N", kOnce, kNotStore, "a count",
     kCountRange,
     "connections held open at once. When all are taken and another client connects, one "
     "that only waits is closed to make room: of the network (--source-prefix), then the "
     "address, holding the most; one already answered that drains before one still reading; "
     "the one that received nothing for longest. While every one is writing a reply, new "
     "clients wait in the listen queue",
     [](const KeeperOptions& d) { return Shown(d.server.max_connections); }, nullptr,
     [](KeeperOptions& o, unsigned long long n) {
         // The range tops out at 1000000, so the cast to size_t cannot truncate even on a 32-bit
         // build.
         o.server.max_connections = static_cast<std::size_t>(n);
     },
     [](const KeeperOptions& o) { return Shown(o.server.max_connections); }},
    {"max-connections-per-source", '\0', Kind::kValue, kOnReload, "N", kOnce, kNotStore, "a count",
     kCountRange,
     "connections one source address may hold at once with every slot taken, at most "
     "--max-connections. While fewer than half the slots are in use it may hold any number; "
     "from half on its share shrinks linearly from half the slots to N. At its share, its "
     "connection with the least progress toward a request gives way to its next one; when "
     "none can, the next one is closed at accept, unread",
     [](const KeeperOptions& d) { return Shown(d.server.max_per_source); }, nullptr,
     [](KeeperOptions& o, unsigned long long n) {
         // Also capped at 1000000 by kCountRange; whether it exceeds --max-connections is not
         // checked here.
         o.server.max_per_source = static_cast<std::size_t>(n);
     },
     [](const KeeperOptions& o) { return Shown(o.server.max_per_source); }},
    // The slots count their connections per network as they admit them; a
    // new prefix would leave those counts meaning something else.
    {"source-prefix",
     '\0',
     Kind::kValue,
     kAtRestart,
     "N",
     kOnce,
     kNotStore,
     "a prefix length",
     {0, 32, ""},
     "when every slot is taken, weigh sources by their /N network as well as by address in "
     "choosing the connection that gives way, so many addresses of one network weigh as one "
     "source; 32 weighs by address only. Never used to refuse a connection",
     [](const KeeperOptions& d) { return Shown(d.server.source_prefix); },
     nullptr,
     [](KeeperOptions& o, unsigned long long n) { o.server.source_prefix = static_cast<int>(n); },
     [](const KeeperOptions& o) { return Shown(o.server.source_prefix); }},
    {"allow", '\0', Kind::kValue, kOnReload, "CIDR", kRepeatable, kNotStore,
     "an IPv4 network such as 192.168.1.0/24 or one address", kNoRange,
     "accept connections only from this IPv4 network (A.B.C.D/N or one address). Others are "
     "closed at accept, unread",
     EveryAddress,
     [](KeeperOptions& o, const char* v) { return AddNetwork(o.server.access.connect, v); },
     nullptr, [](const KeeperOptions& o) { return Shown(o.server.access.connect); }},
    {"allow-changes", '\0', Kind::kValue, kOnReload, "CIDR", kRepeatable, kNotStore,
     "an IPv4 network such as 192.168.1.0/24 or one address", kNoRange,
     "take registrations and unregistrations only from this network. Others get code 7 (not "
     "permitted), their look-ups are served",
     EveryAddressAllowed,
     [](KeeperOptions& o, const char* v) { return AddNetwork(o.server.access.change, v); }, nullptr,
     [](const KeeperOptions& o) { return Shown(o.server.access.change); }},
    {"max-endpoints",
     '\0',
     Kind::kValue,
     kOnReload,
     "N",
     kOnce,
     kNotStore,
     "a count",
     {1, kMostEndpoints, ""},
     "registrations kept at most",
     [](const KeeperOptions& d) { return Shown(d.max_endpoints); },
     nullptr,
     [](KeeperOptions& o, unsigned long long n) { o.max_endpoints = static_cast<std::size_t>(n); },
     [](const KeeperOptions& o) { return Shown(o.max_endpoints); }},
    {"log-requests", '\0', Kind::kFlag, kOnReload, nullptr, kOnce, kNotStore, nullptr, kNoRange,
     "write a log line for every request answered: peer, operation, subject, outcome. Without "
     "it the log holds the start lines, errors, storage failures, the summary line and lines "
     "about single connections (refusals at accept, evictions, deadlines, malformed and unknown "
     "frames), which are written 5 a second at most at either setting",
     nullptr,
     [](KeeperOptions& o, const char*) {
         // Turns request logging on; --quiet writes the same field the other way, which is why
         // CheckCombination refuses both together.
         o.server.log_requests = true;
         return true;
     },
     nullptr, [](const KeeperOptions& o) { return Shown(o.server.log_requests); }},
    {"quiet", '\0', Kind::kFlag, kOnReload, nullptr, kOnce, kNotStore, nullptr, kNoRange,
     "no log line per request: the default, kept for command lines that name it", nullptr,
     [](KeeperOptions& o, const char*) {
         // Writes false into the same field as --log-requests, so its current value is shown
         // negated below.
         o.server.log_requests = false;
         return true;
     },
     nullptr, [](const KeeperOptions& o) { return Shown(!o.server.log_requests); }},
    {"http", '\0', Kind::kValue, kFixedBySocket, "ADDR:PORT", kOnce, kNotStore,
     "ADDR:PORT, a dotted IPv4 address and a port, such as 127.0.0.1:9340", kNoRange,
     "serve metrics and health over HTTP on ADDR:PORT: GET "
     "/metrics (Prometheus text format), /healthz (the loop answers), /readyz (503 while a "
     "registration cannot be committed now: the store unreachable; after a failed write, until a "
     "write or the keeper's probe, made once a second, commits; while a commit has waited over "
     "half of --deadline-ms), /registrations (JSON, paged with ?after=ID&limit=N, up to 10000 a "
     "page; not with --postgres). Keep it on a trusted address",
     Off, SetHttp, nullptr,
     [](const KeeperOptions& o) {
         // An empty address means HTTP is off, shown as empty text so running and next compare
         // equal while both are off.
         return o.http_address.empty() ? "" : o.http_address + ":" + Shown(o.http_port);
     }},
    {"http-allow", '\0', Kind::kValue, kOnReload, "CIDR", kRepeatable, kNotStore,
     "an IPv4 network such as 192.168.1.0/24 or one address", kNoRange,
     "serve HTTP only to this IPv4 network (A.B.C.D/N or one address). Others are closed at "
     "accept, unread",
     [](const KeeperOptions&) {
         // No list is shown as the default because an empty --http-allow defers to the --allow
         // networks.
         return std::string("the --allow networks (every address without --allow)");
     },
     [](KeeperOptions& o, const char* v) { return AddNetwork(o.http_allow, v); }, nullptr,
     [](const KeeperOptions& o) { return Shown(o.http_allow); }},
    {"config", '\0', Kind::kValue, kNotInFile, "FILE", kOnce, kNotStore, "a settings file",
     kNoRange,
     "read settings from FILE: one \"name = value\" line each, named as the long options without "
     "their dashes (port = 7340), repeated where the option may be; flags take true or false; "
     "whole lines starting with # or ; are comments; a value wholly in double quotes loses "
     "them; at most 1 MiB. Options given on the command line win. SIGHUP reads the file again",
     nullptr, [](KeeperOptions& o, const char* v) { return SetText(o.config, v); }, nullptr,
     [](const KeeperOptions& o) { return Shown(o.config); }},
    {"check-config", '\0', Kind::kFlag, kNotInFile, nullptr, kOnce, kNotStore, nullptr, kNoRange,
     "check the settings (the file of --config under the rest of the command line) without "
     "listening or opening the store: print a line saying they are fine and exit 0, or exit "
     "64 naming the problem (FILE:LINE in the file)",
     nullptr,
     [](KeeperOptions& o, const char*) {
         // Only records the request; listening and opening the store are skipped by the caller.
         o.check_config = true;
         return true;
     },
     nullptr, [](const KeeperOptions& o) { return Shown(o.check_config); }},
    {"help", 'h', Kind::kAction, kNotInFile, nullptr, kOnce, kNotStore, nullptr, kNoRange,
     "show this text and exit", nullptr, nullptr, nullptr, nullptr},
    {"version", '\0', Kind::kAction, kNotInFile, nullptr, kOnce, kNotStore, nullptr, kNoRange,
     "show the version and exit", nullptr, nullptr, nullptr, nullptr},
};

// The help's layout: option terms from column 2, their text from column
// 25, lines of at most 78 columns; a term too long for its column gets a
// line of its own. The manual page is made from this layout.
constexpr std::size_t kTermColumn = 2;
// A term reaching past column 23 (kTextColumn minus two spaces of gap) is put on its own line by
// OptionsHelp.
constexpr std::size_t kTextColumn = 25;
// AppendWrapped breaks a line before a word would pass this column, except for a line's first
// word.
constexpr std::size_t kLineWidth = 78;

// Appends `text` wrapped to kLineWidth, its first line going on from
// `column` of a line already begun in `out`, the others indented by
// `indent`.
void AppendWrapped(std::string& out, std::size_t column, std::size_t indent,
                   const std::string& text) {
    // Words are split on single spaces; runs of spaces yield empty words, which are skipped, so
    // they never double the gap.
    std::size_t start = 0;
    bool first_word = true;
    while (start < text.size()) {
        std::size_t end = text.find(' ', start);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(start, end - start);
        start = end + 1;
        if (word.empty()) continue;
        // The first word is placed even if it overflows, so a word longer than the line is never
        // dropped. Example: at column 70 an 8-letter word needs 70+1+8=79 > 78, so it starts a new
        // line at the indent.
        if (!first_word && column + 1 + word.size() > kLineWidth) {
            out += '\n';
            out.append(indent, ' ');
            column = indent;
        } else if (!first_word) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first_word = false;
    }
    // Each call ends its text with a newline, so callers can append the next entry directly.
    out += '\n';
}

// The term as shown in help, such as "--port PORT", or "--memory" for a flag.
std::string Term(const OptionSpec& spec) {
    std::string term = std::string("--") + spec.name;
    if (spec.argument != nullptr) term += std::string(" ") + spec.argument;
    return term;
}

// "a, b and c".
std::string JoinNames(const std::vector<std::string>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // The separator before the last name is " and ", the others ", "; one name gets none, and
        // an empty list gives "".
        if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
        out += names[i];
    }
    return out;
}

}  // namespace

// Requires a leading digit because strtoull would itself skip spaces and accept a sign, turning
// "-1" into a huge value. errno is cleared first since strtoull only sets it, to ERANGE on
// overflow. Trailing text fails at *end, so "80x" is rejected, and "65536" fails against a high of
// 65535.
bool ParseNumber(const char* text, unsigned long long low, unsigned long long high,
                 unsigned long long& value) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text, &end, 10);
    return errno == 0 && *end == '\0' && value >= low && value <= high;
}

// Only the port is set here; the other defaults come from the member declarations.
KeeperOptions::KeeperOptions() { server.port = quorvane_tools::kKeeperPort; }

// The table's bounds, for callers that walk every option, such as a manual page generator.
const OptionSpec* OptionsBegin() { return std::begin(kOptions); }
const OptionSpec* OptionsEnd() { return std::end(kOptions); }

// Linear search over the table by long name; a name that is absent gives null.
const OptionSpec* FindOption(const std::string& name) {
    for (const OptionSpec& spec : kOptions) {
        if (name == spec.name) return &spec;
    }
    return nullptr;
}

// A '\0' letter never matches, so the many entries without a short letter cannot be found by it.
const OptionSpec* FindOptionLetter(char letter) {
    for (const OptionSpec& spec : kOptions) {
        if (letter != '\0' && letter == spec.letter) return &spec;
    }
    return nullptr;
}

// Records the name in seen before anything else, so a repeated non-repeatable name is reported as
// repeated before its value is looked at. Action options are refused as unknown here, since only
// ApplyArguments acts on them. A number option parses within its range and then calls the number
// setter; otherwise the text setter decides whether the value was well formed.
OptionProblem ApplyOption(const std::string& name, const char* value, KeeperOptions& options,
                          OptionsSeen& seen) {
    const OptionSpec* spec = FindOption(name);
    const bool repeatable = spec != nullptr && spec->repeatable;
    if (!seen.insert(name).second && !repeatable) return OptionProblem::kRepeated;
    if (spec == nullptr || spec->kind == Kind::kAction) return OptionProblem::kUnknown;
    if (spec->set_number != nullptr) {
        unsigned long long number = 0;
        if (!ParseNumber(value, spec->range.low, spec->range.high, number)) {
            return OptionProblem::kMalformed;
        }
        spec->set_number(options, number);
        return OptionProblem::kNone;
    }
    return spec->set(options, value) ? OptionProblem::kNone : OptionProblem::kMalformed;
}

// seen is a set, so each store option counts at most once; more than one of --db, --memory and
// --postgres is refused, naming --postgres only when it was given. dashes is "--" for the command
// line and "" for file lines, whose names have none.
std::string CheckCombination(const OptionsSeen& seen, const char* dashes) {
    const std::string d = dashes;
    std::size_t stores = 0;
    for (const OptionSpec& spec : kOptions) stores += spec.store ? seen.count(spec.name) : 0;
    if (stores > 1) {
        return (seen.count("postgres") ? d + "postgres, " + d + "db and " + d + "memory"
                                       : d + "db and " + d + "memory") +
               " exclude each other";
    }
    if (seen.count("quiet") && seen.count("log-requests")) {
        return d + "quiet and " + d + "log-requests exclude each other";
    }
    return "";
}

// Builds what a value needs, such as "a port number 0..65535" or "1..3600000 ms" when the needs
// text is empty; options without a range get the needs text alone, and flags get "".
std::string Needs(const OptionSpec& spec) {
    std::string needs = spec.needs != nullptr ? spec.needs : "";
    if (spec.range.high == 0) return needs;
    if (!needs.empty()) needs += " ";
    needs += std::to_string(spec.range.low) + ".." + std::to_string(spec.range.high);
    if (*spec.range.unit != '\0') needs += std::string(" ") + spec.range.unit;
    return needs;
}

// Defaults are printed from a freshly built KeeperOptions, so help shows what an unset option
// becomes.
std::string OptionsHelp() {
    const KeeperOptions defaults;
    std::string out = "Options:\n";
    std::vector<std::string> repeatable, stores;
    for (const OptionSpec& spec : kOptions) {
        const std::string term = Term(spec);
        std::string text = spec.help;
        std::vector<std::string> notes;
        // Notes go after the help text in one parenthesis, separated by "; ", such as "(a count
        // 1..1000000; default ...)".
        if (spec.range.high != 0) notes.push_back(Needs(spec));
        if (spec.repeatable) notes.push_back("may be repeated");
        if (spec.show_default != nullptr) notes.push_back("default " + spec.show_default(defaults));
        for (std::size_t i = 0; i < notes.size(); ++i) text += (i == 0 ? " (" : "; ") + notes[i];
        if (!notes.empty()) text += ")";
        out.append(kTermColumn, ' ');
        out += term;
        std::size_t column = kTermColumn + term.size();
        // Example: "--deadline-ms MS" is 16 characters, ending at column 18, so 7 spaces pad it to
        // column 25; "--max-connections-per-source N" ends at column 32, so its text starts on the
        // next line.
        if (column + 2 > kTextColumn) {
            out += '\n';
            column = 0;
        }
        out.append(kTextColumn - column, ' ');
        AppendWrapped(out, kTextColumn, kTextColumn, text);
        if (spec.repeatable) repeatable.push_back(std::string("--") + spec.name);
        if (spec.store) stores.push_back(std::string("--") + spec.name);
    }
    out += "\n";
    // The closing paragraph is built from the table's repeatable and store columns, so it follows
    // them when entries change; only the --quiet/--log-requests rule is fixed text.
    std::string rules = "Each option may be given once";
    if (!repeatable.empty()) rules += ", except " + JoinNames(repeatable);
    if (stores.size() > 1) rules += "; " + JoinNames(stores) + " exclude each other";
    rules += "; --quiet and --log-requests exclude each other.";
    AppendWrapped(out, 0, 0, rules);
    return out;
}

// Names without dashes, in table order, joined as "a, b and c"; the result is empty when no option
// has that class.
std::string OptionsReloaded(OptionSpec::Reload reload) {
    std::vector<std::string> names;
    for (const OptionSpec& spec : kOptions) {
        if (spec.reload == reload) names.push_back(spec.name);
    }
    return JoinNames(names);
}

// The leading two spaces begin the first line at column 2, matching the indent given to the
// wrapped lines after it.
std::string ReloadHelp() {
    std::string out = "  ";
    AppendWrapped(out, 2, 2,
                  "SIGHUP reads the settings file (--config) again, under the command line as at "
                  "start. Settings taken for the next request: " +
                      OptionsReloaded(OptionSpec::Reload::kOnReload) +
                      ". Settings kept until a restart, and named in the log when the file "
                      "changes them: " +
                      OptionsReloaded(OptionSpec::Reload::kAtRestart) +
                      ". Settings fixed by a listening socket the service manager passed, or "
                      "else kept until a restart: " +
                      OptionsReloaded(OptionSpec::Reload::kFixedBySocket) +
                      ". A file that does not read changes nothing; mcukeeper --check-config "
                      "with the same arguments checks it first. Without --config, SIGHUP "
                      "changes nothing.");
    return out;
}

// Compares the printed current values of restart-only and socket-fixed options, so a difference
// counts only if the value column shows it; options applied on reload are never reported.
std::vector<const OptionSpec*> ChangedSettings(const KeeperOptions& running,
                                               const KeeperOptions& next) {
    std::vector<const OptionSpec*> changed;
    for (const OptionSpec& spec : kOptions) {
        if ((spec.reload == kAtRestart || spec.reload == kFixedBySocket) &&
            spec.value(running) != spec.value(next)) {
            changed.push_back(&spec);
        }
    }
    return changed;
}

// Joins the changed names with ", " for the log, giving empty text when nothing restart-only
// changed.
std::string RestartOnlyChanges(const KeeperOptions& running, const KeeperOptions& next) {
    std::vector<std::string> names;
    for (const OptionSpec* spec : ChangedSettings(running, next)) names.push_back(spec->name);
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
}

// Actions have no default; an option without a shown default reads "off" if it is a flag and a
// dash otherwise.
std::string DocumentedDefault(const OptionSpec& spec) {
    if (spec.kind == Kind::kAction) return "";
    if (spec.show_default != nullptr) return spec.show_default(KeeperOptions());
    return spec.kind == Kind::kFlag ? "off" : "—";
}

namespace {

// The option an argument names ("--port", "-h"), or null.
const OptionSpec* OptionOf(const std::string& arg) {
    // "--port" looks up "port"; a two-character "-h" looks up its letter; anything else, including
    // a bare value, names no option.
    if (arg.rfind("--", 0) == 0) return FindOption(arg.substr(2));
    if (arg.size() == 2 && arg[0] == '-') return FindOptionLetter(arg[1]);
    return nullptr;
}

// Applies command-line arguments in order, up to the first action or
// problem.
OptionsRead ApplyArguments(const std::vector<std::string>& args, KeeperOptions& options,
                           OptionsSeen& seen) {
    // Arguments are scanned left to right, and the first action or problem ends the scan, so
    // "--bad --help" reports the problem while "--help --bad" returns the action.
    OptionsRead read;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const OptionSpec* spec = OptionOf(arg);
        if (spec != nullptr && spec->kind == Kind::kAction) {
            read.action = spec;
            return read;
        }
        // Only the long spellings are names; anything else is unknown.
        const std::string name = arg.rfind("--", 0) == 0 ? arg.substr(2) : std::string();
        const bool takes_value = spec != nullptr && spec->kind == Kind::kValue;
        // The next argument is taken as the value whatever it looks like, so "--db --memory"
        // stores "--memory" as the path. At the end of the list the value is null, which the
        // setters or ParseNumber reject, giving for example "--port needs a port number 0..65535".
        const char* value = takes_value && i + 1 < args.size() ? args[i + 1].c_str() : nullptr;
        // A short spelling that is not an action, such as an unknown "-x", has no long name and is
        // reported unknown here.
        switch (name.empty() ? OptionProblem::kUnknown : ApplyOption(name, value, options, seen)) {
            case OptionProblem::kNone:
                // Skips the value just consumed; flags consume none.
                if (takes_value) ++i;
                break;
            case OptionProblem::kUnknown:
                read.problem = "unknown argument '" + arg + "'";
                return read;
            case OptionProblem::kRepeated:
                read.problem = arg + " given more than once";
                return read;
            case OptionProblem::kMalformed:
                // spec is never null here, because an unknown name returns kUnknown before any
                // setter could report a malformed value.
                read.problem = arg + " needs " + Needs(*spec);
                return read;
        }
    }
    return read;
}

// Whether a settings file may name the option: not an action, nor one
// that only the command line gives (a file names no other file).
bool InFile(const OptionSpec* spec) {
    // Unknown names and actions are both refused, as are --config and --check-config, which only
    // the command line gives.
    return spec != nullptr && spec->reload != OptionSpec::Reload::kNotInFile;
}

// Applies one setting of a file; the problem, or empty. A setting that
// conflicts with one before it is told so at its own line.
std::string ApplySetting(const Setting& setting, KeeperOptions& options, OptionsSeen& seen) {
    // Lines are applied one at a time, so the first problem stops the file with that line's
    // location.
    const OptionSpec* spec = FindOption(setting.name);
    if (!InFile(spec)) return setting.where + ": unknown setting '" + setting.name + "'";
    const char* value = setting.value.c_str();
    if (spec->kind == Kind::kFlag) {
        const std::string& v = setting.value;
        // A false value sets nothing and is not recorded in seen, so the option keeps its default
        // and the line counts as given for no rule.
        if (v == "false" || v == "no" || v == "off" || v == "0") return "";
        if (v != "true" && v != "yes" && v != "on" && v != "1") {
            return setting.where + ": " + setting.name + " needs true or false";
        }
        // A true flag goes through ApplyOption with no value, just as on the command line.
        value = nullptr;
    }
    switch (ApplyOption(setting.name, value, options, seen)) {
        case OptionProblem::kNone: {
            // The combination is checked after each line, so a second store line is reported at
            // that line, in dashless names.
            const std::string conflict = CheckCombination(seen, "");
            return conflict.empty() ? "" : setting.where + ": " + conflict;
        }
        case OptionProblem::kUnknown:
            return setting.where + ": unknown setting '" + setting.name + "'";
        case OptionProblem::kRepeated:
            return setting.where + ": " + setting.name + " given more than once";
        case OptionProblem::kMalformed:
            break;
    }
    return setting.where + ": " + setting.name + " needs " + Needs(*spec);
}

bool NamesAStore(const OptionsSeen& seen) {
    for (const std::string& name : seen) {
        const OptionSpec* spec = FindOption(name);
        if (spec != nullptr && spec->store) return true;
    }
    return false;
}

// --quiet and --log-requests are one setting spelt two ways.
bool IsRequestLogging(const std::string& name) { return name == "quiet" || name == "log-requests"; }

}  // namespace

// On success options receives the merged result and read.given lists the names applied; on an
// action or problem options is left untouched.
OptionsRead ReadOptions(const std::vector<std::string>& args, KeeperOptions& options) {
    // The command line alone first: its problems and actions read as they
    // would without a file, and it tells which options the file may set.
    KeeperOptions command_line;
    // Options named on the command line; the file's lines for them are skipped, which keeps the
    // second pass over the arguments from reporting them as repeated.
    OptionsSeen named;
    OptionsRead read = ApplyArguments(args, command_line, named);
    if (read.action != nullptr || !read.problem.empty()) return read;
    if (command_line.config.empty()) {
        read.problem = CheckCombination(named);
        if (read.problem.empty()) options = command_line;
        read.given = named;
        return read;
    }

    std::vector<Setting> settings;
    // A file that cannot be read returns its problem with no options applied.
    if (!ReadSettingsFile(command_line.config, settings, read.problem)) return read;
    KeeperOptions merged;
    OptionsSeen seen;
    // If the command line names any store, the file's store lines are all skipped, so "--memory"
    // on the command line overrides "db = ..." in the file instead of conflicting with it.
    const bool store_named = NamesAStore(named);
    // --quiet and --log-requests set one field, so naming either on the command line makes the
    // file's lines for both give way.
    const bool request_logging_named = named.count("quiet") || named.count("log-requests");
    for (const Setting& setting : settings) {
        const OptionSpec* spec = FindOption(setting.name);
        if (!InFile(spec))
            return {nullptr, setting.where + ": unknown setting '" + setting.name + "'", {}};
        if (named.count(setting.name)) continue;
        if (store_named && spec != nullptr && spec->store) continue;
        if (request_logging_named && IsRequestLogging(setting.name)) continue;
        read.problem = ApplySetting(setting, merged, seen);
        if (!read.problem.empty()) return read;
    }
    // The command line is applied a second time, onto the file's result with the file's seen set,
    // so command-line values replace file values; this second pass has already succeeded once
    // alone.
    read = ApplyArguments(args, merged, seen);
    // Combinations are checked over file and command line together, in dashed names.
    if (read.action == nullptr && read.problem.empty()) read.problem = CheckCombination(seen);
    if (read.action == nullptr && read.problem.empty()) options = merged;
    read.given = seen;
    return read;
}

}  // namespace mcukeeper
