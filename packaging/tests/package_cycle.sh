#!/usr/bin/env bash
# The package's whole life on a machine with a real systemd, in a throwaway container: install
# it, register the helper for a desktop user (with SUDO_UID, and through pkexec and the
# package's polkit action), use it as that user through vantrel-helperctl, upgrade it in place,
# remove it while the registration is foreign or changed by a drop-in, and purge it, after
# which nothing of it may be left.
#
#   package_cycle.sh DEB BUILD
#
# Exits 77 (skipped) with the reason when the container cannot be started here.
set -uo pipefail
deb=$(realpath "$1")
build=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/systemd_container.sh"

container_requirements
command -v pkexec >/dev/null || skip "pkexec is not installed (Debian package pkexec)"

unit=/etc/systemd/system/vantrel-helper.service
helper=/usr/lib/vantrel/helper
socket=/run/vantrel/helper.sock
session=0123456789abcdef0123456789abcdef
core_address=/tmp/QuorvexSocket_4242.sock
package_file=/mnt/vantrel-package/$(basename "$deb")

source "$here/../../tests/support/expectations.sh"
source "$here/container_steps.sh"
# Runs a command inside; sets $status and $output (standard output and error together).
run() {
    output=$(inside "$@" 2>&1)
    status=$?
}
# pkexec_as USER ARGUMENT...: pkexec as that user. pkexec asks polkit about its parent process,
# so the parent must be a process of the container (nsenter's own is outside its PID namespace).
pkexec_as() {
    local user=$1
    shift
    run setpriv --reuid="$user" --regid="$user" --init-groups sh -c 'pkexec "$@"; exit $?' pkexec "$@"
}
# as USER COMMAND...: runs a command inside as one of the test users, with their primary group.
as() {
    local user=$1
    shift
    inside HOME="/home/$user" setpriv --reuid="$user" --regid="$(inside id -g "$user")" --init-groups "$@"
}
registered() { inside test -e "$unit" && echo yes || echo no; }
load_state() { inside systemctl show -P LoadState vantrel-helper.service; }
main_pid() { inside systemctl show -P MainPID vantrel-helper.service; }
# ctl_status NAME USER EXIT PIECE...: `vantrel-helperctl status` as USER (root for "root") exits
# with EXIT and says every PIECE; its output is shown, since it is what a user would see.
ctl_status() {
    local name=$1 user=$2 exit=$3 piece said
    shift 3
    if [[ $user == root ]]; then said=$(inside vantrel-helperctl status 2>&1); else said=$(as "$user" vantrel-helperctl status 2>&1); fi
    expect "status $name: exit status" "$?" "$exit"
    for piece in "$@"; do
        [[ $said == *"$piece"* ]] || fail "status $name does not say: $piece"
    done
    sed 's/^/  | /' <<<"$said"
}

container_boot --bind-ro="$(dirname "$deb"):/mnt/vantrel-package"
echo "container $container_name is up"
# A policy-rc.d that forbids service actions (as in image builds) would keep postinst from
# restarting the service on upgrade; this container stands for an ordinary machine.
inside rm -f /usr/sbin/policy-rc.d
# Rebuilding the manual page index after every dpkg run only costs time here.
inside rm -f /var/lib/man-db/auto-update

mapfile -t package_paths < <(dpkg-deb -c "$deb" | awk '{print $6}' | sed -e 's/^\.//' -e 's:/$::' | grep -v '^$')
# Shared directories such as /usr/share/man/man1 were there before and stay after the purge.
preexisting=$(inside sh -c 'for p; do if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done' sh "${package_paths[@]}")
[[ $(inside dpkg-query -W -f='${db:Status-Abbrev}' vantrel 2>/dev/null) == ii* ]] &&
    fail "vantrel is already installed in the container (is it installed on this machine?)"

# Installing: nothing is registered, started or created in /run.
run dpkg -i "$package_file"
expect "dpkg -i" "$status" "0" || echo "$output"
expect "first installation names the next step" \
    "$(grep -c "^vantrel: to use the VPN, register the helper once as the desktop user, from that user's session: vantrel-helperctl setup$" <<<"$output")" "1"
