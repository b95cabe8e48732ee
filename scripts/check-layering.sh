#!/bin/sh
# The tree's layers, and the one way its includes and links run:
#
#   base       nothing of ours
#   protocol   base
#   client     protocol, base
#   helper     protocol, base; never client (and inside it, hub/ never includes linux/)
#   interface  client, protocol, base, and the runner's embedder it is drawn on
#   helperctl  client, protocol, base
#   core       protocol
#   runner     the interface, by its one entry point (desktop-runner/ outside interface/)
#
# The includes are read from the sources; the links from the build's link graph, which CMake
# writes at configure time (cmake/link_graph.cmake). Tests and the bench link what they use and
# are not checked. Prints every include and link that runs the wrong way and fails when there is
# one, or when a layer has no sources or the link graph is missing.
#
# Usage: check-layering.sh [repository root [link graph]]
# (default: the root above this script, and <root>/build/layering/links.txt)
set -eu

root=${1:-$(dirname "$0")/..}
links=${2:-$root/build/layering/links.txt}
status=0

# The layers each layer may use, itself included.
allowed() {
    case $1 in
        base) echo "base" ;;
        protocol) echo "protocol base" ;;
        client) echo "client protocol base" ;;
        helper) echo "helper protocol base digest" ;;
        interface) echo "interface client protocol base runner" ;;
        helperctl) echo "helperctl client protocol base digest" ;;
        core) echo "core protocol" ;;
        runner) echo "runner interface digest" ;;
        digest) echo "digest protocol base" ;;
    esac
}

# The layer of a folder below the root; nothing for the folders that are not checked. The
# per-executable Core digest (cmake/core_digest.cmake) is a layer of its own.
folder_layer() {
    case $1 in
        base | base/*) echo base ;;
        protocol | protocol/*) echo protocol ;;
        client | client/*) echo client ;;
        helper | helper/*) echo helper ;;
        desktop-runner/interface | desktop-runner/interface/*) echo interface ;;
        desktop-runner | desktop-runner/*) echo runner ;;
        helperctl | helperctl/*) echo helperctl ;;
        core | core/*) echo core ;;
        cmake) echo digest ;;
    esac
}

# The layer a quoted include path belongs to, by its first directory; nothing for a header of
# the including folder itself or of a library outside ours.
include_layer() {
    case $1 in
        base/*) echo base ;;
        protocol/*) echo protocol ;;
        client/*) echo client ;;
        service/* | helper/*) echo helper ;;
    esac
}

is_allowed() { # from to
    for permitted in $(allowed "$1"); do
        [ "$permitted" = "$2" ] && return 0
    done
    return 1
}

# The sources of folder `$1`, without the folders named after it.
sources_in() {
    dir=$root/$1
    shift
    prune=""
    for skip in "$@"; do
        prune="$prune -path $root/$skip -prune -o"
    done
    # shellcheck disable=SC2086 # the prune clauses are words of find's expression
    find "$dir" $prune -type f \( -name '*.[ch]pp' -o -name '*.cc' -o -name '*.h' \) -print
}

# The includes of ours in the sources `$@`, each as "file:line:path".
includes_of() {
    grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](base|protocol|client|service|helper)/' "$@" |
        sed -E "s|^$root/||; s|^([^:]*:[0-9]+):[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]([^\">]*)[\">].*|\\1:\\2|" || true
}

check_includes() { # layer folder [folders left out]
    layer=$1
    shift
    sources=$(sources_in "$@")
    if [ -z "$sources" ]; then
        echo "check-layering: no sources in $root/$1" >&2
        status=1
        return
    fi
    # shellcheck disable=SC2086 # one word per source file
    for entry in $(includes_of $sources); do
        path=${entry##*:}
        target=$(include_layer "$path")
        if [ -n "$target" ] && ! is_allowed "$layer" "$target"; then
            echo "$layer must not include $target: ${entry%:*}: $path" >&2
            status=1
        fi
    done
}

check_includes base base
check_includes protocol protocol
check_includes client client
check_includes helper helper
check_includes interface desktop-runner/interface
check_includes helperctl helperctl
check_includes core core
check_includes runner desktop-runner desktop-runner/interface

# Inside the helper, the request path's decisions (hub/) know nothing of the runtime (linux/).
# shellcheck disable=SC2046 # one word per source file
found=$(grep -HnE '^[[:space:]]*#[[:space:]]*include[[:space:]]*("|<service/)([^">]*/)?linux/' \
    $(sources_in helper/src/service/hub) || true)
if [ -n "$found" ]; then
    printf '%s\n' "$found" | sed "s|^$root/||; s|^|hub must not include linux: |" >&2
    status=1
fi

if [ ! -r "$links" ]; then
    echo "check-layering: no link graph at $links (configure the build first)" >&2
    status=1
elif [ ! -s "$links" ]; then
    echo "check-layering: the link graph $links is empty" >&2
    status=1
else
    while read -r from from_folder to to_folder; do
        [ -n "$from" ] || continue
        from_layer=$(folder_layer "$from_folder")
        to_layer=$(folder_layer "$to_folder")
        if [ -n "$from_layer" ] && [ -n "$to_layer" ] && ! is_allowed "$from_layer" "$to_layer"; then
            echo "$from_layer must not link $to_layer: $from ($from_folder) links $to ($to_folder)" >&2
            status=1
        fi
    done <"$links"
fi

if [ "$status" -eq 0 ]; then
    echo "check-layering: includes and links run one way (base <- protocol <- client <- interface, helperctl; helper over protocol and base)"
fi
exit "$status"
