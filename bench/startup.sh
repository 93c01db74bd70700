#!/usr/bin/env bash
# Start-up: corvane version beside notary version, in one hyperfine run.
#
#   bench/startup.sh             (RUNS default 200)
source "$(dirname "$0")/lib.sh"
RUNS=${RUNS:-200}
bench_build corvane
bench_init
echo "shared libraries loaded by corvane: $(ldd "$CORVANE" | wc -l)"
run_hyperfine startup --warmup 20 --runs "$RUNS" \
  -n "corvane version" "$CORVANE version" -n "notary version" "notary version"
echo "start-up (mean wall time; ratios against corvane version):"
ratios startup