expect "package installed" "$(inside dpkg-query -W -f='${db:Status-Abbrev}' vantrel)" "ii "
expect "no unit file after installing" "$(registered)" "no"
expect "systemd knows no helper unit" "$(load_state)" "not-found"
inside test -e /run/vantrel-helper-registration && fail "installing the package ran a registration command"

# Installed files: root's, not writable by group or others (links aside).
mapfile -t installed < <(inside dpkg -L vantrel | grep -vxFf <(echo "$preexisting"))
expect "installed files owned by root, not group- or other-writable" \
    "$(inside stat -c '%A %u %g %n' "${installed[@]}" | awk '$1 !~ /^l/ && ($2 != 0 || $3 != 0 || $1 ~ /^.....w/ || $1 ~ /^........w/)')" ""
expect "helper directory" "$(inside stat -c '%a %u %F' /usr/lib/vantrel)" "755 0 directory"
expect "installed Core is the built Core" "$(inside sha256sum /usr/lib/vantrel/VantrelCore | cut -d' ' -f1)" \
    "$(sha256sum <"$build/bin/VantrelCore" | cut -d' ' -f1)"
expect "launcher on the PATH" "$(inside sh -c 'readlink -f "$(command -v vantrel)"')" \
    "/usr/lib/vantrel/desktop/desktop-runner"
expect "runner libraries resolved" "$(inside ldd /usr/lib/vantrel/desktop/desktop-runner | grep -c 'not found')" "0"
expect "the embedder is found beside the runner" \
    "$(inside ldd /usr/lib/vantrel/desktop/desktop-runner | awk '$1 == "libflutter_linux_gtk.so" {print $3}')" \
    "/usr/lib/vantrel/desktop/lib/libflutter_linux_gtk.so"
run pkaction --verbose --action-id network.vantrel.vpn.helper
[[ $output == *"org.freedesktop.policykit.exec.path -> $helper"* && $output =~ "implicit any: "\ *auth_admin ]] ||
    fail "polkit does not know the helper's action: $output"

inside useradd --create-home --user-group --shell /bin/bash vpnuser
inside useradd --create-home --user-group --shell /bin/bash otheruser
uid=$(inside id -u vpnuser)
gid=$(inside id -g vpnuser)
other_uid=$(inside id -u otheruser)

ctl_status "not registered" vpnuser 3 "vantrel-helper is not ready: the helper service is not registered" \
    "Register it for yourself, from your own desktop session: vantrel-helperctl setup" \
    "Or register it directly: pkexec $helper install"
ctl_status "as root" root 3 "you are root, but the helper serves only the desktop user" "desktop user's own session"
# The loader finds the completion by the command's name, as an interactive shell would.
completes='source /usr/share/bash-completion/bash_completion; _completion_loader vantrel-helperctl;
    COMP_WORDS=(vantrel-helperctl st) COMP_CWORD=1 COMP_LINE="vantrel-helperctl st" COMP_POINT=20 &&
    _vantrel_helperctl && echo "${COMPREPLY[*]}"'
run bash -c "$completes"
expect "bash completes the commands" "$output" "status start stop"
inside test -f /usr/share/zsh/vendor-completions/_vantrel-helperctl || fail "no zsh completion"

# The desktop application, started from the launcher by the desktop user on a private X server:
# the libraries and plugins beside the real file load, and the icon is found there too.
as vpnuser sh -c 'cd && VANTREL_RUNNER_TRACE=$HOME/trace timeout 10 xvfb-run -a dbus-run-session -- sh -c "
    vantrel & runner=\$!
    for i in \$(seq 50); do grep -q ^window-icon \$HOME/trace 2>/dev/null && break; sleep 0.1; done
    kill \$runner"' >/dev/null 2>&1
