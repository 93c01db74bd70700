#!/usr/bin/env bash
# The trust server far away: `corvane download` beside `notary lookup` through
# a delay proxy (bench/delay_proxy.py) in front of the trust server, warm and
# cold, for a small repository (notary-server, one published target) and for
# the 100k-target repository in 1,000 delegated roles (tufsigner_cli, served
# by nginx as large-repo.sh does), over plain HTTP and over TLS with HTTP/2.
# The store stays on loopback: only the trust server is far.
#
#   bench/far.sh [small] [large]     (default both)
#
# Environment: DELAY_MS (each way, default 25: a 50 ms round trip),
# CONNECT_RTTS (round trips a new connection waits, default 1), SCHEMES
# (default "http https"), RUNS (default 10), LARGE_COLD_RUNS (cold runs of the
# large repository, default 2: today a corvane run takes about a minute and a
# notary run two to four), TARGETS, ROLES and PER_ROLE (as large-repo.sh),
# DIRECT=1 (no proxy: the loopback figures), COMPARE_WITH=<other corvane> (a
# third command in every hyperfine run). All of it takes about half an hour.
#
# Requests and connections per run are counted at the proxy over one cold and
# one warm run of each client before the timing (which also checks that both
# find the target). Over TLS the proxy sees only bytes: connections alone.
source "$(dirname "$0")/lib.sh"
DELAY_MS=${DELAY_MS:-25}
CONNECT_RTTS=${CONNECT_RTTS:-1}
SCHEMES=${SCHEMES:-http https}
RUNS=${RUNS:-10}
LARGE_COLD_RUNS=${LARGE_COLD_RUNS:-2}
TARGETS=${TARGETS:-100000}
ROLES=${ROLES:-1000}
PER_ROLE=${PER_ROLE:-2}
repos=("$@")
[ ${#repos[@]} -gt 0 ] || repos=(small large)
for r in "${repos[@]}"; do
  case $r in small | large) ;; *) die "unknown repository $r (know: small large)" ;; esac
done
wants() { [[ " ${repos[*]} " == *" $1 "* ]]; }

if wants large; then bench_build corvane tufsigner_cli; else bench_build corvane; fi
bench_init
PROXY_PIDS=()
SMALL_PEER=""
far_cleanup() {
  set +e
  stop_proxies
  [ -n "$SMALL_PEER" ] && "$BENCH_ROOT/tests/peer/notary-down" "$SMALL_PEER" >/dev/null 2>&1
  bench_cleanup
}
trap far_cleanup EXIT

test_ca "$WORK/pki"
CA=$WORK/pki/ca.crt
WWW=$BIG/www
mkdir -p "$WWW" "$BIG/out"
NGINX_TLS=$WORK/pki start_nginx "$WWW" trust
printf 'a small target\n' >"$WWW/small.txt"
COUNTS=$WORK/counts.txt
: >"$COUNTS"

if wants large; then
  TUF=$WWW/v2/$REPO/_trust/tuf
  say "Signing $TARGETS targets and $ROLES delegated roles"
  "$BUILD_DIR/tests/tufsigner/tufsigner_cli" --gun "$REPO" --out "$TUF" --synthetic "$TARGETS" \
    --delegations "$ROLES" --per-delegation "$PER_ROLE"
  DELEG=d$((ROLES - 1))/$((PER_ROLE - 1))
  mkdir -p "$WWW/${DELEG%/*}"
  printf '%s' "$((ROLES - 1))/$((PER_ROLE - 1))" >"$WWW/$DELEG"
fi

# Starts a proxy in front of host:port $1, logging to $2; sets PROXY_PORT.
# Not in a subshell: the pid must reach PROXY_PIDS for the clean-up.
start_proxy() {
  PROXY_N=$((${PROXY_N:-0} + 1))
  local port_file=$WORK/proxy.$PROXY_N.port
  $PY "$BENCH_ROOT/bench/delay_proxy.py" --upstream "$1" --delay-ms "$DELAY_MS" \
    --connect-rtts "$CONNECT_RTTS" --log "$2" --port-file "$port_file" --http \
    </dev/null >>"$WORK/proxy.err" 2>&1 &
  PROXY_PIDS+=($!)
  for _ in $(seq 100); do
    if [ -s "$port_file" ]; then
      PROXY_PORT=$(cat "$port_file")
      return
    fi
    sleep 0.05
  done
  die "the delay proxy did not start: $(cat "$WORK/proxy.err")"
}

# Stops the proxies started so far.
stop_proxies() {
  for p in "${PROXY_PIDS[@]}"; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null; done
  PROXY_PIDS=()
}

# Lines of the proxy log $1 starting with $2, once the log stopped growing.
log_count() { settled_count "$1" "^$2 " 20 0.05; }

# Runs command $3 once and appends "label client requests connections" for
# it to COUNTS (requests "-" over TLS or without the proxy).
count_run() {
  local label=$1 client=$2 cmd=$3 log=$4 scheme=$5 r0 c0 r c
  r0=$(log_count "$log" req)
  c0=$(log_count "$log" conn)
  bash -c "$cmd" >"$WORK/last-run.out" 2>&1 || die "$client failed: $(tail -n 3 "$WORK/last-run.out")"
  r=$(($(log_count "$log" req) - r0))
  c=$(($(log_count "$log" conn) - c0))
  [ "$scheme" = http ] && [ -z "${DIRECT:-}" ] || r=-
  [ -z "${DIRECT:-}" ] || c=-
  echo "$label $client $r $c" >>"$COUNTS"
}

