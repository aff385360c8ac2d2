#!/usr/bin/env bash
# A test session must end every process its command started once the command
# ends, whichever way that process left it, and return the command's status
# at once: a process left behind holds the test's output pipe, and ctest then
# waits for it until the test's time-out.
#
#   session_test.sh WRAPPER [CONTAINMENT]
#
# WRAPPER is scripts/gui-session or scripts/keyring-session; CONTAINMENT, when
# given, is handed to it as TARVEX_SESSION_CONTAINMENT (namespace or marker).
set -uo pipefail
wrapper=$1
containment=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
contain="$here/../../scripts/run-contained"

if [ "$containment" = namespace ] && [ "$("$contain" --means)" != namespace ]; then
  echo "SKIP: no PID namespace can be had here"
  exit 77
fi

# shellcheck source=session_lib.sh
. "$here/session_lib.sh" tarvex-session-test
cleanup() {
  end_leftovers
  [ -n "${reader:-}" ] && { kill -KILL "$reader"; wait "$reader"; } 2>/dev/null
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "---- output of the session" >&2
  cat "$work/out" >&2 2>/dev/null
  exit 1
}

# The service a client's call makes the session bus start, as the web
# process's call starts the accessibility bus.
cat >"$work/service.sh" <<SERVICE
#!/bin/sh
touch "$work/activated"
exec env $token sleep 300
SERVICE

# The command: one process in a session of its own that ignores SIGTERM, one
# orphaned by a double fork, one started by the session bus; then status 3.
inner="
  env $token setsid -f bash -c 'trap \"\" TERM; exec sleep 300'
  ( env $token sleep 300 & )
  mkdir -p \"\$XDG_DATA_HOME/dbus-1/services\"
  printf '[D-BUS Service]\nName=org.tarvex.SessionTestLeftover\nExec=/bin/sh $work/service.sh\n' \
    >\"\$XDG_DATA_HOME/dbus-1/services/org.tarvex.SessionTestLeftover.service\"
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.ReloadConfig >/dev/null || exit 10
  # It never answers: the call gives up on the reply, the bus goes on starting it.
  dbus-send --session --print-reply --reply-timeout=500 --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.StartServiceByName string:org.tarvex.SessionTestLeftover uint32:0 >/dev/null 2>&1
  for _ in \$(seq 600); do [ -e $work/activated ] && break; sleep 0.05; done
  [ -e $work/activated ] || exit 12
  echo "\$HOME" >$work/home
  touch $work/ended
  exit 3
"

if [ -n "$containment" ]; then export TARVEX_SESSION_CONTAINMENT=$containment; fi
# The reader ends when the last holder of the session's output lets go of it.
( bash "$wrapper" bash -c "$inner" 2>&1; echo $? >"$work/status" ) | cat >"$work/out" &
reader=$!

# A loaded machine may take a while to bring the session up.
wait_until 120 test -e "$work/ended" -o -e "$work/status" || fail "the command did not run to its end"
if [ ! -e "$work/ended" ]; then
  status=$(cat "$work/status")
  [ "$status" = 77 ] && { echo "SKIP: the session could not be had here"; cat "$work/out"; exit 77; }
  fail "the command stopped short with status $status"
fi
wait_until 10 test -e "$work/status" || fail "$(basename "$wrapper") did not return within 10 s of its command's end"
wait_until 10 is_gone "$reader" ||
  # shellcheck disable=SC2046
  fail "a process of the session still holds its output 10 s after $(basename "$wrapper") returned:
$(described $(holding "$token"))"
status=$(cat "$work/status")
[ "$status" = 3 ] || fail "$(basename "$wrapper") returned $status, not the command's 3"
# Every process of the session has the session's temporary home.
home=$(cat "$work/home")
left=$(holding "HOME=$home")
[ -z "$left" ] || fail "processes of the session are left:
$(described $left)"
[ ! -e "$(dirname "$home")" ] || fail "the session's temporary folder $(dirname "$home") is left"
echo "PASS: $(basename "$wrapper") ${containment:-by its own choice}: status 3, nothing left"