expect "runner registered its nine plugins" "$(as vpnuser grep -c '^plugin-registered' /home/vpnuser/trace)" "9"
as vpnuser grep -q '^window-shown' /home/vpnuser/trace || fail "the runner's window was not shown"
# The icon is set once the first frame is painted.
icon=$(as vpnuser grep '^window-icon' /home/vpnuser/trace)
[[ $icon == *" size=256x256"* ]] || fail "the runner's window got no icon: ${icon:-no window-icon line}"

# pkexec without a rule needs an administrator, whom nobody here can authenticate as.
pkexec_as otheruser "$helper" install
# (pkexec then wants an authentication agent, and there is none.)
[[ $status == 127 && ($output == *"Not authorized"* || $output == *"authentication agent"*) ]] ||
    fail "pkexec without authentication: $status $output"
expect "nothing registered by a refused pkexec" "$(registered)" "no"

# A registration for a real user, as sudo would run it.
run SUDO_UID="$uid" "$helper" install
expect "install with SUDO_UID" "$status" "0" || echo "$output"
expect "unit runs the packaged helper" "$(inside grep '^ExecStart=' "$unit")" "ExecStart=\"$helper\""
expect "unit is for the user" "$(inside grep '_UID=' "$unit")" "Environment=QUORVEX_HELPER_OWNER_UID=$uid"
expect "service active" "$(inside systemctl is-active vantrel-helper.service)" "active"
wait_for_socket
expect "socket mode and group" "$(inside stat -c '%a %g %F' "$socket")" "660 $gid socket"

# Used by its owner through vantrel-helperctl.
output=$(as vpnuser vantrel-helperctl ping 2>&1)
expect "ping as the owner" "$?" "0" || echo "$output"
ctl_status "registered for me and running" vpnuser 0 "vantrel-helper is ready for you (vpnuser, UID $uid)." \
    "Service:     active" "Core file:   accepted" "protocol 6"
# In German where the user's environment asks for it, from the installed catalogue.
said=$(as vpnuser env LANG=C.UTF-8 LANGUAGE=de vantrel-helperctl status 2>&1)
expect "status in German: exit status" "$?" "0"
for piece in "vantrel-helper ist für Sie bereit (vpnuser, UID $uid)." "Registriert:  ja, für Sie (vpnuser, UID $uid)" \
    "Dienst:" "akzeptiert (SHA-256"; do
    [[ $said == *"$piece"* ]] || fail "status in German does not say: $piece"$'\n'"$said"
done
# The package's sentences too, as root in an administrator's German session; English without one.
expect "a package message in German" \
    "$(inside env LANG=C.UTF-8 LANGUAGE=de vantrel-helperctl package-message removal-stops-core "PID 7")" \
    "vantrel: das Entfernen des Pakets stoppt das VPN: der Helferdienst beendet den Core, den er ausführt (PID 7)."
expect "the package message in English" "$(inside vantrel-helperctl package-message removal-stops-core "PID 7")" \
    "vantrel: removing the package stops the VPN: the helper service ends the Core it runs (PID 7)."
output=$(as vpnuser vantrel-helperctl status --json)
expect "status --json as the owner" \
    "$(python3 -c 'import json, sys; s = json.load(sys.stdin); print(s["ready"], s["service"], s["registration"]["owner"]["name"])' <<<"$output")" \
    "True active vpnuser"
