# shellcheck shell=bash
# Sourced by the build scripts (not run on its own). The package names are in
# scripts/packages.txt, one a line, under [group] headings.
#
# package_list [GROUP...]
#   Prints the packages of the groups named (of every group when none is),
#   one a line, each once; fails on a group the file does not have.
# missing_packages [GROUP...]
#   Prints the packages of the groups named that are not installed yet.
# install_packages TAG [GROUP...]
#   Installs those of the packages that are not installed yet; TAG starts the
#   lines it prints. Does nothing where dpkg is not there (not Debian: the
#   packages are then the user's business). Fails, saying so, when something
#   is missing and it is not root, or when apt-get fails. Waits up to 10
#   minutes for another apt or dpkg to let go of its lock.

QUORVANE_PACKAGE_FILE=${QUORVANE_PACKAGE_FILE:-$(dirname "${BASH_SOURCE[0]}")/packages.txt}

package_list() {
    awk -v groups=" $* " '
        /^[[:space:]]*(#|$)/ { next }
        /^\[.*\][[:space:]]*$/ {
            group = $0
            gsub(/^\[|\][[:space:]]*$/, "", group)
            known[group] = 1
            wanted = (groups == "  " || index(groups, " " group " ") > 0)
            next
        }
        wanted && !seen[$1]++ { print $1 }
        END {
            n = split(groups, asked, " ")
            for (i = 1; i <= n; i++) {
                if (!(asked[i] in known)) {
                    print "no package group [" asked[i] "] in " FILENAME > "/dev/stderr"
                    exit 1
                }
            }
        }
    ' "$QUORVANE_PACKAGE_FILE"
}

# package_groups
#   Prints the group names of scripts/packages.txt, one a line.
package_groups() {
    sed -n 's/^\[\(.*\)\][[:space:]]*$/\1/p' "$QUORVANE_PACKAGE_FILE"
}

# missing_packages [GROUP...]
#   Prints those of the groups' packages that are not installed, on one line
#   (nothing where dpkg is not there).
missing_packages() {
    command -v dpkg-query >/dev/null 2>&1 || return 0
    local wanted package missing=()
    wanted=$(package_list "$@") || return 1
    for package in $wanted; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
            missing+=("$package")
    done
    echo "${missing[*]}"
}

install_packages() {
    local tag=$1 missing
    shift
    missing=$(missing_packages "$@") || return 1
    [[ -n $missing ]] || return 0
    echo "$tag: installing $missing"
    if [[ $(id -u) -ne 0 ]]; then
        echo "$tag: not root; install $missing first" >&2
        return 1
    fi
    # Another apt or dpkg (an unattended upgrade on a fresh machine) may
    # hold the lock: wait up to 10 minutes for it instead of failing.
    local wait_lock=(-o DPkg::Lock::Timeout=600)
    # shellcheck disable=SC2086
    apt-get "${wait_lock[@]}" update -qq &&
        DEBIAN_FRONTEND=noninteractive apt-get "${wait_lock[@]}" install -y -qq \
            --no-install-recommends $missing >/dev/null
}
