#!/usr/bin/env bash
# The installed desktop application as its user meets it, in a throwaway systemd container: the
# package installed, the helper registered for a user, and that user's graphical session (a
# virtual X server, a session bus and the accessibility bus). gui_driver.py works the real window
# through the accessibility tree, as a screen reader would, and by real key events, as a person
# without a mouse would: the state line says Disconnected (its accessible name is its text, the
# title says it too), the focus starts on Connect and Tab and Shift+Tab walk every control; Space
# on Connect brings Connected (announced) and a Core that runs with the user's real UID, whose PID
# is under Details (Alt+E opens them, Escape closes them); Enter on Disconnect ends it. A killed
# Core gives Connection lost with its cause; a stopped service gives Not available with its cause
# and Disconnected once it is started again. With the registration removed the window says Not
# set up and offers Set up, which its mnemonic Alt+S presses: without a password dialog it offers
# the command for a terminal, and with a polkit rule it registers the helper through pkexec.
# Screenshots of each main state, light and dark, go to docs/screenshots/.
#
#   gui_session.sh DEB BUILD
#
# Exits 77 (skipped) with the reason when the container or the session cannot be had here.
set -uo pipefail
deb=$(realpath "$1")
build=$(realpath "$2")
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tests/support/systemd_container.sh"

container_requirements
for tool in xvfb-run dbus-run-session import; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages xvfb, dbus, imagemagick)"
done
[[ -x /usr/libexec/at-spi-bus-launcher ]] || skip "the accessibility bus is not installed (Debian package at-spi2-core)"
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || skip "pyatspi is not installed (Debian package python3-pyatspi)"

helper=/usr/lib/vantrel/helper
unit=/etc/systemd/system/vantrel-helper.service
socket=/run/vantrel/helper.sock
package_file=/mnt/vantrel-package/$(basename "$deb")
driver=/mnt/vantrel-tests/gui_driver.py
user=vpnuser
shots=$(realpath "$here/../../docs")/screenshots
mkdir -p "$shots"

source "$here/../../tests/support/expectations.sh"
source "$here/container_steps.sh"
run() {
    output=$(inside "$@" 2>&1)
    status=$?
}
registered() { inside test -e "$unit" && echo yes || echo no; }

