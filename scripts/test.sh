#!/usr/bin/env bash
# The whole test suite: unit tests, the unit tests again under AddressSanitizer and
# UndefinedBehaviorSanitizer, a short run of every fuzz target over its seed corpus, the
# end-to-end tests against the real nfs.exe; then the Windows build of nfs.exe under Wine
# (scripts/test-windows.sh).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZARVO_ROOT"

install_packages
ensure_portmapper

cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(jobs_count)"
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DZARVO_SANITIZE=ON -DZARVO_E2E=OFF \
    -DZARVO_BENCH=OFF >/dev/null
cmake --build build-asan -j"$(jobs_count)" --target unit_tests

echo "== unit tests"
(cd build && ctest -L unit -j"$(jobs_count)" --output-on-failure)
echo "== unit tests under ASan+UBSan"
(cd build-asan && ctest -L unit -j"$(jobs_count)" --output-on-failure)
echo "== fuzz targets, briefly, over their seed corpus"
"$ZARVO_ROOT/scripts/fuzz.sh" smoke
echo "== end-to-end tests"
(cd build && ctest -L e2e --output-on-failure)

"$ZARVO_ROOT/scripts/test-windows.sh"
