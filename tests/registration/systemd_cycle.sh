#!/usr/bin/env bash
# Installs, uses and uninstalls the helper against a real systemd: a throwaway systemd booted as
# PID 1 of a systemd-nspawn container whose root is a copy-on-write overlay of this machine's /,
# with an empty /etc/systemd/system. Every mount lives in a private mount namespace and the
# container gets a cgroup of its own, so the machine's systemd, /run and units are never touched.
#
#   systemd_cycle.sh HELPER CORE
#
# Exits 77 (skipped) with the reason when the container cannot be started here.
set -uo pipefail

helper_binary=$1
core_binary=$2
owner=65534        # nobody, whose primary group is 65534 as well
other_user=1       # daemon: another user, outside the owner's group
session=0123456789abcdef0123456789abcdef

source "$(dirname "$0")/../support/systemd_container.sh"
container_requirements
command -v curl >/dev/null || skip "curl is not installed"

share=$container_state/opt-vantrel
as_owner() { inside setpriv --reuid="$owner" --regid="$owner" --clear-groups "$@"; }

source "$(dirname "$0")/../support/expectations.sh"
# Runs the helper inside the container as root; sets $status and $errors, the helper's own report
# (systemctl's messages, which share its standard error, come before it and are left out).
helper() {
    local output
    output=$(inside "$@" 2>&1 >/dev/null)
    status=$?
    errors=$(sed -n '/^Error: /,$p' <<<"$output")
}
http() { curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock "$@"; }
wait_for_socket() {
    for _ in $(seq 50); do inside test -S /run/vantrel/helper.sock && return 0; sleep 0.1; done
    return 1
}

mkdir -p "$share"
chmod 0755 "$share"
cp "$helper_binary" "$share/helper"
cp "$core_binary" "$share/VantrelCore"
chmod 0755 "$share/helper" "$share/VantrelCore"
core_sha256=$(sha256sum "$share/VantrelCore" | cut -d' ' -f1)
container_boot --bind-ro="$share:/opt/vantrel"
echo "container $container_name is up"

expected_unit=$(printf '%s\n' '[Unit]' \
    'Description=Vantrel Helper starts the Vantrel Core with the privileges TUN mode needs.' \
    'After=nftables.service iptables.service' 'StartLimitIntervalSec=60' 'StartLimitBurst=5' '' '[Service]' \
    'Type=simple' 'ExecStart="/opt/vantrel/helper"' "Group=$owner" "Environment=QUORVEX_HELPER_OWNER_UID=$owner" \
    "Environment=QUORVEX_HELPER_OWNER_GID=$owner" 'RuntimeDirectory=vantrel' 'RuntimeDirectoryMode=0755' \
    'Restart=on-failure' 'RestartSec=5' 'Delegate=yes' '' '[Install]' 'WantedBy=multi-user.target'; echo x)
expected_unit=${expected_unit%x}

# A machine where the helper was never installed: systemd prints no ExecStart line for the
# unknown unit, and both commands must still go ahead.
helper /opt/vantrel/helper uninstall
expect "uninstall with nothing installed" "$status:$errors" "0:"
helper SUDO_UID=$owner /opt/vantrel/helper install
expect "install by the owner through sudo" "$status:$errors" "0:"
expect "unit file bytes" "$(inside cat /etc/systemd/system/vantrel-helper.service; echo x)" "${expected_unit}x"
expect "unit file mode and owner" "$(inside stat -c '%a %u %F' /etc/systemd/system/vantrel-helper.service)" \
    "644 0 regular file"
expect "service active" "$(inside systemctl is-active vantrel-helper)" "active"
expect "service enabled" "$(inside systemctl is-enabled vantrel-helper)" "enabled"
wait_for_socket || fail "no socket at /run/vantrel/helper.sock"
expect "socket mode and group" "$(inside stat -c '%a %g %F' /run/vantrel/helper.sock)" "660 $owner socket"

ping=$(as_owner curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock -i \
    "http://localhost/ping?coreSha256=$core_sha256" | tr -d '\r')