# as COMMAND...: runs a command inside as the desktop user, in the environment a login gives.
as() {
    inside HOME="/home/$user" USER="$user" LOGNAME="$user" XDG_RUNTIME_DIR="/run/user/$uid" \
        setpriv --reuid="$uid" --regid="$gid" --init-groups "$@"
}
# desk COMMAND...: runs a command in the user's graphical session (started by session_start).
desk() {
    as env DISPLAY="$display" XAUTHORITY="$xauthority" DBUS_SESSION_BUS_ADDRESS="$session_bus" GDK_BACKEND=x11 \
        VANTREL_RUNNER_TRACE="/home/$user/trace" "$@"
}
# A virtual X server and a private session bus that live until the container goes; the
# accessibility bus is started on that bus when the application or the driver first asks for it.
session_start() {
    as xvfb-run -a -s "-screen 0 1024x768x24 -nolisten tcp" dbus-run-session -- sh -c '
        printf "%s\n%s\n%s\n%s\n" "$DISPLAY" "$XAUTHORITY" "$DBUS_SESSION_BUS_ADDRESS" $$ >"$HOME/.session.new" &&
            mv "$HOME/.session.new" "$HOME/.session" && exec sleep infinity' \
        >"$work/session.log" 2>&1 &
    for _ in $(seq 100); do
        if [[ $(as cat "/home/$user/.session" 2>/dev/null | wc -l) == 4 ]]; then
            display=$(as sed -n 1p "/home/$user/.session")
            xauthority=$(as sed -n 2p "/home/$user/.session")
            session_bus=$(as sed -n 3p "/home/$user/.session")
            session_pid=$(as sed -n 4p "/home/$user/.session")
            return 0
        fi
        sleep 0.1
    done
    cat "$work/session.log"
    skip "the user's graphical session did not start"
}
# Ends the session as logging out would: its bus, X server and accessibility bus go with it.
session_stop() {
    [[ -n ${session_pid:-} ]] || return 0
    inside kill "$session_pid" 2>/dev/null
    for _ in $(seq 50); do inside test -e "/proc/$session_pid" || break; sleep 0.1; done
    session_pid=
}
# The application as the desktop entry starts it; its process ID in $app.
app_start() {
    as rm -f "/home/$user/trace" "/home/$user/app.pid"
    desk env "$@" sh -c 'echo $$ >"$HOME/app.pid"; exec vantrel' >>"$work/app.log" 2>&1 &
    for _ in $(seq 50); do app=$(as cat "/home/$user/app.pid" 2>/dev/null) && [[ -n $app ]] && return 0; sleep 0.1; done
    fail "the application did not start"
}
app_stop() {
    [[ -n ${app:-} ]] || return 0
    inside kill "$app" 2>/dev/null
    for _ in $(seq 50); do inside test -e "/proc/$app" || break; sleep 0.1; done
    app=
}
# gui STEP...: one step of gui_driver.py; its output in $said. Fails the check NAME on error.
gui() {
    local name=$1
    shift
    said=$(desk /usr/bin/python3 "$driver" "$@" 2>"$work/driver.err")
    local status=$?
    if ((status == 0)); then
        echo "ok: $name"
    else
        fail "$name"$'\n'"$(sed 's/^/  | /' "$work/driver.err")"
    fi
    return $status
}
# screenshot FILE: the application's window, as the X server shows it.
screenshot() {
    local xid
    xid=$(as sed -n 's/^window-shown.* xid=\(0x[0-9a-f]*\).*/\1/p' "/home/$user/trace" | tail -n1)
    [[ -n $xid ]] || xid=root
    sleep 0.3   # the last change drawn
    # Eight-bit palette PNGs: small enough to keep in the repository.
    if desk import -window "$xid" -colors 256 "PNG8:/home/$user/shot.png" &&
        inside cat "/home/$user/shot.png" >"$1.new"; then
        mv "$1.new" "$1"
        echo "screenshot: $1"
    else
        rm -f "$1.new"
        fail "no screenshot for $1"
    fi
}
core_pid() { as vantrel-helperctl status 2>/dev/null | sed -n 's/^ *Core: *running, pid \([0-9]*\).*/\1/p'; }
control_sockets() { inside find /tmp -maxdepth 1 -name 'QuorvexSocket_*.sock' -printf '%f %u %m %y\n'; }

# Ends the test: on failures, with what the application and the helper said.
finish() {
    app_stop
    session_stop
    if ((failures > 0)); then
        echo "--- the application's output ---"
        tail -20 "$work/app.log"
        echo "--- journal of vantrel-helper ---"
        inside journalctl --no-pager -u vantrel-helper.service | tail -20
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all GUI checks passed"
    exit 0
}

work=$(mktemp -d)
trap 'rm -rf "$work"; container_teardown' EXIT
# A /tmp of its own, as a fresh machine has: no X server locks or sockets of this machine's.
container_boot --bind-ro="$(dirname "$deb"):/mnt/vantrel-package" --bind-ro="$here:/mnt/vantrel-tests" \
    --tmpfs=/tmp:mode=1777
echo "container $container_name is up"
inside rm -f /usr/sbin/policy-rc.d /var/lib/man-db/auto-update

run dpkg -i "$package_file"
expect "dpkg -i" "$status" "0" || echo "$output"
inside useradd --create-home --user-group --shell /bin/bash "$user"
uid=$(inside id -u "$user")
gid=$(inside id -g "$user")
# What logind makes at login: the user's runtime directory.
inside install -d -m 0700 -o "$uid" -g "$gid" "/run/user/$uid"
run SUDO_UID="$uid" "$helper" install
expect "helper registered for $user" "$status" "0" || echo "$output"
wait_for_socket

session_start
echo "session of $user on display $display"
app_start
gui "the window appears" window 20 || finish
echo "  $said"

# Registered and running: Disconnected, then Connect, by keyboard.
gui "the state line says Disconnected" text State Disconnected --timeout 15 && echo "  | $said"
gui "the state line's accessible name is its visible text" label State && echo "  | $said"
gui "the window title carries the state" title "Vantrel VPN — Disconnected"
gui "the focus starts on the main action" focused Connect
gui "the sentence says what the state means" text Notice "The VPN is off." && echo "  | $said"
screenshot "$shots/disconnected-light.png"
gui "Tab walks every control in reading order" walk Tab Details "Copy log" "Save log…" "Helper log" Connect &&
    echo "  | $said"
