#!/bin/sh -p
# A Core for the tests. Its behaviour comes from VANTREL_TEST_CORE, which it inherits with the
# rest of the helper's environment. "-p" keeps the effective uid 0 the helper gives it: dash
# would otherwise drop it to the real uid.
#
# Every trap is set before the line a test waits for, so a SIGTERM sent after that line always
# finds it.

obey_sigterm() {
    trap "printf '%s' \"$1\" >&2; exit 0" TERM
}

idle() {
    while :; do sleep 0.05; done
}

case "${VANTREL_TEST_CORE:-obey}" in
obey)
    obey_sigterm 'test core stopping
'
    printf 'test core started: %s argument(s): %s %s\n' "$#" "$0" "$1" >&2
    idle
    ;;
ignore-term)
    trap '' TERM
    printf 'test core ignores SIGTERM\n' >&2
    idle
    ;;
exit-1)
    printf 'test core giving up\n' >&2
    exit 1
    ;;
ignore-term-with-child)
    # The descendant holds the Core's standard error, and outlives the Core unless someone ends it.
    sleep 600 &
    trap '' TERM
    printf 'test core ignores SIGTERM, child %s\n' "$!" >&2
    idle
    ;;
exit-leaving-child)
    sleep 600 &
    printf 'test core leaving child %s\n' "$!" >&2
    exit 3
    ;;
many-lines)
    obey_sigterm ''
    i=1
    while [ "$i" -le 150 ]; do
        printf 'line %s\n' "$i" >&2
        i=$((i + 1))
    done
    # One line longer than the helper's read buffer.
    printf '%10000s\n' '' | tr ' ' x >&2
    idle
    ;;
mixed-lines)
    obey_sigterm 'no newline at the end'
    printf 'plain\r\n\ncarriage\rinside\n' >&2
    printf 'bad \377\300 and \342\202\n' >&2
    # The Core is still writing after that line; a reader that had given up on the stream
    # would have closed it, and this write would kill the Core with SIGPIPE.
    sleep 0.3
    printf 'after the bad line\n' >&2
    idle
    ;;
escape-*)
    # A descendant that leaves what a group kill reaches, keeping root's effective uid: by
    # setpgid into a group of its own, by setsid, or by a double fork into a session of its own.
    # It names itself in the log and lets go of the stream, so the stream's end tells nothing.
    # The ending is the mode's last word: "stop" ends on SIGTERM, "exit" exits by itself,
    # "killed" closes its standard error and waits to be killed from outside.
    case "$VANTREL_TEST_CORE" in
    escape-setpgid-*) how='setpgrp(0, 0);' ;;
    escape-setsid-*) how='POSIX::setsid();' ;;
    escape-double-fork-*) how='exit 0 if fork; POSIX::setsid(); exit 0 if fork;' ;;
    esac
    obey_sigterm ''
    # Perl runs in taint mode with these IDs, so it is given a PATH it trusts.
    perl -MPOSIX -e '$ENV{PATH} = "/usr/bin:/bin"; delete @ENV{qw(IFS CDPATH ENV BASH_ENV)}; '"$how"' print STDERR "test core descendant $$\n";
        open STDERR, ">", "/dev/null"; exec "sleep", "600"' &
    sleep 0.3
    case "$VANTREL_TEST_CORE" in
    *-exit) exit 3 ;;
    *-killed) exec 2>&- ;;
    esac
    idle
    ;;
long-lines)
    obey_sigterm ''
    # 100 lines of 70,000 bytes, each longer than the helper keeps of a line.
    i=1
    while [ "$i" -le 100 ]; do
        head -c 70000 /dev/zero | tr '\0' x >&2
        printf '\n' >&2
        i=$((i + 1))
    done
    idle
    ;;
endless-line)
    obey_sigterm ''
    printf 'before\n' >&2
    # 1 MiB and a bit on one line, then a line that ends in "\r\n", then one left open.
    head -c 1048586 /dev/zero | tr '\0' x >&2
    printf '\r\nafter\n' >&2
    printf 'open' >&2
    idle
    ;;
*)
    printf 'unknown VANTREL_TEST_CORE %s\n' "$VANTREL_TEST_CORE" >&2
    exit 2
    ;;
esac
