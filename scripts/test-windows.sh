#!/usr/bin/env bash
# The Windows build under Wine: cross-compiles nfs.exe for 64-bit Windows into build-win64/ and
# runs the end-to-end suite (the Linux test program from build/, with its independent client)
# against it. The suite runs in a fresh Wine prefix that is thrown away at the end, with no
# display: message boxes return at once there, and the tests read what the server showed
# through its debug output (Wine's debugstr channel).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZARVO_ROOT"

install_packages "${ZARVO_WINDOWS_PACKAGES[@]}"
ensure_portmapper

echo "== Windows build (mingw-w64, x86_64)"
cmake -S . -B build-win64 -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-win64 -j"$(jobs_count)"
if [ ! -f build/CMakeCache.txt ]; then
    cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZARVO_BENCH=OFF >/dev/null
fi
cmake --build build -j"$(jobs_count)" --target e2e_tests

export WINEPREFIX
WINEPREFIX="$(mktemp -d)"
export WINEDEBUG=-all LC_ALL=C.UTF-8
unset DISPLAY WAYLAND_DISPLAY
finish() {
    wineserver -k >/dev/null 2>&1 || true
    rm -rf "$WINEPREFIX"
}
trap finish EXIT

echo "== Wine prefix $WINEPREFIX"
wineboot -i >/dev/null 2>&1
wineserver -w  # the first boot finishes late
# One server for the whole suite: without it, services end seconds after the last ordinary
# Wine process.
wineserver -p

echo "== end-to-end tests against the Windows nfs.exe under Wine"
WINEDEBUG=-all,+debugstr ZARVO_SERVER_EXE="$ZARVO_ROOT/build-win64/nfs.exe" \
    ZARVO_SERVER_RUNNER=wine ./build/e2e_tests --gtest_color=no
