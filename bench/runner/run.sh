#!/usr/bin/env bash
# The desktop app's launch figures: as root, in a private mount namespace (its own /run), the
# helper runs for the demo owner, and launch_bench.py starts the app as that owner again and
# again on a virtual X display with a session bus and the accessibility bus, timing the window
# and the first state.
#   bench/runner/run.sh BUILD_DIR [RUNS]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-10}
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)

if [[ ${VANTREL_BENCH_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "make bench-runner needs root (it runs the helper as its service would)" >&2; exit 1; }
    VANTREL_BENCH_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$build" "$runs"
fi

owner=4242
source "$scripts/demo-owner.sh"
owner_namespace "$owner" "$build/bin/helper"
owner_helper_start "$owner" "$build/bin/helper" /run/helper.out
trap 'kill -TERM "$helper_pid"; wait "$helper_pid"' EXIT

home=/run/demo-home
install -d -m 0700 -o "$owner" -g "$owner" "$home" "$home/runtime"
install -m 0644 "$here/launch_bench.py" "$home/launch_bench.py"
# The reference: a minimal GTK 3 window (one label, one button), built here and measured in the
# same run, so that the app's figures compare with what GTK itself costs on this machine now.
# shellcheck disable=SC2046
cc -O2 -o "$home/reference-window" "$here/reference_window.c" $(pkg-config --cflags --libs gtk+-3.0)
chmod 0755 "$home/reference-window"
echo "Desktop app launches: $runs, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# launches [launch_bench.py OPTION...]: one series, as the owner, in a session of its own.
launches() {
    setpriv --reuid "$owner" --regid "$owner" --clear-groups \
        env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER=vantreldemo LOGNAME=vantreldemo LANG=C.UTF-8 \
        XDG_RUNTIME_DIR="$home/runtime" GDK_BACKEND=x11 \
        xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
        dbus-run-session -- /usr/bin/python3 "$home/launch_bench.py" "${program:-$build/bin/desktop-runner}" \
        --runs "$runs" "$@" \
        2>"$home/session.log" | grep -v '^SpiRegistry daemon'   # the accessibility registry's greeting
    local status=${PIPESTATUS[0]}
    ((status == 0)) || grep -v -e 'fd limit' -e '^dbus-daemon\[' "$home/session.log" >&2
    return "$status"
}
status=0
program="$home/reference-window" launches --name reference || status=1
launches --name app || status=1
launches --no-bridge || status=1
exit $status
