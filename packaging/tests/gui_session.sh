#!/usr/bin/env bash
# The installed desktop application as its user meets it, in a throwaway systemd container: the
# package installed, the helper registered for a user, and that user's graphical session (a
# virtual X server, a session bus and the accessibility bus). gui_driver.py works the real window
# through the accessibility tree, as a screen reader would, and by real key events, as a person
# without a mouse would: the state line says Disconnected (its accessible name is its text, the
# title says it too), the focus starts on Connect and Tab and Shift+Tab walk every control; Enter
# on the focused Details opens and closes them and does not connect; Space
# on Connect brings Connected (announced) and a Core that runs with the user's real UID, whose PID
# is under Details (Alt+E opens them, Escape closes them); Enter on Disconnect ends it. A killed
# Core gives its cause and connects again by itself, a stop from vantrel-helperctl gives
# Connection lost for good; a stopped service gives Not available with its cause and connects
# again once it is started, unless Cancel stopped the countdown. With the registration removed
# the window says Not set up and offers Set up, which its mnemonic Alt+S presses: without a
# password dialog it offers the command for a terminal, and with a polkit rule it registers the
# helper through pkexec. A first short launch with LANGUAGE=de says Getrennt and Verbinden instead.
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
    # Leading NAME=VALUE words go to the environment, the rest to the application.
    local environment=()
    while [[ $# -gt 0 && $1 == *=* ]]; do environment+=("$1"); shift; done
    desk env "${environment[@]}" sh -c 'echo $$ >"$HOME/app.pid"; exec vantrel "$@"' vantrel "$@" >>"$work/app.log" 2>&1 &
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
# screenshot FILE: the application's window, as the X server shows it. Whatever lies over the
# window on the screen would be a black hole in the picture: the window alone, or no picture.
screenshot() {
    local xid
    xid=$(as sed -n 's/^window-shown.* xid=\(0x[0-9a-f]*\).*/\1/p' "/home/$user/trace" | tail -n1)
    [[ -n $xid ]] || xid=root
    sleep 0.3   # the last change drawn
    if [[ $xid != root ]] && ! desk /usr/bin/python3 "$driver" uncovered 2>"$work/driver.err"; then
        fail "no screenshot for $1: $(cat "$work/driver.err")"
        return
    fi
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
# In German where the session asks for it (gettext ignores LANGUAGE in the plain C locale, hence
# C.UTF-8): one short launch, whose state line and main action say their German words.
app_start LANG=C.UTF-8 LANGUAGE=de
gui "in German: the window appears" window 20
gui "in German: the state line says Getrennt" text Zustand Getrennt --timeout 15 && echo "  | $said"
gui "in German: the window title carries the state" title "Vantrel VPN — Getrennt"
gui "in German: the focus starts on Verbinden" focused Verbinden
app_stop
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
gui "Tab walks every control in reading order" walk Tab Details "Copy log" "Save log…" "Helper log" Preferences Connect &&
    echo "  | $said"
gui "Shift+Tab walks them back" walk shift+Tab Preferences "Helper log" "Save log…" "Copy log" Details Connect &&
    echo "  | $said"
# Enter on a focused control other than a button acts on it, not on the main action.
gui "Tab to Details" walk Tab Details
gui "Enter on the focused Details keeps the focus there" walk Return Details
gui "and opens them" expanded Details yes
sleep 1
expect "and does not connect" "$(desk /usr/bin/python3 "$driver" read State 2>&1)" "Disconnected"
gui "Enter again closes them" walk Return Details && gui "closed" expanded Details no
gui "Shift+Tab goes back to Connect" walk shift+Tab Connect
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
    gui "the window's size before Details" window 5 && closed_size=${said#* * * }
    gui "Alt+E opens Details" walk alt+e Details
    gui "Details name the Core's PID" contains Details "Core PID $pid" && echo "  | $said"
    gui "the window's size with Details open" window 5 &&
        expect "open Details keep the window's size" "${said#* * * }" "$closed_size"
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

# A status area and a notification server come up in the session (our stand-ins): the running
# app shows its indicator, which connects from its menu; a killed Core is told with a Reconnect
# that works; a login start stays hidden and connects as asked.
services() { desk env VANTREL_TEST_DESKTOP="/home/$user/desktop" /usr/bin/python3 "$services_script" "$@"; }
# wait_item NAME KEY=VALUE...: waits until the indicator's properties hold each KEY=VALUE.
wait_item() {
    local name=$1 want ok
    shift
    for _ in $(seq 100); do
        said=$(services item 2>&1)
        ok=1
        for want; do grep -qxF "$want" <<<"$said" || ok=0; done
        if ((ok)); then echo "ok: $name"; return 0; fi
        sleep 0.2
    done
    fail "$name"$'\n'"$(sed 's/^/  | /' <<<"$said")"
    return 1
}
# wait_notification NAME SUMMARY [BUTTON]: waits for a notification; its id and button key in $said.
wait_notification() {
    local name=$1
    shift
    for _ in $(seq 100); do
        if said=$(services find "$@" 2>&1); then echo "ok: $name"; return 0; fi
        sleep 0.2
    done
    fail "$name: $said"$'\n'"$(services notifications 2>&1 | sed 's/^/  | /')"
    return 1
}
services_script=/mnt/vantrel-tests/desktop_services.py
as mkdir -p "/home/$user/desktop"
desk /usr/bin/python3 "$services_script" serve "/home/$user/desktop" >>"$work/services.log" 2>&1 &
wait_item "the indicator shows in the status area that came up" "Status=Active" \
    "IconName=network-vpn-disconnected-symbolic" "Title=Vantrel VPN: Disconnected"
expect "the indicator's menu" "$(services menu 2>&1)" \
    "Disconnected|disabled"$'\n'"Connect|enabled"$'\n'"Show Vantrel VPN|enabled"$'\n'"Quit|enabled"
services click Connect || fail "Connect in the indicator's menu"
wait_item "Connect from the menu connects" "IconName=network-vpn-symbolic" "Title=Vantrel VPN: Connected"
gui "the window says Connected after Connect from the menu" text State Connected --timeout 15
expect "the menu offers Disconnect" "$(services menu 2>&1 | sed -n 1,2p)" "Connected|disabled"$'\n'"Disconnect|enabled"
drawn() { inside cat "/home/$user/$1" >"$shots/$1" && echo "screenshot: $shots/$1"; }
# screen_under TITLE FILE: the screen where the application's window TITLE lies, with whatever is
# over it (no window manager draws frames here), drawn to FILE in the user's home.
screen_under() {
    local geometry x y width height
    geometry=$(desk env VANTREL_GUI_WINDOW="$1" /usr/bin/python3 "$driver" window 5 2>"$work/driver.err") ||
        { fail "no window $1 to draw: $(cat "$work/driver.err")"; return 1; }
    read -r _ x y width height <<<"$geometry"
    desk import -window root -crop "${width}x${height}+${x}+${y}" +repage -colors 256 "PNG8:/home/$user/$2"
}
services render-menu "/home/$user/tray-menu.png" && drawn tray-menu.png
pid=$(core_pid)
[[ -n $pid ]] && inside kill -KILL "$pid"
note= action=
wait_notification "a killed Core is told as a lost connection with Reconnect" "Connection lost" Reconnect &&
    read -r note action <<<"$said"
services render "/home/$user/notification-connection-lost.png" && drawn notification-connection-lost.png
# The app connects again by itself a second later; the lost state may be over before a look.
wait_item "the app connects again by itself within the back-off" "IconName=network-vpn-symbolic"
[[ $(core_pid) != "$pid" ]] || fail "the killed Core's PID is still reported"
wait_notification "the reconnection by the back-off is told" "Reconnected" &&
    services render "/home/$user/notification-reconnected.png" && drawn notification-reconnected.png
# A stop from vantrel-helperctl is the user's own Disconnect: no reconnect; the notification's
# Reconnect connects again.
as vantrel-helperctl stop >/dev/null 2>&1 || fail "vantrel-helperctl stop"
wait_item "a stop from vantrel-helperctl shows as a problem" "IconName=network-error-symbolic"
wait_notification "a stop from vantrel-helperctl is told as a lost connection with Reconnect" \
    "Connection lost" Reconnect && read -r note action <<<"$said"
sleep 3
wait_item "no reconnect after a stop from vantrel-helperctl" "IconName=network-error-symbolic"
expect "no Core after a stop from vantrel-helperctl" "$(core_pid)" ""
services invoke "$note" "$action" || fail "Reconnect in the notification"
wait_item "Reconnect in the notification connects again" "IconName=network-vpn-symbolic"
services click Disconnect || fail "Disconnect in the indicator's menu"
wait_item "Disconnect from the menu disconnects" "IconName=network-vpn-disconnected-symbolic"
expect "no Core after Disconnect from the menu" "$(core_pid)" ""

# Quitting while connected asks once: "Keep the VPN on" remembered, then "Disconnect and quit".
# in_window TITLE NAME STEP...: a step of gui_driver.py in another window of the application.
in_window() {
    local title=$1 name=$2
    shift 2
    if desk env VANTREL_GUI_WINDOW="$title" /usr/bin/python3 "$driver" "$@" >/dev/null 2>"$work/driver.err"; then
        echo "ok: $name"
    else
        fail "$name"$'\n'"$(sed 's/^/  | /' "$work/driver.err")"
    fi
}
ask() { in_window "Quit Vantrel VPN" "$@"; }
app_ended() {
    for _ in $(seq 100); do inside test -e "/proc/$app" || { echo "ok: $1"; app=; return 0; }; sleep 0.1; done
    fail "$1: the application still runs"
}
preferences=/home/$user/.config/vantrel-vpn/preferences.conf
services click Connect || fail "Connect in the indicator's menu"
wait_item "connected again from the menu" "IconName=network-vpn-symbolic"
services click Quit || fail "Quit in the indicator's menu"
# Shift alone does nothing but hand the question the keyboard, as a window manager would.
ask "the quit question's focus starts on its default, Disconnect and quit" walk shift "Disconnect and quit"
ask "Tab walks the quit question in reading order" walk Tab "Remember my choice" "Keep the VPN on" "Disconnect and quit"
ask "Quit while connected asks: remember the choice" click "Remember my choice"
screen_under "Vantrel VPN" quit-question.png && drawn quit-question.png
ask "Keep the VPN on" click "Keep the VPN on"
app_ended "Keep the VPN on quits the application"
pid=$(core_pid)
[[ -n $pid ]] && echo "ok: the Core $pid runs on" || fail "Keep the VPN on left no Core"
expect "the choice is remembered" "$(as grep '^when-quitting-connected=' "$preferences")" \
    "when-quitting-connected=keep-connected"
app_start
wait_item "a relaunched app finds the connected session" "IconName=network-vpn-symbolic"
services click Quit || fail "Quit in the indicator's menu"
app_ended "the remembered choice quits without asking"
[[ -n $(core_pid) ]] && echo "ok: and keeps the VPN on" || fail "the remembered Keep the VPN on left no Core"
as rm -f "$preferences"
app_start
wait_item "the relaunched app finds it again" "IconName=network-vpn-symbolic"
services click Quit || fail "Quit in the indicator's menu"
ask "Disconnect and quit" click "Disconnect and quit"
app_ended "Disconnect and quit quits the application"
[[ -z $pid ]] || gone "$pid" || fail "the Core $pid still runs after Disconnect and quit"
expect "no Core after Disconnect and quit" "$(core_pid)" ""
expect "a choice not asked to be remembered is not" "$(as cat "$preferences" 2>/dev/null | grep -c '=disconnect')" "0"

# A login: the autostart argument, with "Connect when it starts" on.
app_stop
as sh -c 'mkdir -p "$HOME/.config/vantrel-vpn" && printf "[preferences]\nconnect-at-start=true\n" >"$HOME/.config/vantrel-vpn/preferences.conf"'
app_start --hidden
wait_item "a login start connects as asked" "IconName=network-vpn-symbolic"
expect "a login start keeps the window hidden" "$(as grep -c '^window-shown' "/home/$user/trace")" "0"
services click Disconnect || fail "Disconnect in the indicator's menu after a login start"
wait_item "and disconnects from the menu" "IconName=network-vpn-disconnected-symbolic"
services click "Show Vantrel VPN" || fail "Show Vantrel VPN in the indicator's menu"
gui "Show Vantrel VPN shows the window" window 20
gui "the arguments it was started with are not in the main view" absent "Started with"
gui "Alt+E opens Details once more" walk alt+e Details
gui "Details name the arguments it was started with" contains Details "Started with: --hidden" && echo "  | $said"
gui "Escape closes Details again" walk Escape Details
as rm -f "/home/$user/.config/vantrel-vpn/preferences.conf"

# The preferences view: "Start Vantrel VPN when I log in" writes the user's autostart entry, which
# starts the installed app hidden, and takes it away again.
entry=/home/$user/.config/autostart/network.vantrel.vpn.desktop
gui "Preferences" click Preferences
in_window "Vantrel VPN Preferences" "Start Vantrel VPN when I log in: on" click "Start Vantrel VPN when I log in"
in_window "Vantrel VPN Preferences" "the first switch takes the focus" focus "Start Vantrel VPN when I log in"
in_window "Vantrel VPN Preferences" "Tab goes on to the next switch, with its ring" walk Tab "Connect when it starts"
sleep 0.3
screen_under "Vantrel VPN Preferences" preferences.png && drawn preferences.png
for _ in $(seq 50); do as test -f "$entry" && break; sleep 0.1; done
expect "the autostart entry validates" "$(inside desktop-file-validate "$entry" 2>&1; echo "status $?")" "status 0"
expect "the autostart entry starts the installed app hidden" "$(as grep '^Exec=' "$entry" 2>&1)" "Exec=vantrel --hidden"
expect "the autostart entry is the user's" "$(inside stat -c '%U' "$entry" 2>&1)" "$user"
in_window "Vantrel VPN Preferences" "Start Vantrel VPN when I log in: off" click "Start Vantrel VPN when I log in"
for _ in $(seq 50); do as test -e "$entry" || break; sleep 0.1; done
expect "off removes the autostart entry" "$(as test -e "$entry" && echo present || echo gone)" "gone"
in_window "Vantrel VPN Preferences" "Escape closes Preferences" closes Escape

# The Core killed: the connection is lost, the window says how, and connects again by itself a
# second later. A stop from vantrel-helperctl stays lost, which the screenshot shows.
gui "Connect again" click Connect
gui "connected again" text State "Connected · " --timeout 20
pid=$(core_pid)
if [[ -n $pid ]]; then
    inside kill -KILL "$pid"
    gui "a killed Core gives its cause" text Notice "The VPN engine was stopped unexpectedly." --timeout 20 &&
        echo "  | $said"
    gui "and connects again by itself within the back-off" text State "Connected · " --timeout 20 &&
        echo "  | $said"
    as vantrel-helperctl stop >/dev/null 2>&1 || fail "vantrel-helperctl stop"
    gui "a stop from vantrel-helperctl gives Connection lost" text State "Connection lost" --timeout 20 &&
        echo "  | $said"
    gui "with its cause" text Notice "Another app or vantrel-helperctl disconnected the VPN." && echo "  | $said"
    sleep 3
    gui "and no reconnect" text State "Connection lost" && echo "  | $said"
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
# The longest Details of the session (the cause, two commands, the arguments) scroll in place.
gui "the window's size before Details" window 5 && closed_size=${said#* * * }
gui "Alt+E opens the Details of Not available" walk alt+e Details && gui "open" expanded Details yes
gui "the window's size with them open" window 5 &&
    expect "long open Details keep the window's size" "${said#* * * }" "$closed_size"
gui "Escape closes them" walk Escape Details && gui "closed" expanded Details no
gui "the line under the log says in words that the log cannot be shown" \
    text "Log status" "The helper log cannot be shown right now." --timeout 15 && echo "  | $said"
# Cancel during the countdown ends the wish to be connected: the cause stays, and the service
# back is no reason to connect.
for _ in $(seq 25); do [[ $(services menu 2>&1 | sed -n 2p) == "Stop reconnecting|enabled" ]] && break; sleep 0.2; done
expect "the indicator's menu offers Stop reconnecting" "$(services menu 2>&1 | sed -n 2p)" "Stop reconnecting|enabled"
gui "Cancel takes the focus during the countdown" focus Cancel
# Cancel goes away with the countdown: the focus goes on to the first control left.
gui "Space on the focused Cancel stops the countdown; the focus goes to the first control" \
    walk space "Copy command|Details|Copy log" && echo "  | $said"
cause=
for _ in $(seq 25); do
    cause=$(desk /usr/bin/python3 "$driver" read Notice 2>&1)
    [[ $cause == "The VPN service was stopped." || $cause == "The VPN service is not running." ]] && break
    sleep 0.2
done
[[ $cause == "The VPN service was stopped." || $cause == "The VPN service is not running." ]] &&
    echo "ok: the cause stays, without a countdown" || fail "the cause stays, without a countdown: $cause"
inside systemctl start vantrel-helper.service
wait_for_socket
gui "the service back after Cancel gives Disconnected" text State Disconnected --timeout 30 && echo "  | $said"
sleep 3
expect "and no reconnect after Cancel" "$(core_pid)" ""
gui "Connect after Cancel" click Connect
gui "connected after Cancel" text State "Connected · " --timeout 20
inside systemctl stop vantrel-helper.service
gui "the service stopped again gives Not available" text State "Not available" --timeout 30
inside systemctl start vantrel-helper.service
wait_for_socket
# The user still wants to be connected: the app connects again by itself once the service is back.
gui "the service started again connects again" text State "Connected · " --timeout 30 && echo "  | $said"
gui "Disconnect" click Disconnect
gui "and the cause is gone" text Notice "The VPN is off." --timeout 20 && echo "  | $said"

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
if gui "the window lists its buttons" buttons; then
    [[ $'\n'"$said"$'\n' == *$'\nSet up (inactive)\n'* ]] ||
        fail "Set up is offered beside the terminal: $(tr '\n' ',' <<<"$said")"
fi
screenshot "$shots/set-up-in-a-terminal-dark.png"
expect "nothing was registered" "$(registered)" "no"
gui "Escape puts the terminal aside" press Escape
gui "and Set up asks again" text Notice "Vantrel needs a one-time permission" --timeout 10 && echo "  | $said"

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
