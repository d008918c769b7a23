# Shared steps of the set-up scripts: packages, the port mapper, the build.
# Meant to be sourced; runs as root on Debian.

ZARVO_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
ZARVO_PACKAGES=(g++ cmake make libgtest-dev libnfs-dev rpcbind)
# Only the Windows part of the test command needs these: the cross compiler and Wine.
ZARVO_WINDOWS_PACKAGES=(g++-mingw-w64-x86-64 wine wine64)

install_packages() {
    local missing=()
    for package in "${ZARVO_PACKAGES[@]}" "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" ||
            missing+=("$package")
    done
    if [ "${#missing[@]}" -gt 0 ]; then
        echo "Installing: ${missing[*]}"
        export DEBIAN_FRONTEND=noninteractive
        apt-get update -qq
        apt-get install -y -qq "${missing[@]}" >/dev/null
    fi
}

# Starts rpcbind when nothing answers on port 111 and waits until it does.
ensure_portmapper() {
    if rpcinfo -p 127.0.0.1 >/dev/null 2>&1; then return 0; fi
    echo "Starting the port mapper (rpcbind)"
    mkdir -p /run/rpcbind
    rpcbind -w || rpcbind
    for _ in $(seq 1 50); do
        rpcinfo -p 127.0.0.1 >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "rpcbind does not answer on 127.0.0.1:111" >&2
    return 1
}

jobs_count() { nproc 2>/dev/null || echo 2; }
