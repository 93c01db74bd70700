# Shared set-up of the benchmarks: sourced by bench/*.sh, not run on its own.
#
# Everything runs on loopback: nginx serves the store (and, for the large
# repository, the trust files), notary-server (tests/peer) the trust data of
# published targets. bench_init makes a work directory and a trap that stops
# every process started here, also on failure or Ctrl-C.
#
# Environment: BUILD_DIR (default build-standalone: the standalone build, the
# one whose figures bench/README.md gives), RUNS (hyperfine runs per command),
# BENCH_TMP (where big files go; default /dev/shm when writable, so that disk
# write-back does not blur the comparison).

set -euo pipefail
BENCH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(cd "$BENCH_ROOT" && realpath -m "${BUILD_DIR:-build-standalone}")
PY=/usr/bin/python3
# Loopback only: no proxy may sit between the tools and the servers.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export NO_PROXY=127.0.0.1,localhost

say() { printf '\n== %s\n' "$*" >&2; }
die() {
  echo "bench: $*" >&2
  exit 1
}

# build_in <preset> <folder> <targets...>: builds the targets with the preset
# of CMakePresets.json in the folder, with at most two jobs, under the build
# lock that everyone building in the shared folder takes. NO_BUILD=1 takes
# the folder as it is (a build of another checkout).
build_in() {
  local preset=$1 dir=$2
  shift 2
  if [ -n "${NO_BUILD:-}" ]; then
    for t in "$@"; do
      [ -n "$(find "$dir" -name "$t" -type f -perm -u+x -print -quit)" ] ||
        die "NO_BUILD: no $t in $dir"
    done
    return
  fi
  (cd "$BENCH_ROOT" && cmake --preset "$preset" -B "$dir" >/dev/null)
  flock /tmp/corvane-build.lock ninja -C "$dir" -j2 "$@" >"$dir/bench-build.log" 2>&1 ||
    { tail -n 30 "$dir/bench-build.log" >&2; die "build failed"; }
}

