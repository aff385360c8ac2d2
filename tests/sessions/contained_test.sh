#!/usr/bin/env bash
# What scripts/run-contained promises its callers, case by case: a TERM or HUP
# sent to it reaches the command, and it returns the command's own status; a
# signal during its clean-up changes neither that status nor what is left
# (nothing: no process, no folder); its namespace entry signals nothing
# outside a namespace of its own; every error exit removes the folder;
# graphical sessions started together each get a display of their own.
#
#   contained_test.sh CASE [CONTAINMENT]
#
# CONTAINMENT (namespace or marker) is handed to it as
# TARVEX_SESSION_CONTAINMENT. Exits 77 where the case needs a PID namespace
# that cannot be had here.
set -uo pipefail
case_name=$1
containment=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
scripts=$(cd "$here/../../scripts" && pwd)
contain="$scripts/run-contained"

# shellcheck source=session_lib.sh
. "$here/session_lib.sh" tarvex-contained-test
trap end_leftovers EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/err" ] && { echo "---- its standard error" >&2; cat "$work/err" >&2; }
  exit 1
}
skip() { echo "SKIP: $*"; exit 77; }
none_left() { [ -z "$(holding "$token")" ]; }

if [ "$containment" = namespace ] && [ "$("$contain" --means)" != namespace ]; then
  skip "no PID namespace can be had here"
fi
[ -n "$containment" ] && export TARVEX_SESSION_CONTAINMENT=$containment

# start COMMAND...: runs it in a session of its own whose folder is $folder,
# on the CPUs that `pinned` names (all when empty); the session's pid is in
# $session.
pinned=""
start() {
  folder=$(mktemp -d "$work/session.XXXXXX")
  if [ -n "$pinned" ]; then
    taskset -c "$pinned" "$contain" --then-remove "$folder" "$@" 2>"$work/err" &
  else
    "$contain" --then-remove "$folder" "$@" 2>"$work/err" &
  fi
  session=$!
}
# ended STATUS WHAT: the session returns STATUS, and leaves no process and no
# folder behind.
ended() {
  wait_until 15 is_gone "$session" || fail "$2: the session has not returned 15 s on"
  wait "$session"
  local status=$?
  [ "$status" = "$1" ] || fail "$2: the session returned $status, not the command's $1"
  # Whatever the command left behind the session has ended by the time it returns.
  # shellcheck disable=SC2046
  none_left || fail "$2: processes of the session are left:
$(described $(holding "$token"))"
  [ ! -e "$folder" ] || fail "$2: the session's folder is left"
}

case "$case_name" in
signal_reaches_the_command)
  # The command ends of the signal at once, through a handler of its own, and
  # leaves a process the session must end. The handler's status shows that it
  # ran and which signal it was given. Whether the command has ended before
  # the session looks at it again is a race, which one CPU for both of them
  # makes the command win often: a few rounds each.
  cpus=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  pinned=${cpus%%[-,]*}
  for row in "TERM 7" "HUP 8"; do
    read -r signal code <<<"$row"
    for round in 1 2 3; do
      rm -f "$work/ready"
      start bash -c "trap 'exit $code' $signal; env $token sleep 300 & touch $work/ready; wait"
      wait_until 15 test -e "$work/ready" || fail "the command did not start"
      kill -s "$signal" "$session"
      ended "$code" "$signal, round $round"
    done
  done
  ;;
signal_during_the_clean_up)
  # The command leaves a process that stays when asked to end and keeps
  # starting short-lived ones, then exits 3. While the session waits out its
  # grace for it, the session is sent the signals a caller sends. Its looks
  # meet processes that end as they look, which must pass in silence.
  rm -f "$work/asked" "$work/ready"
  start bash -c "
    env $token bash -c 'trap \"touch $work/asked\" TERM; touch $work/ready; while :; do /bin/true; done' 2>/dev/null &
    until [ -e $work/ready ]; do sleep 0.01; done
    exit 3"
  wait_until 15 test -e "$work/asked" || fail "the session did not ask what was left to end"
  for signal in TERM HUP; do kill -s "$signal" "$session" 2>/dev/null; done
  ended 3 "signalled during its clean-up"
  [ ! -s "$work/err" ] || fail "the session wrote on its standard error"
  ;;
init_only_as_first_process)
  # The namespace entry ends every process it may signal. Run beside two
  # others in a namespace of this test's own, it must refuse and leave them:
  # never run where a mistake would reach the host's processes.
  options=""
  for candidate in "--pid --fork --mount-proc" "--user --map-root-user --pid --fork --mount-proc"; do
    # shellcheck disable=SC2086
    if unshare $candidate true >/dev/null 2>&1; then options=$candidate; break; fi
  done
  [ -n "$options" ] || skip "no PID namespace of the test's own can be had here"
  # shellcheck disable=SC2086,SC2016
  unshare $options bash -c '
    [ "$$" = 1 ] || exit 0
    sleep 300 & first=$!
    sleep 300 & second=$!
    "$1" --init touch "$2/ran" 2>"$2/err"
    echo $? >"$2/status"
    alive=""
    for p in $first $second; do kill -0 $p 2>/dev/null && alive="$alive $p"; done
    echo "$alive" >"$2/alive"
    kill -KILL $first $second 2>/dev/null
    exit 0
  ' init-test "$contain" "$work"
  [ -e "$work/status" ] || skip "unshare gave no PID namespace, or the test did not run in it"
  [ "$(wc -w <"$work/alive")" = 2 ] || fail "--init off its namespace's first process ended $((2 - $(wc -w <"$work/alive"))) of the two processes beside it"
  [ "$(cat "$work/status")" != 0 ] || fail "--init off its namespace's first process did not refuse"
  [ ! -e "$work/ran" ] || fail "--init off its namespace's first process ran its command"
  ;;
error_exits_remove_the_folder)
  # unshare that refuses every namespace.
  mkdir -p "$work/refusing"
  printf '#!/bin/sh\nexit 1\n' >"$work/refusing/unshare"
  chmod +x "$work/refusing/unshare"
  while IFS='|' read -r what means path; do
    folder=$(mktemp -d "$work/session.XXXXXX")
    TARVEX_SESSION_CONTAINMENT=$means PATH=$path "$contain" --then-remove "$folder" true 2>"$work/err"
    status=$?
    [ "$status" = 1 ] || fail "$what: returned $status, not 1"
    [ ! -e "$folder" ] || fail "$what: the session's folder is left"
  done <<ROWS
an unknown means|Namespace|$PATH
a namespace asked for that unshare refuses|namespace|$work/refusing:$PATH
ROWS
  ;;
sessions_started_together)
  # Eight graphical sessions at once, a few rounds: each must get a display
  # of its own and run its command.
  for round in 1 2 3; do
    pids=()
    for i in 1 2 3 4 5 6 7 8; do
      "$scripts/gui-session" true >"$work/out.$i" 2>&1 &
      pids+=("$!")
    done
    for i in 1 2 3 4 5 6 7 8; do
      wait "${pids[$((i - 1))]}"
      status=$?
      [ "$status" = 0 ] || fail "round $round: session $i of 8 returned $status:
$(tail -n 5 "$work/out.$i")"
    done
  done
  ;;
*)
  echo "contained_test.sh: no case $case_name" >&2
  exit 2
  ;;
esac
echo "PASS: $case_name${containment:+ ($containment)}"
