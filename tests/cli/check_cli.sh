#!/usr/bin/env bash
# The programs' command-line conventions, and their help text, manual pages
# and docs agreeing:
#   - PROGRAM --version: exit 0, "PROGRAM (Quorvane) VERSION" first;
#   - PROGRAM --help: exit 0 on standard output, "Usage: PROGRAM" first;
#   - a usage error: exit 64, nothing on standard output, one line on
#     standard error naming the program and its --help;
#   - the manual page: a header with a date and the version, NAME,
#     SYNOPSIS, OPTIONS and EXIT STATUS sections, every option and every
#     exit status of the help text (so an option added to the help is
#     checked with no change here);
#   - the docs: every option of the help text, and the service's settings
#     file with an example;
#   - the docs' table of mcukeeper's options (the one headed "| option |
#     default | effect |") and its synopsis: each option of mcukeeper's own
#     table (OPTIONS-TABLE prints it: term, a tab, default) with its
#     argument and default as there, and no option it lacks;
#   - mcukeeper with its store in a missing directory names that directory;
#   - what a reload takes and what only a restart changes, as the help's
#     "Signals:" section and the docs' list under SIGHUP give them: each
#     setting of the table (third column: reload, restart, command-line) in
#     the list of its kind, and in no other, so that an option added later
#     cannot fall between them.
#
#   check_cli.sh VERSION MAN-DIR OPTIONS-TABLE DOC... -- PROGRAM-PATH...
set -uo pipefail
version=$1 man_dir=$2 options_table=$3
shift 3
docs=()
while (($# > 0)) && [[ $1 != -- ]]; do
    docs+=("$1")
    shift
done
shift
programs=("$@")

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
pass() { echo "ok: $*"; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quorvane-cli.XXXXXX")
trap 'rm -rf "$tmp"' EXIT

# run PROGRAM ARGS...: sets status, out (standard output), err (standard
# error); a 10 s limit in case a program starts serving instead.
run() {
    status=0
    timeout 10 "$@" </dev/null >"$tmp/out" 2>"$tmp/err" || status=$?
    out=$(<"$tmp/out")
    err=$(<"$tmp/err")
}

# The usage errors of each program, one command line per line.
usage_errors_mcukeeper=(
    "--bogus"
    "-x"
    "--port 70000"
    "--port"
    "--deadline-ms 0"
    "--quiet --quiet"
    "--db a.db --memory"
    "--address localhost"
)
usage_errors_quorvane=(
    "--bogus reg x"
    ""
    "reg"
    "frob x"
    "--timeout soon reg x"
    "--keeper 127.0.0.1 reg x"
    "reg a b"
    "reg hex:zz"
)

# Man page text without roff's escapes for hyphens and fonts.
plain_roff() { sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g' -e 's/\\&//g' "$1"; }

# The lines of one section of a roff page, between its .SH and the next.
roff_section() { awk -v want="$2" '/^\.SH / {on = ($0 == ".SH " want); next} on' "$1"; }

all_docs=$(cat "${docs[@]}")

for path in "${programs[@]}"; do
    name=$(basename "$path")

    run "$path" --version
    first=${out%%$'\n'*}
    if [[ $status -eq 0 && $first == "$name (Quorvane) $version" && -z $err ]]; then
        pass "$name --version: $first"
    else
        fail "$name --version: exit $status, '$first', standard error '$err'"
    fi

    run "$path" --help
    help=$out
    if [[ $status -eq 0 && $help == "Usage: $name "* && -z $err ]]; then
        pass "$name --help"
    else
        fail "$name --help: exit $status, standard error '$err', output starts '${help:0:60}'"
    fi

    table=usage_errors_$name[@]
    for line in "${!table}"; do
        # shellcheck disable=SC2086 # each line is a command line to split
        run "$path" $line
        lines=$(grep -c . <<<"$err")
        if [[ $status -eq 64 && -z $out && $lines -eq 1 && $err == "$name: "* &&
            $err == *"$name --help"* ]]; then
            pass "$name $line: usage error in one line: $err"
        else
            fail "$name $line: exit $status (want 64), $lines lines on standard error (want 1" \
                "naming $name --help), standard output '${out:0:80}':"$'\n'"$err"
        fi
    done

    # The options and exit statuses the help text gives.
    options=$(grep -oE '^  --[a-z][a-z-]*' <<<"$help" | sed 's/^ *//' | sort -u)
    statuses=$(awk '/^Exit status:$/ {on = 1; next} /^[^ ]/ {on = 0}
        on && /^  [0-9]+ / {print $1}' <<<"$help")
    [[ -n $options && -n $statuses ]] ||
        fail "$name --help: no options or no exit statuses found in the help text"

    page=$man_dir/$name.1
    if [[ ! -f $page ]]; then
        fail "no manual page $page"
        continue
    fi
    upper=$(tr a-z A-Z <<<"$name")
    th=$(grep -m1 '^\.TH ' "$page")
    if [[ $th =~ ^\.TH\ $upper\ 1\ \"[0-9]{4}-[0-9]{2}-[0-9]{2}\"\ \"Quorvane\ ${version//./\\.}\" ]]; then
        pass "$name.1 header: $th"
    else
        fail "$name.1 header lacks the name, a date or version $version: $th"
    fi
    for section in NAME SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" "SEE ALSO"; do
        grep -qx "\.SH $section" "$page" || fail "$name.1 has no $section section"
    done
    plain=$(plain_roff "$page")
    option_section=$(roff_section "$page" OPTIONS | plain_roff /dev/stdin)
    status_section=$(roff_section "$page" "EXIT STATUS" | plain_roff /dev/stdin)
    missing_man=() missing_docs=()
    for option in $options; do
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$option_section" || missing_man+=("$option")
        grep -qE -- "(^|[^a-z-])$option([^a-z-]|$)" <<<"$all_docs" || missing_docs+=("$option")
    done
    for code in $statuses; do
        grep -qx -- "$code" <<<"$status_section" || missing_man+=("exit status $code")
    done
    if ((${#missing_man[@]} == 0)); then
        pass "$name.1 holds every option and exit status of the help: $(tr '\n' ' ' <<<"$options")"
    else
        fail "$name.1 lacks ${missing_man[*]}"
    fi
    if ((${#missing_docs[@]} == 0)); then
        pass "the docs name every option of $name"
    else
        fail "the docs (${docs[*]}) do not name these options of $name: ${missing_docs[*]}"
    fi

    if [[ $name == mcukeeper ]]; then
        mcukeeper_help=$help
        # A store in a directory that is not there: the message names it.
        run "$path" --port 0 --db "$tmp/no-such-dir/k.db"
        if [[ $status -eq 1 && $err == *"the directory $tmp/no-such-dir does not exist"* ]]; then
            pass "mcukeeper names the missing directory of its store"
        else
            fail "mcukeeper --db in a missing directory: exit $status (want 1): $err"
        fi
        grep -q SIGHUP <<<"$plain" || fail "mcukeeper.1 does not name SIGHUP"
        # The service's settings: where they are, with an example.
        for where in "mcukeeper.1" "the docs"; do
            text=$plain
            [[ $where == "the docs" ]] && text=$all_docs
            if grep -q '/etc/mcukeeper/mcukeeper.conf' <<<"$text" &&
                grep -q '^ *allow-changes = ' <<<"$text"; then
                pass "$where: the service's settings file, with an example"
            else
                fail "$where: no /etc/mcukeeper/mcukeeper.conf with an example of its settings"
            fi
        done
    fi
done

# The docs' table of mcukeeper's options, row by row, against the program's
# own table: "| `TERM` | DEFAULT | effect |", backquotes aside.
table_rows=$(cat "${docs[@]}" | awk '/^\| option \| default \| effect \|$/ {on = 1; next}
    on && !/^\|/ {on = 0} on && /^\| `--/' | sed 's/`//g')
synopsis=$(cat "${docs[@]}" | awk '/^```$/ {block = !block; next}
    block && /^mcukeeper \[/ {on = 1} on && block {print} !block {on = 0}')
# cell N: the Nth cell of each table row, trimmed.
cell() { awk -F'|' -v n="$1" '{c = $(n + 1); gsub(/^ +| +$/, "", c); print c}'; }
if program_table=$("$options_table"); then
    mismatched=()
    # Split by hand: read would take two tabs around an empty default as one.
    while IFS= read -r line; do
        term=${line%%$'\t'*} rest=${line#*$'\t'}
        default=${rest%%$'\t'*}
        row=$(cell 1 <<<"$table_rows" | paste - <(cell 2 <<<"$table_rows") |
            awk -F'\t' -v term="$term" '$1 == term')
        documented=${row#*$'\t'}
        if [[ -z $row ]]; then
            mismatched+=("$term: no row")
        elif [[ $documented != "$default" ]]; then
            mismatched+=("$term: default '$documented', the program's is '$default'")
        fi
        [[ $term == --help || $term == --version ]] && continue
        grep -qF -- "$term" <<<"$synopsis" || mismatched+=("$term: not in the synopsis")
    done <<<"$program_table"
    terms=$(cut -f1 <<<"$program_table")
    while IFS= read -r row; do
        term=$(cell 1 <<<"$row")
        grep -qxF -- "$term" <<<"$terms" || mismatched+=("$term: documented, not an option")
    done <<<"$table_rows"
    if [[ -z $table_rows || -z $synopsis ]]; then
        fail "the docs have no table of mcukeeper's options or no synopsis"
    elif ((${#mismatched[@]} == 0)); then
        pass "the docs' table of mcukeeper's options agrees with the program's: $(wc -l <<<"$program_table") options"
    else
        fail "the docs' table of mcukeeper's options disagrees with the program's:" \
            "$(printf '\n  %s' "${mismatched[@]}")"
    fi
else
    fail "$options_table did not list mcukeeper's options"
fi

# The reload lists. table_kind KIND: the table's settings of that kind, one a
# line, sorted; names_of: "a, b and c" (one paragraph) to one name a line.
table_kind() { awk -F'\t' -v kind="$1" '$3 == kind {sub(/^--/, "", $1); sub(/ .*/, "", $1); print $1}' <<<"$program_table" | sort; }
names_of() { sed -e 's/ and /, /g' | tr ',' '\n' | sed -e 's/^ *//' -e 's/ *$//' | grep . | sort; }
sighup=$(awk '/^  SIGHUP / {on = 1} on && /^ *$/ {on = 0} on' <<<"${mcukeeper_help:-}" | tr '\n' ' ' |
    tr -s ' ')
# The docs' list: "- taken for the next request: `a`, `b`" and "- kept until
# a restart: `c`, ..." lines, in the SIGHUP item.
docs_list() { grep -m1 -E "^ *- $1:" <<<"$all_docs" | grep -oE '`[a-z-]+`' | tr -d '`' | sort; }
for kind in reload restart socket; do
    if [[ $kind == reload ]]; then
        help_names=$(sed -n 's/.*Settings taken for the next request: \([^.]*\)\..*/\1/p' <<<"$sighup" | names_of)
        docs_names=$(docs_list "taken for the next request")
    elif [[ $kind == socket ]]; then
        help_names=$(sed -n 's/.*or else kept until a restart: \([^.]*\)\..*/\1/p' <<<"$sighup" | names_of)
        docs_names=$(docs_list "fixed by a passed socket, else kept until a restart")
    else
        help_names=$(sed -n 's/.*changes them: \([^.]*\)\..*/\1/p' <<<"$sighup" | names_of)
        docs_names=$(docs_list "kept until a restart")
    fi
    want=$(table_kind "$kind")
    for where in help docs; do
        got=$help_names
        [[ $where == docs ]] && got=$docs_names
        if [[ -n $want && $got == "$want" ]]; then
            pass "the $where's list of settings for kind '$kind' agrees with the table: $(tr '\n' ' ' <<<"$want")"
        else
            fail "the $where's list of settings for kind '$kind' disagrees with the table:" \
                "$(diff <(echo "$want") <(echo "$got") | grep '^[<>]' | tr '\n' ' ')" \
                "(< the table, > the $where)"
        fi
    done
done

if ((failures > 0)); then
    echo "$failures check(s) failed"
    exit 1
fi
echo "command-line checks passed"
