#!/usr/bin/env bash
# Starts the desktop runner on a virtual X display for a moment and saves a screenshot of its
# window into the build directory given as $1.
set -euo pipefail

build=$(cd "${1:?usage: demo-runner.sh BUILD_DIR}" && pwd)
runner="$build/bin/desktop-runner"
[[ -x $runner ]] || { echo "demo-runner: $runner is not built" >&2; exit 1; }
screenshot="$build/desktop-runner.png"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Runs inside the virtual display and a private session bus.
cat >"$work/inside.sh" <<'INSIDE'
set -euo pipefail
runner=$1 screenshot=$2 trace=$3
export VANTREL_RUNNER_TRACE=$trace NO_AT_BRIDGE=1 GDK_BACKEND=x11
"$runner" --demo &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do
    grep -q '^window-shown' "$trace" 2>/dev/null && break
    sleep 0.2
done
window=$(sed -n 's/^window-shown.* xid=\(0x[0-9a-f]*\).*/\1/p' "$trace" | head -n1)
[[ -n $window ]] || { echo "demo-runner: the runner showed no window" >&2; exit 1; }
sleep 0.5 # let the first frame settle
import -window "$window" "$screenshot"
INSIDE

xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- bash "$work/inside.sh" "$runner" "$screenshot" "$work/trace" 2>"$work/log" \
    || { cat "$work/log" >&2; exit 1; }
echo "Desktop runner screenshot: $screenshot"
