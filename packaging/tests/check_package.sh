#!/usr/bin/env bash
# Checks the package that `make package` built into BUILD/package: its metadata, contents and
# lint first, then a whole life of it in a throwaway systemd container (package_cycle.sh), and its
# desktop application in a user's graphical session in another (gui_session.sh).
#
#   check_package.sh BUILD
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
app_id=network.vantrel.vpn

passed=0
failed=0
pass() { echo "ok: $1"; passed=$((passed + 1)); }
fail() { echo "FAIL: $*"; failed=$((failed + 1)); }
# expect NAME ACTUAL EXPECTED
expect() {
    if [[ $2 == "$3" ]]; then pass "$1"; else fail "$1"$'\n  expected: '"$3"$'\n  actual:   '"$2"; return 1; fi
}

mapfile -t debs < <(find "$build/package" -maxdepth 1 -name 'vantrel_*.deb' 2>/dev/null)
if [[ ${#debs[@]} != 1 ]]; then
    echo "FAIL: expected one vantrel_*.deb in $build/package (run make package)"
    exit 1
fi
deb=${debs[0]}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
dpkg-deb -x "$deb" "$work/root"

# lintian: no errors and no warnings. The informational and pedantic tags below are accepted:
# - the runner loads its libraries from lib/ and its assets (the icon among them) from data/
#   beside itself: "repeated-path-segment lib" and "image-file-in-usr-lib" come with that layout;
# - the Core ships as the very file the helper's digest was taken from, so it cannot be stripped
#   of its .comment section afterwards, and the stand-in calls no function that fortification
#   would replace ("binary-has-unneeded-section", "hardening-no-fortify-functions");
# - "spelling-error-in-binary mor more" is Boost.Beast's "need more" error text cut by strings.
lintian_output=$(lintian --pedantic --display-info --fail-on error,warning "$deb" 2>&1)
expect "lintian ran and passed" "$?" "0"
lintian_output=$(grep -v '^running with root privileges' <<<"$lintian_output")
echo "$lintian_output" | sed 's/^/  lintian: /'
expect "lintian reports no errors" "$(grep -c '^E:' <<<"$lintian_output")" "0"
expect "lintian reports no warnings" "$(grep -c '^W:' <<<"$lintian_output")" "0"
accepted='^(P: vantrel: image-file-in-usr-lib \[usr/lib/vantrel/desktop/data/'
accepted+='|P: vantrel: repeated-path-segment lib \[usr/lib/vantrel/desktop/lib/\]'
accepted+='|I: vantrel: binary-has-unneeded-section \.comment \[usr/lib/vantrel/VantrelCore\]'
accepted+='|I: vantrel: hardening-no-fortify-functions \[usr/lib/vantrel/VantrelCore\]'
accepted+='|I: vantrel: spelling-error-in-binary mor more \[)'
expect "lintian notes nothing beyond the accepted tags" \
    "$(grep -E '^[IP]:' <<<"$lintian_output" | grep -vE "$accepted")" ""

output=$(desktop-file-validate "$work/root/usr/share/applications/$app_id.desktop" 2>&1)
expect "desktop entry validates" "$?:$output" "0:"
grep -qx 'Exec=vantrel' "$work/root/usr/share/applications/$app_id.desktop" &&
    [[ -L $work/root/usr/bin/vantrel ]] || fail "the desktop entry's command is not the launcher the package ships"
[[ -f $work/root/usr/share/icons/hicolor/256x256/apps/$app_id.png ]] || fail "no hicolor icon named $app_id"
output=$(appstreamcli validate --no-net "$work/root/usr/share/metainfo/$app_id.metainfo.xml" 2>&1)
expect "AppStream metainfo validates" "$?" "0" || echo "$output"

# The polkit action: pkexec chooses it by the helper's absolute path, and it demands an
# administrator every time. (The container test runs pkexec against it.)
policy=$(python3 - "$work/root/usr/share/polkit-1/actions/$app_id.policy" <<'PYTHON'
import sys
import xml.etree.ElementTree as tree
action = tree.parse(sys.argv[1]).getroot().find("action")
annotations = {a.get("key"): a.text for a in action.findall("annotate")}
defaults = [action.find("defaults/" + d).text for d in ("allow_any", "allow_inactive", "allow_active")]
print(action.get("id"), annotations.get("org.freedesktop.policykit.exec.path"), *defaults)
PYTHON
)
expect "polkit action" "$policy" "$app_id.helper /usr/lib/vantrel/helper auth_admin auth_admin auth_admin"

# Every file root's and not writable by group or others (links aside), and nothing outside /usr.
listing=$(dpkg-deb -c "$deb")
expect "owners in the archive" "$(awk '$2 != "root/root"' <<<"$listing")" ""
expect "no group- or other-writable entry" "$(awk '$1 !~ /^l/ && ($1 ~ /^.....w/ || $1 ~ /^........w/)' <<<"$listing")" ""
expect "everything under /usr" "$(awk '$6 !~ /^\.\/(usr\/.*)?$/' <<<"$listing")" ""
expect "helper directory" "$(grep -E ' \./usr/lib/vantrel/$' <<<"$listing" | cut -c1-10)" "drwxr-xr-x"

# The Core ships as the very file whose digest the helper was built with.
built_core=$(sha256sum <"$build/bin/VantrelCore" | cut -d' ' -f1)
shipped_core=$(sha256sum <"$work/root/usr/lib/vantrel/VantrelCore" | cut -d' ' -f1)
compiled_digest=$(sed -n 's/.*EXPECTED_CORE_SHA256 = "\([0-9a-f]*\)".*/\1/p' "$build/helper/generated/core_digest_value.hpp")
expect "shipped Core is the built Core" "$shipped_core" "$built_core"
expect "shipped Core has the digest compiled into the helper" "$shipped_core" "$compiled_digest"

# Dependencies come from what the binaries link.
depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libstdc++6 libssl3 libgtk-3-0 libglib2.0-0 libx11-6 libayatana-appindicator3-1; do
    [[ ", $depends," == *", $library "* || ", $depends," == *", $library,"* ]] ||
        fail "Depends lacks $library: $depends"
done

# container_test NAME SCRIPT: one of the tests that boot a throwaway systemd container.
container_test() {
    echo "--- $1"
    bash "$here/$2" "$deb" "$build"
    case $? in
        0) pass "$1" ;;
        77)
            if [[ -n ${CI:-} ]]; then
                fail "$1 was skipped, which CI does not allow on this kind of machine"
            else
                echo "SKIPPED: $1 (see above)"
            fi
            ;;
        *) fail "$1" ;;
    esac
}
container_test "package cycle in a systemd container" package_cycle.sh
container_test "setup, hints and restarts on a sudo-only machine" setup_cycle.sh
container_test "the desktop application in a user's graphical session" gui_session.sh

echo "package: $passed passed, $failed failed"
((failed == 0))
