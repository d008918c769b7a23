#!/usr/bin/env bash
# Builds nfs.exe, starts the port mapper if none answers, exports a demo directory and serves
# it in the foreground (Ctrl-C stops the server).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZARVO_ROOT"

install_packages
ensure_portmapper

cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DZARVO_E2E=OFF -DZARVO_BENCH=OFF >/dev/null
cmake --build build-release -j"$(jobs_count)" --target nfs

run="$ZARVO_ROOT/run"
mkdir -p "$run/demo"
cp build-release/nfs.exe "$run/nfs.exe"
[ -f "$run/demo/README.txt" ] || echo "Served by ZarvoNFS." > "$run/demo/README.txt"
[ -f "$run/exports" ] || echo "$run/demo -rw" > "$run/exports"

cat <<MSG
ZarvoNFS serves the exports in $run/exports:
$(sed 's/^/    /' "$run/exports")
Mount the demo export from an NFS version 2 client, for example on Linux:
    mount -t nfs -o vers=2,proto=udp,mountproto=udp,nolock 127.0.0.1:$run/demo /mnt
List the exports with:  showmount -e 127.0.0.1
Serving in the foreground; Ctrl-C stops the server.
MSG
exec "$run/nfs.exe" noexit
