#!/usr/bin/env bash
# The desktop app as the demo owner meets it, against the helper that demo.sh runs in its private
# mount namespace: on a virtual X display with a session bus and the accessibility bus, the window
# says Disconnected, Connect starts the Core, and the connected window, with the Core's own lines in its
# log pane, is saved into the build directory. Disconnect then stops the Core. The window is
# worked through the accessibility tree, as the package's GUI test does.
#
#   demo-runner.sh BUILD OWNER_UID      (as root, inside demo.sh's namespace, the helper running)
set -euo pipefail

build=$(cd "${1:?usage: demo-runner.sh BUILD OWNER_UID}" && pwd)
owner=${2:?usage: demo-runner.sh BUILD OWNER_UID}
here=$(cd "$(dirname "$0")" && pwd)
runner=$build/bin/desktop-runner
[[ -x $runner ]] || { echo "demo-runner: $runner is not built" >&2; exit 1; }
screenshot=$build/demo-connected.png
rm -f "$screenshot"

# The owner's home and runtime directory, in the namespace's own /run.
home=/run/demo-home
install -d -m 0700 -o "$owner" -g "$owner" "$home" "$home/runtime"
install -m 0644 "$here/../packaging/tests/gui_driver.py" "$home/gui_driver.py"

# Runs as the owner, inside the virtual display and a private session bus.
cat >"$home/inside.sh" <<'INSIDE'
set -uo pipefail
runner=$1
export VANTREL_RUNNER_TRACE=$HOME/trace GDK_BACKEND=x11
gui() { /usr/bin/python3 "$HOME/gui_driver.py" "$@"; }
# say WHAT STEP...: one step, and what the window then says (on descriptor 3, the demo's output).
say() {
    local what=$1 said
    shift
    said=$(gui "$@") || { echo "demo-runner: $what did not happen" >&2; exit 1; }
    printf '%s\n' "$what:" "$said" | sed '2,$s/^/    /' >&3
}
"$runner" 2>"$HOME/app.log" &
app=$!
trap 'kill "$app" 2>/dev/null; wait "$app" 2>/dev/null' EXIT
say "The window" window 20
say "The state line" text State Disconnected --timeout 15
gui click Connect >/dev/null || exit 1
say "After Connect, the state line" text State Connected --timeout 15
say "The log pane" contains "Helper log" "VantrelCore stand-in started, pid " --timeout 15
window=$(sed -n 's/^window-shown.* xid=\(0x[0-9a-f]*\).*/\1/p' "$HOME/trace" | tail -n1)
sleep 0.3 # the last change drawn
import -window "${window:-root}" "$HOME/connected.png"
gui click Disconnect >/dev/null || exit 1
say "After Disconnect, the state line" text State Disconnected --timeout 15
INSIDE

status=0
setpriv --reuid "$owner" --regid "$owner" --clear-groups \
    env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER=vantreldemo LOGNAME=vantreldemo LANG=C.UTF-8 \
    XDG_RUNTIME_DIR="$home/runtime" \
    xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" \
    dbus-run-session -- bash "$home/inside.sh" "$runner" 3>&1 >"$home/session.log" 2>&1 || status=$?
if ((status != 0)); then
    grep -v -e '^dbus-daemon\[' -e '^SpiRegistry' "$home/session.log" >&2
    tail -5 "$home/app.log" >&2
    exit "$status"
fi
cp "$home/connected.png" "$screenshot"
echo "Screenshot of the connected window: $screenshot"