gui "Shift+Tab walks them back" walk shift+Tab "Helper log" "Save log…" "Copy log" Details Connect &&
    echo "  | $said"
gui "Space presses the focused Connect; Connected is announced" announced space Connected --timeout 20 &&
    echo "  | $said"
gui "the state line says Connected" text State "Connected · " --timeout 15 && echo "  | $said"
gui "the window title says Connected" title "Vantrel VPN — Connected"
gui "the focus went to Disconnect" focused Disconnect
pid=$(core_pid)
if [[ -n $pid ]]; then
    echo "ok: the helper runs a Core, pid $pid"
    expect "the Core runs with the user's real UID and root's effective UID" \
        "$(inside awk '/^Uid:/ {print $2, $3}' "/proc/$pid/status")" "$uid 0"
    expect "the Core is the installed one" "$(inside readlink "/proc/$pid/exe")" "/usr/lib/vantrel/VantrelCore"
    [[ $(desk /usr/bin/python3 "$driver" read State; desk /usr/bin/python3 "$driver" read Notice) != *"$pid"* ]] ||
        fail "the main view shows the Core's PID $pid"
    gui "Alt+E opens Details" walk alt+e Details
    gui "Details name the Core's PID" contains Details "Core PID $pid" && echo "  | $said"
    screenshot "$shots/connected-details-light.png"
    gui "Escape closes Details" walk Escape Details
    gui "the log pane shows the Core's own lines" contains "Helper log" "VantrelCore stand-in started, pid $pid"
    gui "the log pane stamps each line with the time it came" text "Helper log" "0" "1" "2" && echo "  | ${said:0:60}"
    gui "Shift+Tab goes back to Disconnect" walk shift+Tab Disconnect
else
    fail "no Core runs: $(as vantrel-helperctl status 2>&1 | tr '\n' ' ')"
fi
sockets=$(control_sockets)
[[ $sockets =~ ^QuorvexSocket_[0-9]+\.sock\ $user\ 600\ s$ ]] ||
    fail "one control socket of $user, mode 0600, while connected: ${sockets:-none}"
screenshot "$shots/connected-light.png"

gui "Enter presses the focused Disconnect; Disconnected is announced" announced Return Disconnected --timeout 20 &&
    echo "  | $said"
gui "the state line says Disconnected again" text State Disconnected --timeout 15 && echo "  | $said"
gui "the focus is back on Connect" focused Connect
[[ -z $pid ]] || gone "$pid" || fail "the Core $pid still runs after Disconnect"
expect "no Core after Disconnect" "$(core_pid)" ""
expect "the control socket is removed after Disconnect" "$(control_sockets)" ""

# The Core killed: the connection is lost, and the window says how.
gui "Connect again" click Connect
gui "connected again" text State "Connected · " --timeout 20
pid=$(core_pid)
if [[ -n $pid ]]; then
    inside kill -KILL "$pid"
    gui "a killed Core gives Connection lost" text State "Connection lost" --timeout 20 && echo "  | $said"
    gui "with its cause" text Notice "The VPN engine ended by itself" && echo "  | $said"
    screenshot "$shots/connection-lost-light.png"
else
    fail "no Core to kill"
fi

# The service stopped while connected: Not available with the cause, Disconnected once it is back.
gui "Connect once more" click Connect
gui "connected once more" text State "Connected · " --timeout 20
inside systemctl stop vantrel-helper.service
gui "a stopped service gives Not available" text State "Not available" --timeout 30 && echo "  | $said"
gui "with its cause" text Notice "The VPN service was stopped." "The VPN service is not running." &&
    echo "  | $said"
screenshot "$shots/not-available-light.png"
inside systemctl start vantrel-helper.service
wait_for_socket
gui "the service started again gives Disconnected" text State Disconnected --timeout 30 && echo "  | $said"
gui "and the cause is gone" text Notice "The VPN is off." --timeout 10 && echo "  | $said"

