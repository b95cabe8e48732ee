#!/usr/bin/env bash
# Runs the helper's benchmark: as root, in a private mount namespace with an empty tmpfs over
# /run (the helper's fixed socket path then lies in the namespace, not on the machine; /tmp
# stays, since the checkout may live there), the built vantrel-bench starts the Release helper,
# nginx, the Go peer and the raw ping-pong, measures them side by side and writes the table.
#   bench/run.sh BUILD_DIR OUTPUT_FILE [vantrel-bench options]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
out=${2:?output file}
shift 2
source=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

if [[ ${VANTREL_BENCH_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "make bench needs root (it runs the helper as its service would)" >&2; exit 1; }
    VANTREL_BENCH_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$build" "$out" "$@"
fi

# nginx runs from its own prefix; whatever happens to the run, its master goes with it.
prefix=$build/nginx-peer
stop_nginx() {
    if [[ -s $prefix/nginx.pid ]]; then
        local pid
        pid=$(cat "$prefix/nginx.pid")
        if kill -0 "$pid" 2>/dev/null; then
            kill -QUIT "$pid" 2>/dev/null || true
        fi
        rm -f "$prefix/nginx.pid"
    fi
}
trap stop_nginx EXIT
stop_nginx

mount -t tmpfs -o mode=0755 tmpfs /run
mkdir -p /run/vantrel

"$build/bin/vantrel-bench" --build "$build" --source "$source" --out "$out" "$@"
