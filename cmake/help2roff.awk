# Turns a program's --help text into a manual page (roff, man macros).
#
#   awk -v name=PROGRAM -v summary=TEXT -v version=TEXT -v date=TEXT \
#       -v versionfile=FILE -v extra=FILE -f help2roff.awk HELP-TEXT
#
# The help text's layout, which the programs keep:
#   "Usage: PROGRAM ..." and "  or:  PROGRAM ..." lines    -> SYNOPSIS
#   the lines after them, up to the first blank line       -> DESCRIPTION
#   an unindented line ending in ':' ("Exit status:")      -> a section
#   "  TERM   text" (two spaces, a term, two or more
#   spaces, its text), continued by deeper-indented lines   -> a tagged item
#   other lines                                            -> paragraph text
# versionfile holds the --version output: its lines after the first become
# the COPYRIGHT section. extra is roff appended as it is (sections no help
# text holds: the service, files, see also), COPYRIGHT going before its
# SEE ALSO.

function esc(text) {
    gsub(/\\/, "\\e", text)
    gsub(/-/, "\\-", text)
    if (text ~ /^[.']/) text = "\\&" text
    return text
}

# The term of an item: the first word bold, capitalised words (values to
# fill in) italic, the rest bold.
function term(text,    n, words, i, out, w) {
    n = split(text, words, / +/)
    out = ""
    for (i = 1; i <= n; ++i) {
        w = esc(words[i])
        if (i > 1 && words[i] ~ /^[A-Z][A-Z:_.]*$/) {
            out = out " \\fI" w "\\fR"
        } else {
            out = out (i > 1 ? " " : "") "\\fB" w "\\fR"
        }
    }
    return out
}

function indent(line) {
    match(line, /^ */)
    return RLENGTH
}

{ lines[++count] = $0 }

END {
    upper = toupper(name)
    print ".\\\" Made from \"" name " --help\" and \"" name " --version\" at build time:"
    print ".\\\" change the program's help text, not this file."
    print ".TH " upper " 1 \"" date "\" \"Quorvane " version "\" \"User Commands\""
    print ".SH NAME"
    print esc(name) " \\- " esc(summary)

    i = 1
    print ".SH SYNOPSIS"
    print ".nf"
    while (i <= count && lines[i] ~ /^(Usage:|  or:)/) {
        line = lines[i++]
        sub(/^(Usage:|  or:) +/, "", line)
        rest = substr(line, length(name) + 1)
        print "\\fB" esc(name) "\\fR" esc(rest)
    }
    print ".fi"

    print ".SH DESCRIPTION"
    paragraph = 0
    for (; i <= count; ++i) {
        line = lines[i]
        if (line ~ /^[^ ].*:$/) {
            # A section heading: "Exit status:" -> EXIT STATUS.
            heading = toupper(substr(line, 1, length(line) - 1))
            print ".SH " heading
            paragraph = 0
        } else if (line ~ /^ *$/) {
            paragraph = 0
        } else if (indent(line) == 2 && match(line, /[^ ]  +[^ ]/)) {
            print ".TP"
            print term(substr(line, 3, RSTART - 2))
            text = substr(line, RSTART + 1)
            sub(/^ +/, "", text)
            print esc(text)
            paragraph = 1
            item = 1
        } else if (indent(line) == 2 && i < count && indent(lines[i + 1]) > 2 &&
                   lines[i + 1] !~ /^ *$/) {
            # A term too long to share its line with its text.
            print ".TP"
            sub(/^ +/, "", line)
            print term(line)
            paragraph = 1
            item = 1
        } else if (indent(line) > 2 && paragraph) {
            # The text of an item or a paragraph, continued.
            sub(/^ +/, "", line)
            print esc(line)
        } else {
            if (!paragraph || item) print ".PP"
            sub(/^ +/, "", line)
            print esc(line)
            paragraph = 1
            item = 0
        }
    }

    # The extra sections, with COPYRIGHT put before SEE ALSO (the last one).
    copyright = ""
    while ((getline line < versionfile) > 0) {
        if (++seen == 1) continue
        copyright = copyright (copyright == "" ? "" : ".br\n") esc(line) "\n"
    }
    if (copyright != "") copyright = ".SH COPYRIGHT\n" copyright
    if (extra != "") {
        while ((getline line < extra) > 0) {
            if (line ~ /^\.SH "?SEE ALSO/ && copyright != "") {
                printf "%s", copyright
                copyright = ""
            }
            print line
        }
    }
    printf "%s", copyright
}
