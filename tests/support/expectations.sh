# Sourced by the shell tests: named checks that count their failures in $failures.
#
#   fail MESSAGE                      prints "FAIL: MESSAGE" and counts it
#   expect NAME ACTUAL EXPECTED       prints "ok: NAME", or fails with both values

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}
# expect NAME ACTUAL EXPECTED
expect() {
    if [[ $2 == "$3" ]]; then echo "ok: $1"; else fail "$1"$'\n  expected: '"$3"$'\n  actual:   '"$2"; fi
}
