#!/usr/bin/env bash
# GUI test cases, run inside scripts/gui-session (display, window manager,
# session bus, temporary HOME). Usage: gui_tests.sh CASE
set -uo pipefail

TITLE="TARVEX Replay Uploader"
HOST_TITLE="Bridge Test Host"
work="$GUI_SESSION_TMP/work"
mkdir -p "$work"
log_file="$XDG_DATA_HOME/com.tarvex.uploader/logs/tarvex-uploader.log"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$log_file"; do
    [ -f "$f" ] && { echo "---- $f" >&2; tail -n 40 "$f" >&2; }
  done
  exit 1
}

now_ms() { date +%s%3N; }

# wait_until SECONDS COMMAND...: polls every 50 ms.
wait_until() {
  local limit=$(( $(now_ms) + $1 * 1000 ))
  shift
  until "$@"; do
    [ "$(now_ms)" -ge "$limit" ] && return 1
    sleep 0.05
  done
}

window_id() { wmctrl -l | grep -F -- "$1" | head -n1 | awk '{print $1}'; }
is_hidden() { xprop -id "$1" _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN; }
is_active() { [ $(( $(xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}') )) -eq $(( $1 )) ]; }
window_count() { wmctrl -l | grep -cF -- "$1"; }
has_windows() { [ "$(window_count "$1")" -ge "$2" ]; }
log_has() { grep -qF -- "$1" "$log_file" 2>/dev/null; }
file_has() { grep -qF -- "$2" "$1" 2>/dev/null; }
is_gone() { ! kill -0 "$1" 2>/dev/null; }

# window_size TITLE -> "W H" of the first window with that title.
window_size() { wmctrl -lG | grep -F -- "$1" | head -n1 | awk '{print $5, $6}'; }

# expect_exit PID STATUS SECONDS
expect_exit() {
  wait_until "$3" is_gone "$1" || fail "process $1 still running after $3 s"
  wait "$1"
  local status=$?
  [ "$status" -eq "$2" ] || fail "process $1 ended with status $status, expected $2"
}

# start_app NAME [env arguments...]: starts the program in the background; its pid is in $started.
start_app() {
  local name=$1
  shift
  env "$@" TARVEX_LOG_LEVEL=debug "$TARVEX_APP" >"$work/$name.out" 2>&1 &
  started=$!
}

case_window_opens_answers_and_closes() {
  local t0 pid
  t0=$(now_ms)
  # Started the way `make run` starts it.
  env TARVEX_LOG_LEVEL=debug bash "$TARVEX_SOURCE_DIR/scripts/run-app" "$TARVEX_BUILD_DIR" >"$work/app.out" 2>&1 &
  pid=$!
  wait_until 20 has_windows "$TITLE" 1 || fail "the main window did not appear"
  # The page's first command and its answer went through the bridge.
  wait_until 20 log_has "Command get_config invoked" || fail "the page sent no command"
  local first_command_ms=$(( $(now_ms) - t0 ))
  wait_until 10 log_has "Command get_config resolved" || fail "the page's command was not answered"
  echo "exec to first command: ${first_command_ms} ms (polled)"

  read -r w h <<<"$(window_size "$TITLE")"
  [ "$w" = 960 ] && [ "$h" = 680 ] || fail "window is ${w}x${h}, expected 960x680"
  sleep 0.5
  "$TARVEX_SCREENSHOT" "$TARVEX_GUI_OUT/main-window.png" || fail "no screenshot"

  # The user cannot make it smaller than its minimum size.
  wmctrl -r "$TITLE" -e 0,-1,-1,400,300
  sleep 0.5
  read -r w h <<<"$(window_size "$TITLE")"
  [ "$w" -ge 800 ] && [ "$h" -ge 560 ] || fail "window shrank to ${w}x${h}, below 800x560"

  wmctrl -c "$TITLE"
  expect_exit "$pid" 0 15
}

case_second_launch_brings_first_forward() {
  local first second
  # The production origin: the single-instance guard is on.
  start_app first -u TARVEX_API_BASE_URL TARVEX_DRY_RUN=1
  first=$started
  wait_until 20 has_windows "$TITLE" 1 || fail "the first window did not appear"
  wait_until 20 log_has "Command get_config" || fail "the first instance did not finish starting"
  local id
  id=$(window_id "$TITLE")
  wmctrl -r "$TITLE" -b add,hidden
  wait_until 5 is_hidden "$id" || fail "the window could not be minimised"

  env -u TARVEX_API_BASE_URL TARVEX_DRY_RUN=1 "$TARVEX_APP" --autostart >"$work/second.out" 2>&1 &
  second=$!
  expect_exit "$second" 0 15
  wait_until 10 log_has "Another launch was started; bringing the main window forward" ||
    fail "the first instance was not asked to come forward"
  sleep 0.3
  [ "$(window_count "$TITLE")" -eq 1 ] || fail "a second window was opened"
  wait_until 5 bash -c "! xprop -id $id _NET_WM_STATE | grep -q _NET_WM_STATE_HIDDEN" ||
    fail "the minimised window was not restored"
  wait_until 5 is_active "$id" || fail "the restored window did not take the focus"
  is_gone "$first" && fail "the first instance ended"

  wmctrl -c "$TITLE"
  expect_exit "$first" 0 15
}

case_custom_origin_runs_independent_instances() {
  local a b
  start_app a
  a=$started
  wait_until 20 has_windows "$TITLE" 1 || fail "the first window did not appear"
  start_app b
  b=$started
  wait_until 20 has_windows "$TITLE" 2 || fail "the second instance did not open its own window"
  wmctrl -c "$TITLE"
  wait_until 15 bash -c "! kill -0 $a 2>/dev/null || ! kill -0 $b 2>/dev/null" || fail "closing a window ended nothing"
  wmctrl -c "$TITLE"
  expect_exit "$a" 0 15
  expect_exit "$b" 0 15
}

case_bridge_order_errors_and_policy() {
  local pid out="$work/host.out"
  "$TARVEX_GUI_HOST" >"$out" 2>"$work/host-stderr.out" &
  pid=$!
  wait_until 40 file_has "$out" "REPORT done" || fail "the test page did not finish"
  cat "$out"
  grep -q "^REPORT .* FAIL" "$out" && fail "the page reported a failure"
  grep -q "^REPORT inline-script" "$out" && fail "an inline script ran despite the policy"
  for name in stylesheet echo reject unknown events csp-connect navigation; do
    grep -q "^REPORT $name ok" "$out" || fail "no passing report for $name"
  done
  # A background thread is still running: closing must still end with 0.
  wmctrl -c "$HOST_TITLE"
  expect_exit "$pid" 0 15
}

case_make_run_without_display() {
  local out="$work/run.out"
  env -u DISPLAY -u WAYLAND_DISPLAY bash "$TARVEX_SOURCE_DIR/scripts/run-app" "$TARVEX_BUILD_DIR" >"$out" 2>&1
  local status=$?
  [ "$status" -ne 0 ] || fail "run-app succeeded without a display"
  grep -q "no graphical display" "$out" || fail "run-app gave no clear message: $(cat "$out")"
}

# page_text WINDOW_ID: the page's visible text, selected and copied as a user would.
page_text() {
  xdotool mousemove --window "$1" 600 640 click 1 >/dev/null 2>&1
  # Emptied first, so that a copy that did not happen shows as no text.
  xclip -selection clipboard -i </dev/null >/dev/null 2>&1
  xdotool key --clearmodifiers ctrl+a ctrl+c >/dev/null 2>&1
  sleep 0.3
  xclip -selection clipboard -o 2>/dev/null
}
page_shows() { page_text "$1" | grep -qF -- "$2"; }
last_address() { grep -F "Page address is now" "$log_file" | tail -n1 | sed 's/.*Page address is now //'; }
address_is() { [ "$(last_address)" = "$1" ]; }
count_in_log() { grep -cF -- "$1" "$log_file" 2>/dev/null || true; }
count_at_least() { [ "$(count_in_log "$1")" -ge "$2" ]; }

# The front end in the real window: sidebar clicks change the route, a reload
# keeps it, the version is the program's, Browse… opens the native chooser,
# and a command the back end does not know ends in a toast.
case_front_end_in_the_window() {
  local pid id
  start_app app
  pid=$started
  wait_until 20 has_windows "$TITLE" 1 || fail "the main window did not appear"
  wait_until 20 log_has "Command get_config resolved" || fail "the page did not start"
  wait_until 10 log_has "Command shell:app_version invoked" || fail "the page did not ask for the version"
  id=$(window_id "$TITLE")
  sleep 0.5
  local version
  version=$(grep -o 'APP_VERSION = "[^"]*"' "$TARVEX_SOURCE_DIR/src/app_config.h" | cut -d'"' -f2)
  wait_until 5 page_shows "$id" "v$version" || fail "the sidebar does not show v$version: $(page_text "$id" | head -c 400)"

  # Sidebar: Live Scout, then Settings, then Replays (clicked where they are drawn).
  xdotool mousemove --window "$id" 90 152 click 1
  wait_until 5 address_is "tarvex://localhost/lobby" || fail "Live Scout click: address is $(last_address)"
  wait_until 5 page_shows "$id" "Live Lobby Scout" || fail "the Live Scout screen is not shown"
  "$TARVEX_SCREENSHOT" "$TARVEX_GUI_OUT/front-end-live-scout.png" || fail "no screenshot"
  xdotool mousemove --window "$id" 90 190 click 1
  wait_until 5 address_is "tarvex://localhost/settings" || fail "Settings click: address is $(last_address)"
  xdotool mousemove --window "$id" 90 114 click 1
  wait_until 5 address_is "tarvex://localhost/" || fail "Replays click: address is $(last_address)"
  xdotool mousemove --window "$id" 90 152 click 1
  wait_until 5 address_is "tarvex://localhost/lobby" || fail "second Live Scout click: address is $(last_address)"

  # A reload (the window reloads the page when its web process ends) stays on /lobby.
  local web
  web=$(pgrep -P "$pid" -f WebKitWebProcess | head -n1)
  [ -n "$web" ] || fail "no web process of the window found"
  kill "$web"
  wait_until 20 count_at_least "Command get_config resolved" 2 || fail "the page did not come back after the reload"
  sleep 0.5
  address_is "tarvex://localhost/lobby" || fail "after the reload the address is $(last_address)"
  wait_until 5 page_shows "$id" "Live Lobby Scout" || fail "after the reload Live Scout is not shown"

  # Browse… opens the native chooser with its title; Escape closes it.
  local chooser="Select a .StormReplay file to scout its 10-player lobby"
  xdotool mousemove --window "$id" 460 191 click 1
  wait_until 10 has_windows "$chooser" 1 || fail "no file chooser titled \"$chooser\" (windows: $(wmctrl -l))"
  "$TARVEX_SCREENSHOT" "$TARVEX_GUI_OUT/front-end-file-chooser.png" || true
  wmctrl -c "$chooser"
  wait_until 10 bash -c "! wmctrl -l | grep -qF -- \"$chooser\"" || fail "the chooser did not close"
  sleep 0.3

  # Scout Latest Replay: whatever the back end answers, the page shows a toast and stays whole.
  xdotool mousemove --window "$id" 310 191 click 1
  wait_until 10 log_has "Command scout_recent_replay" || fail "the scout command was not sent"
  wait_until 10 page_shows "$id" "Could not scout replay lobby:" || fail "no toast for the failed scout: $(page_text "$id" | head -c 600)"
  page_shows "$id" "Live Lobby Scout" || fail "the page broke after the failed command"
  "$TARVEX_SCREENSHOT" "$TARVEX_GUI_OUT/front-end-toast.png" || true

  wmctrl -c "$TITLE"
  expect_exit "$pid" 0 15
}

name="case_${1:?usage: gui_tests.sh CASE}"
declare -F "$name" >/dev/null || { echo "unknown case $1" >&2; exit 2; }
"$name"
echo "PASS: $1"
