# Sourced by the session tests: a folder of the test's own in `work` (its
# name begins with $1), and in `token` the entry that every process a case
# leaves behind for the session to end carries in its environment.
work=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
token="SESSION_TEST_LEFTOVER=$(cat /proc/sys/kernel/random/uuid)"
# The processes whose environment holds the entry $1.
holding() { grep -lzxF -- "$1" /proc/[0-9]*/environ 2>/dev/null | sed 's|^/proc/\([0-9]*\)/environ$|\1|'; }
described() { local p; for p in "$@"; do echo "  $p: $(tr '\0' ' ' <"/proc/$p/cmdline" 2>/dev/null)"; done; }
# At the test's end: what a failed session left is killed, and the folder goes.
end_leftovers() {
  local pids
  pids=$(holding "$token")
  # shellcheck disable=SC2086
  [ -n "$pids" ] && kill -KILL $pids 2>/dev/null
  rm -rf "$work"
}
now_ms() { date +%s%3N; }
# wait_until SECONDS COMMAND...: until the command succeeds, at most SECONDS.
wait_until() {
  local limit=$(($(now_ms) + $1 * 1000))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$limit" ] && return 1
    sleep 0.02
  done
}
is_gone() { ! kill -0 "$1" 2>/dev/null; }
