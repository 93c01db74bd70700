#!/usr/bin/env bash
# Requests corvane download sends to the trust server per run, cold (empty
# trust directory) and warm (trust directory from the previous run), counted
# from notary-server's "response completed" log lines; with and without token
# authentication.
#
#   bench/requests.sh
source "$(dirname "$0")/lib.sh"

bench_build corvane
bench_init
mkdir -p "$BIG/store" "$BIG/out"
start_nginx "$BIG/store"
printf 'counted\n' >"$BIG/store/small.txt"

token_requests() {
  if [ -n "${TOKEN_LOG:-}" ]; then wc -l <"$TOKEN_LOG"; else echo 0; fi
}

count_requests() {  # label
  local before after tokens
  before=$(server_requests)
  tokens=$(token_requests)
  "$CORVANE" download -gun "$GUN" -target small.txt -download-path "$BIG/out" >/dev/null
  after=$(server_requests)
  tokens=$(($(token_requests) - tokens))
  printf '  %-5s %d requests (+ %d token requests):' "$1" $((after - before)) "$tokens"
  # The requests themselves, in order.
  grep '"response completed"' "$SERVER_LOG" | tail -n $((after - before)) |
    sed -n 's/.*"http.request.method":"\([A-Z]*\)".*"http.request.uri":"\([^"]*\)".*/\1 \2/p' |
    sed 's|/v2/[^/]*/_trust/tuf/||; s/\.[0-9a-f]\{64\}\.json/.<sha256>.json/' | tr '\n' ',' | sed 's/,$//; s/,/, /g; s/^/ /'
  echo
}

for mode in plain auth; do
  args=()
  [ $mode = auth ] && args=(--auth)
  PEER_DIR=$WORK/peer-$mode
  "$BENCH_ROOT/tests/peer/notary-up" "$PEER_DIR" "${args[@]}" --watch-pid $$ >"$WORK/peer.env"
  NOTARY_URL=$(sed -n 's/^NOTARY_URL=//p' "$WORK/peer.env")
  SERVER_LOG=$(sed -n 's/^SERVER_LOG=//p' "$WORK/peer.env")
  TOKEN_LOG=$(sed -n 's/^TOKEN_LOG=//p' "$WORK/peer.env")
  publish "$BIG/store/small.txt" small.txt
  RUN=$WORK/run-$mode
  corvane_dir "$RUN"
  cd "$RUN"
  echo "trust-server requests per corvane download ($mode$([ $mode = auth ] && echo ': token auth'))"
  count_requests cold
  count_requests warm
  "$BENCH_ROOT/tests/peer/notary-down" "$PEER_DIR" >/dev/null 2>&1
  PEER_DIR=""
done
