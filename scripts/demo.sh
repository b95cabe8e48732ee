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

step "The owner creates a control socket and starts the Core"
address=/tmp/QuorvexSocket_$$.sock
trap 'rm -f "$address"' EXIT
session=0123456789abcdef0123456789abcdef
as_user $OWNER $OWNER /usr/bin/python3 -c "import socket; socket.socket(socket.AF_UNIX).bind('$address')"
stat -c '%A %u:%g %n' "$address"
show "vantrel-helperctl start --json $address $session"
reply=$(as_user $OWNER $OWNER "$ctl" start --json "$address" "$session")
echo "$reply"
pid=$(sed -E 's/.*"pid":([0-9]+).*/\1/' <<<"$reply")
sleep 0.3
echo "Core $pid, from /proc/$pid/status (real, effective, saved, filesystem):"
grep -E '^(Uid|Gid):' "/proc/$pid/status"

step "The helper log holds the Core's own lines"
show "vantrel-helperctl logs"
as_user $OWNER $OWNER "$ctl" logs

step "Stop the Core, and the log after it"
show "vantrel-helperctl stop $session"
as_user $OWNER $OWNER "$ctl" stop "$session"
show "vantrel-helperctl stop $session   # again"
as_user $OWNER $OWNER "$ctl" stop "$session"
show "vantrel-helperctl logs"
as_user $OWNER $OWNER "$ctl" logs

step "The desktop app, as the owner: Ready, Connect, Connected, Disconnect"
bash "$here/demo-runner.sh" "$build" "$OWNER"

step "SIGTERM: the service drains and exits"
kill -TERM "$helper"
status=0
wait "$helper" || status=$?
echo "helper exit status: $status"
echo "helper's own output while serving: $(wc -c </run/helper.out) bytes"
[[ $status -eq 0 ]]