expect "ping status" "$(head -1 <<<"$ping")" "HTTP/1.1 200 OK"
expect "ping protocol header" "$(grep -i '^x-quorvex-helper-protocol:' <<<"$ping")" "x-quorvex-helper-protocol: 6"
[[ $ping == *"/opt/vantrel/helper"* ]] || fail "ping does not name the helper: $ping"

as_owner /usr/bin/python3 -c 'import socket; socket.socket(socket.AF_UNIX).bind("/tmp/QuorvexSocket_4242.sock")'
started=$(as_owner curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock -X POST \
    -H 'Content-Type: application/json' \
    --data "{\"address\":\"/tmp/QuorvexSocket_4242.sock\",\"sessionId\":\"$session\"}" http://localhost/start)
core_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$started")
expect "start reply" "$started" "{\"sessionId\":\"$session\",\"pid\":$core_pid}"
if [[ -n $core_pid ]]; then
    expect "Core identity (real, effective uid)" "$(inside awk '/^Uid:/ {print $2, $3}' "/proc/$core_pid/status")" \
        "$owner 0"
    expect "Core executable" "$(inside readlink "/proc/$core_pid/exe")" "/opt/vantrel/VantrelCore"
fi
stopped=$(as_owner curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock -X POST \
    -H 'Content-Type: application/json' --data "{\"sessionId\":\"$session\"}" -o /dev/null -w '%{http_code}' \
    http://localhost/stop)
expect "stop status" "$stopped" "200"
if [[ -n $core_pid ]]; then
    for _ in $(seq 50); do inside test -e "/proc/$core_pid" || break; sleep 0.1; done
    inside test -e "/proc/$core_pid" && fail "the Core still runs after stop"
fi

# The journal has the helper's lines, with their priority, and the Core's lines, tagged with the
# Core's pid. A restart while a Core runs, as an upgrade does, says why the Core went down.
journal() { inside journalctl --no-pager -u vantrel-helper "$@"; }
journal_shows() { # PATTERN JOURNALCTL-ARGUMENT...: journald writes what it receives a moment later
    local pattern=$1
    shift
    for _ in $(seq 50); do journal "$@" | grep -qE -- "$pattern" && return 0; sleep 0.1; done
    return 1
}
as_owner curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock -o /dev/null \
    "http://localhost/ping?coreSha256=$(printf '0%.0s' {1..64})"
journal_shows '^Helper ping rejected a Core SHA256 mismatch$' -p warning..warning -o cat ||
    fail "no warning in the journal for the refused ping"
if [[ -n $core_pid ]]; then
    journal_shows "^VantrelCore stand-in started, pid $core_pid\$" -p info..info "CORE_PID=$core_pid" -o cat ||
        fail "the Core's lines are not in the journal with CORE_PID=$core_pid"
fi
restarted=$(as_owner curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock -X POST \
    -H 'Content-Type: application/json' \
    --data "{\"address\":\"/tmp/QuorvexSocket_4242.sock\",\"sessionId\":\"$session\"}" http://localhost/start)
running_pid=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' <<<"$restarted")
inside systemctl restart vantrel-helper
wait_for_socket || fail "no socket after the restart"
# systemd's stop signals the whole control group, the Core included, so the Core may end by that
# SIGTERM before the service's own shutdown stops it: then the reader says it exited on its own.
stamp='^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}([+-][0-9:]{4,5}|Z) [^ ]+ '
for line in "systemd\[1\]: Started vantrel-helper\.service" \
    "vantrel-helper\[[0-9]+\]: VantrelCore stand-in started, pid $running_pid\$" \
    "vantrel-helper\[[0-9]+\]: (Helper stopped the Core \(pid $running_pid, session $session\) because the service is stopping|Core exited on its own: .*)\$" \
    "systemd\[1\]: Stopped vantrel-helper\.service"; do
    journal_shows "$stamp$line" -o short-iso || fail "no line with its time in journalctl -u vantrel-helper: $line"
done

# Root may open the socket but is not the owner: the connection is closed without a reply.
refused=$(inside curl -sS --max-time 10 --unix-socket /run/vantrel/helper.sock -o /dev/null -w '%{http_code}' \
    "http://localhost/ping?coreSha256=$core_sha256" 2>/dev/null)
expect "root refused without a reply" "$refused" "000"
refused=$(inside setpriv --reuid=$other_user --regid=$other_user --clear-groups curl -sS --max-time 10 \
    --unix-socket /run/vantrel/helper.sock -o /dev/null -w '%{http_code}' http://localhost/logs 2>/dev/null)
expect "user outside the owner's group cannot connect" "$refused" "000"

before=$(inside systemctl show -P MainPID vantrel-helper)
inside systemctl reset-failed
helper SUDO_UID=$owner /opt/vantrel/helper install
expect "install again by the owner" "$status:$errors" "0:"
after=$(inside systemctl show -P MainPID vantrel-helper)
[[ $after != 0 && $after != "$before" ]] || fail "install again did not restart the service ($before, then $after)"
expect "service active after install again" "$(inside systemctl is-active vantrel-helper)" "active"

helper SUDO_UID=$other_user /opt/vantrel/helper install
expect "install by a second user" "$status:$errors" \
    "1:Error: the Helper is already installed for UID $owner; uninstall it as that user first"

inside mkdir /etc/systemd/system/vantrel-helper.service.d
inside sh -c 'printf "[Service]\nEnvironment=EXTRA=1\n" >/etc/systemd/system/vantrel-helper.service.d/override.conf'
inside systemctl daemon-reload
overridden="1:Error: effective helper unit is not the owned unit without overrides"
helper SUDO_UID=$owner /opt/vantrel/helper install
expect "install refused with a drop-in" "$status:$errors" "$overridden"
helper /opt/vantrel/helper uninstall
expect "uninstall refused with a drop-in" "$status:$errors" "$overridden"
inside rm -r /etc/systemd/system/vantrel-helper.service.d
inside systemctl daemon-reload
inside systemctl reset-failed

# Any root user may remove the registration; the owner is not compared.
helper SUDO_UID=$other_user /opt/vantrel/helper uninstall
expect "uninstall by another root user" "$status:$errors" "0:"
inside test -e /etc/systemd/system/vantrel-helper.service && fail "the unit file is still there"
inside test -e /run/vantrel && fail "the runtime directory is still there"
expect "systemd forgot the unit" "$(inside systemctl show -P LoadState vantrel-helper)" "not-found"
expect "no unit file loaded" "$(inside systemctl show -P FragmentPath vantrel-helper)" ""

# A directory whose name systemd refuses in a program's path: install refuses it before it writes
# anything. A unit an unchecked install wrote there (systemd loads it as a bad setting: no command,
# and it cannot be stopped) is removed by uninstall from that very executable.
refused_dir='/srv/it"s'
inside mkdir -p "$refused_dir"
inside cp /opt/vantrel/helper "$refused_dir/helper"
inside chmod 0755 "$refused_dir" "$refused_dir/helper"
helper SUDO_UID=$owner "$refused_dir/helper" install
expect "install refused from a directory systemd rejects" "$status:$errors" \
    '1:Error: helper executable path cannot be represented safely in a systemd unit: it holds a double quote ("), which systemd does not accept in the path of a program; move the helper to a directory whose path has none'
inside test -e /etc/systemd/system/vantrel-helper.service && fail "the refused install wrote a unit file"
printf '%s' "$expected_unit" | sed 's|^ExecStart=.*|ExecStart="/srv/it\\"s/helper"|' |
    inside sh -c 'cat >/etc/systemd/system/vantrel-helper.service'
inside systemctl daemon-reload
inside systemctl enable vantrel-helper 2>/dev/null
expect "systemd refuses the unit" "$(inside systemctl show -P LoadState vantrel-helper)" "bad-setting"
helper "$refused_dir/helper" uninstall
expect "uninstall of the unit systemd refused" "$status:$errors" "0:"
inside test -e /etc/systemd/system/vantrel-helper.service && fail "the refused unit file is still there"
inside test -e /etc/systemd/system/multi-user.target.wants/vantrel-helper.service && fail "the refused unit is still enabled"
expect "systemd forgot the refused unit" "$(inside systemctl show -P LoadState vantrel-helper)" "not-found"

if ((failures > 0)); then
    echo "--- journal of vantrel-helper ---"
    inside journalctl --no-pager -u vantrel-helper | tail -40
    echo "$failures check(s) failed"
    exit 1
fi
echo "all checks passed"