# The registration goes while the window is open: the window notices by itself.
run "$helper" uninstall
expect "helper unregistered" "$status:$(registered)" "0:no" || echo "$output"
gui "the open window says Not set up" text State "Not set up" --timeout 20 && echo "  | $said"
gui "it says what Set up asks for before asking" text Notice "Vantrel needs a one-time permission" &&
    echo "  | $said"
screenshot "$shots/not-set-up-light.png"

# Started afresh without a registration, in the dark theme.
app_stop
app_start GTK_THEME=Adwaita:dark
gui "the window appears again" window 20 || finish
gui "a fresh window says Not set up" text State "Not set up" --timeout 15 && echo "  | $said"
gui "its title says Not set up" title "Vantrel VPN — Not set up"
gui "the focus starts on Set up" focused "Set up"
if gui "the window lists its buttons" buttons; then
    [[ $'\n'"$said"$'\n' == *$'\nSet up\n'* ]] || fail "no active Set up button among: $(tr '\n' ',' <<<"$said")"
fi
screenshot "$shots/not-set-up-dark.png"

# No password dialog can be had in this session (no authentication agent, no terminal): the
# window offers the command instead of pkexec's words.
gui "Alt+S presses Set up" announced alt+s "Setting up" --timeout 15
gui "without an agent Set up offers the terminal" \
    text Notice "No password dialog can be shown here. Run this in a terminal:" --timeout 30 && echo "  | $said"
gui "with the command to copy" text Command "vantrel-helperctl setup" && echo "  | $said"
screenshot "$shots/set-up-in-a-terminal-dark.png"
expect "nothing was registered" "$(registered)" "no"

# Set up through pkexec and the package's polkit action, for a user whom a local rule lets use it
# (no password dialog can be answered here).
inside mkdir -p /etc/polkit-1/rules.d
inside sh -c 'cat >/etc/polkit-1/rules.d/50-vantrel-test.rules' <<RULES
polkit.addRule(function(action, subject) {
    if (action.id == "network.vantrel.vpn.helper" && subject.user == "$user") {
        return polkit.Result.YES;
    }
});
RULES
sleep 1   # polkitd rereads its rules when the directory changes
gui "Alt+S presses Set up again" announced alt+s "Setting up" --timeout 15
gui "after Set up the state line says Disconnected" text State Disconnected --timeout 30 && echo "  | $said"
gui "and Connect works" focused Connect --timeout 30
expect "Set up registered the helper for the user" "$(inside grep '_UID=' "$unit" 2>&1)" \
    "Environment=QUORVEX_HELPER_OWNER_UID=$uid"
screenshot "$shots/disconnected-dark.png"
gui "Connect in the dark theme" click Connect
gui "connected" text State "Connected · " --timeout 20 && screenshot "$shots/connected-dark.png"
finish
gui "a fresh window says Not set up" text State "Not set up" --timeout 15 && echo "  | $said"
gui "its title says Not set up" title "Vantrel VPN — Not set up"
gui "the focus starts on Set up" focused "Set up"
if gui "the window lists its buttons" buttons; then
    [[ $'\n'"$said"$'\n' == *$'\nSet up\n'* ]] || fail "no active Set up button among: $(tr '\n' ',' <<<"$said")"
fi
screenshot "$not_set_up_png"

# Set up through pkexec and the package's polkit action, for a user whom a local rule lets use it
# (no password dialog can be answered here).
inside mkdir -p /etc/polkit-1/rules.d
inside sh -c 'cat >/etc/polkit-1/rules.d/50-vantrel-test.rules' <<RULES
polkit.addRule(function(action, subject) {
    if (action.id == "network.vantrel.vpn.helper" && subject.user == "$user") {
        return polkit.Result.YES;
    }
});
RULES
sleep 1   # polkitd rereads its rules when the directory changes
gui "Alt+S presses Set up" announced alt+s "Setting up" --timeout 15
gui "after Set up the state line says Ready" text State Ready --timeout 30 && echo "  | $said"
expect "Set up registered the helper for the user" "$(inside grep '_UID=' "$unit" 2>&1)" \
    "Environment=QUORVEX_HELPER_OWNER_UID=$uid"
finish
