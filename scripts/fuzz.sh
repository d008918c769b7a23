#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz into build-fuzz/ (clang++, ASan+UBSan) and runs
# them. One job per target, one target at a time.
#
#   scripts/fuzz.sh smoke          each target over its seed corpus, then a fixed number of
#                                  mutations from a fixed seed (a few seconds each)
#   scripts/fuzz.sh run SECONDS    each target for SECONDS, new inputs kept in
#                                  $ZARVO_FUZZ_CORPUS/<target> (default /tmp/zarvo-fuzz-corpus),
#                                  not in the repository
#   scripts/fuzz.sh seeds          rewrites tests/fuzz/corpus/<target> from the targets' own
#                                  seed writers
#   ... [TARGET ...]               only the named targets (rpc_call codecs exports_file config
#                                  server)
#
# When run as root the targets run as the unprivileged user "nobody": the whole-server target
# changes files, and must never be able to change anything outside its own scratch export.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
cd "$ZARVO_ROOT"

mode="${1:-smoke}"
shift || true
seconds=0
if [ "$mode" = run ]; then
    seconds="${1:?run needs a number of seconds}"
    shift
fi
targets=("$@")
[ "${#targets[@]}" -gt 0 ] || targets=(rpc_call codecs exports_file config server)

# Mutations of the smoke run per target, sized to a few seconds each.
declare -A smoke_runs=([rpc_call]=200000 [codecs]=200000 [exports_file]=3000 [config]=20000
                       [server]=30000)

install_packages clang libclang-rt-14-dev
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DZARVO_FUZZ=ON -DZARVO_E2E=OFF -DZARVO_BENCH=OFF >/dev/null
cmake --build build-fuzz -j"$(jobs_count)" --target "${targets[@]/#/fuzz_}"

as_fuzz_user=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
    as_fuzz_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
fi

scratch="$(mktemp -d /tmp/zarvo-fuzz-run.XXXXXX)"
chmod 0777 "$scratch"
trap 'rm -rf "$scratch"' EXIT

for target in "${targets[@]}"; do
    binary="build-fuzz/fuzz_$target"
    seeds="tests/fuzz/corpus/$target"
    case "$mode" in
        seeds)
            rm -rf "$seeds"
            ZARVO_FUZZ_SEEDS="$seeds" "$binary"
            echo "$target: $(ls "$seeds" | wc -l) seeds"
            continue
            ;;
        smoke)
            found="$scratch/$target"
            mkdir -p "$found"
            chmod 0777 "$found"
            options=(-seed=1 -runs="${smoke_runs[$target]}" -max_total_time=60)
            ;;
        run)
            found="${ZARVO_FUZZ_CORPUS:-/tmp/zarvo-fuzz-corpus}/$target"
            mkdir -p "$found"
            chmod 0777 "$(dirname "$found")" "$found"
            options=(-max_total_time="$seconds" -print_final_stats=1)
            ;;
        *)
            echo "unknown mode: $mode" >&2
            exit 2
            ;;
    esac
    echo "== fuzz_$target ($mode)"
    log="$scratch/$target.log"
    # In process, one job: -jobs would fork workers that log to files of their own.
    if ! "${as_fuzz_user[@]}" "$binary" -close_fd_mask=2 \
        -artifact_prefix="$scratch/$target-" "${options[@]}" "$found" "$seeds" >"$log" 2>&1; then
        tail -n 60 "$log" >&2
        mkdir -p build-fuzz/artifacts
        cp "$scratch/$target-"* build-fuzz/artifacts/ 2>/dev/null || true
        echo "fuzz_$target failed; its input is in build-fuzz/artifacts/" >&2
        exit 1
    fi
    grep -E "^#[0-9]+.*(INITED|DONE)" "$log" || tail -n 3 "$log"
    if [ "$mode" = run ]; then
        # Where coverage last grew, to tell a plateau from a run cut short.
        echo "last new coverage: $(grep -E '^#[0-9]+[[:space:]]+NEW' "$log" | tail -n 1 | cut -c1-100)"
        grep -E "^stat::(number_of_executed_units|peak_rss)" "$log" || true
        cp "$log" "$(dirname "$found")/$target.log"
    fi
done
