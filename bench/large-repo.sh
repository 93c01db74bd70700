#!/usr/bin/env bash
# A repository with 100,000 targets and 1,000 delegated roles: corvane
# download of one target beside `notary lookup` of it, warm and cold.
#
#   bench/large-repo.sh          (TARGETS default 100000, ROLES default 1000,
#                                 PER_ROLE default 2, RUNS default 10)
#   SHAPE=certs bench/large-repo.sh
#                                (the shape `notary delegation add` makes: the
#                                 targets spread over the roles, TARGETS=1,
#                                 PER_ROLE=100, each role's key a certificate)
#
# Publishing that much with the notary CLI takes one process per target
# (`notary add`) and per role (`delegation add`, `key import`), hours on a
# small machine, so the repository is written by the test signer
# (tests/tufsigner, the trust server's exact format with real keys) and
# nginx serves it as the trust server would (GET /v2/ answers 200 "{}"),
# together with the store files. Both clients read the same bytes.
# "warm": trust directory kept from the previous run (ping + timestamp, then
# the cached metadata); "cold": trust directory removed before every run.
# COMPARE_WITH=<other corvane> times that build beside this one in a further
# hyperfine run (warm and cold). HOLD=1 skips the timing and keeps the servers
# up, printing the commands, for perf or callgrind by hand (Ctrl-C ends it).
source "$(dirname "$0")/lib.sh"
if [ "${SHAPE:-}" = certs ]; then
  TARGETS=${TARGETS:-1}
  PER_ROLE=${PER_ROLE:-100}
  CERT_ARGS=(--delegation-certs yes)
else
  CERT_ARGS=()
fi
TARGETS=${TARGETS:-100000}
ROLES=${ROLES:-1000}
PER_ROLE=${PER_ROLE:-2}
RUNS=${RUNS:-10}

bench_build corvane tufsigner_cli
bench_init
WWW=$BIG/www
mkdir -p "$WWW" "$BIG/out/syn" "$BIG/out/d$((ROLES - 1))"
start_nginx "$WWW" trust
TUF=$WWW/v2/$REPO/_trust/tuf
say "Signing $TARGETS targets and $ROLES delegated roles"
s=$(date +%s.%N)
"$BUILD_DIR/tests/tufsigner/tufsigner_cli" --gun "$REPO" --out "$TUF" --synthetic "$TARGETS" \
  --delegations "$ROLES" --per-delegation "$PER_ROLE" "${CERT_ARGS[@]}"
echo "signed in $(echo "$(date +%s.%N) - $s" | bc) s; targets.json is $(stat -c %s "$TUF/targets.json") bytes," \
  "$(find "$TUF/targets" -regex '.*/d[0-9]+\.json' | wc -l) delegated roles"
last=$((TARGETS - 1))
deleg=d$((ROLES - 1))/$((PER_ROLE - 1))
mkdir -p "$WWW/syn" "$WWW/${deleg%/*}"
printf '%s' "$last" >"$WWW/syn/$last"
printf '%s' "$((ROLES - 1))/$((PER_ROLE - 1))" >"$WWW/$deleg"

TRUST_URL=http://$GUN
RUN=$WORK/run
corvane_dir "$RUN" "$TRUST_URL"
NOTARY="notary -s $TRUST_URL -d $WORK/reader-trust"
cd "$RUN"
say "Checking that both clients find both targets"
for t in "syn/$last" "$deleg"; do
  "$CORVANE" download -gun "$GUN" -target "$t" -download-path "$BIG/out" | tail -n 1
  $NOTARY lookup "$REPO" "$t"
done

corvane() { echo "${2:-$CORVANE} download -gun $GUN -target $1 -download-path $BIG/out"; }
if [ -n "${HOLD:-}" ]; then
  say "Holding the servers up; in $RUN (warm trust directory .trust):"
  echo "  $(corvane "syn/$last")"
  echo "  $(corvane "$deleg")"
  echo "  $NOTARY lookup $REPO syn/$last"
  while sleep 3600; do :; done
fi
run_hyperfine large-warm --warmup 2 --runs "$RUNS" \
  -n "corvane, top-level target, warm" "$(corvane "syn/$last")" \
  -n "notary lookup, top-level target, warm" "$NOTARY lookup $REPO syn/$last" \
  -n "corvane, delegated target, warm" "$(corvane "$deleg")" \
  -n "notary lookup, delegated target, warm" "$NOTARY lookup $REPO $deleg"
run_hyperfine large-cold --runs "$RUNS" \
  -p "rm -rf $RUN/.trust" -n "corvane, delegated target, cold" "$(corvane "$deleg")" \
  -p "rm -rf $WORK/reader-trust" -n "notary lookup, delegated target, cold" "$NOTARY lookup $REPO $deleg"
if [ -n "${COMPARE_WITH:-}" ]; then
  run_hyperfine compare-warm --warmup 2 --runs "$RUNS" \
    -n "this build, top-level target, warm" "$(corvane "syn/$last")" \
    -n "COMPARE_WITH, top-level target, warm" "$(corvane "syn/$last" "$COMPARE_WITH")" \
    -n "this build, delegated target, warm" "$(corvane "$deleg")" \
    -n "COMPARE_WITH, delegated target, warm" "$(corvane "$deleg" "$COMPARE_WITH")"
  run_hyperfine compare-cold --runs "$RUNS" -p "rm -rf $RUN/.trust" \
    -n "this build, delegated target, cold" "$(corvane "$deleg")" \
    -n "COMPARE_WITH, delegated target, cold" "$(corvane "$deleg" "$COMPARE_WITH")"
fi
echo "100k-target repository, warm (mean wall time; corvane against notary lookup):"
ratios large-warm pairs
echo "cold:"
ratios large-cold pairs
if [ -n "${COMPARE_WITH:-}" ]; then
  echo "this build against COMPARE_WITH ($COMPARE_WITH):"
  ratios compare-warm pairs
  ratios compare-cold pairs
fi
