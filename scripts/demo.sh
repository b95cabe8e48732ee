#!/usr/bin/env bash
# A short tour of the helper at work: the service runs as root in a private mount namespace
# (its own /run), serves a demo owner, refuses everyone else, starts and stops the Core. Then the
# desktop app, as the demo owner on a virtual display, connects and disconnects (demo-runner.sh),
# and a screenshot of it connected lands in the build directory. Last, the service stops cleanly
# on SIGTERM.
set -euo pipefail
build=$(cd "${1:-build}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)

if [[ ${VANTREL_DEMO_INSIDE:-} != 1 ]]; then
    [[ $(id -u) -eq 0 ]] || { echo "make demo needs root (it runs the helper as a service would)" >&2; exit 1; }
    exec env VANTREL_DEMO_INSIDE=1 unshare --mount --propagation private bash "$0" "$build"
fi

OWNER=4242      # the demo owner: an account only inside this namespace
STRANGER=4243   # another user in the owner's group
bin=$build/bin
ctl=$bin/vantrel-helperctl

step() { if [[ -t 1 ]]; then printf "\n\033[1m== %s\033[0m\n" "$*"; else printf "\n== %s\n" "$*"; fi; }
as_user() { local uid=$1 gid=$2; shift 2; setpriv --reuid "$uid" --regid "$gid" --clear-groups "$@"; }
show() { printf '$ %s\n' "$*"; }

source "$here/demo-owner.sh"
owner_namespace "$OWNER" "$bin/helper"

step "Start the helper service for owner uid $OWNER (as systemd would: root, group $OWNER)"
owner_helper_start "$OWNER" "$bin/helper" /run/helper.out
helper=$helper_pid
echo "helper pid $helper"
show "stat /run/vantrel/helper.sock"
stat -c '%A %u:%g %n' /run/vantrel/helper.sock

step "The owner pings with the Core digest this build knows"
show "vantrel-helperctl ping"
as_user $OWNER $OWNER "$ctl" ping

step "Root and a user of the owner's group are refused (closed without a word)"
show "vantrel-helperctl logs   # as root"
"$ctl" logs || echo "(exit status $?)"
show "vantrel-helperctl logs   # as uid $STRANGER, group $OWNER"
as_user $STRANGER $OWNER "$ctl" logs || echo "(exit status $?)"

step "The owner listens on a control socket, as the desktop app does, and starts the Core"
address=/tmp/QuorvexSocket_$$.sock
session=0123456789abcdef0123456789abcdef
# The app's side of the control socket: listen as the owner and print each line the Core sends.
as_user $OWNER $OWNER /usr/bin/python3 -u -c '
import os, socket, sys
path = sys.argv[1]
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
os.chmod(path, 0o600)
listener.listen(1)
print("listening", flush=True)
connection, _ = listener.accept()
for line in connection.makefile("r", encoding="utf-8"):
    print("control socket: " + line.rstrip("\n"), flush=True)
' "$address" >/run/control.out 2>&1 &
listener=$!
trap 'kill $listener 2>/dev/null || true; rm -f "$address"' EXIT
for _ in $(seq 100); do grep -q listening /run/control.out 2>/dev/null && break; sleep 0.05; done
stat -c '%A %u:%g %n' "$address"
show "vantrel-helperctl start --json $address $session"
reply=$(as_user $OWNER $OWNER "$ctl" start --json "$address" "$session")
echo "$reply"
pid=$(sed -E 's/.*"pid":([0-9]+).*/\1/' <<<"$reply")
for _ in $(seq 100); do grep -q "control socket: up" /run/control.out && break; sleep 0.05; done
echo "Core $pid, from /proc/$pid/status (real, effective, saved, filesystem):"
grep -E '^(Uid|Gid):' "/proc/$pid/status"
echo "What the Core said on the control socket:"
grep "control socket:" /run/control.out

step "The helper log holds the Core's own lines"
show "vantrel-helperctl logs"
as_user $OWNER $OWNER "$ctl" logs

step "Stop the Core, and the log after it"
show "vantrel-helperctl stop $session"
as_user $OWNER $OWNER "$ctl" stop "$session"
wait "$listener" || true
echo "Its last word on the control socket:"
tail -n 1 /run/control.out
show "vantrel-helperctl stop $session   # again"
as_user $OWNER $OWNER "$ctl" stop "$session"
show "vantrel-helperctl logs"
as_user $OWNER $OWNER "$ctl" logs

step "The desktop app, as the owner: Disconnected, Connect, Connected, Disconnect"
bash "$here/demo-runner.sh" "$build" "$OWNER"

step "SIGTERM: the service drains and exits"
kill -TERM "$helper"
status=0
wait "$helper" || status=$?
echo "helper exit status: $status"
echo "helper's own output while serving: $(wc -c </run/helper.out) bytes"
[[ $status -eq 0 ]]

step "The desktop app, connected, with the Core's lines in its log pane"
echo "$build/demo-connected.png"
