#!/usr/bin/env bash
# What a desktop user meets on a machine that has sudo and no pkexec, in a throwaway systemd
# container: the hints of every command before the helper is registered, `vantrel-helperctl
# setup` and the sentence it prints, a second setup while a Core runs, upgrades while a Core
# runs (the owner's session file as it should be, and hostile), the session that `start`
# remembers, and `remove`. Every scenario's terminal output is printed as the user saw it.
#
#   setup_cycle.sh DEB BUILD
#
# Exits 77 (skipped) with the reason when the container cannot be started here, or when no sudo
# package can be had for it.
set -uo pipefail
deb=$(realpath "$1")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/systemd_container.sh"

container_requirements
command -v strace >/dev/null || skip "strace is not installed (Debian package strace)"

helper=/usr/lib/vantrel/helper
socket=/run/vantrel/helper.sock
session=0123456789abcdef0123456789abcdef
core_address=/tmp/QuorvexSocket_4243.sock

# The packages the container installs: this one, the same one as a later version (only its
# version differs, which is what makes dpkg upgrade), and sudo.
packages=$container_state/packages
mkdir -p "$packages" "$container_state/repack"
cp "$deb" "$packages/"
dpkg-deb -R "$deb" "$container_state/repack/root" || skip "cannot unpack $deb"
version=$(dpkg-deb -f "$deb" Version)
upgrade_version=$version.1
sed -i "s/^Version: .*/Version: $upgrade_version/" "$container_state/repack/root/DEBIAN/control"
dpkg-deb --root-owner-group -b "$container_state/repack/root" "$packages/upgrade.deb" >/dev/null ||
    skip "cannot build the upgrade package"
if ! (cd "$packages" && apt-get download sudo >/dev/null 2>&1); then
    skip "no sudo package to install in the container (apt-get download sudo failed)"
fi
sudo_deb=$(cd "$packages" && ls sudo_*.deb)

source "$here/../../tests/support/expectations.sh"
source "$here/container_steps.sh"
# as USER COMMAND...: runs a command inside as the test user, in their session's environment.
as() {
    local user=$1
    shift
    local uid
    uid=$(inside id -u "$user")
    inside HOME="/home/$user" XDG_RUNTIME_DIR="/run/user/$uid" \
        setpriv --reuid="$user" --regid="$(inside id -g "$user")" --init-groups "$@"
}
# shows TITLE COMMAND...: runs a command as vpnuser and prints what the terminal showed; sets
# $status and $output.
shows() {
    local title=$1
    shift
    output=$(as vpnuser "$@" 2>&1)
    status=$?
    echo "--- $title (exit $status)"
    echo "\$ ${*}"
    sed 's/^/  | /' <<<"$output"
}
says() { [[ $output == *"$2"* ]] || fail "$1 does not say: $2"; }
never_says() { [[ $output != *"$2"* ]] || fail "$1 says: $2"; }

container_boot --bind-ro="$packages:/mnt/vantrel-packages"
echo "container $container_name is up"
inside rm -f /usr/sbin/policy-rc.d /var/lib/man-db/auto-update

# A machine with sudo and without pkexec; the user may use sudo.
output=$(inside dpkg -i "/mnt/vantrel-packages/$sudo_deb" 2>&1)
expect "sudo installed" "$?" "0" || echo "$output"
inside rm -f /usr/bin/pkexec
output=$(inside dpkg -i "/mnt/vantrel-packages/$(basename "$deb")" 2>&1)
expect "package installed" "$?" "0" || echo "$output"
echo "--- first installation (dpkg -i)"
sed 's/^/  | /' <<<"$output"
[[ $output == *"vantrel-helperctl setup"* && $output == *"sudo $helper install"* ]] ||
    fail "the first installation does not name setup and sudo"
inside useradd --create-home --user-group --shell /bin/bash vpnuser
uid=$(inside id -u vpnuser)
inside install -d -o vpnuser -g vpnuser -m 0700 "/run/user/$uid"
inside sh -c 'echo "vpnuser ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/vpnuser && chmod 0440 /etc/sudoers.d/vpnuser'

# The hint table: nothing registered yet, each command names the same next step, with sudo.
as vpnuser python3 -c "import socket; socket.socket(socket.AF_UNIX).bind('$core_address')" 2>/dev/null
for command in status ping "start $core_address $session" "stop $session" logs; do
    # shellcheck disable=SC2086 # the command's words
    shows "not registered: $command" vantrel-helperctl $command
    expect "not registered: $command exits 3" "$status" "3"
    says "$command" "Register it for yourself, from your own desktop session: vantrel-helperctl setup"
    says "$command" "Or register it directly: sudo $helper install"
    never_says "$command" "pkexec"
done
inside rm -f "$core_address"

# The helper run without sudo says the user is not root.
shows "install without sudo" "$helper" install
expect "install without sudo exits 1" "$status" "1"
says "install without sudo" "you are not root: run it with sudo or pkexec"

# setup, through sudo, and the one sentence it prints.
shows "setup" vantrel-helperctl setup
expect "setup exits 0" "$status" "0"
says "setup" "vantrel-helper is registered for you (vpnuser, UID $uid) and ready."
expect "service active" "$(inside systemctl is-active vantrel-helper.service)" "active"
wait_for_socket

