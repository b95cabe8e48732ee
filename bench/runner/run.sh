#!/usr/bin/env bash
# The desktop app's speed: as root, in a private mount namespace (its own /run), the helper runs
# for the demo owner, and launch_bench.py starts the app as that owner again and again on a
# virtual X display with a session bus and the accessibility bus, timing the window and the first
# state against a minimal GTK 3 window measured the same way in the same run; then it drives the
# app through Connect and Disconnect, timing each new state on screen after its event and the main
# loop's stalls. Ends with the goals, met or missed, and exits 1 when one is missed or a series
# failed, saying which.
#   bench/runner/run.sh BUILD_DIR [RUNS [DRIVE_CYCLES]]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
runs=${2:-10}
cycles=${3:-3}
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)

if [[ ${VANTREL_BENCH_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "make bench-runner needs root (it runs the helper as its service would)" >&2; exit 1; }
    VANTREL_BENCH_INSIDE=1 exec unshare --mount --propagation private bash "$0" "$build" "$runs" "$cycles"
fi

owner=4242
source "$scripts/demo-owner.sh"
owner_namespace "$owner" "$build/bin/helper"
owner_helper_start "$owner" "$build/bin/helper" /run/helper.out
# The helper's own end is checked, but never silently decides the bench's status.
stop_helper() {
    kill -TERM "$helper_pid"
    local status=0
    wait "$helper_pid" || status=$?
    if ((status != 0)); then
        echo "bench-runner: the helper ended with status $status on SIGTERM; its last lines:" >&2
        tail -5 /run/helper.out >&2
    fi
}
trap stop_helper EXIT

home=/run/demo-home
install -d -m 0700 -o "$owner" -g "$owner" "$home" "$home/runtime" "$home/figures"
install -m 0644 "$here/launch_bench.py" "$home/launch_bench.py"
# The reference: a minimal GTK 3 window (one label, one button), built here and measured in the
# same run, so that the app's figures compare with what GTK itself costs on this machine now.
# shellcheck disable=SC2046
cc -O2 -o "$home/reference-window" "$here/reference_window.c" $(pkg-config --cflags --libs gtk+-3.0)
chmod 0755 "$home/reference-window"
echo "Desktop app launches: $runs, $(nproc) processors, load average $(cut -d' ' -f1-3 /proc/loadavg)"
# launches NAME [launch_bench.py OPTION...]: one series, as the owner, in a session of its own.
# The X server keeps its state between clients (-noreset): without another client of its own a
# series would otherwise pay for the server's reset before every launch.
launches() {
    local name=$1
    shift
    echo "== $name"
    setpriv --reuid "$owner" --regid "$owner" --clear-groups \
        env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER=vantreldemo LOGNAME=vantreldemo LANG=C.UTF-8 \
        XDG_RUNTIME_DIR="$home/runtime" GDK_BACKEND=x11 \
        xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp -noreset" \
        dbus-run-session -- /usr/bin/python3 "$home/launch_bench.py" "${program:-$build/bin/desktop-runner}" \
        --name "$name" "$@" \
        2>"$home/session.log" | grep -v '^SpiRegistry daemon'   # the accessibility registry's greeting
    local status=${PIPESTATUS[0]}
    if ((status != 0)); then
        echo "bench-runner: the series \"$name\" failed (status $status); its session said:" >&2
        grep -v -e 'fd limit' -e '^dbus-daemon\[' "$home/session.log" >&2 || echo "  (nothing)" >&2
    fi
    return "$status"
}
status=0
program="$home/reference-window" launches reference --runs "$runs" --json "$home/figures/reference.json" || status=1
launches app --runs "$runs" --json "$home/figures/app.json" || status=1
launches "app without the accessibility bridge" --runs "$runs" --no-bridge || status=1
launches "app driven through Connect and Disconnect" --runs 1 --drive "$cycles" --json "$home/figures/drive.json" ||
    status=1
if ((status == 0)); then
    setpriv --reuid "$owner" --regid "$owner" --clear-groups /usr/bin/python3 "$home/launch_bench.py" --verdict \
        "$home/figures/reference.json" "$home/figures/app.json" "$home/figures/drive.json" || status=1
else
    echo "bench-runner: a series failed (above), so the goals were not judged" >&2
fi
echo "load average at the end $(cut -d' ' -f1-3 /proc/loadavg)"
exit $status
