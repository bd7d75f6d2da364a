# shellcheck shell=bash
# Sourced by lib.sh and bench/real-sshd.sh: ending processes by their ids.

# A zombie (ended, not yet reaped by whoever inherited it) counts as gone.
pid_alive() {
  [ -n "$1" ] && kill -0 "$1" 2>/dev/null || return 1
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# Kills every process id given, each by its id: TERM, then KILL to whatever
# is left after 3 s, then waits up to 3 s more for those to be gone.
kill_pids() {
  local pid left sig
  [ $# -gt 0 ] || return 0
  kill -TERM "$@" 2>/dev/null || true
  for sig in KILL ""; do
    for _ in $(seq 30); do
      left=()
      for pid in "$@"; do pid_alive "$pid" && left+=("$pid"); done
      [ ${#left[@]} -gt 0 ] || return 0
      sleep 0.1
    done
    [ -n "$sig" ] && kill "-$sig" "${left[@]}" 2>/dev/null
  done
  return 0
}
