# Sourced by the ssh and sshpass stand-ins: records one call as a directory
# $INSPECTOR_SIM_ROOT/calls/<nanoseconds>-<pid>/ holding
#   argv     every argument, the program name first, each ended by a NUL byte
#   sshpass  present only when SSHPASS was set; its value, byte for byte
# Directory names sort in call order within one host (calls to a host are
# made one after another).
sim_record() {
  sim_calls="$INSPECTOR_SIM_ROOT/calls"
  [ -d "$sim_calls" ] || mkdir -p "$sim_calls"
  sim_call="$sim_calls/$(date +%s%N)-$$"
  # Quiet on failure: a test that clears the records while a call is being
  # recorded loses that record whole, and the call's standard error stays
  # what the node answered.
  {
    mkdir "$sim_call.tmp" || return 1
    printf '%s\0' "$@" >"$sim_call.tmp/argv" || return 1
    if [ -n "${SSHPASS+set}" ]; then
      printf '%s' "$SSHPASS" >"$sim_call.tmp/sshpass" || return 1
    fi
    # Renamed when complete, so a reader never sees half a record.
    mv "$sim_call.tmp" "$sim_call"
  } 2>/dev/null
}
