#!/usr/bin/env bash
# corvane download of a published 1 GiB target, beside `curl -o` of the same
# file, beside `openssl dgst -sha512` of it (the floor: the digest runs on one
# core) and beside `curl -o` followed by `notary verify`, in one hyperfine run.
#
#   bench/download.sh            (SIZE_MIB default 1024, RUNS default 5,
#                                 ROUNDS default 10)
#
# COMPARE_WITH=<path to another corvane build> adds that program as a fourth
# command (e.g. the build of an earlier commit). Then corvane and curl -o run
# in turn for ROUNDS rounds: the median ratio of each round's pair.
#
# Every command writes its copy to tmpfs (BENCH_TMP) and runs against a warm
# trust directory (one download before the timing), so each run costs the
# ping and the timestamp and then the transfer. HOLD=1 skips the timing and
# keeps the servers up, printing the commands, for perf by hand (Ctrl-C ends
# it).
source "$(dirname "$0")/lib.sh"
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-5}
ROUNDS=${ROUNDS:-10}

bench_build corvane
bench_init
mkdir -p "$BIG/store" "$BIG/out"
say "Creating a $SIZE_MIB MiB target, starting nginx and notary-server, publishing"
make_file "$BIG/store/blob.bin" "$SIZE_MIB"
start_nginx "$BIG/store"
start_peer
publish "$BIG/store/blob.bin" blob.bin
RUN=$WORK/run
corvane_dir "$RUN"
URL=http://$GUN/blob.bin
NOTARY=$(notary_reader)

say "Warming the page cache and both trust directories"
cd "$RUN"
"$CORVANE" download -gun "$GUN" -target blob.bin -download-path "$BIG/out/corvane" >/dev/null
cmp "$BIG/store/blob.bin" "$BIG/out/corvane/blob.bin"
curl -sf -o "$BIG/out/curl.bin" "$URL"
$NOTARY verify "$REPO" blob.bin -q <"$BIG/out/curl.bin"

if [ -n "${HOLD:-}" ]; then
  say "Holding the servers up; in $RUN (warm trust directory .trust):"
  echo "  $CORVANE download -gun $GUN -target blob.bin -download-path $BIG/out/corvane"
  echo "  curl -sf -o $BIG/out/curl.bin $URL"
  while sleep 3600; do :; done
fi
other=()
if [ -n "${COMPARE_WITH:-}" ]; then
  other=(-n "other corvane build" "$COMPARE_WITH download -gun $GUN -target blob.bin -download-path $BIG/out/other")
fi
run_hyperfine download --warmup 1 --runs "$RUNS" \
  -n "corvane download" "$CORVANE download -gun $GUN -target blob.bin -download-path $BIG/out/corvane" \
  -n "curl -o" "curl -sf -o $BIG/out/curl.bin $URL" \
  -n "openssl dgst -sha512" "openssl dgst -sha512 $BIG/store/blob.bin" \
  -n "curl -o + notary verify" \
  "bash -c 'curl -sf -o $BIG/out/curl2.bin $URL && $NOTARY verify $REPO blob.bin -q < $BIG/out/curl2.bin'" \
  "${other[@]}"
echo "download of $SIZE_MIB MiB (mean wall time; ratios against corvane download):"
ratios download
echo "corvane download against curl -o, run in turn:"
interleaved_ratio "$ROUNDS" \
  "$CORVANE download -gun $GUN -target blob.bin -download-path $BIG/out/corvane" \
  "curl -sf -o $BIG/out/curl.bin $URL"
