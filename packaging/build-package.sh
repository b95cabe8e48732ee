#!/usr/bin/env bash
# Builds the Debian package into BUILD/package/ and prints its path on the last line.
#
#   build-package.sh BUILD [GENERATOR CXX CC [CMAKE-ARGUMENT...]]
#
# Further arguments go to cmake, e.g. -DVANTREL_CORE_EXECUTABLE=/path/to/VantrelCore to ship
# another Core (it ships as it is, so it should come stripped).
#
# Its own build: Release, Debian's hardening flags (all of them) (dpkg-buildflags) without debug information,
# and stripped at link time. Stripping the Core after the build would change the file whose
# digest the helper was built with; stripped at link time, the Core that is hashed is the one
# that ships. The tests are left out: `make check` tests the code in the other build trees.
set -euo pipefail
build=$1
generator=${2:-Ninja}
cxx=${3:-clang++-14}
cc=${4:-clang-14}
shift $(($# < 4 ? $# : 4))
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

# Every hardening feature: the helper runs as root (full RELRO needs -z now as well).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cxxflags="$(DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --get CXXFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
cflags="$(DEB_CFLAGS_MAINT_STRIP=-g dpkg-buildflags --get CFLAGS) $(dpkg-buildflags --get CPPFLAGS)"
ldflags="$(dpkg-buildflags --get LDFLAGS) -s"

cmake -G "$generator" -S . -B "$build" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
    -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF -DVANTREL_WERROR=OFF \
    -DCMAKE_CXX_FLAGS="$cxxflags" -DCMAKE_C_FLAGS="$cflags" \
    -DCMAKE_EXE_LINKER_FLAGS="$ldflags" -DCMAKE_SHARED_LINKER_FLAGS="$ldflags" "$@" >/dev/null
cmake --build "$build"
rm -rf "$build/package"
# A umask of 002 must not leak into the package (CPack stages with the caller's umask).
(umask 022 && cpack --config "$build/CPackConfig.cmake" >/dev/null)
deb=$(find "$build/package" -maxdepth 1 -name 'vantrel_*.deb')
[[ $(wc -l <<<"$deb") == 1 && -n $deb ]] || { echo "cpack made no single .deb in $build/package" >&2; exit 1; }
echo "$deb"
