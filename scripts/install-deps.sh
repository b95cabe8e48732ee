#!/usr/bin/env bash
# Installs the Debian packages the project needs, and only those that are missing.
# Each file in scripts/deps/ lists packages one per line; '#' starts a comment.
#
#   install-deps.sh [LIST...]    e.g. `install-deps.sh build runner`; no LIST means every list
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

lists=()
for name in "$@"; do
    [[ $name =~ ^[a-z]+$ && -f $here/deps/$name.list ]] || {
        echo "install-deps.sh: no package list '$name' in $here/deps (lists: $(cd "$here/deps" && ls *.list | sed 's/\.list$//' | tr '\n' ' '))" >&2
        exit 2
    }
    lists+=("$here/deps/$name.list")
done
[[ ${#lists[@]} -gt 0 ]] || lists=("$here"/deps/*.list)

mapfile -t wanted < <(sed -e 's/#.*//' -e 's/[[:space:]]//g' "${lists[@]}" | grep -v '^$' | sort -u)

missing=()
for pkg in "${wanted[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$pkg")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing missing packages: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
