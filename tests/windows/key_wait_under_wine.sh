#!/usr/bin/env bash
# The key wait on a Windows console: tolvare.exe in a terminal (tmux) under
# Wine, whose console then stands on that terminal, stops at a settings
# file of one line, shows the prompt and waits; a key ends the run with the
# error's status, 62.
#   key_wait_under_wine.sh WINDOWS_PROGRAMS
set -euo pipefail
windows="$1"
: "${WINEPREFIX:?the Wine prefix to run in}"
work="$(mktemp -d)"
server="tolvare-key-wait-$$"
trap 'tmux -L "$server" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT
printf 'only one line\r\n' >"$work/TOLVARE.CFG"

# Waits, for a minute at most, until `condition` holds.
wait_for() {
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "never: $*" >&2
  tmux -L "$server" capture-pane -p >&2 || true
  return 1
}
prompt_shown() { tmux -L "$server" capture-pane -p | grep -q 'Hit any key to return to system'; }
ended() { [ -s "$work/status" ]; }

tmux -L "$server" new-session -d -x 100 -y 30 \
  "cd '$work' && wine '$windows/tolvare.exe'; echo \$? >'$work/status.part' && mv '$work/status.part' '$work/status'"
wait_for prompt_shown
tmux -L "$server" capture-pane -p | grep -q 'Input past end of file in module TOLVARE  at address 0001:0003'
if ended; then
  echo "the run ended without waiting for a key" >&2
  exit 1
fi
tmux -L "$server" send-keys x
wait_for ended
[ "$(cat "$work/status")" = 62 ]