# Builds the named targets (default: corvane) of the standalone build in
# BUILD_DIR and sets CORVANE to its program.
bench_build() {
  local targets=("$@")
  [ ${#targets[@]} -gt 0 ] || targets=(corvane)
  CORVANE=$BUILD_DIR/corvane
  build_in standalone "$BUILD_DIR" "${targets[@]}"
}

NGINX_PID=""
PEER_DIR=""
bench_cleanup() {
  set +e
  if [ -n "$NGINX_PID" ]; then
    kill "$NGINX_PID" 2>/dev/null
    wait "$NGINX_PID" 2>/dev/null
  fi
  [ -n "$PEER_DIR" ] && "$BENCH_ROOT/tests/peer/notary-down" "$PEER_DIR" >/dev/null 2>&1
  [ -n "${WORK:-}" ] && rm -rf "$WORK"
  [ -n "${BIG:-}" ] && rm -rf "$BIG"
}

# WORK: scratch directory on disk; BIG: directory for big files (tmpfs when possible).
bench_init() {
  WORK=$(mktemp -d /tmp/corvane-bench.XXXXXX)
  if [ -z "${BENCH_TMP:-}" ] && [ -w /dev/shm ]; then BENCH_TMP=/dev/shm; fi
  BIG=$(mktemp -d "${BENCH_TMP:-/tmp}/corvane-bench-big.XXXXXX")
  chmod 755 "$WORK" "$BIG"
  trap bench_cleanup EXIT
  trap 'echo "interrupted" >&2; exit 130' INT TERM
}

free_port() {
  $PY -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# Starts nginx serving directory $1 (sendfile on, no access log) on a free port.
# With a second argument "trust", GET /v2/ answers 200 "{}" like the trust
# server's ping, so the same nginx can serve a static trust repository.
# Sets STORE_PORT and GUN (= 127.0.0.1:STORE_PORT). With NGINX_TLS set to a
# folder holding server.crt and server.key (test_ca makes them), the same
# files are also served over TLS with HTTP/2 on TLS_PORT.
start_nginx() {
  local root=$1 mode=${2:-}
  local conf=$WORK/nginx.conf ping="" tls=""
  mkdir -p "$WORK/nginx-tmp"
  [ "$mode" = trust ] && ping="location = /v2/ { default_type text/plain; return 200 '{}'; }"
  STORE_PORT=$(free_port)
  TLS_PORT=""
  if [ -n "${NGINX_TLS:-}" ]; then
    TLS_PORT=$(free_port)
    tls="listen 127.0.0.1:$TLS_PORT ssl http2;
    ssl_certificate $NGINX_TLS/server.crt;
    ssl_certificate_key $NGINX_TLS/server.key;"
  fi
  cat >"$conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
user $(id -un);
pid $WORK/nginx.pid;
error_log $WORK/nginx-error.log;
events { worker_connections 256; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  default_type application/octet-stream;
  client_body_temp_path $WORK/nginx-tmp/body;
  proxy_temp_path $WORK/nginx-tmp/proxy;
  fastcgi_temp_path $WORK/nginx-tmp/fastcgi;
  uwsgi_temp_path $WORK/nginx-tmp/uwsgi;
  scgi_temp_path $WORK/nginx-tmp/scgi;
  server {
    listen 127.0.0.1:$STORE_PORT;
    $tls
    root $root;
    $ping
  }
}
EOF
  # A build without one of the modules rejects its temp path directive: drop it.
  local out bad
  for _ in 1 2 3 4 5; do
    out=$(nginx -p "$WORK" -c "$conf" -e "$WORK/nginx-error.log" -t 2>&1) && break
    bad=$(sed -n 's/.*unknown directive "\([a-z_]*\)".*/\1/p' <<<"$out" | head -1)
    [ -n "$bad" ] || die "nginx config: $out"
    sed -i "/^ *$bad /d" "$conf"
  done
  nginx -p "$WORK" -c "$conf" -e "$WORK/nginx-error.log" &
  NGINX_PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$STORE_PORT/" && break
    kill -0 "$NGINX_PID" 2>/dev/null || die "nginx exited: $(cat "$WORK/nginx-error.log")"
    sleep 0.1
  done
  GUN=127.0.0.1:$STORE_PORT
  REPO=$(printf '%s' "$GUN" | base64 -w0)
}

# Makes a test CA (ca.crt) and a server certificate for IP 127.0.0.1 and
# localhost (server.crt, server.key) in folder $1.
test_ca() {
  local dir=$1
  mkdir -p "$dir"
  (
    cd "$dir"
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout ca.key -out ca.crt -days 30 -subj "/CN=corvane bench CA" \
      -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
    openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
      -keyout server.key -out server.csr -subj "/CN=127.0.0.1"
    printf '%s\n' "basicConstraints=critical,CA:FALSE" "keyUsage=critical,digitalSignature" \
      "extendedKeyUsage=serverAuth" "subjectAltName=IP:127.0.0.1,DNS:localhost" >server.ext
    openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial \
      -out server.crt -days 30 -sha256 -extfile server.ext
  ) >"$dir/openssl.log" 2>&1 || die "test CA: $(cat "$dir/openssl.log")"
}

# Starts notary-server (memory storage, plain HTTP). Sets NOTARY_URL and SERVER_LOG.
start_peer() {
  PEER_DIR=$WORK/peer
  "$BENCH_ROOT/tests/peer/notary-up" "$PEER_DIR" --watch-pid $$ >"$WORK/peer.env"
  NOTARY_URL=$(sed -n 's/^NOTARY_URL=//p' "$WORK/peer.env")
  SERVER_LOG=$(sed -n 's/^SERVER_LOG=//p' "$WORK/peer.env")
}

# Publishes file $1 as target $2 of REPO with the notary CLI.
publish() {
  "$BENCH_ROOT/tests/peer/notary-publish" "$PEER_DIR" "$REPO" "$1" "$2"
}

# Writes random content of $2 MiB to $1.
make_file() {
  head -c "$(($2 * 1024 * 1024))" /dev/urandom >"$1"
}

# Makes directory $1 a corvane working directory: cvn-config.json naming the
# trust server $2 (default NOTARY_URL), trust data in $1/.trust, log level info.
corvane_dir() {
  mkdir -p "$1"
  cat >"$1/cvn-config.json" <<EOF
{"notary_server_url": "${2:-$NOTARY_URL}", "notary_local_dir": "$1/.trust", "log_level": "info"}
EOF
}

# The notary CLI as a reader of NOTARY_URL (or $1) with its own trust directory.
notary_reader() {
  echo "notary -s ${1:-$NOTARY_URL} -d $WORK/reader-trust"
}

# How many lines of file $1 match the grep pattern $2, once that count
# stopped changing (at most $3 looks, $4 s apart).
settled_count() {
  local last=-1 now
  for _ in $(seq "$3"); do
    now=$(grep -c -- "$2" "$1" || true)
    [ "$now" = "$last" ] && break
    last=$now
    sleep "$4"
  done
  echo "$now"
}

# Number of requests notary-server logged so far, once its log stopped growing.
server_requests() { settled_count "$SERVER_LOG" '"response completed"' 50 0.1; }

# hyperfine with the shared options; results also go to $WORK/$1.json.
run_hyperfine() {
  local name=$1
  shift
  command -v hyperfine >/dev/null || die "hyperfine is not installed (scripts/install-deps)"
  hyperfine -N --style basic --export-json "$WORK/$name.json" "$@" >&2
}

# Prints each command's mean wall time, min and CPU time (user + system)
# from a hyperfine JSON, with ratios: "pairs" compares the 1st with the 2nd,
# the 3rd with the 4th, and so on; "last" gives every command over the last
# (this / last); otherwise the first over every command (first / this).
ratios() {
  $PY - "$WORK/$1.json" "${2:-first}" <<'PYEOF'
import json, sys
res = json.load(open(sys.argv[1]))["results"]
mode = sys.argv[2]
def cpu(r):
    return r["user"] + r["system"]
def ratio(a, b):
    return "wall %.3f, cpu %.3f" % (a["mean"] / b["mean"], cpu(a) / cpu(b) if cpu(b) else float("nan"))
for i, r in enumerate(res):
    line = "  %-44s mean %8.4f s (sd %.4f, min %.4f), cpu %7.4f s" % (
        r["command"], r["mean"], r["stddev"] or 0, r["min"], cpu(r))
    if mode == "last":
        if r is not res[-1]:
            line += "\n  %44s -> this / %s: %s" % ("", res[-1]["command"], ratio(r, res[-1]))
    else:
        base = res[i - 1] if mode == "pairs" and i % 2 == 1 else (None if mode == "pairs" else res[0])
        if base is not None and base is not r:
            line += "\n  %44s -> %s / this: %s" % ("", base["command"], ratio(base, r))
    print(line)
PYEOF
}

# Runs commands $2 and $3 in turn, $1 rounds (after one untimed round), and
# prints the median of the per-round ratios of their wall times ($2 / $3)
# with its range. On a machine whose load drifts, a ratio of two commands
# timed side by side holds better than one of two means timed one after the
# other.
interleaved_ratio() {
  local rounds=$1 a=$2 b=$3 times=()
  bash -c "$a" >/dev/null 2>&1 && bash -c "$b" >/dev/null 2>&1 || die "interleaved: a command failed"
  for _ in $(seq "$rounds"); do
    for cmd in "$a" "$b"; do
      local s e
      s=$(date +%s%N)
      bash -c "$cmd" >/dev/null 2>&1 || die "interleaved: a command failed"
      e=$(date +%s%N)
      times+=($((e - s)))
    done
  done
  $PY - "${times[@]}" <<'PYEOF'
import statistics, sys
t = [int(x) / 1e9 for x in sys.argv[1:]]
a, b = t[0::2], t[1::2]
r = sorted(x / y for x, y in zip(a, b))
print("  %d rounds: median %.3f s against %.3f s; ratio per round: median %.3f (range %.3f to %.3f)"
      % (len(r), statistics.median(a), statistics.median(b), statistics.median(r), r[0], r[-1]))
PYEOF
}
