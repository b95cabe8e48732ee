#!/usr/bin/env bash
# desktop-runner answers --help and --version as programs do: on standard output, exit status 0,
# without a display or a session bus, so without looking for a running instance. Other arguments
# still go on to the window (which cannot open here).
#
#   command_line_test.sh RUNNER VERSION
set -u
runner=$1
version=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# run ARGUMENT...: the runner without any desktop; its output in $out, its status in $status.
run() {
    out=$(env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS XDG_RUNTIME_DIR=/nonexistent \
        timeout 10 "$runner" "$@" 2>/dev/null)
    status=$?
}

for help in --help -h "--tab --help"; do
    # shellcheck disable=SC2086 # the case with two words is two arguments
    run $help
    [[ $status == 0 ]] || fail "$help: exit status $status"
    [[ $out == "Usage: vantrel [ARGUMENT...]"* ]] || fail "$help: no usage on standard output: $out"
    [[ $out == *"--version"* && $out == *"Ctrl+Q"* ]] || fail "$help: the usage lacks the options or keys: $out"
done

run --version
[[ $status == 0 && $out == "vantrel $version" ]] || fail "--version: status $status, said: $out"

# After "--" a --help is an argument for the window, which needs a display.
run -- --help
[[ $status != 0 && $out != *Usage* ]] || fail "-- --help was taken as --help (status $status): $out"

((failures == 0)) && echo "all command line checks passed"
exit $((failures > 0))
