#!/usr/bin/env bash
# Prints the real program's figures (start to first command, memory with the
# window open, a start-up scan of 1,000 replays, idle CPU) against a loopback
# service, in a private graphical session.
# Usage: bench/e2e_figures.sh [BUILD_DIR] [START_RUNS] [REPLAYS] [IDLE_SECONDS]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
shift || true
app="$build/src/platform/gtk/tarvex-uploader"
bench="$build/bench/e2e_figures"
for f in "$app" "$bench"; do
  [ -x "$f" ] || { echo "e2e_figures: $f is not built (cmake --build $build --target tarvex-uploader e2e_figures)" >&2; exit 1; }
done
TARVEX_APP="$app" exec "$here/scripts/gui-session" "$bench" "$@"
