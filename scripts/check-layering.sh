#!/bin/sh
# The helper's includes run one way: base/ includes neither linux/ nor hub/, hub/ never includes
# linux/, and linux/ may include both. Prints every include that runs the other way and fails
# when there is one. Usage: check-layering.sh [repository root]
set -eu

root=${1:-$(dirname "$0")/..}
src="$root/helper/src"
status=0

# Fails the check for each include in the directory `$1` (below helper/src) whose quoted path,
# or angle-bracketed path below service/, matches the extended regular expression `$2`.
forbid() {
    dir="$src/$1"
    if [ -z "$(find "$dir" -name '*.[ch]pp' | head -n 1)" ]; then
        echo "check-layering: no sources in $dir" >&2
        status=1
        return
    fi
    found=$(grep -rnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*(\"|<service/)([^\">]*/)?$2" \
        --include='*.[ch]pp' "$dir" || true)
    if [ -n "$found" ]; then
        printf '%s\n' "$found" | sed "s|^$src/||; s|^|$1 must not include $3: |" >&2
        status=1
    fi
}

forbid base '(service|linux|hub)/' 'the service'
forbid service/hub 'linux/' 'linux/'

if [ "$status" -eq 0 ]; then
    echo "check-layering: includes run one way (linux -> hub -> base)"
fi
exit "$status"
