#!/usr/bin/env bash
# Start-up: `corvane version` of the standalone build (BUILD_DIR, default
# build-standalone) and of the default build (DEFAULT_BUILD_DIR, default
# build: Debian's shared libraries) beside `notary version`, in one hyperfine
# run. COMPARE_WITH=<other corvane> adds another program.
#
#   bench/startup.sh             (RUNS default 200)
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-200}
DEFAULT_BUILD_DIR=$(cd "$BENCH_ROOT" && realpath -m "${DEFAULT_BUILD_DIR:-build}")
bench_build corvane
build_in default "$DEFAULT_BUILD_DIR" corvane
bench_init
programs=("standalone:$CORVANE" "default build:$DEFAULT_BUILD_DIR/corvane")
[ -z "${COMPARE_WITH:-}" ] || programs+=("COMPARE_WITH:$COMPARE_WITH")
commands=()
for p in "${programs[@]}"; do
  echo "shared libraries loaded by ${p#*:}: $(ldd "${p#*:}" | wc -l)"
  commands+=(-n "corvane version (${p%%:*})" "${p#*:} version")
done
run_hyperfine startup --warmup 20 --runs "$RUNS" "${commands[@]}" -n "notary version" "notary version"
echo "start-up (mean wall time; ratios over notary version):"
ratios startup last