core_pid=$(start_core vpnuser)
if [[ -n $core_pid ]]; then
    echo "ok: Core started, pid $core_pid"
    expect "Core runs as the owner with root's effective ID" \
        "$(inside awk '/^Uid:/ {print $2, $3}' "/proc/$core_pid/status")" "$uid 0"
    expect "Core executable" "$(inside readlink "/proc/$core_pid/exe")" "/usr/lib/vantrel/VantrelCore"
    # systemd delegates the service's cgroup to it, so the Core runs in a cgroup of its own below.
    core_cgroup=$(inside sed -n 's/^0:://p' "/proc/$core_pid/cgroup")
    [[ $core_cgroup == */vantrel-helper.service/core-* ]] ||
        fail "the Core does not run in a cgroup of its own: $core_cgroup"
    output=$(as vpnuser vantrel-helperctl logs 2>&1)
    expect "logs as the owner" "$?" "0"
    [[ $(as vpnuser vantrel-helperctl status) == *"Core:        running, pid $core_pid"* ]] ||
        fail "status does not show the running Core $core_pid"
    # What the package's scripts read stays English whatever the locale.
    running=$(inside env LANG=C.UTF-8 LANGUAGE=de vantrel-helperctl running-core)
    [[ $running == "PID $core_pid"*", of vpnuser (UID $uid)" ]] ||
        fail "running-core under LANGUAGE=de does not name the Core in English: $running"
    as vpnuser vantrel-helperctl stop "$session" >/dev/null
    expect "stop as the owner" "$?" "0"
    gone "$core_pid" || fail "the Core still runs after stop"
    # Removed with the Core: nothing of it is left in the service's cgroup.
    cgroup_dir=$(inside findmnt -n -t cgroup2 -o TARGET | head -1)$core_cgroup
    for _ in $(seq 50); do inside test -e "$cgroup_dir" || break; sleep 0.1; done
    if inside test -e "$cgroup_dir"; then fail "the Core's cgroup outlived it: $cgroup_dir"; fi
else
    fail "the Core did not start: $(as vpnuser vantrel-helperctl logs 2>&1 | tail -5)"
fi
as otheruser vantrel-helperctl ping >/dev/null 2>&1
expect "another user is not served" "$?" "3"
ctl_status "registered for another user" otheruser 3 \
    "the helper service is registered for another user, vpnuser (UID $uid), and serves only that user, not you (otheruser, UID $other_uid)" \
    "vpnuser, or any administrator, can remove the registration: pkexec $helper uninstall" \
    "Then register it for yourself: vantrel-helperctl setup"

inside systemctl stop vantrel-helper.service
ctl_status "service stopped" vpnuser 3 "registered for you but is not running (systemd says: inactive)" \
    "See why: systemctl status vantrel-helper" "Start it: pkexec systemctl start vantrel-helper"
inside systemctl start vantrel-helper.service
wait_for_socket

# Upgrading in place keeps the registration and restarts the service onto the new files.
before=$(main_pid)
run dpkg -i "$package_file"
expect "dpkg -i over the installed package" "$status" "0" || echo "$output"
[[ $output != *"register the helper once"* ]] || fail "an upgrade repeated the first installation's line"
expect "still registered after the upgrade" "$(registered)" "yes"
expect "service active after the upgrade" "$(inside systemctl is-active vantrel-helper.service)" "active"
after=$(main_pid)
[[ $after != 0 && $after != "$before" ]] || fail "the upgrade did not restart the service ($before, then $after)"

# pkexec through the package's action, for a user whom a local rule lets use it.
inside mkdir -p /etc/polkit-1/rules.d
inside sh -c 'cat >/etc/polkit-1/rules.d/50-vantrel-test.rules' <<'RULES'
polkit.addRule(function(action, subject) {
    if (action.id == "network.vantrel.vpn.helper" && subject.user == "vpnuser") {
        return polkit.Result.YES;
    }
});
RULES
sleep 1   # polkitd rereads its rules when the directory changes
pkexec_as vpnuser "$helper" uninstall
expect "pkexec uninstall" "$status" "0" || echo "$output"
expect "unregistered" "$(registered)" "no"
pkexec_as vpnuser "$helper" install
expect "pkexec install" "$status" "0" || echo "$output"
expect "pkexec named the user" "$(inside grep '_UID=' "$unit")" "Environment=QUORVEX_HELPER_OWNER_UID=$uid"
expect "service active after pkexec install" "$(inside systemctl is-active vantrel-helper.service)" "active"

