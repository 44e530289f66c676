# shellcheck shell=bash
# Sourced by the build scripts (not run on its own).
#
# install_packages TAG PACKAGE...
#   Installs the Debian packages given, when any are; TAG starts the lines it
#   prints. Fails, saying so, when not root or when apt-get fails.
install_packages() {
    local tag=$1
    shift
    (($#)) || return 0
    echo "$tag: installing $*"
    if [[ $(id -u) -ne 0 ]]; then
        echo "$tag: not root; install $* first" >&2
        return 1
    fi
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq \
        "$@" >/dev/null
}
