#!/bin/sh -p
# The Core of the fault-injection suite. One helper serves the whole session, so the behaviour
# comes from the last digit of the control-socket address the session passes, not from the
# environment:
#   /tmp/QuorvexSocket_…1.sock  ends on SIGTERM
#   /tmp/QuorvexSocket_…2.sock  ignores SIGTERM and leaves a child of its own, so only SIGKILL
#                               ends it and a helper that kills the Core alone leaves the child
#   /tmp/QuorvexSocket_…3.sock  writes one endless line to its standard error, as fast as it can
# It idles in exec'd programs, not in a shell loop: a loop's short-lived children would outlive
# a SIGKILL for a moment and look like leftovers. "-p" keeps the effective uid 0 the helper
# gives it.
case "$1" in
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
