#!/usr/bin/env bash
# Measures the whole program's CPU use while idle: the real program in a
# private graphical session (scripts/gui-session), HOME on a Wine prefix with
# an empty account folder, no game; then again with a process that carries
# the game's executable name. Prints the share of one core over the window.
# Usage: bench/idle_cpu.sh BUILD_DIR [SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
secs=${2:-60}
app="$(cd "$build" && pwd)/src/platform/gtk/tarvex-uploader"
[ -x "$app" ] || app=$(find "$build" -name tarvex-uploader -type f -perm -u+x | head -n1)
exec "$here/scripts/gui-session" bash -c '
  set -euo pipefail
  app=$1 secs=$2
  prefix="$HOME/.wine/drive_c/users/player"
  mkdir -p "$prefix/Documents/Heroes of the Storm/Accounts/61244017/1-Hero-1-1822980/Replays/Multiplayer"
  mkdir -p "$prefix/AppData/Local/Temp/Heroes of the Storm"
  ticks=$(getconf CLK_TCK)
  cpu() { awk "{print \$14 + \$15}" "/proc/$1/stat"; }
  measure() {
    local label=$1 pid=$2
    local a b
    a=$(cpu "$pid")
    sleep "$secs"
    b=$(cpu "$pid")
    awk -v l="$label" -v d=$((b - a)) -v t="$ticks" -v s="$secs" \
      "BEGIN { printf \"%s: %.3f %% of one core over %d s (%d ticks)\n\", l, 100 * d / t / s, s, d }"
  }
  TARVEX_DRY_RUN=1 "$app" >/dev/null 2>&1 &
  pid=$!
  sleep 8
  measure "idle, no game" "$pid"
  bash -c "exec -a \"C:\\Program Files (x86)\\Heroes of the Storm\\Support64\\HeroesOfTheStorm_x64.exe\" sleep $((secs + 30))" &
  game=$!
  sleep 3
  measure "idle, game running" "$pid"
  kill "$game" 2>/dev/null || true
  wmctrl -c "TARVEX Replay Uploader" || kill "$pid"
  wait "$pid" 2>/dev/null || true
' _ "$app" "$secs"
