# Sourced by the package's container tests, after systemd_container.sh and expectations.sh, with
# $socket (the helper's socket), $core_address and $session set, and an `as USER COMMAND...`.

# wait_for_socket: waits up to 5 s for the helper's socket inside the container; counts a failure.
wait_for_socket() {
    for _ in $(seq 50); do inside test -S "$socket" && return 0; sleep 0.1; done
    fail "no socket at $socket"
}
# gone PID: whether a process inside the container ends within 5 s.
gone() {
    for _ in $(seq 50); do inside test -e "/proc/$1" || return 0; sleep 0.1; done
    return 1
}
# start_core USER: starts a Core as USER through vantrel-helperctl (which remembers its session);
# prints its process ID.
start_core() {
    as "$1" python3 -c "import socket; socket.socket(socket.AF_UNIX).bind('$core_address')" 2>/dev/null
    as "$1" vantrel-helperctl start --json "$core_address" "$session" | sed -n 's/.*"pid":\([0-9]*\).*/\1/p'
}
# end_checks WHAT: exits 1 with the helper's journal when a check failed; else says all passed.
end_checks() {
    if ((failures > 0)); then
        echo "--- journal of vantrel-helper ---"
        inside journalctl --no-pager -u vantrel-helper.service | tail -30
        echo "$failures check(s) failed"
        exit 1
    fi
    echo "all $1 checks passed"
}