# A second setup while a Core runs: the user is told which Core was stopped.
core_pid=$(start_core vpnuser)
[[ -n $core_pid ]] || fail "no Core started"
shows "status with a Core running" vantrel-helperctl status
says "status" "Session:     $session (started here; vantrel-helperctl stop ends it)"
shows "setup again, a Core running" vantrel-helperctl setup
expect "second setup exits 0" "$status" "0"
says "second setup" "The Core (PID $core_pid, session $session) was stopped: registering the helper restarts its service"
says "second setup" "vantrel-helper is registered for you (vpnuser, UID $uid) and ready."
gone "$core_pid" || fail "the Core outlived the second setup"
wait_for_socket

# An upgrade while a Core runs: postinst says which Core its restart stops, before restarting.
core_pid=$(start_core vpnuser)
[[ -n $core_pid ]] || fail "no Core started before the upgrade"
output=$(inside dpkg -i /mnt/vantrel-packages/upgrade.deb 2>&1)
expect "upgrade to $upgrade_version" "$?" "0"
echo "--- upgrade with a Core running (dpkg -i, $version to $upgrade_version)"
sed 's/^/  | /' <<<"$output"
[[ $output == *"stops the Core it runs (PID $core_pid, session $session, of vpnuser (UID $uid))"* ]] ||
    fail "the upgrade does not name the Core it stopped"
gone "$core_pid" || fail "the Core outlived the upgrade"
wait_for_socket

# Upgrades while a Core runs and the owner has put something hostile where the session is
# remembered: each ends promptly, names the Core by its PID and user only, shows nothing of what
# lies there, and no process of dpkg's takes the owner's user ID (strace records every change of
# user ID in dpkg's tree: setpriv, su or runuser would all make one).
secret_id=5ec2e75ec2e75ec2e75ec2e75ec2e75e
secret_text="[session]\nid=$secret_id\ncontrol-socket=$core_address\n"
inside sh -c "umask 077 && printf '$secret_text' >/root/vantrel-secret"
declare -A plants=(
    [a FIFO]='mkfifo session'
    [a link to /dev/zero]='ln -s /dev/zero session'
    [a link to a root-only file]='ln -s /root/vantrel-secret session'
    [a 1 GiB file]="printf '$secret_text' >session && truncate -s 1G session"
)
for hostile in "a FIFO" "a link to /dev/zero" "a link to a root-only file" "a 1 GiB file"; do
    core_pid=$(start_core vpnuser)
    [[ -n $core_pid ]] || { fail "no Core started before the upgrade with $hostile"; continue; }
    as vpnuser sh -c "cd /run/user/$uid/vantrel-vpn && rm -f session && ${plants[$hostile]}" ||
        fail "could not plant $hostile as the session file"
    # Five restarts within 10 seconds would hit systemd's start limit.
    inside systemctl reset-failed vantrel-helper.service
    started=$SECONDS
    output=$(inside timeout -k 5 90 strace -f -qq -z -o /root/uid-changes \
        -e trace=setuid,setreuid,setresuid,setfsuid dpkg -i /mnt/vantrel-packages/upgrade.deb 2>&1)
    expect "upgrade with $hostile as the session file" "$?" "0"
    took=$((SECONDS - started))
    echo "--- upgrade with a Core running and $hostile as the session file ($took s)"
    sed 's/^/  | /' <<<"$output"
    ((took <= 20)) || fail "the upgrade with $hostile as the session file took $took s"
    [[ $output == *"stops the Core it runs (PID $core_pid, of vpnuser (UID $uid));"* ]] ||
        fail "the upgrade with $hostile does not name the Core by its PID and user"
    [[ $output != *"$secret_id"* && $output != *"[session]"* && $output != *"control-socket"* ]] ||
        fail "the upgrade showed what $hostile holds"
    expect "no process of dpkg's took the owner's user ID (with $hostile)" \
        "$(inside grep -E "set(res|re|fs)?uid\(([^)]*[^0-9])?$uid([^0-9]|\$)" /root/uid-changes)" ""
    gone "$core_pid" || fail "the Core outlived the upgrade with $hostile"
    wait_for_socket
done
inside rm -f /root/vantrel-secret /root/uid-changes "/run/user/$uid/vantrel-vpn/session"

# The session begun here is stopped without its ID; a wrong one names it.
core_pid=$(start_core vpnuser)
shows "stop with another session" vantrel-helperctl stop fedcba9876543210fedcba9876543210
expect "stop with another session exits 1" "$status" "1"
says "stop with another session" "Stop the session that was started here ($session): vantrel-helperctl stop"
shows "stop without a session" vantrel-helperctl stop
expect "stop without a session exits 0" "$status" "0"
says "stop without a session" "Stopped the Core of session $session."
gone "$core_pid" || fail "the Core still runs after stop"

# remove, through sudo, and what it says.
shows "remove" vantrel-helperctl remove
expect "remove exits 0" "$status" "0"
says "remove" "vantrel-helper is no longer registered; the service is stopped."
expect "unit removed" "$(inside test -e /etc/systemd/system/vantrel-helper.service && echo yes || echo no)" "no"

# Root running status while the user is registered is told whose it is.
shows "setup once more" vantrel-helperctl setup
output=$(inside vantrel-helperctl status 2>&1)
echo "--- status as root"
sed 's/^/  | /' <<<"$output"
says "status as root" "you are root, and the helper serves only the user it is registered for, vpnuser (UID $uid), never root"

end_checks setup
