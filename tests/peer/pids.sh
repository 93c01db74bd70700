# shellcheck shell=bash
# Sourced by notary-up, notary-down and scripts/demo: starts background
# processes with their pids on record in a file, and stops exactly those.
# Each line of a pid file is "<pid> <start time>", the start time (in clock
# ticks since boot) telling a recorded process from a later one with its pid.

# Sets STARTED_AT to the start time of process $1, or to nothing once it is gone.
started_at() {
  local stat
  STARTED_AT=""
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 0
  # Fields from the state on (the name before it may hold spaces); the start
  # time is field 22.
  read -r -a stat <<<"${stat##*) }"
  STARTED_AT=${stat[19]}
}

# spawn <pid file> <command...>: runs the command in the background and
# appends its pid to <pid file>, setting SPAWNED. INT, TERM and HUP that come
# meanwhile wait until the pid is on record, so that the clean-up they run
# stops this process too.
spawn() {
  local file=$1 held="" traps
  shift
  traps=$(trap -p INT TERM HUP)
  trap 'held=${held:-INT}' INT
  trap 'held=${held:-TERM}' TERM
  trap 'held=${held:-HUP}' HUP
  "$@" &
  SPAWNED=$!
  started_at "$SPAWNED"
  echo "$SPAWNED $STARTED_AT" >>"$file"
  trap - INT TERM HUP
  eval "$traps"
  if [ -n "$held" ]; then kill -s "$held" $$; fi
}

# Running and not yet a zombie (an exited process waits for its reaper).
running() {
  local stat
  read -r stat 2>/dev/null <"/proc/$1/stat" || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ] && [ "${stat:0:1}" != X ]
}

# stop_recorded <pid file>: stops every process the file records that still
# runs (SIGTERM; SIGKILL for one still there after 5 s), all but the caller
# itself, then removes the file.
stop_recorded() {
  local file=$1 pid at pids=()
  [ -f "$file" ] || return 0
  while read -r pid at; do
    { [ -n "$pid" ] && [ "$pid" != "$BASHPID" ]; } || continue
    started_at "$pid"
    # A start time not read at once (the process already gone) matches nothing.
    [ -n "$at" ] && [ "$STARTED_AT" = "$at" ] && pids+=("$pid")
  done <"$file"
  if [ ${#pids[@]} -gt 0 ]; then
    kill "${pids[@]}" 2>/dev/null || true
    local alive _
    for _ in $(seq 1 100); do
      alive=0
      for pid in "${pids[@]}"; do running "$pid" && alive=1; done
      [ $alive = 0 ] && break
      sleep 0.05
    done
    for pid in "${pids[@]}"; do running "$pid" && { kill -9 "$pid" 2>/dev/null || true; }; done
  fi
  rm -f "$file"
  return 0
}
