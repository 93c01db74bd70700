#!/usr/bin/env bash
# Downloads 1 GiB from a local nginx (sendfile on) with DownloadFile
# (download_bench) and with `curl -o`, side by side, and prints the ratio of
# their mean wall times.
#
#   bench/download/run.sh [build dir]        (default: build-standalone)
#
# Environment: SIZE_MIB (default 1024), RUNS (default 10), OUT_DIR (where the
# downloaded copies go; default /dev/shm when writable, so that the disk's
# write-back does not blur the comparison).
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD_DIR=${1:-build-standalone}
SIZE_MIB=${SIZE_MIB:-1024}
RUNS=${RUNS:-10}

if [ ! -x "$BUILD_DIR/bench/download/download_bench" ]; then
  cmake --preset standalone -B "$BUILD_DIR" >/dev/null
  ninja -C "$BUILD_DIR" download_bench >/dev/null
fi
BENCH=$(realpath "$BUILD_DIR/bench/download/download_bench")

work=$(mktemp -d /tmp/download-bench.XXXXXX)
if [ -z "${OUT_DIR:-}" ]; then
  if [ -w /dev/shm ]; then OUT_DIR=$(mktemp -d /dev/shm/download-bench.XXXXXX); else OUT_DIR=$work/out; fi
fi
mkdir -p "$OUT_DIR" "$work/www" "$work/tmp"
chmod 755 "$work" "$work/www"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work" "$OUT_DIR"
}
trap cleanup EXIT

echo "Creating a ${SIZE_MIB} MiB file..."
dd if=/dev/urandom of="$work/www/blob" bs=1M count="$SIZE_MIB" status=none

port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
conf=$work/nginx.conf
cat >"$conf" <<EOF
worker_processes 1;
master_process off;
daemon off;
user $(id -un);
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
# A build without one of the modules rejects its temp path directive: drop it.
for _ in 1 2 3 4 5; do
  out=$(nginx -p "$work" -c "$conf" -e "$work/error.log" -t 2>&1) && break
  bad=$(sed -n 's/.*unknown directive "\([a-z_]*\)".*/\1/p' <<<"$out" | head -1)
  [ -n "$bad" ] || { echo "$out" >&2; exit 1; }
  sed -i "/^ *$bad /d" "$conf"
done
nginx -p "$work" -c "$conf" -e "$work/error.log" &
nginx_pid=$!
url="http://127.0.0.1:$port/blob"
for _ in $(seq 50); do
  curl -sf -o /dev/null -r 0-0 "$url" && break
  sleep 0.1
done

echo "Warming the page cache..."
curl -sf -o /dev/null "$url"
"$BENCH" "$url" "$OUT_DIR/ours"
cmp -s "$work/www/blob" "$OUT_DIR/ours" || { echo "DownloadFile's copy differs" >&2; exit 1; }

ours="$BENCH $url $OUT_DIR/ours"
theirs="curl -s -o $OUT_DIR/curl $url"
if command -v hyperfine >/dev/null; then
  hyperfine -N --warmup 1 --runs "$RUNS" --export-json "$work/result.json" \
    -n DownloadFile "$ours" -n "curl -o" "$theirs"
  /usr/bin/python3 - "$work/result.json" "$SIZE_MIB" <<'EOF'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
ours, curl = r["DownloadFile"]["mean"], r["curl -o"]["mean"]
cpu = {k: v["user"] + v["system"] for k, v in r.items()}
mib = float(sys.argv[2])
print("wall: DownloadFile %.3f s (%.0f MiB/s), curl -o %.3f s (%.0f MiB/s): ratio %.3f"
      % (ours, mib / ours, curl, mib / curl, ours / curl))
print("cpu (user+system): DownloadFile %.3f s, curl -o %.3f s: ratio %.3f"
      % (cpu["DownloadFile"], cpu["curl -o"], cpu["DownloadFile"] / cpu["curl -o"]))
EOF
else
  # Without hyperfine: alternate the two, best of RUNS each.
  best() { sort -g | head -1; }
  t_ours=(); t_curl=()
  for _ in $(seq "$RUNS"); do
    s=$(date +%s.%N); $ours; e=$(date +%s.%N); t_ours+=("$(echo "$e - $s" | bc)")
    s=$(date +%s.%N); $theirs; e=$(date +%s.%N); t_curl+=("$(echo "$e - $s" | bc)")
  done
  o=$(printf '%s\n' "${t_ours[@]}" | best)
  c=$(printf '%s\n' "${t_curl[@]}" | best)
  echo "DownloadFile best $o s, curl -o best $c s: ratio $(echo "scale=3; $o / $c" | bc)"
fi