# Times corvane (and COMPARE_WITH) beside notary lookup of target $4 with the
# trust server at $2 (http or https $3, its CA $6), warm and cold ($5 cold runs).
measure() {
  local label=$1 upstream=$2 scheme=$3 target=$4 cold_runs=$5 ca=${6:-}
  local log=$WORK/$label.proxy.log url dir=$WORK/$label ntrust=$WORK/$label.notary-trust
  : >"$log"
  if [ -n "${DIRECT:-}" ]; then
    url=$scheme://$upstream
  else
    start_proxy "$upstream" "$log"
    url=$scheme://127.0.0.1:$PROXY_PORT
  fi
  corvane_dir "$dir" "$url"
  local tls=""
  unset SSL_CERT_FILE
  if [ "$scheme" = https ]; then
    tls="--tlscacert $ca"
    export SSL_CERT_FILE=$ca
  fi
  local notary="notary -s $url -d $ntrust $tls lookup $REPO $target"
  local cv="$CORVANE download -gun $GUN -target $target -download-path $BIG/out/$label"
  local other="${COMPARE_WITH:-} download -gun $GUN -target $target -download-path $BIG/out/$label-other"
  # The download folder's subfolders must be there already.
  [[ $target == */* ]] && mkdir -p "$BIG/out/$label/${target%/*}" "$BIG/out/$label-other/${target%/*}"
  say "$label: $url ($DELAY_MS ms each way${DIRECT:+, no proxy}); counting one cold and one warm run"
  cd "$dir"
  rm -rf "$dir/.trust" "$ntrust"
  count_run "$label-cold" corvane "$cv" "$log" "$scheme"
  count_run "$label-warm" corvane "$cv" "$log" "$scheme"
  count_run "$label-cold" notary "$notary" "$log" "$scheme"
  count_run "$label-warm" notary "$notary" "$log" "$scheme"
  local extra_warm=() extra_cold=()
  if [ -n "${COMPARE_WITH:-}" ]; then
    extra_warm=(-n "COMPARE_WITH, $label, warm" "$other")
    extra_cold=(-p "rm -rf $dir/.trust" -n "COMPARE_WITH, $label, cold" "$other")
  fi
  run_hyperfine "$label-warm" --warmup 1 --runs "$RUNS" \
    -n "corvane, $label, warm" "$cv" "${extra_warm[@]}" -n "notary lookup, $label, warm" "$notary"
  run_hyperfine "$label-cold" --runs "$cold_runs" \
    -p "rm -rf $dir/.trust" -n "corvane, $label, cold" "$cv" "${extra_cold[@]}" \
    -p "rm -rf $ntrust" -n "notary lookup, $label, cold" "$notary"
  cd "$WORK"
  stop_proxies
}

for scheme in $SCHEMES; do
  case $scheme in http | https) ;; *) die "unknown scheme $scheme" ;; esac
  if wants small; then
    SMALL_PEER=$WORK/peer-$scheme
    args=()
    [ "$scheme" = https ] && args=(--tls)
    "$BENCH_ROOT/tests/peer/notary-up" "$SMALL_PEER" "${args[@]}" --watch-pid $$ >"$WORK/peer.env"
    peer_url=$(sed -n 's/^NOTARY_URL=//p' "$WORK/peer.env")
    say "Publishing small.txt to notary-server ($scheme)"
    "$BENCH_ROOT/tests/peer/notary-publish" "$SMALL_PEER" "$REPO" "$WWW/small.txt" small.txt
    measure "small-$scheme" "${peer_url#*://}" "$scheme" small.txt "$RUNS" \
      "$(sed -n 's/^CA_FILE=//p' "$WORK/peer.env")"
    "$BENCH_ROOT/tests/peer/notary-down" "$SMALL_PEER" >/dev/null 2>&1
    SMALL_PEER=""
  fi
  if wants large; then
    port=$STORE_PORT
    [ "$scheme" = https ] && port=$TLS_PORT
    measure "large-$scheme" "127.0.0.1:$port" "$scheme" "$DELEG" "$LARGE_COLD_RUNS" "$CA"
  fi
done

if [ -n "${DIRECT:-}" ]; then
  echo "trust server on loopback, no proxy:"
else
  echo "trust server $DELAY_MS ms away each way, $CONNECT_RTTS round trip(s) more per new connection:"
fi
for f in "$WORK"/*-warm.json "$WORK"/*-cold.json; do
  [ -e "$f" ] || continue
  ratios "$(basename "$f" .json)"
done
$PY - "$WORK" "$COUNTS" <<'PYEOF'
import json, os, sys
work, counts = sys.argv[1], sys.argv[2]
seen, order = {}, []
for line in open(counts):
    label, client, req, conn = line.split()
    seen[(label, client)] = (req, conn)
    run = label.rsplit("-", 1)[0]
    if run not in order:
        order.append(run)
print("\n| run | corvane | notary lookup | corvane / notary (wall, cpu) | requests, connections (corvane; notary) |")
print("| --- | --- | --- | --- | --- |")
for label in [r + s for r in order for s in ("-warm", "-cold")]:
    path = os.path.join(work, label + ".json")
    if not os.path.exists(path):
        continue
    res = json.load(open(path))["results"]
    cv, nt = res[0], res[-1]
    cpu = lambda r: r["user"] + r["system"]
    fmt = lambda r: "%.1f ms (cpu %.1f)" % (1e3 * r["mean"], 1e3 * cpu(r))
    c, n = seen.get((label, "corvane"), ("?", "?")), seen.get((label, "notary"), ("?", "?"))
    print("| %s | %s | %s | %.2f, %.2f | %s, %s; %s, %s |" % (
        label, fmt(cv), fmt(nt), cv["mean"] / nt["mean"], cpu(cv) / cpu(nt), c[0], c[1], n[0], n[1]))
PYEOF
