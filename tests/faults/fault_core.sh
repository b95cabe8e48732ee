#!/bin/sh -p
# The Core of the fault-injection suite. One helper serves the whole session, so the behaviour
# comes from the last digit of the control-socket address the session passes, not from the
# environment:
#   /tmp/QuorvexSocket_…1.sock  ends on SIGTERM
#   /tmp/QuorvexSocket_…2.sock  ignores SIGTERM and leaves a child of its own, so only SIGKILL
#                               ends it and a helper that kills the Core alone leaves the child
#   /tmp/QuorvexSocket_…3.sock  writes one endless line to its standard error, as fast as it can
#   /tmp/QuorvexSocket_…4.sock  starts 4 fork bombs that setsid first, and exits after 1 s
#   /tmp/QuorvexSocket_…5.sock  starts the same bombs and stays, until it is stopped or killed
# It idles in exec'd programs, not in a shell loop: a loop's short-lived children would outlive
# a SIGKILL for a moment and look like leftovers. "-p" keeps the effective uid 0 the helper
# gives it.

# Each bomb process forks without end, and every child does the same in a session (and process
# group) of its own, so that no group kill reaches more than one; a fork that fails is simply
# tried again. The tasks limit the suite puts the helper under is all that holds them. Their
# output goes nowhere, so the Core's standard error stays the Core's.
bomb() {
    for i in 1 2 3 4; do
        perl -MPOSIX -e 'POSIX::setsid(); while (1) { my $child = fork; POSIX::setsid() if defined $child && $child == 0 }' \
            </dev/null >/dev/null 2>&1 &
    done
}

case "$1" in
*4.sock)
    bomb
    printf 'fault core set off fork bombs and exits\n' >&2
    exec sleep 1
    ;;
*5.sock)
    bomb
    printf 'fault core set off fork bombs\n' >&2
    exec sleep 3600
    ;;
*2.sock)
    # An ignored signal stays ignored across exec, for the child and for the Core.
    trap '' TERM
    sleep 3600 &
    printf 'fault core ignores SIGTERM\n' >&2
    exec sleep 3600
    ;;
*3.sock)
    printf 'fault core writes an endless line\n' >&2
    exec tr '\0' x </dev/zero >&2
    ;;
*)
    printf 'fault core started\n' >&2
    exec sleep 3600
    ;;
esac
