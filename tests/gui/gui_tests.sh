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

# wait_until SECONDS COMMAND...: polls every 50 ms. Fails only on a look
# begun after the time is up: a slow look (a page copy on a busy machine)
# begun before then may have seen the page as it was when it began.
wait_until() {
  local limit=$(( $(now_ms) + $1 * 1000 )) began
  shift
  while :; do
    began=$(now_ms)
    "$@" && return 0
    [ "$began" -ge "$limit" ] && return 1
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

  # The user cannot make it smaller than its minimum size: the window
  # manager answers the request with the smallest size the window allows.
  wmctrl -r "$TITLE" -e 0,-1,-1,400,300
  resized() { [ "$(window_size "$TITLE")" != "960 680" ]; }
  wait_until 5 resized || fail "the window manager did not resize the window"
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

# page_text_in_place: the page's visible text, selected and copied by keyboard
# without a click, so that the focus stays on the control the keys moved it to
# (a click on a blank spot takes the focus away, and one on a dialog's backdrop
# closes the dialog). The focus must not be in a text field, or only the
# field's own text is copied.
page_text_in_place() {
  # Emptied first, so that the copy shows when it has happened: a page
  # always has text, and a loaded machine may take a while to hand it over.
  xclip -selection clipboard -i </dev/null >/dev/null 2>&1
  xdotool key --clearmodifiers ctrl+a ctrl+c >/dev/null 2>&1
  wait_until 10 clipboard_filled
  clipboard
}
# page_text WINDOW_ID: the page's visible text, selected and copied as a user would.
page_text() {
  # A blank spot of the sidebar: no control of any screen lies there.
  xdotool mousemove --window "$1" 100 400 click 1 >/dev/null 2>&1
  page_text_in_place
}
clipboard() { xclip -selection clipboard -o 2>/dev/null; }
clipboard_filled() { [ -n "$(clipboard)" ]; }
page_shows() { page_text "$1" | grep -qF -- "$2"; }
page_shows_in_place() { page_text_in_place | grep -qF -- "$1"; }
# history_answered_since N: the page asked for its history after the Nth
# request of the log, and every request it made has its answer.
history_answered_since() {
  local asked answered
  asked=$(count_in_log "Command get_upload_history invoked")
  answered=$(( $(count_in_log "Command get_upload_history resolved") + $(count_in_log "Command get_upload_history rejected") ))
  [ "$asked" -gt "$1" ] && [ "$answered" -ge "$asked" ]
}
# tab_into_search_box: Tab on until the focus is in the Replays search box,
# independent of how many buttons the screen shows. Each step types a letter
# and copies what Ctrl+A selects: in the box that is the letter alone,
# anywhere else the page's text. Both are seen, so that a copy still on its
# way is never taken for an empty box. The letter is then taken back, and
# both searches it caused are awaited, so the page is as it was.
tab_into_search_box() {
  local i asked
  for i in $(seq 1 20); do
    xdotool key Tab
    asked=$(count_in_log "Command get_upload_history invoked")
    xclip -selection clipboard -i </dev/null >/dev/null 2>&1
    xdotool key --clearmodifiers q ctrl+a ctrl+c
    wait_until 10 clipboard_filled || return 1
    if [ "$(clipboard)" = q ]; then
      wait_until 30 history_answered_since "$asked" || return 1
      asked=$(count_in_log "Command get_upload_history invoked")
      xdotool key BackSpace
      wait_until 30 history_answered_since "$asked" || return 1
      return 0
    fi
  done
  return 1
}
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
  # Drawn again first: the address is then where the page has settled.
  wait_until 5 page_shows "$id" "Live Lobby Scout" || fail "after the reload Live Scout is not shown"
  address_is "tarvex://localhost/lobby" || fail "after the reload the address is $(last_address)"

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

# needs COMMAND...: ends the case as skipped (77) while the program does not
# answer these commands yet; the check after it runs once it does.
needs() {
  local c
  for c in "$@"; do
    grep -Eq "^[[:space:]]*(inline|task)_command<[^>]*>\(\"$c\"" "$TARVEX_SOURCE_DIR/src/commands/table.cpp" || {
      echo "SKIP: the program does not answer $c yet; the checks from here on wait for it"
      exit 77
    }
  done
}

shot() { "$TARVEX_SCREENSHOT" "$TARVEX_GUI_OUT/$1.png" || true; }

# A Wine prefix in HOME with two account folders holding copies of the shared replays.
ACCOUNTS="$HOME/.wine/drive_c/users/player/Documents/Heroes of the Storm/Accounts"
lay_out_prefix() {
  mkdir -p "$HOME/.wine/drive_c/users/Public"
  local a="$ACCOUNTS/111/1-Hero-1-1822980/Replays/Multiplayer" b="$ACCOUNTS/222/1-Hero-1-200999/Replays/Multiplayer" f
  mkdir -p "$a" "$b"
  for f in HanamuraSL1_89566 LostCavernTeamAllLeft1 AIDragonShire1_75589 TowersofDoom1_39445; do cp "$TARVEX_REPLAYS/$f.StormReplay" "$a/"; done
  for f in SilverCity1_85267 VolskayaFoundry1_77548 EscapeFromBraxisHeroic1_70200 CustomBattlefieldofEternity1_65006; do
    cp "$TARVEX_REPLAYS/$f.StormReplay" "$b/"
  done
}

# This run has no service to fetch a cutoff policy from: cache one that lets
# the shared replays of patch 2.47 and later through, fetched "just now" (a
# fetch time in the future counts as fresh).
cache_policy() {
  local dir="$XDG_DATA_HOME/com.tarvex.uploader"
  mkdir -p "$dir"
  cat >"$dir/settings.json" <<'JSON'
{"cutoff_policy":{"windowSize":10,"activeMajorPatch":"2.55.4","minMajorPatch":"2.47.0","allowedMajorPatches":["2.55.4","2.55.3","2.54.1","2.49.0","2.47.0"],"allowedGameTypes":["Storm League","Quick Match","ARAM"],"maxFileSizeBytes":10485760,"uploadRatePerMinute":50,"maxClaimedToons":10,"version":"test","updatedAt":null,"lastFetchedTimestamp":4102444800}}
JSON
}

# drag_file ID PATH: drags PATH from a file-drag source window onto the
# program's window; returns once the program has taken the drop.
drag_file() {
  local target=$1 source_pid sid placed
  "$TARVEX_DRAG_SOURCE" "$2" >"$work/drag.out" 2>&1 &
  source_pid=$!
  wait_until 10 has_windows "Drag Source" 1 || fail "the drag source did not open"
  sid=$(window_id "Drag Source")
  # Moved out of the target's way before the press, which is aimed at
  # where the window is.
  placed=$(wmctrl -lG | grep -F -- "Drag Source" | head -n1 | awk '{print $3, $4}')
  wmctrl -i -r "$sid" -e 0,1000,40,160,120
  moved() { [ "$(wmctrl -lG | grep -F -- "Drag Source" | head -n1 | awk '{print $3, $4}')" != "$placed" ]; }
  wait_until 5 moved || fail "the drag source was not moved"
  xdotool mousemove --window "$sid" 80 60 mousedown 1
  local step
  for step in 1 2 3 4 5 6 8 10 14 20 30; do
    xdotool mousemove --window "$sid" $((80 + step * 2)) $((60 + step * 2))
    sleep 0.05
  done
  for step in 1 2 3 4 5 6; do
    xdotool mousemove --window "$target" $((500 + step * 20)) $((400 + step * 10))
    sleep 0.1
  done
  xdotool mouseup 1
  # The drop's data comes from the source: it must live until it is taken.
  wait_until 10 log_has "dropped path(s)" || fail "the window received no drop"
  kill "$source_pid" 2>/dev/null
  wait "$source_pid" 2>/dev/null
}

# The Replays and Settings screens in the real window of the program in
# dry-run mode, on a Wine prefix with two account folders: a dropped replay is
# uploaded and notified, the folder is validated, the folder selection is
# saved, a scan fills the history, Copy Link reaches the X clipboard, and
# clearing the history empties it and rescans.
case_replays_and_settings_in_the_window() {
  local pid id sink monitor
  lay_out_prefix
  cache_policy
  "$TARVEX_NOTIFICATION_SINK" >"$work/notifications.out" 2>&1 &
  sink=$!
  wait_until 10 file_has "$work/notifications.out" READY || fail "the notification server did not start"
  dbus-monitor "interface='org.freedesktop.Notifications',member='Notify'" >"$work/dbus-monitor.out" 2>&1 &
  monitor=$!
  start_app app TARVEX_DRY_RUN=1
  pid=$started
  wait_until 20 has_windows "$TITLE" 1 || fail "the main window did not appear"
  wait_until 20 log_has "Command get_config resolved" || fail "the page did not start"
  id=$(window_id "$TITLE")
  wait_until 10 page_shows "$id" "No replays yet" || fail "the empty history is not shown: $(page_text "$id" | head -c 600)"
  shot window-replays-empty

  # A replay dragged onto the window reaches the page as a drop.
  drag_file "$id" "$TARVEX_REPLAYS/HanamuraSL1_89566.StormReplay"
  wait_until 10 log_has "1 dropped path(s)" || fail "the window received no drop"
  wait_until 10 log_has "Command upload_paths invoked" || fail "the page did not upload the dropped file"

  # Settings: the default folder is the prefix's accounts folder with its eight replays.
  xdotool mousemove --window "$id" 90 190 click 1
  wait_until 10 page_shows "$id" "8 replays found in the default folder" ||
    fail "no folder validation: $(page_text "$id" | head -c 900)"
  shot window-settings

  needs upload_paths
  wait_until 20 bash -c "grep -qF 'NOTIFY Replay Uploaded|' '$work/notifications.out'" ||
    fail "no \"Replay Uploaded\" notification: $(cat "$work/notifications.out")"
  # The monitor writes what it saw in its own time.
  wait_until 10 file_has "$work/dbus-monitor.out" '"Replay Uploaded"' || fail "the notification did not cross the session bus"

  needs list_local_toon_folders
  wait_until 10 page_shows "$id" "1-Hero-1-200999" || fail "the account folders are not listed: $(page_text "$id" | head -c 1200)"
  # From the heading, Tab goes: Refresh, Connect, folder, Browse…, Open folder,
  # Scan saved folder now, Select all, the first folder's box.
  xdotool mousemove --window "$id" 420 70 click 1
  xdotool key --delay 60 Tab Tab Tab Tab Tab Tab Tab Tab space space Tab Tab
  # The focus is on Save Folder Selection now: read without a click.
  wait_until 5 page_shows_in_place "Save Folder Selection (2)" || fail "the folder selection is not unsaved: $(page_text "$id" | head -c 1500)"
  local saved
  saved=$(count_in_log "Command set_config resolved")
  xdotool key Return
  # The toast comes with the save's answer and stays 6 s: read from then
  # on, and in place, so that each look is quick.
  wait_until 10 count_at_least "Command set_config resolved" $((saved + 1)) || fail "the folder selection was not saved"
  wait_until 10 page_shows_in_place "Saved 2 HotS account folders — scanning selected folders." || fail "no saved-selection toast"
  shot window-settings-folders-saved

  needs scan_directory
  # Saving the selection starts the scan of the selected folders.
  xdotool mousemove --window "$id" 90 114 click 1
  wait_until 60 page_shows "$id" "Scan complete:" || fail "the scan did not complete: $(page_text "$id" | head -c 900)"
  # The summary comes with the scan's last event, the rows with the answer
  # to the request that event caused.
  wait_until 10 page_shows "$id" "Hanamura" || fail "the history does not show the scanned replays"
  shot window-replays-scanned

  # Copy Link of the Hanamura match puts its address on the X clipboard.
  # From the heading to the search box, past the latest-match banner and the toolbar.
  xdotool mousemove --window "$id" 420 70 click 1
  tab_into_search_box || fail "Tab did not reach the search box"
  # Pasted, so that the box changes once and one search answers it.
  local asked
  asked=$(count_in_log "Command get_upload_history invoked")
  printf 'Hanamura' | xclip -selection clipboard -i
  xdotool key --clearmodifiers ctrl+v
  wait_until 30 history_answered_since "$asked" || fail "the search for Hanamura was not answered"
  xclip -selection clipboard -i </dev/null
  # Then the scan summary's dismiss button, the All tab, the row's View Match and its Copy Link.
  xdotool key --delay 60 Tab Tab Tab Tab
  xdotool key Return
  wait_until 5 bash -c "xclip -selection clipboard -o 2>/dev/null | grep -q '^https://www.tarvex.example/replays/'" ||
    fail "Copy Link put \"$(xclip -selection clipboard -o 2>/dev/null)\" on the clipboard"
  echo "copied: $(xclip -selection clipboard -o)"
  shot window-replays-copied

  needs clear_upload_history
  xdotool mousemove --window "$id" 90 190 click 1
  # The Tab count below needs the whole screen: the folders and the switches.
  settings_drawn() { local t; t=$(page_text "$id"); grep -qF "1-Hero-1-200999" <<<"$t" && grep -qF "Clear history" <<<"$t"; }
  wait_until 10 settings_drawn || fail "the Settings screen is not shown: $(page_text "$id" | head -c 900)"
  xdotool mousemove --window "$id" 420 70 click 1
  # From the heading, Tab goes: Refresh, Connect, folder, Browse…, Open folder,
  # Scan saved folder now, Reset to Auto (a selection is saved now), Select
  # all, the two folder boxes, three switches (the auto-switch is disabled
  # while the scout is off), Check for updates, then "Clear history…". In the
  # dialog the focus starts on Close; then Cancel, Clear history.
  xdotool key --delay 60 Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Tab Return
  wait_until 5 page_shows_in_place "Clear upload history?" || fail "the clear-history dialog did not open"
  shot window-settings-clear-dialog
  xdotool key --delay 60 Tab Tab Return
  wait_until 10 log_has "Command clear_upload_history resolved" || fail "the history was not cleared"
  wait_until 10 page_shows "$id" "History cleared. Rescanning your replay folder…" || fail "no clear-history toast"
  # The mock service keeps what it was sent, so the rescan finds the uploaded
  # matches there (duplicates, recorded but not listed) and lists the skips
  # again: Lost Cavern is back and the Hanamura success is gone.
  xdotool mousemove --window "$id" 90 114 click 1
  rescanned() { local t; t=$(page_text "$id"); grep -qF "LostCavernTeamAllLeft1.StormReplay" <<<"$t" && ! grep -qF "HanamuraSL1_89566.StormReplay" <<<"$t"; }
  wait_until 60 rescanned || { shot window-replays-rescanned; fail "the history was not emptied and refilled by the rescan: $(page_text "$id" | head -c 1500)"; }
  shot window-replays-rescanned

  wmctrl -c "$TITLE"
  expect_exit "$pid" 0 15
  kill "$sink" "$monitor" 2>/dev/null
}

# The Replays screen over a ledger of 100,000 rows in the real window: the
# time from a key press to the answered history request is printed (the
# page's own rendering is measured by the browser tests).
case_history_of_a_large_ledger() {
  local pid id ledger
  lay_out_prefix
  start_app first
  pid=$started
  wait_until 20 log_has "Command get_config resolved" || fail "the program did not start"
  wmctrl -c "$TITLE"
  expect_exit "$pid" 0 15
  ledger=$(ls "$XDG_DATA_HOME"/com.tarvex.uploader/ledger.*.sqlite3 | head -n1)
  [ -f "$ledger" ] || fail "no ledger file was made"
  sqlite3 "$ledger" "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000)
    INSERT INTO replays (uid, file_hash, fingerprint, file_name, status, map_name, game_type, major_patch, updated_at, player_hero, game_length_secs, player_winner)
    SELECT printf('u%d', i), printf('%064x', i), printf('00000000-0000-4000-8000-%012d', i), printf('Match %d.StormReplay', i),
      CASE WHEN i % 10 = 0 THEN 'skipped' ELSE 'success' END, CASE WHEN i % 2 THEN 'Cursed Hollow' ELSE 'Hanamura Temple' END,
      'Storm League', '2.55', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', printf('-%d seconds', i)), 'Jaina', 1200, i % 2
    FROM n;" || fail "could not fill the ledger"
  start_app second
  pid=$started
  wait_until 20 has_windows "$TITLE" 1 || fail "the main window did not appear"
  id=$(window_id "$TITLE")
  # Numbers are written in the page's locale, with or without separators.
  pages_the_ledger() { page_text "$id" | grep -Eq 'of 100,?000'; }
  wait_until 20 pages_the_ledger ||
    { shot window-large-ledger; fail "the history does not page 100,000 rows: $(page_text "$id" | tr "\n" " " | head -c 600)"; }
  shot window-large-ledger

  # The search box is reached by Tab from the heading, wherever the screen's
  # layout puts it. From there Tab passes the All tab, the two buttons of
  # each of the 18 listed successes of page 1 and the disabled Previous:
  # then Next.
  local i t0 before tabs=""
  for i in $(seq 1 38); do tabs="$tabs Tab"; done
  xdotool mousemove --window "$id" 420 70 click 1
  tab_into_search_box || fail "Tab did not reach the search box"
  # shellcheck disable=SC2086
  xdotool key --delay 20 $tabs
  # Only so that the Tabs are not timed with the first page; the Return
  # below is taken after them whenever it comes.
  sleep 0.3
  for i in 1 2 3 4 5; do
    before=$(count_in_log "Command get_upload_history resolved")
    t0=$(now_ms)
    xdotool key Return
    wait_until 30 count_at_least "Command get_upload_history resolved" $((before + 1)) || fail "no request for page $((i + 1))"
    echo "page $((i + 1)): key press to answered request $(( $(now_ms) - t0 )) ms (polled every 50 ms)"
  done
  wait_until 5 page_shows "$id" "Match 101.StormReplay" || fail "page 6 is not shown: $(page_text "$id" | tr "\n" " " | head -c 600)"
  shot window-large-ledger-page-6

  # Typing: one request per pause, however many keys. The screen is opened
  # afresh so that the search box is where it starts.
  xdotool mousemove --window "$id" 90 190 click 1
  wait_until 10 address_is "tarvex://localhost/settings" || fail "Settings click: address is $(last_address)"
  xdotool mousemove --window "$id" 90 114 click 1
  wait_until 10 address_is "tarvex://localhost/" || fail "Replays click: address is $(last_address)"
  wait_until 20 pages_the_ledger || fail "the history is not shown again: $(page_text "$id" | tr "\n" " " | head -c 600)"
  xdotool mousemove --window "$id" 420 70 click 1
  tab_into_search_box || fail "Tab did not reach the search box"
  before=$(count_in_log "Command get_upload_history invoked")
  local answered
  answered=$(count_in_log "Command get_upload_history resolved")
  xdotool type --delay 40 "Hanamura Temple"
  t0=$(now_ms)
  wait_until 30 count_at_least "Command get_upload_history resolved" $((answered + 1)) || fail "no search request"
  echo "search: last key to answered request $(( $(now_ms) - t0 )) ms (polled; includes the 150 ms typing pause)"
  sleep 0.5
  echo "search requests for 15 keys: $(( $(count_in_log "Command get_upload_history invoked") - before ))"
  echo "history commands in the log (invoked and resolved, ms):"
  grep -F "get_upload_history" "$log_file" | tail -n 14 | sed 's/^\[[^T]*T\([^ ]*\) .*Command /  \1 /'
  shot window-large-ledger-search
  wmctrl -c "$TITLE"
  expect_exit "$pid" 0 15
}

name="case_${1:?usage: gui_tests.sh CASE}"
declare -F "$name" >/dev/null || { echo "unknown case $1" >&2; exit 2; }
"$name"
echo "PASS: $1"
