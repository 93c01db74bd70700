#!/usr/bin/env bash
# Peak memory (maximum resident set size from /usr/bin/time -v) of
# corvane download for published targets of 64 MiB and 1 GiB.
#
#   bench/memory.sh              (SIZES default "64 1024" MiB, REPEAT default 3)
source "$(dirname "$0")/lib.sh"
SIZES=${SIZES:-64 1024}
REPEAT=${REPEAT:-3}
[ -x /usr/bin/time ] || die "/usr/bin/time is missing (apt-get install time)"

bench_build corvane
bench_init
mkdir -p "$BIG/store" "$BIG/out"
start_nginx "$BIG/store"
start_peer
say "Publishing targets of $SIZES MiB"
for s in $SIZES; do
  make_file "$BIG/store/t$s.bin" "$s"
  publish "$BIG/store/t$s.bin" "t$s.bin"
done
RUN=$WORK/run
corvane_dir "$RUN"
cd "$RUN"
echo "peak resident memory of corvane download (max of $REPEAT runs, warm trust directory):"
for s in $SIZES; do
  peak=0
  for _ in $(seq "$REPEAT"); do
    /usr/bin/time -v -o "$WORK/time.txt" \
      "$CORVANE" download -gun "$GUN" -target "t$s.bin" -download-path "$BIG/out" >/dev/null
    kb=$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$WORK/time.txt")
    [ "$kb" -gt "$peak" ] && peak=$kb
    rm -f "$BIG/out/t$s.bin"
  done
  printf '  %5s MiB target: %6d KiB (%.1f MiB)\n' "$s" "$peak" "$(echo "$peak / 1024" | bc -l)"
done