# Removal while a drop-in changes the unit: the helper refuses, the removal goes on, and the
# instructions it prints finish the job.
inside mkdir "$unit.d"
inside sh -c "printf '[Service]\nEnvironment=EXTRA=1\n' >$unit.d/override.conf"
inside systemctl daemon-reload
run dpkg -r vantrel
expect "dpkg -r with a drop-in" "$status" "0" || echo "$output"
[[ $output == *"stays registered"* ]] || fail "removal did not say the registration stays: $output"
[[ $(inside dpkg-query -W -f='${db:Status-Abbrev}' vantrel 2>/dev/null) != ii* ]] || fail "the package is still installed"
expect "the changed unit is left" "$(registered)" "yes"
mapfile -t steps < <(sed -n 's/^vantrel:   //p' <<<"$output" | sed 's/ *(if there are drop-ins)$//')
expect "removal printed the steps" "${#steps[@]}" "4"
for step in "${steps[@]}"; do
    inside sh -c "$step" >/dev/null 2>&1 || fail "printed step failed: $step"
done
expect "the printed steps removed the unit" "$(registered):$(load_state)" "no:not-found"
inside test -e /run/vantrel && fail "the runtime directory is still there"

# Removal while the registration is another installation's: left alone.
run dpkg -i "$package_file"
expect "dpkg -i again" "$status" "0" || echo "$output"
inside install -d -m 0755 /opt/elsewhere
inside install -m 0755 "$helper" /usr/lib/vantrel/VantrelCore /opt/elsewhere/
run SUDO_UID="$uid" /opt/elsewhere/helper install
expect "install of another copy" "$status" "0" || echo "$output"
run dpkg -r vantrel
expect "dpkg -r with a foreign registration" "$status" "0" || echo "$output"
[[ $output == *"belongs to another installation"* ]] || fail "removal did not say the unit is another's: $output"
expect "the foreign unit is untouched" "$(inside grep '^ExecStart=' "$unit")" 'ExecStart="/opt/elsewhere/helper"'
expect "the foreign service still runs" "$(inside systemctl is-active vantrel-helper.service)" "active"
run /opt/elsewhere/helper uninstall
expect "the other copy uninstalls itself" "$status" "0" || echo "$output"

# Purge while registered and a Core runs: everything goes.
run dpkg -i "$package_file"
expect "dpkg -i once more" "$status" "0" || echo "$output"
run SUDO_UID="$uid" "$helper" install
expect "install before the purge" "$status" "0" || echo "$output"
wait_for_socket
core_pid=$(start_core vpnuser)
[[ -n $core_pid ]] || fail "no Core before the purge"
run dpkg --purge vantrel
expect "dpkg --purge" "$status" "0" || echo "$output"
stops="^vantrel: removing the package stops the VPN: the helper service ends the Core it runs"
stops+=" \\(PID $core_pid(, session [0-9a-f]{32})?, of vpnuser \\(UID $uid\\)\\)\\.$"
if grep -qE "$stops" <<<"$output"; then
    echo "ok: the removal says it stops the VPN, naming the Core"
else
    fail "the removal does not say it stops the VPN of Core $core_pid"$'\n'"$output"
fi
[[ -z $core_pid ]] || gone "$core_pid" || fail "the Core outlived the purge"
expect "package purged" "$(inside dpkg-query -W -f='${db:Status-Abbrev}' vantrel 2>/dev/null)" ""
expect "no unit file" "$(registered)" "no"
expect "no enablement link" "$(inside find /etc/systemd/system -name 'vantrel-helper*')" ""
expect "systemd forgot the unit" "$(load_state)" "not-found"
inside test -e /run/vantrel && fail "the runtime directory is still there"
expect "registration directory keeps only its lock" "$(inside ls -A /run/vantrel-helper-registration)" "registration.lock"
expect "no file of the package left" \
    "$(inside sh -c 'for p; do if [ -e "$p" ] || [ -L "$p" ]; then echo "$p"; fi; done' sh "${installed[@]}")" ""
expect "no packaging records left" "$(inside sh -c 'ls /var/lib/dpkg/info/vantrel.* 2>/dev/null')" ""

end_checks package
