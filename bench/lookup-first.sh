#!/usr/bin/env bash
# What looking the target up before the download costs: `corvane download` of
# a small published target by this build and by COMPARE_WITH (a build that
# downloads first), beside a warm lookup alone (this build asked for a name
# that is not signed: the run ends after the lookup, before the store) and
# `corvane version` (start-up), in one hyperfine run. The difference of the
# first two is held against the lookup's own time (the third minus the
# fourth).
#
#   COMPARE_WITH=<other corvane> bench/lookup-first.sh   (SIZE_MIB default 1,
#                                                         RUNS default 40)
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1}
RUNS=${RUNS:-40}
[ -n "${COMPARE_WITH:-}" ] || die "COMPARE_WITH=<path to the corvane build to compare with> is needed"

bench_build corvane
bench_init
mkdir -p "$BIG/store" "$BIG/out"
say "Creating a $SIZE_MIB MiB target, starting nginx and notary-server, publishing"
make_file "$BIG/store/blob.bin" "$SIZE_MIB"
cp "$BIG/store/blob.bin" "$BIG/store/unsigned.bin"
start_nginx "$BIG/store"
start_peer
publish "$BIG/store/blob.bin" blob.bin
RUN=$WORK/run
corvane_dir "$RUN"
cd "$RUN"

say "Warming the page cache and the trust directory"
for c in "$CORVANE" "$COMPARE_WITH"; do
  "$c" download -gun "$GUN" -target blob.bin -download-path "$BIG/out/warm" >/dev/null
  cmp "$BIG/store/blob.bin" "$BIG/out/warm/blob.bin"
done
if "$CORVANE" download -gun "$GUN" -target unsigned.bin -download-path "$BIG/out/lookup" >/dev/null; then
  die "a name that is not signed was downloaded"
fi

run_hyperfine lookup-first --warmup 2 --runs "$RUNS" -i \
  -n "corvane download (this build)" "$CORVANE download -gun $GUN -target blob.bin -download-path $BIG/out/this" \
  -n "corvane download (COMPARE_WITH)" "$COMPARE_WITH download -gun $GUN -target blob.bin -download-path $BIG/out/other" \
  -n "warm lookup alone (unsigned name)" "$CORVANE download -gun $GUN -target unsigned.bin -download-path $BIG/out/lookup" \
  -n "corvane version" "$CORVANE version"
echo "download of $SIZE_MIB MiB, this build against COMPARE_WITH, and a warm lookup's own time:"
ratios lookup-first
$PY - "$WORK/lookup-first.json" <<'PYEOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
this, other, lookup, version = (r[k] for k in (
    "corvane download (this build)", "corvane download (COMPARE_WITH)",
    "warm lookup alone (unsigned name)", "corvane version"))
for what in ("mean", "median"):
    print("  %-6s: this build - COMPARE_WITH = %+.1f ms; warm lookup alone - start-up = %.1f ms"
          % (what, 1e3 * (this[what] - other[what]), 1e3 * (lookup[what] - version[what])))
PYEOF
